/* Reference clock for chrony: turns time-of-day LTC events into samples for chrony's SOCK driver.
 *
 * Owns one refclock record per caller: a non-blocking datagram socket aimed at the path chrony listens on
 * (`refclock SOCK PATH`), the time zone the LTC's time of day is read in, and the state that decides whether a frame may
 * become a sample (the three newest frames, the frame rate learnt from the labels, what was logged). The capture thread
 * alone creates, feeds and destroys a refclock; nothing in it is shared with other threads.
 *
 * Each sample says, for the moment a frame's last bit arrived (the event's time_us), how far the time of day the timecode
 * denotes is ahead of the system clock. An LTC frame is sent during the video frame it labels, so when its last bit arrives
 * the time of day is its label plus one frame. The label carries no date: it is placed in the day nearest to the system clock
 * (in the LTC's time zone). Samples flow only while the three newest frames agree: consecutive labels, a frame period apart
 * on the monotonic clock, at a trusted rate.
 *
 * This module is the feed: its state, the socket and its log lines. Label arithmetic is in timecode.h, the agreement and
 * day placement rules in refclock_rules.h, the zones in zone.h.
 */
#ifndef AMBREL_DAEMON_REFCLOCK_H
#define AMBREL_DAEMON_REFCLOCK_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "ltc_events.h"

typedef struct refclock refclock;

typedef struct refclock_settings {
    const char *sock_path; /* chrony's SOCK socket */
    const char *zone;      /* "UTC", "localtime" or a zone name */
    double offset_s;       /* added to the LTC's time of day */
    unsigned rates;        /* trusted rates: bit (1u << LTC_RATE_*) per rate */
} refclock_settings;

/* Makes a refclock for settings and stores it through out; logs the settings it runs with.
 * 0; -EINVAL for settings it refuses (null or empty or relative or too long socket path, unknown or unreadable zone, an
 * offset that is not a number or is more than a day, no trusted rate or an unknown rate bit), each logged with the reason;
 * -ENOMEM; the negated errno of socket(). On failure *out is null (when out is not null). */
int refclock_create(refclock **out, const refclock_settings *settings);

/* One published frame (its word, its arrival stamp time_us/mono_ns and its facts in reserved[]): decides and sends a sample.
 * A null rc or event does nothing. Never blocks: a sample chrony cannot take at once is dropped. */
void refclock_event(refclock *rc, const ltc_event *event);

/* LTC was lost: no sample until three consecutive frames agree again. A null rc does nothing. */
void refclock_offline(refclock *rc);

/* Samples that chrony's socket took since rc was made; 0 for a null rc. */
uint64_t refclock_samples_sent(const refclock *rc);

/* Clears the handle, then closes the socket and frees the record. 0, also for an empty handle; -EINVAL for a null handle
 * address. */
int refclock_destroy(refclock **handle);

/* ---- chrony's SOCK sample (refclock_sock.c of chrony): 40 bytes, native layout, one per datagram ---- */

#define REFCLOCK_SOCK_MAGIC 0x534f434b

typedef struct refclock_sample {
    struct timeval tv; /* system time of the measurement: the frame's arrival */
    double offset;     /* true time minus system time at tv, seconds */
    int pulse;         /* 0: the sample carries the whole time, not just a pulse */
    int leap;          /* 0: no leap second announced */
    int pad;           /* ignored by chrony, 0 */
    int magic;         /* REFCLOCK_SOCK_MAGIC */
} refclock_sample;

static_assert(sizeof(refclock_sample) == 40, "chrony reads 40-byte samples");
static_assert(offsetof(refclock_sample, offset) == 16 && offsetof(refclock_sample, magic) == 36, "sample layout");

/* Fills a sample taken at time_us (system time, microseconds since the epoch) that finds the true time offset_ns ahead of
 * the system clock. */
void refclock_sample_fill(refclock_sample *sample, int64_t time_us, int64_t offset_ns);

#endif
