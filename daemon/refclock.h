/* Reference clock for chrony: turns time-of-day LTC events into samples for chrony's SOCK driver.
 *
 * Owns one refclock record per caller: a non-blocking datagram socket aimed at the path chrony listens on
 * (`refclock SOCK PATH`), the time zone rules the LTC's time of day is read in, and the state that decides whether a frame
 * may become a sample (the three newest frames, the frame rate learnt from the labels, what was logged). The capture thread
 * alone creates, feeds and destroys a refclock; nothing in it is shared with other threads.
 *
 * Each sample says, for the moment a frame's last bit arrived (the event's time_us), how far the time of day the timecode
 * denotes is ahead of the system clock. An LTC frame is sent during the video frame it labels, so when its last bit arrives
 * the time of day is its label plus one frame. The label carries no date: it is placed in the day nearest to the system clock
 * (in the LTC's time zone). Samples flow only while the three newest frames agree: consecutive labels, a frame period apart
 * on the monotonic clock, at a trusted rate.
 *
 * The arithmetic (labels, day placement, zones, the agreement rule) is in pure functions declared below; only refclock_create
 * (socket, zone file), refclock_event (sendto) and the log lines touch the system. The zone module reads TZif files itself and
 * never touches the process's TZ environment, so other threads may convert local time meanwhile.
 */
#ifndef AMBREL_DAEMON_REFCLOCK_H
#define AMBREL_DAEMON_REFCLOCK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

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

/* ---- Timecode labels and frame rates (LTC_RATE_* codes; 29.97 always counts drop-frame) ---- */

#define REFCLOCK_DAY_NS (86400LL * 1000000000LL)

/* Frames one day holds at rate: 2073600, 2160000, 2589408 (drop-frame), 2592000; 0 for another code. */
int64_t refclock_frames_per_day(unsigned rate);

/* Nanoseconds from midnight to the start of frame number `frame` of the day at rate (1001/30000 s a frame at 29.97);
 * 0 for an unknown rate. refclock_frame_start_ns(1, rate) is the length of one frame. */
int64_t refclock_frame_start_ns(int64_t frame, unsigned rate);

/* The frame number of the day that the BCD word 0xHHMMSSFF labels at rate. 0; -EINVAL for a digit above 9, a field out of
 * range (hours to 23, minutes and seconds to 59, frames below the rate's count), a label that drop-frame counting skips
 * (frames 00 and 01 at the start of minutes not divisible by ten), an unknown rate or a null out. */
int refclock_label_frame(uint32_t word, unsigned rate, int64_t *frame);

/* Name of a rate for messages: "24", "25", "29.97", "30", or "unknown". */
const char *refclock_rate_name(unsigned rate);

/* What a pair of consecutive labels shows about the rate when the publisher gives none: LTC_RATE_24 or LTC_RATE_25 when a
 * second ends after frame 23 or 24; at a minute not divisible by ten, LTC_RATE_30 when the minute starts at frame 00 after
 * 29 and LTC_RATE_29_97 when it starts at frame 02; REFCLOCK_RATE_30_COUNT for any other second that ends after frame 29
 * (30 or 29.97, not yet told apart); LTC_RATE_UNKNOWN when the pair shows nothing (no second boundary between them, or labels
 * that do not follow each other). */
#define REFCLOCK_RATE_30_COUNT 0x10u
unsigned refclock_rate_from_labels(uint32_t prev, uint32_t cur);

/* ---- Time zones ---- */

typedef struct refclock_zone refclock_zone;

/* Loads the rules of a zone: "UTC" (no file), "localtime" (/etc/localtime, UTC when it is missing, as the C library reads
 * it) or a name under /usr/share/zoneinfo such as "Europe/Berlin". 0; -EINVAL for an empty or unsafe name (absolute, ".."),
 * a zone that cannot be read, a file that is not TZif, or a zone that counts leap seconds ("right/..."), each logged with the
 * reason; -ENOMEM. On failure *out is null. */
int refclock_zone_load(refclock_zone **out, const char *name);

/* Zone from TZif data (RFC 8536, versions 1 to 4; the footer's rule extends the table). 0; -EINVAL for data that is not
 * valid TZif or counts leap seconds; -ENOMEM. Logs nothing. */
int refclock_zone_from_tzif(refclock_zone **out, const unsigned char *data, size_t size);

/* Zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" (with the RFC 8536 extensions: hours of the transition
 * time from -167 to 167). 0; -EINVAL for a rule it cannot read, including daylight time without transition rules; -ENOMEM. */
int refclock_zone_from_rule(refclock_zone **out, const char *rule);

/* Seconds east of UTC in force at utc_s (seconds since the epoch). A null zone is UTC: 0. */
int32_t refclock_zone_offset(const refclock_zone *zone, int64_t utc_s);

/* Clears the handle and frees the zone. 0, also for an empty handle; -EINVAL for a null handle address. */
int refclock_zone_destroy(refclock_zone **handle);

/* ---- Day placement and agreement ---- */

/* Places a time of day (nanoseconds after local midnight, taken modulo one day, so offsets may carry it across midnight)
 * on the local day in zone (null: UTC) that puts it nearest to system_ns (UTC nanoseconds since the epoch), and stores that
 * instant as UTC nanoseconds. Around a change of the zone's offset only local times that exist count. 0; -ERANGE when no
 * local day within reach has that time (it falls into a daylight-saving gap); -EINVAL for a null out. */
int refclock_place_day(int64_t tod_ns, int64_t system_ns, const refclock_zone *zone, int64_t *utc_ns);

/* Verdicts of the agreement rule. */
#define REFCLOCK_AGREE 0      /* in step: the sample may be sent */
#define REFCLOCK_JUMP 1       /* labels that do not follow each other, or a change of rate */
#define REFCLOCK_IRREGULAR 2  /* following labels that did not arrive a frame period apart */
#define REFCLOCK_BAD_LABEL 3  /* a label that is not a frame of the day at that rate */

/* How far an arrival may stray from one frame period after the previous (and two periods after the one before that):
 * an eighth of a frame. */
int64_t refclock_tolerance_ns(unsigned rate);

/* Whether word, arriving at mono_ns, follows prev_word (arrived at prev_mono_ns) at rate: the next label of the day
 * (23:59:59 wraps to 00:00:00) within refclock_tolerance_ns of one frame period later. A verdict. */
int refclock_in_step(uint32_t prev_word, int64_t prev_mono_ns, uint32_t word, int64_t mono_ns, unsigned rate);

/* The agreement rule on the three newest frames, oldest first: each follows the one before (refclock_in_step) and the
 * newest arrived two periods after the oldest, within the same tolerance. The first verdict that is not REFCLOCK_AGREE,
 * else REFCLOCK_AGREE. */
int refclock_agree(const uint32_t words[3], const int64_t mono_ns[3], unsigned rate);

#endif
