// Tests of the LTC decoder on exact synthetic signals: the API, finding the clock, the cells and the register, frames, feeds split
// anywhere.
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
#include <random>
#include <vector>

namespace {

// A run that opens streams.
constexpr int lead_run = 40;
// Values after a frame's closing edge: the second closes it.
constexpr int closing_run = 2;

// lead run, one frame per word with 24-sample cells, and a closing run that ends the last cell.
ltc_runs frames_stream(const std::vector<uint32_t> &words, int closing = closing_run)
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

// The rate sets the half-cells the clock may have, from 2.2 times the speed of 30 fps to 0.45 times that of 24 fps; rates outside
// the range are refused.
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
        EXPECT_NEAR(d->half_min, c.rate / (2 * 80 * 66.0), 1e-9) << c.rate;
        EXPECT_NEAR(d->half_max, c.rate / (2 * 80 * 10.8), 1e-9) << c.rate;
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
    EXPECT_EQ(d->locked, 0);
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
            std::memset(buf, 0, c.bytes); // samples of 0: all of one sign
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

// ---- the view while no clock is held ----

TEST(LtcDecoderUnlocked, PolarityIsTheNewestValuesSign)
{
    struct {
        int16_t sample;
        int32_t polarity;
    } cases[] = {{0, 1}, {1, 1}, {32767, 1}, {-1, 0}, {-32768, 0}};
    for (const auto &c : cases) {
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, &c.sample, 2);
        EXPECT_EQ(d->polarity, c.polarity) << c.sample;
        EXPECT_EQ(d->run_length, 1) << c.sample;
        EXPECT_EQ(d->bit_count, 0);
        EXPECT_EQ(d->sample_pos, 1u);
        ltc_decoder_destroy(&d);
    }
}

// The run counts the values since the sign last changed, across feeds of any size.
TEST(LtcDecoderUnlocked, RunCountsSinceTheSignChanged)
{
    std::vector<int16_t> x;
    x.insert(x.end(), 300, 500);
    x.insert(x.end(), 7, -2);
    x.insert(x.end(), 1000, 3);
    for (size_t piece : {(size_t)1, (size_t)5, (size_t)64, (size_t)1000, x.size()}) {
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        for (size_t i = 0; i < x.size(); i += piece) {
            const size_t n = std::min(piece, x.size() - i);
            ltc_decoder_feed(d, x.data() + i, n * 2);
            const size_t fed = i + n;
            const int32_t want = fed <= 300 ? (int32_t)fed : fed <= 307 ? (int32_t)(fed - 300) : (int32_t)(fed - 307);
            ASSERT_EQ(d->run_length, want) << "piece " << piece << ", " << fed << " fed";
            ASSERT_EQ(d->polarity, fed <= 300 || fed > 307 ? 1 : 0);
        }
        EXPECT_EQ(d->locked, 0);
        ltc_decoder_destroy(&d);
    }
}

// ---- finding the clock, reading cells ----

// Levels of 0 and -1, a one-step signal, carry LTC as well as +-1000: the decisions do not depend on where the levels lie.
TEST(LtcDecoderCells, ZeroAndMinusOneLevelsDecode)
{
    ltc_runs r;
    r.high = 0;
    r.low = -1;
    runs_add(r, lead_run);
    for (uint32_t w : {0x10203020u, 0x10203021u})
        runs_timecode(r, w);
    const size_t end = r.samples.size();
    runs_add(r, closing_run);
    auto got = decode_all(r.samples);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].word, 0x10203020u);
    EXPECT_EQ(got[1].word, 0x10203021u);
    EXPECT_EQ(got[1].pos, end + 2); // the second value after the closing edge
}

// A cell is decided from all its values: a lone value of the opposite sign (or a run of a few) inside a half-cell, in every
// seventh run, does not turn it, nor does a value stuck at zero at every edge.
TEST(LtcDecoderCells, DecisionsTakeTheWholeCell)
{
    const std::vector<uint32_t> words = {0x01020300u, 0x01020301u, 0x01020302u};
    ltc_runs clean = frames_stream(words);
    auto plain = decode_all(clean.samples);
    ASSERT_EQ(plain.size(), 3u);
    for (int damage : {0, 1, 2}) {
        SCOPED_TRACE(damage);
        std::vector<int16_t> x = clean.samples;
        size_t start = 0, run = 0;
        for (size_t i = 1; i <= x.size(); i++) {
            if (i < x.size() && (x[i] >= 0) == (x[start] >= 0))
                continue;
            const size_t len = i - start;
            const bool hit = ++run % 7 == 0 && len >= 10;
            if (damage == 0 && hit) // the middle value of a run turned to the opposite level, three times as far
                x[start + len / 2] = (int16_t)(-3 * x[start]);
            if (damage == 1 && hit) // three values turned near the middle
                for (size_t k = 0; k < 3; k++)
                    x[start + len / 2 - 1 + k] = (int16_t)-x[start];
            if (damage == 2 && start > 0) // the first value of every run stuck at zero
                x[start] = 0;
            start = i;
        }
        auto got = decode_all(x);
        ASSERT_EQ(got.size(), plain.size());
        for (size_t k = 0; k < got.size(); k++)
            EXPECT_EQ(got[k].word, plain[k].word) << k;
    }
}

// Whole frames decode with the cells of every rate from 24 to 30 fps and of half to twice their speed at 48000 Hz, some cells
// uneven; a signal whose cells fit no clock the decoder can follow gives nothing.
TEST(LtcDecoderCells, FramesAtEveryRateAndSpeed)
{
    struct {
        int whole, half_a, half_b;
        bool decodes;
    } cases[] = {
        {25, 12, 13, true}, {24, 12, 12, true}, {20, 10, 10, true}, {20, 9, 11, true}, {28, 14, 14, true},
        {50, 25, 25, true}, {10, 5, 5, true},   {40, 20, 20, true}, {16, 8, 8, true},  {37, 18, 19, true},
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
        const size_t end = r.samples.size();
        runs_add(r, c.whole);
        auto got = decode_all(r.samples);
        if (!c.decodes) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_GE(got.size(), 2u);
        for (const auto &g : got)
            EXPECT_EQ(g.word, word);
        EXPECT_EQ(got.back().pos, end + 2);
    }
}

// The clock is found within the first frame of a clean signal, also after noise, silence or a signal it could not follow: the
// second frame of the signal is reported, whatever came before.
TEST(LtcDecoderCells, ClockIsFoundWithinAFrame)
{
    std::mt19937 gen(3);
    std::vector<std::vector<int16_t>> before(4);
    before[1].assign(20000, 0); // silence
    for (int i = 0; i < 20000; i++)
        before[2].push_back((int16_t)std::uniform_int_distribution<int>(-20000, 20000)(gen)); // noise
    for (int i = 0; i < 200; i++) { // a square wave of 100-sample runs, far slower than any LTC
        before[3].insert(before[3].end(), 100, (int16_t)(i % 2 ? 1000 : -1000));
    }
    for (size_t b = 0; b < before.size(); b++) {
        SCOPED_TRACE(b);
        ltc_signal s;
        ASSERT_EQ(ltc_signal_init(&s, 48000, 25, 0, 0x01000000u, 12000), 0);
        std::vector<int16_t> x = before[b];
        const size_t at = x.size();
        x.resize(at + 1920 * 6 + closing_run);
        ltc_signal_render(&s, x.data() + at, x.size() - at);
        auto got = decode_all(x);
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(got[got.size() - 5].word, 0x01000001u);
        EXPECT_EQ(got.back().word, 0x01000005u);
    }
}

// After a frame, bit_count counts the cells read since and frame_bits holds them, newest at bit 7 of byte 9; half_pending shows
// the values fed reach past the middle of the cell being read; run_length counts from that cell's opening boundary.
TEST(LtcDecoderCells, StateFollowsTheCellsRead)
{
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, 0x01020304u, 0, 0);
    ltc_runs r;
    runs_add(r, lead_run);
    runs_frame(r, bits, 24, 12, 12);
    runs_frame(r, bits, 24, 12, 12);
    const size_t frame_end = r.samples.size();
    // Then 0, 1, 1, 0 and the first half of a 1.
    runs_add(r, 24);
    runs_add(r, 12);
    runs_add(r, 12);
    runs_add(r, 12);
    runs_add(r, 12);
    runs_add(r, 24);
    runs_add(r, 12);
    runs_add(r, 12);
    // A cell is read once the value after its end has been fed.
    for (size_t extra : {(size_t)1, (size_t)24 + 1, (size_t)48 + 1, (size_t)72 + 1, (size_t)96 + 1, (size_t)96 + 13}) {
        SCOPED_TRACE(extra);
        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, r.samples.data(), (frame_end + extra) * 2);
        ASSERT_EQ(d->locked, 1);
        const int cells = (int)((extra - 1) / 24);
        EXPECT_EQ(d->bit_count, cells);
        const int pattern[] = {0, 1, 1, 0};
        if (cells > 0)
            EXPECT_EQ(d->frame_bits[9] >> 7, pattern[cells - 1]);
        else
            EXPECT_EQ(d->frame_bits[9] >> 7, 1); // the sync word's last bit
        EXPECT_EQ(d->half_pending, (extra - 1) % 24 + 1 > 12 ? 1 : 0);
        EXPECT_NEAR(d->run_length, (double)((extra - 1) % 24 + 1), 1.0);
        ltc_decoder_destroy(&d);
    }
}

// ---- frames, the register and the timecode word ----

// The generator's 25 fps signal at 48000 Hz has cells of exactly 24 samples: one call per frame, 1920 samples apart, counting up,
// each at the second value after the frame's closing edge. The first frame opens at the first sample: the stream's start is its
// first cell's opening edge.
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
        EXPECT_EQ(got[k].pos, 1920 * (k + 1) + 2) << k;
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
    runs_add(r, closing_run);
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
        runs_add(r, closing_run);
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
        std::vector<int16_t> buf((size_t)(48000 / fps) * 20 + closing_run);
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
        // The recording ends inside frame 20, so frame 19 arrives first; the frame that arrives last has nothing after it.
        ASSERT_GE(calls.size(), 18u);
        for (size_t k = 0; k < calls.size(); k++) {
            EXPECT_EQ(facts[k].reverse, 1) << k;
            EXPECT_EQ(calls[k].word, ltc_signal_add_frames(0x01020304u, fps, 0, (unsigned)(19 - k))) << k;
            uint8_t bits[10];
            ltc_signal_frame_bits(bits, calls[k].word, 0, 0);
            EXPECT_EQ(std::memcmp(facts[k].frame_bits, bits, 10), 0) << "the frame bits in forward order, " << k;
        }
    }
}

// Without a frame function, sync words are still recognised: bit_count is back to 0 once the frame's last cell has been read.
TEST(LtcDecoderFrames, NullFrameFunctionStillRecognisesFrames)
{
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, 0x01000000u, 0, 0);
    for (bool sync_ok : {true, false}) {
        SCOPED_TRACE(sync_ok);
        uint8_t second[10];
        std::memcpy(second, bits, 10);
        if (!sync_ok)
            second[9] = 0x3F; // frame bit 79 cleared: not a sync word
        ltc_runs r;
        runs_add(r, lead_run);
        runs_frame(r, bits, 24, 12, 12);
        runs_frame(r, second, 24, 12, 12);
        const size_t second_end = r.samples.size() + 1; // the value after the edge: the last cell is read
        runs_add(r, closing_run);

        ltc_decoder *d = nullptr;
        ASSERT_EQ(ltc_decoder_create(&d, 48000, 0, nullptr, nullptr), 0);
        ltc_decoder_feed(d, r.samples.data(), second_end * 2);
        EXPECT_EQ(d->bit_count, sync_ok ? 0 : 80);
        ltc_decoder_feed(d, r.samples.data() + second_end, (r.samples.size() - second_end) * 2);
        EXPECT_EQ(d->bit_count, sync_ok ? 0 : 80);
        EXPECT_EQ(d->sample_pos, r.samples.size());
        ltc_decoder_destroy(&d);
    }
}

// A decoder that starts inside a frame reports the first frame whose sync word ends 80 or more bits after the first cell it reads.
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

// A constant input stops the count at the cap, on both paths and across feeds; the count starts again when the sign changes.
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
        std::vector<int16_t> steady(64, r.positive ? 700 : -700);
        for (int i = 0; i < 20000; i++) {
            feed(steady);
            ASSERT_LE(dec->run_length, LTC_DECODER_RUN_LENGTH_MAX);
        }
        EXPECT_EQ(dec->run_length, LTC_DECODER_RUN_LENGTH_MAX) << half_width;
        std::vector<int16_t> big(1 << 20, steady[0]);
        feed(big);
        EXPECT_EQ(dec->run_length, LTC_DECODER_RUN_LENGTH_MAX) << half_width;
        EXPECT_EQ(dec->bit_count, 0) << half_width; // no clock in a few cells
        // End the long run (enough opposite samples for the filtered value to turn too).
        feed(std::vector<int16_t>(8, (int16_t)-steady[0]));
        EXPECT_EQ(dec->run_length, 8 - half_width) << half_width;
        EXPECT_TRUE(calls.empty());
    }
}
