// The reference clock's rules: placing a time of day on the nearest local day, and the agreement of the three newest frames.
#include "refclock_rules.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "timecode.h"

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t ns_per_s = 1000000000LL;
constexpr int64_t s_per_day = 86400;
constexpr int64_t half_day_ns = TIMECODE_DAY_NS / 2;

int64_t distance(int64_t a, int64_t b)
{
    return a > b ? a - b : b - a;
}

// UTC seconds of the second that holds t_ns.
int64_t second_of(int64_t t_ns)
{
    return floor<seconds>(nanoseconds(t_ns)).count();
}

} // namespace

int refclock_place_day(int64_t tod_ns, int64_t system_ns, const zone_rules *zone, int64_t *utc_ns)
{
    if (utc_ns == nullptr)
        return -EINVAL;
    const nanoseconds tod = nanoseconds(tod_ns) - floor<days>(nanoseconds(tod_ns));
    const seconds tod_s = floor<seconds>(tod);
    const int64_t tod_fraction_ns = (tod - tod_s).count();

    // The nearest day puts a time that exists within half a day of local time, so within half a day plus the zone's change
    // of offset (within a day and a half of the system clock) in UTC. Farther candidates are other days' instances of a
    // local time that does not exist today.
    int32_t lowest = zone_offset(zone, second_of(system_ns));
    int32_t highest = lowest;
    for (int k = -3; k <= 3; k++) {
        const int32_t offset = zone_offset(zone, second_of(system_ns + k * half_day_ns));
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset);
    }
    const int64_t reach_ns = half_day_ns + static_cast<int64_t>(highest - lowest) * ns_per_s;

    // Every instant within a local day either way of today's at which the zone's clocks read that time of day.
    const int64_t system_s = second_of(system_ns);
    const int64_t today = floor<days>(seconds(system_s + zone_offset(zone, system_s))).count();
    bool found = false;
    int64_t best = 0;
    for (int64_t day = today - 1; day <= today + 1; day++) {
        int64_t instants[2];
        const int n = zone_instants(zone, day * s_per_day + tod_s.count(), instants);
        for (int i = 0; i < n; i++) {
            const int64_t candidate = instants[i] * ns_per_s + tod_fraction_ns;
            const int64_t dist = distance(candidate, system_ns);
            if (!found || dist < distance(best, system_ns) || (dist == distance(best, system_ns) && candidate < best)) {
                best = candidate;
                found = true;
            }
        }
    }
    if (!found || distance(best, system_ns) > reach_ns)
        return -ERANGE;
    *utc_ns = best;
    return 0;
}

int64_t refclock_tolerance_ns(unsigned rate)
{
    return timecode_frame_start_ns(1, rate) / 8;
}

int refclock_in_step(uint32_t prev_word, int64_t prev_mono_ns, uint32_t word, int64_t mono_ns, unsigned rate)
{
    int64_t prev_frame = 0, frame = 0;
    if (timecode_frame_of_day(prev_word, rate, &prev_frame) != 0 || timecode_frame_of_day(word, rate, &frame) != 0)
        return REFCLOCK_BAD_LABEL;
    if ((prev_frame + 1) % timecode_frames_per_day(rate) != frame)
        return REFCLOCK_JUMP;
    const int64_t off = mono_ns - prev_mono_ns - timecode_frame_start_ns(1, rate);
    return std::abs(off) > refclock_tolerance_ns(rate) ? REFCLOCK_IRREGULAR : REFCLOCK_AGREE;
}

int refclock_agree(const uint32_t words[3], const int64_t mono_ns[3], unsigned rate)
{
    int verdict = refclock_in_step(words[0], mono_ns[0], words[1], mono_ns[1], rate);
    if (verdict == REFCLOCK_AGREE)
        verdict = refclock_in_step(words[1], mono_ns[1], words[2], mono_ns[2], rate);
    if (verdict != REFCLOCK_AGREE)
        return verdict;
    const int64_t off = mono_ns[2] - mono_ns[0] - timecode_frame_start_ns(2, rate);
    return std::abs(off) > refclock_tolerance_ns(rate) ? REFCLOCK_IRREGULAR : REFCLOCK_AGREE;
}
