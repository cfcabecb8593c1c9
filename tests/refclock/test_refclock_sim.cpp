// Tests of the simulated device's time-of-day mode through the real ALSA library, decoded by libltc: each frame's label is the
// time of day (plus the configured offset) at which the frame began, so its last sample is there when that label plus one frame
// has come on the wall clock, and not before.
#include "libltc_ref.h"
#include "sim_home_test.h"
#include "test_support.h"

#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace {

const int64_t s_ns = 1000000000LL;
const int64_t day_ns = 86400 * s_ns;

struct tod_case {
    int fps;
    bool drop;
    int offset_ms;
};

void PrintTo(const tod_case &c, std::ostream *os)
{
    *os << c.fps << (c.drop ? " fps drop-frame" : " fps") << ", " << c.offset_ms << " ms ahead";
}

// The fixture unloads the plugin after each case, so the next case starts a new source with its own anchor.
class TimeOfDayDevice : public ts_sim_home_test<::testing::TestWithParam<tod_case>> {
protected:
    // Reads for about `seconds` in 64-frame reads and returns, for each decoded frame, its word and how late its last sample
    // came against the moment the label says the frame ended (the wall clock right after the read that brought it).
    void read_frames(double seconds, int64_t offset_ns, std::vector<uint32_t> *words, std::vector<int64_t> *lateness_ns)
    {
        const tod_case c = GetParam();
        std::vector<int16_t> samples;
        std::vector<int64_t> read_end_pos, read_wall;
        int16_t buf[64];
        int64_t reads = (int64_t)(seconds * 48000 / 64);
        for (int64_t i = 0; i < reads; i++) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, 64);
            ASSERT_GT(n, 0) << snd_strerror((int)n);
            read_wall.push_back(ts_clock_ns(CLOCK_REALTIME));
            samples.insert(samples.end(), buf, buf + n);
            read_end_pos.push_back((int64_t)samples.size());
        }
        // The frame number of the day of the first frame, counted by libltc from midnight, then one a frame.
        int64_t count = -1;
        uint32_t expected_word = 0;
        for (const libltc_frame &f : libltc_decode(samples.data(), samples.size(), 64, 48000 / c.fps)) {
            const uint32_t word = f.word;
            const int hours = (int)((word >> 28) * 10 + ((word >> 24) & 0xF));
            if (count < 0) {
                // Whole hours hold fps * 3600 frames, 107892 with drop-frame counting; libltc counts the rest.
                count = (int64_t)hours * (c.drop ? 107892 : c.fps * 3600);
                for (uint32_t w = word & 0xFF000000u; w != word; w = libltc_next_label(w, c.fps, c.drop))
                    ASSERT_LT(++count, 2600000) << "no such label";
            } else {
                EXPECT_EQ(word, expected_word) << "frames follow each other";
            }
            expected_word = libltc_next_label(word, c.fps, c.drop);
            size_t r = std::upper_bound(read_end_pos.begin(), read_end_pos.end(), f.end) - read_end_pos.begin();
            ASSERT_LT(r, read_end_pos.size());
            int64_t num = c.drop ? 30000 : c.fps, den = c.drop ? 1001 : 1;
            int64_t label_end = (int64_t)((__int128)(count + 1) * den * s_ns / num) - offset_ns; // time of day, wall clock
            int64_t day = (read_wall[r] - label_end + day_ns / 2) / day_ns * day_ns; // the day nearest the read
            words->push_back(word);
            lateness_ns->push_back(read_wall[r] - (day + label_end));
            count++;
        }
    }

    void expect_on_time(const std::vector<uint32_t> &words, const std::vector<int64_t> &lateness_ns, double seconds)
    {
        const tod_case c = GetParam();
        ASSERT_GE(words.size(), (size_t)(seconds * c.fps * 0.8)) << "frames decoded";
        int64_t earliest = *std::min_element(lateness_ns.begin(), lateness_ns.end());
        // A frame's last sample can only be delivered after it was played (one bit cell of slack for where libltc puts the
        // frame's end); the best delivery is within a period of 64 samples (1.3 ms) plus a wake-up on a loaded machine.
        EXPECT_GT(earliest, -400000) << "a frame came before the time of day its label gives";
        EXPECT_LT(earliest, 4000000) << "every frame came late against its label";
    }
};

TEST_P(TimeOfDayDevice, LabelsFollowTheWallClockAcrossReopens)
{
    const tod_case c = GetParam();
    ts_sim_opts o;
    o.fps = c.fps;
    o.drop = c.drop;
    o.start = "tod";
    o.tod_offset_ms = c.offset_ms;
    o.channels = 1;
    o.period_frames = 64;
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}}), 0);
    const int64_t offset_ns = (int64_t)c.offset_ms * 1000000;

    for (int pass = 0; pass < 2; pass++) { // the second pass reopens the device: the source keeps its time of day
        ASSERT_EQ(open_capture(1), 0);
        std::vector<uint32_t> words;
        std::vector<int64_t> lateness;
        read_frames(0.8, offset_ns, &words, &lateness);
        expect_on_time(words, lateness, 0.8);
        close_pcm();
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, TimeOfDayDevice,
                         ::testing::Values(tod_case{25, false, 0}, tod_case{30, true, 0}, tod_case{24, false, -1500},
                                           tod_case{30, false, 2000}),
                         [](const auto &info) {
                             return std::to_string(info.param.fps) + (info.param.drop ? "drop" : "") + "_offset" +
                                    (info.param.offset_ms < 0 ? "minus" : "") + std::to_string(std::abs(info.param.offset_ms));
                         });

} // namespace
