// LTC biphase-mark decoder: the median filter, the search for the bit clock, cells read against the clock by a two-state trellis,
// the checks and facts of each frame, and its closing edge.
#include "ltc_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// LTC_DECODER_PORTABLE builds the plain C++ paths only (the tests run them too); otherwise SSE2 and little-endian loads are used
// where the target has them.
#if defined(__SSE2__) && !defined(LTC_DECODER_PORTABLE)
#define LTC_DECODER_SSE2 1
#include <emmintrin.h>
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(LTC_DECODER_PORTABLE)
#define LTC_DECODER_LITTLE_ENDIAN 1
#endif

namespace {

// Samples are taken in batches of at most this many values; the decoder catches up with each batch before the next.
constexpr size_t take_block = 256;

constexpr uint64_t value_mask = LTC_DECODER_VALUES - 1;
constexpr uint64_t cell_mask = LTC_DECODER_CELLS - 1;
constexpr uint64_t edge_mask = LTC_DECODER_EDGES - 1;
static_assert((LTC_DECODER_VALUES & value_mask) == 0 && (LTC_DECODER_CELLS & cell_mask) == 0 &&
                  (LTC_DECODER_EDGES & edge_mask) == 0,
              "the rings have power-of-two sizes");
static_assert(2 * LTC_DECODER_MEDIAN_HALF_WIDTH_MAX + 1 <= 255, "the median filter counts its window in bytes");

// Half-cells a clock may have: from 0.45 times the speed of 24 fps to 2.2 times that of 30 fps.
constexpr double fps_lowest = 24 * 0.45, fps_highest = 30 * 2.2;
constexpr double longest_half = (double)LTC_DECODER_RATE_MAX / (2 * 80 * fps_lowest);
static_assert(LTC_DECODER_RUN_LENGTH_MAX > 4 * longest_half, "the run-length cap lies above the longest cell");
// A lock starts reading far enough back that its cells, the batch after them and the edges of a frame's last cells stay in the
// ring of values.
constexpr double lock_reach = LTC_DECODER_VALUES - 2.0 * take_block - 8 * longest_half;
static_assert(lock_reach > 16 * longest_half, "the ring of values holds a few cells at the slowest speed");
static_assert(2 * LTC_DECODER_FIT_CELLS * longest_half + 2 * take_block < LTC_DECODER_VALUES,
              "the edges of a frame's last cells stay in the ring of values until it is reported");
static_assert(LTC_DECODER_CELLS >= 96 + 2, "a frame can be read again from the cells kept");

// No 80 bits in a row are all ones or all zeros in LTC: the sync word holds both.
constexpr uint64_t equal_run_max = 80;

// Whether a source keeps the phase-correction bit: a score that each frame with an even number of ones raises by 1 (up to
// parity_score_max) and each odd one lowers by parity_odd_cost. A source whose bit is left to chance (half the frames odd) stays
// near 0; one that keeps it reaches parity_learned after 16 frames and stays there through a frame damaged now and then.
constexpr int32_t parity_learned = 16, parity_score_max = 64, parity_odd_cost = 4;
// Free bits (user bits and the phase-correction bit) that stayed the same over this many frames in a row are expected to stay so.
constexpr uint8_t free_bits_steady = 4;

// The sync word 0011111111111101 as the last 16 bits received, frame bits 64 to 79: byte 8 is 0xFC, byte 9 is 0xBF. Played
// backwards it arrives first and reversed, so the register's oldest 16 bits read 1011111111111100: byte 0 0xFD, byte 1 0x3F.
constexpr uint16_t sync_forward = 0xBFFC, sync_reversed = 0x3FFD;

// ---- frames ----

uint32_t pack_timecode(const uint8_t *f)
{
    return ((uint32_t)(f[7] & 0x3) << 28) | ((uint32_t)(f[6] & 0xF) << 24) | ((uint32_t)(f[5] & 0x7) << 20) |
           ((uint32_t)(f[4] & 0xF) << 16) | ((uint32_t)(f[3] & 0x7) << 12) | ((uint32_t)(f[2] & 0xF) << 8) |
           ((uint32_t)(f[1] & 0x3) << 4) | (uint32_t)(f[0] & 0xF);
}

// Eight bytes from p, byte i in bits 8i to 8i + 7.
inline uint64_t load_le64(const uint8_t *p)
{
#if defined(LTC_DECODER_LITTLE_ENDIAN)
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
#else
    uint64_t w = 0;
    for (int i = 0; i < 8; i++)
        w |= (uint64_t)p[i] << (8 * i);
    return w;
#endif
}

// The register of a path, bits 0 to 63 in lo and 64 to 79 in hi, as frame bytes.
void register_bytes(const uint64_t *path, uint8_t *f)
{
#if defined(LTC_DECODER_LITTLE_ENDIAN)
    const uint16_t h = (uint16_t)path[1];
    std::memcpy(f, &path[0], 8);
    std::memcpy(f + 8, &h, 2);
#else
    for (int i = 0; i < 8; i++)
        f[i] = (uint8_t)(path[0] >> (8 * i));
    f[8] = (uint8_t)path[1];
    f[9] = (uint8_t)(path[1] >> 8);
#endif
}

// Hours, minutes, seconds and frame of a frame as one count of frames at an imaginary 100 fps, or -1 when a digit is not decimal.
int64_t frame_count(const uint8_t *f)
{
    const int digits[8] = {f[0] & 0xF, f[1] & 0x3, f[2] & 0xF, f[3] & 0x7, f[4] & 0xF, f[5] & 0x7, f[6] & 0xF, f[7] & 0x3};
    for (int v : digits)
        if (v > 9)
            return -1;
    const int64_t seconds = (digits[7] * 10 + digits[6]) * 3600 + (digits[5] * 10 + digits[4]) * 60 + digits[3] * 10 + digits[2];
    return seconds * 100 + digits[1] * 10 + digits[0];
}

// The bits of frame bytes 0 to 7 that are not timecode digits: user bits and flags, ...
constexpr uint8_t not_digits[8] = {0xF0, 0xFC, 0xF0, 0xF8, 0xF0, 0xF8, 0xF0, 0xFC};
// ... which are the flags a source does not change from frame to frame: drop frame (bit 10), colour frame (11) and the two binary
// group flags that are not the phase-correction bit at any rate (43 and 58), ...
constexpr uint8_t steady_flags[8] = {0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x00, 0x04};
// ... and the free bits, which a source may change: the user bits and bits 27 and 59 (each the phase-correction bit at some rate).
constexpr uint8_t free_bits[8] = {0xF0, 0xF0, 0xF0, 0xF8, 0xF0, 0xF0, 0xF0, 0xF8};

// True when frames a and b agree in the bits of bytes 0 to 7 that mask picks out.
bool same_bits(const uint8_t *a, const uint8_t *b, const uint8_t *mask)
{
    return ((load_le64(a) ^ load_le64(b)) & load_le64(mask)) == 0;
}

// True when frame b is the frame that follows a in the direction of play: the bits that mask picks out the same in both, and its
// timecode one frame on (a frame number up by one, or wrapping from 23 or more to 0, 1 or 2 as the second moves on).
bool continues(const uint8_t *a, const uint8_t *b, bool reverse, const uint8_t *same = not_digits)
{
    if (!same_bits(a, b, same))
        return false;
    int64_t ca = frame_count(a), cb = frame_count(b);
    if (ca < 0 || cb < 0)
        return false;
    if (reverse)
        std::swap(ca, cb);
    if (cb == ca + 1 && cb % 100 != 0)
        return true;
    const int64_t fa = ca % 100, fb = cb % 100;
    const int64_t sa = ca / 100, sb = cb / 100;
    return fa >= 23 && fb <= 2 && (sb == sa + 1 || (sa == 86399 && sb == 0));
}

// True when frame b repeats frame a: the same timecode and steady flags.
bool repeats(const uint8_t *a, const uint8_t *b)
{
    constexpr uint8_t digits_and_flags[8] = {0x0F, 0x0F, 0x0F, 0x07, 0x0F, 0x0F, 0x0F, 0x07};
    return same_bits(a, b, digits_and_flags);
}

// The eight user-bit groups of a frame, the high halves of bytes 0 to 7, side by side: group 1 in bits 0 to 3.
uint32_t user_bits_of(const uint8_t *f)
{
    uint64_t x = (load_le64(f) >> 4) & 0x0F0F0F0F0F0F0F0Full; // group i + 1 in the low half of byte i
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    return (uint32_t)(x | (x >> 16));
}

bool even_parity(const uint8_t *f)
{
    return __builtin_parityll(load_le64(f) ^ f[8] ^ f[9]) == 0;
}

// The 80 bits of a register filled played backwards, put into forward order: frame bit k is register bit 79 - k.
void reverse_bits(const uint8_t *in, uint8_t *out)
{
    std::memset(out, 0, 10);
    for (int k = 0; k < 80; k++)
        if ((in[(79 - k) / 8] >> ((79 - k) % 8)) & 1)
            out[k / 8] |= (uint8_t)(1u << (k % 8));
}

uint8_t fps_code_of(int fps)
{
    return fps == 24 ? LTC_FPS_24 : fps == 25 ? LTC_FPS_25 : fps == 30 ? LTC_FPS_30 : LTC_FPS_UNKNOWN;
}

// Updates the rate evidence with a frame about to be reported and returns its rate code.
uint8_t rate_of(ltc_decoder *d, const uint8_t *f, bool reverse, bool adjacent, double measured_fps)
{
    if (d->rate_speed != 0 && std::fabs(measured_fps / d->rate_speed - 1.0) > 0.03) {
        d->rate_wrap = 0; // the source changed speed: what its frame numbers showed no longer holds
        d->rate_top = 0;
        d->rate_speed = 0;
    }
    if (d->rate_speed == 0)
        d->rate_speed = measured_fps;
    const int units = f[0] & 0xF, tens = f[1] & 0x3;
    if (units <= 9) {
        const int n = tens * 10 + units;
        const int prev = (d->last_bits[1] & 0x3) * 10 + (d->last_bits[0] & 0xF);
        if (adjacent && (d->last_bits[0] & 0xF) <= 9) {
            // Frame numbers wrap from the last of a second to 0 (played forward) or from 0 to the last (backwards).
            const int last = reverse ? (prev == 0 ? n : -1) : (n == 0 ? prev : -1);
            if (last == 23 || last == 24 || last == 29)
                d->rate_wrap = (uint8_t)(last + 1);
        }
        if (n > d->rate_top)
            d->rate_top = (uint8_t)n;
    }
    if (d->rate_wrap && d->rate_top >= d->rate_wrap)
        d->rate_wrap = 0; // a frame number the wrap ruled out
    if ((f[1] >> 2) & 1)
        return LTC_FPS_29_97;
    if (d->rate_wrap)
        return fps_code_of(d->rate_wrap);
    for (int fps : {24, 25, 30})
        if (d->rate_top < fps && std::fabs(measured_fps / fps - 1.0) <= 0.005)
            return fps_code_of(fps);
    if (d->rate_top >= 25 && d->rate_top < 30)
        return LTC_FPS_30; // only 30 frames a second count that high
    return LTC_FPS_UNKNOWN;
}

// ---- values ----

// The running sum at position t, counted from the whole position ref (ref <= t, both within the ring): the values from ref up to
// floor(t), and the part of the value at floor(t) that lies before t. Value k covers [k, k + 1).
inline double sum_to(const ltc_decoder *d, uint64_t ref, double t)
{
    const uint64_t i = (uint64_t)(int64_t)t; // positions are never negative
    return (double)(int32_t)(d->sum[i & value_mask] - d->sum[ref & value_mask]) + (t - (double)i) * d->value[i & value_mask];
}

// The sum of the values from position t0 to t1 (0 <= t0 <= t1, both within the ring).
inline double integral(const ltc_decoder *d, double t0, double t1)
{
    const uint64_t ref = (uint64_t)t0;
    return sum_to(d, ref, t1) - sum_to(d, ref, t0);
}

// The decision value of value index i: the value and the one before, which stands for the instant i.
inline double decision_value(const ltc_decoder *d, uint64_t i)
{
    return (double)d->value[i & value_mask] + d->value[(i - 1) & value_mask];
}

// ---- the baseline ----

// Steady-state gains of a Kalman filter for a local cubic, one step per half-cell, with process noise on the jerk of 1e-7, 1e-3, 1
// and 1e3 times the measurement noise: from a baseline that barely moves (its noise averaged over a few frames) to one that a
// strong hum moves by many times the signal from one half-cell to the next. The gain of tracker i for state k is
// tracker_gain[k][i].
alignas(16) constexpr float tracker_gain[4][4] = {{0.29423006f, 0.667777908f, 0.926736834f, 0.998076512f},
                                                 {0.051157424f, 0.360414187f, 1.0861606f, 1.90934245f},
                                                 {0.00521356894f, 0.114623341f, 0.766802359f, 2.30133201f},
                                                 {0.000265663309f, 0.0182269606f, 0.270671694f, 1.38689868f}};

// How far a correction of 1 moves tracker i's level k half-cells later, k from 0 to 3: level, slope, curvature and jerk
// gains moved on by k half-cells.
struct tracker_move_table {
    double c[4][4];
    constexpr tracker_move_table() : c()
    {
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 4; k++)
                c[i][k] = tracker_gain[0][i] + k * tracker_gain[1][i] + k * k / 2.0 * tracker_gain[2][i] +
                          k * k * k / 6.0 * tracker_gain[3][i];
    }
};
constexpr tracker_move_table tracker_move_values;
constexpr const double (&tracker_moves)[4][4] = tracker_move_values.c;

// Two half-cells of all four trackers: for each of the baselines z1 and z2 the half-cells showed, each tracker predicts, then
// corrects towards it, when clipped by at most four times its recent miss and at least least_clip (a level taken wrongly moves
// the baseline shown by twice the amplitude).
#if defined(LTC_DECODER_SSE2)
inline void trackers_update(ltc_decoder *d, float z1, float z2, bool clipped, float least_clip)
{
    __m128 x0 = _mm_loadu_ps(d->track[0]), x1 = _mm_loadu_ps(d->track[1]), x2 = _mm_loadu_ps(d->track[2]),
           x3 = _mm_loadu_ps(d->track[3]), miss = _mm_loadu_ps(d->track_miss);
    const __m128 clip = _mm_max_ps(_mm_set1_ps(4.0f) * _mm_sqrt_ps(miss), _mm_set1_ps(least_clip));
    _mm_storeu_ps(d->track_clip, clip);
    const __m128 limit = _mm_set1_ps(4.0f) * clip * clip;
    for (const float z : {z1, z2}) {
        const __m128 y0 = x0 + x1 + x2 * _mm_set1_ps(0.5f) + x3 * _mm_set1_ps(1.0f / 6),
                     y1 = x1 + x2 + x3 * _mm_set1_ps(0.5f), y2 = x2 + x3;
        __m128 e = _mm_set1_ps(z) - y0, square = e * e;
        if (clipped) {
            square = _mm_min_ps(square, limit);
            e = _mm_min_ps(_mm_max_ps(e, _mm_setzero_ps() - clip), clip);
        }
        miss += _mm_set1_ps(0.03f) * (square - miss);
        x0 = y0 + _mm_load_ps(tracker_gain[0]) * e;
        x1 = y1 + _mm_load_ps(tracker_gain[1]) * e;
        x2 = y2 + _mm_load_ps(tracker_gain[2]) * e;
        x3 = x3 + _mm_load_ps(tracker_gain[3]) * e;
    }
    _mm_storeu_ps(d->track[0], x0);
    _mm_storeu_ps(d->track[1], x1);
    _mm_storeu_ps(d->track[2], x2);
    _mm_storeu_ps(d->track[3], x3);
    _mm_storeu_ps(d->track_miss, miss);
}
#else
inline void trackers_update(ltc_decoder *d, float z1, float z2, bool clipped, float least_clip)
{
    for (int i = 0; i < 4; i++) {
        const float clip = std::max(4.0f * std::sqrt(d->track_miss[i]), least_clip);
        d->track_clip[i] = clip;
        for (const float z : {z1, z2}) {
            const float x0 = d->track[0][i], x1 = d->track[1][i], x2 = d->track[2][i], x3 = d->track[3][i];
            const float y0 = x0 + x1 + x2 * 0.5f + x3 * (1.0f / 6), y1 = x1 + x2 + x3 * 0.5f, y2 = x2 + x3;
            float e = z - y0, square = e * e;
            if (clipped) {
                square = std::min(square, 4.0f * clip * clip);
                e = std::min(std::max(e, -clip), clip);
            }
            d->track_miss[i] += 0.03f * (square - d->track_miss[i]);
            d->track[0][i] = y0 + tracker_gain[0][i] * e;
            d->track[1][i] = y1 + tracker_gain[1][i] * e;
            d->track[2][i] = y2 + tracker_gain[2][i] * e;
            d->track[3][i] = x3 + tracker_gain[3][i] * e;
        }
    }
}
#endif

// The state x one half-cell on: level, slope, curvature and jerk moved by their Taylor terms.
inline void tracker_advance(const double *x, double *y)
{
    y[0] = x[0] + x[1] + x[2] * 0.5 + x[3] * (1.0 / 6);
    y[1] = x[1] + x[2] + x[3] * 0.5;
    y[2] = x[2] + x[3];
    y[3] = x[3];
}

// ---- the search for the clock ----

void lock(ltc_decoder *d, double half, double start, double amplitude, double base);

// How well the edges t[0..n) fall on a grid of period p: the length of the mean of their phases as unit vectors (1: all on it),
// and the grid's offset.
double coherence(const double *t, int n, double p, double *offset)
{
    double c = 0, s = 0;
    for (int i = 0; i < n; i++) {
        const double a = 2 * M_PI * t[i] / p;
        c += std::cos(a);
        s += std::sin(a);
    }
    *offset = std::atan2(s, c) / (2 * M_PI) * p;
    return std::sqrt(c * c + s * s) / n;
}

// The distance histogram of the search: bins of half a value, up to six of the longest half-cells.
constexpr double comb_bin_width = 0.5;
constexpr int comb_max_bins = (int)(6 * longest_half / comb_bin_width) + 4;
static_assert(comb_max_bins < 65536, "the comb's bins fit its table");
inline double comb_span(const ltc_decoder *d)
{
    return 6 * d->half_max;
}

// The comb's half-cells, from a little below the shortest to a little above the longest, 1% apart, and the bins of their first
// eight multiples that the histogram holds: the same for every search, so worked out once.
void comb_prepare(ltc_decoder *d)
{
    const double span = comb_span(d);
    int k = 0;
    for (double p = d->half_min / 1.01; p <= d->half_max * 1.02 * 1.01 && k < LTC_DECODER_COMB; p *= 1.01, k++) {
        int m = 0;
        for (double dist = p; dist <= span - 2 && m < 8; dist += p, m++)
            d->comb_bin[k][m] = (uint16_t)(int)(dist / comb_bin_width);
        d->comb_half[k] = p;
        d->comb_multiples[k] = (uint8_t)(m | (p <= d->half_max * 1.02 ? 128 : 0));
    }
    d->comb_len = k;
}

// A search at position n that found nothing: the next waits 64 values, then twice as long each time up to a twelfth of a second,
// so that noise costs little.
inline void search_failed(const ltc_decoder *d, ltc_edge_finder *f, uint64_t n)
{
    f->gap = f->gap ? std::min<uint32_t>(2 * f->gap, (uint32_t)d->sample_rate / 12) : 64;
    f->search_at = n + f->gap;
    f->search_peak = f->peak;
}

// The search over the newest edges of finder f, at scan position n. Locks when a half-cell explains them.
void search(ltc_decoder *d, ltc_edge_finder *f, uint64_t n)
{
    const uint64_t first = f->count > LTC_DECODER_EDGES ? f->count - LTC_DECODER_EDGES : 0;
    // Each edge refined by a parabola through the steps about the largest.
    const int32_t w = f->width;
    auto step = [&](uint64_t at) {
        return (double)((int32_t)(d->sum[(at + w) & value_mask] - d->sum[at & value_mask]) -
                        (int32_t)(d->sum[at & value_mask] - d->sum[(at - w) & value_mask]));
    };
    for (uint64_t i = first; i < f->count; i++) {
        const uint64_t at = f->edge_at[i & edge_mask];
        const double before = step(at - 1), top = step(at), after = step(at + 1), curve = before - 2 * top + after;
        const double offset = curve != 0 ? std::clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
        f->edge[i & edge_mask] = (double)at + offset;
    }
    // The oldest edges far smaller than most are left out: ripples the detector took for edges before it had seen a real one.
    float sizes[LTC_DECODER_EDGES];
    int ns = 0;
    for (uint64_t i = first; i < f->count; i++)
        sizes[ns++] = f->size[i & edge_mask];
    std::nth_element(sizes, sizes + ns / 2, sizes + ns);
    const float least_size = 0.1f * sizes[ns / 2];
    uint64_t oldest = first;
    while (oldest + 16 < f->count && f->size[oldest & edge_mask] < least_size)
        oldest++;
    double t[LTC_DECODER_EDGES];
    int nt = 0;
    const double newest = f->edge[(f->count - 1) & edge_mask];
    for (uint64_t i = oldest; i < f->count; i++)
        t[nt++] = f->edge[i & edge_mask] - newest; // against the newest, which keeps the phases precise

    // The distances between edges, in bins of half a value, up to six of the longest half-cells.
    const double span = comb_span(d);
    const int bins = (int)(span / comb_bin_width) + 4;
    float hist[comb_max_bins];
    std::fill(hist, hist + bins, 0.0f);
    for (int i = 1; i < nt; i++)
        for (int j = i - 1; j >= 0; j--) {
            const double x = (t[i] - t[j]) / comb_bin_width;
            if (x * comb_bin_width > span)
                break;
            const int b0 = (int)x;
            const float frac = (float)(x - b0);
            hist[b0] += 1 - frac;
            hist[b0 + 1] += frac;
        }
    // The counts smoothed about two values wide, once for each bin rather than for each multiple the comb asks for.
    double smooth[comb_max_bins];
    smooth[0] = 0;
    for (int b = 1; b < bins; b++)
        smooth[b] = b + 2 >= bins ? 0.0 : (hist[b - 1] + hist[b] + hist[b + 1] + hist[b + 2]) / 4.0;
    // A comb: each half-cell, on a grid of 1% steps, scores the mean count at its first eight multiples. The four strongest local
    // maxima at least 2.5 times the mean score are the candidates, with twice and half each.
    double peak_at[4] = {0, 0, 0, 0}, peak_score[4] = {0, 0, 0, 0}, mean = 0, prev = 0, here = 0, here_p = 0;
    int count = 0;
    for (int k = 0; k < d->comb_len; k++) {
        const double p = d->comb_half[k];
        const int m = d->comb_multiples[k] & 15;
        double s = 0;
        for (int i = 0; i < m; i++)
            s += smooth[d->comb_bin[k][i]];
        const double next = m ? s / m : 0;
        if (d->comb_multiples[k] & 128) {
            mean += next;
            count++;
        }
        if (count >= 3 && here >= prev && here > next)
            for (int j = 0; j < 4; j++)
                if (here > peak_score[j]) {
                    for (int q = 3; q > j; q--) {
                        peak_score[q] = peak_score[q - 1];
                        peak_at[q] = peak_at[q - 1];
                    }
                    peak_score[j] = here;
                    peak_at[j] = here_p;
                    break;
                }
        prev = here;
        here = next;
        here_p = p;
    }
    mean /= count;
    // Each candidate refined by the coherence of the edges, in steps of 0.25% over 6% about it: each edge's phase turns by its
    // own fixed angle per step.
    double tested_half[12], tested_c[12], tested_on[12], best_c = 0;
    int tested = 0;
    for (int j = 0; j < 4 && peak_score[j] >= 2.5 * mean; j++)
        for (double mult : {1.0, 2.0, 0.5}) {
            const double c0 = peak_at[j] * mult;
            if (c0 < d->half_min * 0.98 || c0 > d->half_max * 1.02)
                continue;
            double zr[LTC_DECODER_EDGES], zi[LTC_DECODER_EDGES], wr[LTC_DECODER_EDGES], wi[LTC_DECODER_EDGES];
            const double low = c0 * 0.97;
            for (int i = 0; i < nt; i++) {
                const double a = 2 * M_PI * t[i] / low, da = -2 * M_PI * t[i] * 0.0025 / low;
                zr[i] = std::cos(a);
                zi[i] = std::sin(a);
                wr[i] = std::cos(da);
                wi[i] = std::sin(da);
            }
            double c_best = 0, p_best = c0, phase = 0;
            for (int k = 0; k <= 24; k++) {
                double sr = 0, si = 0;
                for (int i = 0; i < nt; i++) {
                    sr += zr[i];
                    si += zi[i];
                    const double r = zr[i] * wr[i] - zi[i] * wi[i], im = zr[i] * wi[i] + zi[i] * wr[i];
                    zr[i] = r;
                    zi[i] = im;
                }
                const double c = std::sqrt(sr * sr + si * si) / nt;
                if (c > c_best) {
                    c_best = c;
                    p_best = low / (1 - 0.0025 * k);
                    phase = std::atan2(si, sr);
                }
            }
            // The share of the edges within a quarter of the grid of that half-cell: twice the signal's leaves the middle edges of
            // ones a quarter off.
            const double offset = phase / (2 * M_PI) * p_best;
            int on_grid = 0;
            for (int i = 0; i < nt; i++)
                on_grid += std::fabs(t[i] - offset - std::round((t[i] - offset) / p_best) * p_best) <= p_best / 4;
            tested_half[tested] = p_best;
            tested_c[tested] = c_best;
            tested_on[tested] = (double)on_grid / nt;
            best_c = std::max(best_c, c_best);
            tested++;
        }
    if (best_c < 0.5)
        return search_failed(d, f, n);
    // Half, a third... of the period hold the edges as well: the half-cell is the one whose runs between edges last one or two
    // half-cells, as biphase-mark allows, for the most of the time the edges span, and not one that has just given no frame. Ones
    // at one half-cell look like zeros at half of it: of half-cells that explain the edges alike, the one nearest the normal
    // speeds of 24 to 30 fps wins.
    double score[12], half = 0, chosen = 0;
    for (int c = 0; c < tested; c++) {
        score[c] = 0;
        if (tested_c[c] < 0.5 * best_c || (d->failed_half > 0 && std::fabs(tested_half[c] / d->failed_half - 1) < 0.03))
            continue;
        double invalid = 0;
        for (int i = 1; i < nt; i++) {
            const double r = (t[i] - t[i - 1]) / tested_half[c];
            invalid += r < 0.7 || r > 2.5 || (r > 1.3 && r < 1.6) ? t[i] - t[i - 1] : 0;
        }
        score[c] = tested_on[c] * (1.0 - invalid / (t[nt - 1] - t[0]));
        chosen = std::max(chosen, score[c]);
    }
    const double normal_low = d->sample_rate / (2 * 80 * 30.0), normal_high = d->sample_rate / (2 * 80 * 24.0);
    double nearest = 1e300, half_c = 0, half_score = 0;
    for (int c = 0; c < tested; c++) {
        if (!(score[c] > 0 && score[c] >= 0.98 * chosen))
            continue;
        const double h = tested_half[c], off = h < normal_low ? normal_low / h : h > normal_high ? h / normal_high : 1.0;
        if (off < nearest * 0.999 || (off < nearest * 1.001 && h < half)) {
            nearest = off;
            half = h;
            half_c = tested_c[c];
            half_score = score[c];
        }
    }
    // A half-cell that the edges fit only loosely, or whose runs break the code for half the time, is no clock: the edges of a
    // detector too narrow for the noise or too wide for a high-passed line. A wider detector finds the clock soon after.
    if (half == 0 || half_c < 0.6 || half_score < 0.5)
        return search_failed(d, f, n);
    // Least squares on the edges near the grid: t = offset + m half.
    double offset;
    coherence(t, nt, half, &offset);
    double sm = 0, st = 0, smm = 0, smt = 0;
    int fit = 0;
    for (int i = 0; i < nt; i++) {
        const double m = std::round((t[i] - offset) / half);
        if (std::fabs(t[i] - offset - m * half) > half / 4)
            continue;
        sm += m;
        st += t[i];
        smm += m * m;
        smt += m * t[i];
        fit++;
    }
    const double den = fit * smm - sm * sm;
    if (2 * fit < nt || den <= 0)
        return search_failed(d, f, n);
    const double fitted = (fit * smt - sm * st) / den, fitted_offset = (st - fitted * sm) / fit;
    if (!(fitted >= d->half_min * 0.98 && fitted <= d->half_max * 1.02))
        return search_failed(d, f, n);
    // The grid points of one parity carry every cell's opening edge, those of the other only the middle edges of ones. Reading
    // starts at the first cell boundary on or after the oldest edge, or later, as the ring of values allows.
    int on_parity[2] = {0, 0};
    for (int i = 0; i < nt; i++) {
        const double m = std::round((t[i] - fitted_offset) / fitted);
        if (std::fabs(t[i] - fitted_offset - m * fitted) <= fitted / 4)
            on_parity[(int64_t)m & 1]++;
    }
    const double m0 = std::ceil((t[0] - fitted_offset) / fitted - 0.25);
    double start = newest + fitted_offset + m0 * fitted;
    if (on_parity[(int64_t)m0 & 1] < on_parity[((int64_t)m0 + 1) & 1])
        start += fitted;
    const double earliest = std::max((double)n - lock_reach, 0.0);
    if (start < earliest)
        start += std::ceil((earliest - start) / (2 * fitted)) * 2 * fitted;
    // A signal that starts with the stream may open its first cell within the first few values, before the narrowest step
    // detector can show an edge.
    const double opening = start - 2 * fitted * std::floor((start + 0.5) / (2 * fitted));
    if (opening <= d->finder[0].width + 2 && start - opening < 4.5 * fitted)
        start = std::max(0.0, opening);
    if (start + 2 * fitted > (double)n)
        return search_failed(d, f, n);

    // The runs between the edges from there on: the mean of each is the baseline plus or minus the amplitude. Three runs in a row
    // with a baseline that changes linearly give the amplitude; the median of those, then each run's baseline, at its centre.
    const double reach = std::min((double)n - 1, start + 8 * fitted);
    double amplitude = 0, base = integral(d, start, reach) / (reach - start);
    double centre[LTC_DECODER_EDGES], mean_of[LTC_DECODER_EDGES], amps[LTC_DECODER_EDGES];
    int sign[LTC_DECODER_EDGES], runs = 0, na = 0;
    for (uint64_t i = oldest; i + 1 < f->count; i++) {
        const double ta = f->edge[i & edge_mask], tb = f->edge[(i + 1) & edge_mask], len = tb - ta;
        if (ta < start - 0.5 || !((len > 0.7 * fitted && len < 1.3 * fitted) || (len > 1.6 * fitted && len < 2.4 * fitted)))
            continue;
        centre[runs] = (ta + tb) / 2;
        mean_of[runs] = integral(d, ta, tb) / len;
        sign[runs] = f->sign[i & edge_mask];
        runs++;
    }
    for (int i = 0; i + 2 < runs; i++) {
        // mean = b0 + b1 (centre - centre of the middle run) + sign amplitude, over three runs, by elimination
        double a[3][4];
        for (int r = 0; r < 3; r++) {
            a[r][0] = 1;
            a[r][1] = centre[i + r] - centre[i + 1];
            a[r][2] = sign[i + r];
            a[r][3] = mean_of[i + r];
        }
        bool ok = true;
        for (int c = 0; c < 3 && ok; c++) {
            int pivot = c;
            for (int r = c + 1; r < 3; r++)
                if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                    pivot = r;
            if (std::fabs(a[pivot][c]) < 1e-9) {
                ok = false;
                break;
            }
            for (int q = 0; q < 4; q++)
                std::swap(a[c][q], a[pivot][q]);
            for (int r = 0; r < 3; r++)
                if (r != c) {
                    const double k = a[r][c] / a[c][c];
                    for (int q = c; q < 4; q++)
                        a[r][q] -= k * a[c][q];
                }
        }
        if (ok && a[2][3] / a[2][2] > 0)
            amps[na++] = a[2][3] / a[2][2];
    }
    d->warm_count = 0;
    if (na >= 5) {
        std::nth_element(amps, amps + na / 2, amps + na);
        amplitude = amps[na / 2];
        for (int i = 0; i < runs; i++) {
            d->warm_at[i] = centre[i];
            d->warm_base[i] = mean_of[i] - sign[i] * amplitude;
        }
        d->warm_count = runs;
        if (runs >= 3)
            base = d->warm_base[0];
    } else {
        // No runs to tell: the mean distance from the mean over the first cells.
        const uint64_t i0 = (uint64_t)start + 1, i1 = std::max(i0 + 1, std::min((uint64_t)reach, n));
        double sum = 0, spread = 0;
        for (uint64_t i = i0; i < i1; i++)
            sum += d->value[i & value_mask];
        sum /= (double)(i1 - i0);
        for (uint64_t i = i0; i < i1; i++)
            spread += std::fabs(d->value[i & value_mask] - sum);
        amplitude = spread / (double)(i1 - i0);
    }
    lock(d, fitted, start, amplitude, base);
}

// Finder f looks at the positions after those it has looked at, up to the values fed: at position n, the step at the instant w
// values back (the sum of the w values after it less the sum of the w before). An edge is the largest step of a stretch above
// four tenths of the largest lately, opposite in direction to the edge before. Stops early, true, after an edge that calls for a
// search.
bool advance(ltc_decoder *d, ltc_edge_finder *f)
{
    const int32_t w = f->width;
    const uint32_t *sum = d->sum;
    auto step = [&](uint64_t at) {
        return (int32_t)(sum[(at + w) & value_mask] - sum[at & value_mask]) -
               (int32_t)(sum[at & value_mask] - sum[(at - w) & value_mask]);
    };
    const uint64_t end = d->sample_pos;
    uint64_t n = std::max<uint64_t>(f->scanned, 2 * (uint64_t)w + 1);
    float peak = f->peak;
    const float decay = f->decay;
    int32_t open_sign = f->open_sign, open_peak = f->open_peak, last_sign = f->last_sign;
    uint64_t open_at = f->open_at;
    bool due = false;
    while (n < end && !due) {
        n++;
        const uint64_t j = n - (uint64_t)w;
        const int32_t s = step(j), mag = s < 0 ? -s : s;
        peak = std::max((float)mag, peak * decay);
        if (peak > 2 * f->search_peak) { // steps twice as large as at the last fruitless search: a signal, perhaps; look again soon
            f->search_at = 0;
            f->gap = 0;
        }
        const int32_t sign = s > 0 ? 1 : -1;
        if (open_sign != 0) {
            if (sign == open_sign && mag > open_peak) {
                open_peak = mag;
                open_at = j;
            }
            if (sign != open_sign || (float)mag < 0.2f * peak) {
                f->edge_at[f->count & edge_mask] = open_at; // refined when a search needs it
                f->sign[f->count & edge_mask] = (int8_t)open_sign;
                f->size[f->count & edge_mask] = (float)open_peak;
                f->count++;
                last_sign = open_sign;
                open_sign = 0;
                due = f->count >= LTC_DECODER_EDGES / 2 + 1 && f->count - f->searched >= 16 && n >= f->search_at;
            }
        }
        if (open_sign == 0 && (float)mag > 0.4f * peak && sign != last_sign) {
            open_sign = sign;
            open_peak = mag;
            open_at = j;
        }
    }
    f->peak = peak;
    f->open_sign = open_sign;
    f->open_peak = open_peak;
    f->last_sign = last_sign;
    f->open_at = open_at;
    f->scanned = n;
    return due;
}

// The step detectors over the values fed; the search runs where they call for it, in order of position, until one finds the
// clock.
void scan(ltc_decoder *d)
{
    for (;;) {
        ltc_edge_finder *first = nullptr;
        for (ltc_edge_finder &f : d->finder) {
            if (!f.due && f.scanned < d->sample_pos)
                f.due = advance(d, &f);
            if (f.due && (!first || f.scanned < first->scanned))
                first = &f;
        }
        if (!first)
            return;
        first->due = 0;
        first->searched = first->count;
        search(d, first, first->scanned);
        if (d->locked) {
            d->scan_pos = first->scanned;
            return;
        }
    }
}

// ---- reading cells ----

// The baseline at position at from the runs seen while locking, through the three run centres nearest it; false past them.
bool warm_baseline(const ltc_decoder *d, double at, double *out)
{
    const int n = d->warm_count;
    if (n < 3 || at > d->warm_at[n - 1])
        return false;
    if (at < d->warm_at[0]) {
        *out = d->warm_base[0];
        return true;
    }
    int i = 1;
    while (i + 1 < n && d->warm_at[i] < at)
        i++;
    const int j = std::min(std::max(i, 1), n - 2);
    const double x0 = d->warm_at[j - 1], x1 = d->warm_at[j], x2 = d->warm_at[j + 1];
    const double l0 = (at - x1) * (at - x2) / ((x0 - x1) * (x0 - x2)), l1 = (at - x0) * (at - x2) / ((x1 - x0) * (x1 - x2)),
                 l2 = (at - x0) * (at - x1) / ((x2 - x0) * (x2 - x1));
    *out = l0 * d->warm_base[j - 1] + l1 * d->warm_base[j] + l2 * d->warm_base[j + 1];
    return true;
}

// The baselines of the next cell's halves: from the tracker in use, run on through the cell just read with what its halves showed
// of the baseline at its tentative levels (r1, r2, when have_cell), one and two half-cells on; or, while the runs seen at locking
// cover the next cell, from those.
void predict_next(ltc_decoder *d, double r1, double r2, bool have_cell)
{
    // The tracker's level one to four half-cells on, and how far each moves per unit of a correction one to three half-cells
    // before: the corrections by the newest cell's halves, in closed form.
    const int used = d->tracker_used;
    const double x0 = d->track[0][used], x1 = d->track[1][used], x2 = d->track[2][used], x3 = d->track[3][used];
    const double q1 = x0 + x1 + x2 * 0.5 + x3 * (1.0 / 6), q2 = x0 + 2 * x1 + 2 * x2 + x3 * (8.0 / 6);
    const double *c = tracker_moves[used];
    if (have_cell) {
        const double q3 = x0 + 3 * x1 + 4.5 * x2 + 4.5 * x3, q4 = x0 + 4 * x1 + 8 * x2 + x3 * (64.0 / 6);
        const double clip = std::max((double)d->track_clip[used], 0.5 * std::fabs(d->model[1]));
        const double ea = std::clamp(r1 - q1, -clip, clip), eb = std::clamp(r2 - q2 - c[1] * ea, -clip, clip);
        d->pred[0] = q3 + c[2] * ea + c[1] * eb;
        d->pred[1] = q4 + c[3] * ea + c[2] * eb;
    } else {
        d->pred[0] = q1;
        d->pred[1] = q2;
    }
    d->pred_follow = c[1]; // how far the second moves per unit the first half is off
    double w1, w2;
    d->pred_warm = warm_baseline(d, d->next + 0.5 * d->half, &w1) && warm_baseline(d, d->next + 1.5 * d->half, &w2);
    if (d->pred_warm) {
        d->pred[0] = w1;
        d->pred[1] = w2;
        d->pred_follow = 0;
    } else {
        d->warm_count = 0;
    }
}

// What the levels of the next (an), this (a) and the previous (ap) half-cell, each 1 or -1, add to a half-cell's mean beyond its
// baseline.
inline double modelled(const ltc_decoder *d, int an, int a, int ap)
{
    return d->model[0] * an + d->model[1] * a + d->model[2] * ap;
}

// The model learns from the two halves of a cell whose levels are settled (l1 and l2: the levels of the next, its own and the
// previous half-cell, each 1 or -1), by least squares with forgetting, in proportion to weight. Only the upper triangle of the
// symmetric sums is kept.
void learn_model(ltc_decoder *d, double y1, const int *l1, double y2, const int *l2, double weight)
{
    const double keep = 1 - 0.01 * weight, twice = keep * keep, first = keep * weight;
    double(&r)[3][3] = d->model_r;
    const double diagonal = first + weight;
    r[0][0] = twice * r[0][0] + diagonal;
    r[1][1] = twice * r[1][1] + diagonal;
    r[2][2] = twice * r[2][2] + diagonal;
    r[0][1] = twice * r[0][1] + first * (l1[0] * l1[1]) + weight * (l2[0] * l2[1]);
    r[0][2] = twice * r[0][2] + first * (l1[0] * l1[2]) + weight * (l2[0] * l2[2]);
    r[1][2] = twice * r[1][2] + first * (l1[1] * l1[2]) + weight * (l2[1] * l2[2]);
    for (int i = 0; i < 3; i++)
        d->model_v[i] = twice * d->model_v[i] + first * y1 * l1[i] + weight * y2 * l2[i];
}

// Solves the model's sums, with the weight of one half-cell drawing it towards no pre- or post-cursor and its present amplitude:
// the symmetric system by its adjugate.
void solve_model(ltc_decoder *d)
{
    const double(&r)[3][3] = d->model_r;
    const double a00 = r[0][0] + 1, a11 = r[1][1] + 1, a22 = r[2][2] + 1, a01 = r[0][1], a02 = r[0][2], a12 = r[1][2];
    const double v0 = d->model_v[0], v1 = d->model_v[1] + d->model[1], v2 = d->model_v[2];
    const double c00 = a11 * a22 - a12 * a12, c01 = a02 * a12 - a01 * a22, c02 = a01 * a12 - a02 * a11;
    const double c11 = a00 * a22 - a02 * a02, c12 = a01 * a02 - a00 * a12, c22 = a00 * a11 - a01 * a01;
    const double det = a00 * c00 + a01 * c01 + a02 * c02;
    if (!(std::fabs(det) >= 1e-9))
        return;
    const double inv = 1 / det;
    d->model[0] = (c00 * v0 + c01 * v1 + c02 * v2) * inv;
    d->model[1] = (c01 * v0 + c11 * v1 + c12 * v2) * inv;
    d->model[2] = (c02 * v0 + c12 * v1 + c22 * v2) * inv;
}

// Takes the clock found: cells of two half-cells of length half from start, with a first amplitude and baseline.
void lock(ltc_decoder *d, double half, double start, double amplitude, double base)
{
    d->locked = 1;
    d->half = half;
    d->next = start;
    d->cells = 0;
    d->metric[0] = d->metric[1] = 0;
    std::memset(d->path, 0, sizeof d->path);
    d->model[0] = d->model[2] = 0;
    d->model[1] = amplitude;
    std::memset(d->model_r, 0, sizeof d->model_r);
    std::memset(d->model_v, 0, sizeof d->model_v);
    d->edge_size = 0.8 * amplitude;
    d->miss_mean = d->miss_step = 0.01 * amplitude * amplitude;
    d->weight_mean = d->weight_step = 1 / std::max(d->miss_mean, 1e-12);
    d->ref_mean = 0.05 * amplitude * amplitude;
    d->ref_step = 0.05 * d->edge_size * d->edge_size;
    d->ref_count = 1;
    d->step_power[0] = d->step_power[1] = 0;
    d->outliers = 0;
    double slope = 0;
    if (d->warm_count >= 3)
        slope = (d->warm_base[1] - d->warm_base[0]) / (d->warm_at[1] - d->warm_at[0]) * half;
    for (int i = 0; i < 4; i++) {
        d->track[0][i] = base;
        d->track[1][i] = slope;
        d->track[2][i] = d->track[3][i] = 0;
        d->track_miss[i] = 0.04 * amplitude * amplitude;
        d->track_clip[i] = 0;
    }
    d->tracker_used = 0;
    d->restart = d->bits_in;
    d->last_kept = d->bits_in;
    d->lock_bits = d->bits_in;
    d->sync_seen = 0;
    d->frame_seen = 0;
    predict_next(d, base, base, false);
}

// Drops the clock; the search starts afresh from value at on (edges from before the lock lie far back).
void unlock(ltc_decoder *d, uint64_t at)
{
    d->locked = 0;
    d->scan_pos = std::max(d->scan_pos, at);
    for (ltc_edge_finder &f : d->finder) {
        f.count = 0;
        f.searched = 0;
        f.open_sign = 0;
        f.last_sign = 0;
        f.peak = 0;
        f.gap = 0;
        f.search_at = 0;
        f.search_peak = 0;
        f.due = 0;
        f.scanned = d->scan_pos;
    }
}

// What cell c showed against the levels it has on a path: a1 and a2 its halves', a0 the one before it, a3 the one after (taken as
// the opposite of a2: a transition opens every cell). e: how far each half's mean lies from its baseline and the model; f: how
// far the steps at its opening and middle boundaries lie from those the levels make.
struct misses {
    double e1, e2, f0, f1;
};

inline misses cell_misses(const ltc_decoder *d, const ltc_cell &c, int a0, int a1, int a2)
{
    misses m;
    m.e1 = c.mean[0] - c.base[0] - modelled(d, a2, a1, a0);
    m.e2 = c.mean[1] - c.base[1] - c.follow * m.e1 - modelled(d, -a2, a2, a1);
    m.f0 = c.step[0] - d->edge_size * (a1 - a0);
    m.f1 = c.step[1] - d->edge_size * (a2 - a1);
    return m;
}

// One step of a trellis over cell c: each state's best predecessor and register, from metrics q and registers r, with the
// weights of the misses of means and steps. Returns the better new state; margins and predecessors go to from and margin when
// they are not null.
int trellis_step(const ltc_decoder *d, const ltc_cell &c, double w_mean, double w_step, double *q, uint64_t (*r)[2],
                 uint8_t *from, float *margin)
{
    // From state s (the level the last half-cell ended on, 1 or -1) the cell's first half is -s, its second (the new state a2) -s
    // for a 0 and s for a 1. The misses of cell_misses for the four pairs (a2, s), written out:
    //   e1 = shown1 - m0 a2 - (m2 - m1) s, e2 = shown2 - follow e1 - (m1 - m0) a2 + m2 s, f0 = step0 + 2 edge s,
    //   f1 = step1 - edge (a2 + s).
    const double m0 = d->model[0], m1 = d->model[1], m2 = d->model[2], edge = d->edge_size;
    const double shown1 = c.mean[0] - c.base[0], shown2 = c.mean[1] - c.base[1], follow = c.follow;
    const double q21 = m2 - m1, q10 = m1 - m0;
    const double e1_hh = shown1 - m0 - q21, e1_hl = shown1 - m0 + q21, e1_lh = shown1 + m0 - q21, e1_ll = shown1 + m0 + q21;
    const double e2_hh = shown2 - follow * e1_hh - q10 + m2, e2_hl = shown2 - follow * e1_hl - q10 - m2,
                 e2_lh = shown2 - follow * e1_lh + q10 + m2, e2_ll = shown2 - follow * e1_ll + q10 - m2;
    const double f0_h = c.step[0] + 2 * edge, f0_l = c.step[0] - 2 * edge, f1_hh = c.step[1] - 2 * edge, f1_mixed = c.step[1],
                 f1_ll = c.step[1] + 2 * edge;
    // Into state high (a2 = 1): a 1 from high (s = 1) or a 0 from low; into low: a 1 from low or a 0 from high.
    const double high_one = q[1] + (e1_hh * e1_hh + e2_hh * e2_hh) * w_mean + (f0_h * f0_h + f1_hh * f1_hh) * w_step;
    const double high_zero = q[0] + (e1_hl * e1_hl + e2_hl * e2_hl) * w_mean + (f0_l * f0_l + f1_mixed * f1_mixed) * w_step;
    const double low_one = q[0] + (e1_ll * e1_ll + e2_ll * e2_ll) * w_mean + (f0_l * f0_l + f1_ll * f1_ll) * w_step;
    const double low_zero = q[1] + (e1_lh * e1_lh + e2_lh * e2_lh) * w_mean + (f0_h * f0_h + f1_mixed * f1_mixed) * w_step;
    const bool high_bit = high_one < high_zero, low_bit = low_one < low_zero;
    const double high = high_bit ? high_one : high_zero, low = low_bit ? low_one : low_zero;
    // The state each came from: high from high for a 1, low from high for a 0.
    const int high_from = high_bit ? 1 : 0, low_from = low_bit ? 0 : 1;
    if (from)
        *from = (uint8_t)(low_from | (high_from << 1));
    if (margin) {
        margin[0] = (float)std::fabs(low_one - low_zero);
        margin[1] = (float)std::fabs(high_one - high_zero);
    }
    const uint64_t low_lo = r[low_from][0], low_hi = r[low_from][1], high_lo = r[high_from][0], high_hi = r[high_from][1];
    r[0][0] = (low_lo >> 1) | ((low_hi & 1) << 63);
    r[0][1] = (low_hi >> 1) | ((uint64_t)low_bit << 15);
    r[1][0] = (high_lo >> 1) | ((high_hi & 1) << 63);
    r[1][1] = (high_hi >> 1) | ((uint64_t)high_bit << 15);
    const double least = std::min(low, high);
    q[0] = low - least;
    q[1] = high - least;
    return high < low ? 1 : 0;
}

// The newest 96 cells read again with the model and weights as they are now; true when the best path's register comes out as the
// one given (or too few cells were read to tell).
bool reads_the_same(const ltc_decoder *d, const uint64_t *reg)
{
    const uint64_t cells = std::min<uint64_t>(d->cells, 96);
    const double w_mean = 1.0 / std::max(d->miss_mean, 1e-12), w_step = 1.0 / std::max(d->miss_step, 1e-12);
    double q[2] = {0, 0};
    uint64_t r[2][2] = {{0, 0}, {0, 0}};
    int best = 0;
    for (uint64_t i = d->cells - cells; i < d->cells; i++)
        best = trellis_step(d, d->cell[i & cell_mask], w_mean, w_step, q, r, nullptr, nullptr);
    return r[best][0] == reg[0] && r[best][1] == reg[1];
}

void finish_report(ltc_decoder *d, bool force);

// After cell t1 closed at end: a sync word at either end of the best path's register, 80 bits or more after the last frame or
// restart, is a frame. It is checked and, when kept, waits for the values that show its closing edge.
void frame_found(ltc_decoder *d, int best, double end)
{
    const uint64_t *reg = d->path[best];
    const bool forward = (uint16_t)reg[1] == sync_forward;
    if (!forward && (uint16_t)reg[0] != sync_reversed)
        return;
    const bool reverse = !forward;
    d->sync_seen = 1;
    if (d->bits_in - d->restart < 80)
        return;
    d->restart = d->bits_in;

    // The frame's cells along the path, newest first: the smallest margin of a choice, and the worst miss against what the line
    // has shown.
    double residue[80][2], margin = 1e300, damage = 0;
    const double floor_mean = std::max(d->ref_mean, d->model[1] * d->model[1] / 36),
                 floor_step = std::max(d->ref_step, d->edge_size * d->edge_size / 36);
    int state = best;
    for (int i = 0; i < 80; i++) {
        const ltc_cell &c = d->cell[(d->cells - 1 - i) & cell_mask];
        const int s = (c.from >> state) & 1 ? 1 : -1, a2 = state ? 1 : -1;
        const misses x = cell_misses(d, c, s, -s, a2);
        residue[i][0] = x.e1;
        residue[i][1] = x.e2;
        margin = std::min(margin, (double)c.margin[state]);
        damage = std::max({damage, x.e1 * x.e1 / floor_mean, x.e2 * x.e2 / floor_mean, x.f0 * x.f0 / floor_step,
                           x.f1 * x.f1 / floor_step});
        state = s > 0;
    }
    // Reading again costs as much as the cells themselves: it is done while the model is young and for frames whose weakest
    // decision is not far clear of the noise, the ones a model learned since could change.
    // A frame whose first cell opened with the stream had no level before that cell to read it against: it is taken only from a
    // line that keeps its levels (a half-cell's mean owes little to its neighbours), where that level does not matter.
    const bool unseen_before = d->cell[(d->cells - 80) & cell_mask].opens_stream &&
                               std::fabs(d->model[0]) + std::fabs(d->model[2]) > 0.25 * std::fabs(d->model[1]);
    const bool confident = margin / 2 >= 12 && damage < 36 && !unseen_before &&
                           ((d->cells >= 1000 && margin / 2 >= 200) || reads_the_same(d, reg));

    uint8_t bits[10], f[10];
    register_bytes(reg, bits);
    if (reverse)
        reverse_bits(bits, f);
    else
        std::memcpy(f, bits, 10);
    // True when a 1 among the frame's free bits (all its bits when all is set) has a half the model does not explain: a sudden
    // polarity flip in the middle of a 0 also reads as a 1.
    auto damaged_one = [&](bool all) {
        // A half off by a quarter of the amplitude or more: its middle edge an eighth of a half-cell or more off the clock's.
        const double limit = std::max(25 * d->ref_mean, 0.0625 * d->model[1] * d->model[1]);
        for (int k = 0; k < 80; k++) {
            if (!((bits[k / 8] >> (k % 8)) & 1))
                continue;
            const int frame_bit = reverse ? 79 - k : k;
            const bool free_bit = frame_bit < 64 && ((free_bits[frame_bit / 8] >> (frame_bit % 8)) & 1);
            const double *e = residue[79 - k];
            if ((all || free_bit) && (e[0] * e[0] > limit || e[1] * e[1] > limit))
                return true;
        }
        return false;
    };

    const bool adjacent = d->last_bits_in != 0 && d->bits_in - d->last_bits_in == 80 && d->last_reverse == (reverse ? 1 : 0);
    bool keep = confident;
    const bool even = even_parity(f);
    if (keep)
        d->since_odd = even ? (uint8_t)(d->since_odd + (d->since_odd < 255)) : 0;
    if (!keep) {
        // Bits not clearly decided, a cell far off the line, or bits that read otherwise with what the line has shown since.
    } else if (even) {
        d->parity_score += d->parity_score < parity_score_max ? 1 : 0;
        d->odd_dropped = 0;
    } else if (d->parity_score < parity_learned) {
        d->parity_score -= d->parity_score > parity_odd_cost ? parity_odd_cost : d->parity_score;
    } else if (d->odd_dropped && adjacent && continues(d->last_bits, f, reverse)) {
        d->parity_score = 0; // a second odd frame in a row that continues the first: the source no longer keeps the bit
        d->odd_dropped = 0;
    } else {
        keep = false; // a bit went wrong in a frame of a source that keeps the phase-correction bit
        d->odd_dropped = 1;
        d->parity_score -= parity_odd_cost;
    }
    // Without the phase-correction bit a bit gone wrong (a polarity flip) leaves the frame whole, so the frame is held to the ones
    // before it. Within an unbroken stream it must continue the count, or repeat the frame before (a generator holding its time),
    // and keep the steady flags; one that does not is held back and not remembered, so that the next frame, when the source did
    // jump, is taken as it comes. Once the source has shown that it leaves the bit to chance (an odd frame among the last
    // parity_learned), free bits that stayed the same over the last free_bits_steady frames must not change: a frame that changes
    // them is held back but remembered, so that the next frame confirms a real change; and a 1 with a half the model does not
    // explain among the bits not held to the frame before (the free bits when they changed, all bits when the stream broke)
    // drops the frame.
    bool remember = confident;
    const bool same_free = d->last_bits_in != 0 && same_bits(d->last_bits, f, free_bits);
    if (keep && d->parity_score < parity_learned) {
        const bool chance = d->since_odd < parity_learned;
        if (adjacent && !(continues(d->last_bits, f, reverse, steady_flags) || repeats(d->last_bits, f))) {
            keep = false;
            remember = false;
        } else if (chance && d->free_same >= free_bits_steady && !same_free) {
            keep = false;
        } else if (chance && !(adjacent && same_free) && damaged_one(!adjacent)) {
            keep = false;
        }
    }
    if (remember)
        d->free_same = same_free ? (uint8_t)(d->free_same + (d->free_same < 255)) : 0;
    if (keep) {
        if (d->pending)
            finish_report(d, true);
        ltc_frame_info &r = d->report;
        std::memset(&r, 0, sizeof r);
        r.timecode = pack_timecode(f);
        r.user_bits = user_bits_of(f);
        std::memcpy(r.frame_bits, f, 10);
        r.reverse = reverse ? 1 : 0;
        r.drop_frame = (f[1] >> 2) & 1;
        r.color_frame = (f[1] >> 3) & 1;
        const double start = d->cell[(d->cells - 80) & cell_mask].start;
        r.fps_code = rate_of(d, f, reverse, adjacent, d->sample_rate / (end - start));
        // The edges of the frame's last cells, for the closing edge: every cell's opening edge, and the middle edge of a 1.
        d->pending = 1;
        d->pending_follows = d->reported_bits != 0 && d->bits_in - d->reported_bits == 80;
        d->pending_bits = d->bits_in;
        d->pending_end = end;
        d->pending_start = start;
        d->pending_half = d->half;
        d->pending_level = best ? 1 : -1;
        d->pending_due = (uint64_t)end + 2;
        // The levels either side of the closing edge, from before it: the last half-cell and the newest one of the other level
        // (the first half of a 1, else the second half of the cell before), each against the baseline the trackers saw there,
        // and the baseline carried on to the edge.
        {
            const ltc_cell &c = d->cell[(d->cells - 1) & cell_mask];
            const double h = d->half, b2 = c.base[1] + c.follow * residue[0][0];
            const bool one = ((c.from >> best) & 1) == best; // the level before it is the level it ends on
            double bx, x_at;
            if (one) {
                bx = c.base[0];
                x_at = c.start + 0.25 * h;
            } else {
                const ltc_cell &p = d->cell[(d->cells - 2) & cell_mask];
                bx = p.base[1] + p.follow * residue[1][0];
                x_at = c.start - 0.75 * h;
            }
            d->pending_other_at = x_at;
            d->pending_other_base = bx;
            d->pending_last_base = b2;
            d->pending_edge_baseline = b2 + (b2 - bx) * 0.5 * h / (end - 0.5 * h - (x_at + 0.25 * h));
        }
        int n = 0, quiet = 0;
        state = best;
        for (int i = 0; i < LTC_DECODER_FIT_CELLS; i++) {
            const ltc_cell &c = d->cell[(d->cells - 1 - i) & cell_mask];
            const int s = (c.from >> state) & 1 ? 1 : -1, a2 = state ? 1 : -1;
            d->pending_edge_at[n] = c.start;
            d->pending_edge_level[n] = (int8_t)s;
            d->pending_edge_base[n] = (float)c.base[0];
            n++;
            if (a2 != s)
                d->pending_quiet[quiet++] = c.start + d->half; // the middle of a 0, far from any edge
            if (a2 == s) {
                const double stop = i == 0 ? end : d->cell[(d->cells - i) & cell_mask].start;
                d->pending_edge_at[n] = (c.start + stop) / 2;
                d->pending_edge_level[n] = (int8_t)-s;
                d->pending_edge_base[n] = (float)(c.base[0] + c.base[1] + c.follow * residue[i][0]) / 2;
                n++;
            }
            state = s > 0;
        }
        d->pending_edges = n;
        d->pending_quiet_count = quiet;
        d->last_kept = d->bits_in;
        d->frame_seen = 1;
        d->failed_half = 0;
    }
    if (remember) {
        std::memcpy(d->last_bits, f, 10);
        d->last_bits_in = d->bits_in;
        d->last_reverse = reverse ? 1 : 0;
    }
}

// Reads the cell that opens at d->next, which the values fed cover.
void read_cell(ltc_decoder *d)
{
    const double half = d->half, t0 = d->next, tm = t0 + half, t1 = tm + half;
    const double w = std::max(1.0, (double)(int)(half / 6 + 0.5)), wt = std::max(1.0, (double)(int)(half / 4 + 0.5)), hw = wt / 2;
    // Running sums at fractional positions, counted from a whole position before all of them. A cell that opens within a few
    // values of the stream's start has too little before it: its opening step is taken as the edge a cell opens with, and tells
    // the clock nothing.
    const double look_back = std::max(w, 3 * hw);
    const bool first = t0 < look_back + 1;
    const uint32_t ref = d->sum[first ? 0 : (uint64_t)(int64_t)(t0 - look_back) & value_mask];
    auto at = [&](double t) {
        const int64_t i = (int64_t)t;
        return (double)(int32_t)(d->sum[i & value_mask] - ref) + (t - (double)i) * d->value[i & value_mask];
    };
    const double s0 = at(t0), sm = at(tm), s1 = at(t1), s0_after = at(t0 + w), sm_before = at(tm - w), sm_after = at(tm + w);
    const double s0_before = first ? s0 - (2 * d->pred[0] * w - (s0_after - s0)) : at(t0 - w);
    const double late_less_early = first ? 0 : at(t0 + 3 * hw) - 3 * at(t0 + hw) + 3 * at(t0 - hw) - at(t0 - 3 * hw);
    const uint64_t slot = d->cells & cell_mask;
    ltc_cell &c = d->cell[slot];
    c.start = t0;
    const double per_half = 1 / half, per_w = 1 / w;
    c.mean[0] = (float)((sm - s0) * per_half);
    c.mean[1] = (float)((s1 - sm) * per_half);
    c.step[0] = (float)((s0_after - 2 * s0 + s0_before) * per_w);
    c.step[1] = (float)((sm_after - 2 * sm + sm_before) * per_w);
    c.base[0] = (float)d->pred[0];
    c.base[1] = (float)d->pred[1];
    c.follow = (float)d->pred_follow;
    c.warm = d->pred_warm;
    c.opens_stream = first;

    const int best = trellis_step(d, c, d->weight_mean, d->weight_step, d->metric, d->path, &c.from, c.margin);

    // The cell's tentative levels on the best path, and how far it missed them.
    const int a2 = best ? 1 : -1, s = (c.from >> best) & 1 ? 1 : -1;
    const misses x = cell_misses(d, c, s, -s, a2);
    const double miss_mean = 0.5 * (x.e1 * x.e1 + x.e2 * x.e2), miss_step = 0.5 * (x.f0 * x.f0 + x.f1 * x.f1);
    // The weights of the cell after next: from the misses before this cell's, so that they need not wait for its decision.
    d->weight_mean = 1 / std::max(d->miss_mean, 1e-12);
    d->weight_step = 1 / std::max(d->miss_step, 1e-12);
    d->miss_mean += 0.02 * (std::min(miss_mean, 16 * d->miss_mean) - d->miss_mean);
    d->miss_step += 0.02 * (std::min(miss_step, 16 * d->miss_step) - d->miss_step);
    // A cell far off what the line has shown (a dropout, a flip) teaches nothing; many in a row mean the line changed. What the
    // line has shown is the mean of the misses over the last 250 cells or so, each counted as at most 25 times that mean.
    const double limit_mean = std::max(16 * d->ref_mean, d->model[1] * d->model[1]);
    const double limit_step = 16 * std::max(d->ref_step, 0.01 * d->edge_size * d->edge_size);
    c.outlier = d->cells > 8 && (x.e1 * x.e1 > limit_mean || x.e2 * x.e2 > limit_mean || x.f0 * x.f0 > limit_step ||
                                 x.f1 * x.f1 > limit_step);
    d->outliers = c.outlier ? d->outliers + 1 : 0;
    const double share = d->ref_count < 250 ? 1 / ++d->ref_count : 1.0 / 250;
    d->ref_mean += (std::min(miss_mean, 25 * d->ref_mean) - d->ref_mean) * share;
    d->ref_step += (std::min(miss_step, 25 * d->ref_step) - d->ref_step) * share;
    // The cell before is settled by this one: the baseline trackers, the model and the size of an edge learn from it.
    if (d->cells >= 1) {
        const ltc_cell &p = d->cell[(slot - 1) & cell_mask];
        const int ps = (p.from >> (s > 0)) & 1 ? 1 : -1; // the level before it on this path
        const int pa0 = ps, pa1 = -ps, pa2 = s;
        const double shown1 = p.mean[0] - modelled(d, pa2, pa1, pa0), shown2 = p.mean[1] - modelled(d, -pa2, pa2, pa1);
        const float least_clip = p.warm ? 0 : (float)(0.5 * std::fabs(d->model[1]));
        trackers_update(d, (float)shown1, (float)shown2, !p.warm, least_clip);
        int used = d->tracker_used;
        for (int i = 0; i < 4; i++)
            if (d->track_miss[i] < d->track_miss[used] * 0.8f)
                used = i;
        d->tracker_used = used;
        const double least = d->track_miss[used];
        if (!p.warm)
            for (int i = 0; i < 4; i++)
                if (d->track_miss[i] > 25 * least + 0.01 * d->model[1] * d->model[1]) { // far off: follow the best again
                    for (int k = 0; k < 4; k++)
                        d->track[k][i] = d->track[k][used];
                    d->track_miss[i] = 4 * least + 0.0025 * d->model[1] * d->model[1];
                }
        const bool teach = !p.outlier && !c.outlier;
        if (teach && !p.warm) {
            // A baseline the slowest tracker cannot follow (hum) would leak into the model: it learns the less.
            const double busy = std::max(0.0, d->track_miss[0] - least);
            const double quiet = 0.0025 * d->model[1] * d->model[1] + 1e-9, weight = quiet / (quiet + busy);
            const int l1[3] = {pa2, pa1, pa0}, l2[3] = {-pa2, pa2, pa1};
            const double e1 = p.mean[0] - p.base[0] - modelled(d, pa2, pa1, pa0);
            learn_model(d, p.mean[0] - p.base[0], l1, p.mean[1] - p.base[1] - p.follow * e1, l2, weight);
            if (d->cells < 64 || (d->cells & 3) == 0) // the model changes slowly once learned
                solve_model(d);
        }
        if (teach) {
            d->edge_size += 0.02 * (0.5 * pa1 * p.step[0] - d->edge_size);
            if (pa2 != pa1)
                d->edge_size += 0.02 * (0.5 * pa2 * p.step[1] - d->edge_size);
        }
    }
    // The cell phase: a cell always opens with a transition, its middle only for a 1.
    d->step_power[0] += 0.01 * (c.step[0] * c.step[0] - d->step_power[0]);
    d->step_power[1] += 0.01 * (c.step[1] * c.step[1] - d->step_power[1]);
    // The clock, a second-order loop on where the cell's opening edge lies: the step half a window early against the step half a
    // window late. Their difference is four times the edge's offset times the size of a step per unit of level.
    double offset = 0;
    if (!c.outlier) {
        offset = std::clamp(-s * late_less_early / (4 * std::max(d->edge_size, 1e-9)), -hw, hw);
    }
    d->next = t1 + 0.08 * offset;
    d->half = std::clamp(d->half + 0.002 * offset, d->half_min, d->half_max);
    d->cells++;
    d->bits_in++;
    frame_found(d, best, t1);
    predict_next(d, x.e1 + c.base[0], x.e2 + c.base[1] + c.follow * x.e1, true);
    if (d->cells > 48 && d->step_power[1] > 2 * d->step_power[0]) {
        // The cells open at the middles of the signal's: move on by half a cell.
        d->next += d->half;
        std::swap(d->step_power[0], d->step_power[1]);
        d->restart = d->bits_in;
        d->lock_bits = d->bits_in; // a sync word is awaited from here
        predict_next(d, c.base[1], c.base[1], false);
    }
    // 80 equal bits in a row, which no frame holds: zeros come from a half-cell half the signal's, ones from one twice it.
    const uint64_t *r = d->path[best];
    if (d->bits_in - d->restart >= equal_run_max && (r[0] == 0 || r[0] == ~0ull) && r[1] == (r[0] & 0xFFFF)) {
        d->half = std::clamp(d->half * (r[0] == 0 ? 2 : 0.5), d->half_min, d->half_max);
        d->restart = d->bits_in;
    }
    // No sync word soon after locking, no frame for five frames' worth of bits, or a long run of far-off cells: the clock is not
    // the line's (a half-cell that gave no frame at all is not taken again at once).
    if (d->bits_in - d->last_kept > 400 || (!d->sync_seen && d->bits_in - d->lock_bits > 200) || d->outliers > 80) {
        d->failed_half = d->frame_seen ? 0 : d->half;
        unlock(d, (uint64_t)t1 + 1);
    }
}

// ---- the closing edge ----

// Where the decision values near position t cross twice the baseline base, leaving level (1 high, -1 low): the crossing nearest t
// from reach before it up to the instant last, interpolated, with the decision values' change per value there. False when there
// is none.
bool crossing(const ltc_decoder *d, double t, int level, double base, double reach, double last, double *where, double *slope)
{
    const double middle = 2 * base;
    const uint64_t low = (uint64_t)std::max(2.0, std::floor(t - reach)), high = (uint64_t)std::max(0.0, std::floor(last)) + 1;
    double nearest = 1e300;
    double before = (decision_value(d, low - 1) - middle) * level;
    for (uint64_t i = low; i < high; i++) {
        const double after = (decision_value(d, i) - middle) * level;
        if (before >= 0 && after < 0) {
            const double c = (double)(i - 1) + before / (before - after);
            if (std::fabs(c - t) < nearest) {
                nearest = std::fabs(c - t);
                *where = c;
                *slope = before - after;
            }
        }
        before = after;
    }
    return nearest < 1e300;
}

// Reports the pending frame once the values fed show its closing edge (or now, when forced): finds the edge and calls the frame
// function.
void finish_report(ltc_decoder *d, bool force)
{
    const double half = d->pending_half, end = d->pending_end;
    // The baseline at the edge: half way between the levels either side of it, each the mean of the middle half of a half-cell,
    // taken against the baseline the trackers saw there and carried to the edge.
    const double level_last = integral(d, end - 0.75 * half, end - 0.25 * half) / (0.5 * half),
                 level_other = integral(d, d->pending_other_at, d->pending_other_at + 0.5 * half) / (0.5 * half);
    // The baseline's drift between their middles and the edge counts only where it is more than a tenth of the amplitude (hum);
    // otherwise the two levels alone place the edge, as exactly as a clean signal allows.
    double drift = d->pending_edge_baseline - 0.5 * (d->pending_last_base + d->pending_other_base);
    if (std::fabs(drift) < 0.1 * std::fabs(d->model[1]))
        drift = 0;
    const double base = 0.5 * (level_last + level_other) + drift;
    // The crossing nearest the clock's boundary among the values fed: until one shows, the report waits a value more, up to half
    // a half-cell past the boundary.
    double edge = end, own_slope = 0;
    const double limit = std::min(end + half / 2, (double)d->pending_due - 1);
    const bool found = crossing(d, end, d->pending_level, base, half / 2, limit, &edge, &own_slope);
    if (!found && !force && (double)d->pending_due < end + half / 2 + 1) {
        d->pending_due++;
        return;
    }
    d->pending = 0;
    // The offsets from the clock of the frame's last edges of the same direction, and the values' slopes there.
    double sum = 0, square = 0, slopes = 0;
    int count = 0;
    for (int i = 0; i < d->pending_edges; i++) {
        const double at = d->pending_edge_at[i];
        double c, slope;
        if (d->pending_edge_level[i] == d->pending_level &&
            crossing(d, at, d->pending_level, d->pending_edge_base[i], half / 2, at + half / 2, &c, &slope)) {
            sum += c - at;
            square += (c - at) * (c - at);
            slopes += slope * slope;
            count++;
        }
    }
    // The values' noise, from second differences in the middles of 0s, far from any edge, where the signal is smooth.
    constexpr int max_diffs = 256;
    float diffs[max_diffs];
    int n = 0;
    for (int i = 0; i < d->pending_quiet_count && n < max_diffs; i++) {
        const uint64_t a = (uint64_t)std::ceil(d->pending_quiet[i] - 0.3 * half),
                       z = (uint64_t)std::floor(d->pending_quiet[i] + 0.3 * half);
        for (uint64_t j = a; j <= z && n < max_diffs; j++)
            diffs[n++] = (float)std::fabs((double)d->value[(j + 1) & value_mask] - 2.0 * d->value[j & value_mask] +
                                          d->value[(j - 1) & value_mask]);
    }
    if (count >= 4 && n > 8 && own_slope > 0) {
        std::nth_element(diffs, diffs + n / 2, diffs + n);
        const double sd = diffs[n / 2] / 0.6745 / std::sqrt(6.0);
        const double mean = sum / count, spread = std::max(0.0, square / count - mean * mean);
        // Over the last eight frames or so: the noise, and the spread of the edges' offsets. That spread is a crossing's own
        // (between decision values y0 and y1 = y0 - s, crossing at y0 / s, the noise of two values moves it by 2 (1 - f + f^2)
        // times the values' variance over s^2, 5/3 on average over where it falls) plus how far the edges' offsets differ beyond
        // it (a source whose edges are not evenly spaced), which the mean of the others shares in part and the closing edge has
        // in full.
        d->edge_frames += d->edge_frames < 8 ? 1 : 0;
        d->edge_noise += (sd * sd - d->edge_noise) / d->edge_frames;
        d->edge_spread += (spread - d->edge_spread) / d->edge_frames;
        const double own = 5.0 / 3.0 * d->edge_noise / (slopes / count);
        const double beyond = std::max(0.04 * 0.04, d->edge_spread - own);
        const double w_others = 1 / ((own + beyond) / count + beyond);
        if (own > 1e-6) // else the edge's own crossing is as good as exact
            edge = end + ((edge - end) / own + mean * w_others) / (1 / own + w_others);
    }
    ltc_frame_info &r = d->report;
    // An edge that lies on a value's start within rounding counts as there: the second value after it is the one after next.
    r.end_pos = (uint64_t)std::floor(edge + 1e-6) + 2;
    r.end_edge = std::max(edge, (double)(r.end_pos - 2));
    // A frame that follows the one reported before opens at that one's closing edge.
    r.start_pos = d->pending_follows ? d->reported_end : (uint64_t)std::floor(d->pending_start + (edge - end) + 1e-6) + 2;
    d->reported_end = r.end_pos;
    d->reported_bits = d->pending_bits;
    r.samples_per_bit = (double)(r.end_pos - r.start_pos) / 80.0;
    if (d->on_frame) {
        d->reporting = 1;
        d->on_frame(r.end_pos, r.timecode, d->user);
        d->reporting = 0;
    }
}

// ---- taking values ----

// Catches up with the values fed: reads the cells they cover while a clock is held, looks for one otherwise, and reports a frame
// once the values show its closing edge.
void catch_up(ltc_decoder *d)
{
    for (;;) {
        if (d->pending && d->sample_pos >= d->pending_due)
            finish_report(d, false);
        if (d->locked) {
            if (d->sample_pos < (uint64_t)(d->next + 2 * d->half) + 1)
                break;
            read_cell(d);
        } else {
            scan(d);
            if (!d->locked)
                break;
        }
    }
}

// Follows where the newest values' sign began, looking back over the values not looked at before.
void follow_sign(ltc_decoder *d)
{
    const uint64_t n = d->sample_pos;
    if (n == 0)
        return;
    const bool positive = d->value[(n - 1) & value_mask] >= 0;
    if (d->sign_seen < d->scan_pos) { // the clock was held since: the run counts from where it was lost at most
        d->sign_seen = d->scan_pos;
        d->sign_from = d->scan_pos;
    }
    const uint64_t lower = std::max<uint64_t>(d->sign_seen, 1);
    uint64_t i = n - 1;
    while (i >= lower && (d->value[(i - 1) & value_mask] >= 0) == positive)
        i--;
    if (i >= lower)
        d->sign_from = i; // the value before has the other sign
    else if (d->sign_seen == 0)
        d->sign_from = 0; // all the values so far
    d->sign_seen = n;     // otherwise the run goes on from before
}

// The public view of the decoder as of the values fed.
void show_state(ltc_decoder *d)
{
    const uint64_t n = d->sample_pos;
    const int best = d->metric[1] < d->metric[0] ? 1 : 0;
    register_bytes(d->path[best], d->frame_bits);
    uint64_t run;
    if (d->locked) {
        d->polarity = best;
        d->bit_count = (int32_t)std::min<uint64_t>(d->bits_in - d->restart, 80);
        const double opened = std::floor(d->next);
        run = (double)n > opened ? n - (uint64_t)opened : 0;
        d->half_pending = (double)n > d->next + d->half ? 1 : 0;
    } else {
        d->polarity = n > 0 && d->value[(n - 1) & value_mask] >= 0 ? 1 : 0;
        d->bit_count = 0;
        run = n - d->sign_from;
        d->half_pending = 0;
    }
    d->run_length = (int32_t)std::min<uint64_t>(run, LTC_DECODER_RUN_LENGTH_MAX);
}

// Takes n values: appends them to the ring with their running sums, in batches the decoder catches up with in turn.
int take_values(ltc_decoder *d, const int16_t *v, size_t n)
{
    while (n > 0) {
        // A batch that neither wraps the ring of values nor, one place on, that of the running sums.
        const uint64_t p = d->sample_pos, at = p & value_mask;
        size_t k = n < take_block ? n : take_block;
        if (at + 1 == LTC_DECODER_VALUES) {
            k = 1;
            d->value[at] = v[0];
            d->sum[0] = d->sum[at] + (uint32_t)(int32_t)v[0];
        } else {
            k = std::min<size_t>(k, LTC_DECODER_VALUES - 1 - at);
            std::memcpy(d->value + at, v, k * sizeof *v);
            uint32_t s = d->sum[at], *sum = d->sum + at + 1;
            size_t i = 0;
#if defined(LTC_DECODER_SSE2)
            // Four at a time: the running sums within the four by two shifted adds, then the sum before them added.
            __m128i carry = _mm_set1_epi32((int32_t)s);
            for (; i + 4 <= k; i += 4) {
                int64_t four;
                std::memcpy(&four, v + i, sizeof four);
                const __m128i x = _mm_loadl_epi64((const __m128i *)&four);
                __m128i y = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16); // sign-extended to 32 bits
                y = _mm_add_epi32(y, _mm_slli_si128(y, 4));
                y = _mm_add_epi32(y, _mm_slli_si128(y, 8));
                y = _mm_add_epi32(y, carry);
                _mm_storeu_si128((__m128i *)(sum + i), y);
                carry = _mm_shuffle_epi32(y, 0xFF);
            }
            s = (uint32_t)_mm_cvtsi128_si32(carry);
#endif
            for (; i < k; i++) {
                s += (uint32_t)(int32_t)v[i];
                sum[i] = s;
            }
        }
        d->sample_pos = p + k;
        if (!d->locked)
            follow_sign(d);
        catch_up(d);
        v += k;
        n -= k;
    }
    show_state(d);
    return 0;
}

// ---- the median filter ----

// The filter counts the held samples by value: counts[v + 32768] for each 16-bit value, then one count per group of 64 values
// to step over empty stretches quickly. The median is followed as a value, median_at (offset by 32768), with median_below
// the number of held samples below it: each new sample moves it by one held value at most, so following it costs a few steps
// however wide the window, where a sorted window costs its whole length.
constexpr uint32_t value_count = 65536, group_bits = 6, group_len = 1u << group_bits, group_count = value_count >> group_bits;
constexpr size_t median_counts_size = value_count + group_count + 8; // 8 spare bytes: word loads never leave the allocation

// Bit 8i + 7 set for each byte i of w that is not zero.
inline uint64_t nonzero_bytes(uint64_t w)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return (((w & low7) + low7) | w) & ~low7;
}

// Index of the first non-zero count in c[from, to) (to a multiple of 8), or to when all are zero.
inline uint32_t first_nonzero(const uint8_t *c, uint32_t from, uint32_t to)
{
    uint32_t i = from & ~7u;
    uint64_t m = nonzero_bytes(load_le64(c + i)) & (~0ull << (8 * (from & 7)));
    while (m == 0) {
        i += 8;
        if (i >= to)
            return to;
        m = nonzero_bytes(load_le64(c + i));
    }
    return i + (uint32_t)__builtin_ctzll(m) / 8;
}

// Index of the last non-zero count in c[low, from] (low a multiple of 8), or -1 when all are zero.
inline int32_t last_nonzero(const uint8_t *c, int32_t from, int32_t low)
{
    int32_t i = from & ~7;
    uint64_t m = nonzero_bytes(load_le64(c + i)) & (~0ull >> (8 * (7 - (from & 7))));
    while (m == 0) {
        i -= 8;
        if (i < low)
            return -1;
        m = nonzero_bytes(load_le64(c + i));
    }
    return i + (63 - __builtin_clzll(m)) / 8;
}

// The lowest held value at or above v; the caller knows there is one.
inline uint32_t next_held(const uint8_t *counts, uint32_t v)
{
    const uint32_t end = (v | (group_len - 1)) + 1;
    const uint32_t at = first_nonzero(counts, v, end);
    if (at < end)
        return at;
    const uint32_t group = first_nonzero(counts + value_count, end >> group_bits, group_count);
    return first_nonzero(counts, group << group_bits, (group + 1) << group_bits);
}

// The highest held value at or below v; the caller knows there is one.
inline uint32_t previous_held(const uint8_t *counts, uint32_t v)
{
    const int32_t at = last_nonzero(counts, (int32_t)v, (int32_t)(v & ~(group_len - 1)));
    if (at >= 0)
        return (uint32_t)at;
    const int32_t group = last_nonzero(counts + value_count, (int32_t)(v >> group_bits) - 1, 0);
    return (uint32_t)last_nonzero(counts, (group + 1) * (int32_t)group_len - 1, group * (int32_t)group_len);
}

inline void count_value(uint8_t *counts, uint32_t v, int delta)
{
    counts[v] = (uint8_t)(counts[v] + delta);
    counts[value_count + (v >> group_bits)] = (uint8_t)(counts[value_count + (v >> group_bits)] + delta);
}

// With the filter: history is a ring of the held samples, counted by value in median_counts. Each sample after the first
// median_len - 1 yields the median of the held samples plus itself, then replaces the oldest one. The medians go on in batches.
int feed_filtered(ltc_decoder *d, const int16_t *s, size_t n)
{
    const int16_t *end = s + n;
    const int32_t held = d->median_len - 1;
    const int32_t mid = held / 2; // the rank of the middle of the median_len values of a full window
    uint8_t *counts = d->median_counts;
    uint32_t at = (uint32_t)d->median_at;
    int32_t below = d->median_below;
    int16_t out[take_block];
    size_t n_out = 0;
    for (; s < end; ++s) {
        const uint32_t x = (uint32_t)(*s + 32768);
        const int32_t n = d->median_fill;
        d->history[(d->history_head + n) & 127] = *s;
        count_value(counts, x, 1);
        below += x < at;
        if (n < held) {
            d->median_fill = n + 1;
            continue;
        }
        // Move to the held value of rank mid: down while more than mid lie below, up while mid or fewer lie at or below.
        while (below > mid) {
            at = previous_held(counts, at - 1);
            below -= counts[at];
        }
        while (below + counts[at] <= mid) {
            below += counts[at];
            at = next_held(counts, at + 1);
        }
        out[n_out++] = (int16_t)((int32_t)at - 32768);
        const uint32_t oldest = (uint32_t)(d->history[d->history_head] + 32768);
        count_value(counts, oldest, -1);
        below -= oldest < at;
        d->history_head = (d->history_head + 1) & 127;
        if (n_out == take_block) {
            take_values(d, out, n_out);
            n_out = 0;
        }
    }
    d->median_at = (int32_t)at;
    d->median_below = below;
    take_values(d, out, n_out);
    return 0;
}


} // namespace

int ltc_decoder_create(ltc_decoder **out, int sample_rate, int median_half_width, ltc_frame_fn on_frame, void *user)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    if (median_half_width < 0 || median_half_width > LTC_DECODER_MEDIAN_HALF_WIDTH_MAX)
        return -EINVAL;
    if (sample_rate < LTC_DECODER_RATE_MIN || sample_rate > LTC_DECODER_RATE_MAX)
        return -EINVAL;
    auto *d = static_cast<ltc_decoder *>(std::calloc(1, sizeof(ltc_decoder)));
    if (!d)
        return -ENOMEM;
    d->sample_rate = sample_rate;
    d->median_len = median_half_width ? 2 * median_half_width + 1 : 0;
    if (d->median_len) {
        d->median_counts = static_cast<uint8_t *>(std::calloc(1, median_counts_size));
        if (!d->median_counts) {
            std::free(d);
            return -ENOMEM;
        }
    }
    d->half_min = sample_rate / (2 * 80 * fps_highest);
    d->half_max = sample_rate / (2 * 80 * fps_lowest);
    comb_prepare(d);
    // The step detectors: sums of a little under half the shortest half-cell either side, and of twice and four times that.
    d->finder[0].width = std::max(1, (int)std::lround(0.45 * d->half_min));
    d->finder[1].width = 2 * d->finder[0].width;
    d->finder[2].width = 4 * d->finder[0].width;
    for (ltc_edge_finder &f : d->finder)
        f.decay = (float)(1.0 - 1.0 / (16 * f.width));
    d->since_odd = 255;
    d->on_frame = on_frame;
    d->user = user;
    d->take_samples = d->median_len ? feed_filtered : take_values;
    *out = d;
    return 0;
}

int ltc_decoder_feed(ltc_decoder *dec, const int16_t *samples, size_t length_in_bytes)
{
    if (!dec)
        return -EINVAL;
    size_t n = length_in_bytes / 2;
    if (n == 0)
        return 0;
    if (!samples)
        return -EINVAL;
    return dec->take_samples(dec, samples, n);
}

int ltc_decoder_frame_info(const ltc_decoder *dec, ltc_frame_info *info)
{
    if (!dec || !info)
        return -EINVAL;
    if (!dec->reporting)
        return -ENODATA;
    *info = dec->report;
    return 0;
}

int ltc_decoder_destroy(ltc_decoder **handle)
{
    if (!handle)
        return -EINVAL;
    ltc_decoder *d = *handle;
    *handle = nullptr;
    if (d)
        std::free(d->median_counts);
    std::free(d);
    return 0;
}
