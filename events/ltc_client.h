/* ambrel client library: read the timecode events that ambreld publishes, from C, C++ or (through ctypes) Python.
 *
 * Link with `pkg-config --cflags --libs ambrel` (libambrel.so.1; libambrel.a with `--static`). A reader opens the event
 * channel by the path that ambreld takes with --share, then waits for events one by one, copies the newest ones, or asks
 * for the timecode at any instant. Every event's stamp (time_us, wall clock; mono_ns, CLOCK_MONOTONIC_RAW) is the moment
 * the frame's last bit arrived: the video frame labelled by its word had just ended then.
 *
 * Owns one ltc_client per open: its mapping of the segment, its place in the stream of events and its counters. One
 * ltc_client belongs to one thread at a time; separate ones may be used from separate threads. Readers never lock or
 * write the segment, so a reader that may only read it works as well, and no reader can hold up the publisher. When the
 * publisher removes the segment and makes a fresh one at the same key (it does so for a damaged or jammed one), the
 * client notices and opens the new one by itself. Results are 0 or a negated errno unless stated otherwise;
 * ltc_client_strerror says what each means here.
 */
#ifndef LTC_CLIENT_H
#define LTC_CLIENT_H

#include "ltc_events.h"
#include "ltc_health.h"

#include <errno.h> /* results are negated errno values */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ltc_client ltc_client;

/* Opens the segment keyed by path, without ever creating it. The first ltc_client_next returns the first event pushed
 * after the open. 0 with the handle stored through out; -2 when the path does not exist, -6 (ENXIO) when no segment exists
 * for it yet (ambreld not started, or started with another --share), -13 when this user may not read it, -22 for a null
 * argument, -12 when out of memory, another negated errno of the attach. out is left null on failure. */
int ltc_client_open(const char *path, ltc_client **out);

/* Makes a client of a mapping made by ltc_client_events_map or ltc_client_events_attach on the same path, and takes it
 * over (ltc_client_close unmaps it). Results as ltc_client_open; on failure the mapping stays the caller's. */
int ltc_client_adopt(const char *path, ltc_events *seg, ltc_client **out);

/* Unmaps and frees the client and clears the handle. Harmless on a null pointer or an empty handle. */
void ltc_client_close(ltc_client **handle);

/* Waits up to timeout_us microseconds (a negative timeout waits without limit) for the next event and copies it into out.
 * Each event is returned once, in the order pushed, none skipped while the reader keeps up: the ring holds the 128
 * newest, so a reader may fall up to 128 events behind (about 4 s at 30 frames a second) and still get every one. A
 * reader that falls further behind gets the oldest event still held next, and the events it missed are added to
 * ltc_client_stats' lost count. After the segment was removed, the events still unread in it come first, then those of
 * the new segment from its first.
 * Whatever a writer leaves in the segment, no event is returned twice, and none that was not pushed after the reader's
 * place: an event is returned only when the push numbers lead to it from the last one returned (or, for a reader that
 * fell behind, when the whole ring is numbered consistently) and its mono_ns is later than that one's, after boot and
 * not ahead of CLOCK_MONOTONIC_RAW by more than a second. A call never spins: with nothing new it sleeps until the next
 * push or the deadline.
 * 0 with out filled; -110 when no event came in time (also while the new segment does not exist yet); -74 (EBADMSG)
 * when the ring holds damaged events: push numbers that do not lead on from the reader's place (random bytes, a copy
 * written back, a publisher that leaves every number 0), told once, after which the reader stands after the newest
 * entry and sleeps until entry 0's push number changes; or a next event whose raw stamp cannot be, which is passed
 * over; -4 (EINTR) when a signal arrived (call again); -16 when a push was under way and did not finish within 20 ms (a
 * jammed segment); -22 for a null argument; at the deadline, the last failure to open the new segment (it is looked
 * for every 20 ms meanwhile). */
int ltc_client_next(ltc_client *c, ltc_event *out, int32_t timeout_us);

/* Copies up to n (1 to 128) of the newest events, newest first, into out. The number copied (0 when nothing was pushed
 * yet), -22 for a bad argument, -16 as in ltc_client_next. Does not move the place of ltc_client_next. */
int ltc_client_newest(ltc_client *c, ltc_event *out, int n);

/* The frame facts of an event (ltc_event.reserved), decoded. */
typedef struct ltc_client_facts {
    int present;     /* 1 when the publisher filled the facts; otherwise everything below is 0 */
    int rate_code;   /* LTC_RATE_* */
    int fps_num;     /* nominal frame rate as num/den frames a second (30000/1001 for 29.97); 0/1 when unknown */
    int fps_den;
    int drop_frame;  /* the frame's drop-frame flag */
    int color_frame; /* the frame's colour-frame flag */
    int reverse;     /* the frame arrived played backwards */
} ltc_client_facts;

void ltc_client_facts_of(const ltc_event *e, ltc_client_facts *out);

/* The timecode at an instant, as computed by ltc_client_timecode_at. */
typedef struct ltc_client_time {
    uint32_t timecode;      /* BCD word 0xHHMMSSFF of the frame under way at the instant */
    double frame_phase;     /* how far into that frame the instant lies: 0 to below 1 */
    int drop_frame;         /* drop-frame counting was applied */
    int reverse;            /* the signal runs backwards: labels count down */
    double fps;             /* the frame rate used */
    int rate_from_facts;    /* 1: the rate is the one the publisher named; 0: measured from the events' intervals */
    int64_t event_time_us;  /* the stamp of the event it was computed from */
    int64_t age_us;         /* the instant minus that stamp; large values mean the signal stopped meanwhile */
} ltc_client_time;

/* Computes the timecode at the wall-clock instant time_us (microseconds since the Unix epoch) from the newest events: the
 * newest event stamped at or before the instant (else the oldest held) plus one frame, plus one more per frame period
 * since its stamp, counted down when the frames arrive reversed, with drop-frame counting when the event says so, wrapping
 * at 24 hours. The rate is the frame facts' (24, 25, 29.97 or 30), else the mean interval of the consecutive events around
 * it, with labels counted to the nearest of 24, 25 or 30.
 * 0 with out filled; -61 (ENODATA) when nothing was pushed yet, or when the rate is neither named nor measurable (a single
 * event without facts); -74 (EBADMSG) when the event is not one a frame since boot can be: its word is not a valid
 * timecode, its wall-clock stamp lies before the epoch, before the boot or more than a second ahead of the clock, or its
 * raw stamp is not after boot or more than a second ahead of CLOCK_MONOTONIC_RAW; or when the measured rate is outside
 * what LTC can be played at (12 to 60 frames a second); -22 for a null argument or an instant before the epoch; -16 as
 * in ltc_client_next. */
int ltc_client_timecode_at(ltc_client *c, int64_t time_us, ltc_client_time *out);

/* Adds frames (negative: subtracts) to a BCD timecode word counted at fps_nominal (24, 25 or 30) labels a second, with
 * drop-frame numbering (30 only) when drop_frame is set, wrapping at 24 hours. 0 with *out set, -74 for a word that is
 * not a valid timecode at that rate, -22 for a bad rate or a null out. */
int ltc_client_timecode_add(uint32_t timecode, int64_t frames, int fps_nominal, int drop_frame, uint32_t *out);

/* Writes the word as "HH:MM:SS:FF", or "HH:MM:SS;FF" for drop-frame, into buf (at least 12 bytes). The number of
 * characters written (11), or -22 for a null or short buffer. */
int ltc_client_format(uint32_t timecode, int drop_frame, char *buf, size_t size);

/* Writes the wall-clock stamp time_us (microseconds since the Unix epoch) as the local date and time
 * "YYYY-MM-DD HH:MM:SS.uuuuuu" into buf (at least 27 bytes). The number of characters written (26); -34 (ERANGE) for a
 * stamp that has no such date (before the epoch, or after the year 9999: a damaged or hostile segment can hold one),
 * buf then holding an empty text; -22 for a null or short buffer. */
int ltc_client_format_stamp(int64_t time_us, char *buf, size_t size);

/* Counters of one client. */
typedef struct ltc_client_stats {
    uint64_t delivered; /* events returned by ltc_client_next */
    uint64_t lost;      /* events that ltc_client_next skipped because the reader fell more than 128 behind (at least);
                           those passed over as damaged are not counted */
    uint64_t reopened;  /* times the client opened a new segment after its segment was removed */
    int read_only;      /* 1 when this user may only read the segment */
} ltc_client_stats;

/* Copies the client's counters. 0, or -22 for a null argument. */
int ltc_client_stats_of(const ltc_client *c, ltc_client_stats *out);

/* Copies the daemon's health record (ltc_health.h: presence, rate, level, speeds, counters, and the user bits of the
 * newest published frames, each with its event's push number) into out, as one consistent picture. The record is
 * refreshed once a second; the first call attaches the companion segment beside the event segment, read-only.
 * 0 with out filled; -116 (ESTALE) with out filled when the record has not been updated for more than 3 s (the publisher
 * stopped or hangs); -6 (ENXIO) when there is no health record for this path (no publisher of this version has run);
 * -61 (ENODATA) when the publisher has not written it yet; -16 (EBUSY) when a write under way did not finish within
 * 20 ms; -13 when this user may not read it; -22 for a null argument. */
int ltc_client_health(ltc_client *c, ltc_health *out);

/* A short English text for a result of this library (0 and the negated errno values above). Never null. */
const char *ltc_client_strerror(int rc);

#ifdef __cplusplus
}
#endif

#endif
