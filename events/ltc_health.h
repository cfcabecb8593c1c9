/* The health record: how the LTC line and the daemon that decodes it are doing, published once a second beside the event
 * segment, in a second small System V segment at the same path (ftok project id 78 where the events use 77).
 *
 * Why a second segment and not a file: readers already name the share path, attach read-only like the event segment, and
 * copy the record with a sequence lock, without a system call per reading, without a file system write a second on the
 * publisher's side, and with the event segment's mode and group (--share-mode, --share-group) applied to it as well. The
 * 3160-byte event segment does not change.
 *
 * This module (part of the event channel, the one place of the system that uses System V shared memory) owns the record's
 * layout below, the companion segment's creation by the publisher and the readers' attachment and consistent copy. Any thread
 * may call any function; a reader copies the record with the sequence number (odd while the publisher writes, as a sequence
 * lock) and never writes, so no reader can hold up the publisher. The layout is versioned: `version` and `size` tell what a
 * publisher filled; later versions only append fields, so a reader takes the fields it knows from any record at least as
 * large as it needs. Figures that are not known yet are NaN (the doubles) or as stated per field.
 */
#ifndef LTC_HEALTH_H
#define LTC_HEALTH_H

#include <stddef.h>
#include <stdint.h>

#include "timecode_rates.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LTC_HEALTH_PROJECT_ID 78      /* ftok project id of the companion segment */
#define LTC_HEALTH_MAGIC 0x544c4841u  /* "AHLT" in memory */
#define LTC_HEALTH_VERSION 1
#define LTC_HEALTH_SEGMENT_SIZE 4096  /* the segment's size; the record may grow into it */
#define LTC_HEALTH_USER_BITS_MAX 32   /* user bits of this many newest published frames are kept */
#define LTC_HEALTH_SILENCE_DBFS (-120.0) /* the level reported for digital silence */

/* The user bits of one published frame, matched to its event by the push number. */
typedef struct ltc_health_user_bits {
    uint32_t user_bits; /* the eight groups: group 1 (frame bits 4-7) in bits 0-3, ..., group 8 in bits 28-31 */
    uint32_t timecode;  /* the event's timecode word */
    uint16_t push_seq;  /* the event's push number (LTC_EVENT_SEQ of ltc_events.h) */
    uint16_t reserved1;
    uint32_t reserved2;
} ltc_health_user_bits;

/* The record, version 1: 696 bytes, native little-endian x86-64 layout. */
typedef struct ltc_health {
    uint32_t magic;               /*   0: LTC_HEALTH_MAGIC once the publisher has written the record */
    uint16_t version;             /*   4: LTC_HEALTH_VERSION of the publisher */
    uint16_t size;                /*   6: bytes of this record the publisher fills */
    uint32_t seq;                 /*   8: odd while the publisher writes the record */
    uint32_t pid;                 /*  12: the publisher's process id */
    int64_t updated_us;           /*  16: wall clock of this update, microseconds since the epoch */
    int64_t updated_mono_ns;      /*  24: CLOCK_MONOTONIC_RAW of this update */
    uint8_t online;               /*  32: 1 while LTC is present (a frame within the last 100 ms) */
    uint8_t rate;                 /*  33: TIMECODE_RATE_* of timecode_rates.h: 23.976 and 29.97 without drop-frame told
                                          apart from 24 and 30 by the measured speed; 0 while unknown */
    uint8_t drop_frame;           /*  34: the newest frame's drop-frame flag */
    uint8_t reverse;              /*  35: the newest frame arrived played backwards */
    uint8_t device_open;          /*  36: the capture device is open and delivering */
    uint8_t reserved[3];          /*  37 */
    uint32_t timecode;            /*  40: the newest frame's word, 0 before the first */
    uint32_t user_bits;           /*  44: the newest frame's user bits */
    int64_t last_frame_us;        /*  48: the newest frame's stamp (wall clock, microseconds), 0 before the first */
    int64_t last_frame_age_us;    /*  56: time since the newest frame ended, at this update; -1 before the first */
    double level_peak_dbfs;       /*  64: peak level of the LTC channel over the last second, dBFS (full scale 0) */
    double level_rms_dbfs;        /*  72: RMS level over the last second, dBFS (a full-scale square wave reads 0) */
    double snr_db;                /*  80: estimated signal-to-noise ratio over the last second (capped at 120) */
    double ltc_speed_ppm;         /*  88: the LTC's frame rate against the sound card, ppm from the nominal of `rate` */
    double card_ppm;              /*  96: the sound card's sample rate against the system clock (CLOCK_MONOTONIC_RAW), ppm */
    double jitter_us;             /* 104: standard deviation of the frame intervals over the last second, microseconds of
                                          the card's clock */
    uint64_t frames_decoded;      /* 112: frames decoded since the daemon started */
    uint64_t frames_missed;       /* 120: frames missing from the count: gaps in the labels that the time between the frames
                                          accounts for */
    uint64_t label_jumps;         /* 128: labels that do not follow on from the one before, other than such gaps */
    uint64_t overruns;            /* 136: capture overruns (audio lost because the daemon read too late) */
    uint64_t reopens;             /* 144: openings of the capture device after the first */
    uint64_t read_errors;         /* 152: failed reads and waits on the device */
    uint64_t segment_recreations; /* 160: event segments removed and made afresh */
    uint64_t chrony_samples;      /* 168: samples sent to chrony */
    uint32_t user_bits_count;     /* 176: entries of user_bits_newest in use */
    uint32_t reserved3;           /* 180 */
    ltc_health_user_bits user_bits_newest[LTC_HEALTH_USER_BITS_MAX]; /* 184: newest first */
} ltc_health;

/* For the publisher: maps the companion segment of path for writing, creating it (LTC_HEALTH_SEGMENT_SIZE bytes) when
 * absent, with the permission bits mode (execute bits dropped) and, when gid is not -1, the group gid. A segment at the
 * key that this user did not create or that is too small is removed and made afresh. 0 with the handle stored through
 * out; -22 for a bad argument; the negated errno of ftok (-2 for a missing path), shmget, shmctl or shmat. */
int ltc_health_map_publisher(const char *path, int mode, int gid, ltc_health **out);

/* For the publisher: writes *record into the segment under the sequence lock (magic, version, size and seq are set here).
 * 0, or -22 for a null argument. */
int ltc_health_publish(ltc_health *seg, const ltc_health *record);

/* For readers: attaches the companion segment of path read-only. 0 with the handle stored through out; -6 (ENXIO) when
 * it does not exist (no publisher has run), -2 when the path does not exist, -13 when this user may not read it, -22 for
 * a bad argument, another negated errno of ftok, shmget or shmat. */
int ltc_health_attach(const char *path, const ltc_health **out);

/* Copies a consistent picture of the record into *out. 0; -61 (ENODATA) when the publisher has not written it yet (or
 * it is not a health record); -16 (EBUSY) when the publisher was writing for more than 20 ms; -22 for a null argument.
 * Fields a publisher of an older version did not fill are left zero. */
int ltc_health_read(const ltc_health *seg, ltc_health *out);

/* Detaches a mapping made by ltc_health_map_publisher or ltc_health_attach. 0, or -22 for a null handle. */
int ltc_health_detach(const ltc_health *seg);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define LTC_HEALTH_STATIC_ASSERT static_assert
#else
#define LTC_HEALTH_STATIC_ASSERT _Static_assert
#endif
LTC_HEALTH_STATIC_ASSERT(sizeof(ltc_health_user_bits) == 16, "ltc_health_user_bits is 16 bytes");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, seq) == 8, "seq at 8");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, online) == 32, "online at 32");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, timecode) == 40, "timecode at 40");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, level_peak_dbfs) == 64, "level_peak_dbfs at 64");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, frames_decoded) == 112, "frames_decoded at 112");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, user_bits_count) == 176, "user_bits_count at 176");
LTC_HEALTH_STATIC_ASSERT(offsetof(ltc_health, user_bits_newest) == 184, "user_bits_newest at 184");
LTC_HEALTH_STATIC_ASSERT(sizeof(ltc_health) == 696, "the version 1 record is 696 bytes");
LTC_HEALTH_STATIC_ASSERT(sizeof(ltc_health) <= LTC_HEALTH_SEGMENT_SIZE, "the record fits its segment");
#undef LTC_HEALTH_STATIC_ASSERT

#endif
