/* The operating-system facilities that several modules share: clock readings, futex waits and wakes, complete writes and
 * directory creation.
 *
 * Owns nothing: free functions without state, callable from any thread. The clock readings, platform_cpu_relax, platform_futex_wake,
 * platform_write_all and platform_write_all_until are async-signal-safe. Errors come back as negated errno values.
 */
#ifndef AMBREL_PLATFORM_H
#define AMBREL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME and CLOCK_BOOTTIME (time since boot, suspended time included) in
 * nanoseconds. */
int64_t platform_mono_ns(void);
int64_t platform_mono_raw_ns(void);
int64_t platform_real_ns(void);
int64_t platform_boot_ns(void);

/* Tells the processor that the caller spins waiting for another thread or process (a pause hint where the processor has one),
 * so that the spin yields to a sibling hardware thread and wastes less power. */
void platform_cpu_relax(void);

/* Sleeps while *word equals expected, until woken or until the absolute CLOCK_REALTIME deadline (none when null). `shared`
 * nonzero uses the cross-process futex operations (the word may sit in memory mapped by several processes), zero the cheaper
 * process-private ones.
 * 0 when woken (or spuriously), -EAGAIN when *word already differed, -ETIMEDOUT when the deadline passed, -EINTR when a
 * signal interrupted the sleep, another negated errno of the futex call; -EINVAL for a null word. */
int platform_futex_wait(const uint32_t *word, uint32_t expected, const struct timespec *deadline, int shared);

/* The same with a relative timeout measured on CLOCK_MONOTONIC, so that a step of the wall clock neither stretches nor cuts
 * it; a negative timeout_ns waits without a limit. Results as platform_futex_wait. */
int platform_futex_wait_for(const uint32_t *word, uint32_t expected, int64_t timeout_ns, int shared);

/* Wakes up to `count` sleepers on word (INT32_MAX: all). The number woken, or a negated errno (-EINVAL for a null word). */
int platform_futex_wake(uint32_t *word, int count, int shared);

/* Writes all n bytes to fd, going on after interrupted and partial writes. 0, or the negated errno of the write that failed
 * (nothing more is written after it); -EIO when a write makes no progress. */
int platform_write_all(int fd, const void *data, size_t n);

/* Writes all n bytes to fd like platform_write_all, but gives up at the CLOCK_MONOTONIC deadline (platform_mono_ns): it
 * waits for room with poll(2) and writes at most PIPE_BUF bytes at a time, which a pipe, socket or terminal that reported
 * room takes without blocking. A negative deadline writes without a limit and without poll. 0; -ETIMEDOUT when the deadline
 * passed first; the negated errno of the write that failed. *written (when not null) receives the bytes written, also on
 * failure. */
int platform_write_all_until(int fd, const void *data, size_t n, int64_t deadline_ns, size_t *written);

/* Creates the directory path with mode (reduced by the umask), first creating each missing parent with the same mode; the
 * text is cut at each "/" during the call and restored. The results on the way are not looked at: 0 when the last creation
 * succeeds or finds the directory there (EEXIST), else its negated errno; 0 for an empty path; -EINVAL for a null one. */
int platform_mkdir_p(char *path, int mode);

#ifdef __cplusplus
}
#endif

#endif
