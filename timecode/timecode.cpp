// Timecode labels: BCD fields, label validity, frame of the day and back with drop-frame counting, frame instants, rates.
#include "timecode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t ns_per_s = 1000000000LL;
constexpr int64_t s_per_day = 86400;

// Drop-frame counting: ten minutes hold 17982 frames (the first minute 1800, the nine others 1798 each).
constexpr int64_t df_frames_per_10min = 17982;
constexpr int64_t df_frames_per_min = 1798;

struct rate_entry {
    unsigned code;
    const char *name;
    int labels; // labels a second
    int num, den; // frames a second, num / den
};

constexpr rate_entry rate_table[] = {
    {TIMECODE_RATE_24, "24", 24, 24, 1},
    {TIMECODE_RATE_25, "25", 25, 25, 1},
    {TIMECODE_RATE_29_97, "29.97", 30, 30000, 1001},
    {TIMECODE_RATE_30, "30", 30, 30, 1},
    {TIMECODE_RATE_23_976, "23.976", 24, 24000, 1001},
    {TIMECODE_RATE_29_97_NDF, "29.97ndf", 30, 30000, 1001},
};

// A source runs 1000/1001 of its nominal speed (-999 ppm) when it is pulled down: further than this from both, the pulled
// down and the whole rate are not told apart.
constexpr double pulldown_ppm = -1e6 / 1001;
constexpr double pulldown_margin_ppm = 300;

const rate_entry *find_rate(unsigned rate)
{
    for (const rate_entry &r : rate_table)
        if (r.code == rate)
            return &r;
    return nullptr;
}

// a modulo b with the sign of b (b > 0: 0 to b - 1), for any a.
int64_t floor_mod(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}

// Whether the label opens a minute not divisible by ten: one whose frames 00 and 01 drop-frame counting skips.
bool opens_dropping_minute(const timecode_fields &f)
{
    return f.seconds == 0 && f.minutes % 10 != 0;
}

bool in_range(const timecode_fields &f, int labels)
{
    return f.hours < 24 && f.minutes < 60 && f.seconds < 60 && f.frames < labels;
}

// The problem of a word at a known rate, or null; fields receives the word's fields when its digits are decimal.
const char *problem_of(uint32_t word, const rate_entry &r, timecode_fields *fields)
{
    if (timecode_split(word, fields) != 0)
        return "a digit is not a decimal digit";
    if (fields->hours > 23)
        return "hours run from 00 to 23";
    if (fields->minutes > 59)
        return "minutes run from 00 to 59";
    if (fields->seconds > 59)
        return "seconds run from 00 to 59";
    if (fields->frames >= r.labels)
        return r.labels == 24   ? "frames run from 00 to 23 at 24 fps"
               : r.labels == 25 ? "frames run from 00 to 24 at 25 fps"
                                : "frames run from 00 to 29 at 30 and 29.97 fps";
    if (r.code == TIMECODE_RATE_29_97 && opens_dropping_minute(*fields) && fields->frames < 2)
        return "drop-frame counting skips frames 00 and 01 at the start of every minute except each tenth";
    return nullptr;
}

// Seconds of the day a label's hours, minutes and seconds name.
int64_t second_of_day(const timecode_fields &f)
{
    return (static_cast<int64_t>(f.hours) * 60 + f.minutes) * 60 + f.seconds;
}

} // namespace

int timecode_split(uint32_t word, timecode_fields *out)
{
    if (out == nullptr)
        return -EINVAL;
    for (int shift = 0; shift < 32; shift += 4)
        if (((word >> shift) & 0xFu) > 9)
            return -EINVAL;
    auto field = [word](int shift) { return static_cast<int>(((word >> (shift + 4)) & 0xFu) * 10 + ((word >> shift) & 0xFu)); };
    *out = timecode_fields{field(24), field(16), field(8), field(0)};
    return 0;
}

uint32_t timecode_pack(int hours, int minutes, int seconds, int frames)
{
    auto bcd = [](int v) {
        const int two = static_cast<int>(floor_mod(v, 100));
        return static_cast<uint32_t>((two / 10) << 4 | (two % 10));
    };
    return bcd(hours) << 24 | bcd(minutes) << 16 | bcd(seconds) << 8 | bcd(frames);
}

int timecode_labels_per_second(unsigned rate)
{
    const rate_entry *r = find_rate(rate);
    return r != nullptr ? r->labels : 0;
}

int timecode_rate_fraction(unsigned rate, int *num, int *den)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr || num == nullptr || den == nullptr)
        return -EINVAL;
    *num = r->num;
    *den = r->den;
    return 0;
}

unsigned timecode_rate_of(int labels_per_second, int drop_frame)
{
    switch (labels_per_second) {
    case 24: return drop_frame ? TIMECODE_RATE_UNKNOWN : TIMECODE_RATE_24;
    case 25: return drop_frame ? TIMECODE_RATE_UNKNOWN : TIMECODE_RATE_25;
    case 30: return drop_frame ? TIMECODE_RATE_29_97 : TIMECODE_RATE_30;
    default: return TIMECODE_RATE_UNKNOWN;
    }
}

unsigned timecode_rate_from_speed(unsigned rate, double speed_ppm)
{
    unsigned whole, pulled;
    switch (rate) {
    case TIMECODE_RATE_24:
    case TIMECODE_RATE_23_976: whole = TIMECODE_RATE_24, pulled = TIMECODE_RATE_23_976; break;
    case TIMECODE_RATE_30:
    case TIMECODE_RATE_29_97_NDF: whole = TIMECODE_RATE_30, pulled = TIMECODE_RATE_29_97_NDF; break;
    default: return rate;
    }
    // The speed measured against the rate as named; taken to the whole rate first.
    double against_whole = speed_ppm;
    if (rate == pulled)
        against_whole = ((1.0 + speed_ppm * 1e-6) * 1000.0 / 1001.0 - 1.0) * 1e6;
    if (against_whole > -pulldown_margin_ppm && against_whole < pulldown_margin_ppm)
        return whole;
    if (against_whole > pulldown_ppm - pulldown_margin_ppm && against_whole < pulldown_ppm + pulldown_margin_ppm)
        return pulled;
    return rate;
}

const char *timecode_rate_name(unsigned rate)
{
    const rate_entry *r = find_rate(rate);
    return r != nullptr ? r->name : "unknown";
}

unsigned timecode_rate_from_name(const char *text, size_t length)
{
    if (text == nullptr)
        return TIMECODE_RATE_UNKNOWN;
    for (const rate_entry &r : rate_table)
        if (length == std::strlen(r.name) && std::strncmp(text, r.name, length) == 0)
            return r.code;
    return TIMECODE_RATE_UNKNOWN;
}

const char *timecode_problem(uint32_t word, unsigned rate)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr)
        return "the frame rate is unknown";
    timecode_fields f;
    return problem_of(word, *r, &f);
}

int64_t timecode_frames_per_day(unsigned rate)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr)
        return 0;
    if (rate == TIMECODE_RATE_29_97)
        return s_per_day / 600 * df_frames_per_10min;
    return s_per_day * r->labels;
}

int timecode_frame_of_day(uint32_t word, unsigned rate, int64_t *frame)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr || frame == nullptr)
        return -EINVAL;
    timecode_fields f;
    if (problem_of(word, *r, &f) != nullptr)
        return -EBADMSG;
    int64_t counted = second_of_day(f) * r->labels + f.frames;
    if (rate == TIMECODE_RATE_29_97) {
        const int64_t minutes = static_cast<int64_t>(f.hours) * 60 + f.minutes;
        counted -= 2 * (minutes - minutes / 10);
    }
    *frame = counted;
    return 0;
}

int timecode_label_of_frame(int64_t frame, unsigned rate, uint32_t *word)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr || word == nullptr)
        return -EINVAL;
    int64_t count = floor_mod(frame, timecode_frames_per_day(rate));
    if (rate == TIMECODE_RATE_29_97) {
        // Put back the two labels each counted minute skipped, to count as 30 labels a second do.
        const int64_t tens = count / df_frames_per_10min;
        const int64_t rest = count % df_frames_per_10min;
        count += 18 * tens + (rest > 2 ? 2 * ((rest - 2) / df_frames_per_min) : 0);
    }
    const int frames = static_cast<int>(count % r->labels);
    const int64_t seconds = count / r->labels;
    *word = timecode_pack(static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                          frames);
    return 0;
}

int timecode_add(uint32_t word, int64_t frames, unsigned rate, uint32_t *out)
{
    int64_t frame = 0;
    if (out == nullptr)
        return -EINVAL;
    const int rc = timecode_frame_of_day(word, rate, &frame);
    if (rc != 0)
        return rc;
    // Reduced first, so that any frames value adds without overflow.
    return timecode_label_of_frame(frame + floor_mod(frames, timecode_frames_per_day(rate)), rate, out);
}

int64_t timecode_frame_start_ns(int64_t frame, unsigned rate)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr)
        return 0;
    // frame * den / num seconds, rounded to the nearest nanosecond.
    const __int128 scaled = static_cast<__int128>(frame) * r->den * ns_per_s;
    __int128 q = scaled / r->num;
    __int128 rem = scaled % r->num;
    if (rem < 0) {
        q -= 1;
        rem += r->num;
    }
    return static_cast<int64_t>(2 * rem >= r->num ? q + 1 : q);
}

int64_t timecode_frame_at_ns(int64_t ns, unsigned rate)
{
    const rate_entry *r = find_rate(rate);
    if (r == nullptr)
        return 0;
    // The frame whose exact start is at or before ns; rounding its successor's start to whole nanoseconds may move that
    // start onto ns, which makes the successor the frame under way.
    const __int128 scaled = static_cast<__int128>(ns) * r->num;
    const __int128 per = static_cast<__int128>(r->den) * ns_per_s;
    __int128 q = scaled / per;
    if (scaled % per != 0 && scaled < 0)
        q -= 1;
    const int64_t frame = static_cast<int64_t>(q);
    return timecode_frame_start_ns(frame + 1, rate) <= ns ? frame + 1 : frame;
}

unsigned timecode_rate_from_labels(uint32_t prev, uint32_t cur)
{
    timecode_fields p, c;
    if (timecode_split(prev, &p) != 0 || timecode_split(cur, &c) != 0 || !in_range(p, 30) || !in_range(c, 30))
        return TIMECODE_RATE_UNKNOWN;
    if (floor_mod(second_of_day(c) - second_of_day(p), s_per_day) != 1)
        return TIMECODE_RATE_UNKNOWN;
    const bool dropping_minute = opens_dropping_minute(c);
    if (c.frames == 0) {
        if (p.frames == 23)
            return TIMECODE_RATE_24;
        if (p.frames == 24)
            return TIMECODE_RATE_25;
        if (p.frames == 29)
            return dropping_minute ? TIMECODE_RATE_30 : TIMECODE_RATE_30_COUNT;
    }
    if (c.frames == 2 && p.frames == 29 && dropping_minute)
        return TIMECODE_RATE_29_97;
    return TIMECODE_RATE_UNKNOWN;
}

int timecode_format(uint32_t word, int drop_frame, char *buf, size_t size)
{
    if (buf == nullptr || size < 12)
        return -EINVAL;
    return std::snprintf(buf, size, "%02X:%02X:%02X%c%02X", word >> 24, (word >> 16) & 0xFFu, (word >> 8) & 0xFFu,
                         drop_frame ? ';' : ':', word & 0xFFu);
}
