/* SMPTE LTC biphase-mark decoder: mono signed 16-bit samples in, one timecode word (0xHHMMSSFF) per frame out.
 *
 * A decoder owns only its own record: no I/O, no clock, no logging, no locking. One thread creates it, feeds it and destroys it;
 * the frame function runs on that thread, synchronously, inside ltc_decoder_feed. Feeding allocates nothing and makes no system
 * calls. Run-length windows are fixed sample counts chosen for 48000 Hz and do not scale with the stored sample rate.
 */
#ifndef AMBREL_LTC_DECODER_H
#define AMBREL_LTC_DECODER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Widest median filter: a half-width of 63 gives a window of 127 samples, which fits the 128-sample history. */
#define LTC_DECODER_MEDIAN_HALF_WIDTH_MAX 63
/* run_length stops counting here. Every run longer than 28 samples resyncs, so the cap changes no classification and the count
 * can never wrap around into a window, however long the input keeps one polarity. */
#define LTC_DECODER_RUN_LENGTH_MAX 29

/* Called once per complete frame with the number of samples consumed so far (after the filter), the timecode word and the user
 * pointer given at creation. Its result is ignored. */
typedef int (*ltc_frame_fn)(uint64_t sample_pos, uint32_t timecode, void *user);

typedef struct ltc_decoder {
    int32_t sample_rate;   /* from creation; stored only */
    int32_t median_len;    /* 2n+1 for a half-width n of 1 or more, 0 for no filter */
    int32_t median_fill;   /* samples currently held in history */
    int16_t history[128];  /* the median window, a ring whose oldest sample sits at history_head */
    int32_t polarity;      /* of the current run: 1 for a value of 0 or above, 0 for a negative value */
    int32_t run_length;    /* consecutive values of the current polarity, capped at LTC_DECODER_RUN_LENGTH_MAX */
    int32_t bit_count;     /* bits shifted in since the last frame or resync; stops at 80 */
    int32_t half_pending;  /* 1 while one half-cell run waits for its partner */
    uint8_t frame_bits[10]; /* the last 80 bits, a little-endian shift register; the newest bit enters at bit 7 of byte 9 */
    uint64_t sample_pos;   /* values consumed (after the filter) since creation; never reset */
    ltc_frame_fn on_frame; /* may be null */
    void *user;            /* handed to on_frame */
    /* Private to the decoder. */
    int32_t history_head;  /* index of the oldest sample in history */
    int16_t sorted[128];   /* the median_fill held samples in ascending order, then INT16_MAX up to the end */
    uint64_t bit_end[128]; /* sample_pos at the end of each of the last 128 bits shifted in, a ring indexed by bits_in */
    uint64_t bits_in;      /* bits shifted in since creation */
    const uint8_t *reporting; /* the frame's bits while the frame function runs, else null */
} ltc_decoder;

/* Nominal frame rates a decoder can recognise. The numbers are the rate codes of the event record's frame facts. */
#define LTC_FPS_UNKNOWN 0
#define LTC_FPS_24 1
#define LTC_FPS_25 2
#define LTC_FPS_29_97 3 /* drop-frame counting */
#define LTC_FPS_30 4

/* What the decoder knows of the frame it is reporting. Positions count the values consumed since creation, as sample_pos does
 * (after the median filter, so a filter of half-width n delays them by n samples). */
typedef struct ltc_frame_info {
    uint32_t timecode;       /* the word given to the frame function */
    uint32_t user_bits;      /* the eight user-bit groups: group 1 (frame bits 4-7) in bits 0-3, ..., group 8 (bits 60-63) in 28-31 */
    uint8_t frame_bits[10];  /* the 80 frame bits, frame bit k at bit k % 8 of byte k / 8, in forward order even when reversed */
    uint8_t reverse;         /* 1: the frame arrived played backwards (its sync word first, reversed) */
    uint8_t drop_frame;      /* frame bit 10 */
    uint8_t color_frame;     /* frame bit 11 */
    uint8_t fps_code;        /* LTC_FPS_*: the nominal rate this frame belongs to, from the drop-frame flag, the measured speed
                                and the frame numbers seen; LTC_FPS_UNKNOWN until the decoder can tell */
    uint64_t start_pos;      /* sample_pos of the value that opened the frame's first cell, in arrival order */
    uint64_t end_pos;        /* sample_pos of the value that closed the frame's last cell: the sample_pos given to the frame function */
    double end_edge;         /* where that closing edge crossed the signal's midpoint, in values from the start of the stream
                                (the first value consumed spans 0.0 to 1.0); between end_pos - 2 and end_pos */
    double samples_per_bit;  /* bit period measured over this frame */
} ltc_frame_info;

/* Creates a decoder and stores it in *out. median_half_width 0 means no filter; 1 to 63 filters each sample with the median of the
 * newest 2n+1 samples. 0; -22 for a null out or a half-width outside 0..63; -12 when the allocation fails. On failure *out (when
 * out is not null) is null. */
int ltc_decoder_create(ltc_decoder **out, int sample_rate, int median_half_width, ltc_frame_fn on_frame, void *user);

/* Decodes length_in_bytes / 2 samples (an odd last byte is ignored), calling on_frame for each complete frame. 0; -22 for a null
 * decoder, or a null samples pointer with a length of 2 or more (nothing is consumed then). */
int ltc_decoder_feed(ltc_decoder *dec, const int16_t *samples, size_t length_in_bytes);

/* Copies the facts of the frame being reported into *info. Only meaningful inside the frame function, for the frame of that call.
 * 0; -22 for a null argument; -61 when no frame is being reported (outside the frame function). */
int ltc_decoder_frame_info(const ltc_decoder *dec, ltc_frame_info *info);

/* Frees the decoder in *handle and sets *handle to null. 0, also for an empty handle; -22 for a null handle address. */
int ltc_decoder_destroy(ltc_decoder **handle);

#ifdef __cplusplus
}
#endif

#endif
