/* Time-of-day LTC locked to the system clock: which frame must leave a sound card's output at which stream position, and the
 * waveform that puts every edge there.
 *
 * A frame labelled L is sent during the video frame it labels: its first edge leaves the converter at the instant L denotes
 * (the label's time of day in the zone, less the offset by which the labels run ahead of the clock), so it leaves the card's
 * output position the output delay before that. The lock works on a stream's instants in samples (sample p of the stream
 * stands for the instant p + 0.5, as the waveform and the decoder count them) and finds the label time due at each from two
 * relations: the card's position against CLOCK_MONOTONIC_RAW (the audio clock, learnt from the card's position reports) and
 * the system clock's against CLOCK_MONOTONIC_RAW (the wall clock, its slews and steps).
 *
 * Frames go out in runs: a run is one waveform stream (ltc_gen) of consecutive labels a frame apart. At the end of every
 * block the lock steers the run so that the edges there fall where the label time puts them, correcting what the estimates
 * learnt since by at most 0.5% of the block's length, so the frames follow a card whose clock runs off and drifts and a
 * system clock that chrony slews, without a jump. A run ends at a frame boundary, and the next run begins with the first
 * frame due at or after it, when the frame that would follow is not the one due there: the system clock stepped (the labels
 * jump), the zone's offset changed (daylight saving), a 29.97 fps day ended (its frames end 86.4 ms before midnight and the
 * next day's start at midnight), or the run lies more than 1 ms off the clock for another reason. Between runs the level
 * stays low, as between frames.
 *
 * Owns the caller's tod_lock record (no pointers but the zone it was given, nothing allocated); one thread uses a record.
 * Reads the audio clock, the wall clock and the zone it is given and changes none of them.
 */
#ifndef AMBREL_TOD_LOCK_H
#define AMBREL_TOD_LOCK_H

#include <stddef.h>
#include <stdint.h>

#include "audio_clock.h"
#include "ltc_gen.h"
#include "wall_clock.h"
#include "zone.h"

struct tod_settings {
    unsigned rate;            /* timecode rate code: 24, 25, 29.97 (drop-frame) or 30 */
    const zone_rules *zone;   /* the zone the labels read the time of day in; null: UTC */
    int64_t offset_ns;        /* the labels run this far ahead of the system clock (negative: behind) */
    int64_t output_delay_ns;  /* from the card's output position to the converter's output */
    int sample_rate;          /* the card's nominal rate */
    uint32_t user_bits;       /* the waveform: user bits (group 1 in bits 0-3), peak level and rise time (see ltc_gen_init) */
    double level_dbfs;
    double rise_us;
};

/* Why a run of frames begins. */
enum tod_why {
    TOD_START = 1, /* the first run after a start (or a restart of the stream) */
    TOD_JUMP,      /* the labels' time jumped against the run: the system clock stepped (or the estimates moved by > 1 ms) */
    TOD_ZONE,      /* the zone's offset from UTC changed */
    TOD_DAY_END,   /* a 29.97 fps day ended: its next frame begins at midnight */
};

/* What a block of rendering brought: a new run and why. */
struct tod_news {
    int why;          /* a tod_why when a run began in the block, else 0 */
    uint32_t word;    /* the label of its first frame */
    double at;        /* the stream instant (samples) at which its first frame begins */
    int64_t jump_ns;  /* TOD_JUMP: how far the labels' time jumped (positive: forward) */
    int32_t zone_s;   /* TOD_ZONE: the zone's new offset from UTC, seconds */
};

struct tod_lock {
    struct tod_settings set;
    double frame_ns;          /* one frame of the rate, nanoseconds (fractional at 29.97) */
    int64_t frames_per_day;
    int drop_frame;           /* 29.97: drop-frame counting */
    int fps;                  /* labels a second: 24, 25 or 30 */
    int running;              /* 1 while a run is being rendered */
    ltc_gen run;              /* the run being rendered */
    int64_t run_label_ns;     /* the label time at which its first frame begins (local nanoseconds since the epoch) */
    uint32_t run_word;        /* the label of its first frame */
    int32_t run_zone_s;       /* the zone's offset when it began */
    int pending;              /* 1 while a run waits to take over */
    ltc_gen next;             /* the run that takes over ... */
    uint64_t switch_sample;   /* ... from this sample of the stream on */
    struct tod_news next_news; /* what its beginning is told as */
    int64_t next_label_ns;
    uint32_t next_word;
    int32_t next_zone_s;
    double checked_half;      /* the run's last frame boundary whose label was checked (half-cell position) */
    uint64_t expected;        /* the position that continues the last block rendered */
};

/* Sets the lock up for settings; no run yet. 0; -EINVAL for a null argument, a rate that is none of the four, a sample rate
 * outside 8000..384000, or a waveform that ltc_gen refuses. */
int tod_lock_init(struct tod_lock *l, const struct tod_settings *settings);

/* A new stream: positions count from 0 again, and the next render begins a new run. */
void tod_lock_restart(struct tod_lock *l);

/* Renders n samples of the stream from sample `position` on into out[0], out[stride], ..., out[(n - 1) * stride]: the frames
 * due there by the card's estimate `card` and the system clock's relation `system` (both must answer: -EAGAIN otherwise, and
 * nothing is rendered). Blocks follow each other without a gap; a position that does not continue the previous block
 * begins a new run. *news tells whether a run began in the block. 0; -EINVAL for a null argument or a stride of 0; -EAGAIN
 * when a clock cannot answer yet. */
int tod_lock_render(struct tod_lock *l, const struct audio_clock *card, const struct wall_clock *system, uint64_t position,
                    int16_t *out, size_t n, size_t stride, struct tod_news *news);

#endif
