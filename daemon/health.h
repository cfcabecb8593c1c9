/* Health figures of the LTC line, kept by the capture thread: level, signal-to-noise ratio, frames decoded and missed, label
 * jumps, frame-interval jitter, the LTC's speed against the sound card, the rate with 23.976 and 29.97 non-drop told apart,
 * the user bits of the newest published frames, and the capture's failure counters.
 *
 * Owns the caller's health_tally (plain fields, no allocation) and the health_board through which the figures cross to the
 * reporting thread. The capture thread alone touches a tally: per block of samples and per frame it only does arithmetic
 * (no lock, no system call); once a second health_post turns the tally into a record and writes it to the board under a
 * sequence lock. The board's progress counters are atomics that the capture thread stores and any thread loads.
 */
#ifndef AMBREL_DAEMON_HEALTH_H
#define AMBREL_DAEMON_HEALTH_H

#include <stdint.h>

#include <atomic>

#include "ltc_decoder.h"
#include "ltc_health.h"

/* Sums of a least-squares line through (count, end) points, taken from the first point. */
struct health_fit {
    int64_t n;
    int64_t first_count;
    double first_end;
    double sx, sy, sxx, sxy;
};

struct health_tally {
    // The level window since the last post.
    int32_t peak;
    int64_t sum_squares;
    int64_t sum_magnitudes;
    int64_t samples;

    // Frames.
    uint64_t decoded, missed, jumps;
    bool have_previous;        // a frame was seen before (in any stream): the label checks have something to go on
    uint32_t previous_word;
    int64_t previous_arrival_ns;
    unsigned label_rate;       // the decoder's rate code of the newest frame
    bool drop_frame, reverse;
    uint32_t word, user_bits;
    int64_t arrival_ns;        // CLOCK_MONOTONIC_RAW when the newest frame ended at the input, 0 before the first
    int64_t stamp_us;          // its wall-clock stamp

    // The current stream: positions in frames of the card.
    unsigned card_rate;        // nominal, 0 while no stream runs
    bool have_end;
    double previous_end;
    int64_t stream_frames;     // frames counted by their labels since the stream's anchor
    // The speed: a straight line fitted to the frames' ends (card frames) against their count, over the frames since the
    // older of two fits; every 30 s the newer one takes the older's place and a new one starts, so the speed follows a
    // drifting source.
    bool anchored;
    health_fit older, newer;
    double speed_ppm;          // against the card, of the label rate's nominal; NaN while unknown

    // Frame intervals since the last post (card frames).
    double interval_sum, interval_squares;
    int64_t intervals;

    // User bits of the newest published frames, a ring.
    ltc_health_user_bits pushed[LTC_HEALTH_USER_BITS_MAX];
    int pushed_head, pushed_count;

    // Failures, counted by the capture loop.
    uint64_t overruns, reopens, read_errors, recreations;
};

/* The figures between the capture thread and the reporting thread. */
struct health_board {
    ltc_health figures;                   // written by health_post under its sequence lock; read with ltc_health_read
    std::atomic<uint64_t> loop_turns{0};  // turns of the capture loop (reads, waits, sleeps)
    std::atomic<int64_t> arrival_ns{0};   // CLOCK_MONOTONIC_RAW when the newest frame ended at the input, 0 before the first
};

/* Clears the tally; the speed becomes unknown. */
void health_tally_init(health_tally *t);

/* A new stream at card_rate frames a second (0: the stream ended): positions start again, the speed is measured afresh. */
void health_tally_stream(health_tally *t, unsigned card_rate);

/* One block of samples of the LTC channel. */
inline void health_tally_samples(health_tally *t, const int16_t *mono, int n)
{
    int32_t peak = t->peak;
    int64_t squares = 0, magnitudes = 0;
    for (int i = 0; i < n; i++) {
        const int32_t v = mono[i] < 0 ? -(int32_t)mono[i] : mono[i];
        peak = v > peak ? v : peak;
        squares += (int64_t)v * v;
        magnitudes += v;
    }
    t->peak = peak;
    t->sum_squares += squares;
    t->sum_magnitudes += magnitudes;
    t->samples += n;
}

/* One decoded frame: its word, what the decoder knows of it (null when nothing), where it ended in the stream (card frames),
 * when it ended at the input (CLOCK_MONOTONIC_RAW) and its wall-clock stamp. Counts it, and the frames missing before it or a
 * label jump; measures the interval and the speed. */
void health_tally_frame(health_tally *t, uint32_t word, const ltc_frame_info *info, double end, int64_t arrival_ns,
                        int64_t stamp_us);

/* One frame pushed into the segment, with its push number: its user bits join the newest. */
void health_tally_pushed(health_tally *t, uint32_t word, uint32_t user_bits, uint16_t push_seq);

/* Turns the tally into a record (card_ppm: the card against CLOCK_MONOTONIC_RAW, NaN while unknown; online and device_open as
 * the capture loop sees them; chrony_samples from the feed; now_ns CLOCK_MONOTONIC_RAW), writes it to the board and starts the
 * next window of level and intervals. */
void health_post(health_tally *t, health_board *board, double card_ppm, bool online, bool device_open, uint64_t chrony_samples,
                 int64_t now_ns);

#endif
