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
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

double sim_clock_samples_at(const sim_clock &c, int64_t now_ns)
{
    // x is seconds since the anchor; the offset at time t is ppm + drift_ppm_per_min * t / 60, and
    // its integral over 0..x is ppm * x + drift * x² / 120. For example, ppm 100 at x = 10 s with
    // no drift gives 48000 * (10 + 0.001) = 480048 samples.
    double x = (double)(now_ns - c.anchor_ns) / 1e9;
    return sim_rate * (x + 1e-6 * (c.ppm * x + c.drift_ppm_per_min * x * x / 120));
}

int64_t sim_clock_time_of(const sim_clock &c, double samples)
{
    const double p = 1e-6 * c.ppm, d = 1e-6 * c.drift_ppm_per_min;
    // The first guess ignores the drift. Three Newton steps on f(x) = x(1 + p) + d x² / 120 -
    // samples / rate then refine it. The divisor is f'(x) = 1 + p + d x / 60.
    double x = samples / sim_rate / (1 + p);
    for (int i = 0; i < 3; i++)
        x -= (x * (1 + p) + d * x * x / 120 - samples / sim_rate) / (1 + p + d * x / 60);
    // The result is rounded to the nearest nanosecond, so sim_clock_samples_at of the result
    // matches samples only to within that rounding.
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
    // At most 8 tries, ending early once two readings of a lie within 2 µs of each other. The
    // difference is taken at the midpoint of the tightest pair.
    for (int i = 0; i < 8 && closest > 2000; i++) {
        const int64_t a0 = sim_now_ns(a), at_b = sim_now_ns(b), a1 = sim_now_ns(a);
        if (a1 - a0 < closest) {
            closest = a1 - a0;
            best = a0 + (a1 - a0) / 2 - at_b;
        }
    }
    return best;
}

// head and tail only grow. A byte's place in the ring is its count modulo the ring's size, and
// head - tail never exceeds that size, because sim_file_write waits for room.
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
    // The acquire load of head pairs with the release store in sim_file_write, so the bytes up to
    // head are visible before they are written out.
    const uint64_t tail = f->tail.load(std::memory_order_relaxed), head = f->head.load(std::memory_order_acquire);
    if (head == tail)
        return false;
    // Example: size 1000, tail 1900, head 2200 gives from = 900 and n = 300. So first = 100 bytes
    // from the end of the ring, then 200 from its start.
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
        // The loop steps past the parts written whole; a part written only partly has its start
        // and length moved past the bytes written.
        for (; at < count && (size_t)w >= parts[at].iov_len; at++)
            w -= (ssize_t)parts[at].iov_len;
        if (at < count) {
            parts[at].iov_base = (char *)parts[at].iov_base + w;
            parts[at].iov_len -= (size_t)w;
        }
    }
    // tail moves to head even when writev gave up. The release store lets the appending thread see
    // the room as free.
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
    // One last pass after stop writes out what was appended before sim_file_close set it.
    file_write_out(f);
}

} // namespace

int sim_file_open(sim_file **f, const char *path, size_t ring_bytes)
{
    *f = nullptr;
    // An empty path is no error: the file stays null.
    if (!path[0])
        return 0;
    sim_file *file = new (std::nothrow) sim_file();
    if (!file)
        return -ENOMEM;
    // O_APPEND: a file that already exists is added to, not replaced.
    file->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file->fd < 0) {
        int r = -errno;
        SNDERR("ltcsim: cannot open %s", path);
        delete file;
        return r;
    }
    // Either the ring's allocation or the thread's start can throw. The thread is only started
    // once the ring is sized, so the cleanup never has a running writer to stop.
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
    // An append larger than the ring could never fit and would wait forever, so it is dropped
    // whole.
    if (!f || n == 0 || n > f->ring.size())
        return;
    const size_t size = f->ring.size();
    const uint64_t head = f->head.load(std::memory_order_relaxed);
    // Only this thread moves head, so its relaxed load is exact. The thread naps until the
    // writer's tail leaves room for all n bytes.
    while (head + n - f->tail.load(std::memory_order_acquire) > size) {
        timespec nap{0, file_nap_ns};
        nanosleep(&nap, nullptr);
    }
    // Where the append wraps, the rest goes to the ring's start; otherwise the second copy is of 0
    // bytes.
    const size_t at = (size_t)(head % size), first = n < size - at ? n : size - at;
    std::memcpy(f->ring.data() + at, data, first);
    std::memcpy(f->ring.data(), (const char *)data + first, n - first);
    // Publishing head only after both copies keeps the writer from seeing half an append.
    f->head.store(head + n, std::memory_order_release);
}

void sim_file_line(sim_file *f, const char *format, ...)
{
    if (!f)
        return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length it would have written. A longer line is cut to 255 characters,
    // losing its end, newline included.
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
    // Each call advances the state, so the same seed yields the same sequence.
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    // The top 53 bits of the product, divided by 2^53, give a value in [0, 1).
    return (double)((x * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
}

void sim_hold_maybe(sim_holds *h, uint64_t *random)
{
    if (h->every_ms <= 0)
        return;
    int64_t now = sim_now_ns(CLOCK_MONOTONIC);
    // A next_ns of 0 means none is planned, so the first call only plans one and never holds up.
    if (h->next_ns != 0 && now >= h->next_ns) {
        // Example: min 5, max 50 and a draw of 0.2 hold the thread for 14 ms.
        double ms = (double)h->min_ms + sim_uniform(random) * (double)(h->max_ms - h->min_ms);
        int64_t ns = (int64_t)(ms * 1e6);
        timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
        // Passing the remainder back in resumes an interrupted sleep, so the whole hold-up is
        // served.
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
        now = sim_now_ns(CLOCK_MONOTONIC);
        h->next_ns = 0;
    }
    if (h->next_ns == 0)
        h->next_ns = now + (int64_t)((0.5 + sim_uniform(random)) * (double)h->every_ms * 1e6);
}

int sim_read_long(snd_config_t *n, void *value)
{
    return snd_config_get_integer(n, (long *)value) < 0 ? -EINVAL : 0;
}

int sim_read_int(snd_config_t *n, void *value)
{
    long v;
    // A value outside int's range is refused rather than truncated.
    if (snd_config_get_integer(n, &v) < 0 || v < INT_MIN || v > INT_MAX)
        return -EINVAL;
    *(int *)value = (int)v;
    return 0;
}

int sim_read_real(snd_config_t *n, void *value)
{
    return snd_config_get_ireal(n, (double *)value) < 0 ? -EINVAL : 0;
}

int sim_read_path(snd_config_t *n, void *value)
{
    const char *str;
    // The length must be below PATH_MAX so that the string and its terminator fit the
    // char[PATH_MAX] target.
    if (snd_config_get_string(n, &str) < 0 || strlen(str) >= PATH_MAX)
        return -EINVAL;
    strcpy((char *)value, str);
    return 0;
}

int sim_read_flag(snd_config_t *n, void *value)
{
    const int r = snd_config_get_bool(n);
    if (r < 0)
        return -EINVAL;
    *(int *)value = r;
    return 0;
}

int sim_read_position(snd_config_t *n, void *value)
{
    const char *str;
    if (snd_config_get_string(n, &str) < 0)
        return -EINVAL;
    if (!strcmp(str, "period"))
        *(int *)value = 0;
    else if (!strcmp(str, "packet"))
        *(int *)value = (int)(sim_rate / 1000);
    else if (!strcmp(str, "sample"))
        *(int *)value = 1;
    else
        return -EINVAL;
    return 0;
}

int sim_read_settings(snd_config_t *conf, sim_device_config *shared, const sim_setting *table, size_t count,
                      unsigned max_period)
{
    sim_device_config *d = shared;
    const sim_setting shared_table[] = {
        {"channels", sim_read_int, &d->channels},
        {"period_frames", sim_read_int, &d->period_frames},
        {"channel", sim_read_int, &d->channel},
        {"clock_ppm", sim_read_long, &d->clock_ppm},
        {"clock_drift_ppm_per_min", sim_read_real, &d->clock_drift_ppm_per_min},
        {"position", sim_read_position, &d->position_step},
        {"wake_delay_us", sim_read_long, &d->wake_delay_us},
        {"hold_every_ms", sim_read_long, &d->holds.every_ms},
        {"hold_min_ms", sim_read_long, &d->holds.min_ms},
        {"hold_max_ms", sim_read_long, &d->holds.max_ms},
        {"seed", sim_read_long, &d->seed},
        {"trace", sim_read_path, d->trace},
        {"loop", sim_read_path, d->loop},
    };
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0 || !strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
        const sim_setting *found = nullptr;
        // The shared names are searched first, so a device's table cannot take over one of them.
        for (const sim_setting &e : shared_table)
            if (!strcmp(id, e.id))
                found = &e;
        for (size_t k = 0; !found && k < count; k++)
            if (!strcmp(id, table[k].id))
                found = &table[k];
        if (!found) {
            SNDERR("ltcsim: %s is no setting of this device", id);
            return -EINVAL;
        }
        if (found->read(n, found->value) < 0) {
            SNDERR("ltcsim: bad value for %s", id);
            return -EINVAL;
        }
    }
    // The drift test is written as !(fabs <= 100) so that a NaN, for which every comparison is
    // false, is refused too.
    if (d->channels < 1 || d->channels > 8 || d->period_frames < 0 || (d->period_frames && d->period_frames < 16) ||
        d->period_frames > (int)max_period || d->channel < 0 || d->channel > 7 || d->clock_ppm < -1000 ||
        d->clock_ppm > 1000 || !(std::fabs(d->clock_drift_ppm_per_min) <= 100) || d->wake_delay_us < 0 ||
        d->wake_delay_us > 100000 || d->holds.every_ms < 0 || d->holds.min_ms < 0 || d->holds.max_ms < d->holds.min_ms ||
        d->holds.max_ms > 10000) {
        SNDERR("ltcsim: setting out of range");
        return -EINVAL;
    }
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
    // c starts at 1, so a refuse_channels of 0 refuses no count.
    for (unsigned c = 1; c <= 8; c++)
        if ((int)c != refuse_channels)
            chans[nch++] = c;
    // The period limits are in bytes at the expected channel count, so other counts scale them.
    // With channels 2 the smallest period is 64 * 4 = 256 bytes, which is 128 frames for an
    // application asking for 1 channel.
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
    // A failed read or a threshold of 0 both become 1, so a caller never waits for 0 frames.
    if (snd_pcm_sw_params_get_avail_min(params, &v) < 0 || v == 0)
        v = 1;
    return v;
}

uint64_t sim_next_wake(double position, snd_pcm_uframes_t period, snd_pcm_uframes_t step)
{
    // The step must not be 0. Example: position 10, period 64, step 48 gives the boundary 64,
    // rounded up to the step's multiple 96. Position 130.5 gives the boundary 192, already a
    // multiple of 48.
    uint64_t next = ((uint64_t)position / period + 1) * period;
    return (next + step - 1) / step * step;
}

int64_t sim_wake_delay_ns(long mean_us, uint64_t *random)
{
    if (mean_us <= 0)
        return 0;
    const double mean = (double)mean_us * 1000;
    // 1 - u lies in (0, 1], so the logarithm is always finite. Example: a mean of 500 µs and u =
    // 0.5 give about 347 µs; the cap is 10 ms.
    const double late = -mean * std::log(1 - sim_uniform(random));
    return (int64_t)(late < 20 * mean ? late : 20 * mean);
}

int sim_timer_arm(int tfd, int64_t at_ns)
{
    itimerspec its{};
    // The interval is left 0, so the timer fires once; an at_ns of 0 would disarm it instead.
    its.it_value.tv_sec = at_ns / 1000000000;
    its.it_value.tv_nsec = at_ns % 1000000000;
    return timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr) < 0 ? -errno : 0;
}

void sim_timer_drain(int tfd)
{
    uint64_t n;
    // The loop ends only when read fails, so the descriptor must be non-blocking.
    while (read(tfd, &n, sizeof n) > 0) {
    }
}

unsigned short sim_timer_revents(int tfd, const pollfd *pfd, unsigned int nfds, bool *fired)
{
    *fired = nfds >= 1 && (pfd[0].revents & POLLIN);
    if (*fired)
        sim_timer_drain(tfd);
    return nfds >= 1 && (pfd[0].revents & (POLLERR | POLLNVAL)) ? POLLERR : 0;
}
