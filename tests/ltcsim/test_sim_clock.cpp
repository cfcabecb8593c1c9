// Tests of the simulated device's clock, which the stamp tests measure against: a fixed period is the only one offered and
// the position moves by periods, packets or frames; the trace gives each frame's end on the device clock, off by the clock
// offsets asked for; a hold-up keeps the reader waiting; a stalled device stops moving.
#include "sim_home_test.h"
#include "test_support.h"

#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace {

class SimClock : public ts_sim_home_test<> {
protected:
    // Opens "ltc" as the daemon does: 2 channels at 48000 Hz, a period near 64 frames. 0 or the failing call's result.
    int open_near_64(const ts_sim_opts &o, snd_pcm_uframes_t *period)
    {
        if (ts_asoundrc_write(dir, {{"ltc", o}}) != 0)
            return -5;
        snd_config_update_free_global();
        *period = 64;
        return open_capture(2, 0, 0, 0, period);
    }
};

// The trace marks each frame's end on the device's sample clock: with the device clock 800 ppm fast and the LTC 800 ppm fast
// against it, frames end every 40 ms / 1.0008^2 (64 us less than nominal) to the sample; each ends before it is delivered,
// and no earlier than the stream started.
TEST_F(SimClock, TraceMarksEachFrameEndOnTheDeviceClock)
{
    ts_sim_opts o;
    o.period_frames = 64;
    o.clock_ppm = 800;
    o.ltc_ppm = 800;
    o.trace = dir + "/ends";
    o.delivery_trace = dir + "/delivered";
    snd_pcm_uframes_t period = 0;
    int64_t before = ts_clock_ns(CLOCK_MONOTONIC_RAW);
    ASSERT_EQ(open_near_64(o, &period), 0);
    int16_t buf[64 * 2];
    for (int i = 0; i < 750 * 2; i++) // 2 s
        ASSERT_EQ(snd_pcm_readi(pcm, buf, 64), 64);
    close_pcm();

    auto ends = ts_trace_read(o.trace), delivered = ts_trace_read(o.delivery_trace);
    ASSERT_GE(ends.size(), 45u);
    ASSERT_EQ(ends.size(), delivered.size());
    double mean = (double)(ends.back().second - ends.front().second) / (double)(ends.size() - 1);
    double want = 40e6 / (1.0008 * 1.0008);
    EXPECT_NEAR(mean, want, 2000.0) << "nominal would be 40000000";
    // Frame ends fall on whole samples, so single intervals differ from the mean by less than a sample (20.8 us); deliveries
    // come at period boundaries and wake-ups, a period (1.33 ms) apart or more.
    for (size_t i = 1; i < ends.size(); i++)
        EXPECT_NEAR((double)(ends[i].second - ends[i - 1].second), want, 21000.0) << "interval " << i;
    for (size_t i = 0; i < ends.size(); i++) {
        EXPECT_EQ(ends[i].first, delivered[i].first);
        EXPECT_LE(ends[i].second, delivered[i].second) << "frame " << i << " delivered before it ended";
        EXPECT_GE(ends[i].second, before);
    }
}

// A device with one period size gives that size to a request near 64 frames, and its position moves by the step asked
// for, whatever the period: whole periods, 1 ms packets (48 frames) or single frames.
TEST_F(SimClock, FixedPeriodIsGrantedAndThePositionMovesByItsStep)
{
    const struct {
        const char *position;
        int period;
        long step;
    } steps[] = {{"period", 240, 240}, {"packet", 1024, 48}, {"sample", 1024, 1}};
    for (const auto &c : steps) {
        SCOPED_TRACE(c.position);
        ts_sim_opts o;
        o.period_frames = c.period;
        o.position = c.position;
        snd_pcm_uframes_t period = 0;
        ASSERT_EQ(open_near_64(o, &period), 0);
        EXPECT_EQ(period, (snd_pcm_uframes_t)c.period);
        ASSERT_EQ(snd_pcm_start(pcm), 0);
        std::set<long> seen;
        int64_t end = ts_clock_ns(CLOCK_MONOTONIC_RAW) + 300000000;
        while (ts_clock_ns(CLOCK_MONOTONIC_RAW) < end) {
            snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
            ASSERT_GE(avail, 0);
            EXPECT_EQ(avail % c.step, 0) << "the position moved inside a step";
            seen.insert((long)avail);
            usleep(300);
        }
        close_pcm();
        // Over 300 ms (14400 frames) the avail values seen must include some that only this step can give.
        bool finer = false;
        for (long v : seen)
            finer = finer || v % (c.step * 2) != 0;
        EXPECT_TRUE(finer) << "no position between two steps of twice the size";
        EXPECT_GE(seen.size(), 10u);
    }
}

// A hold-up keeps the reader inside its wake-up for the time asked for: some blocking read of one period takes that long.
TEST_F(SimClock, HoldUpsKeepTheReaderWaiting)
{
    ts_sim_opts o;
    o.period_frames = 64;
    o.hold_every_ms = 200;
    o.hold_min_ms = 30;
    o.hold_max_ms = 30;
    snd_pcm_uframes_t period = 0;
    ASSERT_EQ(open_near_64(o, &period), 0);
    int16_t buf[64 * 2];
    int64_t longest = 0;
    for (int i = 0; i < 750; i++) { // 1 s of periods
        int64_t t = ts_clock_ns(CLOCK_MONOTONIC_RAW);
        ASSERT_EQ(snd_pcm_readi(pcm, buf, 64), 64);
        longest = std::max(longest, ts_clock_ns(CLOCK_MONOTONIC_RAW) - t);
    }
    EXPECT_GE(longest, 29000000) << "no read was held up";
}

// A stalled device stops moving after the periods asked for: nothing more becomes available.
TEST_F(SimClock, StalledDeviceStopsMoving)
{
    ts_sim_opts o;
    o.period_frames = 64;
    o.stall_after = 10;
    snd_pcm_uframes_t period = 0;
    ASSERT_EQ(open_near_64(o, &period), 0);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    usleep(100000); // 75 periods of time
    EXPECT_EQ(snd_pcm_avail(pcm), 640);
    int16_t buf[640 * 2];
    ASSERT_EQ(snd_pcm_readi(pcm, buf, 640), 640);
    usleep(50000);
    EXPECT_EQ(snd_pcm_avail(pcm), 0);
}

} // namespace
