// Tests of the LTC decoder on run-exact synthetic signals: run classes, restarts, the register, feeds split anywhere, the API.
#include "ltc_decoder.h"
#include "ltc_runs.h"
#include "ltc_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A run that resyncs the decoder whatever came before, used to open streams.
constexpr int lead_run = 40;

// lead run, one frame per word with 24-sample cells, and a closing run that ends the last cell: the decision value of its second
// value closes it (a filter needs it longer to pass the change of polarity).
ltc_runs frames_stream(const std::vector<uint32_t> &words, int closing = 2)
{
    ltc_runs r;
    runs_add(r, lead_run);
    for (uint32_t w : words)
        runs_timecode(r, w);
    runs_add(r, closing);
    return r;
}

struct LtcDecoderRunCap : ::testing::Test {
    ltc_decoder *dec = nullptr;
    std::vector<frame_call> calls;
    void make(int half_width = 0)
    {
        ASSERT_EQ(ltc_decoder_create(&dec, 48000, half_width, collect_frame, &calls), 0);
    }
    void feed(const std::vector<int16_t> &s) { ASSERT_EQ(ltc_decoder_feed(dec, s.data(), s.size() * 2), 0); }
    void TearDown() override { ltc_decoder_destroy(&dec); }
};

} // namespace

// ---- creation, feeding and destruction arguments ----

TEST(LtcDecoderApi, CreateTakesHalfWidthsZeroTo63)
{
    struct {
        int half_width;
        int result;
        int32_t median_len;
    } cases[] = {{0, 0, 0},         {1, 0, 3},           {2, 0, 5},          {63, 0, 127},
                 {64, -EINVAL, 0},  {-1, -EINVAL, 0},    {INT_MAX, -EINVAL, 0}, {INT_MIN, -EINVAL, 0}};
    for (const auto &c : cases) {
        ltc_decoder *d = reinterpret_cast<ltc_decoder *>(&cases); // stale value that a failure must clear
        ASSERT_EQ(ltc_decoder_create(&d, 44100, c.half_width, nullptr, nullptr), c.result) << c.half_width;
        if (c.result != 0) {
            EXPECT_EQ(d, nullptr) << c.half_width;
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->median_len, c.median_len) << c.half_width;
        EXPECT_EQ(d->sample_rate, 44100);
        EXPECT_EQ(ltc_decoder_destroy(&d), 0);
        EXPECT_EQ(d, nullptr);
    }
}

// The rate sets the period the decoder starts from and the range it may follow; rates outside the range are refused.
TEST(LtcDecoderApi, CreateTakesSampleRatesInItsRange)
{
    struct {
        int rate;
        int result;
    } cases[] = {{LTC_DECODER_RATE_MIN, 0}, {44100, 0},       {48000, 0},  {96000, 0},       {LTC_DECODER_RATE_MAX, 0},
                 {LTC_DECODER_RATE_MIN - 1, -EINVAL}, {0, -EINVAL}, {-48000, -EINVAL}, {LTC_DECODER_RATE_MAX + 1, -EINVAL},
                 {INT_MAX, -EINVAL}};
    for (const auto &c : cases) {
        ltc_decoder *d = reinterpret_cast<ltc_decoder *>(&cases);
        ASSERT_EQ(ltc_decoder_create(&d, c.rate, 0, nullptr, nullptr), c.result) << c.rate;
        if (c.result != 0) {
            EXPECT_EQ(d, nullptr) << c.rate;
            continue;
        }
        EXPECT_EQ(d->sample_rate, c.rate);
        // The starting period is 27.5 fps at this rate, in 1/256 samples.
        EXPECT_NEAR(d->period / 256.0, c.rate / (80 * 27.5), 0.01) << c.rate;
        ltc_decoder_destroy(&d);
    }
}

TEST(LtcDecoderApi, CreateStoresArgumentsAndZeroesTheRest)
{
    int token = 0;
    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 96000, 0, collect_frame, &token), 0);
    EXPECT_EQ(d->sample_rate, 96000);
    EXPECT_EQ(d->on_frame, &collect_frame);
    EXPECT_EQ(d->user, &token);
    EXPECT_EQ(d->median_len, 0);
    EXPECT_EQ(d->median_fill, 0);
    EXPECT_EQ(d->polarity, 0);
    EXPECT_EQ(d->run_length, 0);
    EXPECT_EQ(d->bit_count, 0);
    EXPECT_EQ(d->half_pending, 0);
    EXPECT_EQ(d->sample_pos, 0u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(d->frame_bits[i], 0) << i;
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(d->history[i], 0) << i;
    ltc_decoder_destroy(&d);
}

TEST(LtcDecoderApi, NullArguments)
{
    EXPECT_EQ(ltc_decoder_create(nullptr, 48000, 0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(ltc_decoder_create(nullptr, 48000, 64, nullptr, nullptr), -EINVAL);

    int16_t s[2] = {5, 5};
    EXPECT_EQ(ltc_decoder_feed(nullptr, s, sizeof s), -EINVAL);
    EXPECT_EQ(ltc_decoder_feed(nullptr, nullptr, 0), -EINVAL);

    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 2), -EINVAL);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 1000), -EINVAL);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 1), 0);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 0), 0);
    EXPECT_EQ(d->sample_pos, 0u);

    ltc_frame_info info;
    EXPECT_EQ(ltc_decoder_frame_info(nullptr, &info), -EINVAL);
    EXPECT_EQ(ltc_decoder_frame_info(d, nullptr), -EINVAL);
    EXPECT_EQ(ltc_decoder_frame_info(d, &info), -ENODATA) << "outside the frame function";

    EXPECT_EQ(ltc_decoder_destroy(nullptr), -EINVAL);
    EXPECT_EQ(ltc_decoder_destroy(&d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(ltc_decoder_destroy(&d), 0); // a second destroy finds an empty handle
}

// An odd last byte is ignored; the buffer is exactly length bytes long so that reading past it is caught under the sanitizer.
TEST(LtcDecoderApi, ConsumesWholeSamplesOfTheByteLength)
{
    struct {
        size_t bytes;
        uint64_t consumed;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {7, 3}, {8, 4}};
    for (int half_width : {0, 1}) {
        for (const auto &c : cases) {
            auto *buf = static_cast<int16_t *>(std::malloc(c.bytes ? c.bytes : 1));
            std::memset(buf, 0, c.bytes); // samples of 0: each one counts into one positive run
            ltc_decoder *d = nullptr;
            ASSERT_EQ(ltc_decoder_create(&d, 48000, half_width, nullptr, nullptr), 0);
            // With the filter, the first two samples only fill the window.
            int16_t fill[2] = {0, 0};
            if (half_width)
                ltc_decoder_feed(d, fill, sizeof fill);
            EXPECT_EQ(ltc_decoder_feed(d, buf, c.bytes), 0);
            EXPECT_EQ(d->sample_pos, c.consumed) << c.bytes << " bytes, half-width " << half_width;
            EXPECT_EQ(d->run_length, (int32_t)c.consumed) << c.bytes;
            ltc_decoder_destroy(&d);
            std::free(buf);
        }
    }
}

// ---- polarity and run classification ----

TEST(LtcDecoderPolarity, ZeroIsPositiveAndTheFirstSampleClosesAnEmptyRun)
{
    struct {
        int16_t sample;
        int32_t polarity;
        int32_t run_length;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {32767, 1, 1}, {-1, 0, 1}, {-32768, 0, 1}};
    for (const auto &c : cases) {
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, &c.sample, 2);
        EXPECT_EQ(d->polarity, c.polarity) << c.sample;
        EXPECT_EQ(d->run_length, c.run_length) << c.sample;
        EXPECT_EQ(d->sample_pos, 1u);
        ltc_decoder_destroy(&d);
    }
}

// Levels of 0 and -1, a one-step signal, carry LTC as well as +-1000: the thresholds follow the levels wherever they lie.
TEST(LtcDecoderPolarity, ZeroAndMinusOneLevelsDecode)
{
    ltc_runs r;
    r.high = 0;
    r.low = -1;
    runs_add(r, lead_run);
    for (uint32_t w : {0x10203020u, 0x10203021u})
        runs_timecode(r, w);
    runs_add(r, 2);
    auto got = decode_all(r.samples);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].word, 0x10203020u);
    EXPECT_EQ(got[1].word, 0x10203021u);
    EXPECT_EQ(got[1].pos, r.samples.size()); // the second value of the closing run closes the frame
}

// A value and the one before add up to the decision value: a single value of the opposite sign that does not outweigh its
// neighbour ends no run, and one that does ends it for two values.
TEST(LtcDecoderPolarity, DecisionValueIsTheSumOfTwoValues)
{
    struct {
        int16_t spike;
        int32_t run_length; // after 10 values of 1000, the spike and 10 more
    } cases[] = {{-1000, 21}, {-999, 21}, {-1001, 9}, {-3000, 9}};
    for (const auto &c : cases) {
        std::vector<int16_t> x(10, 1000);
        x.push_back(c.spike);
        x.insert(x.end(), 10, 1000);
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, x.data(), x.size() * 2);
        EXPECT_EQ(d->polarity, 1) << c.spike;
        EXPECT_EQ(d->run_length, c.run_length) << c.spike;
        ltc_decoder_destroy(&d);
    }
}

// A stream the decoder has settled on: a lead run and 41 whole cells of 24 values, 1024 values in all, so that the levels and the
// period have followed the signal and the next run starts a block. The 41st cell closes with the second value of the next run.
ltc_runs settled_stream()
{
    ltc_runs r;
    runs_add(r, lead_run);
    for (int i = 0; i < 41; i++)
        runs_add(r, 24);
    return r;
}

// The run bounds follow the period: half cells from a quarter of it (rounded up) to below three quarters, whole cells from there to
// one and a half; the period has followed the 24-value whole cells.
TEST(LtcDecoderRuns, BoundsFollowThePeriod)
{
    ltc_runs r = settled_stream();
    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
    ltc_decoder_feed(d, r.samples.data(), r.samples.size() * 2);
    const double period = d->period / 256.0;
    EXPECT_NEAR(period, 24.0, 0.5) << "on its way from 21.8";
    EXPECT_EQ(d->half_min, (int)std::ceil(period / 4));
    EXPECT_EQ(d->whole_min, (int)std::ceil(period * 3 / 4));
    EXPECT_EQ(d->whole_max, (int)std::floor(period * 3 / 2));
    // Half way from the midpoint to the levels of the decision values, +-2000, which the levels approach.
    EXPECT_NEAR(d->rise_above + 1, 1000, 30); // the lowest value that rises
    EXPECT_NEAR(d->fall_below, -1000, 30);
    ltc_decoder_destroy(&d);
}

// One run after a settled stream moves the state by its class, at either side of each bound.
TEST(LtcDecoderRuns, EachLengthClassifiesByTheBounds)
{
    enum kind { none, half, whole };
    ltc_decoder *probe = nullptr;
    ASSERT_EQ(ltc_decoder_create(&probe, 48000, 0, nullptr, nullptr), 0);
    ltc_runs settled = settled_stream();
    ltc_decoder_feed(probe, settled.samples.data(), settled.samples.size() * 2);
    const int half_min = probe->half_min, whole_min = probe->whole_min, whole_max = probe->whole_max;
    ltc_decoder_destroy(&probe);
    ASSERT_GE(half_min, 2);
    struct {
        int length;
        kind k;
    } cases[] = {{2, none},          {half_min - 1, none}, {half_min, half},   {12, half},           {whole_min - 1, half},
                 {whole_min, whole}, {24, whole},          {whole_max, whole}, {whole_max + 1, none}, {60, none}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        ltc_runs r = settled_stream();
        const size_t prefix = r.samples.size();
        runs_add(r, c.length);
        runs_add(r, 2);

        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, r.samples.data(), prefix * 2);
        ASSERT_EQ(d->bit_count, 40);
        uint8_t before[10];
        std::memcpy(before, d->frame_bits, 10);
        ltc_decoder_feed(d, r.samples.data() + prefix, (r.samples.size() - prefix) * 2);

        EXPECT_EQ(d->run_length, 1);
        EXPECT_EQ(d->polarity, r.samples.back() >= 0 ? 1 : 0);
        switch (c.k) {
        case none: // the 41st cell closed, then this run restarted the count; the register keeps its bits
            EXPECT_EQ(d->bit_count, 0);
            EXPECT_EQ(d->half_pending, 0);
            EXPECT_EQ(d->frame_bits[9] >> 7, 0);
            break;
        case half:
            EXPECT_EQ(d->bit_count, 41);
            EXPECT_EQ(d->half_pending, 1);
            break;
        case whole:
            EXPECT_EQ(d->bit_count, 42);
            EXPECT_EQ(d->half_pending, 0);
            EXPECT_EQ(d->frame_bits[9] >> 7, 0);
            break;
        }
        ltc_decoder_destroy(&d);
    }
}

// Sequences of cells after a restart: two halves make a 1, a whole after a lone half restarts the count and is its first bit,
// bit_count stops at 80. The starting period (27.5 fps: about 21.8 values a bit) takes runs of 6 to 16 as half cells, 17 to 32 as
// whole cells.
TEST(LtcDecoderRuns, CellSequencesShiftTheExpectedBits)
{
    struct {
        std::vector<int> runs;
        int32_t bit_count;
        int32_t half_pending;
        int newest_bit;
    } cases[] = {
        {{12, 12}, 1, 0, 1},
        {{12, 24}, 1, 0, 0},
        {{12, 12, 12}, 1, 1, 1},
        {{24, 9, 15}, 2, 0, 1},
        {{24, 24, 12, 24}, 1, 0, 0},
        {{12, 12, 12, 20}, 1, 0, 0},
        {std::vector<int>(100, 24), 80, 0, 0},
    };
    for (const auto &c : cases) {
        ltc_runs r;
        runs_add(r, lead_run);
        for (int n : c.runs)
            runs_add(r, n);
        runs_add(r, 2);
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, r.samples.data(), r.samples.size() * 2);
        SCOPED_TRACE(c.runs.size());
        EXPECT_EQ(d->bit_count, c.bit_count);
        EXPECT_EQ(d->half_pending, c.half_pending);
        EXPECT_EQ(d->frame_bits[9] >> 7, c.newest_bit);
        ltc_decoder_destroy(&d);
    }
}

// Whole frames decode with the cells of every rate from 24 to 30 fps and of half to twice their speed at 48000 Hz, some cells
// uneven; a frame whose cells fit no period the decoder can follow gives nothing.
TEST(LtcDecoderRuns, FramesAtEveryRateAndSpeed)
{
    struct {
        int whole, half_a, half_b;
        bool decodes;
    } cases[] = {
        {25, 12, 13, true}, {24, 12, 12, true}, {20, 10, 10, true}, {20, 9, 11, true}, {28, 14, 14, true},
        {50, 25, 25, true}, {10, 5, 5, true},   {40, 20, 20, true}, {16, 8, 8, true},
        {120, 60, 60, false}, {6, 3, 3, false},
    };
    const uint32_t word = 0x12345627u;
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, word, 0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.whole << "/" << c.half_a << "/" << c.half_b);
        ltc_runs r;
        runs_add(r, lead_run);
        for (int k = 0; k < 3; k++)
            runs_frame(r, bits, c.whole, c.half_a, c.half_b);
        runs_add(r, 2);
        auto got = decode_all(r.samples);
        if (!c.decodes) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // The decoder may need the first frame to find a period far from where it starts.
        ASSERT_GE(got.size(), 2u);
        for (const auto &g : got)
            EXPECT_EQ(g.word, word);
        EXPECT_EQ(got.back().pos, r.samples.size());
    }
}

// ---- frames, the register and the timecode word ----

// The generator's 25 fps signal at 48000 Hz has cells of exactly 24 samples: one call per frame, 1920 samples apart, counting up.
TEST(LtcDecoderFrames, TwentyFiveFpsSignalCountsFrameByFrame)
{
    ltc_signal s;
    ASSERT_EQ(ltc_signal_init(&s, 48000, 25, 0, 0x01595920u, 12000), 0);
    std::vector<int16_t> buf(1920 * 12 + 2);
    ltc_signal_render(&s, buf.data(), buf.size());
    auto got = decode_all(buf);
    ASSERT_EQ(got.size(), 12u);
    uint32_t want = 0x01595920u;
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(got[k].word, want) << k;
        EXPECT_EQ(got[k].pos, 1920 * (k + 1) + 2) << k; // the second sample of the next frame closes the last cell
        want = ltc_signal_next_timecode(want, 25, 0);
    }
    EXPECT_EQ(got.back().word, 0x02000006u);
}

TEST(LtcDecoderFrames, RegisterHoldsTheFrameInTransmissionOrder)
{
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, 0x21436587u, 1, 0x9ABCDEF1u);
    ltc_runs r;
    runs_add(r, lead_run);
    runs_frame(r, bits, 24, 12, 12);
    runs_add(r, 2);
    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
    ltc_decoder_feed(d, r.samples.data(), r.samples.size() * 2);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(d->frame_bits[i], bits[i]) << "byte " << i;
    ltc_decoder_destroy(&d);
}

// User bits and the flag bits 10, 11, 27, 43, 58 and 59 never reach the word; digit nibbles pass unchecked within their widths.
TEST(LtcDecoderFrames, UserAndFlagBitsAreDropped)
{
    struct {
        uint32_t encoded;
        uint32_t word;
    } cases[] = {{0x00000000u, 0x00000000u}, {0x23595924u, 0x23595924u}, {0x12345678u, 0x12345638u},
                 {0xFFFFFFFFu, 0x3F7F7F3Fu}, {0x3A7B7C3Du, 0x3A7B7C3Du}};
    for (const auto &c : cases) {
        uint8_t bits[10];
        ltc_signal_frame_bits(bits, c.encoded, 1, 0xFFFFFFFFu); // every user bit and the drop-frame flag
        bits[1] |= 1u << 3; // colour frame, bit 11
        bits[3] |= 1u << 3; // bit 27
        bits[5] |= 1u << 3; // bit 43
        bits[7] |= 3u << 2; // bits 58 and 59
        ltc_runs r;
        runs_add(r, lead_run);
        runs_frame(r, bits, 24, 12, 12);
        runs_add(r, 2);
        auto got = decode_all(r.samples);
        ASSERT_EQ(got.size(), 1u) << std::hex << c.encoded;
        EXPECT_EQ(got[0].word, c.word) << std::hex << c.encoded;
    }
}

TEST(LtcDecoderFrames, NegatedSignalGivesTheSameCalls)
{
    ltc_runs r = frames_stream({0x00000000u, 0x00000001u, 0x00000002u});
    auto plain = decode_all(r.samples);
    ASSERT_EQ(plain.size(), 3u);
    std::vector<int16_t> negated(r.samples);
    for (auto &v : negated)
        v = (int16_t)-v;
    EXPECT_EQ(decode_all(negated), plain);

    ltc_signal s;
    ASSERT_EQ(ltc_signal_init(&s, 48000, 30, 0, 0x10000000u, 20000), 0);
    std::vector<int16_t> buf(1600 * 8 + 2);
    ltc_signal_render(&s, buf.data(), buf.size());
    auto forward = decode_all(buf);
    ASSERT_EQ(forward.size(), 8u);
    for (auto &v : buf)
        v = (int16_t)-v;
    EXPECT_EQ(decode_all(buf), forward);
}

// Played backwards, each frame arrives sync word first, reversed (1011111111111100), and its bits last to first: every frame after
// the first decodes, in falling order, with the same words as forward, and the facts say it came reversed.
TEST(LtcDecoderFrames, ReversedSignalDecodesBackwards)
{
    for (int fps : {24, 25, 30}) {
        SCOPED_TRACE(fps);
        ltc_signal s;
        ASSERT_EQ(ltc_signal_init(&s, 48000, fps, 0, 0x01020304u, 10000), 0);
        std::vector<int16_t> buf((size_t)(48000 / fps) * 20 + 2);
        ltc_signal_render(&s, buf.data(), buf.size());
        auto forward = decode_all(buf);
        ASSERT_GE(forward.size(), 19u);
        std::reverse(buf.begin(), buf.end());
        std::vector<frame_call> calls;
        std::vector<ltc_frame_info> facts;
        struct ctx {
            ltc_decoder *d;
            std::vector<frame_call> *calls;
            std::vector<ltc_frame_info> *facts;
        } c{nullptr, &calls, &facts};
        auto fn = [](uint64_t pos, uint32_t word, void *user) {
            auto *x = static_cast<ctx *>(user);
            x->calls->push_back({pos, word});
            ltc_frame_info info;
            EXPECT_EQ(ltc_decoder_frame_info(x->d, &info), 0);
            x->facts->push_back(info);
            return 0;
        };
        ASSERT_EQ(ltc_decoder_create(&c.d, 48000, 0, fn, &c), 0);
        ltc_decoder_feed(c.d, buf.data(), buf.size() * 2);
        ltc_decoder_destroy(&c.d);
        // The recording ends two samples into frame 20, so frame 19 arrives first.
        ASSERT_GE(calls.size(), 19u);
        for (size_t k = 0; k < calls.size(); k++) {
            EXPECT_EQ(facts[k].reverse, 1) << k;
            EXPECT_EQ(calls[k].word, ltc_signal_add_frames(0x01020304u, fps, 0, (unsigned)(19 - k))) << k;
            uint8_t bits[10];
            ltc_signal_frame_bits(bits, calls[k].word, 0, 0);
            EXPECT_EQ(std::memcmp(facts[k].frame_bits, bits, 10), 0) << "the frame bits in forward order, " << k;
        }
    }
}

// Without a frame function, sync words are still recognised: bit_count is back to 0 right after each frame.
TEST(LtcDecoderFrames, NullFrameFunctionStillRecognisesFrames)
{
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, 0x01000000u, 0, 0);
    for (bool sync_ok : {true, false}) {
        if (!sync_ok)
            bits[9] = 0x3F; // frame bit 79 cleared: not a sync word
        ltc_runs r;
        runs_add(r, lead_run);
        runs_frame(r, bits, 24, 12, 12);
        const size_t first_end = r.samples.size() + 2;
        runs_frame(r, bits, 24, 12, 12);
        runs_add(r, 2);

        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, r.samples.data(), first_end * 2);
        EXPECT_EQ(d->bit_count, sync_ok ? 0 : 80);
        ltc_decoder_feed(d, r.samples.data() + first_end, (r.samples.size() - first_end) * 2);
        EXPECT_EQ(d->bit_count, sync_ok ? 0 : 80);
        EXPECT_EQ(d->sample_pos, r.samples.size());
        ltc_decoder_destroy(&d);
    }
}

// A decoder that starts inside a frame reports the first frame whose sync word ends 80 or more bits after its start.
TEST(LtcDecoderFrames, StartInsideAFrameSkipsToTheNextWholeOne)
{
    ltc_runs r = frames_stream({0x00000010u, 0x00000011u, 0x00000012u});
    const size_t skip = lead_run + 1920 / 2;
    std::vector<int16_t> tail(r.samples.begin() + (long)skip, r.samples.end());
    auto got = decode_all(tail);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].word, 0x00000011u);
    EXPECT_EQ(got[1].word, 0x00000012u);
    EXPECT_EQ(got[1].pos - got[0].pos, 1920u);
}

// ---- feeds split anywhere ----

TEST(LtcDecoderSplit, FrameSplitAtEverySampleGivesTheSameCall)
{
    ltc_runs r = frames_stream({0x23595924u}, 30);
    for (int half_width : {0, 2}) {
        auto whole = decode_all(r.samples, half_width);
        ASSERT_EQ(whole.size(), 1u);
        for (size_t k = 0; k <= r.samples.size(); k++) {
            std::vector<frame_call> calls;
            ltc_decoder *d = nullptr;
            ASSERT_EQ(ltc_decoder_create(&d, 48000, half_width, collect_frame, &calls), 0);
            ltc_decoder_feed(d, r.samples.data(), k * 2);
            ltc_decoder_feed(d, r.samples.data() + k, (r.samples.size() - k) * 2);
            ltc_decoder_destroy(&d);
            ASSERT_EQ(calls, whole) << "split at " << k << ", half-width " << half_width;
        }
    }
}

TEST(LtcDecoderSplit, OneSampleFeedsMatchOnePieceFeed)
{
    ltc_runs r = frames_stream({0x00000000u, 0x00000001u}, 30);
    for (int half_width : {0, 1, 63}) {
        auto whole = decode_all(r.samples, half_width);
        std::vector<frame_call> calls;
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, half_width, collect_frame, &calls), 0);
        for (size_t i = 0; i < r.samples.size(); i++)
            ltc_decoder_feed(d, &r.samples[i], 2);
        ltc_decoder_destroy(&d);
        EXPECT_EQ(calls, whole) << half_width;
        if (half_width < 63) { // a 127-sample window blurs 12-sample half cells
            EXPECT_EQ(whole.size(), 2u) << half_width;
        }
    }
}

// ---- run_length cap ----

// A constant input stops the count at the cap, on both paths and across feeds; the run still resyncs when it ends.
TEST_F(LtcDecoderRunCap, StopsAtItsCapOnBothPaths)
{
    for (int half_width : {0, 2}) {
        ltc_decoder_destroy(&dec);
        make(half_width);
        ltc_runs r;
        runs_add(r, lead_run);
        for (int i = 0; i < 3; i++)
            runs_add(r, 24);
        feed(r.samples);
        ASSERT_EQ(dec->bit_count, 2);
        std::vector<int16_t> steady(64, r.positive ? 700 : -700);
        for (int i = 0; i < 20000; i++) {
            feed(steady);
            ASSERT_LE(dec->run_length, LTC_DECODER_RUN_LENGTH_MAX);
        }
        EXPECT_EQ(dec->run_length, LTC_DECODER_RUN_LENGTH_MAX) << half_width;
        std::vector<int16_t> big(1 << 20, steady[0]);
        feed(big);
        EXPECT_EQ(dec->run_length, LTC_DECODER_RUN_LENGTH_MAX) << half_width;
        EXPECT_EQ(dec->bit_count, 3) << half_width; // the third whole cell closed, nothing since
        // End the long run (enough opposite samples for the filtered value to turn too).
        feed(std::vector<int16_t>(8, (int16_t)-steady[0]));
        EXPECT_EQ(dec->bit_count, 0) << half_width;
        EXPECT_EQ(dec->half_pending, 0);
    }
}
