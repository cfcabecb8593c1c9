// ambrel-ltcgen's time-of-day output against the system clock, on the simulated playback device, over the cards users have.
//
// Each case runs for SECONDS of LTC (default 60, environment variable BENCH_LTCGEN_SECONDS), after the 2 s in which the
// generator learns the card, two generators on two simulated outputs with the same settings (48000 Hz, 2 channels, LTC on
// channel 0; the card's clock off by the case's ppm and drifting by 1 ppm a minute; wake-ups of the writer late by 50 us on
// average):
//   - ambrel-ltcgen --time-of-day, the real program;
//   - the reference: a thread of this program that plays the same way without the lock, as `ambrel-ltcgen --realtime |
//     aplay` plays, but with its first frame placed once on the clock (from one report of the card's position) and the rest
//     following at the nominal rate on the card's crystal.
// Each output records what it played with its time map; libltc decodes the records, and each frame's first edge is timed on
// the system clock (as the playing process read it) against the instant its label denotes. Counters: mean, p99 of |error|
// and the largest |error| in microseconds, for ambrel-ltcgen ("new_*") and the reference ("ref_*"), the ratio of the p99s.
// Targets for ambrel-ltcgen: |mean| <= 20 us and p99 <= 50 us.
//
// bm_edges sweeps the four rates x periods of 64, 160, 256, 400, 640 and 1024 frames, the card +-100 ppm and in between, its
// position moving by periods, packets or frames. bm_slews runs 25 and 29.97 fps while the generator's system clock (moved by
// the clock shim, never the machine's) slews at +500 ppm, then -500 ppm, in turns of 10 s, as chrony slews it. bm_step steps
// that clock by +1 s and by -1 s half way through and reports how long after the step the first frame left at its instant
// (target: within 2 s), and the log lines. bm_soak runs BENCH_LTCGEN_SOAK_SECONDS (default 600) with twice as many busy
// threads as CPUs beside it, ambrel-ltcgen with --realtime-cpu=70 --realtime-io and the reference without, and counts the
// underruns of each (target for ambrel-ltcgen: none), both outputs with a buffer of 8192 frames; the other cases' buffers hold
// 2048 frames (ambrel-ltcgen's default) or four periods, or BENCH_LTCGEN_BUFFER frames when that is set. Run it with nice, as
// every long benchmark. With BENCH_LTCGEN_KEEP set, each case's directory (records, traces, the generator's log) is kept.
#include "ltc_events.h"
#include "ltc_gen.h"
#include "played_judge.h"
#include "sim_played.h"
#include "test_support.h"
#include "timecode.h"

#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t s_ns = 1000000000LL;
constexpr double warm_up_s = 2;

struct bench_case {
    unsigned rate;        // timecode rate code
    int period;           // frames
    int ppm;              // the card's clock against the system's
    const char *position; // how the card's position moves
};

std::vector<bench_case> make_sweep()
{
    const unsigned rates[] = {TIMECODE_RATE_24, TIMECODE_RATE_25, TIMECODE_RATE_29_97, TIMECODE_RATE_30};
    const int periods[] = {64, 160, 256, 400, 640, 1024};
    const int ppms[] = {100, -100, 37, -100, 100, -63};
    const char *positions[] = {"period", "packet", "sample"};
    std::vector<bench_case> v;
    for (int r = 0; r < 4; r++)
        for (int p = 0; p < 6; p++)
            v.push_back({rates[r], periods[p], (r % 2 ? -1 : 1) * ppms[p], positions[(r + p) % 3]});
    return v;
}

const std::vector<bench_case> sweep = make_sweep();

int env_seconds(const char *name, int fallback)
{
    const char *s = getenv(name);
    int v = s ? atoi(s) : 0;
    return v >= 1 && v <= 86400 ? v : fallback;
}

// The buffer of both outputs: BENCH_LTCGEN_BUFFER frames when set; otherwise ambrel-ltcgen's default of 2048 frames, or four
// periods where those are longer, and 8192 frames (170 ms) in the soak: there the busy machine's processors are held up now
// and then for tens of milliseconds, a real-time thread's too.
int buffer_of(int period, bool soak)
{
    const char *set = getenv("BENCH_LTCGEN_BUFFER");
    if (set && atoi(set) >= 2 * period)
        return atoi(set);
    return std::max(soak ? 8192 : 2048, 4 * period);
}

// The reference: opens "ref", keeps it filled with blocking writes, and after the warm-up places the first frame once, from
// one report of the card's position and the system clock read beside it, then renders at the nominal rate.
struct reference {
    bench_case c;
    int buffer;
    std::atomic<int> stop{0};
    int error = 0;
};

void reference_main(reference *ref)
{
    snd_pcm_t *pcm = nullptr;
    snd_pcm_hw_params_t *hw = nullptr;
    unsigned rate = 48000;
    snd_pcm_uframes_t period = (snd_pcm_uframes_t)ref->c.period, buffer = (snd_pcm_uframes_t)ref->buffer;
    int e;
    if ((e = snd_pcm_open(&pcm, "ref", SND_PCM_STREAM_PLAYBACK, 0)) < 0 || (e = snd_pcm_hw_params_malloc(&hw)) < 0 ||
        (e = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (e = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (e = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (e = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0 ||
        (e = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 ||
        (e = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
        (e = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 || (e = snd_pcm_hw_params(pcm, hw)) < 0 ||
        (e = snd_pcm_prepare(pcm)) < 0) {
        ref->error = e;
    } else {
        std::vector<int16_t> block(2 * period, 0);
        int64_t written = 0;
        bool placed = false;
        ltc_gen g;
        const int64_t began = time_mono_ns();
        while (!ref->stop.load()) {
            if (!placed && time_mono_ns() - began > (int64_t)(warm_up_s * 1e9)) {
                snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
                const int64_t real = time_now_us() * 1000;
                if (avail >= 0) {
                    // The position passing now, and the label time due at the next frame written.
                    const double hw_now = (double)written - (double)(buffer - (snd_pcm_uframes_t)avail);
                    const double at_next = (double)real + ((double)written + 0.5 - hw_now) * 1e9 / 48000;
                    const int64_t day = (int64_t)std::floor(at_next / TIMECODE_DAY_NS) * TIMECODE_DAY_NS;
                    int64_t frame = timecode_frame_at_ns((int64_t)(at_next - (double)day), ref->c.rate) + 1;
                    uint32_t word = 0;
                    timecode_label_of_frame(frame, ref->c.rate, &word);
                    const double begins = (double)written + 0.5 +
                                          ((double)(day + timecode_frame_start_ns(frame, ref->c.rate)) - at_next) * 48000 / 1e9;
                    int num = 1, den = 1;
                    timecode_rate_fraction(ref->c.rate, &num, &den);
                    ltc_gen_init(&g, 48000, timecode_labels_per_second(ref->c.rate), ref->c.rate == TIMECODE_RATE_29_97, word,
                                 0, -6.0, 25.0);
                    ltc_gen_place(&g, (uint64_t)written, begins, 48000.0 * den / num / 160);
                    placed = true;
                }
            }
            std::fill(block.begin(), block.end(), 0);
            if (placed)
                ltc_gen_render(&g, block.data(), period, 2);
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, block.data(), period);
            if (n == -EPIPE) {
                snd_pcm_prepare(pcm); // an underrun: the trace counts it, and the reference goes on as aplay would
                continue;
            }
            if (n < 0) {
                ref->error = (int)n;
                break;
            }
            written += n;
        }
        snd_pcm_drop(pcm);
    }
    if (hw)
        snd_pcm_hw_params_free(hw);
    if (pcm)
        snd_pcm_close(pcm);
}

// Busy threads beside the generators, for the soak.
struct load {
    std::atomic<int> stop{0};
    std::vector<std::thread> threads;
    void start(int n)
    {
        for (int i = 0; i < n; i++)
            threads.emplace_back([this, i] {
                std::vector<char> a(8 << 20, (char)i), b(8 << 20);
                while (!stop.load())
                    std::memcpy(b.data(), a.data(), a.size()); // CPU and memory bandwidth both
            });
    }
    void finish()
    {
        stop = 1;
        for (auto &t : threads)
            t.join();
        threads.clear();
    }
};

std::string describe(const bench_case &c)
{
    char text[160];
    snprintf(text, sizeof text, "%s fps, period %d, card %+d ppm, %s steps", timecode_rate_name(c.rate), c.period, c.ppm,
             c.position);
    return text;
}

struct run_figures {
    pj_figures gen, ref;
    int gen_underruns = 0, ref_underruns = 0;
    double realign_s = NAN;     // step cases: from the step to the first frame at its instant
    int step_lines = 0;         // step cases: lines telling a step
    std::string failure;
};

struct run_settings {
    bench_case c;
    int seconds;
    std::vector<std::pair<double, double>> slews; // (from second, ppm) of the generator's system clock
    int64_t step_ns = 0;                          // a step half way through
    bool soak = false;
    bool with_reference = true;
};

double played_seconds(const std::string &record, int channels)
{
    struct stat st;
    return stat(record.c_str(), &st) == 0 ? (double)st.st_size / (48000.0 * 2 * channels) : 0;
}

run_figures run(const run_settings &rs, double *taken)
{
    run_figures out;
    std::string home;
    if (ts_tempdir_make(&home) < 0) {
        out.failure = "cannot make a temporary directory";
        return out;
    }
    ts_play_opts dev;
    dev.period_frames = rs.c.period;
    dev.clock_ppm = rs.c.ppm;
    dev.clock_drift_ppm_per_min = rs.c.ppm > 0 ? 1 : -1;
    dev.position = rs.c.position;
    dev.wake_delay_us = 50;
    ts_play_opts gen_dev = dev, ref_dev = dev;
    gen_dev.record = home + "/gen.raw";
    gen_dev.trace = home + "/gen.trace";
    ref_dev.record = home + "/ref.raw";
    ref_dev.trace = home + "/ref.trace";
    ref_dev.seed = 2;
    ts_asoundrc_write(home, {}, {{"gen", gen_dev}, {"ref", ref_dev}});
    setenv("HOME", home.c_str(), 1);
    snd_config_update_free_global(); // this process reads the new .asoundrc

    const std::string control = home + "/clock";
    ts_clock_shim_set(control, 0, 0);
    char fps[16];
    snprintf(fps, sizeof fps, "--fps=%s", timecode_rate_name(rs.c.rate));
    std::vector<std::string> argv = {LTCGEN_PATH, "--device=gen", "--channels=2", fps, "--time-of-day",
                                     "--period=" + std::to_string(rs.c.period), "--buffer=" + std::to_string(buffer_of(rs.c.period, rs.soak))};
    if (rs.soak) {
        argv.push_back("--realtime-cpu=70");
        argv.push_back("--realtime-io");
    }
    std::vector<std::string> env = ts_clock_shim_env(control);
    env.push_back("HOME=" + home);

    load busy;
    if (rs.soak)
        busy.start(2 * (int)std::thread::hardware_concurrency());
    reference ref;
    ref.c = rs.c;
    ref.buffer = buffer_of(rs.c.period, rs.soak);
    std::thread referencing;
    if (rs.with_reference)
        referencing = std::thread(reference_main, &ref);
    ts_proc g;
    const int64_t t0 = ts_mono_ns();
    int64_t step_raw = 0;
    if (ts_proc_start(&g, argv, env, home + "/gen.out", home + "/gen.log") < 0) {
        out.failure = "cannot start ambrel-ltcgen";
    } else {
        // The clock's turns, in seconds of LTC after the warm-up, as the generator's device plays them.
        size_t next_slew = 0;
        const double end = warm_up_s + rs.seconds;
        for (;;) {
            const double played = played_seconds(gen_dev.record, 2) - warm_up_s;
            if (played >= rs.seconds || ts_proc_wait(&g, 0) == 0)
                break;
            if (next_slew < rs.slews.size() && played >= rs.slews[next_slew].first) {
                ts_clock_shim_set(control, ts_clock_shim_offset(control), rs.slews[next_slew].second);
                next_slew++;
            }
            if (rs.step_ns != 0 && step_raw == 0 && played >= rs.seconds / 2.0) {
                step_raw = time_mono_ns();
                ts_clock_shim_set(control, ts_clock_shim_offset(control) + rs.step_ns, 0);
            }
            if ((double)(ts_mono_ns() - t0) / 1e9 > 3 * end + 60) {
                out.failure = "the generator's device did not play in time";
                break;
            }
            ts_sleep_ms(20);
        }
        ts_proc_kill(&g, SIGTERM);
        if (ts_proc_wait(&g, 20000) < 0 || ts_proc_exit_code(&g) != 0)
            out.failure = "ambrel-ltcgen did not end normally";
        ts_proc_stop(&g);
    }
    ref.stop = 1;
    if (referencing.joinable())
        referencing.join();
    busy.finish();
    *taken = (double)(ts_mono_ns() - t0) / 1e9;
    if (ref.error < 0)
        printf("reference of %s failed: %s\n", describe(rs.c).c_str(), snd_strerror(ref.error));

    ts_played gen_played, ref_played;
    const pj_labels labels{rs.c.rate};
    if (ts_played_read(gen_dev.record, gen_dev.trace, 2, &gen_played) == 0) {
        std::vector<pj_frame> frames = pj_judge(gen_played, 0, labels);
        out.gen_underruns = ts_played_underruns(gen_played);
        if (rs.step_ns != 0) {
            // Frames from the step on that were in the buffer leave off by the step; the realignment ends that.
            std::vector<pj_frame> kept;
            bool right_again = false;
            for (const pj_frame &f : frames) {
                if (f.timed && f.raw_ns >= step_raw && !right_again && std::fabs(f.error_us) < 50) {
                    right_again = true;
                    out.realign_s = (double)(f.raw_ns - step_raw) / 1e9;
                }
                if (!f.timed || f.raw_ns < step_raw || right_again)
                    kept.push_back(f);
            }
            frames = kept;
            std::string log;
            ts_file_read(home + "/gen.log", &log);
            for (size_t at = log.find("the system clock stepped by"); at != std::string::npos;
                 at = log.find("the system clock stepped by", at + 1))
                out.step_lines++;
        }
        out.gen = pj_figures_of(frames);
    }
    if (rs.with_reference && ts_played_read(ref_dev.record, ref_dev.trace, 2, &ref_played) == 0) {
        out.ref = pj_figures_of(pj_judge(ref_played, 0, labels));
        out.ref_underruns = ts_played_underruns(ref_played);
    }
    snd_config_update_free_global();
    if (getenv("BENCH_LTCGEN_KEEP"))
        printf("records, traces and logs kept in %s\n", home.c_str());
    else
        ts_tempdir_remove(home);
    return out;
}

bool target_met(const pj_figures &f)
{
    return f.frames > 0 && std::fabs(f.mean_us) <= 20 && f.p99_us <= 50;
}

struct outcome {
    std::string what;
    run_figures f;
};
std::vector<outcome> outcomes;

void report(benchmark::State &state, const std::string &what, const run_figures &f, bool met)
{
    if (!f.failure.empty() || f.gen.frames < 10) {
        state.SkipWithError(f.failure.empty() ? "too few frames timed" : f.failure.c_str());
        return;
    }
    outcomes.push_back({what, f});
    state.counters["frames"] = (double)f.gen.frames;
    state.counters["new_mean_us"] = f.gen.mean_us;
    state.counters["new_p99_us"] = f.gen.p99_us;
    state.counters["new_worst_us"] = f.gen.worst_us;
    state.counters["new_underruns"] = f.gen_underruns;
    if (f.ref.frames > 0) {
        state.counters["ref_mean_us"] = f.ref.mean_us;
        state.counters["ref_p99_us"] = f.ref.p99_us;
        state.counters["ref_underruns"] = f.ref_underruns;
        state.counters["ratio_p99"] = f.ref.p99_us / f.gen.p99_us;
    }
    if (!std::isnan(f.realign_s)) {
        state.counters["realign_s"] = f.realign_s;
        state.counters["step_lines"] = f.step_lines;
    }
    state.SetLabel(what + ": target " + (met ? "met" : "MISSED"));
}

void bm_edges(benchmark::State &state)
{
    run_settings rs{sweep[(size_t)state.range(0)], env_seconds("BENCH_LTCGEN_SECONDS", 60), {}, 0, false, true};
    run_figures f;
    for (auto _ : state) {
        double taken = 0;
        f = run(rs, &taken);
        state.SetIterationTime(taken);
    }
    report(state, describe(rs.c), f, target_met(f.gen));
}

void bm_slews(benchmark::State &state)
{
    run_settings rs{{state.range(0) ? (unsigned)TIMECODE_RATE_29_97 : (unsigned)TIMECODE_RATE_25, 256, state.range(0) ? -100 : 100,
                     "period"},
                    env_seconds("BENCH_LTCGEN_SECONDS", 60),
                    {},
                    0,
                    false,
                    true};
    for (int t = 0; t < rs.seconds; t += 10)
        rs.slews.emplace_back(t, (t / 10) % 2 ? -500.0 : 500.0);
    run_figures f;
    for (auto _ : state) {
        double taken = 0;
        f = run(rs, &taken);
        state.SetIterationTime(taken);
    }
    report(state, describe(rs.c) + ", system clock slewing +-500 ppm (reference unslewed)", f, target_met(f.gen));
}

void bm_step(benchmark::State &state)
{
    run_settings rs{{TIMECODE_RATE_25, 256, 100, "period"}, std::min(env_seconds("BENCH_LTCGEN_SECONDS", 60), 30), {},
                    state.range(0) * s_ns, false, false};
    run_figures f;
    for (auto _ : state) {
        double taken = 0;
        f = run(rs, &taken);
        state.SetIterationTime(taken);
    }
    char what[120];
    snprintf(what, sizeof what, "%s, system clock stepped by %+d s", describe(rs.c).c_str(), (int)state.range(0));
    report(state, what, f, f.realign_s <= 2 && f.step_lines == 1 && target_met(f.gen));
}

void bm_soak(benchmark::State &state)
{
    run_settings rs{{TIMECODE_RATE_25, 256, -100, "period"}, env_seconds("BENCH_LTCGEN_SOAK_SECONDS", 600), {}, 0, true, true};
    run_figures f;
    for (auto _ : state) {
        double taken = 0;
        f = run(rs, &taken);
        state.SetIterationTime(taken);
    }
    report(state, describe(rs.c) + ", busy threads beside it, --realtime-cpu=70 (reference: normal priority)", f,
           f.gen_underruns == 0);
}

void print_summary()
{
    if (outcomes.empty())
        return;
    const outcome *worst_mean = nullptr, *worst_p99 = nullptr;
    int missed = 0;
    for (const outcome &o : outcomes) {
        if (!worst_mean || std::fabs(o.f.gen.mean_us) > std::fabs(worst_mean->f.gen.mean_us))
            worst_mean = &o;
        if (!worst_p99 || o.f.gen.p99_us > worst_p99->f.gen.p99_us)
            worst_p99 = &o;
        missed += target_met(o.f.gen) ? 0 : 1;
    }
    printf("\n%zu runs (edge targets |mean| <= 20 us, p99 <= 50 us missed in %d):\n", outcomes.size(), missed);
    printf("  worst |mean|  %7.1f us  (%s)\n", std::fabs(worst_mean->f.gen.mean_us), worst_mean->what.c_str());
    printf("  worst p99     %7.1f us  (%s)\n", worst_p99->f.gen.p99_us, worst_p99->what.c_str());
    for (const outcome &o : outcomes) {
        if (!std::isnan(o.f.realign_s))
            printf("  %s: first frame at its instant %.3f s after the step, %d line(s)\n", o.what.c_str(), o.f.realign_s,
                   o.f.step_lines);
        if (o.what.find("busy") != std::string::npos)
            printf("  %s: %d underrun(s); reference %d\n", o.what.c_str(), o.f.gen_underruns, o.f.ref_underruns);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("bm_edges", bm_edges)
        ->DenseRange(0, (int)sweep.size() - 1)
        ->ArgName("case")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("bm_slews", bm_slews)->DenseRange(0, 1)->ArgName("2997")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
    benchmark::RegisterBenchmark("bm_step", bm_step)->Arg(1)->Arg(-1)->ArgName("s")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
    benchmark::RegisterBenchmark("bm_soak", bm_soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
