/* Synthetic SMPTE LTC for tests, benchmarks, the simulated capture device and ambrel-ltcgen: frame bits, timecode counting (by
 * the timecode module) and biphase-mark rendering.
 *
 * Owns nothing but the caller's ltc_signal record; every function is pure or works on that record only, so any thread may call it on
 * its own record. The daemon and the monitor do not use it; ambrel-ltcgen takes its frame bits and counting.
 */
#ifndef AMBREL_LTC_SIGNAL_H
#define AMBREL_LTC_SIGNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One rendering stream: frames follow each other without a gap, the level keeps its phase across calls. */
typedef struct ltc_signal {
    double samples_per_bit;   /* length of one bit cell in samples; may be fractional (20.02 at 29.97 fps, 48000 Hz) */
    int16_t amplitude;        /* level of the square wave: samples are +amplitude or -amplitude */
    int fps;                  /* nominal frames per second used for counting: 24, 25 or 30 */
    int drop_frame;           /* 1: drop-frame counting at 30 (frames 0 and 1 skipped at each minute but every tenth) */
    uint32_t user_bits;       /* the eight user-bit groups written into every frame, group i in bits 4i..4i+3 */
    uint32_t timecode;        /* word of the frame being rendered */
    uint8_t bits[10];         /* bits of the frame being rendered, in the byte layout of the SMPTE frame */
    int half;                 /* half-cell boundaries of the current frame passed so far, 0 to 160 */
    uint64_t halves;          /* half-cell boundaries passed since the start */
    uint64_t sample;          /* samples rendered since the start */
    uint64_t next_edge;       /* sample index of the next half-cell boundary */
    uint64_t frames_done;     /* frames whose last sample has been rendered */
    int level;                /* +1 or -1 */
} ltc_signal;

/* Fills the 80 bits of one frame for the BCD word 0xHHMMSSFF: digits, drop-frame flag, user bits and the sync word.
 * Digits are masked to the widths the frame gives them; the flag bits other than drop-frame stay 0. */
void ltc_signal_frame_bits(uint8_t bits[10], uint32_t timecode, int drop_frame, uint32_t user_bits);

/* The word that follows timecode at fps (24, 25 or 30), wrapping from 23:59:59 to 00:00:00; with drop_frame (30 only), frames
 * 00 and 01 are skipped at the start of every minute except minutes 00, 10, 20, 30, 40 and 50. A word that is no timecode at
 * that rate, or a rate that is none, gives the word itself. */
uint32_t ltc_signal_next_timecode(uint32_t timecode, int fps, int drop_frame);

/* The word frames (may be 0) after timecode, counted as ltc_signal_next_timecode counts. */
uint32_t ltc_signal_add_frames(uint32_t timecode, int fps, int drop_frame, unsigned frames);

/* Starts a stream at start_timecode. fps is 24, 25 or 30; drop_frame (30 only) makes the stream run at 30000/1001 frames a
 * second with drop-frame counting. samples_per_bit becomes sample_rate / (80 * rate); the caller may overwrite it before the
 * first render. 0, or -22 for a null record, a sample rate below 1, an fps other than 24, 25 and 30, drop-frame at 24 or 25,
 * or a start word that is no timecode at that rate. */
int ltc_signal_init(ltc_signal *s, int sample_rate, int fps, int drop_frame, uint32_t start_timecode, int16_t amplitude);

/* Renders the next n samples of the stream into out. Half-cell boundary k falls on sample floor(k * samples_per_bit / 2 + 0.5),
 * so whole numbers of samples per bit give exact run lengths. */
void ltc_signal_render(ltc_signal *s, int16_t *out, size_t n);

#ifdef __cplusplus
}
#endif

#endif
