// LTC waveform of ambrel-ltcgen: frame bits with the polarity correction bit, biphase-mark edges with raised-cosine transitions.
#include "ltc_gen.h"

#include "ltc_signal.h"
#include "timecode.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// A raised-cosine transition of width w rises from 10% to 90% in (2 / pi) * asin(0.8) * w.
const double rise_per_width = 2.0 / M_PI * std::asin(0.8);

int frame_bit(const uint8_t bits[10], int k)
{
    return (bits[k / 8] >> (k % 8)) & 1;
}

void load_frame(ltc_gen *g)
{
    ltc_signal_frame_bits(g->bits, g->timecode, g->drop_frame, g->user_bits);
    ltc_gen_set_parity(g->bits, g->fps);
}

// Moves on to the next half cell: its boundary is now the nearest one.
void next_half(ltc_gen *g)
{
    g->half++;
    if (g->half > 0 && g->half % 160 == 0) {
        g->timecode = ltc_signal_next_timecode(g->timecode, g->fps, g->drop_frame);
        load_frame(g);
    }
    g->before = g->level;
    // Biphase mark: an edge opens every bit cell, and a 1 has a second one in its middle.
    g->edge = g->half % 2 == 0 || frame_bit(g->bits, static_cast<int>((g->half / 2) % 80));
    g->level = g->edge ? -g->before : g->before;
}

} // namespace

void ltc_gen_set_parity(uint8_t bits[10], int fps)
{
    const int k = fps == 25 ? 59 : 27;
    bits[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    int ones = 0;
    for (int i = 0; i < 10; i++)
        ones += __builtin_popcount(bits[i]);
    // 80 bits: an even count of zeros is an even count of ones.
    if (ones % 2 != 0)
        bits[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
}

int ltc_gen_init(ltc_gen *g, int sample_rate, int fps, int drop_frame, uint32_t start, uint32_t user_bits, double level_dbfs,
                 double rise_us)
{
    const unsigned rate = timecode_rate_of(fps, drop_frame);
    int num = 0, den = 1;
    if (g == nullptr || sample_rate < 8000 || sample_rate > 384000 || timecode_rate_fraction(rate, &num, &den) != 0 ||
        !(level_dbfs >= -90.0 && level_dbfs <= 0.0) || !(rise_us >= 0.0 && rise_us <= LTC_GEN_RISE_US_MAX) ||
        timecode_problem(start, rate) != nullptr)
        return -EINVAL;
    std::memset(g, 0, sizeof *g);
    const double frame_rate = static_cast<double>(num) / den;
    g->half_cell = sample_rate / (160.0 * frame_rate);
    if (rise_us > 0) {
        const double width = rise_us * 1e-6 * sample_rate / rise_per_width;
        g->edge_width = width < 1.0 ? 1.0 : width; // a narrower transition could fall between two samples and vanish
    }
    g->amplitude = 32767.0 * std::pow(10.0, level_dbfs / 20.0);
    g->fps = fps;
    g->drop_frame = drop_frame ? 1 : 0;
    g->user_bits = user_bits;
    g->timecode = start;
    load_frame(g);
    g->half = -1;
    g->level = -1; // before the first edge, which rises
    g->before = -1;
    return 0;
}

uint64_t ltc_gen_samples_for(const ltc_gen *g, uint64_t frames)
{
    if (g == nullptr)
        return 0;
    const double end = static_cast<double>(frames) * 160.0 * g->half_cell + g->edge_width / 2;
    // The first sample whose instant lies at or after the end of the closing edge, and the samples before it.
    return static_cast<uint64_t>(std::ceil(end - 0.5)) + 1;
}

void ltc_gen_render(ltc_gen *g, int16_t *out, size_t n, size_t stride)
{
    if (g == nullptr || out == nullptr || stride == 0)
        return;
    const double w = g->edge_width;
    for (size_t i = 0; i < n; i++, out += stride) {
        const double t = static_cast<double>(g->sample) + 0.5;
        const double c = ltc_gen_half_at(g, t);
        while (c >= static_cast<double>(g->half) + 0.5)
            next_half(g);
        // From the nearest boundary, which opens half cell `half`, in samples.
        const double d = (c - static_cast<double>(g->half)) * g->half_cell;
        double v;
        if (g->edge && std::fabs(d) < w / 2)
            v = g->before + (g->level - g->before) * (0.5 + 0.5 * std::sin(M_PI * d / w));
        else
            v = d >= 0 ? g->level : g->before;
        *out = static_cast<int16_t>(std::lrint(v * g->amplitude));
        g->sample++;
    }
}

double ltc_gen_half_at(const ltc_gen *g, double t)
{
    return g == nullptr ? 0 : g->ref_half + (t - g->ref_sample) / g->half_cell;
}

double ltc_gen_time_of(const ltc_gen *g, double half)
{
    return g == nullptr ? 0 : g->ref_sample + (half - g->ref_half) * g->half_cell;
}

int ltc_gen_place(ltc_gen *g, uint64_t next, double at, double half_cell)
{
    if (g == nullptr || g->half != -1 || g->sample != 0 || !(half_cell > 0))
        return -EINVAL;
    g->sample = next;
    g->ref_sample = at;
    g->ref_half = 0;
    g->half_cell = half_cell;
    return 0;
}

int ltc_gen_steer(ltc_gen *g, double at, double half)
{
    if (g == nullptr)
        return -EINVAL;
    const double t = static_cast<double>(g->sample) + 0.5, c = ltc_gen_half_at(g, t);
    if (!(at > t) || !(half > c))
        return -EINVAL;
    g->ref_sample = t;
    g->ref_half = c;
    g->half_cell = (at - t) / (half - c);
    return 0;
}
