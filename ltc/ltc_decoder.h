/* SMPTE LTC biphase-mark decoder: mono signed 16-bit samples in, one timecode word (0xHHMMSSFF) per frame out, and the facts of
 * each frame on request.
 *
 * A decoder owns only its own record: no I/O, no clock, no logging, no locking. One thread creates it, feeds it and destroys it;
 * the frame function runs on that thread, synchronously, inside ltc_decoder_feed. Feeding allocates nothing and makes no system
 * calls. The scan of values is built for the baseline instruction set and, on x86-64, once more for AVX2 with BMI; create picks
 * the one the processor runs, and both find exactly the same frames.
 *
 * How it decodes. Each value (after the optional median filter) and the one before it add up to a decision value, which halves
 * the power of wide-band noise. A run of one polarity ends only when the decision value crosses the far one of two thresholds,
 * set half way from the midpoint of the tracked high and low levels out to each level, so that noise, DC offset, hum and slow
 * edges do not split runs. Each run is classified against the tracked bit period: from a quarter of it to below three quarters a
 * half cell, from there to one and a half a whole cell; anything else restarts the count. Two half cells make a 1 and a whole
 * cell a 0, shifted into an 80-bit register; a whole cell after a lone half cell restarts the count too. A frame is complete when
 * 80 bits have arrived since the last frame or restart and the sync word closes them (played forward) or, reversed, opens them
 * (played backwards).
 *
 * The period starts at 27.5 fps for the sample rate given at creation and follows the bits as they arrive, from about half to
 * twice the speed of 24 to 30 fps material; runs that fit no cell coming close together, or long runs of ones (whole cells taken
 * for half cells), make it search the newest runs for the period afresh. Levels and thresholds change only at the end of every
 * 64 values of the stream, the period and run bounds there and at a search for the period, which comes at a fixed place in
 * the stream; so the frames found do not depend on how the input is split into feeds.
 *
 * Before a frame is reported, checks keep bits that did not arrive as one frame out. Its 80 bits must each last within 35% of
 * their mean (a stretch read with a period it did not have holds bits of one and a half or two periods). A source that keeps the
 * phase-correction bit (an even number of ones in every frame) is held to it: once it has kept the bit in 16 frames more than four
 * times as often as not, a frame without it is dropped as damaged, unless it is the second in a row without it and continues the
 * first exactly (the source no longer keeps the bit). Otherwise a bit gone wrong (a sudden polarity flip) leaves no trace in the
 * frame, so frames are held to the stream: one that follows the frame before without a gap must continue its count or repeat it,
 * with the same drop-frame, colour-frame and binary group flags, or it is held back (a source that jumps loses one frame). Once
 * the source has shown a frame with an odd number of ones among its last 16, user bits (and the phase-correction bit) that
 * stayed the same over four frames must not change (a real change loses one frame), and a 1 whose two halves differ by more
 * than a quarter of a bit, among the bits the frame before does not vouch for, drops the frame: a flip inside a 0 reads as a 1
 * of two unequal halves.
 */
#ifndef AMBREL_LTC_DECODER_H
#define AMBREL_LTC_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include "timecode_rates.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Widest median filter: a half-width of 63 gives a window of 127 samples, which fits the 128-sample history. */
#define LTC_DECODER_MEDIAN_HALF_WIDTH_MAX 63
/* Sample rates a decoder accepts. The signal decodes reliably from 44100 Hz up; lower rates leave too few samples per half cell at
 * the faster speeds. */
#define LTC_DECODER_RATE_MIN 8000
#define LTC_DECODER_RATE_MAX 384000
/* The run_length reported stops counting here, far above the longest whole cell at any accepted rate and speed; runs are
 * classified from their start and end positions, which no cap limits. */
#define LTC_DECODER_RUN_LENGTH_MAX 65535

/* Called once per complete frame with the number of values consumed so far (after the filter), including the one whose decision
 * value closed the frame's last cell (on a clean signal the second value after the edge), the timecode word and the user pointer
 * given at creation. Its result is ignored. */
typedef int (*ltc_frame_fn)(uint64_t sample_pos, uint32_t timecode, void *user);

/* Nominal frame rates a decoder can recognise: the rate codes of timecode_rates.h, which the event's frame facts carry. */
#define LTC_FPS_UNKNOWN TIMECODE_RATE_UNKNOWN
#define LTC_FPS_24 TIMECODE_RATE_24
#define LTC_FPS_25 TIMECODE_RATE_25
#define LTC_FPS_29_97 TIMECODE_RATE_29_97 /* drop-frame counting */
#define LTC_FPS_30 TIMECODE_RATE_30

/* What the decoder knows of the frame it is reporting. Positions count the values consumed since creation, as sample_pos does
 * (after the median filter, so a filter of half-width n delays them by n samples). Value k covers [k, k + 1) and stands for the
 * signal at k + 0.5, so a clean step between values k - 1 and k lies at k. */
typedef struct ltc_frame_info {
    uint32_t timecode;       /* the word given to the frame function */
    uint32_t user_bits;      /* the eight user-bit groups: group 1 (frame bits 4-7) in bits 0-3, ..., group 8 (frame bits 60-63)
                                in bits 28-31 */
    uint8_t frame_bits[10];  /* the 80 frame bits, frame bit k at bit k % 8 of byte k / 8, in forward order even when reversed */
    uint8_t reverse;         /* 1: the frame arrived played backwards (its sync word first, reversed) */
    uint8_t drop_frame;      /* frame bit 10 */
    uint8_t color_frame;     /* frame bit 11 */
    uint8_t fps_code;        /* LTC_FPS_*: LTC_FPS_29_97 when the drop-frame flag is set; otherwise the rate whose frame numbers
                                were seen wrapping (23, 24 or 29 to 0) since the speed last changed by more than 3%, else the rate
                                within 0.5% of the measured one that no frame number seen since contradicts, else LTC_FPS_30 when a
                                frame number from 25 to 29 was seen; LTC_FPS_UNKNOWN when none of these decides. A source pulled up
                                or down by 4% reads as the rate it runs at until its frame numbers show otherwise. 29.97 fps without
                                the flag counts 30 frames a second and reads as LTC_FPS_30. */
    uint64_t start_pos;      /* sample_pos of the value that opened the frame's first cell, in arrival order */
    uint64_t end_pos;        /* sample_pos of the value that closed the frame's last cell, in arrival order: the sample_pos given
                                to the frame function */
    double end_edge;         /* where that closing edge crossed the midpoint between the tracked levels, interpolated between the
                                decision values on either side of it: between end_pos - 34 and end_pos - 1, on a clean signal
                                end_pos - 2 (the decision waits for the far threshold); the moment the frame ended at the input */
    double samples_per_bit;  /* bit period measured over this frame: (end_pos - start_pos) / 80 */
} ltc_frame_info;

struct ltc_decoder;
/* Takes n values (private); returns 0. */
typedef int ltc_take_values_fn(struct ltc_decoder *dec, const int16_t *values, size_t n);

typedef struct ltc_decoder {
    int32_t sample_rate;   /* from creation: sets the starting bit period and the range it may follow */
    int32_t median_len;    /* 2n+1 for a half-width n of 1 or more, 0 for no filter */
    int32_t median_fill;   /* samples currently held in history */
    int16_t history[128];  /* the median window, a ring whose oldest sample sits at history_head */
    int32_t polarity;      /* of the current run: 1 positive, 0 negative; a new decoder starts at 0 and its first decision value,
                              against thresholds of 0, is positive from 0 up */
    int32_t run_length;    /* consecutive values of the current polarity, capped at LTC_DECODER_RUN_LENGTH_MAX; as of the end of
                              the last feed */
    int32_t bit_count;     /* bits shifted in since the last frame or restart, up to 80; as of the end of the last feed */
    int32_t half_pending;  /* 1 while one half-cell run waits for its partner */
    uint8_t frame_bits[10]; /* the last 80 bits in arrival order, a little-endian shift register; the newest bit enters at bit 7
                               of byte 9 */
    uint64_t sample_pos;   /* values consumed (after the filter) since creation; never reset */
    ltc_frame_fn on_frame; /* may be null */
    void *user;            /* handed to on_frame */

    /* Private to the decoder: first what every block of values touches, then the frame facts, then the tables and rings. */
    uint64_t run_start;    /* index of the value that opened the current run (sample_pos - run length) */
    uint64_t prev_start;   /* index of the value that opened the run before it, */
    uint64_t prev_start2;  /* and the one before that; UINT64_MAX: none yet */
    uint64_t bits_in;      /* bits shifted in since creation */
    uint64_t restart;      /* bits_in at the last frame or restart: bit_count is bits_in - restart, up to 80 */
    uint64_t half_min;     /* runs of half_min to whole_min - 1 values are half cells, */
    uint64_t whole_min;    /* runs of whole_min to whole_max values whole cells */
    uint64_t whole_max;
    uint64_t cell_span;    /* whole_max - half_min and */
    uint64_t half_span;    /* whole_min - half_min, kept so that a run's excess over half_min tells in one comparison each
                              whether it is a cell (at most cell_span) and whether a half cell (below half_span) */
    int32_t level[2];      /* tracked decision value of negative [0] and positive [1] runs, in 1/16 steps */
    int32_t period;        /* tracked bit period, in 1/256 samples */
    int32_t bounds_period; /* the period the run bounds were set for */
    int16_t rise_above;    /* a negative run ends at the first decision value above this (for the current block) */
    int16_t fall_below;    /* a positive run ends at the first decision value below this */
    int16_t last_value;    /* the newest value (after the filter) */
    uint8_t reporting;     /* 1 while the frame function runs */
    int32_t period_min, period_max; /* the range the period may follow, in 1/256 samples */
    int32_t history_head;  /* index of the oldest sample in history */
    uint64_t last_junk;    /* bits_in at the last run that fit no cell */
    uint64_t levels_from;  /* run_start of the run whose length made the levels restart from the newest values */
    uint64_t period_search; /* value index of the last search for the period */
    uint32_t search_window; /* values a search for the period looks at, and the fewest between two searches, */
    uint32_t search_backoff; /* times two for each search in a row that found nothing, up to 4 */
    /* Frames */
    int32_t parity_score;  /* how far the frames have kept the phase-correction bit: +1 for each even one, -4 for each odd one */
    uint8_t odd_dropped;   /* 1: the last frame found had an odd number of ones and was dropped */
    uint8_t since_odd;     /* frames found since the last with an odd number of ones (up to 255, which a new decoder starts at) */
    uint8_t last_bits[10]; /* the last frame found (reported or dropped, but not one held back for breaking the stream), in
                              forward order */
    uint8_t last_reverse;
    uint8_t free_same;     /* frames remembered in a row whose user bits and bits 27 and 59 were those of the one before (up to
                              255) */
    uint8_t rate_wrap;     /* frames per second shown by a frame number wrapping, 0 while unknown */
    uint8_t rate_top;      /* highest frame number seen since the speed last changed */
    uint64_t last_bits_in; /* bits_in when it was found; 0: none yet */
    double rate_speed;     /* frames per second measured when that evidence began; 0: none */
    ltc_frame_info report; /* the facts of the frame being reported */
    /* Tables and rings */
    int16_t recent[1024];  /* decision values of the newest values, value i at recent[i % 1024]: run levels, the closing edge */
    uint64_t bit_start[256]; /* for each of the last 128 bits, a ring indexed by bits_in, a pair of slots: index of the value
                                 that opened the bit, then of the one that opened its second half when it is a 1 */
    ltc_take_values_fn *take_values; /* scans values after the filter: the version for this processor's instruction set */
    ltc_take_values_fn *take_samples; /* takes the samples fed: the median filter when it is on, else take_values */
    uint8_t *median_counts; /* with the filter: how many held samples have each value (offset by 32768), then how many lie in
                               each group of 64 values */
    int32_t median_at;     /* the median followed through the counts, offset by 32768 */
    int32_t median_below;  /* held samples below median_at */
} ltc_decoder;

/* Creates a decoder for samples at sample_rate (LTC_DECODER_RATE_MIN to LTC_DECODER_RATE_MAX Hz; the rate the device actually
 * delivers) and stores it in *out. median_half_width 0 means no filter; 1 to 63 filters each sample with the median of the newest
 * 2n+1 samples. 0; -EINVAL for a null out, a half-width outside 0..63 or a rate outside the range; -ENOMEM when the allocation
 * fails. On failure *out (when out is not null) is null. */
int ltc_decoder_create(ltc_decoder **out, int sample_rate, int median_half_width, ltc_frame_fn on_frame, void *user);

/* Decodes length_in_bytes / 2 samples (an odd last byte is ignored), calling on_frame for each complete frame. 0; -EINVAL for a
 * null decoder, or a null samples pointer with a length of 2 or more (nothing is consumed then). */
int ltc_decoder_feed(ltc_decoder *dec, const int16_t *samples, size_t length_in_bytes);

/* Copies the facts of the frame being reported into *info. Only meaningful inside the frame function, for the frame of that call.
 * 0; -EINVAL for a null argument; -ENODATA when no frame is being reported (outside the frame function). */
int ltc_decoder_frame_info(const ltc_decoder *dec, ltc_frame_info *info);

/* Frees the decoder in *handle and sets *handle to null. 0, also for an empty handle; -EINVAL for a null handle address. */
int ltc_decoder_destroy(ltc_decoder **handle);

#ifdef __cplusplus
}
#endif

#endif
