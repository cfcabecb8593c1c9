// Judging played time-of-day LTC: libltc's frames, their first edges, and those timed against their labels' instants.
#include "played_judge.h"
#include "libltc_ref.h"
#include "timecode.h"

#include <algorithm>
#include <cmath>

// The rate's fraction gives the frame length at 48000 samples a second, e.g. 30000/1001 → 1601.6,
// and that length is rounded to 1602 for libltc.
std::vector<pj_frame> pj_judge(const ts_played &played, unsigned channel, const pj_labels &labels)
{
    std::vector<pj_frame> out;
    int num = 1, den = 1;
    timecode_rate_fraction(labels.rate, &num, &den);
    const double samples_per_frame = 48000.0 * den / num;
    const std::vector<int16_t> mono = ts_played_channel(played, channel);
    const std::vector<libltc_frame> frames = libltc_decode(mono.data(), mono.size(), 1024, (int)(samples_per_frame + 0.5));
    for (const libltc_frame &f : frames) {
        pj_frame j;
        j.word = f.word;
        j.drop_frame = f.drop_frame;
        int64_t due = 0;
        // The steps run in order and stop at the first that fails. The frame is then kept with
        // timed false and error_us left at 0.
        j.timed = ts_frame_first_edge(mono, f.start, f.end, samples_per_frame, &j.x) &&
                  ts_played_raw_at(played, j.x, &j.raw_ns) && ts_played_real_at(played, j.raw_ns, &j.real_ns) &&
                  ts_label_instant(f.word, labels.rate, labels.zone, labels.offset_ns, j.real_ns, &due);
        if (j.timed)
            j.error_us = (double)(j.real_ns + labels.delay_ns - due) / 1e3;
        out.push_back(j);
    }
    return out;
}

pj_figures pj_figures_of(const std::vector<pj_frame> &frames)
{
    pj_figures f;
    std::vector<double> size;
    double sum = 0;
    for (const pj_frame &j : frames) {
        if (!j.timed)
            continue;
        sum += j.error_us;
        // The mean keeps the sign of each error, while p99 and worst are taken over magnitudes.
        size.push_back(std::fabs(j.error_us));
    }
    f.frames = size.size();
    if (size.empty())
        return f;
    std::sort(size.begin(), size.end());
    f.mean_us = sum / (double)size.size();
    // The index is ceil(0.99 n) - 1, capped at the last element; for example n = 150 gives
    // ceil(148.5) - 1 = 148, and n = 1 gives 0.
    f.p99_us = size[std::min(size.size() - 1, (size_t)std::ceil(0.99 * (double)size.size()) - 1)];
    f.worst_us = size.back();
    return f;
}
