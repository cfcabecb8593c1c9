// Clock readings, futex calls and complete writes through the raw system calls, errors as negated errno values.
#include "platform.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    // Seconds and nanoseconds are joined into one count: 2 s and 500 ns give 2000000500. The
    // timespec starts zeroed, so a failed clock_gettime reads as 0.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int64_t platform_mono_ns(void)
{
    return clock_ns(CLOCK_MONOTONIC);
}

int64_t platform_mono_raw_ns(void)
{
    return clock_ns(CLOCK_MONOTONIC_RAW);
}

int64_t platform_real_ns(void)
{
    return clock_ns(CLOCK_REALTIME);
}

int platform_futex_wait(const uint32_t *word, uint32_t expected, const struct timespec *deadline, int shared)
{
    if (word == nullptr)
        return -EINVAL;
    // FUTEX_WAIT_BITSET takes an absolute deadline; FUTEX_CLOCK_REALTIME measures it on the wall clock.
    int op = FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    // FUTEX_BITSET_MATCH_ANY as the mask makes this bitset wait match any wake. The deadline is
    // read as an absolute time, not a length.
    long rc = syscall(SYS_futex, word, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    // syscall returns -1 and sets errno on failure, and that errno is returned negated: *word
    // differing from expected gives -EAGAIN.
    return rc == -1 ? -errno : 0;
}

int platform_futex_wake(uint32_t *word, int count, int shared)
{
    if (word == nullptr)
        return -EINVAL;
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    long rc = syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
    // On success rc is the number of waiters the kernel woke.
    return rc == -1 ? -errno : static_cast<int>(rc);
}

int platform_write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // write may accept fewer than n bytes. The loop then advances p and shrinks n by what went
        // out, until nothing is left.
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            // An interrupted write is retried with the same p and n.
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // A zero-byte write for n > 0 would repeat forever, so it ends the loop as -EIO.
        if (w == 0)
            return -EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}
