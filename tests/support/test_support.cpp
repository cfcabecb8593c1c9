// Test helpers: temporary directories, simulator configuration, child processes, files and deadlines.
#include "test_support.h"

#include "clock_shim_control.h"
#include "ltc_events.h"
#include "ltc_health.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// nftw callback that removes one entry. Because the walk uses FTW_DEPTH, the entries below a
// directory come before it, so remove only ever meets empty directories. Returning -1 stops the
// walk and makes nftw return -1.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 ? 0 : -1;
}

// Wraps s in double quotes and puts a backslash before each quote and backslash, so a path holding
// them stays one string in the ALSA configuration. For example, a"b becomes "a\"b".
std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// nanosleep writes the time still left into ts when a signal cuts it short, so the loop goes on
// with the remainder instead of starting over. For example, 1500 ms becomes {1, 500000000}.
void sleep_ms(int ms)
{
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

} // namespace

// Any ASAN_OPTIONS already set are kept, joined with a colon. verify_asan_link_order=0 lets
// AddressSanitizer run with the shim preloaded ahead of it.
std::vector<std::string> ts_clock_shim_env(const std::string &control)
{
    const char *asan = getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + CLOCK_SHIM_PATH, "AMBREL_TEST_CLOCK=" + control,
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

int ts_clock_shim_set(const std::string &control, int64_t offset_ns, double slew_ppm)
{
    // O_CREAT makes the first call create the file. The ftruncate then sizes it to the whole
    // control struct, so the mapping below lies within the file.
    int fd = open(control.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    if (ftruncate(fd, sizeof(clock_shim_control)) < 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    void *m = mmap(nullptr, sizeof(clock_shim_control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps its own reference to the file, so the descriptor can be closed before the
    // fields are written.
    close(fd);
    if (m == MAP_FAILED)
        return -errno;
    clock_shim_control *c = static_cast<clock_shim_control *>(m);
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    // seq goes up once before and once after the three fields change, so it is odd while they are
    // being written. A reader can tell from an unchanged even count that it saw a consistent set.
    __atomic_add_fetch(&c->seq, 1, __ATOMIC_ACQ_REL);
    c->offset_ns = offset_ns;
    // since_raw_ns is where the slew starts to count: ts_clock_shim_offset adds slew times the raw
    // time since this moment to offset_ns.
    c->since_raw_ns = (int64_t)raw.tv_sec * 1000000000 + raw.tv_nsec;
    // Converts ppm to a fraction: 100 ppm becomes 1e-4.
    c->slew = slew_ppm * 1e-6;
    __atomic_add_fetch(&c->seq, 1, __ATOMIC_ACQ_REL);
    munmap(m, sizeof(clock_shim_control));
    return 0;
}

int64_t ts_clock_shim_offset(const std::string &control)
{
    // Example: with offset_ns 1000000000, slew 1e-4 and 10 s of raw time since since_raw_ns, the
    // result is 1000000000 + 1000000 ns.
    clock_shim_control c{};
    FILE *f = fopen(control.c_str(), "rb");
    if (!f)
        return 0;
    size_t n = fread(&c, sizeof c, 1, f);
    fclose(f);
    // A file shorter than the struct counts as no control and gives 0, like a missing file.
    if (n != 1)
        return 0;
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    const int64_t raw_ns = (int64_t)raw.tv_sec * 1000000000 + raw.tv_nsec;
    return c.offset_ns + (int64_t)std::llround(c.slew * (double)(raw_ns - c.since_raw_ns));
}

const char *ts_ltcsim_plugin(void)
{
    return LTCSIM_PLUGIN_PATH;
}

namespace {

// The text of one pcm's settings, a line each.
struct conf_text {
    // Accumulates the pcm block. Each setting is one "key value" line indented by two spaces.
    std::string text;
    void num(const char *key, long v) { text += std::string("  ") + key + " " + std::to_string(v) + "\n"; }
    // std::to_string writes six decimals, so 0.5 becomes "0.500000".
    void real(const char *key, double v) { text += std::string("  ") + key + " " + std::to_string(v) + "\n"; }
    void str(const char *key, const std::string &v) { text += std::string("  ") + key + " " + quoted(v) + "\n"; }
    // Each number that is not 0 and each text that is not empty.
    void set(const char *key, long v)
    {
        if (v)
            num(key, v);
    }
    void set(const char *key, const std::string &v)
    {
        if (!v.empty())
            str(key, v);
    }
};

// The settings both directions of the device know.
void device_conf(conf_text *c, const ts_device_opts &o)
{
    // channels and channel are written even at 0, unlike the fields that go through set.
    c->num("channels", o.channels);
    c->set("period_frames", o.period_frames);
    c->num("channel", o.channel);
    c->set("clock_ppm", o.clock_ppm);
    if (o.clock_drift_ppm_per_min != 0)
        c->real("clock_drift_ppm_per_min", o.clock_drift_ppm_per_min);
    c->set("position", o.position);
    c->set("wake_delay_us", o.wake_delay_us);
    // The hold bounds are written only together with a nonzero hold_every_ms. Without it they
    // would have no effect.
    if (o.hold_every_ms) {
        c->num("hold_every_ms", o.hold_every_ms);
        c->num("hold_min_ms", o.hold_min_ms);
        c->num("hold_max_ms", o.hold_max_ms);
    }
    c->set("seed", o.seed);
    c->set("loop", o.loop);
}

} // namespace

std::string ts_sim_pcm_conf(const std::string &name, const ts_sim_opts &o)
{
    conf_text c;
    // type ltcsim refers to the pcm_type block that ts_asoundrc_write puts first. The closing
    // brace is added on return.
    c.text = "pcm." + name + " {\n  type ltcsim\n";
    c.num("fps", o.fps);
    // drop is always written as a boolean word, and start is always written, quoted.
    c.text += std::string("  drop ") + (o.drop ? "true" : "false") + "\n";
    c.str("start", o.start);
    c.set("tod_offset_ms", o.tod_offset_ms);
    device_conf(&c, o);
    c.num("level", o.level);
    c.set("refuse_channels", o.refuse_channels);
    c.set("fail_open", o.fail_open);
    c.set("fail_open_once_file", o.fail_open_once_file);
    c.set("fail_read_after", o.fail_read_after);
    c.set("fail_read_once_file", o.fail_read_once_file);
    if (o.short_read_every) {
        c.num("short_read_every", o.short_read_every);
        c.num("short_read_frames", o.short_read_frames);
    }
    if (o.gap_ms) {
        c.num("gap_after_ms", o.gap_after_ms);
        c.num("gap_ms", o.gap_ms);
    }
    c.set("trace", o.trace);
    c.set("delivery_trace", o.delivery_trace);
    c.set("report_jitter_us", o.report_jitter_us);
    c.set("ltc_ppm", o.ltc_ppm);
    // The bits are written as exactly eight uppercase hex digits in quotes, so 0x12ab34cd becomes
    // "12AB34CD". The 16-byte buffer holds those eight digits and the terminator.
    if (o.user_bits) {
        char hex[16];
        snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(o.user_bits));
        c.str("user_bits", hex);
    }
    c.set("stall_after", o.stall_after);
    c.set("stall_once_file", o.stall_once_file);
    return c.text + "}\n";
}

std::string ts_play_pcm_conf(const std::string &name, const ts_play_opts &o)
{
    conf_text c;
    c.text = "pcm." + name + " {\n  type ltcsim\n";
    device_conf(&c, o);
    c.set("record", o.record);
    c.set("trace", o.trace);
    return c.text + "}\n";
}

int ts_asoundrc_write(const std::string &home, const std::vector<std::pair<std::string, ts_sim_opts>> &pcms,
                      const std::vector<std::pair<std::string, ts_play_opts>> &outputs)
{
    // The pcm_type block names the plugin library and comes before every pcm that uses type
    // ltcsim.
    std::string text = "pcm_type.ltcsim {\n  lib " + quoted(ts_ltcsim_plugin()) + "\n}\n";
    for (const auto &p : pcms)
        text += ts_sim_pcm_conf(p.first, p.second);
    for (const auto &p : outputs)
        text += ts_play_pcm_conf(p.first, p.second);
    // Replaces any .asoundrc already in home.
    return ts_file_write(home + "/.asoundrc", text);
}

int ts_tempdir_make(std::string *path)
{
    // -22 is -EINVAL.
    if (!path)
        return -22;
    const char *base = getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so the template is copied into a writable,
    // NUL-terminated buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ambrel-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return -errno;
    *path = buf.data();
    return 0;
}

int ts_tempdir_remove(const std::string &path)
{
    struct stat st;
    // An empty path or one that does not exist gives 0. lstat checks a symbolic link itself, not
    // its target.
    if (path.empty() || lstat(path.c_str(), &st) < 0)
        return 0;
    // FTW_PHYS keeps the walk from following symbolic links, so only entries below path are
    // removed. 16 is the most descriptors nftw keeps open. When errno is 0 the result is -5
    // (-EIO).
    if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) < 0)
        return errno ? -errno : -5;
    return 0;
}

int ts_file_read(const std::string &path, std::string *out)
{
    if (!out)
        return -22;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return -errno;
    out->clear();
    // Reads 64 KiB at a time until fread returns 0. ferror then tells a read error (-5) from the
    // end of the file.
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    int r = ferror(f) ? -5 : 0;
    fclose(f);
    return r;
}

int ts_file_write(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return -errno;
    size_t n = fwrite(text.data(), 1, text.size(), f);
    // A short write gives -5. An error from fclose, which flushes buffered data, is reported only
    // when the write itself succeeded.
    int r = (n == text.size()) ? 0 : -5;
    if (fclose(f) != 0 && r == 0)
        r = -errno;
    return r;
}

std::vector<std::pair<uint32_t, int64_t>> ts_trace_read(const std::string &path)
{
    std::vector<std::pair<uint32_t, int64_t>> lines;
    std::string text;
    if (ts_file_read(path, &text) != 0)
        return lines;
    // %n stores the characters consumed so far and does not count toward the result of 2, so s
    // moves past each pair. The format skips whitespace, newlines included. Reading stops at the
    // end of the text or at the first line that does not yield both fields.
    const char *s = text.c_str();
    unsigned word;
    long long ns;
    int used = 0;
    while (std::sscanf(s, "%x %lld%n", &word, &ns, &used) == 2) {
        lines.emplace_back(word, ns);
        s += used;
    }
    return lines;
}

void ts_mean_sd(const std::vector<double> &values, double *mean, double *sd)
{
    // The mean is computed first, then the squared deviations from it, divided by n. For example,
    // {1, 3} gives mean 2 and sd 1.
    double sum = 0, squares = 0;
    for (double v : values)
        sum += v;
    *mean = values.empty() ? 0 : sum / (double)values.size();
    for (double v : values)
        squares += (v - *mean) * (v - *mean);
    *sd = values.empty() ? 0 : std::sqrt(squares / (double)values.size());
}

double ts_abs_quantile(const std::vector<double> &values, double q)
{
    if (values.empty())
        return 0;
    std::vector<double> magnitudes;
    for (double v : values)
        magnitudes.push_back(std::fabs(v));
    std::sort(magnitudes.begin(), magnitudes.end());
    // Nearest rank: the magnitude at index ceil(q·n) − 1, clamped to the vector. For example, 5
    // values with q 0.9 give ceil(4.5) = 5, which is index 4, the largest; q 0 gives index 0.
    size_t rank = (size_t)std::ceil(q * (double)magnitudes.size());
    return magnitudes[rank < 1 ? 0 : rank > magnitudes.size() ? magnitudes.size() - 1 : rank - 1];
}

void ts_sleep_ms(int ms)
{
    sleep_ms(ms);
}

int ts_segment_remove(const std::string &share)
{
    // ftok derives the key from the key file's identity, so a missing share file gives -1 and the
    // result is -ENOENT.
    key_t key = ftok(share.c_str(), 77);
    if (key == -1)
        return -ENOENT;
    // The daemon's health record beside it goes too, so that a later test whose key file gets the same inode starts afresh.
    const key_t health_key = ftok(share.c_str(), LTC_HEALTH_PROJECT_ID);
    // shmget with size 0 and no flags only looks up an existing segment. The health segment is
    // removed whether or not the event segment exists.
    const int health_id = health_key == -1 ? -1 : shmget(health_key, 0, 0);
    if (health_id >= 0)
        shmctl(health_id, IPC_RMID, nullptr);
    int id = shmget(key, 0, 0);
    if (id < 0)
        return -errno;
    // IPC_RMID marks the segment for removal. Processes still attached keep it until they detach.
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -errno;
}

int64_t ts_clock_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t ts_mono_ns(void)
{
    return ts_clock_ns(CLOCK_MONOTONIC);
}

int64_t ts_mono_ms(void)
{
    return ts_mono_ns() / 1000000;
}

void ts_sleep_us(long us)
{
    // For example, 2500000 us becomes {2, 500000000}.
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

int ts_child_wait(pid_t pid, int timeout_ms, int *status, struct rusage *usage)
{
    // The deadline is on CLOCK_MONOTONIC, so changes to the wall clock do not move it. wait4 with
    // WNOHANG returns 0 while the child still runs, so the child is polled every millisecond, and
    // EINTR is retried.
    int64_t deadline = ts_mono_ns() + (int64_t)timeout_ms * 1000000;
    for (;;) {
        int st;
        struct rusage ru;
        pid_t r = wait4(pid, &st, WNOHANG, &ru);
        if (r == pid) {
            if (status)
                *status = st;
            if (usage)
                *usage = ru;
            return 0;
        }
        if (r < 0 && errno != EINTR)
            return -errno;
        if (ts_mono_ns() >= deadline)
            return -110;
        sleep_ms(1);
    }
}

int ts_child_reap(pid_t pid, int timeout_ms)
{
    int status = 0;
    int r = ts_child_wait(pid, timeout_ms, &status, nullptr);
    if (r == 0)
        return status;
    if (r == -110) {
        // The blocking waitpid after SIGKILL reaps the child, so no zombie is left behind. Other
        // wait errors give -1 without killing the child.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

int ts_child_run(const std::function<int()> &fn, int timeout_ms)
{
    // The child passes fn's result to _exit, which keeps only its low 8 bits. _exit also skips
    // stdio flushing, so output the parent had buffered is not written a second time.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    if (pid < 0)
        return -1;
    int status = ts_child_reap(pid, timeout_ms);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int ts_wait_until(const std::function<bool()> &cond, int timeout_ms, int step_ms)
{
    // cond is tried before the deadline is checked, so a condition already true returns 0 even
    // when timeout_ms is 0. A step_ms of 0 or less polls every millisecond.
    int64_t deadline = ts_mono_ns() + (int64_t)timeout_ms * 1000000;
    for (;;) {
        if (cond())
            return 0;
        if (ts_mono_ns() >= deadline)
            return -110;
        sleep_ms(step_ms > 0 ? step_ms : 1);
    }
}

namespace {

// The test's environment with the entries of env ("NAME=VALUE") replacing variables of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string> &env)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        // An entry of env replaces a variable when it starts with that variable's name followed by
        // '='. So "HOME=/x" drops HOME but not HOMEDIR. The entries of env are appended after the
        // kept ones, in their given order.
        size_t len = eq ? (size_t)(eq - *e) : strlen(*e);
        bool replaced = false;
        for (const auto &x : env)
            if (x.size() > len && x.compare(0, len, *e, len) == 0 && x[len] == '=')
                replaced = true;
        if (!replaced)
            envs.emplace_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    return envs;
}

// The argument and environment lists of a new process, null-terminated as exec takes them, built before a fork (the child may
// then make only system calls).
struct spawn_lists {
    // The strings own the text, and args and envp point into them. Neither vector of strings
    // changes after the constructor, so the pointers stay valid for the object's lifetime.
    std::vector<std::string> arg_strings, env_strings;
    std::vector<char *> args, envp;
    spawn_lists(const std::vector<std::string> &argv, const std::vector<std::string> &env)
        : arg_strings(argv), env_strings(merged_environment(env))
    {
        for (auto &a : arg_strings)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

} // namespace

int ts_proc_start(ts_proc *p, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &out_path, const std::string &err_path)
{
    if (!p || argv.empty())
        return -22;
    *p = ts_proc{};

    // lists must outlive the spawn call, which reads args and envp.
    spawn_lists lists(argv, env);
    char **args = lists.args.data(), **envp = lists.envp.data();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The files are opened and truncated in the child before the program runs. An empty path
    // leaves the inherited descriptor.
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err_path.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    // posix_spawnp searches PATH when args[0] has no slash. It returns the error number itself
    // instead of setting errno, hence -r.
    int r = posix_spawnp(&pid, args[0], &fa, nullptr, args, envp);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0)
        return -r;
    p->pid = pid;
    return 0;
}

int ts_proc_wait(ts_proc *p, int timeout_ms)
{
    if (!p || p->pid <= 0)
        return -22;
    // On success pid becomes -1, so a later kill or wait on this record gets -22 instead of
    // touching a pid that may have been reused.
    int r = ts_child_wait(p->pid, timeout_ms, &p->status, &p->usage);
    if (r == 0) {
        p->reaped = true;
        p->pid = -1;
    }
    return r;
}

int ts_proc_kill(ts_proc *p, int sig)
{
    if (!p || p->pid <= 0)
        return -22;
    return kill(p->pid, sig) == 0 ? 0 : -errno;
}

void ts_proc_stop(ts_proc *p)
{
    if (!p || p->pid <= 0)
        return;
    kill(p->pid, SIGKILL);
    ts_proc_wait(p, 10000);
}

int ts_proc_exit_code(const ts_proc *p)
{
    // Gives -1 for a child not yet reaped and for one ended by a signal.
    if (!p || !p->reaped || !WIFEXITED(p->status))
        return -1;
    return WEXITSTATUS(p->status);
}

int ts_proc_start_limited(ts_proc *p, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &out_path, const std::string &err_path, const ts_proc_limits &lim)
{
    if (!p || argv.empty())
        return -22;
    *p = ts_proc{};
    spawn_lists lists(argv, env);
    char **args = lists.args.data(), **envp = lists.envp.data();

    // fork is used instead of posix_spawn because the limits and the user change have to be
    // applied in the child before the exec.
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        // The child: only system calls from here to the exec.
        if (!out_path.empty()) {
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(127);
        }
        if (!err_path.empty()) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0)
                _exit(127);
        }
        for (const auto &[resource, value] : lim.rlimits) {
            struct rlimit rl = {value, value};
            if (setrlimit(resource, &rl) < 0)
                _exit(127);
        }
        // setgroups and setgid come before setuid, because once the process runs as an
        // unprivileged user it can no longer change its groups.
        if (lim.gid != (gid_t)-1 && (setgroups(0, nullptr) < 0 || setgid(lim.gid) < 0))
            _exit(127);
        if (lim.uid != (uid_t)-1 && setuid(lim.uid) < 0)
            _exit(127);
        // execve does not search PATH, so argv[0] must be a path here, unlike in ts_proc_start.
        execve(args[0], args, envp);
        _exit(127);
    }
    p->pid = pid;
    return 0;
}

int ts_reader_start(ts_proc *p, const std::string &share, ts_reader_fault fault, int hold_ms)
{
    if (!p)
        return -22;
    *p = ts_proc{};
    // The child writes one byte to the pipe once its fault is in place, and the parent waits for
    // it.
    int fds[2];
    if (pipe(fds) < 0)
        return -errno;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return -err;
    }
    if (pid == 0) {
        close(fds[0]);
        // Uses the same key as ts_segment_remove. Exit status 2 without a segment closes the pipe,
        // which the parent reports as -5.
        const key_t key = ftok(share.c_str(), 77);
        const int id = key == -1 ? -1 : shmget(key, 0, 0);
        void *at = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void *>(-1))
            _exit(2);
        auto *seg = static_cast<ltc_events *>(at);
        unsigned char *m = reinterpret_cast<unsigned char *>(&seg->mutex);
        char done = 1;
        switch (fault) {
        case TS_READER_GARBAGE: {
            // The seed comes from the pid, so each child writes different bytes.
            unsigned seed = (unsigned)getpid();
            for (size_t i = 0; i < sizeof seg->mutex; i++)
                m[i] = (unsigned char)(rand_r(&seed) & 0xff);
            m[16] = 0xff; // the type field: a kind of mutex that does not exist, whatever the rest holds
            (void)!write(fds[1], &done, 1);
            _exit(0);
        }
        case TS_READER_GARBAGE_FF:
        case TS_READER_GARBAGE_LOCKED:
            // Both faults write once and then pause for good, staying attached until they are
            // killed.
            if (fault == TS_READER_GARBAGE_FF) {
                std::memset(m, 0xFF, sizeof seg->mutex);
            } else {
                const uint32_t me = (uint32_t)getpid();
                std::memcpy(m, &me, sizeof me);
            }
            (void)!write(fds[1], &done, 1);
            for (;;)
                pause();
        case TS_READER_HOLD:
        case TS_READER_STOP:
            break;
        }
        // HOLD and STOP take the mutex in the ordinary way. A failed lock exits with 3, which the
        // parent also sees as -5.
        if (pthread_mutex_lock(&seg->mutex) != 0)
            _exit(3);
        (void)!write(fds[1], &done, 1);
        // The byte is written before the stop or the hold, so the parent learns that the mutex is
        // held while it still is.
        if (fault == TS_READER_STOP)
            raise(SIGSTOP);
        else if (hold_ms < 0)
            for (;;)
                pause();
        else
            sleep_ms(hold_ms);
        pthread_mutex_unlock(&seg->mutex);
        _exit(0);
    }
    // The parent closes its copy of the write end so that read returns 0 once the child has exited
    // without writing.
    close(fds[1]);
    p->pid = pid;
    // Wait for the child's word (or its end) for up to 10 s.
    int64_t deadline = ts_mono_ns() + 10000000000LL;
    // The non-blocking read returns at once when no byte is there yet, so the deadline is checked
    // every millisecond.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int r = -110;
    while (ts_mono_ns() < deadline) {
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n == 1) {
            r = 0;
            break;
        }
        if (n == 0) {
            r = -5; // the child ended without doing its part
            break;
        }
        sleep_ms(1);
    }
    close(fds[0]);
    // The byte arrives before raise(SIGSTOP), so the parent also waits, with WUNTRACED and within
    // the same deadline, until it sees the child stopped.
    if (r == 0 && fault == TS_READER_STOP) {
        // Returns once the child is stopped, holding the mutex.
        r = -110;
        while (ts_mono_ns() < deadline) {
            int st;
            pid_t w = waitpid(pid, &st, WUNTRACED | WNOHANG);
            if (w == pid && WIFSTOPPED(st)) {
                r = 0;
                break;
            }
            sleep_ms(1);
        }
    }
    return r;
}
