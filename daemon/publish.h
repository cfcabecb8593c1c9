/* The publishing backlog: decoded events wait here, in order, until the segment's mutex can be taken without waiting.
 *
 * The capture thread never waits for a reader: each flush pushes with ltc_client_events_try_push, spinning some 10 to 50
 * microseconds at most on a busy mutex (a reader's copy under it ends within that), and stops at the first event that
 * still finds the mutex held, to try again after the next read. The backlog holds PUBLISH_BACKLOG_MAX events (the ring's
 * 128 many times over); when a reader keeps the mutex longer than that, the oldest waiting events are dropped and
 * counted. It also tells how long the mutex has been unavailable, so the capture loop can decide to replace the segment.
 *
 * Owns only the caller's publish_backlog record (fixed size, no allocation); one thread (the capture loop) uses it.
 */
#ifndef AMBREL_DAEMON_PUBLISH_H
#define AMBREL_DAEMON_PUBLISH_H

#include <stdint.h>

#include "ltc_events.h"

#define PUBLISH_BACKLOG_MAX 1024

/* Called for each event pushed, with the push number the segment gave it and the tag it was queued with. */
typedef void (*publish_pushed_fn)(void *user, const ltc_event *event, uint16_t push_seq, uint32_t tag);

struct publish_backlog {
    ltc_event events[PUBLISH_BACKLOG_MAX]; /* a ring: events[head] is the oldest waiting */
    uint32_t tags[PUBLISH_BACKLOG_MAX];    /* what the caller queued with each event */
    publish_pushed_fn on_pushed;           /* null: nobody is told */
    void *on_pushed_user;
    unsigned head;
    unsigned count;
    uint64_t dropped;       /* events dropped because the backlog was full, since the start */
    int64_t blocked_since;  /* CLOCK_MONOTONIC ns of the first flush that found the mutex held, 0 while it was free */
};

/* Empties the backlog and clears its counters and its on_pushed function. */
void publish_init(struct publish_backlog *b);

/* Queues an event behind those waiting. 0, -ENOBUFS when the backlog was full and its oldest event was dropped to make
 * room, -EINVAL for a null argument. */
int publish_add(struct publish_backlog *b, const ltc_event *event);

/* publish_add with a tag that on_pushed receives with the event (the daemon's: the frame's user bits). */
int publish_add_tagged(struct publish_backlog *b, const ltc_event *event, uint32_t tag);

/* Pushes the waiting events into seg, oldest first, without ever waiting for the mutex; now_ns is CLOCK_MONOTONIC. Each event
 * pushed goes to on_pushed with the push number that entry 0 of seg then holds (this is the segment's one publisher).
 * 0 when the backlog is empty; -EBUSY when another thread or process holds the mutex (the rest wait, and blocked_since
 * tells since when); another negated error of ltc_client_events_try_push when the segment cannot be used (the event
 * stays queued); -EINVAL for a null backlog, -ENODEV for a null segment with events waiting. */
int publish_flush(struct publish_backlog *b, ltc_events *seg, int64_t now_ns);

#endif
