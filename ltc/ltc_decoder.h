/* SMPTE LTC biphase-mark decoder: mono signed 16-bit samples in, one timecode word (0xHHMMSSFF) per frame out, and the facts of
 * each frame on request.
 *
 * A decoder owns only its own record: no I/O, no clock, no logging, no locking. One thread creates it, feeds it and destroys it;
 * the frame function runs on that thread, synchronously, inside ltc_decoder_feed. Feeding allocates nothing and makes no system
 * calls.
 *
 * How it decodes. The decoder recovers the bit clock and decides each bit from the whole of its cell, rather than from where the
 * signal crosses a threshold, so that its decisions do not depend on the waveform being square.
 *
 * Finding the clock. While it has none, three step detectors (the sum of a few values after each instant less the sum of as many
 * before, at three widths) mark the edges, where the signal changes fastest whatever its level, hum or shape. The distances
 * between the newest 64 edges (less the oldest ones far smaller than most: ripples before a signal) are gathered; the half-cells
 * they are multiples of are scored, refined by how well the edges fall on a grid of that period, and the one whose runs between
 * edges last one or two half-cells, as biphase-mark allows, wins (the shorter of two that score alike), when the edges fit its
 * grid closely and its runs keep the code for most of the time (else a wider detector finds the clock soon after). A
 * least-squares fit of the edges to its grid gives the period and the phase; which grid points open cells follows from which
 * carry an edge every time. The runs between those edges also give a first amplitude and, at their centres, samples of the
 * baseline that the first cells use. A cell may open within the first few values of the stream, before a step detector can show
 * its edge. Searches come at most every 16 edges and back off while they find nothing.
 *
 * Reading cells. From then on each cell, two half-cells of the tracked period, is read as it completes: the mean of each half
 * (from running sums, at fractional boundaries) and the step across each of its two boundaries (short sums either side). A
 * two-state trellis (the level the last half-cell ended on) weighs both choices of the bit: the half-cell means against a
 * learned model (the level of the half-cell with the ones after and before it, each with its own weight, so that low-pass and
 * high-pass lines are modelled) plus a predicted baseline, and the steps against the learned size of an edge, each weighed by
 * how far it has missed lately. The steps keep decisions right where the baseline moves faster than it can be predicted, the
 * means where noise is strong. Survivors carry their 80-bit registers; a sync word at either end of the best one's, 80 bits or
 * more after the last frame or restart, completes a frame (played forward or backwards).
 *
 * Following the line. A cell is taken as decided once the next one has been read; what it showed then teaches the baseline, the
 * model and the size of the edges. The baseline (hum, DC, rumble: whatever the levels leave) is predicted by four trackers of a
 * local cubic, from slow to fast; the one that has predicted best lately is used, run on through the newest cell with its
 * tentative levels, so that the noise of a clean line is averaged and hum many times the signal is still followed. A cell far
 * off what the line has shown (a dropout, a polarity flip) teaches nothing. The bit clock is a second-order loop on where each
 * cell's opening edge lies: the step half a window early against the step half a window late. When the steps at the assumed
 * cell boundaries are weaker than those at the middles, the phase moves by half a cell; 80 equal bits in a row double or halve
 * the period; no sync word within 200 bits of locking, no frame within 400 bits, or a long run of far-off cells drop the clock,
 * and the search starts again (avoiding a period that gave nothing).
 *
 * Before a frame is reported, checks keep bits that did not arrive as one frame out. The smallest margin by which the trellis
 * chose any of its bits must be clear against the noise; no half-cell or step may lie far off the model (a dropout, a flip);
 * read again with the model as it now stands, the frame must come out the same (a frame read while the model was still being
 * learned); a frame whose first cell opened with the stream, with no level seen before it, is taken only from a line that keeps
 * its levels. A source that keeps the phase-correction bit (an even number of ones in every frame) is held to it: once it has
 * kept the bit in 16 frames more than four times as often as not, a frame without it is dropped as damaged, unless it is the
 * second in a row without it and continues the first exactly (the source no longer keeps the bit). Otherwise a bit gone wrong
 * (a sudden polarity flip) leaves no trace in the frame, so frames are held to the stream: one that follows the frame before
 * without a gap must continue its count or repeat it, with the same drop-frame, colour-frame and binary group flags, or it is
 * held back (a source that jumps loses one frame). Once the source has shown a frame with an odd number of ones among its last
 * 16, user bits (and the phase-correction bit) that stayed the same over four frames must not change (a real change loses one
 * frame), and a 1 with a half-cell the model does not explain, among the bits the frame before does not vouch for, drops the
 * frame: a flip inside a 0 reads as a 1 whose halves do not fit.
 *
 * The closing edge. Each frame is reported at the second value after its closing edge, which is found where the decision value
 * (a value and the one before) crosses the baseline; when the values' noise makes one crossing uncertain, the offsets from the
 * clock of the frame's last few edges of the same direction weigh in, each by how well it can tell this one's.
 *
 * Everything the decoder decides depends on positions in the stream only, never on how the input is split into feeds.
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
/* The run_length reported stops counting here, far above the longest cell at any accepted rate and speed. */
#define LTC_DECODER_RUN_LENGTH_MAX 65535

/* Called once per complete frame with the number of values consumed (after the filter) up to and including the second value after
 * the frame's closing edge, the timecode word and the user pointer given at creation. Its result is ignored. The call comes
 * within the feed that brings the values the decision needs, a few values after the edge. */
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
    uint64_t start_pos;      /* as end_pos, for the edge that opened the frame's first cell (in arrival order): the end_pos of the
                                frame reported before when this one follows it, else placed as far from the clock's boundary as
                                the closing edge is */
    uint64_t end_pos;        /* the sample_pos given to the frame function: floor(end_edge) + 2 */
    double end_edge;         /* where the frame's closing edge (in arrival order) crossed the baseline, interpolated between the
                                decision values (a value and the one before) on either side of it and, on a noisy line, weighed with
                                the offsets of the frame's last edges from the clock; between end_pos - 2 and end_pos - 1: the
                                moment the frame ended at the input */
    double samples_per_bit;  /* bit period measured over this frame: (end_pos - start_pos) / 80 */
} ltc_frame_info;

struct ltc_decoder;
/* Takes n samples (private); returns 0. */
typedef int ltc_take_samples_fn(struct ltc_decoder *dec, const int16_t *samples, size_t n);

/* Sizes of the decoder's rings (private). */
#define LTC_DECODER_VALUES 8192 /* values kept, with their running sums: the newest, back past the oldest edge a lock uses */
#define LTC_DECODER_CELLS 128   /* cells kept for the checks of a frame */
#define LTC_DECODER_EDGES 64    /* edges a step detector keeps for the search of the clock */
#define LTC_DECODER_FIT_CELLS 15 /* cells before a frame's end whose edges weigh in on its closing edge */
#define LTC_DECODER_COMB 192    /* room for the half-cells the search's comb tries (186 at every rate) */

/* A step detector of the search for the clock (private). */
struct ltc_edge_finder {
    int32_t width;           /* values summed either side of an instant */
    int32_t last_sign;       /* direction of the last edge: 1 rising, -1 falling, 0 none yet */
    int32_t open_sign;       /* direction of the step that is above threshold now, 0 none */
    int32_t open_peak;       /* the largest step of the open one (a difference of sums), at open_at */
    uint64_t open_at;
    float peak;              /* the largest step lately, decaying: the threshold is a share of it */
    float decay;             /* its decay per value */
    uint32_t gap;            /* values a search waits after a fruitless one: 0 at first, then doubling */
    uint8_t due;             /* 1: an edge just found calls for a search */
    uint64_t scanned;        /* positions it has looked at */
    uint64_t search_at;      /* no search before this position... */
    float search_peak;       /* ...unless the steps grow to twice the peak at the last fruitless search */
    uint64_t searched;       /* count at the last search */
    uint64_t count;          /* edges found since the search started */
    uint64_t edge_at[LTC_DECODER_EDGES]; /* where the newest edges' steps peaked, edge i at edge_at[i % LTC_DECODER_EDGES] */
    double edge[LTC_DECODER_EDGES]; /* the same refined between values, for a search */
    float size[LTC_DECODER_EDGES]; /* the largest step of each */
    int8_t sign[LTC_DECODER_EDGES];
};

/* One cell as it was read (private). */
struct ltc_cell {
    double start;            /* position of its opening boundary */
    float mean[2];           /* means of its two half-cells */
    float step[2];           /* steps across its opening and middle boundaries */
    float base[2];           /* baselines predicted for its halves */
    float follow;            /* how the second half's baseline moves per unit the first half is off */
    float margin[2];         /* by how much the path into each state beat the other choice (metric units) */
    uint8_t from;            /* bit s set: the path into state s (the cell's last level high) came from state 1 */
    uint8_t warm;            /* 1: its baselines came from the runs seen while locking */
    uint8_t outlier;         /* 1: far off what the line has shown; it taught nothing */
    uint8_t opens_stream;    /* 1: it opened within a few values of the stream's start, with no level seen before it */
};

typedef struct ltc_decoder {
    int32_t sample_rate;   /* from creation: sets the range of bit periods the decoder follows */
    int32_t median_len;    /* 2n+1 for a half-width n of 1 or more, 0 for no filter */
    int32_t median_fill;   /* samples currently held in history */
    int16_t history[128];  /* the median window, a ring whose oldest sample sits at history_head */
    int32_t polarity;      /* level of the newest half-cell decided: 1 high, 0 low; while no clock is held, 1 when the newest
                              value is 0 or above; a new decoder 0 */
    int32_t run_length;    /* values since the opening boundary of the cell being read (since the newest value's sign changed
                              while no clock is held), capped at LTC_DECODER_RUN_LENGTH_MAX; as of the end of the last feed */
    int32_t bit_count;     /* bits decided since the last frame or restart, up to 80 (0 while no clock is held); as of the end of
                              the last feed */
    int32_t half_pending;  /* 1 while the values fed reach past the middle of the cell being read */
    uint8_t frame_bits[10]; /* the last 80 bits decided on the best path, in arrival order, a little-endian shift register; the
                               newest bit enters at bit 7 of byte 9 */
    uint64_t sample_pos;   /* values consumed (after the filter) since creation; never reset */
    ltc_frame_fn on_frame; /* may be null */
    void *user;            /* handed to on_frame */

    /* Private to the decoder. Values: the newest LTC_DECODER_VALUES, value i at value[i % LTC_DECODER_VALUES], and running sums,
     * sum[i % LTC_DECODER_VALUES] the sum of the values before value i (modulo 2^32). */
    int16_t value[LTC_DECODER_VALUES];
    uint32_t sum[LTC_DECODER_VALUES];
    /* The search for the clock */
    double half_min, half_max;   /* the half-cells a clock may have, in values */
    uint64_t scan_pos;           /* the position where the search last found the clock */
    double failed_half;          /* a half-cell that gave no frame at its last lock, 0 none */
    struct ltc_edge_finder finder[3];
    /* The search's comb, fixed by the range of half-cells: the half-cells it tries, 1% apart; how many of the first eight
     * multiples of each it looks at (bits 0-3), with bit 7 set when the half-cell counts towards the mean score; and the bin of the
     * distance histogram that holds each multiple */
    int32_t comb_len;
    double comb_half[LTC_DECODER_COMB];
    uint8_t comb_multiples[LTC_DECODER_COMB];
    uint16_t comb_bin[LTC_DECODER_COMB][8];
    /* The clock and the cells */
    uint8_t locked;        /* 1 while a clock is held */
    uint8_t sync_seen;     /* a sync word since the lock */
    uint8_t frame_seen;    /* a frame since the lock */
    uint8_t pred_warm;     /* the next cell's baselines come from the runs seen while locking */
    double half;           /* the half-cell, in values */
    double next;           /* position of the next cell's opening boundary */
    double pred[2];        /* baselines predicted for the next cell's halves */
    double pred_follow;    /* how the second follows the first */
    uint64_t cells;        /* cells read since the lock */
    uint64_t bits_in;      /* bits decided since creation */
    uint64_t restart;      /* bits_in at the last frame or restart: bit_count is bits_in - restart, up to 80 */
    uint64_t last_kept;    /* bits_in at the last frame kept */
    uint64_t lock_bits;    /* bits_in at the lock */
    double metric[2];      /* path metrics of the two states, the better one 0 */
    uint64_t path[2][2];   /* each state's register: bits 0-63, then 64-79 in the low 16 bits */
    double model[3];       /* what the levels of the next, this and the previous half-cell add to a half-cell's mean */
    double model_r[3][3], model_v[3]; /* their least-squares sums, forgetting */
    double edge_size;      /* step across a boundary per unit change of level */
    double miss_mean, miss_step;  /* recent mean squares of how far means and steps missed: the weights of the trellis */
    double weight_mean, weight_step; /* their inverses, a cell late */
    double ref_mean, ref_step;    /* the same, slow, and untouched by far-off cells: what damage is measured against */
    double ref_count;      /* cells in those so far, up to 250 */
    double step_power[2];  /* mean square of the steps at assumed cell boundaries [0] and middles [1] */
    int32_t outliers;      /* far-off cells in a row */
    int32_t tracker_used;  /* the baseline tracker whose predictions are used */
    float track[4][4];     /* the baseline trackers, from slow to fast: tracker i's level, slope, curvature and jerk per
                              half-cell at track[0][i] to track[3][i] */
    float track_clip[4];   /* how far each may be corrected in a half-cell, as of the last cell settled */
    float track_miss[4];   /* the mean square of each one's recent prediction errors */
    int32_t warm_count;    /* baselines at run centres seen while locking, for the first cells */
    double warm_at[LTC_DECODER_EDGES], warm_base[LTC_DECODER_EDGES];
    struct ltc_cell cell[LTC_DECODER_CELLS]; /* cell i since the lock at cell[i % LTC_DECODER_CELLS] */
    /* A frame kept and waiting for the values that show its closing edge; its facts wait in report */
    uint8_t pending;
    uint8_t pending_follows;       /* 1: it follows the frame reported before without a gap */
    uint64_t pending_bits;         /* bits_in when it was found */
    uint64_t reported_bits;        /* the same for the frame reported last, 0 none yet... */
    uint64_t reported_end;         /* ...and its end_pos */
    int8_t pending_level;          /* the level before the closing edge: 1 high, -1 low */
    int32_t pending_edges;         /* edges of its last cells, for the closing edge */
    uint64_t pending_due;          /* values needed before the closing edge can be found */
    double pending_end, pending_start; /* the clock's boundaries that close the frame and open it */
    double pending_half;           /* the half-cell then */
    double pending_other_at;       /* where the middle half of the newest half-cell of the other level than the last begins */
    double pending_other_base;     /* the baseline the trackers saw for it... */
    double pending_last_base;      /* ...and for the last half-cell */
    double pending_edge_baseline;  /* that baseline carried on to the closing edge */
    double pending_edge_at[2 * LTC_DECODER_FIT_CELLS];    /* where the clock puts each of those edges */
    float pending_edge_base[2 * LTC_DECODER_FIT_CELLS];   /* the baseline there */
    int8_t pending_edge_level[2 * LTC_DECODER_FIT_CELLS]; /* the level before it */
    int32_t pending_quiet_count;   /* 0s among those cells */
    double pending_quiet[LTC_DECODER_FIT_CELLS]; /* their middles */
    double edge_frames;            /* frames in the two below so far, up to 8 */
    double edge_noise;             /* the values' noise variance near the frames' ends lately */
    double edge_spread;            /* the variance of the offsets of the frames' last edges from the clock lately */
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
    uint8_t reporting;     /* 1 while the frame function runs */
    uint64_t last_bits_in; /* bits_in when it was found; 0: none yet */
    double rate_speed;     /* frames per second measured when that evidence began; 0: none */
    ltc_frame_info report; /* the facts of the frame being reported */
    ltc_take_samples_fn *take_samples; /* takes the samples fed: the median filter when it is on, else the values as they are */
    uint8_t *median_counts; /* with the filter: how many held samples have each value (offset by 32768), then how many lie in
                               each group of 64 values */
    int32_t median_at;     /* the median followed through the counts, offset by 32768 */
    int32_t median_below;  /* held samples below median_at */
    int32_t history_head;  /* index of the oldest sample in history */
    uint64_t sign_from;    /* index of the value where the newest values' sign began */
    uint64_t sign_seen;    /* values looked at for it */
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
