// Tests of the facts the decoder gives for each frame (bits, flags, direction, positions, the closing edge, the rate), of the
// phase-correction check, and of what no signal, a drop in level and any split into feeds do to decoding.
#include "libltc_ref.h"
#include "ltc_conditions.h"
#include "ltc_decoder.h"
#include "ltc_runs.h"
#include "ltc_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

extern "C" size_t decoder_layout_c_value(int which);

namespace {

struct facts_call {
    uint64_t pos;
    uint32_t word;
    ltc_frame_info info;
};

struct collector {
    ltc_decoder *d = nullptr;
    std::vector<facts_call> calls;
};

int collect_facts(uint64_t pos, uint32_t word, void *user)
{
    auto *c = static_cast<collector *>(user);
    facts_call call{pos, word, {}};
    EXPECT_EQ(ltc_decoder_frame_info(c->d, &call.info), 0);
    c->calls.push_back(call);
    return 0;
}

// Every frame function call with its facts, for samples fed in pieces of `feed` samples.
std::vector<facts_call> decode_facts(const std::vector<int16_t> &s, int rate = 48000, size_t feed = 64)
{
    collector c;
    if (ltc_decoder_create(&c.d, rate, 0, collect_facts, &c) != 0)
        return {};
    for (size_t i = 0; i < s.size(); i += feed)
        ltc_decoder_feed(c.d, s.data() + i, std::min(feed, s.size() - i) * sizeof(int16_t));
    ltc_decoder_destroy(&c.d);
    return c.calls;
}

// The generator's square wave at fps (24, 25 or 30; drop-frame at 30 gives 29.97) played at speed, from start, at 48000 Hz.
std::vector<int16_t> generated(int fps, bool drop_frame, double speed, uint32_t start, double seconds, uint32_t user_bits = 0)
{
    ltc_signal s;
    if (ltc_signal_init(&s, 48000, fps, drop_frame, start, 12000) != 0)
        return {};
    s.samples_per_bit /= speed;
    s.user_bits = user_bits;
    std::vector<int16_t> buf((size_t)(48000 * seconds));
    ltc_signal_render(&s, buf.data(), buf.size());
    return buf;
}

// libltc's encoding of `frames` frames at fps from start, with user bits from seed, as 16-bit samples, and each frame's bits.
std::vector<int16_t> libltc_frames(double fps, uint32_t start, int frames, std::vector<std::array<uint8_t, 10>> &bits)
{
    libltc_encoder *e = libltc_encoder_new(48000, fps, start, -1, true);
    if (!e)
        return {};
    std::vector<float> out;
    std::mt19937 gen(5);
    for (int k = 0; k < frames; k++) {
        std::array<uint8_t, 10> b;
        libltc_encoder_next(e, gen(), out, b.data());
        bits.push_back(b);
    }
    libltc_encoder_free(e);
    std::vector<int16_t> s(out.size());
    for (size_t i = 0; i < out.size(); i++)
        s[i] = (int16_t)std::lround(out[i] * 16000.0f);
    return s;
}

// Frame bits for a word and user bits with the phase-correction bit (frame bit 27) set so that the frame holds an even number of
// ones, optionally with one more bit flipped afterwards.
std::array<uint8_t, 10> frame_with_parity(uint32_t word, uint32_t user_bits, int flip_bit = -1)
{
    std::array<uint8_t, 10> b;
    ltc_signal_frame_bits(b.data(), word, 0, user_bits);
    int ones = 0;
    for (uint8_t v : b)
        ones += __builtin_popcount(v);
    if (ones % 2)
        b[3] |= 1u << 3;
    if (flip_bit >= 0)
        b[(size_t)flip_bit / 8] ^= (uint8_t)(1u << (flip_bit % 8));
    return b;
}

// Appends the 80 bits of a frame as runs_frame does with 24-value cells, except that frame bit `special`, a 1, is written as a run
// of half_a and one of half_b.
void runs_frame_bits(ltc_runs &r, const uint8_t *bits, int special, int half_a, int half_b)
{
    for (int k = 0; k < 80; k++) {
        if (!((bits[k / 8] >> (k % 8)) & 1)) {
            runs_add(r, 24);
        } else {
            runs_add(r, k == special ? half_a : 12);
            runs_add(r, k == special ? half_b : 12);
        }
    }
}

// The timecode word of frame bits, as the frame function gets it.
uint32_t pack_frame_word(const uint8_t *f)
{
    return ((uint32_t)(f[7] & 0x3) << 28) | ((uint32_t)(f[6] & 0xF) << 24) | ((uint32_t)(f[5] & 0x7) << 20) |
           ((uint32_t)(f[4] & 0xF) << 16) | ((uint32_t)(f[3] & 0x7) << 12) | ((uint32_t)(f[2] & 0xF) << 8) |
           ((uint32_t)(f[1] & 0x3) << 4) | (uint32_t)(f[0] & 0xF);
}

bool same_facts(const ltc_frame_info &a, const ltc_frame_info &b)
{
    return a.timecode == b.timecode && a.user_bits == b.user_bits && std::memcmp(a.frame_bits, b.frame_bits, 10) == 0 &&
           a.reverse == b.reverse && a.drop_frame == b.drop_frame && a.color_frame == b.color_frame && a.fps_code == b.fps_code &&
           a.start_pos == b.start_pos && a.end_pos == b.end_pos && a.end_edge == b.end_edge &&
           a.samples_per_bit == b.samples_per_bit;
}

} // namespace

// ---- the facts of each frame ----

// Bits, words, user bits and flags as libltc wrote them; consecutive frames share the edge between them; the bit period is the
// frame's length over 80.
TEST(LtcFrameInfo, ForwardFramesCarryTheirBitsAndPositions)
{
    std::vector<std::array<uint8_t, 10>> sent;
    const auto s = libltc_frames(30000.0 / 1001.0, 0x10005920u, 40, sent);
    const auto calls = decode_facts(s);
    ASSERT_GE(calls.size(), 38u);
    const size_t first = std::memcmp(calls[0].info.frame_bits, sent[0].data(), 10) == 0 ? 0 : 1;
    for (size_t k = 0; k < calls.size(); k++) {
        SCOPED_TRACE(k);
        const ltc_frame_info &f = calls[k].info;
        const uint8_t *b = sent[first + k].data();
        EXPECT_EQ(std::memcmp(f.frame_bits, b, 10), 0);
        EXPECT_EQ(f.timecode, calls[k].word);
        uint32_t user = 0;
        for (int i = 0; i < 8; i++)
            user |= (uint32_t)(b[i] >> 4) << (4 * i);
        EXPECT_EQ(f.user_bits, user);
        EXPECT_EQ(f.drop_frame, 1) << "libltc sets it at 29.97";
        EXPECT_EQ(f.color_frame, 0);
        EXPECT_EQ(f.fps_code, LTC_FPS_29_97);
        EXPECT_EQ(f.reverse, 0);
        EXPECT_EQ(f.end_pos, calls[k].pos);
        EXPECT_NEAR(f.samples_per_bit, 48000 / (80 * 30000.0 / 1001.0), 0.05);
        EXPECT_GT(f.end_pos - f.end_edge, 1.0) << "the second value after the closing edge";
        EXPECT_LE(f.end_pos - f.end_edge, 2.0);
        if (k > 0) {
            EXPECT_EQ(f.start_pos, calls[k - 1].info.end_pos) << "the edge that closes a frame opens the next";
        }
    }
}

// The colour-frame flag (frame bit 11) and the drop-frame flag (bit 10) each reach their own fact, independent of the word.
TEST(LtcFrameInfo, FlagsComeFromTheirBits)
{
    struct {
        bool drop, color;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto &c : cases) {
        uint8_t bits[10];
        ltc_signal_frame_bits(bits, 0x01020304u, c.drop, 0x89ABCDEFu);
        if (c.color)
            bits[1] |= 1u << 3;
        ltc_runs r;
        runs_add(r, 40);
        for (int k = 0; k < 2; k++)
            runs_frame(r, bits, 24, 12, 12);
        runs_add(r, 2);
        const auto calls = decode_facts(r.samples);
        ASSERT_EQ(calls.size(), 2u);
        const ltc_frame_info &f = calls[1].info;
        EXPECT_EQ(f.drop_frame, c.drop ? 1 : 0);
        EXPECT_EQ(f.color_frame, c.color ? 1 : 0);
        EXPECT_EQ(f.timecode, 0x01020304u);
        EXPECT_EQ(f.user_bits, 0x89ABCDEFu);
        EXPECT_EQ(f.fps_code, c.drop ? LTC_FPS_29_97 : LTC_FPS_25) << "24-value cells at 48000 Hz: 25 fps";
    }
}

// Played backwards: the facts give the bits in forward order and the direction; positions count in arrival order, so a frame's
// start is the end of the frame that arrived before it.
TEST(LtcFrameInfo, ReversedFramesCarryForwardBitsAndArrivalPositions)
{
    std::vector<std::array<uint8_t, 10>> sent;
    auto s = libltc_frames(25.0, 0x01000000u, 30, sent);
    std::reverse(s.begin(), s.end());
    const auto calls = decode_facts(s);
    ASSERT_GE(calls.size(), 28u);
    // The first frame to arrive is the last one sent.
    const size_t first = std::memcmp(calls[0].info.frame_bits, sent[29].data(), 10) == 0 ? 29 : 28;
    for (size_t k = 0; k < calls.size(); k++) {
        SCOPED_TRACE(k);
        const ltc_frame_info &f = calls[k].info;
        EXPECT_EQ(f.reverse, 1);
        EXPECT_EQ(std::memcmp(f.frame_bits, sent[first - k].data(), 10), 0);
        EXPECT_EQ(f.end_pos, calls[k].pos);
        EXPECT_NEAR(f.samples_per_bit, 24.0, 0.05);
        if (k > 0) {
            EXPECT_EQ(f.start_pos, calls[k - 1].info.end_pos);
        }
    }
}

// On a square wave whose edges fall between samples, the closing edge lies exactly at the step: between values k - 1 and k is k.
TEST(LtcFrameInfo, EndEdgeOfAStepIsTheStep)
{
    const auto s = generated(25, false, 1.0, 0x00000000u, 0.5);
    const auto calls = decode_facts(s);
    ASSERT_GE(calls.size(), 10u);
    for (size_t k = 0; k < calls.size(); k++) {
        const double step = 1920.0 * (double)(k + 1); // the next frame's first edge
        EXPECT_NEAR(calls[k].info.end_edge, step, 1e-3) << k;
        EXPECT_EQ(calls[k].info.end_pos, (uint64_t)step + 2) << k << ": the second value after the edge";
    }
}

// Edges anywhere between samples (libltc at 4x, band-limited, resampled with a free-running offset): the closing edges follow the
// true frame ends with a constant delay (the signal's rise and the band limit) and a spread of hundredths of a sample, where
// whole-sample positions alone spread by about 0.3.
TEST(LtcFrameInfo, EndEdgeResolvesEdgesBetweenSamples)
{
    const cond_case *clean = nullptr;
    for (const cond_case &c : cond_table())
        if (c.name == "clean, free-running edges")
            clean = &c;
    ASSERT_NE(clean, nullptr);
    for (double fps : {25.0, 30000.0 / 1001.0}) {
        SCOPED_TRACE(fps);
        const cond_signal sig = cond_render(*clean, fps, 6, 3);
        const auto calls = decode_facts(sig.samples, sig.sample_rate);
        ASSERT_GE(calls.size(), 100u);
        std::vector<double> edge_error, pos_error;
        size_t j = 0;
        for (const facts_call &c : calls) {
            while (j < sig.sent.size() && std::memcmp(sig.sent[j].bits, c.info.frame_bits, 10) != 0)
                j++;
            ASSERT_LT(j, sig.sent.size());
            edge_error.push_back(c.info.end_edge - sig.end[j]);
            pos_error.push_back((double)c.info.end_pos - sig.end[j]);
        }
        auto spread = [](const std::vector<double> &v, double *mean) {
            double m = 0, q = 0;
            for (double x : v)
                m += x;
            m /= (double)v.size();
            for (double x : v)
                q += (x - m) * (x - m);
            *mean = m;
            return std::sqrt(q / (double)v.size());
        };
        double edge_mean, pos_mean;
        const double edge_spread = spread(edge_error, &edge_mean), pos_spread = spread(pos_error, &pos_mean);
        EXPECT_LT(edge_spread, 0.05);
        EXPECT_GT(pos_spread, 0.2) << "the test's edges really fall between samples";
        EXPECT_GT(edge_mean, -0.5);
        EXPECT_LT(edge_mean, 1.5) << "the delay of the signal's rise and of its band limit";
    }
}

// ---- the nominal rate ----

struct rate_case {
    const char *name;
    int fps;
    bool drop;
    double speed;
    uint32_t start;
    // The code expected for each frame, by its frame number and whether the frame numbers have wrapped since the start.
    uint8_t before_wrap, after_wrap;
    int decided_from; // frame number from which before_wrap applies; earlier frames give LTC_FPS_UNKNOWN
};

// The drop-frame flag decides 29.97; otherwise a speed within 0.5% of a nominal rate that no frame number seen contradicts, a frame
// number only 30 fps reaches, or a wrap of the frame numbers (23, 24 or 29 to 0). A source pulled down by 4% reads as the rate it
// runs at until its frame numbers show otherwise.
TEST(LtcFrameInfo, FpsCodeFromFlagSpeedAndFrameNumbers)
{
    const rate_case cases[] = {
        {"24", 24, false, 1.0, 0x01000010u, LTC_FPS_24, LTC_FPS_24, 0},
        {"25", 25, false, 1.0, 0x01000010u, LTC_FPS_25, LTC_FPS_25, 0},
        {"30", 30, false, 1.0, 0x01000010u, LTC_FPS_30, LTC_FPS_30, 0},
        {"29.97 drop-frame", 30, true, 1.0, 0x01000010u, LTC_FPS_29_97, LTC_FPS_29_97, 0},
        {"29.97 without the flag", 30, false, 1000.0 / 1001.0, 0x01000010u, LTC_FPS_30, LTC_FPS_30, 0},
        {"24 at 1.05x: the wrap decides", 24, false, 1.05, 0x01000010u, LTC_FPS_UNKNOWN, LTC_FPS_24, 0},
        {"30 at 1.05x: frame 25 decides", 30, false, 1.05, 0x01000014u, LTC_FPS_30, LTC_FPS_30, 25},
        {"25 pulled down to 24.0", 25, false, 0.96, 0x01000010u, LTC_FPS_24, LTC_FPS_25, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = generated(c.fps, c.drop, c.speed, c.start, 2.5);
        const auto calls = decode_facts(s);
        ASSERT_GE(calls.size(), 40u);
        bool wrapped = false, seen_24 = false;
        int prev = -1;
        for (const facts_call &call : calls) {
            const int n = (int)((call.word >> 4) & 0x3) * 10 + (int)(call.word & 0xF);
            wrapped = wrapped || (prev >= 0 && n < prev);
            seen_24 = seen_24 || n == 24;
            prev = n;
            uint8_t want = wrapped ? c.after_wrap : n >= c.decided_from ? c.before_wrap : LTC_FPS_UNKNOWN;
            if (c.speed == 0.96 && seen_24 && !wrapped)
                want = LTC_FPS_UNKNOWN; // frame 24 rules out 24 fps; the wrap to 0 then shows 25
            EXPECT_EQ(call.info.fps_code, want) << std::hex << call.word;
        }
        EXPECT_TRUE(wrapped);
    }
}

// Evidence holds while the speed holds: after a change of more than 3% (another source), the rate is decided afresh.
TEST(LtcFrameInfo, FpsEvidenceStartsAgainWhenTheSpeedChanges)
{
    auto s = generated(24, false, 1.05, 0x02000010u, 1.5); // only the wrap shows 24 fps
    const auto other = generated(30, false, 1.0, 0x03000000u, 1.0);
    s.insert(s.end(), other.begin(), other.end());
    const auto calls = decode_facts(s);
    ASSERT_GE(calls.size(), 50u);
    bool saw_24 = false;
    for (const facts_call &c : calls) {
        if (c.word < 0x03000000u) {
            saw_24 = saw_24 || c.info.fps_code == LTC_FPS_24;
        } else {
            EXPECT_EQ(c.info.fps_code, LTC_FPS_30) << std::hex << c.word;
        }
    }
    EXPECT_TRUE(saw_24);
}

// ---- the phase-correction bit ----

// Once 16 frames have kept the phase-correction bit, a frame with a bit gone wrong (an odd number of ones) is dropped and the
// frames around it are reported. Before that, the check is not made.
TEST(LtcFrameInfo, PhaseCorrectionBitIsHeldOnceKept)
{
    struct {
        int damaged;  // index of the frame with one bit flipped
        bool reported; // whether it comes out
    } cases[] = {{20, false}, {5, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damaged);
        ltc_runs r;
        runs_add(r, 40);
        std::vector<uint32_t> words;
        uint32_t word = 0x05000000u;
        for (int k = 0; k < 26; k++) {
            const auto bits = frame_with_parity(word, 0x1000u * (uint32_t)k, k == c.damaged ? 5 : -1); // bit 5: a user bit
            runs_frame(r, bits.data(), 24, 12, 12);
            words.push_back(word);
            word = ltc_signal_next_timecode(word, 25, 0);
        }
        runs_add(r, 2);
        const auto calls = decode_facts(r.samples);
        std::vector<uint32_t> got;
        for (const facts_call &call : calls)
            got.push_back(call.word);
        if (!c.reported)
            words.erase(words.begin() + c.damaged);
        EXPECT_EQ(got, words);
    }
}

// A source that stops keeping the bit: of its frames without it, a few are dropped at first, until two come in a row (the second
// continuing the first exactly: the next timecode, the same user bits and flags) or the odd ones have lowered the score enough;
// after that all are reported while the source leaves the bit to chance. Frames with the bit always are.
TEST(LtcFrameInfo, SourceThatStopsKeepingTheBitIsFollowed)
{
    ltc_runs r;
    runs_add(r, 40);
    std::vector<uint32_t> words;
    std::vector<bool> odd;
    uint32_t word = 0x06000000u;
    for (int k = 0; k < 60; k++) {
        std::array<uint8_t, 10> bits;
        if (k < 20) {
            bits = frame_with_parity(word, 0xCAFEu);
        } else {
            ltc_signal_frame_bits(bits.data(), word, 0, 0xCAFEu); // no phase correction: about half the frames are odd
        }
        int ones = 0;
        for (uint8_t v : bits)
            ones += __builtin_popcount(v);
        words.push_back(word);
        odd.push_back(ones % 2 != 0);
        runs_frame(r, bits.data(), 24, 12, 12);
        word = ltc_signal_next_timecode(word, 25, 0);
    }
    runs_add(r, 2);
    const auto calls = decode_facts(r.samples);
    size_t j = 0, dropped = 0;
    for (size_t k = 0; k < words.size(); k++) {
        const bool reported = j < calls.size() && calls[j].word == words[k];
        j += reported;
        if (!odd[k] || k < 20 || k >= 32) {
            EXPECT_TRUE(reported) << k;
        } else {
            dropped += !reported;
        }
    }
    EXPECT_EQ(j, calls.size()) << "no other frame";
    EXPECT_GT(dropped, 0u) << "the first odd frames are taken for damaged ones";
}

// Without the phase-correction bit a bit gone wrong leaves the frame whole, so frames are held to the stream they arrive in: a
// frame that breaks the count is held back (a jump costs one frame, the next is reported), a held timecode is not a break; once
// the source has shown an odd frame, user bits that stayed the same must not change (a real change costs one frame) and a 1 with
// a half the model does not explain (its middle edge an eighth of a half-cell or more off the middle) among bits the frame before
// does not vouch for drops the frame. A source that keeps the bit is not held to these while it has shown no odd frame.
TEST(LtcFrameInfo, WithoutTheBitFramesAreHeldToTheStream)
{
    enum event_kind { jump, hold, digit_flip, user_flip, user_change, lopsided_one, uneven_one };
    struct {
        const char *what;
        bool keep_parity;  // every frame keeps the phase-correction bit
        uint32_t user_step; // user bits of frame k: 0xCAFE0000 + k * user_step (0: the same in every frame)
        event_kind event;  // what happens at frame 10
        std::vector<int> dropped;
    } cases[] = {
        {"timecode jumps", false, 0, jump, {10}},
        {"timecode held for five frames", false, 0, hold, {}},
        {"a timecode bit goes wrong", false, 0, digit_flip, {10}},
        {"a steady user bit goes wrong", false, 0, user_flip, {10}},
        {"steady user bits change for good", false, 0, user_change, {10}},
        {"changing user bits, a 0 read as a lopsided 1", false, 7, lopsided_one, {10}},
        {"changing user bits, a 1 with halves of 11 and 13", false, 7, uneven_one, {}},
        {"a source keeping the bit, steady user bits change for good", true, 0, user_change, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ltc_runs r;
        runs_add(r, 40);
        std::vector<uint32_t> words;
        uint32_t word = 0x05000000u, user = 0xCAFE0000u;
        bool odd_before = false;
        for (int k = 0; k < 20; k++) {
            if (k == 10 && c.event == jump)
                word = 0x07120000u;
            if (k == 10 && c.event == user_change)
                user = 0x12340000u;
            std::array<uint8_t, 10> b;
            if (c.keep_parity)
                b = frame_with_parity(word, user + (uint32_t)k * c.user_step);
            else
                ltc_signal_frame_bits(b.data(), word, 0, user + (uint32_t)k * c.user_step);
            if (k == 10 && c.event == digit_flip)
                b[1] ^= 1u; // frame bit 8: the units of seconds
            if (k == 10 && c.event == user_flip)
                b[4] ^= 1u << 4; // frame bit 36: user bit group 5
            int ones = 0;
            for (uint8_t v : b)
                ones += __builtin_popcount(v);
            odd_before |= k < 10 && ones % 2;
            // At frame 10 one user bit is written as two runs: for lopsided_one a 0 read as a 1 of 7 and 17 values (a sudden
            // polarity flip inside a whole cell; in the source that keeps the bit, a true 1), for uneven_one a 1 of 11 and 13.
            int special = -1;
            if (k == 10 && (c.event == lopsided_one || c.event == uneven_one)) {
                const bool want = c.event == uneven_one || c.keep_parity;
                for (int bit = 4; bit < 64 && special < 0; bit += (bit % 8 == 7) ? 5 : 1)
                    if (((b[bit / 8] >> (bit % 8)) & 1) == want)
                        special = bit;
                ASSERT_GE(special, 0);
                const int half_a = c.event == uneven_one ? 11 : 7, half_b = 24 - half_a;
                b[special / 8] |= (uint8_t)(1u << (special % 8)); // the bits read are the ones written
                runs_frame_bits(r, b.data(), special, half_a, half_b);
            } else {
                runs_frame(r, b.data(), 24, 12, 12);
            }
            words.push_back(pack_frame_word(b.data()));
            if (!(k >= 10 && k < 15 && c.event == hold))
                word = ltc_signal_next_timecode(word, 25, 0);
        }
        runs_add(r, 2);
        if (!c.keep_parity) {
            ASSERT_TRUE(odd_before) << "the source shows an odd frame before frame 10";
        }
        std::vector<uint32_t> expected;
        for (int k = 0; k < 20; k++)
            if (std::find(c.dropped.begin(), c.dropped.end(), k) == c.dropped.end())
                expected.push_back(words[(size_t)k]);
        std::vector<uint32_t> got;
        for (const facts_call &call : decode_facts(r.samples))
            got.push_back(call.word);
        EXPECT_EQ(got, expected);
    }
}

// ---- no signal, a drop in level, any split ----

// Noise, a tone and random runs of every length give no frame at all.
TEST(LtcNoSignal, GivesNoFrame)
{
    std::mt19937 gen(9);
    std::vector<int16_t> noise(48000 * 20), tone(48000 * 5), runs;
    std::normal_distribution<double> normal(0, 3000);
    for (auto &v : noise)
        v = (int16_t)std::clamp(std::lround(normal(gen)), -32768L, 32767L);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = (int16_t)std::lround(10000 * std::sin(2 * 3.14159265358979 * 1000.0 * (double)i / 48000));
    std::uniform_int_distribution<int> len(1, 60);
    ltc_runs r;
    while (r.samples.size() < 48000 * 20)
        runs_add(r, len(gen));
    for (const auto *s : {&noise, &tone, &r.samples}) {
        EXPECT_TRUE(decode_facts(*s).empty());
        EXPECT_TRUE(decode_facts(*s, 44100).empty());
    }
}

// After the signal drops by 40 dB without a gap, the thresholds, far above it now, start again from it within a few frames.
TEST(LtcDecoderLevels, FollowASuddenDropInLevel)
{
    auto s = generated(25, false, 1.0, 0x07000000u, 2.0);
    const size_t drop = s.size() / 2;
    for (size_t i = drop; i < s.size(); i++)
        s[i] = (int16_t)(s[i] / 100);
    const auto calls = decode_facts(s);
    size_t after = 0;
    for (const facts_call &c : calls)
        after += c.info.end_pos > drop;
    EXPECT_GE(after, 25u - 3) << "of the 25 frames after the drop";
}

// Any split into feeds gives the same calls with the same facts: levels, thresholds and the period change only at the ends of
// blocks of the stream, and whole blocks (taken 64 values at a time) and pieces decide alike.
TEST(LtcDecoderSplit, AnySplitGivesTheSameFacts)
{
    const cond_case *cable = nullptr;
    for (const cond_case &c : cond_table())
        if (c.name.rfind("cable", 0) == 0)
            cable = &c;
    ASSERT_NE(cable, nullptr);
    const cond_signal sig = cond_render(*cable, 30000.0 / 1001.0, 2, 4);
    const auto whole = decode_facts(sig.samples, 48000, sig.samples.size());
    ASSERT_GE(whole.size(), 55u);
    for (size_t feed : {64u, 1u, 7u, 333u, 4096u}) {
        const auto split = decode_facts(sig.samples, 48000, feed);
        ASSERT_EQ(split.size(), whole.size()) << feed;
        for (size_t k = 0; k < whole.size(); k++) {
            EXPECT_EQ(split[k].pos, whole[k].pos) << feed << ", " << k;
            EXPECT_EQ(split[k].word, whole[k].word);
            EXPECT_TRUE(same_facts(split[k].info, whole[k].info)) << feed << ", " << k;
        }
    }
}

TEST(LtcDecoderApi, LayoutSeenFromC)
{
    EXPECT_EQ(decoder_layout_c_value(0), sizeof(ltc_decoder));
    EXPECT_EQ(decoder_layout_c_value(1), offsetof(ltc_decoder, sample_pos));
    EXPECT_EQ(decoder_layout_c_value(2), offsetof(ltc_decoder, frame_bits));
    EXPECT_EQ(decoder_layout_c_value(3), offsetof(ltc_decoder, report));
    EXPECT_EQ(decoder_layout_c_value(4), sizeof(ltc_frame_info));
    EXPECT_EQ(decoder_layout_c_value(5), offsetof(ltc_frame_info, start_pos));
    EXPECT_EQ(decoder_layout_c_value(6), offsetof(ltc_frame_info, end_edge));
    EXPECT_EQ(decoder_layout_c_value(7), offsetof(ltc_frame_info, samples_per_bit));
}
