// Decoder benchmark: 10 minutes of 25 fps LTC at 48000 Hz in blocks of 64 samples, this decoder with and without the widest median
// filter, and on random input (no signal), against libltc's decoder in the same run; prints rates, ns per sample of the fastest
// pass and the ratio to libltc.
#include "libltc_ref.h"
#include "ltc_decoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int fps = 25;
constexpr int frames = 10 * 60 * fps;
constexpr size_t block = 64;

const std::vector<int16_t> &ltc_signal_10min()
{
    static const std::vector<int16_t> s = libltc_encode(fps, 0, 0, 0, 0, -3.0, -1, frames).samples; // libltc's default level
    return s;
}

// Full-scale random samples: every value distinct in practice, the hardest input for the median filter (the median steps over wide
// empty stretches of values), and for the decoder without it a run that fits no cell every few samples.
const std::vector<int16_t> &noise_10min()
{
    static const std::vector<int16_t> s = [] {
        std::vector<int16_t> v(ltc_signal_10min().size());
        std::mt19937 gen(7);
        for (auto &x : v)
            x = (int16_t)(gen() >> 16);
        return v;
    }();
    return s;
}

struct figure {
    const char *name;
    double ns_per_sample = 0;
    long frames = 0;
};

figure fig_libltc{"libltc decoder"}, fig_plain{"this decoder, no filter"}, fig_plain_noise{"this decoder, no filter, random input"},
    fig_median{"this decoder, half-width 63"}, fig_noise{"this decoder, half-width 63, random input"};

int count_frame(uint64_t, uint32_t, void *user)
{
    ++*static_cast<long *>(user);
    return 0;
}

long decode_ours(const std::vector<int16_t> &s, int half_width)
{
    long n = 0;
    ltc_decoder *d = nullptr;
    if (ltc_decoder_create(&d, 48000, half_width, count_frame, &n) != 0)
        return -1;
    for (size_t i = 0; i < s.size(); i += block) {
        size_t len = s.size() - i < block ? s.size() - i : block;
        ltc_decoder_feed(d, s.data() + i, len * sizeof(int16_t));
    }
    ltc_decoder_destroy(&d);
    return n;
}

// The summary takes the fastest pass of each decoder over all repetitions: on a shared machine other load only ever slows a pass
// down, so the fastest is the closest to what the decoder itself costs. The repetitions of the five benchmarks are interleaved,
// so that a stretch of heavy load elsewhere does not fall on one decoder alone.
template <typename F> void timed(benchmark::State &state, const std::vector<int16_t> &s, figure &fig, F decode)
{
    long n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        n = decode();
        benchmark::DoNotOptimize(n);
        const double ns = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e9 / (double)s.size();
        fig.ns_per_sample = fig.ns_per_sample == 0 || ns < fig.ns_per_sample ? ns : fig.ns_per_sample;
    }
    fig.frames = n;
    state.SetItemsProcessed(state.iterations() * (int64_t)s.size());
    state.counters["frames"] = (double)n;
}

void bm_libltc(benchmark::State &state)
{
    const auto &s = ltc_signal_10min();
    timed(state, s, fig_libltc, [&] { return (long)libltc_decode(s.data(), s.size(), block, 48000 / fps).size(); });
}

void bm_ours_plain(benchmark::State &state)
{
    const auto &s = ltc_signal_10min();
    timed(state, s, fig_plain, [&] { return decode_ours(s, 0); });
}

void bm_ours_plain_noise(benchmark::State &state)
{
    const auto &s = noise_10min();
    timed(state, s, fig_plain_noise, [&] { return decode_ours(s, 0); });
}

void bm_ours_median63(benchmark::State &state)
{
    const auto &s = ltc_signal_10min();
    timed(state, s, fig_median, [&] { return decode_ours(s, 63); });
}

void bm_ours_median63_noise(benchmark::State &state)
{
    const auto &s = noise_10min();
    timed(state, s, fig_noise, [&] { return decode_ours(s, 63); });
}

void print(const figure &f, const figure &ref)
{
    std::printf("  %-44s %8.1f Msamples/s %8.3f ns/sample  %6ld frames  ours/libltc rate %6.2f\n", f.name,
                1e3 / f.ns_per_sample, f.ns_per_sample, f.frames, ref.ns_per_sample / f.ns_per_sample);
}

} // namespace

BENCHMARK(bm_libltc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_ours_plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_ours_plain_noise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_ours_median63)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_ours_median63_noise)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Six interleaved repetitions unless the command line says otherwise (later options win).
    std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=6"),
                             const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    argc = (int)args.size();
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ltc_signal_10min(); // build the signal before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (fig_libltc.ns_per_sample <= 0)
        return 0; // filtered out: nothing to compare against
    std::printf("\n%zu samples (10 min of %d fps LTC at 48000 Hz, %d frames) in blocks of %zu, fastest pass of each:\n",
                ltc_signal_10min().size(), fps, frames, block);
    for (const figure *f : {&fig_libltc, &fig_plain, &fig_plain_noise, &fig_median, &fig_noise})
        if (f->ns_per_sample > 0)
            print(*f, fig_libltc);
    std::printf("targets: no filter >= 3x libltc's rate; half-width 63 <= 60 ns/sample\n");
    return 0;
}
