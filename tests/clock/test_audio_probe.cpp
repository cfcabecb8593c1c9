// Tests of the probes: a loop like the daemon's capture and ambrel-ltcgen's output, on a simulated system clock, asks a card
// simulated here, whose position moves in steps, when audio_probe says; the bounds must then pin each step down closely.
#include "audio_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

const unsigned rate = 48000;

// The simulated system clock: a question to the card takes 3 us of it, a wait as long as asked plus a late end.
int64_t now_ns = 0;
int64_t clock_now()
{
    return now_ns;
}

// The card: its clock ppm off the system clock, the position it reports moving by step frames; a wake-up at each period.
struct card {
    double ppm;
    int64_t step;
    int64_t period;
    int64_t started_ns;
    audio_clock clock;
    int asks = 0;
    bool stop = false;

    double position_at(int64_t t) const { return (double)(t - started_ns) * 1e-9 * rate * (1 + 1e-6 * ppm); }
    int64_t reported(int64_t t) const { return (int64_t)std::floor(position_at(t) / (double)step) * step; }
    int64_t time_of(double position) const
    {
        return started_ns + (int64_t)std::llround(position / (rate * (1 + 1e-6 * ppm)) * 1e9);
    }
};

// A question: the card reads its position half way through a call of 3 us, and the answer goes to the audio clock.
int ask(void *context, int64_t *position)
{
    card *k = (card *)context;
    const int64_t before = now_ns;
    now_ns += 3000;
    *position = k->reported(before + 1500);
    k->asks++;
    if (audio_clock_report(&k->clock, *position, before, now_ns) < 0)
        return -EINVAL;
    return k->stop ? 1 : 0;
}

// Runs the loop for seconds of the simulated clock: waits as audio_probe_wait says (ending late by late_ns, and early at the
// card's next wake-up), asks the card once after each wake-up, and probes when audio_probe_due says. The probes run; the
// questions outside them into *others.
int run_loop(audio_probe *p, card *k, double seconds, int64_t late_ns, int *others)
{
    int probes = 0;
    *others = 0;
    const int64_t end = now_ns + (int64_t)(seconds * 1e9);
    while (now_ns < end) {
        int64_t position = k->reported(now_ns);
        int probing = 0;
        const int64_t wait = audio_probe_wait(p, &k->clock, position, now_ns, 100000000, &probing);
        const int64_t next_period = k->time_of((double)((int64_t)(k->position_at(now_ns) / k->period + 1) * k->period));
        const int64_t woken = now_ns + wait + late_ns;
        if (woken > next_period + 50000) {
            now_ns = next_period + 50000; // the card's wake-up, 50 us late
            ask(k, &position);
            ++*others;
            continue;
        }
        now_ns = woken;
        if (probing && audio_probe_due(p, now_ns)) {
            EXPECT_EQ(audio_probe_run(p, &k->clock, ask, k), 0);
            probes++;
        } else {
            ask(k, &position);
            ++*others;
        }
    }
    return probes;
}

class AudioProbe : public ::testing::Test {
protected:
    audio_probe probes{};
    card k{};

    void start(double ppm, int64_t step, int64_t period)
    {
        now_ns = 5000000000LL;
        k.ppm = ppm;
        k.step = step;
        k.period = period;
        k.started_ns = now_ns;
        k.asks = 0;
        ASSERT_EQ(audio_clock_start(&k.clock, rate, 0), 0);
        ASSERT_EQ(audio_probe_init(&probes, clock_now), 0);
        ASSERT_EQ(audio_probe_stream(&probes, rate, period, k.started_ns), 0);
    }
};

// A card whose position moves by periods or by 1 ms packets: after the probe at the start, which asks until the position
// moves, probes come just before steps and pin the next step's moment down to within 20 us, at the right place, whatever
// the card's clock and however late the waits end.
TEST_F(AudioProbe, PinsTheStepsOfACardThatMovesInSteps)
{
    const struct {
        double ppm;
        int64_t step, period;
        int64_t late_ns;
    } cases[] = {{100, 256, 256, 20000}, {-100, 48, 1024, 60000}, {37, 1024, 1024, 5000}, {-63, 64, 64, 150000}};
    for (const auto &c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", ppm " + std::to_string(c.ppm) + ", late " +
                     std::to_string(c.late_ns));
        start(c.ppm, c.step, c.period);
        int probe_after = 0;
        EXPECT_EQ(audio_probe_wait(&probes, &k.clock, 0, now_ns, 100000000, &probe_after), 0) << "the first probe asks at once";
        EXPECT_EQ(probe_after, 1);
        ASSERT_EQ(audio_probe_run(&probes, &k.clock, ask, &k), 0);
        EXPECT_TRUE(k.reported(now_ns) > 0 || now_ns - k.started_ns >= 2000000)
            << "the first probe asks until the position moves, 2 ms at most";
        EXPECT_LE(now_ns - k.started_ns, 2010000);

        const int asked_before = k.asks;
        int others = 0;
        const int probes_run = run_loop(&probes, &k, 3.0, c.late_ns, &others);
        EXPECT_GE(probes_run, 25) << "every 100 ms once settled, more often while learning";
        EXPECT_LE(probes_run, 160);
        const int64_t next = (k.reported(now_ns) / c.step + 1) * c.step;
        int64_t earliest = 0, latest = 0;
        ASSERT_EQ(audio_clock_span(&k.clock, (double)next, &earliest, &latest), 0);
        EXPECT_LE(latest - earliest, 20000) << "the step's moment is pinned down";
        EXPECT_LE(earliest, k.time_of((double)next) + 1);
        EXPECT_GE(latest, k.time_of((double)next) - 1);
        EXPECT_LE(k.asks - asked_before - others, 100 * probes_run) << "a probe asks for 300 us at most on average";
    }
}

// A card whose position moves by single frames or a few is never probed: its reports bound both sides already. A stop
// request ends a probe at once with its result.
TEST_F(AudioProbe, LeavesFineStepsAloneAndStopsWhenAsked)
{
    start(50, 1, 256);
    k.stop = true;
    EXPECT_EQ(audio_probe_run(&probes, &k.clock, ask, &k), 1);
    EXPECT_EQ(k.asks, 1);
    k.stop = false;
    for (int i = 0; i < 10; i++) {
        now_ns += 2000000;
        int64_t position = 0;
        ask(&k, &position);
    }
    int probe_after = 1;
    EXPECT_EQ(audio_probe_wait(&probes, &k.clock, k.reported(now_ns), now_ns, 100000000, &probe_after), 100000000);
    EXPECT_EQ(probe_after, 0);
    EXPECT_EQ(audio_probe_due(&probes, now_ns), 0);

    EXPECT_EQ(audio_probe_init(nullptr, clock_now), -EINVAL);
    EXPECT_EQ(audio_probe_init(&probes, nullptr), -EINVAL);
    EXPECT_EQ(audio_probe_stream(&probes, 0, 256, 0), -EINVAL);
    EXPECT_EQ(audio_probe_stream(&probes, rate, 0, 0), -EINVAL);
}

} // namespace
