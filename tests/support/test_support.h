/* Helpers for tests that run real parts: temporary directories, an .asoundrc for the simulated LTC capture device, child
 * processes with their own environment and captured output, children that run a function with a deadline, a reader of the
 * event segment that misbehaves, clocks, whole-file reads and waiting for a condition with a deadline.
 *
 * Owns only what the caller hands it (paths, ts_proc records). Not thread-safe in general: call it from the test's main thread;
 * ts_proc functions work on the caller's record only.
 */
#ifndef AMBREL_TEST_SUPPORT_H
#define AMBREL_TEST_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/* What the simulated capture and playback devices share: the channel layout, the period, the device's clock, the wake-ups
 * of the application and the loop between them; the defaults are the devices' own. Fields left at 0 or empty are not
 * written. */
struct ts_device_opts {
    int channels = 2;                /* channel count the application is expected to ask for (sizes the period limits) */
    int period_frames = 0;           /* the one period size offered (0: 64 frames and up; ALSA then picks about 5 ms) */
    int channel = 0;                 /* channel that carries the LTC (playback: the one that goes into the loop) */
    int clock_ppm = 0;               /* the device's sample clock runs this many ppm fast (negative: slow) against the system's */
    double clock_drift_ppm_per_min = 0; /* ... and that offset changes by this much a minute */
    std::string position;            /* how the hardware position moves: "period", "packet" (1 ms) or "sample" ("": period) */
    int wake_delay_us = 0;           /* mean of the random delay of each wake-up of the application (0: none) */
    int hold_every_ms = 0;           /* about this often a wake-up holds the application up ... (0: never) */
    int hold_min_ms = 5;             /* ... for a random time from this ... */
    int hold_max_ms = 50;            /* ... to this */
    int seed = 0;                    /* of the random delays (0: the device's own) */
    std::string loop;                /* the loop file between a playback device and a capture device ("": none); a capture device
                                        with one hears what the playback device plays instead of its LTC source */
};

/* Settings of one simulated capture device (pcm of type ltcsim opened for capture). */
struct ts_sim_opts : ts_device_opts {
    int fps = 25;                    /* 24, 25 or 30 */
    bool drop = false;               /* drop-frame counting at 29.97 (fps 30 only) */
    std::string start = "01:00:00:00"; /* first timecode, "HH:MM:SS:FF" or a hexadecimal word; "tod": the time of day (UTC) */
    int tod_offset_ms = 0;           /* with start "tod": how far the timecode runs ahead of the wall clock */
    int level = 10000;               /* amplitude of the LTC square wave */
    int refuse_channels = 0;         /* a channel count the device refuses (0: none) */
    int fail_open = 0;               /* errno that every open fails with (0: none) */
    std::string fail_open_once_file; /* with fail_open: fail only while this file is missing, and create it */
    int fail_read_after = 0;         /* reads fail with -EIO once this many periods were delivered on an open (0: never) */
    std::string fail_read_once_file; /* with fail_read_after: fail only while this file is missing, and create it */
    int short_read_every = 0;        /* every N-th period is delivered by a short read (0: never) */
    int short_read_frames = 40;      /* frames of that period the short read returns */
    int gap_after_ms = 0;            /* the signal goes flat after this much time ... */
    int gap_ms = 0;                  /* ... for this long (0: no gap) */
    std::string trace;               /* file that receives "TIMECODE_HEX MONO_RAW_NS" per delivered frame, the time being the
                                        moment the frame ended at the input (its last sample passed the sample clock) ("": none) */
    std::string delivery_trace;      /* the same lines with the moment the frame's last sample was handed to the reader ("": none) */
    int report_jitter_us = 0;        /* each position report is stamped up to this much after the position was read (0: at once) */
    int ltc_ppm = 0;                 /* the LTC source runs this many ppm fast against the device's sample clock */
    uint32_t user_bits = 0;          /* the user bits of every frame, group 1 in the lowest four bits */
    int stall_after = 0;             /* after this many periods on an open the position stops moving: reads never end (0: never) */
    std::string stall_once_file;     /* with stall_after: stall only while this file is missing, and create it */
};

/* Settings of one simulated playback device (the plugin opened for playback). */
struct ts_play_opts : ts_device_opts {
    std::string record;              /* file that receives every played frame, interleaved S16_LE ("": none) */
    std::string trace;               /* file that receives the time map of what was played (see ts_played_read) ("": none) */
};

/* The environment entries that make a child's system clock the one the control file sets (ts_clock_shim_set): the clock shim
 * library preloaded, and under AddressSanitizer the leave for it to load first. */
std::vector<std::string> ts_clock_shim_env(const std::string &control);

/* Sets the shimmed system clock of the children started with ts_clock_shim_env(control): from now on it runs offset_ns ahead
 * of the machine's, that offset changing by slew_ppm. Creates the file when it is missing. 0, or a negated errno. */
int ts_clock_shim_set(const std::string &control, int64_t offset_ns, double slew_ppm);

/* The offset of that clock now (0 when the file cannot be read). */
int64_t ts_clock_shim_offset(const std::string &control);

/* Absolute path of the built simulator plugin. */
const char *ts_ltcsim_plugin(void);

/* The configuration text of one simulated pcm named name (without the pcm_type line). */
std::string ts_sim_pcm_conf(const std::string &name, const ts_sim_opts &opts);

/* The configuration text of one simulated playback pcm named name. */
std::string ts_play_pcm_conf(const std::string &name, const ts_play_opts &opts);

/* Writes home/.asoundrc with the plugin's pcm_type, one capture pcm per (name, options) pair of pcms and one playback pcm per
 * pair of outputs. 0, or a negated errno. */
int ts_asoundrc_write(const std::string &home, const std::vector<std::pair<std::string, ts_sim_opts>> &pcms,
                      const std::vector<std::pair<std::string, ts_play_opts>> &outputs = {});

/* Makes a new empty directory under $TMPDIR (or /tmp) and stores its path. 0, or a negated errno. */
int ts_tempdir_make(std::string *path);

/* Removes path and everything below it. 0 (also when it did not exist), or a negated errno. */
int ts_tempdir_remove(const std::string &path);

/* Removes the shared-memory segment that the daemon keys by share (ftok(share, 77)), and its health record beside it
 * (ftok(share, 78)) when there is one. 0 when the event segment was removed, -ENOENT when there was none (or no key file),
 * or a negated errno. */
int ts_segment_remove(const std::string &share);

/* Reads a whole file into out. 0, or a negated errno (-2 when it does not exist). */
int ts_file_read(const std::string &path, std::string *out);

/* Writes text as the whole content of path. 0, or a negated errno. */
int ts_file_write(const std::string &path, const std::string &text);

/* The lines of a trace the simulated device writes ("WORD NS": the frame's timecode word in hex, a CLOCK_MONOTONIC_RAW
 * moment in nanoseconds), in file order; empty when the file cannot be read. Reading stops at the first malformed line. */
std::vector<std::pair<uint32_t, int64_t>> ts_trace_read(const std::string &path);

/* The mean and the (population) standard deviation of values; both 0 when there are none. */
void ts_mean_sd(const std::vector<double> &values, double *mean, double *sd);

/* The q-quantile (0 < q <= 1) of the magnitudes of values, by nearest rank: the smallest magnitude that at least a share q of
 * them do not exceed; 0 when there are none. */
double ts_abs_quantile(const std::vector<double> &values, double q);

/* The time of clock id (CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME, CLOCK_BOOTTIME ...) in nanoseconds. */
int64_t ts_clock_ns(clockid_t id);

/* CLOCK_MONOTONIC in nanoseconds. */
int64_t ts_mono_ns(void);

/* CLOCK_MONOTONIC in milliseconds. */
int64_t ts_mono_ms(void);

/* Lets ms milliseconds pass (a signal does not cut it short), for a test that must watch a stretch of time go by. */
void ts_sleep_ms(int ms);

/* Lets us microseconds pass (a signal does not cut it short). */
void ts_sleep_us(long us);

/* Calls cond every step_ms until it returns true or timeout_ms have passed. 0 when it became true, -110 on timeout. */
int ts_wait_until(const std::function<bool()> &cond, int timeout_ms, int step_ms = 2);

/* Waits up to timeout_ms for the child pid to end and reaps it, storing its wait status in status and what it used in usage
 * (either may be null). 0 when it has ended, -110 when it is still running at the deadline (it is left running), or a negated
 * errno of wait4. */
int ts_child_wait(pid_t pid, int timeout_ms, int *status, struct rusage *usage);

/* Waits up to timeout_ms for the child pid to end and ends it with SIGKILL when it has not by then. Its wait status, or -1 when
 * it had to be killed or could not be waited for. */
int ts_child_reap(pid_t pid, int timeout_ms);

/* Runs fn in a forked child whose exit code is fn's result, so that a call that never returns fails a case instead of hanging
 * the run. fn's result (0 to 255), or -1 when the child could not be started, did not end within timeout_ms (it is then
 * killed) or was ended by a signal. */
int ts_child_run(const std::function<int()> &fn, int timeout_ms = 10000);

/* A child process started by ts_proc_start. */
struct ts_proc {
    pid_t pid = -1;       /* -1 when not running or already reaped */
    int status = 0;       /* wait status once reaped */
    bool reaped = false;
    struct rusage usage{}; /* resources the child used, once reaped */
};

/* Starts argv[0] (searched in PATH when it has no slash) with the current environment plus env entries "NAME=VALUE", which
 * replace variables of the same name; stdout and stderr go to the given files (truncated; "" keeps the test's own).
 * 0, or a negated errno (-22 for an empty argv). */
int ts_proc_start(ts_proc *p, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &out_path, const std::string &err_path);

/* Waits up to timeout_ms for the child to end and reaps it. 0 when it has ended (status and usage filled), -110 on timeout,
 * -22 for a record with no child. */
int ts_proc_wait(ts_proc *p, int timeout_ms);

/* What a child started by ts_proc_start_limited runs under. */
struct ts_proc_limits {
    uid_t uid = (uid_t)-1;                       /* run as this user, with gid and no supplementary groups (-1: as the test) */
    gid_t gid = (gid_t)-1;
    std::vector<std::pair<int, rlim_t>> rlimits; /* resource limits set (soft and hard) before the program starts */
};

/* ts_proc_start with the user and resource limits of lim. 0, or a negated errno (of fork; a failure inside the child makes
 * it exit with status 127). */
int ts_proc_start_limited(ts_proc *p, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &out_path, const std::string &err_path, const ts_proc_limits &lim);

/* A reader of the event segment that misbehaves, the way a hostile or unlucky local reader can, run as a child process. */
enum ts_reader_fault {
    TS_READER_HOLD,           /* takes the segment's mutex, keeps it for hold_ms (below 0: until it is killed), releases it
                                 and exits */
    TS_READER_STOP,           /* takes the mutex and stops itself (SIGSTOP) while holding it, as in a debugger; released when
                                 it is continued */
    TS_READER_GARBAGE,        /* writes random bytes over the mutex, its type field a kind of mutex that does not exist, and
                                 exits */
    TS_READER_GARBAGE_FF,     /* fills the mutex with 0xFF bytes and stays until it is killed */
    TS_READER_GARBAGE_LOCKED, /* writes its own pid into the mutex's lock word, as if it held it, and stays until it is killed */
};

/* Starts a reader of the existing segment keyed by share that commits fault, and returns once it has done so (holds the
 * mutex, is stopped, or has written). 0, or a negated errno (-110 when the child did not get that far within 10 s, -5 when it
 * ended before, for instance because there was no segment to attach). */
int ts_reader_start(ts_proc *p, const std::string &share, ts_reader_fault fault, int hold_ms = 0);

/* Sends sig to the child. 0, or a negated errno (-22 for a record with no child). */
int ts_proc_kill(ts_proc *p, int sig);

/* Ends a child that is still running: SIGKILL, then reaps it. Harmless on a reaped or empty record. */
void ts_proc_stop(ts_proc *p);

/* Exit code of a reaped child that exited normally, or -1. */
int ts_proc_exit_code(const ts_proc *p);

#endif
