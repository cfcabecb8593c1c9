// Test signal builder: biphase-mark LTC written run by run, so every run length in the stream is exactly the one asked for.
#ifndef AMBREL_TESTS_LTC_RUNS_H
#define AMBREL_TESTS_LTC_RUNS_H

#include "ltc_decoder.h"
#include "ltc_signal.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A stream under construction: each run has the opposite level of the one before.
struct ltc_runs {
    std::vector<int16_t> samples;
    int16_t high = 1000; // level of positive runs
    int16_t low = -1000; // level of negative runs
    bool positive = true; // level of the next run
};

// Appends a run of n samples and flips the level for the next one.
inline void runs_add(ltc_runs &r, int n)
{
    r.samples.insert(r.samples.end(), (size_t)n, r.positive ? r.high : r.low);
    r.positive = !r.positive;
}

// Appends the 80 bits of one frame in transmission order: a 0 is one run of `whole`, a 1 is a run of `half_a` then one of `half_b`.
inline void runs_frame(ltc_runs &r, const uint8_t bits[10], int whole, int half_a, int half_b)
{
    for (int k = 0; k < 80; k++) {
        if ((bits[k / 8] >> (k % 8)) & 1) {
            runs_add(r, half_a);
            runs_add(r, half_b);
        } else {
            runs_add(r, whole);
        }
    }
}

// Appends the frame for a timecode word (no user bits, no flags) with 24-sample cells, as 25 fps at 48000 Hz.
inline void runs_timecode(ltc_runs &r, uint32_t word)
{
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, word, 0, 0);
    runs_frame(r, bits, 24, 12, 12);
}

// One call of the frame function.
struct frame_call {
    uint64_t pos;
    uint32_t word;
    bool operator==(const frame_call &) const = default;
};

// Frame function that appends to the std::vector<frame_call> given as user pointer.
inline int collect_frame(uint64_t pos, uint32_t word, void *user)
{
    static_cast<std::vector<frame_call> *>(user)->push_back({pos, word});
    return 0;
}

// Feeds a whole buffer to a new decoder and returns the calls it made.
inline std::vector<frame_call> decode_all(const std::vector<int16_t> &samples, int half_width = 0)
{
    std::vector<frame_call> calls;
    ltc_decoder *d = nullptr;
    if (ltc_decoder_create(&d, 48000, half_width, collect_frame, &calls) != 0)
        return {};
    ltc_decoder_feed(d, samples.data(), samples.size() * sizeof(int16_t));
    ltc_decoder_destroy(&d);
    return calls;
}

#endif
