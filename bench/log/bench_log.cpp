// Benchmarks of the log: per-call cost of log_print while the writer drains, and the writer's throughput.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string g_dir;
std::mutex g_samples_mutex;
std::vector<double> g_samples;
// medians and 99th percentiles of the reference, in nanoseconds
double g_ref_p50, g_ref_p99;

const std::string kMessage(72, 'm'); // with the 28-character head: a line of 100 characters

double percentile(std::vector<double> &v, double q)
{
    if (v.empty())
        return 0;
    size_t k = std::min(v.size() - 1, (size_t)(q * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

// Reference: a bare snprintf of the same line (mark, stamp text and message).
void BM_snprintf_reference(benchmark::State &state)
{
    char buf[256];
    std::vector<double> samples;
    samples.reserve(1 << 20);
    int i = 0;
    for (auto _ : state) {
        double t0 = (double)ts_mono_ns();
        int n = snprintf(buf, sizeof buf, "  [%s.%.03d] %s %d", "2024-01-01 12:00:00", i % 1000, kMessage.c_str(), i);
        benchmark::DoNotOptimize(n);
        samples.push_back((double)ts_mono_ns() - t0);
        i++;
    }
    g_ref_p50 = percentile(samples, 0.5);
    g_ref_p99 = percentile(samples, 0.99);
    state.counters["p50_ns"] = g_ref_p50;
    state.counters["p99_ns"] = g_ref_p99;
}
BENCHMARK(BM_snprintf_reference)->Iterations(200000);

void start_log_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        log_set_stderr(0);
        log_start((g_dir + "/producer.log").c_str(), 86400);
    });
}

// One log_print of a 100-character line while the writer drains to a real file.
void BM_log_print(benchmark::State &state)
{
    start_log_once();
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> lock(g_samples_mutex);
        g_samples.clear();
    }
    std::vector<double> samples;
    samples.reserve(1 << 20);
    int i = 0;
    for (auto _ : state) {
        // keep well below the 128000-line bound: the producer outruns the disk
        if ((i & 1023) == 0)
            while (log_pending() > 32000)
                usleep(200);
        double t0 = (double)ts_mono_ns();
        log_print(0, "%s %d", kMessage.c_str(), i % 1000);
        samples.push_back((double)ts_mono_ns() - t0);
        i++;
    }
    std::lock_guard<std::mutex> lock(g_samples_mutex);
    g_samples.insert(g_samples.end(), samples.begin(), samples.end());
    if ((int)g_samples.size() >= state.iterations() * state.threads()) {
        double p50 = percentile(g_samples, 0.5), p99 = percentile(g_samples, 0.99);
        state.counters["p50_ns"] = p50;
        state.counters["p99_ns"] = p99;
        state.counters["p50_vs_snprintf"] = g_ref_p50 > 0 ? p50 / g_ref_p50 : 0;
        state.counters["p99_vs_snprintf"] = g_ref_p99 > 0 ? p99 / g_ref_p99 : 0;
    }
}
BENCHMARK(BM_log_print)->Iterations(100000)->Threads(1)->Threads(4)->UseRealTime();

const int kWriterLines = 100000;
double g_raw_lines_per_s;

// Reference: a raw open-append-write-close loop of the same lines.
void BM_raw_append_reference(benchmark::State &state)
{
    std::string file = g_dir + "/raw.log";
    std::string line = "  [2024-01-01 12:00:00.000] " + kMessage + "\n";
    for (auto _ : state) {
        fs::remove(file);
        double t0 = (double)ts_mono_ns();
        for (int i = 0; i < kWriterLines; i++) {
            int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            ssize_t w = write(fd, line.data(), line.size());
            benchmark::DoNotOptimize(w);
            close(fd);
        }
        g_raw_lines_per_s = kWriterLines / (((double)ts_mono_ns() - t0) / 1e9);
    }
    state.counters["lines_per_s"] = g_raw_lines_per_s;
}
BENCHMARK(BM_raw_append_reference)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writer's throughput: queue 100000 lines, then time until log_stop has written them all.
void BM_writer_throughput(benchmark::State &state)
{
    log_stop(); // the producer benchmark's log
    std::string file = g_dir + "/writer.log";
    double rate = 0;
    for (auto _ : state) {
        fs::remove(file);
        log_set_stderr(0);
        log_start(file.c_str(), 86400);
        double t0 = (double)ts_mono_ns();
        for (int i = 0; i < kWriterLines; i++)
            log_print(0, "%s %d", kMessage.c_str(), i % 1000);
        log_stop();
        rate = kWriterLines / (((double)ts_mono_ns() - t0) / 1e9);
    }
    state.counters["lines_per_s"] = rate;
    state.counters["vs_raw_append"] = g_raw_lines_per_s > 0 ? rate / g_raw_lines_per_s : 0;
}
BENCHMARK(BM_writer_throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (ts_tempdir_make(&g_dir) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log_stop();
    ts_tempdir_remove(g_dir);
    return 0;
}
