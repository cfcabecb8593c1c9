// What the simulated devices share: the sample clock model, files written by a thread of their own, random delays, hold-ups
// and configuration values.
#include "sim_common.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

double sim_clock_samples_at(const sim_clock &c, int64_t now_ns)
{
    double x = (double)(now_ns - c.anchor_ns) / 1e9;
    return sim_rate * (x + 1e-6 * (c.ppm * x + c.drift_ppm_per_min * x * x / 120));
}

int64_t sim_clock_time_of(const sim_clock &c, double samples)
{
    const double p = 1e-6 * c.ppm, d = 1e-6 * c.drift_ppm_per_min;
    double x = samples / sim_rate / (1 + p);
    for (int i = 0; i < 3; i++)
        x -= (x * (1 + p) + d * x * x / 120 - samples / sim_rate) / (1 + p + d * x / 60);
    return c.anchor_ns + (int64_t)std::llround(x * 1e9);
}

int64_t sim_now_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t sim_clock_difference(clockid_t a, clockid_t b)
{
    int64_t best = 0, closest = INT64_MAX;
    for (int i = 0; i < 8 && closest > 2000; i++) {
        const int64_t a0 = sim_now_ns(a), at_b = sim_now_ns(b), a1 = sim_now_ns(a);
        if (a1 - a0 < closest) {
            closest = a1 - a0;
            best = a0 + (a1 - a0) / 2 - at_b;
        }
    }
    return best;
}

struct sim_file {
    int fd = -1;
    std::vector<char> ring;
    std::atomic<uint64_t> head{0}; // bytes appended since the start: the application's thread moves it ...
    std::atomic<uint64_t> tail{0}; // ... and bytes written: the writer moves it
    std::atomic<bool> stop{false};
    std::thread writer;
};

namespace {

constexpr int64_t file_nap_ns = 2000000; // the writer looks for new bytes this often

// Writes out the bytes appended so far, in one call as a rule (a reader of the file never sees half an append), the two parts
// of the ring in order where it wraps. false when there were none.
bool file_write_out(sim_file *f)
{
    const uint64_t tail = f->tail.load(std::memory_order_relaxed), head = f->head.load(std::memory_order_acquire);
    if (head == tail)
        return false;
    const size_t size = f->ring.size(), from = (size_t)(tail % size), n = (size_t)(head - tail);
    const size_t first = n < size - from ? n : size - from;
    iovec parts[2] = {{f->ring.data() + from, first}, {f->ring.data(), n - first}};
    int count = n > first ? 2 : 1, at = 0;
    while (at < count) {
        ssize_t w = writev(f->fd, parts + at, count - at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break; // a full disk: the bytes are dropped rather than the application held up
        for (; at < count && (size_t)w >= parts[at].iov_len; at++)
            w -= (ssize_t)parts[at].iov_len;
        if (at < count) {
            parts[at].iov_base = (char *)parts[at].iov_base + w;
            parts[at].iov_len -= (size_t)w;
        }
    }
    f->tail.store(head, std::memory_order_release);
    return true;
}

void file_writer(sim_file *f)
{
    // The thread inherits the application's scheduling, which may be real-time: the disk's waits belong at normal priority.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    while (!f->stop.load(std::memory_order_acquire))
        if (!file_write_out(f)) {
            timespec nap{0, file_nap_ns};
            nanosleep(&nap, nullptr);
        }
    file_write_out(f);
}

} // namespace

int sim_file_open(sim_file **f, const char *path, size_t ring_bytes)
{
    *f = nullptr;
    if (!path[0])
        return 0;
    sim_file *file = new (std::nothrow) sim_file();
    if (!file)
        return -ENOMEM;
    file->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file->fd < 0) {
        int r = -errno;
        SNDERR("ltcsim: cannot open %s", path);
        delete file;
        return r;
    }
    try {
        file->ring.resize(ring_bytes);
        file->writer = std::thread(file_writer, file);
    } catch (...) {
        close(file->fd);
        delete file;
        SNDERR("ltcsim: cannot start the writer of %s", path);
        return -ENOMEM;
    }
    *f = file;
    return 0;
}

void sim_file_write(sim_file *f, const void *data, size_t n)
{
    if (!f || n == 0 || n > f->ring.size())
        return;
    const size_t size = f->ring.size();
    const uint64_t head = f->head.load(std::memory_order_relaxed);
    while (head + n - f->tail.load(std::memory_order_acquire) > size) {
        timespec nap{0, file_nap_ns};
        nanosleep(&nap, nullptr);
    }
    const size_t at = (size_t)(head % size), first = n < size - at ? n : size - at;
    std::memcpy(f->ring.data() + at, data, first);
    std::memcpy(f->ring.data(), (const char *)data + first, n - first);
    f->head.store(head + n, std::memory_order_release);
}

void sim_file_line(sim_file *f, const char *format, ...)
{
    if (!f)
        return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    int w = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (w > 0)
        sim_file_write(f, line, (size_t)w < sizeof line ? (size_t)w : sizeof line - 1);
}

void sim_file_close(sim_file **f)
{
    if (!*f)
        return;
    (*f)->stop.store(true, std::memory_order_release);
    (*f)->writer.join();
    close((*f)->fd);
    delete *f;
    *f = nullptr;
}

double sim_uniform(uint64_t *state)
{
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return (double)((x * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
}

void sim_hold_maybe(sim_holds *h, uint64_t *random)
{
    if (h->every_ms <= 0)
        return;
    int64_t now = sim_now_ns(CLOCK_MONOTONIC);
    if (h->next_ns != 0 && now >= h->next_ns) {
        double ms = (double)h->min_ms + sim_uniform(random) * (double)(h->max_ms - h->min_ms);
        int64_t ns = (int64_t)(ms * 1e6);
        timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
        now = sim_now_ns(CLOCK_MONOTONIC);
        h->next_ns = 0;
    }
    if (h->next_ns == 0)
        h->next_ns = now + (int64_t)((0.5 + sim_uniform(random)) * (double)h->every_ms * 1e6);
}

int sim_get_long(snd_config_t *n, const char *id, long *out)
{
    long v;
    if (snd_config_get_integer(n, &v) < 0) {
        SNDERR("ltcsim: %s needs an integer", id);
        return -EINVAL;
    }
    *out = v;
    return 0;
}

int sim_get_path(snd_config_t *n, const char *id, char *out)
{
    const char *str;
    if (snd_config_get_string(n, &str) < 0 || strlen(str) >= PATH_MAX) {
        SNDERR("ltcsim: %s needs a path", id);
        return -EINVAL;
    }
    strcpy(out, str);
    return 0;
}

const char *sim_setting_id(snd_config_t *n)
{
    const char *id;
    if (snd_config_get_id(n, &id) < 0 || !strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
        return nullptr;
    return id;
}

int sim_parse_position(snd_config_t *n, int *step)
{
    const char *str;
    if (snd_config_get_string(n, &str) < 0)
        return -EINVAL;
    if (!strcmp(str, "period"))
        *step = 0;
    else if (!strcmp(str, "packet"))
        *step = (int)(sim_rate / 1000);
    else if (!strcmp(str, "sample"))
        *step = 1;
    else
        return -EINVAL;
    return 0;
}

int sim_set_constraints(snd_pcm_ioplug_t *io, int channels, int period_frames, int refuse_channels, unsigned max_period,
                        unsigned max_buffer)
{
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    static const unsigned rates[] = {sim_rate};
    unsigned chans[8];
    unsigned nch = 0;
    for (unsigned c = 1; c <= 8; c++)
        if ((int)c != refuse_channels)
            chans[nch++] = c;
    const unsigned frame_bytes = 2u * (unsigned)channels;
    const unsigned pmin = period_frames ? (unsigned)period_frames : 64;
    const unsigned pmax = period_frames ? (unsigned)period_frames : max_period;
    int r;
    if ((r = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (r = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (r = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, nch, chans)) < 0 ||
        (r = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 1, rates)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, pmin * frame_bytes, pmax * frame_bytes)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * pmin * frame_bytes,
                                             max_buffer * frame_bytes)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
        return r;
    return 0;
}

snd_pcm_uframes_t sim_avail_min(snd_pcm_sw_params_t *params)
{
    snd_pcm_uframes_t v = 1;
    if (snd_pcm_sw_params_get_avail_min(params, &v) < 0 || v == 0)
        v = 1;
    return v;
}

uint64_t sim_next_wake(double position, snd_pcm_uframes_t period, snd_pcm_uframes_t step)
{
    uint64_t next = ((uint64_t)position / period + 1) * period;
    return (next + step - 1) / step * step;
}

int64_t sim_wake_delay_ns(long mean_us, uint64_t *random)
{
    if (mean_us <= 0)
        return 0;
    const double mean = (double)mean_us * 1000;
    const double late = -mean * std::log(1 - sim_uniform(random));
    return (int64_t)(late < 20 * mean ? late : 20 * mean);
}

int sim_timer_arm(int tfd, int64_t at_ns)
{
    itimerspec its{};
    its.it_value.tv_sec = at_ns / 1000000000;
    its.it_value.tv_nsec = at_ns % 1000000000;
    return timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr) < 0 ? -errno : 0;
}

void sim_timer_drain(int tfd)
{
    uint64_t n;
    while (read(tfd, &n, sizeof n) > 0) {
    }
}
