// End-to-end tests of the arrival stamps: ambreld on the simulated device, each event's stamp against the moment its frame
// ended at the input, as the simulator traces it, across periods, frame rates and clocks that run off.
#include "ambreld_fixture.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

namespace {

// The wall clock minus the raw clock now, in microseconds: the raw clock read on both sides of the wall clock, and their mean
// taken. It changes while the system's clock is slewed (by chrony, or by the host of a virtual machine).
double wall_minus_raw_us()
{
    timespec raw0{}, wall{}, raw1{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw0);
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw1);
    const double raw_us = ((double)raw0.tv_sec + (double)raw1.tv_sec) * 5e5 + ((double)raw0.tv_nsec + (double)raw1.tv_nsec) / 2e3;
    return (double)wall.tv_sec * 1e6 + (double)wall.tv_nsec / 1e3 - raw_us;
}

// The devices of the later cases move their position by whole periods, 1 ms packets or single frames, wake the reader late,
// stamp their reports late, drift by 1 ppm a minute and, in the last, hold the reader up for 5 to 50 ms now and then.
// At 30 fps a bit cell is exactly 20 samples, the shortest the decoder takes for a whole cell, so the LTC may only run slow
// there (cells of 20.001 samples); at 25 fps it runs either way. With 64-frame periods a frame's end may lie anywhere in its
// period, and stamping at decoding is late by the rest of that period: the LTC 500 ppm off moves the ends through whole
// periods within the run, so that error cannot hide in a lucky phase.
struct stamp_case {
    int fps;
    int period;    // the device's one period size
    int ltc_ppm;   // the LTC source against the device clock
    int clock_ppm; // the device clock against the system's
    const char *position = "period"; // how the device's position moves: by periods, 1 ms packets or single frames
    int wake_delay_us = 0;           // mean delay of the reader's wake-ups
    int report_jitter_us = 0;        // position reports stamped up to this late
    int hold_every_ms = 0;           // the reader held up for 5 to 50 ms about this often
};

struct stamp_errors {
    std::vector<double> us; // stamp minus true end, per matched event
    double mean = 0, sd = 0, p95_abs = 0, worst_abs = 0;
    size_t matched = 0;
};

stamp_errors errors_of(const std::vector<ltc_event> &events, const std::vector<std::pair<uint32_t, int64_t>> &ends,
                       int64_t shift_ns = 0)
{
    std::map<uint32_t, int64_t> end_of(ends.begin(), ends.end());
    stamp_errors e;
    for (const ltc_event &ev : events) {
        auto it = end_of.find(ev.timecode);
        if (it != end_of.end())
            e.us.push_back((double)(ev.mono_ns + shift_ns - it->second) / 1000.0);
    }
    e.matched = e.us.size();
    ts_mean_sd(e.us, &e.mean, &e.sd);
    e.p95_abs = ts_abs_quantile(e.us, 0.95);
    e.worst_abs = ts_abs_quantile(e.us, 1);
    return e;
}

class AmbreldStamps : public Ambreld, public ::testing::WithParamInterface<stamp_case> {};

// Every frame is published once (the first excepted), stamped with the moment it ended at the input: on average within
// 500 us, 95 % within 1 ms, and never after the frame was even handed to the daemon. A frame stamped when it was decoded
// would be late by a period or more on average, so these bounds catch that at every period. Both clocks of an event tell the same
// instant, and the intervals between stamps follow the source's frame rate.
TEST_P(AmbreldStamps, StampsTheMomentEachFrameEnded)
{
    const stamp_case c = GetParam();
    ts_sim_opts o = sim(c.fps);
    o.period_frames = c.period;
    o.ltc_ppm = c.ltc_ppm;
    o.clock_ppm = c.clock_ppm;
    o.clock_drift_ppm_per_min = c.clock_ppm >= 0 ? 1 : -1;
    o.position = c.position;
    o.wake_delay_us = c.wake_delay_us;
    o.report_jitter_us = c.report_jitter_us;
    o.hold_every_ms = c.hold_every_ms;
    o.delivery_trace = dir + "/delivered";
    const double clocks_before = wall_minus_raw_us();
    start(o);
    ASSERT_TRUE(wait_events((size_t)c.fps * 3, 20000)) << "too few events";
    stop();
    const double clocks_after = wall_minus_raw_us();

    std::vector<ltc_event> ev = events();
    expect_published_as_delivered(c.fps);
    stamp_errors e = errors_of(ev, traced_ends());
    ASSERT_GE(e.matched, (size_t)c.fps * 3);
    EXPECT_LT(std::fabs(e.mean), 500.0) << "sd " << e.sd << " us, p95 " << e.p95_abs << " us";
    EXPECT_LT(e.p95_abs, 1000.0) << "mean " << e.mean << " us, worst " << e.worst_abs << " us";
    RecordProperty("mean_us", std::to_string(e.mean));
    RecordProperty("sd_us", std::to_string(e.sd));
    printf("    stamp error: mean %.1f us, sd %.1f us, p95 |e| %.1f us, worst |e| %.1f us over %zu frames\n", e.mean, e.sd,
           e.p95_abs, e.worst_abs, e.matched);

    // No frame is stamped in the future: never later than the device handed it over, give or take the moment the daemon
    // takes to ask for the position after the read (its stamps are bounded by that report, which comes a little after the
    // device's transfer); a frame stamped when it was decoded would be late by far more.
    const int64_t report_slack_ns = 200000;
    std::map<uint32_t, int64_t> delivered;
    for (const auto &f : traced_ends(o.delivery_trace))
        delivered[f.first] = f.second;
    ASSERT_FALSE(delivered.empty()) << "the simulator traced no delivery";
    for (const ltc_event &x : ev) {
        if (delivered.count(x.timecode)) {
            EXPECT_LE(x.mono_ns, delivered[x.timecode] + report_slack_ns) << "stamped after delivery: " << hex8(x.timecode);
        }
    }

    // The wall clock and the raw clock of each event denote the same instant: their difference is the one between the two
    // clocks during the run, which moves only while the system's clock is slewed.
    const double lowest = std::min(clocks_before, clocks_after) - 200.0, highest = std::max(clocks_before, clocks_after) + 200.0;
    for (const ltc_event &x : ev) {
        const double offset = (double)x.time_us - (double)x.mono_ns / 1000.0;
        EXPECT_TRUE(offset >= lowest && offset <= highest)
            << "time_us and mono_ns " << offset << " us apart, the clocks " << clocks_before << " to " << clocks_after << " us";
    }

    // Intervals follow the source: 1/fps on the device clock, off by the source's and the device's ppm.
    double mean_interval = (double)(ev.back().mono_ns - ev.front().mono_ns) / (double)(ev.size() - 1);
    double want = 1e9 / c.fps / (1 + c.ltc_ppm * 1e-6) / (1 + c.clock_ppm * 1e-6);
    EXPECT_NEAR(mean_interval, want, 20000.0);
}

INSTANTIATE_TEST_SUITE_P(Periods, AmbreldStamps,
                         ::testing::Values(stamp_case{25, 64, 50, -50}, stamp_case{30, 64, -50, 50}, stamp_case{25, 64, 500, 50},
                                           stamp_case{25, 240, -50, 50}, stamp_case{30, 240, -50, -50},
                                           stamp_case{25, 1024, 50, 50}, stamp_case{30, 1024, -50, 50},
                                           stamp_case{25, 4096, 100, -200, "period", 100, 20},
                                           stamp_case{30, 1024, -100, 200, "packet", 100, 20},
                                           stamp_case{25, 240, 100, 190, "sample", 100, 20},
                                           stamp_case{30, 64, -100, -170, "packet", 50, 10, 700}),
                         [](const auto &info) {
                             const stamp_case &c = info.param;
                             auto ppm = [](int v) { return (v < 0 ? "minus" : "plus") + std::to_string(std::abs(v)); };
                             std::string name = std::to_string(c.fps) + "fps_period" + std::to_string(c.period) + "_ltc" +
                                                ppm(c.ltc_ppm) + "_clock" + ppm(c.clock_ppm);
                             if (std::string(c.position) != "period")
                                 name += std::string("_") + c.position + "_steps";
                             if (c.wake_delay_us)
                                 name += "_late_wakeups";
                             if (c.hold_every_ms)
                                 name += "_held_up";
                             return name;
                         });

// --input-delay-us moves every stamp that much earlier: the converter's delay is not part of the moment a frame ended.
TEST_F(Ambreld, InputDelayIsSubtractedFromEveryStamp)
{
    ts_sim_opts o = sim();
    o.period_frames = 64;
    start(o, {"--input-delay-us=2500"});
    ASSERT_TRUE(wait_events(50, 20000));
    stop();
    stamp_errors e = errors_of(events(), traced_ends(), 2500000);
    ASSERT_GE(e.matched, 50u);
    EXPECT_LT(std::fabs(e.mean), 500.0) << "stamps are not 2.5 ms earlier than the frames' ends";
}

// A reopen restarts the stream at position 0: the stamps are anchored again, and stay right after it.
TEST_F(Ambreld, StampsStayRightAcrossAReopen)
{
    ts_sim_opts o = sim();
    o.period_frames = 240;
    o.fail_read_after = 400; // 2 s of 240-frame periods
    o.fail_read_once_file = dir + "/read-failed";
    start(o);
    ASSERT_TRUE(wait_log("opening audio interface", 2));
    ASSERT_TRUE(wait_events(90, 20000));
    stop();
    expect_published_as_delivered();
    stamp_errors e = errors_of(events(), traced_ends());
    ASSERT_GE(e.matched, 90u);
    EXPECT_LT(std::fabs(e.mean), 500.0);
    EXPECT_LT(e.p95_abs, 1000.0) << "mean " << e.mean << " us";
}

} // namespace
