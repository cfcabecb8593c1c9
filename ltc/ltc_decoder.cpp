// LTC biphase-mark decoder: median filter, polarity with tracked thresholds, run classification against the tracked bit period,
// 80-bit register, forward and reversed sync words, frame facts.
#include "ltc_decoder.h"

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
// The AVX2 scanner needs GCC's target pragma; LTC_DECODER_BASELINE_ONLY leaves it out (the tests run the baseline that way).
#if defined(LTC_DECODER_SSE2) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&                            \
    !defined(LTC_DECODER_BASELINE_ONLY)
#define LTC_DECODER_AVX2 1
#include <immintrin.h>
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(LTC_DECODER_PORTABLE)
#define LTC_DECODER_LITTLE_ENDIAN 1
#endif

namespace {

constexpr uint32_t run_max = LTC_DECODER_RUN_LENGTH_MAX;
constexpr uint64_t block = 64; // levels, thresholds and the tracked period move at the end of each block of this many values
static_assert(2 * LTC_DECODER_MEDIAN_HALF_WIDTH_MAX + 1 <= 255, "the median filter counts its window in bytes");
constexpr uint64_t recent_mask = sizeof(ltc_decoder::recent) / sizeof(int16_t) - 1;
static_assert((recent_mask & (recent_mask + 1)) == 0, "the ring of recent values has a power-of-two size");

// The bit period in 1/256 samples: it starts half way (geometrically) between 24 and 30 fps, 27.5 fps, so that both classify from
// the start at speeds of 0.9x to 1.1x, and may follow the signal from 0.45x of 24 fps to 2.2x of 30 fps.
constexpr int64_t period_start_div = 80 * 55 / 2;   // sample_rate * 256 / (80 * 27.5)
constexpr double fps_lowest = 24 * 0.45, fps_highest = 30 * 2.2;
static_assert(LTC_DECODER_RUN_LENGTH_MAX > 1.5 * LTC_DECODER_RATE_MAX / (80 * fps_lowest) + 1,
              "the run-length cap lies above the longest whole cell");
static_assert(recent_mask + 1 > 1.5 * LTC_DECODER_RATE_MAX / (80 * fps_lowest) + 1,
              "every run that can classify fits the ring of recent values");

// No 80 bits in a row are all ones in LTC: frame bits 64, 65 and 78, in the sync word, are zeros.
constexpr uint64_t ones_run_max = 80;

// Whether a source keeps the phase-correction bit: a score that each frame with an even number of ones raises by 1 (up to
// parity_score_max) and each odd one lowers by parity_odd_cost. A source whose bit is left to chance (half the frames odd) stays
// near 0; one that keeps it reaches parity_learned after 16 frames and stays there through a frame damaged now and then.
constexpr int32_t parity_learned = 16, parity_score_max = 64, parity_odd_cost = 4;
// Free bits (user bits and the phase-correction bit) that stayed the same over this many frames in a row are expected to stay so.
constexpr uint8_t free_bits_steady = 4;

// The sync word 0011111111111101 as the last 16 bits received, frame bits 64 to 79: byte 8 is 0xFC, byte 9 is 0xBF. Played
// backwards it arrives first and reversed, so the register's oldest 16 bits read 1011111111111100: byte 0 0xFD, byte 1 0x3F.
constexpr uint16_t sync_forward = 0xBFFC, sync_reversed = 0x3FFD;

uint32_t pack_timecode(const uint8_t *f)
{
    return ((uint32_t)(f[7] & 0x3) << 28) | ((uint32_t)(f[6] & 0xF) << 24) | ((uint32_t)(f[5] & 0x7) << 20) |
           ((uint32_t)(f[4] & 0xF) << 16) | ((uint32_t)(f[3] & 0x7) << 12) | ((uint32_t)(f[2] & 0xF) << 8) |
           ((uint32_t)(f[1] & 0x3) << 4) | (uint32_t)(f[0] & 0xF);
}

// The decision value of value index i (kept for the newest values only). It stands for the instant between value i and the one
// before, i in the units of ltc_frame_info.
inline int32_t decision_at(const ltc_decoder *d, uint64_t i)
{
    return d->recent[i & recent_mask];
}

// Index of the value that opened bit b (one of the last 128 bits shifted in).
inline uint64_t bit_opened(const ltc_decoder *d, uint64_t b)
{
    return d->bit_start[2 * (b & 127)];
}

// True when a run of r values is a cell, half or whole, for the current run bounds.
inline bool is_cell(const ltc_decoder *d, uint64_t r)
{
    return r - d->half_min <= d->cell_span;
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

// ---- frame checks and facts ----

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
    if (reverse) {
        int64_t t = ca;
        ca = cb;
        cb = t;
    }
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

// Where the edge that closed the last cell, at value index at, crossed the midpoint between the tracked levels: found on the
// decision values, between the last one on the old side and the next.
double closing_edge(const ltc_decoder *d, uint64_t at)
{
    const double mid = (d->level[0] + d->level[1]) / 32.0;
    const bool rising = d->polarity == 1;
    auto side = [&](uint64_t i) { return rising ? decision_at(d, i) - mid : mid - decision_at(d, i); };
    uint64_t j = at;
    const uint64_t limit = at >= 32 ? at - 32 : 0;
    while (j > limit && side(j - 1) >= 0)
        j--;
    if (j == 0)
        return 0.0;
    const double before = side(j - 1), after = side(j);
    double frac = after > before ? -before / (after - before) : 1.0;
    frac = frac < 0 ? 0 : frac > 1 ? 1 : frac;
    return (double)(j - 1) + frac;
}

// Whether any of the n - 1 differences of consecutive positions p[0], p[2], ..., p[2n - 2] lies outside [low, low + spread]; each
// scan has its own, built for its instruction set.
typedef bool lengths_outside_fn(const uint64_t *p, uint32_t n, uint32_t low, uint32_t spread);

// True when the frame's 80 bits all last about as long, within 35% of their mean: a stretch decoded with a period it did not have
// (whole cells taken for half cells before the period was found) holds bits of one and a half or two periods.
bool even_bits(const ltc_decoder *d, lengths_outside_fn *lengths_outside)
{
    const uint64_t first = d->bits_in - 80, end = d->sample_pos - 1;
    const uint64_t total = end - bit_opened(d, first); // 80 mean bit lengths
    // Each length len must satisfy len * 1600 >= total * 13 and len * 1600 <= total * 27: from shortest to longest below.
    const uint64_t shortest = (total * 13 + 1599) / 1600, longest = total * 27 / 1600;
    if (longest < shortest || longest >= INT32_MAX)
        return false;
    const uint32_t low = (uint32_t)shortest, spread = (uint32_t)(longest - shortest);
    // The starts of the frame's bits lie in the ring from bit first % 128 on, in one stretch or two when they wrap.
    const uint64_t *start = d->bit_start;
    const uint32_t from = (uint32_t)(first & 127);
    const bool wraps = from + 80 > 128;
    bool outside = lengths_outside(start + 2 * from, wraps ? 128 - from : 80, low, spread);
    if (wraps)
        outside = outside || (uint32_t)start[0] - (uint32_t)start[2 * 127] - low > spread ||
                  lengths_outside(start, from + 80 - 128, low, spread);
    return !outside && (uint32_t)end - (uint32_t)bit_opened(d, first + 79) - low <= spread;
}

// True when a 1 among the frame's free bits (all its bits when all is set) has halves that differ by more than a quarter of the mean
// bit. Both halves of a 1 last half a bit; a sudden polarity flip in the middle of a 0 also makes two runs that read as a 1, but
// of lengths that add up to a bit and need not match.
bool lopsided_one(const ltc_decoder *d, bool reverse, bool all)
{
    const uint64_t first = d->bits_in - 80, end = d->sample_pos - 1;
    const uint64_t total = end - bit_opened(d, first); // 80 mean bits
    for (uint64_t k = 0; k < 80; k++) {
        const uint32_t frame_bit = reverse ? 79 - (uint32_t)k : (uint32_t)k;
        const bool free_bit = frame_bit < 64 && ((free_bits[frame_bit / 8] >> (frame_bit % 8)) & 1);
        if (!((d->frame_bits[k / 8] >> (k % 8)) & 1) || !(all || free_bit))
            continue;
        const uint64_t b = first + k;
        const uint64_t start = bit_opened(d, b), middle = d->bit_start[2 * (b & 127) + 1];
        const uint64_t stop = k == 79 ? end : bit_opened(d, b + 1);
        const uint64_t h1 = middle - start, h2 = stop - middle;
        if ((h1 > h2 ? h1 - h2 : h2 - h1) * 80 * 4 > total)
            return true;
    }
    return false;
}

// A frame has been found: check it, fill its facts and report it. lengths_outside is the scan's own.
[[gnu::noinline]] void frame_found(ltc_decoder *d, bool reverse, lengths_outside_fn *lengths_outside)
{
    uint8_t f[10];
    if (reverse)
        reverse_bits(d->frame_bits, f);
    else
        std::memcpy(f, d->frame_bits, 10);

    const bool adjacent = d->last_bits_in != 0 && d->bits_in - d->last_bits_in == 80 && d->last_reverse == (reverse ? 1 : 0);
    bool keep = even_bits(d, lengths_outside);
    const bool even = even_parity(f);
    if (keep)
        d->since_odd = even ? (uint8_t)(d->since_odd + (d->since_odd < 255)) : 0;
    if (!keep) {
        // Bits of very different lengths: cells of another period were read with this one.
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
    // them is held back but remembered, so that the next frame confirms a real change; and a 1 with lopsided halves among the bits
    // not held to the frame before (the free bits when they changed, all bits when the stream broke) drops the frame.
    bool remember = true;
    const bool same_free = d->last_bits_in != 0 && same_bits(d->last_bits, f, free_bits);
    if (keep && d->parity_score < parity_learned) {
        const bool chance = d->since_odd < parity_learned;
        if (adjacent && !(continues(d->last_bits, f, reverse, steady_flags) || repeats(d->last_bits, f))) {
            keep = false;
            remember = false;
        } else if (chance && d->free_same >= free_bits_steady && !same_free) {
            keep = false;
        } else if (chance && !(adjacent && same_free) && lopsided_one(d, reverse, !adjacent)) {
            keep = false;
        }
    }
    if (remember)
        d->free_same = same_free ? (uint8_t)(d->free_same + (d->free_same < 255)) : 0;
    if (keep) {
        ltc_frame_info &r = d->report;
        std::memset(&r, 0, sizeof r);
        r.timecode = pack_timecode(f);
        r.user_bits = user_bits_of(f);
        std::memcpy(r.frame_bits, f, 10);
        r.reverse = reverse ? 1 : 0;
        r.drop_frame = (f[1] >> 2) & 1;
        r.color_frame = (f[1] >> 3) & 1;
        r.end_pos = d->sample_pos;
        r.start_pos = bit_opened(d, d->bits_in - 80) + 1;
        r.end_edge = closing_edge(d, d->sample_pos - 1);
        r.samples_per_bit = (double)(r.end_pos - r.start_pos) / 80.0;
        r.fps_code = rate_of(d, f, reverse, adjacent, d->sample_rate / (80.0 * r.samples_per_bit));
    }
    if (remember) {
        std::memcpy(d->last_bits, f, 10);
        d->last_bits_in = d->bits_in;
        d->last_reverse = reverse ? 1 : 0;
    }
    if (keep && d->on_frame) {
        d->reporting = 1;
        d->on_frame(d->sample_pos, d->report.timecode, d->user);
        d->reporting = 0;
    }
}

// ---- runs ----

// The register as a 64-bit low part (bytes 0 to 7, byte i in bits 8i to 8i + 7) and a 16-bit high part (bytes 8 and 9).
inline void register_load(const ltc_decoder *d, uint64_t *lo, uint32_t *hi)
{
    *lo = load_le64(d->frame_bits);
    *hi = (uint32_t)(d->frame_bits[8] | (d->frame_bits[9] << 8));
}

inline void register_store(ltc_decoder *d, uint64_t lo, uint32_t hi)
{
    uint8_t *f = d->frame_bits;
#if defined(LTC_DECODER_LITTLE_ENDIAN)
    const uint16_t h = (uint16_t)hi;
    std::memcpy(f, &lo, 8);
    std::memcpy(f + 8, &h, 2);
#else
    for (int i = 0; i < 8; i++)
        f[i] = (uint8_t)(lo >> (8 * i));
    f[8] = (uint8_t)hi;
    f[9] = (uint8_t)(hi >> 8);
#endif
}

// Run bounds from the period: half cells from a quarter of it (rounded up) to below three quarters, whole cells from there to one
// and a half.
[[gnu::noinline]] void set_bounds(ltc_decoder *d)
{
    d->period = d->period < d->period_min ? d->period_min : d->period > d->period_max ? d->period_max : d->period;
    d->bounds_period = d->period;
    const uint32_t p = (uint32_t)d->period;
    const uint32_t half_min = (p + 1023) >> 10, whole_min = (3 * p + 1023) >> 10, whole_max = (3 * p) >> 9;
    d->half_min = half_min;
    d->whole_min = whole_min;
    d->whole_max = whole_max;
    d->cell_span = whole_max - half_min;
    d->half_span = whole_min - half_min;
}

// Finds the period again from the runs of the newest search_window values (up to the one at index at): the signal has changed
// speed, or its period was never followed. Each run length, taken as a whole cell and as a half cell, proposes a period; the one
// that most of the runs fit (within a fifth, as whole or half cells, with at least two of each) wins, refined to their mean.
// Nothing changes when no period explains the runs (noise, a dropout). At most once per search window, and after searches that
// found nothing less often.
[[gnu::noinline]] void find_period(ltc_decoder *d, uint64_t at)
{
    const uint64_t window = d->search_window;
    if (at - d->period_search < window << d->search_backoff)
        return;
    d->period_search = at;
    // The runs of the window, found again with the current thresholds; the first, cut off by the window, is left out.
    constexpr int max_runs = 32;
    int32_t runs[max_runs];
    int n = 0;
    const uint64_t first = at > window ? at - window : 0;
    int32_t polarity = d->recent[first & recent_mask] > d->rise_above;
    uint64_t run_start = UINT64_MAX;
    for (uint64_t i = first + 1; i <= at; i++) {
        const int32_t y = d->recent[i & recent_mask];
        const int32_t p = polarity ? y >= d->fall_below : y > d->rise_above;
        if (p == polarity)
            continue;
        polarity = p;
        if (run_start != UINT64_MAX) {
            runs[n % max_runs] = (int32_t)(i - run_start); // the newest max_runs runs
            n++;
        }
        run_start = i;
    }
    n = n < max_runs ? n : max_runs;
    int best_fit = 0;
    int64_t best_sum = 0, best_count = 0;
    for (int j = 0; j < 2 * n; j++) {
        const int64_t cand = (int64_t)runs[j / 2] << (8 + (j & 1)); // 1/256 samples
        if (cand < d->period_min || cand > d->period_max)
            continue;
        int wholes = 0, halves = 0;
        int64_t sum = 0;
        for (int k = 0; k < n; k++) {
            const int64_t r = (int64_t)runs[k] << 8;
            if (5 * std::llabs(r - cand) <= cand) {
                wholes++;
                sum += r;
            } else if (5 * std::llabs(2 * r - cand) <= cand) {
                halves++;
                sum += 2 * r;
            }
        }
        if (wholes >= 2 && halves >= 2 && wholes + halves > best_fit) {
            best_fit = wholes + halves;
            best_sum = sum;
            best_count = wholes + halves;
        }
    }
    if (best_fit == 0 || 4 * best_fit < 3 * n) {
        // Nothing found: wait twice as long before the next search, up to 16 windows, so that noise costs little.
        d->search_backoff += d->search_backoff < 4 ? 1 : 0;
        return;
    }
    d->search_backoff = 0;
    d->period = (int32_t)(best_sum / best_count);
    set_bounds(d);
}

// The state that changes with every run, held in locals while a block is scanned; written back at the end of the block and
// before a frame found is checked, which reads the whole record.
struct hot_state {
    uint64_t lo;       // the register, as register_load gives it
    uint32_t hi;
    uint32_t pending;  // half_pending
    uint64_t bits_in;
};

inline hot_state hot_load(const ltc_decoder *d)
{
    hot_state h;
    register_load(d, &h.lo, &h.hi);
    h.pending = (uint32_t)d->half_pending;
    h.bits_in = d->bits_in;
    return h;
}

inline void hot_store(ltc_decoder *d, const hot_state &h)
{
    register_store(d, h.lo, h.hi);
    d->half_pending = (int32_t)h.pending;
    d->bits_in = h.bits_in;
}

// ---- blocks of values ----

// Thresholds from the tracked levels. A decision value y rises when y > rise_above and falls when y < fall_below: half way from
// the midpoint out to each level (levels in 1/16 steps, so the sums below count in 1/64 steps), rounded up.
inline void set_thresholds(ltc_decoder *d)
{
    const int32_t high = d->level[1], low = d->level[0];
    const int32_t span = high > low ? high - low : 0;
    // The levels lie within 16 times the range of decision values, so the thresholds lie within that range and fit an int16_t;
    // at the lowest levels rise_above stops at -32768, so that the lowest value never rises.
    const int32_t twice_sum = 2 * (high + low);
    const int32_t rise_above = (twice_sum + span - 1) >> 6; // the highest value that does not rise
    d->rise_above = (int16_t)(rise_above < -32768 ? -32768 : rise_above);
    d->fall_below = (int16_t)((twice_sum - span + 63) >> 6);
}

// A run that has gone on far longer than any cell means the thresholds lie outside the signal (a dropout, a drop in level, a step
// in DC): the levels restart from the block's decision values, once per such run.
[[gnu::noinline]] void restart_levels(ltc_decoder *d)
{
    if (d->levels_from == d->run_start)
        return;
    d->levels_from = d->run_start;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (uint64_t i = d->sample_pos - block; i < d->sample_pos; i++) {
        const int32_t v = d->recent[i & recent_mask];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    d->level[1] = hi * 16;
    d->level[0] = lo * 16;
    set_thresholds(d);
}

// Long runs of ones: real LTC has 12 in a row in the sync word, and more only in frames whose data are ones too. A period followed
// too long (twice or more the real one) takes whole cells for half cells and reads nothing but ones. After 24 in a row the newest
// runs are searched for the period; 80 in a row, which no LTC holds (frame bits 64, 65 and 78 are zeros), halve it.
[[gnu::noinline]] void many_ones(ltc_decoder *d)
{
    uint64_t lo;
    uint32_t hi;
    register_load(d, &lo, &hi);
    if ((lo >> 56) != 0xFF || d->bits_in - d->restart < 24)
        return;
    const int32_t period = d->period;
    find_period(d, d->sample_pos - 1);
    if (d->period != period) {
        d->restart = d->bits_in;
        d->half_pending = 0;
    } else if (lo == ~0ull && d->bits_in - d->restart >= ones_run_max) {
        d->period /= 2;
        d->restart = d->bits_in;
        d->half_pending = 0;
    }
}

// The hot path, once for the baseline instruction set and, where the compiler can build it, once more for AVX2 with BMI, which
// create chooses when the processor has them.
#define LTC_SCAN_NAMESPACE scan_baseline
#include "ltc_decoder_scan.inc"
#undef LTC_SCAN_NAMESPACE

#if defined(LTC_DECODER_AVX2)
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#define LTC_SCAN_NAMESPACE scan_avx2
#define LTC_SCAN_AVX2 1
#include "ltc_decoder_scan.inc"
#undef LTC_SCAN_AVX2
#undef LTC_SCAN_NAMESPACE
#pragma GCC pop_options
#endif

// The scanner for this processor.
ltc_take_values_fn *best_take_values()
{
#if defined(LTC_DECODER_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
        return scan_avx2::take_values;
#endif
    return scan_baseline::take_values;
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
// median_len - 1 yields the median of the held samples plus itself, then replaces the oldest one. The medians go on in batches of
// one block at most.
int feed_filtered(ltc_decoder *d, const int16_t *s, size_t n)
{
    const int16_t *end = s + n;
    const int32_t held = d->median_len - 1;
    const int32_t mid = held / 2; // the rank of the middle of the median_len values of a full window
    uint8_t *counts = d->median_counts;
    uint32_t at = (uint32_t)d->median_at;
    int32_t below = d->median_below;
    int16_t out[block];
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
        if (n_out == block) {
            d->take_values(d, out, n_out);
            n_out = 0;
        }
    }
    d->median_at = (int32_t)at;
    d->median_below = below;
    d->take_values(d, out, n_out);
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
    d->period = (int32_t)((int64_t)sample_rate * 256 / period_start_div);
    d->period_min = (int32_t)(sample_rate * 256.0 / (80 * fps_highest));
    d->period_max = (int32_t)(sample_rate * 256.0 / (80 * fps_lowest));
    d->levels_from = UINT64_MAX;
    d->rise_above = -1; // the thresholds of levels at 0: a decision value of 0 is positive
    d->since_odd = 255;
    // Searches for the period look at the newest values that hold a few bits at the slowest speed, at most once per as many.
    uint64_t window = 4 * (uint64_t)(d->period_max >> 8);
    d->search_window = (uint32_t)(window < 256 ? 256 : window > recent_mask ? recent_mask : window);
    d->period_search = 0 - (uint64_t)d->search_window; // the first search may come at once
    d->prev_start = UINT64_MAX;
    d->prev_start2 = UINT64_MAX;
    set_bounds(d);
    d->on_frame = on_frame;
    d->user = user;
    d->take_values = best_take_values();
    d->take_samples = d->median_len ? feed_filtered : d->take_values;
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
