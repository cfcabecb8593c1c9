// Synthetic SMPTE LTC: frame bits, timecode counting and biphase-mark rendering.
#include "ltc_signal.h"

#include <cmath>
#include <cstring>

namespace {

struct tc_fields {
    unsigned h, m, s, f;
};

tc_fields tc_unpack(uint32_t tc)
{
    auto digit = [tc](int shift) { return (tc >> shift) & 0xFu; };
    return {digit(28) * 10 + digit(24), digit(20) * 10 + digit(16), digit(12) * 10 + digit(8), digit(4) * 10 + digit(0)};
}

uint32_t tc_pack(const tc_fields &t)
{
    return ((t.h / 10) << 28) | ((t.h % 10) << 24) | ((t.m / 10) << 20) | ((t.m % 10) << 16) | ((t.s / 10) << 12) |
           ((t.s % 10) << 8) | ((t.f / 10) << 4) | (t.f % 10);
}

uint64_t edge_sample(double samples_per_bit, uint64_t half_index)
{
    return (uint64_t)std::floor((double)half_index * samples_per_bit / 2.0 + 0.5);
}

} // namespace

void ltc_signal_frame_bits(uint8_t bits[10], uint32_t tc, int drop_frame, uint32_t user_bits)
{
    static const uint8_t digit_mask[8] = {0xF, 0x3, 0xF, 0x7, 0xF, 0x7, 0xF, 0x3};
    for (int i = 0; i < 8; i++)
        bits[i] = (uint8_t)(((tc >> (4 * i)) & digit_mask[i]) | (((user_bits >> (4 * i)) & 0xF) << 4));
    if (drop_frame)
        bits[1] |= 0x04; // frame bit 10
    bits[8] = 0xFC;      // sync word, frame bits 64 to 79: 0 0 1 1 1 1 1 1 1 1 1 1 1 1 0 1
    bits[9] = 0xBF;
}

uint32_t ltc_signal_next_timecode(uint32_t timecode, int fps, int drop_frame)
{
    tc_fields t = tc_unpack(timecode);
    if (++t.f >= (unsigned)fps) {
        t.f = 0;
        if (++t.s >= 60) {
            t.s = 0;
            if (++t.m >= 60) {
                t.m = 0;
                if (++t.h >= 24)
                    t.h = 0;
            }
        }
    }
    if (drop_frame && t.f == 0 && t.s == 0 && t.m % 10 != 0)
        t.f = 2;
    return tc_pack(t);
}

uint32_t ltc_signal_add_frames(uint32_t timecode, int fps, int drop_frame, unsigned frames)
{
    while (frames--)
        timecode = ltc_signal_next_timecode(timecode, fps, drop_frame);
    return timecode;
}

int ltc_signal_init(ltc_signal *s, int sample_rate, int fps, int drop_frame, uint32_t start_timecode, int16_t amplitude)
{
    if (!s || sample_rate < 1 || (fps != 24 && fps != 25 && fps != 30))
        return -22;
    std::memset(s, 0, sizeof *s);
    double rate = drop_frame ? fps * 1000.0 / 1001.0 : (double)fps;
    s->samples_per_bit = sample_rate / (80.0 * rate);
    s->amplitude = amplitude;
    s->fps = fps;
    s->drop_frame = drop_frame ? 1 : 0;
    s->timecode = start_timecode;
    s->level = -1; // the first boundary, at sample 0, turns it positive
    ltc_signal_frame_bits(s->bits, start_timecode, s->drop_frame, 0);
    return 0;
}

void ltc_signal_render(ltc_signal *s, int16_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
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
            if (s->half % 2 == 0 || bit)
                s->level = -s->level;
            s->halves++;
            s->half++;
            s->next_edge = edge_sample(s->samples_per_bit, s->halves);
        }
        out[i] = (int16_t)(s->level * s->amplitude);
        s->sample++;
        if (s->half == 160 && s->sample == s->next_edge)
            s->frames_done++; // that was the last sample of the frame
    }
}
