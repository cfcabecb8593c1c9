// A test's hand on the system clock of a program it runs: loaded with LD_PRELOAD, this library offsets CLOCK_REALTIME (and
// gettimeofday and time) by an amount the test sets in a control file, as a step or a slew of the clock would, without
// touching the machine's clock. The program carries no hook of its own.
//
// The control file (named by AMBREL_TEST_CLOCK, written through ts_clock_shim_set) holds the offset at a moment of
// CLOCK_MONOTONIC_RAW and the rate at which it changes from then on. Without the variable, or with a file that cannot be
// mapped, the clock is the machine's.
#include "clock_shim_control.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

clock_gettime_fn real_clock_gettime()
{
    static clock_gettime_fn fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return fn;
}

const clock_shim_control *control()
{
    static const clock_shim_control *c = [] {
        const char *path = getenv("AMBREL_TEST_CLOCK");
        int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0)
            return (const clock_shim_control *)nullptr;
        void *m = mmap(nullptr, sizeof(clock_shim_control), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        return m == MAP_FAILED ? nullptr : (const clock_shim_control *)m;
    }();
    return c;
}

// The offset now, read consistently while the test may be writing it.
int64_t offset_now()
{
    const clock_shim_control *c = control();
    if (!c)
        return 0;
    for (;;) {
        const uint32_t seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
        if (seq & 1)
            continue;
        const int64_t offset = c->offset_ns, since = c->since_raw_ns;
        const double slew = c->slew;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (__atomic_load_n(&c->seq, __ATOMIC_RELAXED) != seq)
            continue;
        if (slew == 0)
            return offset;
        struct timespec raw;
        real_clock_gettime()(CLOCK_MONOTONIC_RAW, &raw);
        const int64_t raw_ns = (int64_t)raw.tv_sec * 1000000000 + raw.tv_nsec;
        return offset + (int64_t)std::llround(slew * (double)(raw_ns - since));
    }
}

void shift(struct timespec *ts, int64_t ns)
{
    int64_t t = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + ns;
    ts->tv_sec = (time_t)(t / 1000000000);
    ts->tv_nsec = (long)(t % 1000000000);
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000;
        ts->tv_sec--;
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *ts)
{
    int r = real_clock_gettime()(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        shift(ts, offset_now());
    return r;
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval *tv, void *)
{
    struct timespec ts;
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

__attribute__((visibility("default"))) time_t time(time_t *out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

} // extern "C"
