// Tests of the system clock's relation to the raw clock, against a system clock simulated in the test: it slews at rates that
// change as chrony changes them, steps, and is read with the jitter of a real reading (the two raw readings apart, the
// system clock read anywhere between them).
#include "wall_clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

const int64_t ms = 1000000;
const int64_t base_offset = 1767225600LL * 1000000000LL; // 2026-01-01 on a raw clock that started at 0

// A system clock whose offset from the raw clock runs through pieces of constant slew, and steps.
struct simulated_clock {
    struct piece {
        int64_t from_ns;
        double slew;   // offset change per ns
        int64_t step;  // added at from_ns
    };
    std::vector<piece> pieces;

    int64_t offset_at(int64_t raw) const
    {
        double offset = 0;
        int64_t steps = 0, last = 0;
        double slew = 0;
        for (const piece &p : pieces) {
            if (p.from_ns > raw)
                break;
            offset += slew * (double)(p.from_ns - last);
            steps += p.step;
            slew = p.slew;
            last = p.from_ns;
        }
        offset += slew * (double)(raw - last);
        return base_offset + steps + (int64_t)std::llround(offset);
    }
    int64_t real_at(int64_t raw) const { return raw + offset_at(raw); }
};

// Reads the simulated clock at raw time t as a thread would: raw, then the system clock up to 150 ns later, then raw again.
int feed(wall_clock *w, const simulated_clock &c, int64_t t, std::mt19937 *random)
{
    std::uniform_int_distribution<int64_t> late(20, 150);
    int64_t before = t, real_at = t + late(*random), after = real_at + late(*random);
    return wall_clock_read(w, before, c.real_at(real_at), after);
}

// The system clock slews at 0, then +500 ppm, then -500 ppm, then +30 ppm, with readings every 1.3 ms (a short period) or
// every 21 ms (a long one). Read 40 ms ahead (a buffer's worth), the clock is told within 0.5 us except in the 60 ms after a
// change of slew, and even there within the change times 40 ms and the window.
TEST(WallClock, FollowsTheSlewAsItChanges)
{
    for (int64_t every : {1300000LL, 21333333LL}) {
        SCOPED_TRACE(every);
        simulated_clock c;
        c.pieces = {{0, 0, 0}, {1000 * ms, 500e-6, 0}, {2000 * ms, -500e-6, 0}, {3000 * ms, 30e-6, 0}};
        wall_clock w;
        ASSERT_EQ(wall_clock_start(&w), 0);
        std::mt19937 random(7);
        const int64_t start = 5 * ms;
        double worst_settled = 0, worst_changing = 0;
        for (int64_t t = start; t < 4000 * ms; t += every) {
            ASSERT_EQ(feed(&w, c, t, &random), 0) << "no step at " << t;
            if (t < start + 60 * ms)
                continue;
            const int64_t ahead = t + 40 * ms;
            int64_t real = 0;
            ASSERT_EQ(wall_clock_real_at(&w, ahead, &real), 0);
            const double error = std::fabs((double)(real - c.real_at(ahead)));
            bool changing = false;
            for (const auto &p : c.pieces)
                changing = changing || (t >= p.from_ns && t < p.from_ns + 60 * ms) || (ahead >= p.from_ns && t < p.from_ns);
            (changing ? worst_changing : worst_settled) = std::max(changing ? worst_changing : worst_settled, error);
        }
        EXPECT_LT(worst_settled, 500.0);
        EXPECT_LT(worst_changing, 1000e-6 * (40 + 50) * (double)ms);
        EXPECT_EQ(w.step_ns, 0);
    }
}

// A step of the clock, forward or back, is told as one (with its size) at the first reading after it and the relation starts
// again from there, keeping the slew; a jump under 20 us is not a step, nor is a slewing clock read rarely.
TEST(WallClock, TellsStepsFromSlews)
{
    struct {
        int64_t step;
        double slew;
        int64_t every;
        bool stepped;
    } cases[] = {
        {1000 * ms, 0, 2 * ms, true},   {-1000 * ms, 100e-6, 2 * ms, true}, {-300000, 0, 5 * ms, true},
        {37 * ms, -500e-6, 20 * ms, true}, {10000, 0, 2 * ms, false},       {0, 500e-6, 200 * ms, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(::testing::Message() << "step " << k.step << " slew " << k.slew << " every " << k.every);
        simulated_clock c;
        c.pieces = {{0, k.slew, 0}, {1000 * ms + 123457, k.slew, k.step}};
        wall_clock w;
        wall_clock_start(&w);
        std::mt19937 random(3);
        int steps = 0;
        int64_t seen_at = 0;
        for (int64_t t = 1 * ms; t < 2000 * ms; t += k.every) {
            int r = feed(&w, c, t, &random);
            ASSERT_GE(r, 0);
            if (r == WALL_CLOCK_STEPPED) {
                steps++;
                seen_at = t;
                EXPECT_NEAR((double)w.step_ns, (double)k.step, 1000.0);
            }
        }
        EXPECT_EQ(steps, k.stepped ? 1 : 0);
        if (k.stepped) {
            EXPECT_GE(seen_at, 1000 * ms) << "no step before it happened";
            EXPECT_LT(seen_at, 1000 * ms + k.every + 200000) << "told at the first reading after it";
        }
        // Afterwards the clock is told exactly again.
        int64_t real = 0;
        ASSERT_EQ(wall_clock_real_at(&w, 2000 * ms, &real), 0);
        EXPECT_NEAR((double)(real - c.real_at(2000 * ms)), 0, 1000.0);
    }
}

// A reading whose raw readings lie far apart (the thread was preempted between them) is left out; the inverse gives back the
// raw moment; a record without readings answers -EAGAIN, and null arguments -EINVAL.
TEST(WallClock, LooseReadingsInverseAndArguments)
{
    wall_clock w;
    int64_t v = 0;
    EXPECT_EQ(wall_clock_start(nullptr), -EINVAL);
    ASSERT_EQ(wall_clock_start(&w), 0);
    EXPECT_EQ(wall_clock_real_at(&w, 0, &v), -EAGAIN);
    EXPECT_EQ(wall_clock_raw_at(&w, 0, &v), -EAGAIN);
    EXPECT_EQ(wall_clock_read(&w, 10, 5, 9), -EINVAL);
    EXPECT_EQ(wall_clock_read(nullptr, 1, 2, 3), -EINVAL);

    ASSERT_EQ(wall_clock_read(&w, 1000 * ms, base_offset + 1000 * ms, 1000 * ms), 0);
    ASSERT_EQ(wall_clock_read(&w, 1010 * ms, base_offset + 1010 * ms + 2000, 1010 * ms), 0); // +200 ppm
    // Preempted for 5 ms between the readings, with a system clock that looks 3 ms off: left out, no step.
    ASSERT_EQ(wall_clock_read(&w, 1020 * ms, base_offset + 1023 * ms, 1025 * ms), 0);
    EXPECT_EQ(w.count, 2);
    EXPECT_NEAR(w.slew, 200e-6, 1e-9);
    ASSERT_EQ(wall_clock_real_at(&w, 1110 * ms, &v), 0);
    EXPECT_EQ(v, base_offset + 1110 * ms + 22000);
    int64_t back = 0;
    ASSERT_EQ(wall_clock_raw_at(&w, v, &back), 0);
    EXPECT_NEAR((double)back, (double)(1110 * ms), 1.0);
    EXPECT_EQ(wall_clock_real_at(&w, 0, nullptr), -EINVAL);
    EXPECT_EQ(wall_clock_raw_at(nullptr, 0, &v), -EINVAL);
}

} // namespace
