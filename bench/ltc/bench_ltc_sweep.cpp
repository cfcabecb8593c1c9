// Sweeps of damage across whole ranges, in fine steps, at 24, 25, 29.97 drop-frame and 30 fps: this decoder's frames right and
// wrong beside libltc's decoder on the same samples, and a summary against the decoder's targets.
//
// Usage: bench_ltc_sweep [--seconds=N] [--jobs=N] [--range=TEXT] [--dump=FILE]
//   --seconds  length of each signal (60: 1440 to 1800 frames, so that a single frame lost shows below 99.9%)
//   --jobs     signals rendered and decoded at once (1)
//   --range    only the ranges whose name contains TEXT
//   --dump     also writes every frame this decoder reported (signal, word, bits, positions, closing edge exactly), so that two
//              builds of the decoder can be compared frame by frame with diff
//
// The ranges: mains hum from -40 to +20 dB against the LTC's peak (50 Hz as a sine, 50 and 60 Hz with the harmonics of a
// rectifier's buzz), the line turned down so that nothing clips; a second-order low-pass from 8 kHz down to 800 Hz; a
// first-order high-pass from 20 Hz up to 5 kHz; white noise from 30 dB down to 0 dB SNR; and a cable chain that worsens all
// three together, a first-order low-pass from 8 kHz to 1 kHz with 50 Hz hum from -30 to 0 dB and noise from 30 to 10 dB SNR.
#include "ltc_conditions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const double rates[] = {24.0, 25.0, 30000.0 / 1001.0, 30.0};
const char *rate_names[] = {"24", "25", "29.97df", "30"};
constexpr double target = 0.999;

struct sweep_range {
    std::string name;
    std::string unit;
    std::vector<double> points;
    std::function<std::vector<cond_step>(double)> steps;
    // The least fraction right the decoder must reach at a point of the range whatever libltc does; 0: none.
    std::function<double(double)> floor = [](double) { return 0.0; };
};

// Points from `from` to `to` in `n` equal steps, geometric when log is set.
std::vector<double> points(double from, double to, int n, bool log)
{
    std::vector<double> v;
    for (int i = 0; i <= n; i++) {
        const double t = (double)i / n;
        v.push_back(log ? from * std::pow(to / from, t) : from + (to - from) * t);
    }
    return v;
}

// The level that keeps LTC plus hum of this peak (dB against the LTC's) below full scale: the chain starts at -6 dBFS.
cond_step turned_down(double hum_db)
{
    return {cond_damage::level_dbfs, -6.0 - 20.0 * std::log10(1.0 + std::pow(10.0, hum_db / 20.0))};
}

std::vector<sweep_range> all_ranges()
{
    using d = cond_damage;
    std::vector<sweep_range> r;
    auto hum_floor = [](double) { return target; };
    r.push_back({"50 Hz hum", "dB", points(-40, 20, 60, false),
                 [](double v) { return std::vector<cond_step>{{d::hum, v, 50}, turned_down(v)}; }, hum_floor});
    r.push_back({"50 Hz hum with harmonics", "dB", points(-40, 20, 60, false),
                 [](double v) { return std::vector<cond_step>{{d::hum_harmonics, v, 50}, turned_down(v)}; }, hum_floor});
    r.push_back({"60 Hz hum with harmonics", "dB", points(-40, 20, 60, false),
                 [](double v) { return std::vector<cond_step>{{d::hum_harmonics, v, 60}, turned_down(v)}; }, hum_floor});
    r.push_back({"low-pass, 2nd order", "Hz", points(8000, 800, 50, true),
                 [](double v) { return std::vector<cond_step>{{d::lowpass, v, 2}}; }});
    r.push_back({"high-pass, 1st order", "Hz", points(20, 5000, 48, true),
                 [](double v) { return std::vector<cond_step>{{d::highpass, v}}; }});
    r.push_back({"white noise", "dB SNR", points(30, 0, 60, false),
                 [](double v) { return std::vector<cond_step>{{d::noise_snr, v}}; },
                 [](double snr) { return snr >= 6 - 1e-9 ? 0.999 : snr >= 4.5 - 1e-9 ? 0.995 : snr >= 3 - 1e-9 ? 0.99 : 0.0; }});
    r.push_back({"cable chain", "severity", points(0, 1, 40, false), [](double s) {
                     return std::vector<cond_step>{{d::lowpass, 8000 * std::pow(1.0 / 8, s), 1},
                                                   {d::hum, -30 + 30 * s, 50},
                                                   {d::noise_snr, 30 - 20 * s}};
                 }});
    return r;
}

struct cell {
    cond_score ours, libltc;
    std::vector<ltc_frame_info> facts; // this decoder's frames, kept only for a dump
};

// One signal per point and rate of a range: cells[point * 4 + rate].
std::vector<cell> run_range(const sweep_range &range, size_t range_index, double seconds, int jobs, bool keep_facts)
{
    std::vector<cell> cells(range.points.size() * 4);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < cells.size();) {
            cond_case c;
            c.name = range.name;
            c.source.speed = 1.0 + 37e-6; // edges anywhere between samples, drifting through every position
            c.steps = range.steps(range.points[i / 4]);
            const cond_signal sig = cond_render(c, rates[i % 4], seconds, 5000u + 1000u * (uint32_t)range_index + (uint32_t)i);
            cells[i].ours = cond_score_frames(sig, cond_decode_ours(sig, keep_facts ? &cells[i].facts : nullptr));
            cells[i].libltc = cond_score_frames(sig, cond_decode_libltc(sig));
        }
    };
    std::vector<std::thread> threads;
    for (int j = 1; j < jobs; j++)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
    return cells;
}

// Prints the range's table and summary; returns the number of targets missed.
int report(const sweep_range &range, const std::vector<cell> &cells, double seconds)
{
    std::printf("\n%s, %.0f s per point: frames right %% (wrong), this decoder | libltc\n", range.name.c_str(), seconds);
    std::printf("%10s", range.unit.c_str());
    for (const char *r : rate_names)
        std::printf("   %-27s", r);
    std::printf("\n");
    for (size_t p = 0; p < range.points.size(); p++) {
        std::printf("%10.4g", range.points[p]);
        for (int r = 0; r < 4; r++) {
            const cell &c = cells[p * 4 + (size_t)r];
            std::printf("   %6.2f (%4d) | %6.2f (%4d)", 100 * c.ours.right_fraction(), c.ours.wrong, 100 * c.libltc.right_fraction(),
                        c.libltc.wrong);
        }
        std::printf("\n");
    }
    int missed = 0;
    for (int r = 0; r < 4; r++) {
        int wrong = 0, libltc_wrong = 0, behind = 0, below_floor = 0;
        size_t ours_held = range.points.size(), libltc_held = range.points.size(); // first point from which on each falls below
        for (size_t p = 0; p < range.points.size(); p++) {
            const cell &c = cells[p * 4 + (size_t)r];
            wrong += c.ours.wrong;
            libltc_wrong += c.libltc.wrong;
            const double ours = c.ours.right_fraction(), libltc = c.libltc.right_fraction();
            behind += libltc >= target && ours < target;
            below_floor += ours < range.floor(range.points[p]);
            if (ours < target && ours_held == range.points.size())
                ours_held = p;
            if (libltc < target && libltc_held == range.points.size())
                libltc_held = p;
        }
        auto held = [&](size_t first_below) {
            char text[48];
            if (first_below == 0)
                std::snprintf(text, sizeof text, "not at %.4g", range.points[0]);
            else
                std::snprintf(text, sizeof text, "to %.4g", range.points[first_below - 1]);
            return std::string(text);
        };
        std::printf("  %-8s >= 99.9%% from the start %-16s (libltc %-16s); points behind libltc's 99.9%%: %d; below the "
                    "range's floor: %d; wrong frames %d (libltc %d)\n",
                    rate_names[r], held(ours_held).c_str(), held(libltc_held).c_str(), behind, below_floor, wrong, libltc_wrong);
        missed += behind + below_floor + (wrong > 0);
    }
    return missed;
}

// Writes every frame of the range's signals, one line each, with the closing edge in hexadecimal so that nothing is rounded.
void dump(std::FILE *out, const sweep_range &range, const std::vector<cell> &cells)
{
    for (size_t i = 0; i < cells.size(); i++) {
        for (const ltc_frame_info &f : cells[i].facts) {
            std::fprintf(out, "%s %.6g %s %08x %08x", range.name.c_str(), range.points[i / 4], rate_names[i % 4], (unsigned)f.timecode,
                         (unsigned)f.user_bits);
            for (uint8_t b : f.frame_bits)
                std::fprintf(out, "%02x", b);
            std::fprintf(out, " r%d d%d c%d f%d %llu %llu %a %a\n", f.reverse, f.drop_frame, f.color_frame, f.fps_code,
                         (unsigned long long)f.start_pos, (unsigned long long)f.end_pos, f.end_edge, f.samples_per_bit);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 60;
    int jobs = 1;
    std::string only;
    std::FILE *dump_to = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            seconds = std::atof(argv[i] + 10);
        } else if (std::strncmp(argv[i], "--jobs=", 7) == 0) {
            jobs = std::atoi(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--range=", 8) == 0) {
            only = argv[i] + 8;
        } else if (std::strncmp(argv[i], "--dump=", 7) == 0 && !dump_to) {
            dump_to = std::fopen(argv[i] + 7, "w");
            if (!dump_to) {
                std::perror(argv[i] + 7);
                return 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=N] [--jobs=N] [--range=TEXT] [--dump=FILE]\n", argv[0]);
            return 1;
        }
    }
    if (seconds <= 0 || jobs < 1 || jobs > 64) {
        std::fprintf(stderr, "--seconds needs a positive number, --jobs 1 to 64\n");
        return 1;
    }
    const std::vector<sweep_range> ranges = all_ranges();
    int missed = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        if (!only.empty() && ranges[i].name.find(only) == std::string::npos)
            continue;
        const std::vector<cell> cells = run_range(ranges[i], i, seconds, jobs, dump_to != nullptr);
        missed += report(ranges[i], cells, seconds);
        std::fflush(stdout);
        if (dump_to)
            dump(dump_to, ranges[i], cells);
    }
    std::printf("\ntargets: >= 99.9%% wherever libltc gets 99.9%%; hum of any level >= 99.9%%; noise >= 99.9%% at 6 dB SNR, 99.5%% at "
                "4.5 dB, 99%% at 3 dB; no wrong frame. Missed: %d\n",
                missed);
    if (dump_to && std::fclose(dump_to) != 0) {
        std::perror("fclose");
        return 1;
    }
    return 0;
}
