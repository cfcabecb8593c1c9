// File decoding benchmark: an hour of 25 fps LTC in a 48000 Hz 16-bit WAV file, read and decoded the way ambrel-ltcdump does it
// (text and JSON lines written to /dev/null), against libltc's decoder fed the same samples through the same reader, in the same
// run; prints the time for the hour, the speed against real time and the ratio to libltc.
#include "audio_file.h"
#include "libltc_ref.h"
#include "ltc_dump.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int fps = 25;
// An hour at 25 fps is 3600 × 25 = 90000 frames, which must agree with seconds_of_signal below.
constexpr long frames = 3600L * fps;
constexpr double seconds_of_signal = 3600.0;

std::string file_path;

// Holds one benchmark's result for the summary that main prints after all runs; seconds stays 0
// when that benchmark did not run, and print then skips it.
struct figure {
    const char *name;
    double seconds = 0; // per pass over the hour, the mean of the timed iterations
    long frames = -1;   // decoded in the last pass; -1 when nothing is decoded
};

figure fig_read{"reading only (libsndfile, one channel)"}, fig_text{"ambrel-ltcdump path, text lines"},
    fig_json{"ambrel-ltcdump path, JSON lines"}, fig_libltc{"libltc decoder, same reader"};

audio_file *open_file(benchmark::State &state)
{
    audio_file_request request{file_path.c_str(), 0, 0, 0, 0};
    audio_file *in = nullptr;
    char why[256];
    if (audio_file_open(&in, &request, why, sizeof why) != 0)
        state.SkipWithError(why);
    return in;
}

// Times the whole state loop on steady_clock, so each pass's mean includes opening and closing the
// file; fig.frames keeps only the last pass's count. For example, 0.9 s per pass gives x_realtime
// = 3600 / 0.9 = 4000.
template <typename F> void timed(benchmark::State &state, figure &fig, F pass)
{
    long n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        n = pass();
        benchmark::DoNotOptimize(n);
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fig.seconds = sec / (double)state.iterations();
    fig.frames = n;
    state.counters["frames"] = (double)n;
    state.counters["x_realtime"] = seconds_of_signal / fig.seconds;
}

void bm_read_only(benchmark::State &state)
{
    timed(state, fig_read, [&] {
        audio_file *in = open_file(state);
        static int16_t block[4096];
        size_t got = 0;
        char why[256];
        // Stops on a read error or when got is 0 at the end of the file; DoNotOptimize keeps the
        // reads from being dropped.
        while (in && audio_file_read(in, block, 4096, &got, why, sizeof why) == 0 && got > 0)
            benchmark::DoNotOptimize(block[0]);
        audio_file_close(&in);
        // -1 marks that nothing was decoded, so print shows no frame count for reading only.
        return -1L;
    });
}

void dump_pass(benchmark::State &state, figure &fig, ltc_dump_format format)
{
    // The sink is opened once, outside the timed passes, so formatting and writing are timed
    // without any disk cost.
    FILE *sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    timed(state, fig, [&] {
        audio_file *in = open_file(state);
        ltc_dump *d = nullptr;
        long n = -1;
        char why[256];
        // n stays -1 when opening, creating or running fails, and print then leaves out the frame
        // count.
        if (in && ltc_dump_create(&d, audio_file_get_info(in)->rate, format, sink) == 0 && ltc_dump_run(d, in, why, sizeof why) == 0)
            n = (long)ltc_dump_frames(d);
        ltc_dump_destroy(&d);
        audio_file_close(&in);
        return n;
    });
    std::fclose(sink);
}

void bm_ltcdump_text(benchmark::State &state)
{
    dump_pass(state, fig_text, LTC_DUMP_TEXT);
}

void bm_ltcdump_json(benchmark::State &state)
{
    dump_pass(state, fig_json, LTC_DUMP_JSON);
}

void bm_libltc(benchmark::State &state)
{
    timed(state, fig_libltc, [&] {
        audio_file *in = open_file(state);
        // 48000 / 25 = 1920 samples per frame, the frame length given to libltc's decoder.
        libltc_counter *c = libltc_counter_create(48000 / fps);
        static int16_t block[4096];
        size_t got = 0;
        char why[256];
        // Same 4096-sample reads as the other paths, so only the decoding differs between them.
        while (in && c && audio_file_read(in, block, 4096, &got, why, sizeof why) == 0 && got > 0)
            libltc_counter_feed(c, block, got);
        const long n = c ? libltc_counter_frames(c) : -1;
        libltc_counter_free(c);
        audio_file_close(&in);
        return n;
    });
}

void print(const figure &f)
{
    // A benchmark that was filtered out or skipped leaves seconds at 0 and gets no line.
    if (f.seconds <= 0)
        return;
    std::printf("  %-40s %7.3f s  %8.0fx real time  %7.1f Msamples/s", f.name, f.seconds, seconds_of_signal / f.seconds,
                seconds_of_signal * 48000 / f.seconds / 1e6);
    if (f.frames >= 0)
        std::printf("  %6ld frames", f.frames);
    // libltc's time over this path's time, so a value above 1 means faster than libltc; the
    // reading-only and libltc rows get no ratio.
    if (fig_libltc.seconds > 0 && &f != &fig_libltc && &f != &fig_read)
        std::printf("  %6.2fx libltc's speed", fig_libltc.seconds / f.seconds);
    std::printf("\n");
}

} // namespace

// Three passes each over the whole hour, reported in wall time.
BENCHMARK(bm_read_only)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_ltcdump_text)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_ltcdump_json)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bm_libltc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char *tmp = std::getenv("TMPDIR");
    // The process id in the name keeps two runs at once from sharing one file.
    file_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ambrel-bench-ltcdump-" + std::to_string(getpid()) + ".wav";
    std::printf("writing an hour of %d fps LTC (%ld frames) to %s ...\n", fps, frames, file_path.c_str());
    // The file is written once, before any benchmark, and removed both on failure and after the
    // runs.
    int rc = libltc_file_write(file_path.c_str(), fps, frames);
    if (rc != 0) {
        std::fprintf(stderr, "bench_ltcdump: libltc_file_write(%s) failed: %d\n", file_path.c_str(), rc);
        std::remove(file_path.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(file_path.c_str());
    std::printf("\nOne hour of %d fps LTC at 48000 Hz (%.0f samples, %ld frames), mean of the timed passes over the whole file:\n", fps,
                seconds_of_signal * 48000, frames);
    // Printed only after every benchmark has run, because each row's ratio needs fig_libltc's
    // time.
    for (const figure *f : {&fig_read, &fig_text, &fig_json, &fig_libltc})
        print(*f);
    return 0;
}
