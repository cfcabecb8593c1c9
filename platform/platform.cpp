// Clock readings, futex calls, complete writes and directory creation through the raw system calls, errors as negated
// errno values.
#include "platform.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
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

int64_t platform_boot_ns(void)
{
    return clock_ns(CLOCK_BOOTTIME);
}

void platform_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#endif
}

int platform_futex_wait(const uint32_t *word, uint32_t expected, const struct timespec *deadline, int shared)
{
    if (word == nullptr)
        return -EINVAL;
    // FUTEX_WAIT_BITSET takes an absolute deadline; FUTEX_CLOCK_REALTIME measures it on the wall clock.
    int op = FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    long rc = syscall(SYS_futex, word, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == -1 ? -errno : 0;
}

int platform_futex_wait_for(const uint32_t *word, uint32_t expected, int64_t timeout_ns, int shared)
{
    if (word == nullptr)
        return -EINVAL;
    // FUTEX_WAIT takes a relative timeout and measures it on CLOCK_MONOTONIC.
    timespec timeout{static_cast<time_t>(timeout_ns / 1000000000), static_cast<long>(timeout_ns % 1000000000)};
    int op = FUTEX_WAIT | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    long rc = syscall(SYS_futex, word, op, expected, timeout_ns < 0 ? nullptr : &timeout, nullptr, 0);
    return rc == -1 ? -errno : 0;
}

int platform_futex_wake(uint32_t *word, int count, int shared)
{
    if (word == nullptr)
        return -EINVAL;
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    long rc = syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
    return rc == -1 ? -errno : static_cast<int>(rc);
}

int platform_write_all(int fd, const void *data, size_t n)
{
    return platform_write_all_until(fd, data, n, -1, nullptr);
}

int platform_write_all_until(int fd, const void *data, size_t n, int64_t deadline_ns, size_t *written)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    int rc = 0;
    while (done < n) {
        size_t piece = n - done;
        if (deadline_ns >= 0) {
            // Each wait for room is bounded by what is left until the deadline; past it, only room there is now counts.
            int64_t left_ns = deadline_ns - platform_mono_ns();
            pollfd pfd{fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, left_ns > 0 ? static_cast<int>((left_ns + 999999) / 1000000) : 0);
            if (ready < 0 && errno != EINTR) {
                rc = -errno;
                break;
            }
            if (ready <= 0) {
                if (platform_mono_ns() >= deadline_ns) {
                    rc = -ETIMEDOUT;
                    break;
                }
                continue; // interrupted, or woken early
            }
            // An error or hang-up state is left to the write below, which reports it with its errno.
            if (piece > PIPE_BUF)
                piece = PIPE_BUF;
        }
        ssize_t w = write(fd, p + done, piece);
        if (w < 0) {
            if (errno == EINTR || (errno == EAGAIN && deadline_ns >= 0))
                continue;
            rc = -errno;
            break;
        }
        if (w == 0) {
            rc = -EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (written != nullptr)
        *written = done;
    return rc;
}

int platform_mkdir_p(char *path, int mode)
{
    if (path == nullptr)
        return -EINVAL;
    if (path[0] == 0)
        return 0;
    for (char *p = path + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(path, static_cast<mode_t>(mode));
        *p = '/';
    }
    if (mkdir(path, static_cast<mode_t>(mode)) == 0 || errno == EEXIST)
        return 0;
    return -errno;
}
