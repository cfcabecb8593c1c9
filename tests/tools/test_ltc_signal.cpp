// Tests of the synthetic LTC generator that the decoder tests and the simulated device rely on.
#include "ltc_signal.h"

#include <gtest/gtest.h>

#include <vector>

TEST(LtcSignalFrameBits, DigitsUserBitsAndSyncWordLandInTheirBytes)
{
    uint8_t bits[10];
    ltc_signal_frame_bits(bits, 0x23595924u, 1, 0x87654321u);
    const uint8_t want[10] = {0x14, 0x26, 0x39, 0x45, 0x59, 0x65, 0x73, 0x82, 0xFC, 0xBF};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(bits[i], want[i]) << "byte " << i;
}

TEST(LtcSignalCounting, CarriesAndDropFrames)
{
    struct {
        uint32_t from;
        int fps;
        int drop;
        uint32_t to;
    } cases[] = {
        {0x00000023u, 24, 0, 0x00000100u}, {0x00000024u, 25, 0, 0x00000100u}, {0x00595929u, 30, 0, 0x01000000u},
        {0x23595929u, 30, 0, 0x00000000u}, {0x00005929u, 30, 1, 0x00010002u}, {0x00095929u, 30, 1, 0x00100000u},
        {0x00000009u, 25, 0, 0x00000010u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ltc_signal_next_timecode(c.from, c.fps, c.drop), c.to) << std::hex << c.from;
    EXPECT_EQ(ltc_signal_add_frames(0, 25, 0, 25 * 60), 0x00010000u);
}

// Run lengths of a rendered stream: with 24 samples a bit every run is 24 (bit 0) or 12 (half of bit 1).
TEST(LtcSignalRender, WholeSamplesPerBitGiveExactRuns)
{
    ltc_signal s;
    ASSERT_EQ(ltc_signal_init(&s, 48000, 25, 0, 0x01000000u, 1000), 0);
    ASSERT_DOUBLE_EQ(s.samples_per_bit, 24.0);
    std::vector<int16_t> buf(1920 * 3);
    ltc_signal_render(&s, buf.data(), 1919); // split rendering must not disturb the phase
    EXPECT_EQ(s.frames_done, 0u);
    ltc_signal_render(&s, buf.data() + 1919, 1);
    EXPECT_EQ(s.frames_done, 1u);
    ltc_signal_render(&s, buf.data() + 1920, buf.size() - 1920);
    std::vector<int> runs;
    int run = 1;
    for (size_t i = 1; i < buf.size(); i++) {
        ASSERT_TRUE(buf[i] == 1000 || buf[i] == -1000);
        if (buf[i] == buf[i - 1]) {
            run++;
        } else {
            runs.push_back(run);
            run = 1;
        }
    }
    for (int r : runs)
        EXPECT_TRUE(r == 12 || r == 24) << r;
    EXPECT_EQ(s.frames_done, 3u); // the third frame's last sample is the last one rendered
}

TEST(LtcSignalInit, RefusesBadArguments)
{
    ltc_signal s;
    EXPECT_EQ(ltc_signal_init(nullptr, 48000, 25, 0, 0, 1), -22);
    EXPECT_EQ(ltc_signal_init(&s, 0, 25, 0, 0, 1), -22);
    EXPECT_EQ(ltc_signal_init(&s, 48000, 29, 0, 0, 1), -22);
    EXPECT_EQ(ltc_signal_init(&s, 48000, 30, 1, 0, 1), 0);
    EXPECT_NEAR(s.samples_per_bit, 20.02, 1e-9);
}
