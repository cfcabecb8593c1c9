// What the simulated capture and playback devices share: the sample clock model, files written by a thread of their own,
// random delays, hold-ups of the application's thread and configuration values.
//
// Everything here works on records of the caller's; the plugin's callbacks run on the application's thread under ALSA's lock,
// and only a file's writer (sim_file) on a thread of its own.
#ifndef AMBREL_LTCSIM_SIM_COMMON_H
#define AMBREL_LTCSIM_SIM_COMMON_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr unsigned sim_rate = 48000;

// A card's sample clock against the system clock it is read on: off by ppm, and that offset changing by drift_ppm_per_min
// from the anchor on, as a crystal that warms up.
struct sim_clock {
    double ppm = 0;
    double drift_ppm_per_min = 0;
    int64_t anchor_ns = 0; // the moment the clock counted sample 0
};

// Samples the clock has counted since its anchor at time now_ns (fractional).
double sim_clock_samples_at(const sim_clock &c, int64_t now_ns);

// The time at which the clock counts `samples` since its anchor: the inverse of sim_clock_samples_at.
int64_t sim_clock_time_of(const sim_clock &c, double samples);

// The reading of a system clock in nanoseconds.
int64_t sim_now_ns(clockid_t id);

// Clock a minus clock b now, in nanoseconds: b read between two readings of a, the closest pair of a few tries, so that the
// thread losing the processor between two readings does not add its time away to the difference.
int64_t sim_clock_difference(clockid_t a, clockid_t b);

// A file that the devices append to from the application's thread without ever waiting for the disk: appends are copied into
// a ring in memory, and a thread of the file's own, at normal priority, writes them out within a few milliseconds, each
// append whole. A write that waits for the disk (a journal commit on a loaded machine can take tens of milliseconds) holds
// up only that thread; the application waits only when the ring is full, the writer a whole ring behind.
struct sim_file;

// Opens path for appending with a ring of ring_bytes into *f; with an empty path *f stays null, and every call below does
// nothing with a null file. 0, or a negated errno (logged through SNDERR).
int sim_file_open(sim_file **f, const char *path, size_t ring_bytes);

// Appends n bytes (at most the ring's size).
void sim_file_write(sim_file *f, const void *data, size_t n);

// Appends one formatted line (with its newline), of at most 255 characters.
void sim_file_line(sim_file *f, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes everything appended, stops the writer thread, closes the file and clears *f; harmless when *f is null.
void sim_file_close(sim_file **f);

// A uniform random number in [0, 1) from the state (xorshift64*), which must not be 0.
double sim_uniform(uint64_t *state);

// Hold-ups of the application's thread: about every every_ms a wake-up keeps it for min_ms to max_ms (never when every_ms is
// 0), as a page fault or a busy CPU would.
struct sim_holds {
    long every_ms = 0;
    long min_ms = 5;
    long max_ms = 50;
    int64_t next_ns = 0; // CLOCK_MONOTONIC time of the next hold-up, 0 when none is planned
};

// Called at each wake-up: holds the thread up when a hold-up is due, and plans the next one.
void sim_hold_maybe(sim_holds *h, uint64_t *random);

// The settings both devices take, with their defaults.
struct sim_device_config {
    int channels = 2;      // expected channel count: sizes the period limits so that 64 frames is the smallest period
    int period_frames = 0; // when set, the only period size (in frames at the expected channel count)
    int channel = 0;       // capture: the channel that carries the LTC; playback: the channel sent into the loop
    long clock_ppm = 0;    // the device's sample clock against the system clock ...
    double clock_drift_ppm_per_min = 0; // ... and how fast that offset changes
    int position_step = 0; // frames the hardware position moves by; 0: a period
    long wake_delay_us = 0;
    sim_holds holds;
    long seed = 1;
    char trace[PATH_MAX] = "";
    char loop[PATH_MAX] = ""; // the loopback file (sim_loop.h)
};

// One setting of a device's own: its name, how its value is read and where it goes.
typedef int (*sim_read)(snd_config_t *n, void *value);
struct sim_setting {
    const char *id;
    sim_read read;
    void *value;
};

// Readers of a setting's value: a long, an int, a real number (double; an integer too), a path (char[PATH_MAX]), a yes or no
// (int 1 or 0), or "period", "packet" (1 ms) or "sample" (int: the frames the hardware position moves by, 0 for a period).
// 0, or -EINVAL.
int sim_read_long(snd_config_t *n, void *value);
int sim_read_int(snd_config_t *n, void *value);
int sim_read_real(snd_config_t *n, void *value);
int sim_read_path(snd_config_t *n, void *value);
int sim_read_flag(snd_config_t *n, void *value);
int sim_read_position(snd_config_t *n, void *value);

// Reads the settings of a device's configuration node conf: the shared ones into *shared, the device's own through table
// (count entries), and checks the shared ones' ranges (periods up to max_period). The entries every pcm has (type, comment,
// hint) are passed over. 0, or -EINVAL (logged through SNDERR) for a setting neither names, a bad value or one out of range.
int sim_read_settings(snd_config_t *conf, sim_device_config *shared, const sim_setting *table, size_t count,
                      unsigned max_period);

// The callbacks of a simulated device, in the order ALSA's ioplug names them.
inline snd_pcm_ioplug_callback_t sim_callbacks(
    int (*start)(snd_pcm_ioplug_t *), int (*stop)(snd_pcm_ioplug_t *), snd_pcm_sframes_t (*pointer)(snd_pcm_ioplug_t *),
    snd_pcm_sframes_t (*transfer)(snd_pcm_ioplug_t *, const snd_pcm_channel_area_t *, snd_pcm_uframes_t, snd_pcm_uframes_t),
    int (*close)(snd_pcm_ioplug_t *), int (*hw_params)(snd_pcm_ioplug_t *, snd_pcm_hw_params_t *),
    int (*sw_params)(snd_pcm_ioplug_t *, snd_pcm_sw_params_t *), int (*prepare)(snd_pcm_ioplug_t *),
    int (*poll_revents)(snd_pcm_ioplug_t *, struct pollfd *, unsigned int, unsigned short *))
{
    snd_pcm_ioplug_callback_t cb{};
    cb.start = start;
    cb.stop = stop;
    cb.pointer = pointer;
    cb.transfer = transfer;
    cb.close = close;
    cb.hw_params = hw_params;
    cb.sw_params = sw_params;
    cb.prepare = prepare;
    cb.poll_revents = poll_revents;
    return cb;
}

// What the device offers: interleaved S16_LE at sim_rate, 1 to 8 channels but refuse_channels (0: none), periods of
// period_frames at `channels` channels (0: from 64 up to max_period), buffers of two periods up to max_buffer frames.
int sim_set_constraints(snd_pcm_ioplug_t *io, int channels, int period_frames, int refuse_channels, unsigned max_period,
                        unsigned max_buffer);

// The application's wake-up threshold from its software parameters, at least 1.
snd_pcm_uframes_t sim_avail_min(snd_pcm_sw_params_t *params);

// The first position at which the hardware position (moving by `step`) reaches the next period boundary after position.
uint64_t sim_next_wake(double position, snd_pcm_uframes_t period, snd_pcm_uframes_t step);

// How late a wake-up comes: exponentially distributed with mean mean_us, at most 20 times the mean; 0 for a mean of 0.
int64_t sim_wake_delay_ns(long mean_us, uint64_t *random);

// Arms the timerfd for the CLOCK_MONOTONIC time at_ns; drains it. 0, or a negated errno.
int sim_timer_arm(int tfd, int64_t at_ns);
void sim_timer_drain(int tfd);

// The start of a device's poll_revents: whether its timer tfd, the first of the nfds descriptors, fired (it is drained then),
// into *fired, and POLLERR for a descriptor that failed, or 0.
unsigned short sim_timer_revents(int tfd, const struct pollfd *pfd, unsigned int nfds, bool *fired);

#endif
