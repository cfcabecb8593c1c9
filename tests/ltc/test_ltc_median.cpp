// Tests of the decoder's median filter: start-up, spike rejection, delay, and the exact median against a brute-force sort.
#include "ltc_decoder.h"
#include "ltc_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Middle of an ascending sort of each window of 2 * half_width + 1 samples, one per sample from the window's first fill on.
std::vector<int16_t> brute_force_medians(const std::vector<int16_t> &x, int half_width)
{
    const size_t len = 2 * (size_t)half_width + 1;
    std::vector<int16_t> out;
    for (size_t i = len - 1; i < x.size(); i++) {
        std::vector<int16_t> w(x.begin() + (long)(i + 1 - len), x.begin() + (long)(i + 1));
        std::sort(w.begin(), w.end());
        out.push_back(w[len / 2]);
    }
    return out;
}

// Each filtered value, fed one sample at a time and read as the decoder's newest value.
std::vector<int16_t> filtered_values(const std::vector<int16_t> &x, int half_width)
{
    std::vector<int16_t> out;
    ltc_decoder *d = nullptr;
    if (ltc_decoder_create(&d, 48000, half_width, nullptr, nullptr) != 0)
        return out;
    for (int16_t v : x) {
        uint64_t before = d->sample_pos;
        ltc_decoder_feed(d, &v, 2);
        if (d->sample_pos != before)
            out.push_back(d->value[(d->sample_pos - 1) % LTC_DECODER_VALUES]);
    }
    ltc_decoder_destroy(&d);
    return out;
}

std::vector<int16_t> random_samples(size_t n, int lo, int hi, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int16_t> x(n);
    for (auto &v : x)
        v = (int16_t)dist(gen);
    return x;
}

// The same stream with the middle sample of every run of 3 or more turned to three times the opposite level, which outweighs its
// neighbour in the decision value.
std::vector<int16_t> with_spikes(const std::vector<int16_t> &x)
{
    std::vector<int16_t> y(x);
    size_t start = 0;
    for (size_t i = 1; i <= x.size(); i++) {
        if (i == x.size() || (x[i] >= 0) != (x[start] >= 0)) {
            if (i - start >= 3)
                y[start + (i - start) / 2] = (int16_t)(-3 * x[start]);
            start = i;
        }
    }
    return y;
}

} // namespace

TEST(LtcMedian, FirstSamplesOnlyFillTheWindow)
{
    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 1, nullptr, nullptr), 0);
    const int16_t s[3] = {500, 600, 700};
    ltc_decoder_feed(d, s, 2 * sizeof s[0]);
    EXPECT_EQ(d->sample_pos, 0u);
    EXPECT_EQ(d->median_fill, 2);
    EXPECT_EQ(d->polarity, 0);
    EXPECT_EQ(d->run_length, 0);
    ltc_decoder_feed(d, s + 2, sizeof s[0]);
    EXPECT_EQ(d->sample_pos, 1u);
    EXPECT_EQ(d->median_fill, 2); // from now on the window keeps the newest 2 between samples
    EXPECT_EQ(d->polarity, 1);
    ltc_decoder_destroy(&d);

    ASSERT_EQ(ltc_decoder_create(&d, 48000, 63, nullptr, nullptr), 0);
    std::vector<int16_t> fill(126, 1);
    ltc_decoder_feed(d, fill.data(), fill.size() * 2);
    EXPECT_EQ(d->sample_pos, 0u);
    ltc_decoder_feed(d, fill.data(), 2);
    EXPECT_EQ(d->sample_pos, 1u);
    ltc_decoder_destroy(&d);
}

TEST(LtcMedian, SingleSpikeCausesNoChangeOfPolarity)
{
    std::vector<int16_t> x(10, 1000);
    x.push_back(-3000);
    x.insert(x.end(), 10, 1000);
    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 1, nullptr, nullptr), 0);
    for (int16_t v : x) {
        ltc_decoder_feed(d, &v, 2);
        if (d->sample_pos > 0) {
            ASSERT_EQ(d->polarity, 1);
        }
    }
    EXPECT_EQ(d->sample_pos, 19u);
    EXPECT_EQ(d->run_length, 19); // the first value closed the empty starting run; no other change since
    ltc_decoder_destroy(&d);

    // Without the filter the spike changes the sign: the run counts from the value after it.
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
    ltc_decoder_feed(d, x.data(), x.size() * 2);
    EXPECT_EQ(d->run_length, 10);
    ltc_decoder_destroy(&d);
}

// A clean square wave passes the filter unchanged but n samples late, so every frame comes n samples earlier in sample_pos.
TEST(LtcMedian, FilterDelaysCleanSignalByItsHalfWidth)
{
    ltc_runs r;
    runs_add(r, 40);
    for (uint32_t w : {0x00000000u, 0x00000001u, 0x00000002u})
        runs_timecode(r, w);
    runs_add(r, 30);
    auto plain = decode_all(r.samples);
    ASSERT_EQ(plain.size(), 3u);
    for (int half_width : {1, 3, 5, 8}) {
        auto filtered = decode_all(r.samples, half_width);
        ASSERT_EQ(filtered.size(), plain.size()) << half_width;
        for (size_t k = 0; k < plain.size(); k++) {
            EXPECT_EQ(filtered[k].word, plain[k].word);
            EXPECT_EQ(filtered[k].pos, plain[k].pos - (uint64_t)half_width) << half_width;
        }
    }
}

TEST(LtcMedian, SpikesInEveryRunAreRemoved)
{
    ltc_runs r;
    runs_add(r, 40);
    for (uint32_t w : {0x12000000u, 0x12000001u, 0x12000002u})
        runs_timecode(r, w);
    runs_add(r, 30);
    auto plain = decode_all(r.samples);
    ASSERT_EQ(plain.size(), 3u);
    auto spiked = with_spikes(r.samples);
    EXPECT_TRUE(decode_all(spiked).empty());
    auto filtered = decode_all(spiked, 1);
    ASSERT_EQ(filtered.size(), plain.size());
    for (size_t k = 0; k < plain.size(); k++) {
        EXPECT_EQ(filtered[k].word, plain[k].word);
        EXPECT_EQ(filtered[k].pos, plain[k].pos - 1);
    }
}

// A square wave between the extremes with a little noise, runs of 1 to 150 samples: the median jumps across the whole range.
std::vector<int16_t> noisy_square(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> run(1, 150), noise(0, 40);
    std::vector<int16_t> x;
    bool high = false;
    while (x.size() < n) {
        for (int k = run(gen); k > 0 && x.size() < n; k--)
            x.push_back((int16_t)(high ? 32767 - noise(gen) : -32768 + noise(gen)));
        high = !high;
    }
    return x;
}

// Over a small range with many equal values, which tests the removal of the oldest sample among duplicates, over the full
// signed range, where an unsigned comparison would go wrong, and over a noisy square wave between the extremes, where the median
// jumps across the range, each filtered value is the middle of the sorted window.
TEST(LtcMedian, FilteredValuesAreTheMediansOfTheWindow)
{
    struct {
        int lo, hi;
        bool square;
    } ranges[] = {{-4, 4, false}, {-32768, 32767, false}, {-32768, 32767, true}};
    for (const auto &range : ranges) {
        for (int half_width : {1, 2, 7, 17, 31, 63}) {
            const unsigned seed = 11u + 97u * (unsigned)half_width;
            auto x = range.square ? noisy_square(3000, seed) : random_samples(3000, range.lo, range.hi, seed);
            x[1000] = (int16_t)range.lo; // the extremes
            x[1001] = (int16_t)range.hi;
            auto want = brute_force_medians(x, half_width);
            auto got = filtered_values(x, half_width);
            ASSERT_EQ(got.size(), want.size());
            for (size_t j = 0; j < want.size(); j++)
                ASSERT_EQ(got[j], want[j]) << "range " << range.lo << ".." << range.hi << ", half-width " << half_width << ", "
                                           << j;
        }
    }
}

// The history keeps the newest samples in arrival order from the oldest on, as a ring.
TEST(LtcMedian, HistoryHoldsTheNewestSamples)
{
    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 2, nullptr, nullptr), 0);
    std::vector<int16_t> x;
    for (int i = 0; i < 300; i++)
        x.push_back((int16_t)(i * 7 - 900));
    ltc_decoder_feed(d, x.data(), x.size() * 2);
    ASSERT_EQ(d->median_fill, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(d->history[(d->history_head + i) & 127], x[x.size() - 4 + (size_t)i]) << i;
    ltc_decoder_destroy(&d);
}
