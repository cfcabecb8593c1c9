// What the simulated devices share: the sample clock model, line files, random delays, hold-ups and configuration values.
#include "sim_common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
