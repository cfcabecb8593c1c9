// LTC biphase-mark decoder: median filter, run classification, 80-bit shift register and timecode packing.
#include "ltc_decoder.h"

#include <cstdlib>
#include <cstring>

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

// Run-length windows in samples, both bounds inclusive, fixed for 48000 Hz.
constexpr int32_t whole_min = 20, whole_max = 28;
constexpr int32_t half_min = 9, half_max = 15;
constexpr int32_t run_max = LTC_DECODER_RUN_LENGTH_MAX;
static_assert(run_max > whole_max && run_max > half_max, "the run-length cap must lie above every window");

// Index of the first of the n ascending values that is not below x. Branch-free, since x is as unpredictable as the signal.
inline int32_t lower_bound(const int16_t *v, int32_t n, int16_t x)
{
    if (n == 0)
        return 0;
    const int16_t *b = v;
    while (n > 1) {
        int32_t half = n / 2;
        b = b[half] < x ? b + half : b;
        n -= half;
    }
    return (int32_t)(b - v) + (*b < x);
}

uint32_t pack_timecode(const uint8_t *f)
{
    return ((uint32_t)(f[7] & 0x3) << 28) | ((uint32_t)(f[6] & 0xF) << 24) | ((uint32_t)(f[5] & 0x7) << 20) |
           ((uint32_t)(f[4] & 0xF) << 16) | ((uint32_t)(f[3] & 0x7) << 12) | ((uint32_t)(f[2] & 0xF) << 8) |
           ((uint32_t)(f[1] & 0x3) << 4) | (uint32_t)(f[0] & 0xF);
}

// The sync word 0011111111111101 as the last 16 bits received, frame bits 64 to 79: byte 8 is 0xFC, byte 9 is 0xBF.
constexpr uint8_t sync_lo = 0xFC, sync_hi = 0xBF;

void frame_complete(ltc_decoder *d)
{
    d->bit_count = 0;
    uint32_t word = pack_timecode(d->frame_bits);
    if (d->on_frame) {
        d->reporting = d->frame_bits;
        d->on_frame(d->sample_pos, word, d->user);
        d->reporting = nullptr;
    }
}

// Classifies the run of r values that has just ended. Whole and half cells alternate with the data, so shifting and the half-cell
// partner are chosen without branches; only resyncs and complete frames branch.
void run_ended(ltc_decoder *d, int64_t r)
{
    const bool whole = (uint64_t)(r - whole_min) <= (uint64_t)(whole_max - whole_min);
    const bool half = (uint64_t)(r - half_min) <= (uint64_t)(half_max - half_min);
    if (!whole && !half) {
        d->bit_count = 0;
        d->half_pending = 0;
        return;
    }
    const bool pending = d->half_pending != 0;
    const bool shift = whole || pending; // a whole cell drops a pending half; a second half makes a 1
    d->half_pending = half && !pending;
    const unsigned bit = half ? 1u : 0u;
    uint8_t *f = d->frame_bits;
#if defined(LTC_DECODER_LITTLE_ENDIAN)
    // The register as a 64-bit low part (bytes 0 to 7) and a 16-bit high part (bytes 8 and 9).
    uint64_t lo;
    uint16_t hi;
    std::memcpy(&lo, f, 8);
    std::memcpy(&hi, f + 8, 2);
    const uint64_t new_lo = (lo >> 1) | ((uint64_t)(hi & 1u) << 63);
    const uint16_t new_hi = (uint16_t)((hi >> 1) | (bit << 15));
    lo = shift ? new_lo : lo;
    hi = shift ? new_hi : hi;
    std::memcpy(f, &lo, 8);
    std::memcpy(f + 8, &hi, 2);
#else
    if (shift) {
        for (int i = 0; i < 9; i++)
            f[i] = (uint8_t)((f[i] >> 1) | (f[i + 1] << 7));
        f[9] = (uint8_t)((f[9] >> 1) | (bit << 7));
    }
#endif
    if (shift) {
        d->bit_end[d->bits_in & 127] = d->sample_pos;
        d->bits_in++;
    }
    d->bit_count += (shift && d->bit_count < 80) ? 1 : 0;
    if (shift && d->bit_count == 80 && f[8] == sync_lo && f[9] == sync_hi)
        frame_complete(d);
}

inline int32_t capped(int64_t run)
{
    return run > run_max ? run_max : (int32_t)run;
}

inline void take_value(ltc_decoder *d, int16_t v)
{
    d->sample_pos++;
    int32_t p = v >= 0;
    if (p == d->polarity) {
        d->run_length = capped((int64_t)d->run_length + 1);
    } else {
        int32_t r = d->run_length;
        d->polarity = p;
        d->run_length = 1; // the current value opens the new run
        run_ended(d, r);
    }
}

// Bit k set when sample k of the n (at most 64) is negative.
inline uint64_t negative_mask(const int16_t *s, size_t n)
{
#if defined(LTC_DECODER_SSE2)
    if (n == 64) {
        uint64_t m = 0;
        for (int k = 0; k < 4; k++) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * k));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * k + 8));
            // Saturating packing keeps each sign; the byte mask then holds one sign bit per sample.
            m |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_packs_epi16(a, b)) << (16 * k);
        }
        return m;
    }
#endif
    uint64_t m = 0;
    for (size_t k = 0; k < n; k++)
        m |= (uint64_t)(s[k] < 0) << k;
    return m;
}

// Without the filter: 64 samples at a time, the changes of polarity found as the set bits of a sign mask XOR its shifted self, so
// the cost grows with the number of runs rather than of samples.
void feed_plain(ltc_decoder *d, const int16_t *s, const int16_t *end)
{
    while (s < end) {
        const size_t n = (size_t)(end - s) < 64 ? (size_t)(end - s) : 64;
        const uint64_t neg = negative_mask(s, n);
        const uint64_t neg_before = d->polarity ? 0 : 1; // sign of the value before this chunk
        uint64_t changes = neg ^ ((neg << 1) | neg_before);
        if (n < 64)
            changes &= (1ull << n) - 1;
        const uint64_t base = d->sample_pos;
        int64_t open = d->run_length; // length of the current run up to sample `last` of the chunk
        size_t last = 0;
        while (changes) {
            size_t i = (size_t)__builtin_ctzll(changes);
            changes &= changes - 1;
            int64_t r = open + (int64_t)(i - last);
            d->sample_pos = base + i + 1;
            d->polarity ^= 1;
            d->run_length = 1;
            run_ended(d, r);
            open = 1;
            last = i + 1;
        }
        d->sample_pos = base + n;
        d->run_length = capped(open + (int64_t)(n - last));
        s += n;
    }
}

// How many of the n ascending values lie below x and below y. Entries from n to 127 hold INT16_MAX, which is below nothing, so the
// SSE2 version may count whole vectors of 8.
inline void count_below(const int16_t *v, int32_t n, int16_t x, int16_t y, int32_t *below_x, int32_t *below_y)
{
#if defined(LTC_DECODER_SSE2)
    const __m128i vx = _mm_set1_epi16(x), vy = _mm_set1_epi16(y);
    __m128i cx = _mm_setzero_si128(), cy = _mm_setzero_si128();
    for (int32_t k = 0; k < n; k += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + k));
        cx = _mm_sub_epi16(cx, _mm_cmplt_epi16(a, vx)); // a true lane compares as -1
        cy = _mm_sub_epi16(cy, _mm_cmplt_epi16(a, vy));
    }
    // Lanes hold at most 16 each; add the 8 lanes of both counters at once.
    __m128i sum = _mm_madd_epi16(_mm_unpacklo_epi64(cx, cy), _mm_set1_epi16(1));      // x: lanes 0,1  y: lanes 2,3 (low halves)
    __m128i sum_hi = _mm_madd_epi16(_mm_unpackhi_epi64(cx, cy), _mm_set1_epi16(1)); // the high halves
    sum = _mm_add_epi32(sum, sum_hi);
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    *below_x = _mm_cvtsi128_si32(sum);
    *below_y = _mm_cvtsi128_si32(_mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 2, 2, 2)));
#else
    *below_x = lower_bound(v, n, x);
    *below_y = lower_bound(v, n, y);
#endif
}

// With the filter: history is a ring of the held samples, sorted holds the same samples in ascending order. Each sample after the
// first median_len - 1 yields the median of the held samples plus itself, then replaces the oldest one in both.
void feed_filtered(ltc_decoder *d, const int16_t *s, const int16_t *end)
{
    const int32_t held = d->median_len - 1;
    for (; s < end; ++s) {
        const int16_t x = *s;
        int16_t *sorted = d->sorted;
        int32_t n = d->median_fill;
        const int16_t oldest = d->history[d->history_head];
        int32_t pos, i;
        count_below(sorted, n, x, oldest, &pos, &i);
        d->history[(d->history_head + n) & 127] = x;
        if (n < held) {
            std::memmove(sorted + pos + 1, sorted + pos, (size_t)(n - pos) * sizeof *sorted);
            sorted[pos] = x;
            d->median_fill = n + 1;
            continue;
        }
        // The window of median_len values is sorted[0..pos-1], x, sorted[pos..]; its middle index is held / 2.
        const int32_t mid = held / 2;
        int16_t median = mid < pos ? sorted[mid] : mid == pos ? x : sorted[mid - 1];

        // Replace one copy of the oldest value, the first at index i, by x.
        d->history_head = (d->history_head + 1) & 127;
        if (x > oldest) {
            std::memmove(sorted + i, sorted + i + 1, (size_t)(pos - 1 - i) * sizeof *sorted);
            sorted[pos - 1] = x;
        } else if (x < oldest) {
            std::memmove(sorted + pos + 1, sorted + pos, (size_t)(i - pos) * sizeof *sorted);
            sorted[pos] = x;
        }
        take_value(d, median);
    }
}

} // namespace

int ltc_decoder_create(ltc_decoder **out, int sample_rate, int median_half_width, ltc_frame_fn on_frame, void *user)
{
    if (!out)
        return -22;
    *out = nullptr;
    if (median_half_width < 0 || median_half_width > LTC_DECODER_MEDIAN_HALF_WIDTH_MAX)
        return -22;
    auto *d = static_cast<ltc_decoder *>(std::calloc(1, sizeof(ltc_decoder)));
    if (!d)
        return -12;
    d->sample_rate = sample_rate;
    d->median_len = median_half_width ? 2 * median_half_width + 1 : 0;
    for (int16_t &v : d->sorted)
        v = INT16_MAX; // the unused tail of the sorted window, below no value
    d->on_frame = on_frame;
    d->user = user;
    *out = d;
    return 0;
}

int ltc_decoder_feed(ltc_decoder *dec, const int16_t *samples, size_t length_in_bytes)
{
    if (!dec)
        return -22;
    size_t n = length_in_bytes / 2;
    if (n == 0)
        return 0;
    if (!samples)
        return -22;
    if (dec->median_len)
        feed_filtered(dec, samples, samples + n);
    else
        feed_plain(dec, samples, samples + n);
    return 0;
}

int ltc_decoder_frame_info(const ltc_decoder *dec, ltc_frame_info *info)
{
    if (!dec || !info)
        return -22;
    if (!dec->reporting)
        return -61;
    const uint8_t *f = dec->reporting;
    std::memset(info, 0, sizeof *info);
    info->timecode = pack_timecode(f);
    for (int i = 0; i < 8; i++)
        info->user_bits |= (uint32_t)(f[i] >> 4) << (4 * i);
    std::memcpy(info->frame_bits, f, 10);
    info->drop_frame = (f[1] >> 2) & 1;
    info->color_frame = (f[1] >> 3) & 1;
    info->end_pos = dec->sample_pos;
    info->end_edge = (double)dec->sample_pos - 1.5;
    // The frame's first bit began where the bit 80 places before its last one ended.
    info->start_pos = dec->bits_in > 80 ? dec->bit_end[(dec->bits_in - 81) & 127] : 0;
    info->samples_per_bit = (double)(info->end_pos - info->start_pos) / 80.0;
    return 0;
}

int ltc_decoder_destroy(ltc_decoder **handle)
{
    if (!handle)
        return -22;
    ltc_decoder *d = *handle;
    *handle = nullptr;
    std::free(d);
    return 0;
}
