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

// Polarity of each filtered value for the input x - threshold, fed one sample at a time: 1 where the filtered value of x is at
// least threshold, since the median moves with a constant offset.
std::vector<int> polarities_at(const std::vector<int16_t> &x, int half_width, int threshold)
{
    std::vector<int> out;
    ltc_decoder *d = nullptr;
    if (ltc_decoder_create(&d, 48000, half_width, nullptr, nullptr) != 0)
        return out;
    for (int16_t v : x) {
        int16_t shifted = (int16_t)(v - threshold);
        uint64_t before = d->sample_pos;
        ltc_decoder_feed(d, &shifted, 2);
        if (d->sample_pos != before)
            out.push_back(d->polarity);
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

// The same stream with the middle sample of every run of 3 or more turned to the opposite level.
std::vector<int16_t> with_spikes(const std::vector<int16_t> &x)
{
    std::vector<int16_t> y(x);
    size_t start = 0;
    for (size_t i = 1; i <= x.size(); i++) {
        if (i == x.size() || (x[i] >= 0) != (x[start] >= 0)) {
            if (i - start >= 3)
                y[start + (i - start) / 2] = (int16_t)-x[start];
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
    x.push_back(-1000);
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

    // Without the filter the spike splits the run.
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

// Over a small range, the polarities at every threshold pin each filtered value down exactly; many equal values test the removal
// of the oldest sample among duplicates.
TEST(LtcMedian, ExactMedianOfSmallRangeData)
{
    for (int half_width : {1, 2, 7, 31, 63}) {
        auto x = random_samples(3000, -4, 4, 11u + (unsigned)half_width);
        auto want = brute_force_medians(x, half_width);
        std::vector<int> got(want.size(), -5); // largest threshold reached
        for (int t = -4; t <= 5; t++) {
            auto pol = polarities_at(x, half_width, t);
            ASSERT_EQ(pol.size(), want.size());
            for (size_t j = 0; j < pol.size(); j++)
                if (pol[j])
                    got[j] = std::max(got[j], t);
        }
        for (size_t j = 0; j < want.size(); j++)
            ASSERT_EQ(got[j], want[j]) << "half-width " << half_width << ", value " << j;
    }
}

// Over the full signed range, each filtered value lies on the same side of several thresholds as the sorted window's middle.
TEST(LtcMedian, MedianOrdersTheFullSignedRange)
{
    struct {
        int lo, hi;
        std::vector<int> thresholds;
    } cases[] = {
        {-32768, 32767, {0}},
        {-16000, 16000, {-15000, -4000, -1, 0, 1, 2500, 9000, 16000}},
    };
    for (const auto &c : cases) {
        for (int half_width : {1, 4, 17, 63}) {
            auto x = random_samples(4000, c.lo, c.hi, 97u * (unsigned)half_width);
            x[1000] = -32768; // the extremes, where an unsigned comparison would go wrong
            x[1001] = 32767;
            if (c.lo > -32768) { // keep x - threshold inside int16
                x[1000] = (int16_t)c.lo;
                x[1001] = (int16_t)c.hi;
            }
            auto want = brute_force_medians(x, half_width);
            for (int t : c.thresholds) {
                auto pol = polarities_at(x, half_width, t);
                ASSERT_EQ(pol.size(), want.size());
                for (size_t j = 0; j < pol.size(); j++)
                    ASSERT_EQ(pol[j], want[j] >= t ? 1 : 0) << "half-width " << half_width << ", threshold " << t << ", " << j;
            }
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
