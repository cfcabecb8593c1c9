// Synthetic SMPTE LTC: frame bits, timecode counting and biphase-mark rendering.
#include "ltc_signal.h"

#include "timecode.h"

#include <cmath>
#include <cstring>

namespace {

// Rounds each boundary to the nearest sample, counting from the stream's start, so rounding errors
// never add up: at 20.02 samples a bit, boundary 3 falls at floor(30.03 + 0.5) = 30.
uint64_t edge_sample(double samples_per_bit, uint64_t half_index)
{
    return static_cast<uint64_t>(std::floor(static_cast<double>(half_index) * samples_per_bit / 2.0 + 0.5));
}

} // namespace

void ltc_signal_frame_bits(uint8_t bits[10], uint32_t tc, int drop_frame, uint32_t user_bits)
{
    // Widths of the eight BCD digits, frame units first; bits above a digit's width hold flags and
    // are cleared here, and each byte's high nibble takes one user-bit group.
    static const uint8_t digit_mask[8] = {0xF, 0x3, 0xF, 0x7, 0xF, 0x7, 0xF, 0x3};
    for (int i = 0; i < 8; i++)
        bits[i] = static_cast<uint8_t>(((tc >> (4 * i)) & digit_mask[i]) | (((user_bits >> (4 * i)) & 0xF) << 4));
    if (drop_frame)
        bits[1] |= 0x04; // frame bit 10
    // Bits are sent least significant first, so 0xFC then 0xBF give the sync pattern in that
    // order.
    bits[8] = 0xFC;      // sync word, frame bits 64 to 79: 0 0 1 1 1 1 1 1 1 1 1 1 1 1 0 1
    bits[9] = 0xBF;
}

uint32_t ltc_signal_next_timecode(uint32_t timecode, int fps, int drop_frame)
{
    return ltc_signal_add_frames(timecode, fps, drop_frame, 1);
}

uint32_t ltc_signal_add_frames(uint32_t timecode, int fps, int drop_frame, unsigned frames)
{
    uint32_t word = timecode;
    // A count that fails, for a word or rate that is none, leaves the word unchanged.
    return timecode_add(timecode, frames, timecode_rate_of(fps, drop_frame), &word) == 0 ? word : timecode;
}

int ltc_signal_init(ltc_signal *s, int sample_rate, int fps, int drop_frame, uint32_t start_timecode, int16_t amplitude)
{
    const unsigned rate = timecode_rate_of(fps, drop_frame);
    int num = 0, den = 1;
    if (!s || sample_rate < 1 || timecode_rate_fraction(rate, &num, &den) != 0 ||
        timecode_problem(start_timecode, rate) != nullptr)
        return -22;
    std::memset(s, 0, sizeof *s);
    const double frame_rate = static_cast<double>(num) / den;
    // For example, 48000 Hz at 25 fps gives 48000 / 2000 = 24 samples a bit.
    s->samples_per_bit = sample_rate / (80.0 * frame_rate);
    s->amplitude = amplitude;
    s->fps = fps;
    s->drop_frame = drop_frame ? 1 : 0;
    s->timecode = start_timecode;
    s->level = -1; // the first boundary, at sample 0, turns it positive
    // Built without user bits; the first render rebuilds them from s->user_bits, so a caller may
    // set that field after init.
    ltc_signal_frame_bits(s->bits, start_timecode, s->drop_frame, 0);
    return 0;
}

void ltc_signal_render(ltc_signal *s, int16_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // A loop, not an if: when a bit cell is shorter than two samples, several boundaries fall
        // on one sample.
        while (s->sample == s->next_edge) {
            if (s->half == 160) {
                // This boundary opens the next frame.
                s->half = 0;
                s->timecode = ltc_signal_next_timecode(s->timecode, s->fps, s->drop_frame);
                ltc_signal_frame_bits(s->bits, s->timecode, s->drop_frame, s->user_bits);
            } else if (s->halves == 0) {
                ltc_signal_frame_bits(s->bits, s->timecode, s->drop_frame, s->user_bits);
            }
            int bit = (s->bits[s->half / 16] >> ((s->half / 2) % 8)) & 1;
            // Biphase mark: the level flips at every cell start (even half) and at mid-cell only
            // for a 1 bit; bit half/2 lives in byte half/16.
            if (s->half % 2 == 0 || bit)
                s->level = -s->level;
            s->halves++;
            s->half++;
            // Computed from the total count of boundaries, not added to the last edge, so a
            // fractional cell length never drifts.
            s->next_edge = edge_sample(s->samples_per_bit, s->halves);
        }
        out[i] = static_cast<int16_t>(s->level * s->amplitude);
        s->sample++;
        // The boundary that opens the next frame falls on the next sample, so the sample just
        // written ended this frame.
        if (s->half == 160 && s->sample == s->next_edge)
            s->frames_done++; // that was the last sample of the frame
    }
}
