/* Broadcasts of the segment's condition variable on behalf of pushes, done where a blocked broadcast stalls no publisher.
 *
 * glibc can block a pthread_cond_broadcast forever once a process that waited on the condition directly was killed in its
 * wait. So a push never broadcasts on its own thread: it hands the attachment to that attachment's broadcaster thread,
 * started at its first push, and returns. Every push is handed off: whether anyone waits on the condition directly is
 * the C library's private business, and at 30 pushes a second a broadcast without waiters costs next to nothing. A
 * request made while one is pending is merged into it. If a broadcaster ever blocks, later requests for that attachment
 * wait behind it, and direct waiters of that segment get neither wake-ups nor, as glibc holds the condition's internal
 * lock meanwhile, the ends of their timed waits; pushes, other segments and the channel's own waiters are not affected.
 *
 * Owns the broadcaster threads and their table. Any thread may call these.
 */
#ifndef LTC_BROADCAST_H
#define LTC_BROADCAST_H

#include "ltc_events.h"

#include <stdint.h>

/* Has seg's condition broadcast by the attachment's broadcaster thread (started when first needed). When that thread cannot
 * be started, this request is dropped: direct waiters then miss one wake-up, rather than the publisher risk a stall. */
void ltc_broadcast_cond(ltc_events *seg);

/* Ends seg's broadcaster before the attachment at seg goes away. 1 when the caller may detach it now; 0 when the
 * broadcaster is inside a broadcast on seg, in which case the broadcaster detaches it once that broadcast returns. */
int ltc_broadcast_forget(ltc_events *seg);

/* How long seg's broadcaster has been inside its current broadcast, in nanoseconds; 0 when it is not broadcasting. */
int64_t ltc_broadcast_stuck_ns(ltc_events *seg);

#endif
