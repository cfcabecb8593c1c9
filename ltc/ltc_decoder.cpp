// LTC biphase-mark decoder: median filter, run classification, 80-bit shift register and timecode packing.
#include "ltc_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

// Run-length windows in samples, both bounds inclusive, fixed for 48000 Hz.
constexpr int32_t whole_min = 20, whole_max = 28;
constexpr int32_t half_min = 9, half_max = 15;
constexpr int32_t run_max = LTC_DECODER_RUN_LENGTH_MAX;
static_assert(run_max > whole_max && run_max > half_max, "the run-length cap must lie above every window");

// Index of the first of the n ascending values that is not below x.
inline int32_t lower_bound(const int16_t *v, int32_t n, int16_t x)
{
    int32_t lo = 0;
    while (n > 0) {
        int32_t half = n / 2;
        if (v[lo + half] < x) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

uint32_t pack_timecode(const uint8_t *f)
{
    return ((uint32_t)(f[7] & 0x3) << 28) | ((uint32_t)(f[6] & 0xF) << 24) | ((uint32_t)(f[5] & 0x7) << 20) |
           ((uint32_t)(f[4] & 0xF) << 16) | ((uint32_t)(f[3] & 0x7) << 12) | ((uint32_t)(f[2] & 0xF) << 8) |
           ((uint32_t)(f[1] & 0x3) << 4) | (uint32_t)(f[0] & 0xF);
}

void shift_in(ltc_decoder *d, unsigned bit)
{
    uint8_t *f = d->frame_bits;
    for (int i = 0; i < 9; i++)
        f[i] = (uint8_t)((f[i] >> 1) | (f[i + 1] << 7));
    f[9] = (uint8_t)((f[9] >> 1) | (bit << 7));
    if (d->bit_count < 80)
        d->bit_count++;
    // The last 16 bits are the forward sync word 0011111111111101 (frame bits 64 to 79).
    if (d->bit_count == 80 && f[8] == 0xFC && f[9] == 0xBF) {
        d->bit_count = 0;
        uint32_t word = pack_timecode(f);
        if (d->on_frame)
            d->on_frame(d->sample_pos, word, d->user);
    }
}

// The value just counted in sample_pos has polarity p, opposite to the run that it ends.
void polarity_change(ltc_decoder *d, int32_t p)
{
    int32_t r = d->run_length;
    d->polarity = p;
    d->run_length = 1;
    if (r >= whole_min && r <= whole_max) {
        d->half_pending = 0;
        shift_in(d, 0);
    } else if (r >= half_min && r <= half_max) {
        if (d->half_pending) {
            d->half_pending = 0;
            shift_in(d, 1);
        } else {
            d->half_pending = 1;
        }
    } else {
        d->bit_count = 0;
        d->half_pending = 0;
    }
}

inline void extend_run(ltc_decoder *d, size_t k)
{
    if (k >= (size_t)(run_max - d->run_length))
        d->run_length = run_max;
    else
        d->run_length += (int32_t)k;
}

inline void take_value(ltc_decoder *d, int16_t v)
{
    d->sample_pos++;
    int32_t p = v >= 0;
    if (p == d->polarity)
        extend_run(d, 1);
    else
        polarity_change(d, p);
}

// Without the filter: count whole runs of one sign at a time, four samples per step while the sign holds.
void feed_plain(ltc_decoder *d, const int16_t *s, const int16_t *end)
{
    while (s < end) {
        const int16_t *start = s;
        // Sign bits of four samples; all clear while the run is non-negative, all set while it is negative.
        const uint64_t signs = 0x8000800080008000ull;
        const uint64_t want = d->polarity ? 0 : signs;
        while (end - s >= 4) {
            uint64_t w;
            std::memcpy(&w, s, sizeof w);
            if ((w & signs) != want)
                break;
            s += 4;
        }
        if (d->polarity) {
            while (s < end && *s >= 0)
                ++s;
        } else {
            while (s < end && *s < 0)
                ++s;
        }
        size_t k = (size_t)(s - start);
        d->sample_pos += k;
        extend_run(d, k);
        if (s == end)
            break;
        ++s;
        d->sample_pos++;
        polarity_change(d, d->polarity ^ 1);
    }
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
        int32_t pos = lower_bound(sorted, n, x);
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

        const int16_t oldest = d->history[d->history_head];
        d->history_head = (d->history_head + 1) & 127;
        if (x > oldest) {
            int32_t i = lower_bound(sorted, pos, oldest);
            std::memmove(sorted + i, sorted + i + 1, (size_t)(pos - 1 - i) * sizeof *sorted);
            sorted[pos - 1] = x;
        } else if (x < oldest) {
            int32_t i = pos + lower_bound(sorted + pos, n - pos, oldest);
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

int ltc_decoder_destroy(ltc_decoder **handle)
{
    if (!handle)
        return -22;
    ltc_decoder *d = *handle;
    *handle = nullptr;
    std::free(d);
    return 0;
}
