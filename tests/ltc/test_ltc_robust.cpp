// Robustness on damaged LTC: every condition of the table at 24, 25, 29.97 drop-frame and 30 fps, a few seconds of libltc-encoded
// signal each, the frames right, missed and wrong against what was sent, with libltc's decoder on the same samples beside.
#include "ltc_conditions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double seconds = 4; // scored frames per case: 96 to 120
const double rates[] = {24.0, 25.0, 30000.0 / 1001.0, 30.0};
const char *rate_names[] = {"24", "25", "29_97df", "30"};

struct robust_case {
    size_t condition; // index into cond_table()
    int rate;         // index into rates
};

std::vector<robust_case> all_cases()
{
    std::vector<robust_case> cases;
    for (size_t c = 0; c < cond_table().size(); c++)
        for (int r = 0; r < 4; r++)
            cases.push_back({c, r});
    return cases;
}

// The condition's number and name in letters, digits and underscores, then the rate.
std::string case_name(const ::testing::TestParamInfo<robust_case> &info)
{
    char number[8];
    std::snprintf(number, sizeof number, "%02zu_", info.param.condition);
    std::string name = number;
    for (char ch : cond_table()[info.param.condition].name)
        name += std::isalnum((unsigned char)ch) ? ch : ch == '+' ? 'p' : ch == '-' ? 'm' : '_';
    return name + "_" + rate_names[info.param.rate];
}

class LtcRobust : public ::testing::TestWithParam<robust_case> {};

} // namespace

TEST_P(LtcRobust, FramesAgainstWhatWasSent)
{
    const cond_case &condition = cond_table()[GetParam().condition];
    const cond_signal sig = cond_render(condition, rates[GetParam().rate], seconds, 77u + 4u * (uint32_t)GetParam().condition);
    ASSERT_GT(sig.samples.size(), 0u);
    const cond_score ours = cond_score_frames(sig, cond_decode_ours(sig));
    const cond_score libltc = cond_score_frames(sig, cond_decode_libltc(sig));
    ASSERT_GE(ours.scored, 60) << "too few frames to score";
    ::testing::Test::RecordProperty("right", ours.right);
    ::testing::Test::RecordProperty("missed", ours.missed);
    ::testing::Test::RecordProperty("wrong", ours.wrong);
    ::testing::Test::RecordProperty("libltc_right", libltc.right);
    ::testing::Test::RecordProperty("libltc_wrong", libltc.wrong);
    SCOPED_TRACE(::testing::Message() << "this decoder " << ours.right << "/" << ours.scored << " right, " << ours.wrong
                                      << " wrong; libltc " << libltc.right << "/" << libltc.scored << " right, " << libltc.wrong
                                      << " wrong");

    EXPECT_GE(ours.right_fraction(), condition.min_right);
    if (condition.beat_libltc && libltc.right_fraction() >= 0.999) {
        EXPECT_GE(ours.right_fraction(), 0.999) << "libltc's decoder gets these";
    }
    if (!condition.wrong_allowed) {
        EXPECT_EQ(ours.wrong, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, LtcRobust, ::testing::ValuesIn(all_cases()), case_name);
