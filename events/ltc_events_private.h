/* What the files of the event channel share with each other; no other module includes it, and libambrel exports none of it.
 *
 * ltc_attach.cpp owns the record of each attachment this process made through the channel's maps: the segment, its id, the
 * read-only flag, the last look at whether the segment was removed, and the attachment's broadcaster. ltc_events.cpp offers
 * the client library its reading calls on such a record, so that a client keeps its record instead of having its handle
 * looked up at every call.
 *
 * Broadcasts. glibc can block a pthread_cond_broadcast forever once a process that waited on the condition directly was
 * killed in its wait. So a push never broadcasts on its own thread: it hands the attachment to that attachment's
 * broadcaster thread, started at its first push, and returns. Every push is handed off: whether anyone waits on the
 * condition directly is the C library's private business, and at 30 pushes a second a broadcast without waiters costs next
 * to nothing. A request made while one is pending is merged into it. If a broadcaster ever blocks, later requests for that
 * attachment wait behind it, and direct waiters of that segment get neither wake-ups nor, as glibc holds the condition's
 * internal lock meanwhile, the ends of their timed waits; pushes, other segments and the channel's own waiters are not
 * affected.
 *
 * Records, broadcasters and their one lock: any thread may call the ltc_attach_ functions. A record is valid from
 * ltc_attach_add until ltc_attach_release of it; calls on a record must not race with its release. A fork waits until no
 * broadcaster is half-way through its start; the child keeps the records of the mappings it inherited, without
 * broadcasters: a fresh one starts at its first push.
 */
#ifndef LTC_EVENTS_PRIVATE_H
#define LTC_EVENTS_PRIVATE_H

#include "ltc_events.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

// ---- ltc_attach.cpp ----

struct ltc_broadcaster;

/* One attachment of the segment made by this module. seg, id and read_only do not change while the record lives. */
struct ltc_attachment {
    ltc_events *seg;
    int id;         // the segment's System V id
    bool read_only; // attached with SHM_RDONLY: this user may only read the segment
    std::atomic<int64_t> removal_look_ns; // CLOCK_MONOTONIC of the last look at whether the segment was removed; 0: none yet
    std::atomic<bool> removed;            // what that look found (stays true once found)
    ltc_broadcaster *broadcaster;         // under the records' lock; null until the first push asks for a broadcast
    ltc_attachment *next;                 // under the records' lock
};

/* The most attachments one process may hold through this module at a time. */
constexpr int ltc_attach_max = 64;

/* Records the attachment at seg of the segment with this id. 0 with the record stored through out; -EMFILE when
 * ltc_attach_max attachments are recorded already; -ENOMEM. */
int ltc_attach_add(ltc_events *seg, int id, bool read_only, ltc_attachment **out);

/* The record of the attachment at seg, or null when this module did not make it. */
ltc_attachment *ltc_attach_find(const ltc_events *seg);

/* Ends a record: stops its broadcaster and detaches the segment (when a broadcast is under way, as soon as it returns, by
 * the broadcaster itself), and frees the record. */
void ltc_attach_release(ltc_attachment *a);

/* Whether the segment was marked for removal or is gone. With `fresh`, or when the last look is a second old or more, it
 * looks (one system call); otherwise it tells what the last look found. False for a null record. */
bool ltc_attach_removed(ltc_attachment *a, bool fresh);

/* Tells every record of the segment with this id that it was removed (by this process), so that they need not look. */
void ltc_attach_note_removed(int id);

/* Has the segment's condition broadcast by the attachment's broadcaster (started when first needed). When that thread
 * cannot be started, this request is dropped: direct waiters then miss one wake-up, rather than the publisher risk a
 * stall. */
void ltc_attach_broadcast(ltc_attachment *a);

/* How long the attachment's broadcaster has been inside its current broadcast, in nanoseconds; 0 when it is not
 * broadcasting. */
int64_t ltc_attach_broadcast_stuck_ns(ltc_attachment *a);

// ---- ltc_events.cpp ----

/* Zeroes a segment and initialises its process-shared, robust, recursive mutex and its process-shared condition: what a
 * creating map does before it opens the segment to others. */
void ltc_events_initialise(ltc_events *seg);

/* ltc_client_events_read, ltc_client_events_sleep and ltc_client_events_check on a record (a null record: an attachment
 * this module did not make, read as such). */
int ltc_events_read_at(ltc_attachment *a, ltc_events *seg, ltc_event *out, int n);
int ltc_events_sleep_at(ltc_attachment *a, ltc_events *seg, uint16_t seen, int32_t timeout_us);
int ltc_events_check_at(ltc_attachment *a);

#endif
