/* Cross-process futex calls of the event channel, kept apart so that the channel and its benchmark share one wrapper.
 *
 * Every call uses the shared (non-private) futex operations, so the word may sit in memory mapped by several
 * processes. Any thread may call them. Errors come back as negated errno values.
 */
#ifndef LTC_FUTEX_H
#define LTC_FUTEX_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps while *word equals expected, until woken or until the absolute CLOCK_REALTIME deadline (none when null).
 * Result: 0 when woken, -11 when *word already differed, -110 when the deadline passed, -4 when a signal interrupted
 * the sleep, or another negated errno of the futex call (-22 for a null word). */
int ltc_futex_wait_until(const uint32_t *word, uint32_t expected, const struct timespec *deadline);

/* Wakes every process and thread sleeping on word. Result: the number woken, or a negated errno (-22 for null). */
int ltc_futex_wake_all(uint32_t *word);

#ifdef __cplusplus
}
#endif

#endif
