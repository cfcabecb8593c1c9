// Closing-edge benchmark: how far the interpolated closing edge the decoder gives with each frame (end_edge, which the daemon's
// stamps are made from) lies from the true end of the frame, on clean signals and with white noise at 20 and 9 dB SNR, at 24,
// 25, 29.97 drop-frame and 30 fps. --seconds=N sets the length of each signal (120).
//
// The true end is where libltc's encoder put the frame's last transition, carried through the rendering (4x rate, band limit,
// resampling with a free-running offset). The signal's rise (libltc's 40 us) and the band limit delay the midpoint of every
// edge by about the same amount, so the mean error is mostly that delay; the spread around it is what the decoder adds. Printed
// per condition and rate: frames matched, the mean error, its standard deviation, the 99th percentile of the distance from the
// mean and of the error itself, the largest distance from the mean, all in samples; and the share of frames whose edge lies
// within the two values before the report, where the daemon takes it (elsewhere it takes the report's position less 1.5).
#include "bench_seconds.h"
#include "ltc_conditions.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double seconds = 120;
const double rates[] = {24.0, 25.0, 30000.0 / 1001.0, 30.0};
const char *rate_names[] = {"24", "25", "29.97df", "30"};
const char *condition_names[] = {"clean, free-running edges", "white noise 20 dB SNR", "white noise 9 dB SNR"};

struct edge_figures {
    size_t frames = 0;
    double mean = 0, sd = 0, p99_spread = 0, p99 = 0, max_spread = 0, in_window = 0;
};

struct row {
    std::string condition;
    int rate;
    edge_figures fig;
    bool done = false;
};
std::vector<row> rows;

const cond_case &condition_named(const std::string &name)
{
    for (const cond_case &c : cond_table())
        if (c.name == name)
            return c;
    std::fprintf(stderr, "no condition named %s\n", name.c_str());
    std::abort();
}

double percentile99(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)std::ceil(0.99 * (double)v.size()) - 1)];
}

edge_figures measure(const cond_signal &sig)
{
    edge_figures f;
    std::vector<ltc_frame_info> facts;
    const std::vector<long> match = cond_match_frames(sig, cond_decode_ours(sig, &facts));
    std::vector<double> err;
    size_t in_window = 0;
    for (size_t k = 0; k < match.size(); k++) {
        if (match[k] < 0 || !sig.scored[(size_t)match[k]])
            continue;
        const ltc_frame_info &info = facts[k];
        err.push_back(info.end_edge - sig.end[(size_t)match[k]]);
        in_window += info.end_edge >= (double)info.end_pos - 2 && info.end_edge <= (double)info.end_pos;
    }
    f.frames = err.size();
    if (err.empty())
        return f;
    for (double e : err)
        f.mean += e;
    f.mean /= (double)err.size();
    std::vector<double> spread, size;
    double q = 0;
    for (double e : err) {
        q += (e - f.mean) * (e - f.mean);
        spread.push_back(std::fabs(e - f.mean));
        size.push_back(std::fabs(e));
    }
    f.sd = std::sqrt(q / (double)err.size());
    f.p99_spread = percentile99(spread);
    f.p99 = percentile99(size);
    f.max_spread = *std::max_element(spread.begin(), spread.end());
    f.in_window = (double)in_window / (double)err.size();
    return f;
}

void run_row(benchmark::State &state, size_t index)
{
    row &r = rows[index];
    const cond_case &condition = condition_named(r.condition);
    for (auto _ : state) {
        const cond_signal sig = cond_render(condition, rates[r.rate], seconds, 2000u + (uint32_t)index);
        r.fig = measure(sig);
        r.done = true;
    }
    state.counters["frames"] = (double)r.fig.frames;
    state.counters["sd"] = r.fig.sd;
    state.counters["p99"] = r.fig.p99;
}

void print_table()
{
    std::printf("\nClosing edge against the true frame end, %.0f s per row, in samples at 48000 Hz (1 sample = 20.8 us)\n", seconds);
    std::printf("%-28s %-8s %7s %8s %7s %10s %7s %10s %9s\n", "condition", "fps", "frames", "mean", "sd", "p99|e-mean|", "p99|e|",
                "max|e-mean|", "in window");
    for (const row &r : rows) {
        if (!r.done)
            continue;
        std::printf("%-28s %-8s %7zu %8.3f %7.3f %10.3f %7.3f %10.3f %8.2f%%\n", r.condition.c_str(), rate_names[r.rate],
                    r.fig.frames, r.fig.mean, r.fig.sd, r.fig.p99_spread, r.fig.p99, r.fig.max_spread, 100.0 * r.fig.in_window);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!bench_read_seconds(argc, argv, &seconds))
        return 1;
    for (const char *name : condition_names)
        for (int k = 0; k < 4; k++)
            rows.push_back({name, k, {}, false});
    for (size_t i = 0; i < rows.size(); i++) {
        std::string name = rows[i].condition + " @" + rate_names[rows[i].rate];
        benchmark::RegisterBenchmark(name.c_str(), run_row, i)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
