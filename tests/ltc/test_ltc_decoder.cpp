// Tests of the LTC decoder on run-exact synthetic signals: windows, resyncs, the shift register, feeds split anywhere, the API.
#include "ltc_decoder.h"
#include "ltc_runs.h"
#include "ltc_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A run that resyncs the decoder whatever came before, used to open streams.
constexpr int lead_run = 40;

// lead run, one frame per word with 24-sample cells, and a closing run that ends the last cell (a filter needs it long enough to
// pass the change of polarity).
ltc_runs frames_stream(const std::vector<uint32_t> &words, int closing = 1)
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
    } cases[] = {{0, 0, 0}, {1, 0, 3}, {2, 0, 5}, {63, 0, 127}, {64, -22, 0}, {-1, -22, 0}, {INT_MAX, -22, 0}, {INT_MIN, -22, 0}};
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
    EXPECT_EQ(ltc_decoder_create(nullptr, 48000, 0, nullptr, nullptr), -22);
    EXPECT_EQ(ltc_decoder_create(nullptr, 48000, 64, nullptr, nullptr), -22);

    int16_t s[2] = {5, 5};
    EXPECT_EQ(ltc_decoder_feed(nullptr, s, sizeof s), -22);
    EXPECT_EQ(ltc_decoder_feed(nullptr, nullptr, 0), -22);

    ltc_decoder *d = nullptr;
    ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 2), -22);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 1000), -22);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 1), 0);
    EXPECT_EQ(ltc_decoder_feed(d, nullptr, 0), 0);
    EXPECT_EQ(d->sample_pos, 0u);

    EXPECT_EQ(ltc_decoder_destroy(nullptr), -22);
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

// Levels of 0 and -1 carry LTC as well as +-1000: a sample of 0 opens a positive run.
TEST(LtcDecoderPolarity, ZeroAndMinusOneLevelsDecode)
{
    ltc_runs r;
    r.high = 0;
    r.low = -1;
    runs_add(r, lead_run);
    runs_timecode(r, 0x10203020u);
    runs_add(r, 1);
    auto got = decode_all(r.samples);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].word, 0x10203020u);
    EXPECT_EQ(got[0].pos, r.samples.size());
}

// One run after a known state (three whole cells since a resync) moves the state by its class.
TEST(LtcDecoderRuns, EachLengthClassifiesByItsWindow)
{
    enum kind { resync, half, whole };
    struct {
        int length;
        kind k;
    } cases[] = {{1, resync},  {8, resync},  {9, half},    {12, half},   {15, half},
                 {16, resync}, {19, resync}, {20, whole},  {24, whole},  {28, whole},
                 {29, resync}, {30, resync}, {31, resync}, {5000, resync}};
    for (const auto &c : cases) {
        ltc_runs r;
        runs_add(r, lead_run);
        for (int i = 0; i < 3; i++)
            runs_add(r, 24);
        const size_t prefix = r.samples.size() + 1; // the first sample of the tested run closes the third cell
        runs_add(r, c.length);
        runs_add(r, 1);

        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, r.samples.data(), prefix * 2);
        ASSERT_EQ(d->bit_count, 3);
        uint8_t before[10];
        std::memcpy(before, d->frame_bits, 10);
        ltc_decoder_feed(d, r.samples.data() + prefix, (r.samples.size() - prefix) * 2);

        SCOPED_TRACE(c.length);
        EXPECT_EQ(d->run_length, 1);
        EXPECT_EQ(d->polarity, r.samples.back() >= 0 ? 1 : 0);
        switch (c.k) {
        case resync:
            EXPECT_EQ(d->bit_count, 0);
            EXPECT_EQ(d->half_pending, 0);
            EXPECT_EQ(std::memcmp(before, d->frame_bits, 10), 0) << "a resync keeps the register";
            break;
        case half:
            EXPECT_EQ(d->bit_count, 3);
            EXPECT_EQ(d->half_pending, 1);
            break;
        case whole:
            EXPECT_EQ(d->bit_count, 4);
            EXPECT_EQ(d->half_pending, 0);
            EXPECT_EQ(d->frame_bits[9] >> 7, 0);
            break;
        }
        ltc_decoder_destroy(&d);
    }
}

// Sequences of cells after a resync: two halves make a 1, a whole drops a pending half, bit_count stops at 80.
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
        {{12, 12, 12, 20}, 2, 0, 0},
        {std::vector<int>(100, 24), 80, 0, 0},
    };
    for (const auto &c : cases) {
        ltc_runs r;
        runs_add(r, lead_run);
        for (int n : c.runs)
            runs_add(r, n);
        runs_add(r, 1);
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

// Whole frames built with cells at either end of each window decode; one cell length just outside a window loses the frame.
TEST(LtcDecoderRuns, FramesWithCellsAtTheWindowEdges)
{
    struct {
        int whole, half_a, half_b;
        bool decodes;
    } cases[] = {
        {20, 10, 10, true},  {28, 14, 14, true},  {24, 9, 9, true},    {24, 15, 15, true},  {20, 9, 15, true},
        {28, 15, 9, true},   {19, 12, 12, false}, {29, 12, 12, false}, {30, 12, 12, false}, {24, 8, 12, false},
        {24, 12, 8, false},  {24, 16, 12, false}, {24, 12, 16, false},
    };
    const uint32_t word = 0x12345627u;
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, word, 0, 0);
    for (const auto &c : cases) {
        ltc_runs r;
        runs_add(r, lead_run);
        runs_frame(r, bits, c.whole, c.half_a, c.half_b);
        runs_add(r, 1);
        auto got = decode_all(r.samples);
        SCOPED_TRACE(::testing::Message() << c.whole << "/" << c.half_a << "/" << c.half_b);
        if (!c.decodes) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].word, word);
        EXPECT_EQ(got[0].pos, r.samples.size());
    }
}

// ---- frames, the register and the timecode word ----

// The generator's 25 fps signal at 48000 Hz has cells of exactly 24 samples: one call per frame, 1920 samples apart, counting up.
TEST(LtcDecoderFrames, TwentyFiveFpsSignalCountsFrameByFrame)
{
    ltc_signal s;
    ASSERT_EQ(ltc_signal_init(&s, 48000, 25, 0, 0x01595920u, 12000), 0);
    std::vector<int16_t> buf(1920 * 12 + 1);
    ltc_signal_render(&s, buf.data(), buf.size());
    auto got = decode_all(buf);
    ASSERT_EQ(got.size(), 12u);
    uint32_t want = 0x01595920u;
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(got[k].word, want) << k;
        EXPECT_EQ(got[k].pos, 1920 * (k + 1) + 1) << k; // the first sample of the next frame closes the last cell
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
    runs_add(r, 1);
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
        runs_add(r, 1);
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
    std::vector<int16_t> buf(1600 * 8 + 1);
    ltc_signal_render(&s, buf.data(), buf.size());
    auto forward = decode_all(buf);
    ASSERT_EQ(forward.size(), 8u);
    for (auto &v : buf)
        v = (int16_t)-v;
    EXPECT_EQ(decode_all(buf), forward);
}

// Backwards, the sync word reads 1011111111111100 and is not the forward one: no frame at any rate.
TEST(LtcDecoderFrames, ReversedSignalYieldsNoFrame)
{
    for (int fps : {24, 25, 30}) {
        ltc_signal s;
        ASSERT_EQ(ltc_signal_init(&s, 48000, fps, 0, 0x01020304u, 10000), 0);
        std::vector<int16_t> buf((size_t)(48000 / fps) * 20);
        ltc_signal_render(&s, buf.data(), buf.size());
        EXPECT_GE(decode_all(buf).size(), 18u) << fps; // forward it decodes
        std::reverse(buf.begin(), buf.end());
        EXPECT_TRUE(decode_all(buf).empty()) << fps;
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
        const size_t first_end = r.samples.size() + 1;
        runs_frame(r, bits, 24, 12, 12);
        runs_add(r, 1);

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
