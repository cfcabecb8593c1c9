/* The operating-system facilities that several modules share: clock readings, futex waits and wakes, and complete writes.
 *
 * Owns nothing: free functions without state, callable from any thread. platform_write_all, the clock readings and
 * platform_futex_wake are async-signal-safe. Errors come back as negated errno values.
 */
#ifndef AMBREL_PLATFORM_H
#define AMBREL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW and CLOCK_REALTIME in nanoseconds. */
int64_t platform_mono_ns(void);
int64_t platform_mono_raw_ns(void);
int64_t platform_real_ns(void);

/* Sleeps while *word equals expected, until woken or until the absolute CLOCK_REALTIME deadline (none when null). `shared`
 * nonzero uses the cross-process futex operations (the word may sit in memory mapped by several processes), zero the cheaper
 * process-private ones.
 * 0 when woken (or spuriously), -EAGAIN when *word already differed, -ETIMEDOUT when the deadline passed, -EINTR when a
 * signal interrupted the sleep, another negated errno of the futex call; -EINVAL for a null word. */
int platform_futex_wait(const uint32_t *word, uint32_t expected, const struct timespec *deadline, int shared);

/* Wakes up to `count` sleepers on word (INT32_MAX: all). The number woken, or a negated errno (-EINVAL for a null word). */
int platform_futex_wake(uint32_t *word, int count, int shared);

/* Writes all n bytes to fd, going on after interrupted and partial writes. 0, or the negated errno of the write that failed
 * (nothing more is written after it); -EIO when a write makes no progress. */
int platform_write_all(int fd, const void *data, size_t n);

#ifdef __cplusplus
}
#endif

#endif
