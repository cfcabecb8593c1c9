// What the simulated devices share: the sample clock model, line files, random delays, hold-ups and configuration values.
#include "sim_common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/timerfd.h>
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

int sim_trace_open(sim_trace *t, const char *path)
{
    if (!path[0])
        return 0;
    t->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (t->fd < 0) {
        int r = -errno;
        SNDERR("ltcsim: cannot open %s", path);
        return r;
    }
    return 0;
}

void sim_trace_flush(sim_trace *t)
{
    size_t off = 0;
    while (off < t->len) {
        ssize_t n = write(t->fd, t->buf + off, t->len - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    t->len = 0;
    t->lines = 0;
}

void sim_trace_line(sim_trace *t, const char *format, ...)
{
    if (t->fd < 0)
        return;
    if (t->len + 256 > sizeof t->buf)
        sim_trace_flush(t);
    va_list ap;
    va_start(ap, format);
    int w = vsnprintf(t->buf + t->len, sizeof t->buf - t->len, format, ap);
    va_end(ap);
    if (w > 0)
        t->len += (size_t)w < sizeof t->buf - t->len ? (size_t)w : sizeof t->buf - t->len - 1;
    t->lines++;
}

void sim_trace_close(sim_trace *t)
{
    if (t->fd >= 0) {
        sim_trace_flush(t);
        close(t->fd);
        t->fd = -1;
    }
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
