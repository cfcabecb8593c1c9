// Tests of the timecode module: counting against libltc over whole days and across midnight, labels and their problems,
// adding frames, frame instants, rates, and the header from C.
#include "libltc_ref.h"
#include "timecode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

// Has C linkage so the test can reach a function compiled against the header from C. It must write
// 11 characters, "00:10:00;00".
extern "C" int timecode_c_next_label_text(char *buf, size_t size);

namespace {

// Nanoseconds in a second.
constexpr int64_t s_ns = 1000000000LL;

// Zero-padded uppercase hex, so failure messages show a word as HHMMSSFF, e.g. 0x100 becomes
// "00000100".
std::string hex8(uint32_t w)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.8X", w);
    return buf;
}

struct rate_case {
    unsigned rate;
    int fps;   // labels a second, as libltc counts them
    bool drop; // drop-frame counting
};

const rate_case all_rates[] = {
    {TIMECODE_RATE_24, 24, false},
    {TIMECODE_RATE_25, 25, false},
    {TIMECODE_RATE_29_97, 30, true},
    {TIMECODE_RATE_30, 30, false},
    {TIMECODE_RATE_23_976, 24, false},
    {TIMECODE_RATE_29_97_NDF, 30, false},
};

// ---- counting against libltc ----

// libltc counts on its own (ltc_frame_increment, ltc_frame_decrement). Walking from a label, each of its labels must be the
// next (or previous) frame of the day, the label of that frame number, and the result of adding one frame (or taking one
// away); whole days must hold exactly timecode_frames_per_day frames, every one of them a label.
TEST(TimecodeCounting, MatchesLibltcAtEveryRateAndAcrossMidnight)
{
    struct walk {
        const char *what;
        int rate_index;
        uint32_t from;
        int64_t frames; // negative: counting back
        int midnights;  // times the walk passes midnight
    };
    // Whole-day counts are frames per day: 24*86400 = 2073600. Drop-frame drops 2 frames in 54
    // minutes of each hour: 2592000 - 2*54*24 = 2589408. 0x00000100 is one second past midnight,
    // so three seconds back cross it once. The last walk goes from 12:30 to 12:05 and passes the
    // kept minutes 20 and 10.
    const walk walks[] = {
        {"a whole day at 24", 0, 0x00000000, 2073600, 1},
        {"a whole day at 25", 1, 0x00000000, 2160000, 1},
        {"a whole day at 29.97", 2, 0x00000000, 2589408, 1},
        {"a whole day at 30", 3, 0x00000000, 2592000, 1},
        {"back across midnight at 24", 0, 0x00000100, -3 * 24, 1},
        {"back across midnight at 25", 1, 0x00000100, -3 * 25, 1},
        {"back across midnight and a dropped minute at 29.97", 2, 0x00010004, -2 * 60 * 30, 1},
        {"back across midnight at 30", 3, 0x00000100, -3 * 30, 1},
        {"back over tens of minutes at 29.97", 2, 0x12300010, -25 * 60 * 30, 0},
    };
    for (const walk &w : walks) {
        SCOPED_TRACE(w.what);
        const rate_case &r = all_rates[w.rate_index];
        const int64_t per_day = timecode_frames_per_day(r.rate);
        // The sign of frames picks the direction; the loop moves one frame per step until i
        // reaches frames exactly.
        const int step = w.frames < 0 ? -1 : 1;
        uint32_t word = w.from;
        int64_t frame = -1;
        // The starting frame number, so each step can be checked against the previous frame plus
        // step.
        ASSERT_EQ(timecode_frame_of_day(word, r.rate, &frame), 0) << hex8(word);
        int wraps = 0;
        for (int64_t i = 0; i != w.frames; i += step) {
            const uint32_t next = step > 0 ? libltc_next_label(word, r.fps, r.drop) : libltc_prev_label(word, r.fps, r.drop);
            uint32_t added = 0, label = 0;
            int64_t next_frame = -1;
            // Adding one frame must give exactly the label libltc counts next.
            ASSERT_EQ(timecode_add(word, step, r.rate, &added), 0) << hex8(word);
            ASSERT_EQ(added, next) << hex8(word) << (step > 0 ? " + 1" : " - 1");
            ASSERT_EQ(timecode_frame_of_day(next, r.rate, &next_frame), 0) << hex8(next);
            // The double modulo keeps the expected frame non-negative: from frame 0 stepping -1,
            // ((-1 % d) + d) % d is d - 1.
            ASSERT_EQ(next_frame, ((frame + step) % per_day + per_day) % per_day) << hex8(next) << " after " << hex8(word);
            ASSERT_EQ(timecode_label_of_frame(next_frame, r.rate, &label), 0);
            ASSERT_EQ(label, next) << "frame " << next_frame;
            // Counts each arrival at frame 0 going forward, or at the last frame of the day going
            // back. A whole day from 00:00:00:00 arrives once, at its final step.
            wraps += next_frame == (step > 0 ? 0 : per_day - 1);
            word = next;
            frame = next_frame;
        }
        EXPECT_EQ(wraps, w.midnights);
        uint32_t far = 0;
        // A single timecode_add with the full count must land where the step-by-step walk ended.
        ASSERT_EQ(timecode_add(w.from, w.frames, r.rate, &far), 0);
        EXPECT_EQ(hex8(far), hex8(word)) << "adding all the frames at once";
    }
}

// ---- labels ----

TEST(TimecodeLabels, FrameOfTheDayAndWhyAWordIsNoLabel)
{
    struct label_case {
        uint32_t word;
        unsigned rate;
        int64_t frame;       // when it is a label
        const char *problem; // null when it is a label
    };
    // Examples: 0x00000124 at 25 is 25 + 24 = 49. At 29.97, minute 1 opens at frame 02 after 60*30
    // = 1800 frames. Ten minutes hold 18000 - 9*2 = 17982 frames. Ten hours hold 1080000 - 10*54*2
    // = 1078920.
    const label_case cases[] = {
        {0x00000000, TIMECODE_RATE_25, 0, nullptr},
        {0x00000124, TIMECODE_RATE_25, 49, nullptr},
        {0x23595924, TIMECODE_RATE_25, 2159999, nullptr},
        {0x23595923, TIMECODE_RATE_24, 2073599, nullptr},
        {0x23595929, TIMECODE_RATE_30, 2591999, nullptr},
        {0x23595929, TIMECODE_RATE_29_97, 2589407, nullptr},
        {0x00010002, TIMECODE_RATE_29_97, 1800, nullptr},
        {0x00010000, TIMECODE_RATE_30, 1800, nullptr},
        {0x00100000, TIMECODE_RATE_29_97, 17982, nullptr}, // minute 10 keeps its frames 00 and 01
        {0x10000000, TIMECODE_RATE_29_97, 1078920, nullptr},
        {0x23595924, TIMECODE_RATE_24, 0, "frames run from 00 to 23 at 24 fps"},
        {0x00000025, TIMECODE_RATE_25, 0, "frames run from 00 to 24 at 25 fps"},
        {0x00000030, TIMECODE_RATE_30, 0, "frames run from 00 to 29 at 30 and 29.97 fps"},
        {0x00000030, TIMECODE_RATE_29_97, 0, "frames run from 00 to 29 at 30 and 29.97 fps"},
        {0x00010000, TIMECODE_RATE_29_97, 0,
         "drop-frame counting skips frames 00 and 01 at the start of every minute except each tenth"},
        {0x00590001, TIMECODE_RATE_29_97, 0,
         "drop-frame counting skips frames 00 and 01 at the start of every minute except each tenth"},
        {0x24000000, TIMECODE_RATE_25, 0, "hours run from 00 to 23"},
        {0x00600000, TIMECODE_RATE_25, 0, "minutes run from 00 to 59"},
        {0x00006000, TIMECODE_RATE_25, 0, "seconds run from 00 to 59"},
        {0x0000000A, TIMECODE_RATE_25, 0, "a digit is not a decimal digit"},
        {0xA0000000, TIMECODE_RATE_25, 0, "a digit is not a decimal digit"},
        {0x01000000, TIMECODE_RATE_UNKNOWN, 0, "the frame rate is unknown"},
        {0x01000000, 7, 0, "the frame rate is unknown"},
    };
    for (const label_case &c : cases) {
        SCOPED_TRACE(hex8(c.word) + " at " + timecode_rate_name(c.rate));
        // Gives the reason a word is no label at this rate, or null when it is one.
        const char *problem = timecode_problem(c.word, c.rate);
        EXPECT_STREQ(problem, c.problem);
        int64_t frame = -1;
        const int rc = timecode_frame_of_day(c.word, c.rate, &frame);
        if (c.problem == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(frame, c.frame);
        } else {
            // An unknown rate, whether TIMECODE_RATE_UNKNOWN or the unlisted code 7, gives
            // -EINVAL. A bad word at a known rate gives -EBADMSG.
            EXPECT_EQ(rc, c.rate == TIMECODE_RATE_UNKNOWN || c.rate == 7 ? -EINVAL : -EBADMSG);
            EXPECT_EQ(frame, -1) << "untouched on failure";
        }
    }
    // A null output is refused even for a valid label.
    EXPECT_EQ(timecode_frame_of_day(0x01000000, TIMECODE_RATE_25, nullptr), -EINVAL);
}

TEST(TimecodeLabels, AddingWrapsBothWaysWithoutOverflow)
{
    struct add_case {
        uint32_t word;
        int64_t frames;
        unsigned rate;
        int rc;
        uint32_t result;
    };
    // Frames in a day at 30 and at drop-frame 29.97.
    const int64_t day_30 = 2592000, day_df = 2589408;
    // At 29.97, 00:00:59;29 plus one skips the dropped 00:01:00;00 and ;01, while minute 10 keeps
    // frame 00. The extreme counts are reduced modulo the day without overflow: INT64_MIN leaves
    // 2073600 - (1783807 + 1) = 289792 frames.
    const add_case cases[] = {
        {0x10000000, 0, TIMECODE_RATE_25, 0, 0x10000000},
        {0x23595924, 1, TIMECODE_RATE_25, 0, 0x00000000},
        {0x00000000, -1, TIMECODE_RATE_29_97, 0, 0x23595929},
        {0x00095929, 1, TIMECODE_RATE_29_97, 0, 0x00100000},
        {0x00005929, 1, TIMECODE_RATE_29_97, 0, 0x00010002},
        {0x00010002, -1, TIMECODE_RATE_29_97, 0, 0x00005929},
        {0x12345610, 10 * day_30 + 3, TIMECODE_RATE_30, 0, 0x12345613},   // whole days fall away
        {0x12345610, -7 * day_df - 3, TIMECODE_RATE_29_97, 0, 0x12345607},
        {0x00000000, INT64_MAX, TIMECODE_RATE_24, 0, 0x20384507},           // 1783807 frames into the day
        {0x00000000, INT64_MIN, TIMECODE_RATE_24, 0, 0x03211416},           // 289792 frames into the day
        {0x00010000, 1, TIMECODE_RATE_29_97, -EBADMSG, 0},
        {0x00000025, 1, TIMECODE_RATE_25, -EBADMSG, 0},
        {0x00000000, 1, TIMECODE_RATE_UNKNOWN, -EINVAL, 0},
    };
    for (const add_case &c : cases) {
        SCOPED_TRACE(hex8(c.word) + " + " + std::to_string(c.frames) + " at " + timecode_rate_name(c.rate));
        // All ones, so any write on a failed call shows up.
        uint32_t out = 0xFFFFFFFF;
        EXPECT_EQ(timecode_add(c.word, c.frames, c.rate, &out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(hex8(out), hex8(c.result));
        } else {
            EXPECT_EQ(out, 0xFFFFFFFFu) << "untouched on failure";
        }
    }
    // A null output is refused with -EINVAL.
    EXPECT_EQ(timecode_add(0, 1, TIMECODE_RATE_25, nullptr), -EINVAL);
    uint32_t word = 0;
    // A negative frame counts back from the end of the day: -1 at 30 is 23:59:59:29.
    EXPECT_EQ(timecode_label_of_frame(-1, TIMECODE_RATE_30, &word), 0);
    EXPECT_EQ(word, 0x23595929u);
    EXPECT_EQ(timecode_label_of_frame(0, TIMECODE_RATE_UNKNOWN, &word), -EINVAL);
    EXPECT_EQ(timecode_label_of_frame(0, TIMECODE_RATE_25, nullptr), -EINVAL);
}

TEST(TimecodeLabels, SplitPackAndText)
{
    // Preset to -1 so each field must be written by the split.
    timecode_fields f{-1, -1, -1, -1};
    ASSERT_EQ(timecode_split(0x12345629u, &f), 0);
    EXPECT_EQ(f.hours, 12);
    EXPECT_EQ(f.minutes, 34);
    EXPECT_EQ(f.seconds, 56);
    EXPECT_EQ(f.frames, 29);
    EXPECT_EQ(timecode_pack(12, 34, 56, 29), 0x12345629u);
    // Packing does no range check: 99 hours packs as 0x99.
    EXPECT_EQ(timecode_pack(99, 0, 9, 10), 0x99000910u);
    // Every nibble of 0x99999999 is a decimal digit, so it splits even though no field is in
    // range. The F in 0x7F is no decimal digit, so the next split fails.
    ASSERT_EQ(timecode_split(0x99999999u, &f), 0) << "fields out of range still split";
    EXPECT_EQ(f.hours, 99);
    EXPECT_EQ(timecode_split(0x1234567Fu, &f), -EINVAL);
    EXPECT_EQ(f.hours, 99) << "untouched on failure";
    EXPECT_EQ(timecode_split(0, nullptr), -EINVAL);

    // Eleven characters plus the terminator; a size of 11 is refused below.
    char buf[12];
    EXPECT_EQ(timecode_format(0x10203004u, 0, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "10:20:30:04");
    // A nonzero second argument puts ';' before the frames instead of ':'.
    EXPECT_EQ(timecode_format(0x0009592Bu, 1, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "00:09:59;2B") << "digits as they stand";
    EXPECT_EQ(timecode_format(0, 0, buf, 11), -EINVAL);
    EXPECT_EQ(timecode_format(0, 0, nullptr, 12), -EINVAL);

    ASSERT_EQ(timecode_c_next_label_text(buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "00:10:00;00");
}

// ---- instants ----

TEST(TimecodeInstants, FrameStartsAndTheFrameUnderWay)
{
    // Start is frame * den / num seconds rounded to the nearest ns. Frame 1 at 24 is 41666666.67,
    // giving 41666667; frame 2 is 83333333.33, giving 83333333.
    EXPECT_EQ(timecode_frame_start_ns(25, TIMECODE_RATE_25), s_ns);
    EXPECT_EQ(timecode_frame_start_ns(1, TIMECODE_RATE_25), 40000000);
    EXPECT_EQ(timecode_frame_start_ns(1, TIMECODE_RATE_24), 41666667);
    EXPECT_EQ(timecode_frame_start_ns(2, TIMECODE_RATE_24), 83333333);
    EXPECT_EQ(timecode_frame_start_ns(1, TIMECODE_RATE_30), 33333333);
    EXPECT_EQ(timecode_frame_start_ns(1, TIMECODE_RATE_29_97), 33366667);
    EXPECT_EQ(timecode_frame_start_ns(-1, TIMECODE_RATE_29_97), -33366667);
    EXPECT_EQ(timecode_frame_start_ns(30000, TIMECODE_RATE_29_97), 1001 * s_ns);
    // A drop-frame day is 86.4 ms short of a real one: its labels gain 3.6 ms an hour on the clock.
    EXPECT_EQ(timecode_frame_start_ns(timecode_frames_per_day(TIMECODE_RATE_29_97), TIMECODE_RATE_29_97), 86399913600000LL);
    for (unsigned rate : {TIMECODE_RATE_24, TIMECODE_RATE_25, TIMECODE_RATE_30})
        EXPECT_EQ(timecode_frame_start_ns(timecode_frames_per_day(rate), rate), TIMECODE_DAY_NS) << timecode_rate_name(rate);
    // 23.976 and 29.97 without drop-frame count a whole day of labels, each frame 1001/1000 as long: 86.4 s more.
    for (unsigned rate : {TIMECODE_RATE_23_976, TIMECODE_RATE_29_97_NDF})
        EXPECT_EQ(timecode_frame_start_ns(timecode_frames_per_day(rate), rate), TIMECODE_DAY_NS / 1000 * 1001)
            << timecode_rate_name(rate);
    // 1001 / 24000 s is 41708333.3 ns, rounded down to 41708333.
    EXPECT_EQ(timecode_frame_start_ns(1, TIMECODE_RATE_23_976), 41708333);
    // An unknown rate yields 0 here rather than an error, and 0 frames per day.
    EXPECT_EQ(timecode_frame_start_ns(10, TIMECODE_RATE_UNKNOWN), 0);
    EXPECT_EQ(timecode_frames_per_day(TIMECODE_RATE_UNKNOWN), 0);

    // The frame under way starts at or before the instant, and its successor after it, at every rate, around midnight and
    // before it, and around frame starts rounded either way.
    for (const rate_case &r : all_rates) {
        SCOPED_TRACE(timecode_rate_name(r.rate));
        // The frames cover negative values, 30000 (a whole number of seconds at 29.97), ten
        // drop-frame hours, the day's edges and 40 days on. This shows instants are not folded
        // into one day.
        for (int64_t frame : {int64_t{-3}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{1001},
                              int64_t{30000}, int64_t{1078920}, timecode_frames_per_day(r.rate) - 1,
                              timecode_frames_per_day(r.rate), 40 * timecode_frames_per_day(r.rate) + 7}) {
            const int64_t start = timecode_frame_start_ns(frame, r.rate);
            // Each start maps back to its own frame, and one ns earlier to the frame before.
            // Converting either way must therefore round at the same boundaries.
            EXPECT_EQ(timecode_frame_at_ns(start, r.rate), frame);
            EXPECT_EQ(timecode_frame_at_ns(start - 1, r.rate), frame - 1);
            EXPECT_EQ(timecode_frame_at_ns(timecode_frame_start_ns(frame + 1, r.rate) - 1, r.rate), frame);
        }
    }
    // An unknown rate maps every instant to frame 0.
    EXPECT_EQ(timecode_frame_at_ns(s_ns, TIMECODE_RATE_UNKNOWN), 0);
}

// ---- rates ----

TEST(TimecodeRates, CodesNamesAndFractions)
{
    struct name_case {
        unsigned rate;
        const char *name;
        int labels, num, den;
    };
    const name_case cases[] = {
        {TIMECODE_RATE_24, "24", 24, 24, 1},
        {TIMECODE_RATE_25, "25", 25, 25, 1},
        {TIMECODE_RATE_29_97, "29.97", 30, 30000, 1001},
        {TIMECODE_RATE_30, "30", 30, 30, 1},
        {TIMECODE_RATE_23_976, "23.976", 24, 24000, 1001},
        {TIMECODE_RATE_29_97_NDF, "29.97ndf", 30, 30000, 1001},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(timecode_rate_name(c.rate), c.name);
        EXPECT_EQ(timecode_rate_from_name(c.name, std::strlen(c.name)), c.rate);
        EXPECT_EQ(timecode_labels_per_second(c.rate), c.labels);
        int num = 0, den = 0;
        ASSERT_EQ(timecode_rate_fraction(c.rate, &num, &den), 0);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
        // Labels and the drop-frame flag name the whole rates; only the speed tells the pulled-down ones.
        if (c.den == 1 || c.rate == TIMECODE_RATE_29_97) {
            EXPECT_EQ(timecode_rate_of(c.labels, c.rate == TIMECODE_RATE_29_97), c.rate);
        }
        // Frames per day are 86400 times labels a second, except drop-frame, which skips 2592.
        EXPECT_EQ(timecode_frames_per_day(c.rate), c.rate == TIMECODE_RATE_29_97 ? 2589408 : 86400LL * c.labels);
    }
    EXPECT_STREQ(timecode_rate_name(TIMECODE_RATE_UNKNOWN), "unknown");
    EXPECT_STREQ(timecode_rate_name(99), "unknown");
    EXPECT_EQ(timecode_labels_per_second(TIMECODE_RATE_UNKNOWN), 0);
    int num = 7, den = 7;
    EXPECT_EQ(timecode_rate_fraction(TIMECODE_RATE_UNKNOWN, &num, &den), -EINVAL);
    EXPECT_EQ(num, 7);
    EXPECT_EQ(timecode_rate_fraction(TIMECODE_RATE_25, nullptr, &den), -EINVAL);
    // Names must match whole: prefixes, a trailing zero or space, "unknown" itself and lists are
    // all refused.
    for (const char *text : {"", "2", "29", "29.970", "30 ", "unknown", "24,25"})
        EXPECT_EQ(timecode_rate_from_name(text, std::strlen(text)), unsigned{TIMECODE_RATE_UNKNOWN}) << '"' << text << '"';
    // The length bounds the text read, so only "29.97" is seen.
    EXPECT_EQ(timecode_rate_from_name("29.97,30", 5), unsigned{TIMECODE_RATE_29_97}) << "the first characters only";
    EXPECT_EQ(timecode_rate_from_name(nullptr, 2), unsigned{TIMECODE_RATE_UNKNOWN});
    // Drop-frame counting exists only at 30 labels a second; at 24, 25 or 29 these calls give no
    // rate.
    EXPECT_EQ(timecode_rate_of(24, 1), unsigned{TIMECODE_RATE_UNKNOWN});
    EXPECT_EQ(timecode_rate_of(25, 1), unsigned{TIMECODE_RATE_UNKNOWN});
    EXPECT_EQ(timecode_rate_of(29, 0), unsigned{TIMECODE_RATE_UNKNOWN});
}

// 24 and 23.976, 30 and 29.97 without drop-frame, are told apart by the speed measured against the rate as named, swept in
// steps of 7 ppm: within 300 ppm of either they are told, further from both the rate stays as named; 25 and drop-frame
// 29.97 have no twin.
TEST(TimecodeRates, PulledDownRatesToldBySpeed)
{
    // The rate as named, and the two rates the measured speed can resolve it to.
    struct speed_case {
        unsigned named, whole, pulled;
    };
    const speed_case cases[] = {
        {TIMECODE_RATE_24, TIMECODE_RATE_24, TIMECODE_RATE_23_976},
        {TIMECODE_RATE_23_976, TIMECODE_RATE_24, TIMECODE_RATE_23_976},
        {TIMECODE_RATE_30, TIMECODE_RATE_30, TIMECODE_RATE_29_97_NDF},
        {TIMECODE_RATE_29_97_NDF, TIMECODE_RATE_30, TIMECODE_RATE_29_97_NDF},
    };
    for (const speed_case &c : cases) {
        SCOPED_TRACE(timecode_rate_name(c.named));
        // Against the whole rate: the named rate's speed taken back to it.
        const double named_ppm = c.named == c.whole ? 0.0 : -1e6 / 1001;
        for (double against_whole = -2000; against_whole <= 1000; against_whole += 7) {
            // Turns a deviation against the whole rate into one against the named rate. For named
            // 23.976, against_whole = -999 gives (0.999001/0.999000999 - 1)*1e6, about 0.
            const double speed = ((1 + against_whole * 1e-6) / (1 + named_ppm * 1e-6) - 1) * 1e6;
            // Within 300 ppm of the whole rate gives it, within 300 ppm of -999 gives the
            // pulled-down one, and anything else keeps the name. The sweep from -2000 to 1000
            // crosses both windows.
            const unsigned expected = std::fabs(against_whole) < 300               ? c.whole
                                      : std::fabs(against_whole + 1e6 / 1001) < 300 ? c.pulled
                                                                                    : c.named;
            EXPECT_EQ(timecode_rate_from_speed(c.named, speed), expected) << against_whole << " ppm against the whole rate";
        }
    }
    // 25, drop-frame 29.97 and unknown keep their rate whatever the speed.
    for (unsigned rate : {TIMECODE_RATE_25, TIMECODE_RATE_29_97, TIMECODE_RATE_UNKNOWN})
        for (double ppm : {-999.0, 0.0, 999.0})
            EXPECT_EQ(timecode_rate_from_speed(rate, ppm), rate);
}

TEST(TimecodeRates, FromTwoConsecutiveLabels)
{
    struct rate_case {
        uint32_t prev, cur;
        unsigned rate;
    };
    // Each pair crosses one second boundary, and the last frame number before it shows labels a
    // second: 23 means 24 and 24 means 25. Pairs that are not one frame apart, hold a non-BCD
    // digit or form no label give no rate.
    const rate_case cases[] = {
        {0x12000023, 0x12000100, TIMECODE_RATE_24},
        {0x12000024, 0x12000100, TIMECODE_RATE_25},
        {0x12000029, 0x12000100, TIMECODE_RATE_30_COUNT}, // 30 or 29.97: not told at an ordinary second
        {0x12005929, 0x12010000, TIMECODE_RATE_30},       // minute 1 starts at frame 00: no drop-frame counting
        {0x12005929, 0x12010002, TIMECODE_RATE_29_97},    // ... at frame 02: drop-frame
        {0x12095929, 0x12100000, TIMECODE_RATE_30_COUNT}, // minute 10 keeps frame 00 in both countings
        {0x23595924, 0x00000000, TIMECODE_RATE_25},       // midnight
        {0x12000010, 0x12000011, TIMECODE_RATE_UNKNOWN},  // no second boundary
        {0x12000024, 0x12000200, TIMECODE_RATE_UNKNOWN},  // two seconds apart
        {0x12000024, 0x12000101, TIMECODE_RATE_UNKNOWN},
        {0x1200002A, 0x12000100, TIMECODE_RATE_UNKNOWN},  // not BCD
        {0x12000030, 0x12000100, TIMECODE_RATE_UNKNOWN},  // no label at 30 labels a second
    };
    for (const rate_case &c : cases)
        EXPECT_EQ(timecode_rate_from_labels(c.prev, c.cur), c.rate) << hex8(c.prev) << " -> " << hex8(c.cur);
}

} // namespace
