/* LTC event channel: the shared-memory segment that carries decoded timecode events from the publisher to every reader.
 *
 * This module owns the segment layout below (the one data interface other programs read), its creation, and every
 * access to the ring. Any thread of any process may call any function; each call takes the segment's mutex at most once
 * and never with the mutex already held by the caller. It is the one place of the system that uses System V shared
 * memory. Besides the segment it keeps one process-local record of each attachment it made (up to 64 at a time): the
 * segment's id, whether it is read-only, whether it was found removed, and the thread that broadcasts `cond` for its pushes.
 *
 * Stamps. time_us and mono_ns denote one instant: the moment the frame ended at the input (its last bit cell closed), as
 * ambreld measures it from the frame's sample position and the audio interface's position reports, minus its
 * --input-delay-us; not the moment of decoding or publishing. At that instant the video frame labelled by the word has
 * just ended, so the timecode then is the word plus one frame.
 *
 * Writing. A push takes the segment's mutex (process-shared, recursive, robust: a push that finds the previous owner dead
 * marks the mutex consistent and goes on), moves the ring, writes entry 0, releases the mutex, wakes this module's
 * waiters and has `cond` broadcast. Every call that takes the mutex waits at most 250 ms for it (try_push not at all) and
 * reports -EBUSY (-16) when another thread or process holds it longer, or -ENOTRECOVERABLE (-131) when it is damaged (any
 * other failure of the lock); the ring is then untouched.
 *
 * Reading. Readers of this module never take the mutex and never write: they copy entries and check the copy against
 * entry 0's push number (reserved[2..3], below), which is odd while a push changes the ring, as a sequence lock. So no
 * reader, however stopped, slow or killed, can hold up the publisher or another reader, and a reader that may only read
 * the segment (mode 0644, or a group it is not in) attaches read-only and reads and waits like any other. A copy that
 * finds a push under way for more than 20 ms (a publisher stopped half-way, or damaged bytes) reports -EBUSY. Waiting
 * sleeps on a futex on entry 0's reserved bytes, which every push changes and wakes; a killed reader leaves nothing
 * behind, in the kernel or in the segment.
 *
 * Direct waiters. Programs outside this module may still lock `mutex` and wait on `cond` with pthread_cond_timedwait, as
 * the layout allows; a push broadcasts `cond` for them, but never on the publisher's thread (ltc_events_private.h). The limit
 * that glibc (2.36) sets them: once a direct waiter has been killed inside its wait, a broadcast of that `cond` blocks for
 * good while holding the condition's internal lock, and from then on every direct wait on that segment, timed or not,
 * blocks past its deadline, until its process is killed. Their timeouts hold only as long as no direct waiter was killed
 * in its wait. Pushes and this module's waits are not affected; ltc_client_events_check tells the publisher, which can
 * then remove the segment and make a fresh one (direct waiters must map it anew). A direct reader that holds the mutex
 * blocks pushes (try_push reports -EBUSY), never this module's readers.
 *
 * Trust. Whoever may write the segment may write fake timecode into it, or jam it (hold or damage the mutex, mark a push
 * that never ends). The default mode 0666 lets every local user do that. A group and mode 0660 (ambreld --share-group,
 * --share-mode) restrict readers and writers to that group; mode 0640 or 0644 lets the group or everyone read without
 * being able to write. Read-only readers of this module can do everything they need (read, wait, copy the newest events);
 * they cannot push, remove the segment, or lock the mutex (a direct reader that locks needs write access). The publisher
 * (ltc_client_events_map_publisher) uses only a segment that its own user or root created, so nobody else can plant a
 * segment at the key beforehand.
 *
 * Creation. A creator makes the segment with mode 0700 (the owner-execute bit, meaningless for shared memory, marks it as
 * not yet initialised), initialises it and only then sets the mode asked for, without execute bits. A map that finds the
 * bit set waits up to 2 s for the creator; if the creator (shm_cpid) has died, the half-made segment is removed and
 * created afresh.
 *
 * Removal. ltc_client_events_remove marks the segment for removal and wakes this module's waiters; each of them, and every
 * later wait on an attachment of it, returns -EIDRM (-43), so that the caller unmaps and maps the fresh segment that the
 * publisher makes at the same key. A segment removed from outside (ipcrm) is noticed within 1 s.
 */
#ifndef LTC_EVENTS_H
#define LTC_EVENTS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "timecode_rates.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One event: 24 bytes, native little-endian x86-64 layout. */
typedef struct ltc_event {
    int64_t time_us;     /* wall-clock time of the event, microseconds since the Unix epoch (time_now_us) */
    uint32_t timecode;   /* BCD timecode word 0xHHMMSSFF, carried as an opaque value */
    uint8_t reserved[4]; /* the frame's facts and the push number (below) */
    int64_t mono_ns;     /* CLOCK_MONOTONIC_RAW time of the same event, nanoseconds (time_mono_ns) */
} ltc_event;

/* ltc_event.reserved. A publisher that knows the frame's facts sets LTC_FACTS_PRESENT in reserved[1]; zero bytes there mean
 * "unknown", as from a publisher that fills nothing, so a reader that ignores these bytes sees no change.
 *   reserved[0]  nominal frame rate: LTC_RATE_* (LTC_RATE_UNKNOWN when the publisher cannot tell yet)
 *   reserved[1]  flags: LTC_FACTS_*
 *   reserved[2], reserved[3]  the push number, unsigned 16 bits, little-endian (LTC_EVENT_SEQ): written by the push itself,
 *                whatever the publisher's record holds there. Each push gives its entry the next even number (wrapping
 *                after 65534 to 0); a fresh segment's entries hold 0. Entry 0's number is odd while a push is changing
 *                the ring, and stays odd after the publisher removed the segment. */
#define LTC_RATE_UNKNOWN TIMECODE_RATE_UNKNOWN /* the codes of timecode_rates.h: 0 */
#define LTC_RATE_24 TIMECODE_RATE_24           /* 1 */
#define LTC_RATE_25 TIMECODE_RATE_25           /* 2 */
#define LTC_RATE_29_97 TIMECODE_RATE_29_97     /* 3: 30000/1001 frames a second, drop-frame counting */
#define LTC_RATE_30 TIMECODE_RATE_30           /* 4 */
#define LTC_FACTS_DROP_FRAME 0x01  /* the frame's drop-frame flag (bit 10) is set */
#define LTC_FACTS_COLOR_FRAME 0x02 /* the frame's colour-frame flag (bit 11) is set */
#define LTC_FACTS_REVERSE 0x04     /* the frame arrived played backwards */
#define LTC_FACTS_PRESENT 0x80     /* the publisher filled these bytes */

/* The push number of an event record. */
#define LTC_EVENT_SEQ(e) ((uint16_t)((e)->reserved[2] | ((e)->reserved[3] << 8)))

/* The shared segment: 3160 bytes. ring[0] is the newest event, ring[127] the oldest still held. */
typedef struct ltc_events {
    ltc_event ring[128];   /* offset 0, 3072 bytes */
    pthread_mutex_t mutex; /* offset 3072, 40 bytes: process-shared, recursive, robust; taken by pushes */
    pthread_cond_t cond;   /* offset 3112, 48 bytes: process-shared, CLOCK_REALTIME; broadcast after every push */
} ltc_events;

/* Wall clock (gettimeofday) in microseconds since the Unix epoch. */
int64_t time_now_us(void);

/* CLOCK_MONOTONIC_RAW in nanoseconds. */
int64_t time_mono_ns(void);

/* Maps the segment keyed by ftok(path, 77), creating and initialising it (mode 0666) when absent. An existing segment that
 * this user may only read is attached read-only: waits and reads work, pushes return -1.
 * Result: 0 when this call created the segment, 17 when it attached to an existing one, or a negated errno:
 * -22 for a null path or out or a segment too small, the negated errno of ftok (-2 for a missing path), of shmget or
 * shmat (-13 refused), -11 when the segment's creator is alive but has not finished initialising it within 2 s, -24
 * (EMFILE) when this process has 64 attachments of this module already. The handle is stored through out only on success. */
int ltc_client_events_map(const char *path, ltc_events **out);

/* Like ltc_client_events_map, but never creates the segment: 0 when attached, -6 (ENXIO) when there is no segment for
 * that path (yet), -2 when the path does not exist, or another error of ltc_client_events_map. */
int ltc_client_events_attach(const char *path, ltc_events **out);

/* Detaches this attachment (when a broadcast of it is under way, as soon as that returns); the segment stays.
 * Result: 0, or -22 for a null handle. */
int ltc_client_events_unmap(ltc_events *seg);

/* Moves the ring one place on, copies the record into entry 0 (its reserved[2..3] replaced by the push number), wakes
 * every waiter and has `cond` broadcast. Result: 0, -22 for a null argument, -16 (EBUSY) when another thread or process
 * held the mutex for 250 ms, -131 (ENOTRECOVERABLE) when the mutex is damaged, -1 (EPERM) on a read-only attachment (on
 * these the ring is untouched), or -43 (EIDRM) when the segment had been removed: the event reached only the readers
 * still attached to it; unmap and map again. A push looks at the removal at most once a second (one system call), so a
 * removal from outside shows within a second; one made by this process at once. A handle this module did not make is
 * pushed without the broadcast. */
int ltc_client_events_push(ltc_events *seg, const ltc_event *event);

/* Like ltc_client_events_push, but never waits for a mutex that another thread or process holds: -16 (EBUSY) at once
 * then, with the ring untouched. Otherwise the results of ltc_client_events_push. */
int ltc_client_events_try_push(ltc_events *seg, const ltc_event *event);

/* Maps the segment for its one publisher. It uses only a segment that this user or root created and owns, 3160 bytes long,
 * whose mutex it obtains within 250 ms and finds recursive; any other segment at the key is removed and created afresh
 * when this user may remove it, and refused otherwise. A segment this call creates gets the permission bits `mode`
 * (0 to 0777; execute bits are dropped) and, when gid is not -1, the group gid; a segment of its own that it finds is
 * brought to the same mode and group.
 * Result as ltc_client_events_map, and -22 for a mode or gid out of range, -1 (EPERM) for a segment it refuses, -131 for
 * a damaged one it may not remove, -11 when the key keeps changing under it. When why is not null, a one-line note is
 * written into it (why_size bytes, terminated): after a refusal the explanation, naming key, id, owner, creator, mode and
 * size; after a success what it removed on the way, or an empty text. */
int ltc_client_events_map_publisher(const char *path, int mode, int gid, ltc_events **out, char *why, size_t why_size);

/* Removes the segment behind seg from its key, so that the next map creates a fresh one, wakes every waiter of this
 * module on it, and detaches seg. Processes still attached keep their mapping until they detach; their waits then
 * return -43 (EIDRM). 0, -22 for a null handle or one that this module's map did not make, or the negated errno of the
 * removal (-1 when this user may not remove it); the handle is detached in every case. */
int ltc_client_events_remove(ltc_events *seg);

/* Maps, pushes one event into a segment that existed before the call, unmaps.
 * Result: 0 when pushed; -2 when not published (missing path, failed map, or a segment this call had to create,
 * which then stays, fresh and zeroed); -22 for a null argument; otherwise the push's failure (see ltc_client_events_push). */
int ltc_client_events_publish(const char *path, const ltc_event *event);

/* Waits until the next push or until timeout_us microseconds have passed on CLOCK_REALTIME, then copies entry 0.
 * Result: 0 when a push happened during the wait, -110 when the deadline passed without one (timeout 0 returns -110
 * at once), -43 (EIDRM) when the segment was removed (unmap and map again), -16 (EBUSY) when a push was under way and
 * did not finish within 20 ms, -22 for a null argument or a negative timeout, or another negated error of the futex
 * wait. Signals do not end it early. On 0 and -110 out holds a consistent copy of entry 0; otherwise out is untouched. */
int ltc_client_events_wait(ltc_events *seg, ltc_event *out, int32_t timeout_us);

/* Copies the n newest entries (1 to 128), newest first, as one consistent picture of the ring.
 * 0, -22 for a bad argument, -16 when a push was under way and did not finish within 20 ms. */
int ltc_client_events_read(ltc_events *seg, ltc_event *out, int n);

/* Sleeps until entry 0's push number differs from `seen` (and no push is under way), or until timeout_us have passed.
 * 0 when it differs (at once if it already does), -110 at the deadline, -43 when the segment was removed, -4 (EINTR)
 * when a signal interrupted the sleep, -22 for a null handle or a negative timeout. */
int ltc_client_events_sleep(ltc_events *seg, uint16_t seen, int32_t timeout_us);

/* 1 when seg is a read-only attachment (this user may only read the segment), 0 when writable or not made by this
 * module's map, -22 for a null handle. */
int ltc_client_events_read_only(const ltc_events *seg);

/* For the publisher: 0 while the segment serves everyone, -43 when it was removed, -62 (ETIME) when a broadcast of
 * `cond` has been blocked for more than 1 s (a direct waiter was killed in its wait, see above): removing the segment
 * and mapping a fresh one serves direct waiters again. -22 for a null handle. */
int ltc_client_events_check(ltc_events *seg);

#ifdef __cplusplus
}
#endif

/* The layout is an external interface: these must hold on every build. */
#ifdef __cplusplus
#define LTC_EVENTS_STATIC_ASSERT static_assert
#else
#define LTC_EVENTS_STATIC_ASSERT _Static_assert
#endif
LTC_EVENTS_STATIC_ASSERT(sizeof(ltc_event) == 24, "ltc_event is 24 bytes");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_event, time_us) == 0, "time_us at 0");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_event, timecode) == 8, "timecode at 8");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_event, reserved) == 12, "reserved at 12");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_event, mono_ns) == 16, "mono_ns at 16");
LTC_EVENTS_STATIC_ASSERT(sizeof(pthread_mutex_t) == 40, "pthread mutex is 40 bytes");
LTC_EVENTS_STATIC_ASSERT(sizeof(pthread_cond_t) == 48, "pthread condition is 48 bytes");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_events, ring) == 0, "ring at 0");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_events, mutex) == 3072, "mutex at 3072");
LTC_EVENTS_STATIC_ASSERT(offsetof(ltc_events, cond) == 3112, "cond at 3112");
LTC_EVENTS_STATIC_ASSERT(sizeof(ltc_events) == 3160, "segment is 3160 bytes");
#undef LTC_EVENTS_STATIC_ASSERT

#endif
