// Robustness table: every damaged-signal condition of the test suite at 24, 25, 29.97 and 30 fps, long runs, this decoder's frames
// right, missed and wrong beside libltc's decoder on the same samples. --seconds=N sets the scored length per condition (120).
#include "bench_seconds.h"
#include "ltc_conditions.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The default scored length, replaced by --seconds if bench_read_seconds finds it.
double seconds = 120;
const double rates[] = {24.0, 25.0, 30000.0 / 1001.0, 30.0};
const char *rate_names[] = {"24", "25", "29.97df", "30"};

// One row per condition and rate, filled in when its benchmark runs and printed afterwards.
struct row {
    std::string condition;
    int rate;
    cond_score ours, libltc;
    bool done = false;
};
std::vector<row> rows;

void run_condition(benchmark::State &state, size_t index)
{
    row &r = rows[index];
    // Rows are appended four per condition in cond_table order, so index / 4 is the condition and
    // index % 4 equals r.rate; row 9, for example, is condition 2 at 25 fps.
    const cond_case &condition = cond_table()[index / 4];
    for (auto _ : state) {
        // The seed differs for each row but is fixed across runs, so both decoders see the same
        // reproducible samples.
        cond_signal sig = cond_render(condition, rates[r.rate], seconds, 1000u + (uint32_t)index);
        r.ours = cond_score_frames(sig, cond_decode_ours(sig));
        r.libltc = cond_score_frames(sig, cond_decode_libltc(sig));
        // Only rows that actually ran are marked, so rows excluded by a benchmark filter are left
        // out of the table.
        r.done = true;
    }
    state.counters["ours_right_pct"] = 100.0 * r.ours.right_fraction();
    state.counters["ours_wrong"] = r.ours.wrong;
    state.counters["libltc_right_pct"] = 100.0 * r.libltc.right_fraction();
    state.counters["libltc_wrong"] = r.libltc.wrong;
}

void print_table()
{
    std::printf("\nRobustness, %.0f s per condition, fed in blocks of 64: frames right %% / missed / wrong\n", seconds);
    std::printf("%-48s %-8s %24s   %24s\n", "condition", "fps", "this decoder", "libltc");
    for (const row &r : rows) {
        if (!r.done)
            continue;
        std::printf("%-48s %-8s %8.2f%% %6d %6d   %8.2f%% %6d %6d\n", r.condition.c_str(), rate_names[r.rate],
                    100.0 * r.ours.right_fraction(), r.ours.missed, r.ours.wrong, 100.0 * r.libltc.right_fraction(),
                    r.libltc.missed, r.libltc.wrong);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Runs after Initialize has removed the library's own options from argv; on false the program
    // exits with status 1.
    if (!bench_read_seconds(argc, argv, &seconds))
        return 1;
    for (const cond_case &condition : cond_table())
        for (int k = 0; k < 4; k++)
            rows.push_back({condition.name, k, {}, {}, false});
    for (size_t i = 0; i < rows.size(); i++) {
        std::string name = rows[i].condition + " @" + rate_names[rows[i].rate];
        // The row index is bound as the extra argument, which is how run_condition finds its row.
        benchmark::RegisterBenchmark(name.c_str(), run_condition, i)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
