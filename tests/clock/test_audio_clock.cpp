// Tests of the audio clock: a card simulated here, whose position moves in steps on a sample clock that runs off the system
// clock and drifts, reports its position at late wake-ups, now and then after a hold-up, and to probes aimed just before a step.
#include "audio_clock.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

const double rate = 48000;

// The simulated card: continuous position c(t) (frames since start, t in ns since start) on a clock clock_ppm off, drifting by
// drift ppm a minute, and from change_at_ns on changed_ppm faster still (a clock that changed); the position it reports moves
// in whole steps.
struct card {
    double ppm, drift;
    int64_t step;
    double change_at_ns = 1e18, changed_ppm = 0;
    int64_t t0 = 7000000000LL; // the system clock when the stream started

    double position_at(double t) const
    {
        double x = t / 1e9, changed = t > change_at_ns ? (t - change_at_ns) / 1e9 : 0;
        return rate * (x + 1e-6 * (ppm * x + drift * x * x / 120 + changed_ppm * changed));
    }
    double time_of(double position) const
    {
        double t = position / rate * 1e9;
        for (int i = 0; i < 6; i++)
            t -= (position_at(t) - position) / (rate / 1e9 * (1 + 1e-6 * ppm));
        return t;
    }
    int64_t reported(double t) const { return (int64_t)std::floor(position_at(t) / (double)step) * step; }
};

// A reader that asks the card around the moment its step at position `step_position` is due, as the daemon does: from
// `from` (ns since the stream started) again and again, each call taking 2 to 25 us with the card reading its position inside
// it, until the reported position reaches the step.
void ask_until_moved(audio_clock *a, const card &k, int64_t step_position, double from, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> call(2000, 25000);
    for (double t = from;; t += 1000) {
        double took = call(rng), read = t + took / 2;
        int64_t position = k.reported(read);
        ASSERT_EQ(audio_clock_report(a, position, k.t0 + (int64_t)t, k.t0 + (int64_t)(t + took)), 0);
        t += took;
        if (position >= step_position)
            return;
    }
}

// The time the clock gives position, against the card's, in ns; the span it gives must hold the card's time, as every bound
// does, as long as the card's clock runs at one rate (give or take its slow drift).
double error_of(const audio_clock *a, const card &k, double position, bool span_holds = true)
{
    int64_t at, earliest, latest;
    EXPECT_EQ(audio_clock_time_of(a, position, &at), 0);
    EXPECT_EQ(audio_clock_span(a, position, &earliest, &latest), 0);
    const double truth = (double)k.t0 + k.time_of(position);
    if (span_holds) {
        EXPECT_LE((double)earliest, truth + 100) << "position " << position;
        EXPECT_GE((double)latest, truth - 100) << "position " << position;
    }
    return (double)at - truth;
}

struct clock_case {
    const char *name;
    int64_t step;     // frames the card's position moves by
    int64_t period;   // frames between wake-ups
    double ppm;       // the card's clock against the system clock
    double drift;     // ppm a minute
    double late_us;   // mean of the exponential lateness of the wake-ups
    bool probes;      // the reader also asks just before a step is due
    bool holds;       // about every second a wake-up is held up for 5 to 50 ms
};

class AudioClock : public ::testing::TestWithParam<clock_case> {};

// After 3 s the time of any position within the newest period lies within tens of microseconds of the truth, on average
// within a few, and never after the newest report that covered it.
TEST_P(AudioClock, FollowsTheCardWithinMicroseconds)
{
    const clock_case c = GetParam();
    card k{c.ppm, c.drift, c.step};
    std::mt19937 rng(11);
    std::exponential_distribution<double> late(1.0 / (c.late_us * 1000));
    std::uniform_real_distribution<double> u(0, 1);

    audio_clock a;
    ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
    int64_t t;
    EXPECT_EQ(audio_clock_time_of(&a, 0, &t), -EAGAIN);
    std::vector<double> errors;
    double worst = 0;
    double next_hold = 1e9, next_probe = 0;
    int64_t last_reported = 0;
    double last_wake = 0;
    for (int64_t boundary = c.period; boundary < 30 * 48000; boundary += c.period) {
        int64_t first_step = (boundary + c.step - 1) / c.step * c.step;
        double wake = k.time_of((double)first_step) + 5000 + late(rng);
        if (c.holds && wake > next_hold) {
            wake += 5e6 + u(rng) * 45e6;
            next_hold = wake + 1e9;
        }
        // One reader: a wake-up comes after the previous one has been handled.
        wake = std::max(wake, last_wake + 3000);
        last_wake = wake;
        if (c.probes && wake > next_probe && last_reported > 0) {
            // The prober aims at the next step after the last report it saw, give or take 50 us.
            int64_t due;
            ASSERT_EQ(audio_clock_time_of(&a, (double)(last_reported + audio_clock_granule(&a)), &due), 0);
            double at = (double)(due - k.t0) + (u(rng) - 0.5) * 100000;
            if (audio_clock_granule(&a) > 0 && at < wake && at > k.time_of((double)last_reported)) {
                ASSERT_EQ(audio_clock_report(&a, k.reported(at + 1000), k.t0 + (int64_t)at, k.t0 + (int64_t)at + 2000), 0);
                next_probe = at + 5e6;
            }
        }
        const int64_t position = k.reported(wake + 1000);
        const int64_t after = k.t0 + (int64_t)wake + 2000;
        ASSERT_EQ(audio_clock_report(&a, position, k.t0 + (int64_t)wake, after), 0);
        last_reported = position;
        ASSERT_EQ(audio_clock_time_of(&a, (double)position, &t), 0);
        ASSERT_LE(t, after) << "stamped after the report at position " << position;
        double x = (double)position - u(rng) * (double)c.period;
        double err = error_of(&a, k, x);
        if (boundary > 3 * 48000) {
            errors.push_back(err);
            worst = std::max(worst, std::fabs(err));
        }
    }
    double mean = 0;
    for (double e : errors)
        mean += e;
    mean /= (double)errors.size() * 1000;
    EXPECT_LT(std::fabs(mean), 10.0) << "worst " << worst / 1000 << " us";
    EXPECT_LT(worst / 1000, 60.0) << "mean " << mean << " us";
    double measured;
    ASSERT_EQ(audio_clock_rate(&a, &measured), 0);
    double true_ppm = c.ppm + c.drift * 30.0 / 60; // at the end of the run
    EXPECT_NEAR((measured / rate - 1) * 1e6, true_ppm, 2.0);
    EXPECT_EQ(audio_clock_granule(&a), c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, AudioClock,
    ::testing::Values(clock_case{"periods_of_64", 64, 64, 200, 1, 50, true, false},
                      clock_case{"periods_of_1024_held_up", 1024, 1024, -200, -1, 100, true, true},
                      clock_case{"periods_of_4096", 4096, 4096, 150, 1, 30, true, false},
                      clock_case{"packets_period_240", 48, 240, -120, 1, 80, true, true},
                      clock_case{"packets_period_4096", 48, 4096, 200, -1, 50, true, false},
                      clock_case{"frames_period_32", 1, 32, -200, 1, 200, false, true},
                      clock_case{"frames_period_1024", 1, 1024, 90, -1, 50, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A reader that sees only late wake-ups and no probe still gets times under the truth's envelope: early by no more than
// the card's step, and late by no more than the quickest wake-ups.
TEST(AudioClockBounds, WithoutProbesTheLateEnvelopeStillHolds)
{
    card k{-150, 0, 1024};
    std::mt19937 rng(3);
    std::exponential_distribution<double> late(1.0 / 40000);
    audio_clock a;
    ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
    double worst_late = -1e18, worst_early = 1e18;
    for (int64_t b = 1024; b < 10 * 48000; b += 1024) {
        double wake = k.time_of((double)b) + 3000 + late(rng);
        ASSERT_EQ(audio_clock_report(&a, k.reported(wake), k.t0 + (int64_t)wake, k.t0 + (int64_t)wake + 1000), 0);
        int64_t t;
        ASSERT_EQ(audio_clock_time_of(&a, (double)b - 500, &t), 0);
        if (b > 2 * 48000) {
            double err = (double)(t - k.t0) - k.time_of((double)b - 500);
            worst_late = std::max(worst_late, err);
            worst_early = std::min(worst_early, err);
        }
    }
    EXPECT_LT(worst_late, 100000.0);
    EXPECT_GT(worst_early, -1024 * 1e9 / rate);
}

// A reader that asks around every step from the start on, as the daemon does, times the positions of the first period already:
// the reports just before and just after the first step bracket it, and the slope is taken within 1000 ppm of nominal until
// the bounds show it. The start bounds every position from below, loosely here: the card takes 2 ms to deliver its first
// frame. A position-0 report, where the stream starts, times nothing.
TEST(AudioClockBounds, AskingAroundEachStepTimesTheFirstPeriod)
{
    for (int64_t step : {4096, 1024, 48}) {
        SCOPED_TRACE("steps of " + std::to_string(step));
        card k{180, 1, step};
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> late(0, 40000);
        audio_clock a;
        ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
        ASSERT_EQ(audio_clock_not_reached(&a, 0, k.t0 - 2000000), 0);
        ASSERT_EQ(audio_clock_report(&a, 0, k.t0 - 1990000, k.t0 - 1970000), 0);
        int64_t t;
        EXPECT_EQ(audio_clock_time_of(&a, 0, &t), -EAGAIN);
        double first_worst = 0, later_worst = 0;
        // Steps 50 ms apart (every step of a coarse card, one in many of a fine one), for 3 s.
        const int64_t every = std::max<int64_t>(1, 2400 / step) * step;
        for (int64_t position = every; position < 3 * 48000; position += every) {
            ask_until_moved(&a, k, position, k.time_of((double)position) - 80000 + late(rng), rng);
            for (double back : {100.0, (double)step / 2, (double)every - 1}) {
                double err = std::fabs(error_of(&a, k, (double)position - back));
                (position == every ? first_worst : later_worst) = std::max(position == every ? first_worst : later_worst, err);
            }
        }
        EXPECT_LT(first_worst / 1000, 25.0);
        EXPECT_LT(later_worst / 1000, 15.0);
    }
}

// A card whose clock changes (here by 40 ppm at 8 s): the bounds that follow contradict the line of those before, the oldest
// go, and within a second the times are right again.
TEST(AudioClockBounds, FollowsAClockThatChanged)
{
    card k{-120, 0, 48};
    k.change_at_ns = 8e9;
    k.changed_ppm = 40;
    std::mt19937 rng(9);
    std::exponential_distribution<double> late(1.0 / 60000);
    audio_clock a;
    ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
    double worst = 0;
    for (int64_t boundary = 1024; boundary < 20 * 48000; boundary += 1024) {
        double wake = k.time_of((double)boundary) + 5000 + late(rng);
        ASSERT_EQ(audio_clock_report(&a, k.reported(wake + 1000), k.t0 + (int64_t)wake, k.t0 + (int64_t)wake + 2000), 0);
        if (boundary % (3 * 1024) == 0) {
            int64_t next = k.reported(wake + 2000) + 48;
            ask_until_moved(&a, k, next, k.time_of((double)next) - 60000, rng);
        }
        double err = error_of(&a, k, (double)boundary - 500, k.time_of((double)boundary) < k.change_at_ns);
        if (k.time_of((double)boundary) > k.change_at_ns + 1e9)
            worst = std::max(worst, std::fabs(err));
    }
    EXPECT_LT(worst / 1000, 20.0);
    double measured;
    ASSERT_EQ(audio_clock_rate(&a, &measured), 0);
    EXPECT_NEAR((measured / rate - 1) * 1e6, -80, 2.0);
}

// Playback asks the other way round: where the card will be at a time, and how fast it runs. Both agree with the times of
// positions, and a restart forgets the stream but keeps a hint of the rate.
TEST(AudioClockBounds, PositionAtInvertsTimeOfAndRestartForgets)
{
    card k{-180, 0, 1};
    audio_clock a;
    ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
    double p;
    EXPECT_EQ(audio_clock_position_at(&a, 0, &p), -EAGAIN);
    for (int64_t n = 1; n < 5 * 750; n++) {
        double t = 1e9 * (double)n / 750 + 20000;
        ASSERT_EQ(audio_clock_report(&a, k.reported(t), k.t0 + (int64_t)t - 2000, k.t0 + (int64_t)t), 0);
    }
    int64_t at;
    ASSERT_EQ(audio_clock_time_of(&a, 200000.5, &at), 0);
    ASSERT_EQ(audio_clock_position_at(&a, at, &p), 0);
    EXPECT_NEAR(p, 200000.5, 0.01);
    // A moment ahead of every report: the position the output will have reached then.
    ASSERT_EQ(audio_clock_position_at(&a, k.t0 + 5200000000LL, &p), 0);
    EXPECT_NEAR(p, k.position_at(5.2e9), 1.0);
    double r;
    ASSERT_EQ(audio_clock_rate(&a, &r), 0);
    EXPECT_NEAR((r / rate - 1) * 1e6, -180, 1.0);

    ASSERT_EQ(audio_clock_start(&a, 48000, r), 0);
    EXPECT_EQ(audio_clock_time_of(&a, 0, &at), -EAGAIN);
    EXPECT_EQ(audio_clock_granule(&a), 0);
    double hinted;
    ASSERT_EQ(audio_clock_rate(&a, &hinted), 0);
    EXPECT_NEAR(hinted, r, 1e-6);
}

// A counter of the card's clock read with the system clock (a link time stamp) times the position to a fraction of a frame,
// even where the position itself moves by whole periods: its offset from the stream position is learnt from the positions
// reported with it, here by a reader that asks at moments of its own, unrelated to the card's periods.
TEST(AudioClockBounds, CounterReadingsTimeCoarseReportsPrecisely)
{
    card k{120, 0, 1024};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    const int64_t counter_offset_ns = 123456789012LL; // an absolute counter, not reset at the start
    audio_clock a;
    ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
    double worst = 0;
    for (double at = 3e6; at < 20e9; at += 5e6 + u(rng) * 10e6) {
        int64_t position = k.reported(at);
        // The counter counts the card's time: its frames at the nominal rate.
        int64_t counter = counter_offset_ns + (int64_t)std::llround(k.position_at(at) * 1e9 / rate);
        ASSERT_EQ(audio_clock_counter(&a, counter, k.t0 + (int64_t)at, 200, position), 0);
        ASSERT_EQ(audio_clock_report(&a, position, k.t0 + (int64_t)at - 3000, k.t0 + (int64_t)at + 3000), 0);
        int64_t t;
        if (position == 0) {
            // Where every stream starts: no sample of its line, and the counter's offset is not known yet.
            EXPECT_EQ(audio_clock_time_of(&a, 0, &t), -EAGAIN);
            continue;
        }
        ASSERT_EQ(audio_clock_time_of(&a, (double)position - 300, &t), 0);
        if (at > 8e9)
            worst = std::max(worst, std::fabs((double)(t - k.t0) - k.time_of((double)position - 300)));
    }
    EXPECT_LT(worst / 1000, 10.0);
}

TEST(AudioClockBounds, RefusesBadArguments)
{
    audio_clock a;
    int64_t t;
    double d;
    EXPECT_EQ(audio_clock_start(nullptr, 48000, 0), -EINVAL);
    EXPECT_EQ(audio_clock_start(&a, 0, 0), -EINVAL);
    EXPECT_EQ(audio_clock_start(&a, 48000, 48100), -EINVAL); // a hint 2000 ppm off
    ASSERT_EQ(audio_clock_start(&a, 48000, 0), 0);
    EXPECT_EQ(audio_clock_reached(&a, -1, 0), -EINVAL);
    EXPECT_EQ(audio_clock_not_reached(nullptr, 1, 0), -EINVAL);
    EXPECT_EQ(audio_clock_report(&a, 10, 2000, 1000), -EINVAL);
    EXPECT_EQ(audio_clock_counter(&a, 0, 0, -1, 0), -EINVAL);
    EXPECT_EQ(audio_clock_time_of(&a, 0, nullptr), -EINVAL);
    EXPECT_EQ(audio_clock_position_at(&a, 0, nullptr), -EINVAL);
    EXPECT_EQ(audio_clock_rate(nullptr, &d), -EINVAL);
    // One bound is enough for a time: the position a second before it, at the nominal rate.
    ASSERT_EQ(audio_clock_reached(&a, 48000, 2000000000), 0);
    ASSERT_EQ(audio_clock_time_of(&a, 0, &t), 0);
    EXPECT_EQ(t, 1000000000);
}

} // namespace
