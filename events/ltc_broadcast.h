/* Broadcasts of the segment's condition variable on behalf of pushes, done where a blocked broadcast stalls no publisher.
 *
 * glibc can block a pthread_cond_broadcast forever once a process that waited on the condition directly was killed in its
 * wait. So a push never broadcasts on its own thread while a direct waiter is registered: it hands the segment to one
 * broadcaster thread per process, started when first needed, and returns. If that thread ever blocks, later requests
 * simply wait behind it, and direct waiters then see timeouts instead of wake-ups; pushes, the ring and the channel's
 * own waiters are not affected. Owns that thread and its table of pending segments. Any thread may call these.
 */
#ifndef LTC_BROADCAST_H
#define LTC_BROADCAST_H

#include "ltc_events.h"

/* Has seg's condition broadcast: nothing at all while no waiter is registered on it (the C library's own broadcast
 * would do nothing then either), else by the broadcaster thread, or on the calling thread if that thread cannot be
 * started. */
void ltc_broadcast_cond(ltc_events *seg);

/* Drops seg's pending broadcast before the attachment at seg goes away. 1 when the caller may detach it now; 0 when
 * the broadcaster is inside a broadcast on seg, in which case the broadcaster detaches it once that broadcast returns. */
int ltc_broadcast_forget(ltc_events *seg);

#endif
