/* LTC waveform of ambrel-ltcgen: SMPTE linear timecode frames rendered as 16-bit samples with shaped edges.
 *
 * Frame bits and timecode counting come from the project's signal generator (ltc_signal.h), label checks from the timecode
 * module (timecode.h); this module adds the polarity correction bit and edges with a finite rise time placed at their exact,
 * fractional times. Owns nothing but the caller's ltc_gen record: any thread may work on its own record.
 */
#ifndef AMBREL_LTC_GEN_H
#define AMBREL_LTC_GEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest rise time accepted: the transition of an edge then still ends well before the next half cell at 30 frames a second. */
#define LTC_GEN_RISE_US_MAX 100.0

/* One rendering stream. Time runs in samples: sample i stands for the instant i + 0.5. Half cells are counted from the start of
 * the stream's first frame (frame k begins at half cell 160 k); half cell j begins at the instant ref_sample + (j - ref_half) *
 * half_cell. As made, the first frame begins at instant 0 and half cells keep their nominal length; a caller that times the
 * stream against a clock of its own places it and steers it (ltc_gen_place, ltc_gen_steer). */
typedef struct ltc_gen {
    double half_cell;      /* length of half a bit cell in samples: sample_rate / (160 * frame rate) unless steered */
    double ref_sample;     /* an instant (in samples) ... */
    double ref_half;       /* ... and the half-cell position there */
    double edge_width;     /* duration of one edge's transition in samples; 0 for square edges */
    double amplitude;      /* peak level in 16-bit steps */
    int fps;               /* nominal frames a second used for counting: 24, 25 or 30 */
    int drop_frame;        /* 1: drop-frame counting, the frame rate is 30000/1001 */
    uint32_t user_bits;    /* written into every frame, group 1 (frame bits 4-7) in bits 0-3 */
    uint32_t timecode;     /* word of the frame that holds the current half cell */
    uint8_t bits[10];      /* that frame's bits, in the byte layout of the SMPTE frame */
    int64_t half;          /* index of the half cell whose boundary is the nearest one to the current sample */
    int level;             /* +1 or -1: the level in half cell `half` */
    int before;            /* the level in half cell `half` - 1 */
    int edge;              /* 1 when the boundary that opens half cell `half` is an edge */
    uint64_t sample;       /* samples rendered since the start */
} ltc_gen;

/* Sets the polarity correction bit of frame bits (bit 59 at 25 frames a second, bit 27 otherwise) so that the 80 bits hold an even
 * number of zeros and every frame starts with an edge of the same direction. */
void ltc_gen_set_parity(uint8_t bits[10], int fps);

/* Starts a stream at the word start (0xHHMMSSFF). fps is 24, 25 or 30; drop_frame (fps 30 only) gives 29.97 frames a second with
 * drop-frame counting. level_dbfs (-90 to 0) sets the peak level against 16-bit full scale; rise_us (0 to LTC_GEN_RISE_US_MAX) is
 * the 10%-90% rise time of every edge, made at least 0.59 sample periods (a transition that spans one sample), 0 for square
 * edges. 0; -EINVAL for a null record, a sample rate outside 8000..384000, an fps other than 24, 25 and 30, drop-frame at another
 * fps, a level or rise time out of range, or a start word that is not a valid timecode at that rate. */
int ltc_gen_init(ltc_gen *g, int sample_rate, int fps, int drop_frame, uint32_t start, uint32_t user_bits, double level_dbfs,
                 double rise_us);

/* Samples that hold `frames` whole frames and the edge that closes the last of them (so that a decoder sees its end). */
uint64_t ltc_gen_samples_for(const ltc_gen *g, uint64_t frames);

/* Renders the next n samples of the stream into out[0], out[stride], ..., out[(n - 1) * stride]; a stride of 1 or more. */
void ltc_gen_render(ltc_gen *g, int16_t *out, size_t n, size_t stride);

/* The half-cell position at sample instant t as the stream is timed now: half cells since the first frame began (frame k
 * begins at 160 k), fractional; negative before the first frame. 0 for a null record. */
double ltc_gen_half_at(const ltc_gen *g, double t);

/* The sample instant at which half-cell position `half` falls as the stream is timed now. 0 for a null record. */
double ltc_gen_time_of(const ltc_gen *g, double half);

/* Places a stream that has rendered nothing yet on the caller's sample count: the next sample rendered is sample `next`
 * (standing for the instant next + 0.5), the first frame begins at instant `at` (the level stays low until then, as it is
 * between frames), and half cells last half_cell samples. 0; -EINVAL for a null record, a stream that has rendered, or a
 * half_cell that is not above 0. */
int ltc_gen_place(ltc_gen *g, uint64_t next, double at, double half_cell);

/* Steers the stream from the next sample on: half cells take an even length such that half-cell position `half` falls on
 * instant `at`, while the position at the next sample's instant stays where it is, so the waveform goes on without a jump.
 * 0; -EINVAL for a null record, an instant not after the next sample's, or a position not beyond the one there. */
int ltc_gen_steer(ltc_gen *g, double at, double half);

#ifdef __cplusplus
}
#endif

#endif
