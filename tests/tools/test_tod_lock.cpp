// Tests of the time-of-day lock in process, against a card and a system clock simulated in the test: the card's position
// passes each sample at a known moment of the raw clock (its clock off by some ppm), the system clock slews and steps as
// the case says, and the lock renders each block a buffer's worth ahead of the card, with the estimates fed as a device
// loop feeds them. libltc decodes the output; each frame's first edge, found in the samples, is carried through the card's
// and the system clock's true relations to the system time it left the output, and compared with the instant its label
// denotes (from the C library's own time zones).
#include "audio_clock.h"
#include "libltc_ref.h"
#include "sim_played.h"
#include "timecode.h"
#include "tod_lock.h"
#include "wall_clock.h"
#include "zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const int64_t ms = 1000000, s_ns = 1000000000LL;

// The system clock: real = raw + base, plus slews that start and steps, in order of their raw moments.
struct system_clock {
    struct change {
        int64_t raw_ns;
        double slew;   // from here on, the offset changes by this much per nanosecond
        int64_t step;  // and jumps by this much here
    };
    int64_t base = 0;
    std::vector<change> changes;

    int64_t real_at(int64_t raw) const
    {
        double slewed = 0, slew = 0;
        int64_t steps = 0, last = 0;
        for (const change &c : changes) {
            if (c.raw_ns > raw)
                break;
            slewed += slew * (double)(c.raw_ns - last);
            slew = c.slew;
            steps += c.step;
            last = c.raw_ns;
        }
        slewed += slew * (double)(raw - last);
        return raw + base + steps + (int64_t)std::llround(slewed);
    }
};

struct lock_case {
    unsigned rate = TIMECODE_RATE_25;
    int ppm = 0;                 // the card's clock against the raw clock
    size_t block = 256;          // frames a block (the device's period)
    const char *zone = "UTC";
    int64_t offset_ns = 0;
    int64_t delay_ns = 0;
    int64_t start_utc_ns = 1767225600LL * s_ns + 12 * 3600 * s_ns; // the system clock at the stream's start
    std::vector<system_clock::change> changes;
    double seconds = 12;
};

struct frame_error {
    uint32_t word;
    double x;          // where its first edge lies in the output
    int64_t raw_ns;    // when that left the output, on the raw clock ...
    int64_t real_ns;   // ... and on the system clock
    double error_us;   // against the label's instant less the output delay
};

struct lock_run {
    std::vector<int16_t> out;
    std::vector<tod_news> news;
    std::vector<frame_error> frames;
};

constexpr int64_t card_t0 = 1000 * ms;     // raw moment at which the stream's position 0 passes
constexpr size_t buffer_frames = 2048;     // the lock renders this far ahead of the card
constexpr double warm_up = 24000;          // positions before this stay silent, as while a device loop learns the card

lock_run run_lock(const lock_case &c)
{
    lock_run result;
    zone_rules *zone = nullptr;
    EXPECT_EQ(zone_load(&zone, c.zone, nullptr), 0);
    tod_settings set{c.rate, zone, c.offset_ns, c.delay_ns, 48000, 0, -6.0, 25.0};
    tod_lock lock;
    EXPECT_EQ(tod_lock_init(&lock, &set), 0);
    system_clock sys;
    sys.base = c.start_utc_ns - card_t0;
    sys.changes = c.changes;
    const double frame_ns = 1e9 / 48000 / (1 + c.ppm * 1e-6);
    auto raw_of = [&](double x) { return card_t0 + (int64_t)std::llround(x * frame_ns); };
    audio_clock card;
    audio_clock_start(&card, 48000, 0);
    wall_clock wall;
    wall_clock_start(&wall);
    const size_t total = (size_t)(c.seconds * 48000);
    result.out.assign(total, 0);
    int64_t fed = -1;
    for (size_t p = 0; p + c.block <= total; p += c.block) {
        // The card stands buffer_frames behind the block; what it reported since the last block bounds its line from both
        // sides to within 5 us.
        const double now_pos = std::max(0.0, (double)p - (double)buffer_frames);
        const int64_t now = raw_of(now_pos);
        for (int64_t k = fed + 1; k <= (int64_t)now_pos; k += 16) {
            audio_clock_reached(&card, (double)k, raw_of((double)k) + 5000);
            audio_clock_not_reached(&card, (double)k + 1, raw_of((double)k + 1) - 5000);
            fed = k;
        }
        wall_clock_read(&wall, now - 40, sys.real_at(now), now + 40);
        if ((double)p < warm_up)
            continue;
        tod_news news;
        EXPECT_EQ(tod_lock_render(&lock, &card, &wall, p, result.out.data() + p, c.block, 1, &news), 0);
        if (news.why)
            result.news.push_back(news);
    }
    int num = 1, den = 1;
    timecode_rate_fraction(c.rate, &num, &den);
    const int samples_per_frame = (int)(48000.0 * den / num + 0.5);
    for (const libltc_frame &f : libltc_decode(result.out.data(), result.out.size(), 1024, samples_per_frame)) {
        frame_error e{};
        e.word = f.word;
        if (!ts_frame_first_edge(result.out, f.start, f.end, 48000.0 * den / num, &e.x))
            continue;
        e.raw_ns = raw_of(e.x);
        e.real_ns = sys.real_at(e.raw_ns);
        int64_t due = 0;
        if (!ts_label_instant(f.word, c.rate, c.zone, c.offset_ns, e.real_ns, &due))
            continue;
        e.error_us = (double)(e.real_ns + c.delay_ns - due) / 1e3;
        result.frames.push_back(e);
    }
    zone_destroy(&zone);
    return result;
}

std::string describe(const frame_error &f, unsigned rate)
{
    char text[16];
    timecode_format(f.word, rate == TIMECODE_RATE_29_97, text, sizeof text);
    return std::string(text) + " at " + std::to_string(f.x) + ": " + std::to_string(f.error_us) + " us";
}

// At each rate, with the card 100 ppm fast or slow and the system clock slewing at +500, then -500 ppm (as chrony slews it),
// with an offset and an output delay: every frame follows the one before, and its first edge leaves the output at its label's
// instant less the delay, within 2 us; within 60 us in the 150 ms after a change of slew (the buffer, a block and the span
// over which the slew is measured), which the blocks already rendered cannot follow.
TEST(TodLock, EdgesLeaveAtTheirLabelsInstantsThroughSlews)
{
    for (unsigned rate : {TIMECODE_RATE_24, TIMECODE_RATE_25, TIMECODE_RATE_29_97, TIMECODE_RATE_30}) {
        for (int ppm : {100, -100}) {
            for (size_t block : {64, 1024}) {
                SCOPED_TRACE(::testing::Message() << timecode_rate_name(rate) << " fps, card " << ppm << " ppm, blocks of "
                                                  << block);
                lock_case c;
                c.rate = rate;
                c.ppm = ppm;
                c.block = block;
                c.offset_ns = rate == TIMECODE_RATE_24 ? 3600 * s_ns + 250 * ms : -1234567;
                c.delay_ns = 731000;
                c.changes = {{card_t0 + 3 * s_ns, 500e-6, 0}, {card_t0 + 6 * s_ns, -500e-6, 0}, {card_t0 + 9 * s_ns, 0, 0}};
                lock_run r = run_lock(c);
                ASSERT_EQ(r.news.size(), 1u);
                EXPECT_EQ(r.news[0].why, TOD_START);
                ASSERT_GT(r.frames.size(), (size_t)(10 * timecode_labels_per_second(rate)));
                double worst = 0;
                for (size_t i = 0; i < r.frames.size(); i++) {
                    const frame_error &f = r.frames[i];
                    if (i > 0) {
                        uint32_t next = 0;
                        timecode_add(r.frames[i - 1].word, 1, rate, &next);
                        EXPECT_EQ(f.word, next) << describe(f, rate);
                    }
                    bool near_change = false;
                    for (const auto &ch : c.changes) {
                        const int64_t change_real = c.start_utc_ns + (ch.raw_ns - card_t0);
                        near_change = near_change || (f.real_ns >= change_real && f.real_ns < change_real + 150 * ms);
                    }
                    EXPECT_LT(std::fabs(f.error_us), near_change ? 60.0 : 2.0) << describe(f, rate);
                    worst = std::max(worst, std::fabs(f.error_us));
                }
                RecordProperty("worst_us", std::to_string(worst));
            }
        }
    }
}

// A step of the system clock, forward or back, by whole frames or not: the run in progress ends at a frame boundary and one
// new run begins (told once, with the step's size) with the first frame due after it; every frame on either side leaves at
// its label's instant, and the first right one after the step comes within the buffer and two frames.
TEST(TodLock, AStepOfTheClockRealignsAtAFrameBoundary)
{
    for (int64_t step : {1 * s_ns, -1 * s_ns, 1 * s_ns + 20 * 1000, -37 * ms - 123456}) {
        for (unsigned rate : {TIMECODE_RATE_25, TIMECODE_RATE_29_97}) {
            SCOPED_TRACE(::testing::Message() << "step " << step << " ns at " << timecode_rate_name(rate) << " fps");
            lock_case c;
            c.rate = rate;
            c.ppm = -60;
            c.seconds = 8;
            const int64_t step_raw = card_t0 + 4 * s_ns + 3 * ms;
            c.changes = {{step_raw, 0, step}};
            lock_run r = run_lock(c);
            ASSERT_EQ(r.news.size(), 2u);
            EXPECT_EQ(r.news[1].why, TOD_JUMP);
            EXPECT_NEAR((double)r.news[1].jump_ns, (double)step, 2000.0);

            const double frame_ms = rate == TIMECODE_RATE_25 ? 40 : 33.4;
            // The frames already in the buffer when the clock stepped leave off by the step; the first frame rendered after
            // it comes within the buffer and two frames.
            const frame_error *first_right = nullptr;
            for (const frame_error &f : r.frames) {
                if (f.raw_ns < step_raw || first_right) {
                    EXPECT_LT(std::fabs(f.error_us), 2.0) << describe(f, rate);
                } else if (std::fabs(f.error_us) < 2.0) {
                    first_right = &f;
                } else {
                    EXPECT_NEAR(f.error_us, (double)step / 1e3, 2.0) << "in flight: " << describe(f, rate);
                }
            }
            ASSERT_TRUE(first_right);
            EXPECT_LT((double)(first_right->raw_ns - step_raw) / 1e6, 2048 / 48.0 + 2 * frame_ms) << describe(*first_right, rate);
        }
    }
}

// Daylight saving in Europe/Berlin: at 01:00 UTC on 2026-03-29 the labels jump from 01:59:59 to 03:00:00, and at 01:00 UTC on
// 2026-10-25 back from 02:59:59 to 02:00:00. One new run each, told with the zone's new offset, and every frame at its
// instant; at 29.97 fps the new hour's frames fall on another grid, so the new run waits for its first frame.
TEST(TodLock, DaylightSavingChangesTheLabelsAtTheirInstant)
{
    struct {
        int64_t change_utc_s;
        int32_t new_offset_s;
    } changes[] = {{1774746000, 7200}, {1792890000, 3600}};
    for (const auto &ch : changes) {
        for (unsigned rate : {TIMECODE_RATE_25, TIMECODE_RATE_29_97}) {
            SCOPED_TRACE(::testing::Message() << ch.change_utc_s << " at " << timecode_rate_name(rate) << " fps");
            lock_case c;
            c.rate = rate;
            c.zone = "Europe/Berlin";
            c.ppm = 100;
            c.seconds = 8;
            c.start_utc_ns = (ch.change_utc_s - 4) * s_ns;
            lock_run r = run_lock(c);
            ASSERT_EQ(r.news.size(), 2u);
            EXPECT_EQ(r.news[1].why, TOD_ZONE);
            EXPECT_EQ(r.news[1].zone_s, ch.new_offset_s);
            ASSERT_GT(r.frames.size(), 150u);
            for (const frame_error &f : r.frames)
                EXPECT_LT(std::fabs(f.error_us), 2.0) << describe(f, rate);
            bool before = false, after = false;
            for (const frame_error &f : r.frames) {
                before = before || f.real_ns < ch.change_utc_s * s_ns;
                after = after || f.real_ns >= ch.change_utc_s * s_ns;
            }
            EXPECT_TRUE(before && after);
        }
    }
}

// A 29.97 fps day's last frame ends 86.4 ms before midnight; the next day's first frame, 00:00:00;00, begins at midnight, and
// frames at 24 and 30 fps run through midnight without a new run.
TEST(TodLock, TheNextDayBeginsAtMidnight)
{
    for (unsigned rate : {TIMECODE_RATE_29_97, TIMECODE_RATE_30, TIMECODE_RATE_24}) {
        SCOPED_TRACE(timecode_rate_name(rate));
        lock_case c;
        c.rate = rate;
        c.ppm = 37;
        c.seconds = 6;
        const int64_t midnight = 1767225600LL * s_ns;
        c.start_utc_ns = midnight - 3 * s_ns;
        lock_run r = run_lock(c);
        ASSERT_GT(r.frames.size(), 100u);
        for (const frame_error &f : r.frames)
            EXPECT_LT(std::fabs(f.error_us), 2.0) << describe(f, rate);
        if (rate == TIMECODE_RATE_29_97) {
            ASSERT_EQ(r.news.size(), 2u);
            EXPECT_EQ(r.news[1].why, TOD_DAY_END);
            EXPECT_EQ(r.news[1].word, 0x00000000u);
        } else {
            EXPECT_EQ(r.news.size(), 1u);
        }
        // Frames of the old day's last second, and the next day's first frame, 00:00:00:00, at midnight.
        bool last = false, next_day = false;
        for (const frame_error &f : r.frames) {
            last = last || f.word >= 0x23595900u;
            next_day = next_day || f.word == 0x00000000u;
        }
        EXPECT_TRUE(last);
        EXPECT_TRUE(next_day);

    }
}

} // namespace
