// Independent check of the decoder against LTC written by libltc's encoder at the common frame rates, levels and rise times.
#include "libltc_ref.h"
#include "ltc_decoder.h"
#include "ltc_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>


// Every frame from the first complete one on decodes to the encoded word, in order, none missed and none extra; the last frame
// has no following edge to close its last cell. Frame positions follow the frame length.
TEST(LtcDecoderLibltc, DecodesEveryEncodedFrame)
{
    struct {
        const char *name;
        double fps;
        unsigned h, m, s, f; // start
    } rates[] = {
        {"24", 24.0, 0, 59, 59, 0},
        {"25", 25.0, 23, 59, 58, 10},
        {"29.97 drop-frame", 30000.0 / 1001.0, 0, 0, 59, 10},
        {"30", 30.0, 12, 34, 56, 0},
    };
    const double levels[] = {0.0, -3.0, -18.0, -30.0};
    const double rises[] = {-1.0, 0.0, 100.0}; // -1: the encoder's default rise time of 40 us
    const int frames = 100;
    for (const auto &rate : rates) {
        for (double level : levels) {
            for (double rise : rises) {
                SCOPED_TRACE(::testing::Message() << rate.name << " fps, " << level << " dBFS, rise " << rise);
                libltc_stream enc = libltc_encode(rate.fps, rate.h, rate.m, rate.s, rate.f, level, rise, frames);
                ASSERT_EQ(enc.words.size(), (size_t)frames);
                auto got = decode_all(enc.samples);
                ASSERT_GE(got.size(), (size_t)frames - 2);
                // The first call is frame 0 or 1, depending on whether the stream's first edge counts as a cell.
                size_t first = got[0].word == enc.words[0] ? 0 : 1;
                ASSERT_EQ(first + got.size(), (size_t)frames - 1);
                const double frame_len = 48000.0 / rate.fps;
                for (size_t k = 0; k < got.size(); k++) {
                    ASSERT_EQ(got[k].word, enc.words[first + k]) << "frame " << first + k;
                    double end = frame_len * (double)(first + k + 1);
                    EXPECT_LE(std::fabs((double)got[k].pos - end), 3.0) << "frame " << first + k;
                }
                // The filtered decoder agrees on every frame; its window start-up may make it miss frame 0.
                auto filtered = decode_all(enc.samples, 3);
                ASSERT_GE(filtered.size() + 1, got.size());
                const size_t skipped = got.size() - filtered.size();
                for (size_t k = 0; k < filtered.size(); k++) {
                    EXPECT_EQ(filtered[k].word, got[k + skipped].word);
                    EXPECT_EQ(filtered[k].pos, got[k + skipped].pos - 3);
                }
            }
        }
    }
}

// The drop-frame stream above crosses minute 1, where frames 00 and 01 are skipped: the decoded words show the skip.
TEST(LtcDecoderLibltc, DropFrameSkipIsDecoded)
{
    libltc_stream enc = libltc_encode(30000.0 / 1001.0, 0, 0, 59, 28, -3.0, -1.0, 4);
    auto got = decode_all(enc.samples);
    std::vector<uint32_t> words;
    for (const auto &c : got)
        words.push_back(c.word);
    const std::vector<uint32_t> want_tail = {0x00005929u, 0x00010002u};
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(words.end() - 2, words.end()), want_tail);
}
