// Reading back what a simulated playback device played: the record, the time map, and moments from both.
#include "sim_played.h"
#include "test_support.h"
#include "timecode.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Parses a raw record of interleaved 16-bit samples and a text trace. Bad arguments give -EINVAL,
// read errors pass through, and any line in neither form gives -EBADMSG with the lines read so far
// kept.
int ts_played_read(const std::string &record, const std::string &trace, unsigned channels, ts_played *out)
{
    if (!out || channels == 0)
        return -EINVAL;
    *out = ts_played{};
    out->channels = channels;
    std::string audio, text;
    int r = ts_file_read(record, &audio);
    if (r == 0)
        r = ts_file_read(trace, &text);
    if (r != 0)
        return r;
    // A trailing partial frame is dropped: 10 bytes at 2 channels give 5 samples, of which 4 are
    // kept.
    out->samples.resize(audio.size() / 2 / channels * channels);
    std::memcpy(out->samples.data(), audio.data(), out->samples.size() * 2);
    const char *s = text.c_str();
    while (*s) {
        ts_played_line l{};
        unsigned long long index = 0;
        long long raw = 0, now_raw = 0, now_real = 0;
        int used = 0;
        // P lines carry stream, index, raw time and a raw/real clock pair. used stays 0 unless the
        // scan reached %n, so a partial match is rejected.
        if (std::sscanf(s, "P %d %llu %lld %lld %lld\n%n", &l.stream, &index, &raw, &now_raw, &now_real, &used) == 5 &&
            used > 0) {
            l.kind = 'P';
        } else if (std::sscanf(s, "%c %d %llu %lld\n%n", &l.kind, &l.stream, &index, &raw, &used) == 4 && used > 0 &&
                   std::strchr("SUE", l.kind)) {
        } else {
            return -EBADMSG;
        }
        l.index = index;
        l.raw_ns = raw;
        l.now_raw = now_raw;
        l.now_real = now_real;
        out->lines.push_back(l);
        // Moves past the characters consumed, to the next line.
        s += used;
    }
    return 0;
}

std::vector<int16_t> ts_played_channel(const ts_played &p, unsigned channel)
{
    std::vector<int16_t> mono;
    // Every channels-th sample starting at `channel`. A channel at or past the count gives an
    // empty vector.
    for (size_t i = channel; i < p.samples.size(); i += p.channels)
        mono.push_back(p.samples[i]);
    return mono;
}

bool ts_played_raw_at(const ts_played &p, double x, int64_t *raw_ns)
{
    // Consecutive points of one stream bracket x: each line's frame played at its moment.
    const ts_played_line *before = nullptr;
    for (const ts_played_line &l : p.lines) {
        // Only adjacent lines of the same stream with a growing index qualify, which also rules
        // out division by zero. Index 100 at raw 1000 and index 200 at raw 3000 give raw 2000 for
        // x 150.
        if (before && before->stream == l.stream && (double)before->index <= x && x <= (double)l.index &&
            l.index > before->index) {
            double f = (x - (double)before->index) / (double)(l.index - before->index);
            *raw_ns = before->raw_ns + (int64_t)((double)(l.raw_ns - before->raw_ns) * f);
            return true;
        }
        before = &l;
    }
    return false;
}

bool ts_played_real_at(const ts_played &p, int64_t raw_ns, int64_t *real_ns)
{
    const ts_played_line *a = nullptr;
    for (const ts_played_line &l : p.lines) {
        if (l.kind != 'P')
            continue;
        // Only consecutive P lines that bracket raw_ns are used. moved is how far the real clock's
        // offset from raw changed between them.
        if (a && a->now_raw <= raw_ns && raw_ns <= l.now_raw) {
            const int64_t span = l.now_raw - a->now_raw;
            const int64_t moved = (l.now_real - l.now_raw) - (a->now_real - a->now_raw);
            // A change larger than 50000 ns plus a thousandth of the span means the real clock
            // stepped between the two readings, so no value is given.
            if (std::llabs(moved) > 50000 + span / 1000)
                return false;
            double f = span > 0 ? (double)(raw_ns - a->now_raw) / (double)span : 0;
            *real_ns = a->now_real + (int64_t)((double)(l.now_real - a->now_real) * f);
            return true;
        }
        a = &l;
    }
    return false;
}

int ts_played_underruns(const ts_played &p)
{
    return (int)std::count_if(p.lines.begin(), p.lines.end(), [](const ts_played_line &l) { return l.kind == 'U'; });
}

bool ts_crossing_near(const std::vector<int16_t> &mono, int64_t around, int span, double *x)
{
    bool found = false;
    double best = 0;
    // Candidates are clipped to indexes 1 through size - 1, and the crossing nearest to `around`
    // wins.
    for (int64_t i = around - span; i <= around + span; i++) {
        if (i < 1 || i >= (int64_t)mono.size())
            continue;
        const int a = mono[(size_t)i - 1], b = mono[(size_t)i];
        if ((a < 0) == (b < 0))
            continue;
        // For a = -100 and b = 100 at i = 10, the crossing is at 10.0.
        const double at = (double)i - 0.5 + (double)a / (double)(a - b);
        if (!found || std::fabs(at - (double)around) < std::fabs(best - (double)around))
            best = at;
        found = true;
    }
    if (found)
        *x = best;
    return found;
}

bool ts_label_instant(uint32_t word, unsigned rate, const std::string &zone, int64_t offset_ns, int64_t near_ns,
                      int64_t *utc_ns)
{
    // Finds the UTC instant at which the label's time of day falls in zone, nearest near_ns. TZ is
    // changed for the search and restored afterwards.
    int64_t frame = 0;
    if (timecode_frame_of_day(word, rate, &frame) != 0)
        return false;
    const int64_t tod_ns = timecode_frame_start_ns(frame, rate);
    const char *old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", zone.c_str(), 1);
    tzset();
    // The local dates around the moment, each with the label's time of day, in both readings of a repeated hour.
    const int64_t target = near_ns + offset_ns;
    bool found = false;
    int64_t best = 0;
    for (int day = -1; day <= 1; day++) {
        // The local date of target, of the day before and of the day after.
        time_t t = (time_t)(target / 1000000000 + day * 86400);
        struct tm local;
        localtime_r(&t, &local);
        for (int dst : {0, 1}) {
            struct tm want = local;
            want.tm_hour = want.tm_min = want.tm_sec = 0;
            want.tm_isdst = dst;
            // Midnight plus the whole seconds of the day, which mktime normalises: tm_sec 3600
            // becomes 01:00:00.
            want.tm_sec = (int)(tod_ns / 1000000000);
            time_t at = mktime(&want);
            if (at == (time_t)-1 || want.tm_isdst != dst)
                continue; // no such reading of that local time
            // The label reads offset_ns ahead of UTC, so the offset is subtracted, and the
            // sub-second part of the label's time is added back.
            const int64_t utc = (int64_t)at * 1000000000 + tod_ns % 1000000000 - offset_ns;
            if (!found || std::llabs(utc - near_ns) < std::llabs(best - near_ns))
                best = utc;
            found = true;
        }
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    if (found)
        *utc_ns = best;
    return found;
}

bool ts_frame_first_edge(const std::vector<int16_t> &mono, int64_t first, int64_t last, double samples_per_frame, double *x)
{
    double from_start = 0, from_end = 0;
    // The frame's first edge is found twice, near `first` and one frame length back from last + 1
    // (last 3999 with 1600 samples a frame gives 2400). The two must agree within 2 samples, and
    // the one near `first` is kept.
    if (!ts_crossing_near(mono, first, 4, &from_start) ||
        !ts_crossing_near(mono, (int64_t)std::llround((double)last + 1 - samples_per_frame), 4, &from_end) ||
        std::fabs(from_start - from_end) > 2)
        return false;
    *x = from_start;
    return true;
}
