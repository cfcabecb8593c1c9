// ambreld's arrival stamps against stamping at read time, on the simulated LTC device, over the kinds of sound card users have.
//
// Each case runs, at the same time for SECONDS (default 5, environment variable BENCH_STAMPS_SECONDS), two readers of two
// simulated devices with the same settings (48000 Hz, 2 channels, LTC on channel 0, one period size; the LTC 100 ppm off the
// device clock, the device clock 200 ppm off the system clock and drifting by 1 ppm a minute; wake-ups late by 50 us on
// average, position reports stamped up to 20 us late):
//   - ambreld, the real program, publishing into a segment of the benchmark's own; a collector thread copies the ring after
//     every push, so no event is lost;
//   - the reference: this program again, in a process of its own (bench_stamps --reference-reader DEV FILE), reading the other
//     device the way ambreld did before (blocking reads of 64 frames, the same decoder) and stamping each frame with
//     CLOCK_MONOTONIC_RAW when the decoder reports it.
// Each simulator traces the moment every frame ended at the input (CLOCK_MONOTONIC_RAW). The error of a stamp is the stamp
// minus that moment, over every frame published, the first second of the run included (ambreld publishes from its second
// frame on); the jitter is the standard deviation of the intervals between consecutive stamps minus the true intervals.
// Counters: mean and sd of the error and p99 of |error| in microseconds, and the jitter, for ambreld ("new_*") and the
// reference ("ref_*"), and ref/new ratios.
// The sweep: every position step (period, 1 ms packet, single frame) x period (32, 64, 240, 1024, 4096 frames) x LTC +-100 ppm
// x device clock +-200 ppm x 25 and 29.97 fps; targets for ambreld: |mean| <= 20 us, sd <= 20 us, p99 <= 80 us. Then the
// hold-ups: the reader held up for 50 ms about once a second; target: no stamp after the first second off by more than 100 us.
// A summary at the end names the worst case of each figure, for ambreld and the reference.
//
// Cases run BENCH_STAMPS_JOBS at a time (default 1): the cases that the filter selects are listed by a first pass of the
// benchmarks that runs nothing, run in that many threads, and then reported by the benchmarks in order. Each case is a few
// processes that sleep most of the time, so a few at once finish the sweep sooner (about 11 minutes at 1 job, 5.5 at 2, 3 at
// 4 on a shared machine of 2 cores), but they wake each other's readers later: ambreld's figures came out the same at 1, 2
// and 4 jobs there, while the errors of stamping at read time, which takes the reader's wake-up for the frame's end, grew
// (their median p99 by a third at 2 jobs, by half at 4). So figures beside the reference come from 1 job; more serve a quick
// look at ambreld's own. Run the sweep with nice on a shared machine.
#include "ltc_decoder.h"
#include "ltc_events.h"
#include "test_support.h"

#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct bench_case {
    const char *position; // how the device's position moves
    int period;
    int fps;             // 25, or 30 for 29.97 drop-frame
    int ltc_ppm;
    int clock_ppm;
    bool holds;          // the reader is held up for 50 ms about once a second
};

std::vector<bench_case> make_cases()
{
    std::vector<bench_case> v;
    for (const char *position : {"period", "packet", "sample"})
        for (int period : {32, 64, 240, 1024, 4096})
            for (int fps : {25, 30})
                for (int ltc : {100, -100})
                    for (int clock : {200, -200})
                        v.push_back({position, period, fps, ltc, clock, false});
    for (const char *position : {"period", "packet", "sample"})
        for (int period : {64, 1024})
            v.push_back({position, period, 25, 100, -200, true});
    return v;
}

const std::vector<bench_case> cases = make_cases();

int run_seconds()
{
    const char *s = getenv("BENCH_STAMPS_SECONDS");
    int v = s ? atoi(s) : 0;
    return v >= 1 && v <= 600 ? v : 5;
}

using stamped = std::vector<std::pair<uint32_t, int64_t>>; // word, CLOCK_MONOTONIC_RAW ns

// The reference reader, the old way of stamping: at decoding. It runs in a process of its own, with the case's HOME, until
// SIGTERM.
volatile sig_atomic_t reference_stop = 0;

void reference_on_term(int)
{
    reference_stop = 1;
}

int reference_on_frame(uint64_t, uint32_t timecode, void *user)
{
    static_cast<stamped *>(user)->emplace_back(timecode, time_mono_ns());
    return 0;
}

// Reads dev until SIGTERM and writes "WORD NS" for every frame decoded to out. 0, or 1 when the device failed.
int reference_main(const char *dev, const char *out)
{
    struct sigaction sa {};
    sa.sa_handler = reference_on_term; // no SA_RESTART: a blocking read ends with -EINTR
    sigaction(SIGTERM, &sa, nullptr);
    snd_pcm_t *pcm = nullptr;
    snd_pcm_hw_params_t *hw = nullptr;
    ltc_decoder *dec = nullptr;
    stamped frames;
    unsigned rate = 48000;
    int16_t buf[64 * 2], mono[64];
    int e;
    if ((e = snd_pcm_open(&pcm, dev, SND_PCM_STREAM_CAPTURE, 0)) < 0 || (e = snd_pcm_hw_params_malloc(&hw)) < 0 ||
        (e = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (e = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (e = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (e = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0 ||
        (e = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 || (e = snd_pcm_hw_params(pcm, hw)) < 0 ||
        (e = snd_pcm_prepare(pcm)) < 0 || (e = ltc_decoder_create(&dec, 48000, 0, reference_on_frame, &frames)) < 0) {
        fprintf(stderr, "reference reader: %s\n", snd_strerror(e));
    } else {
        while (!reference_stop) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, 64);
            if (n < 0) {
                if (!reference_stop) {
                    fprintf(stderr, "reference reader: %s\n", snd_strerror((int)n));
                    e = (int)n;
                }
                break;
            }
            for (snd_pcm_sframes_t i = 0; i < n; i++)
                mono[i] = buf[2 * i];
            ltc_decoder_feed(dec, mono, 2 * (size_t)n);
        }
    }
    ltc_decoder_destroy(&dec);
    if (hw)
        snd_pcm_hw_params_free(hw);
    if (pcm)
        snd_pcm_close(pcm);
    std::string text;
    char line[64];
    for (const auto &[word, ns] : frames) {
        snprintf(line, sizeof line, "%08X %lld\n", word, (long long)ns);
        text += line;
    }
    return ts_file_write(out, text) == 0 && e >= 0 ? 0 : 1;
}

std::string self_path; // this program, which is also the reference reader

// The collector: copies the ring after every push, under the mutex.
struct collector {
    ltc_events *seg = nullptr;
    std::atomic<int> stop{0};
    std::map<uint32_t, int64_t> seen; // word, stamp
};

void collector_main(collector *c)
{
    while (!c->stop.load()) {
        ltc_event ev;
        int r = ltc_client_events_wait(c->seg, &ev, 100000);
        if (r != 0 && r != -110)
            break;
        ltc_event ring[128];
        if (ltc_client_events_read(c->seg, ring, 128) != 0)
            continue; // a push under way for 20 ms: the next wake-up copies the ring again
        for (const ltc_event &e : ring)
            if (e.time_us != 0)
                c->seen.emplace(e.timecode, e.mono_ns);
    }
}

struct figures {
    double mean_us = NAN, sd_us = NAN, p99_us = NAN, jitter_us = NAN;
    double worst_after_1s_us = NAN; // the largest |error| of the frames that ended a second or more after the first
    size_t frames = 0;
};

// Errors of the stamps against the traced ends, and the jitter of consecutive intervals against the true ones.
figures judge(const std::map<uint32_t, int64_t> &stamps, const stamped &ends)
{
    figures f;
    std::vector<double> err, jit;
    const std::pair<uint32_t, int64_t> *prev = nullptr;
    int64_t prev_stamp = 0;
    for (const auto &end : ends) {
        auto it = stamps.find(end.first);
        if (it == stamps.end()) {
            prev = nullptr;
            continue;
        }
        err.push_back((double)(it->second - end.second) / 1e3);
        if (prev)
            jit.push_back((double)((it->second - prev_stamp) - (end.second - prev->second)) / 1e3);
        prev = &end;
        prev_stamp = it->second;
    }
    f.frames = err.size();
    if (err.empty())
        return f;
    f.worst_after_1s_us = 0;
    for (const auto &end : ends) {
        auto it = stamps.find(end.first);
        if (it != stamps.end() && end.second - ends.front().second >= 1000000000)
            f.worst_after_1s_us = std::max(f.worst_after_1s_us, std::fabs((double)(it->second - end.second) / 1e3));
    }
    ts_mean_sd(err, &f.mean_us, &f.sd_us);
    f.p99_us = ts_abs_quantile(err, 0.99);
    if (!jit.empty()) {
        double m;
        ts_mean_sd(jit, &m, &f.jitter_us);
    }
    return f;
}

// One run of a case; the time it took in *seconds_taken. An empty result, or what went wrong. Cases may run in several threads
// at once: everything here is the case's own (its HOME, key file, segment, processes).
std::string run_case(const bench_case &c, int seconds, figures *out_now, figures *out_ref, double *seconds_taken)
{
    std::string home;
    if (ts_tempdir_make(&home) < 0)
        return "cannot make a temporary directory";
    const std::string key = home + "/share", log = home + "/ambreld.log", ref_stamps = home + "/ref.stamps";
    ts_sim_opts o;
    o.fps = c.fps;
    o.drop = c.fps == 30;
    o.period_frames = c.period;
    o.position = c.position;
    o.ltc_ppm = c.ltc_ppm;
    o.clock_ppm = c.clock_ppm;
    o.clock_drift_ppm_per_min = c.clock_ppm > 0 ? 1 : -1;
    o.wake_delay_us = 50;
    o.report_jitter_us = 20;
    if (c.holds) {
        o.hold_every_ms = 1000;
        o.hold_min_ms = 50;
        o.hold_max_ms = 50;
    }
    ts_sim_opts daemon_dev = o, ref_dev = o;
    daemon_dev.trace = home + "/daemon.trace";
    ref_dev.trace = home + "/ref.trace";
    ts_file_write(key, "");
    ts_asoundrc_write(home, {{"ltc", daemon_dev}, {"ref", ref_dev}});

    collector col;
    figures now, ref;
    std::string failure;
    if (ltc_client_events_map(key.c_str(), &col.seg) < 0) {
        failure = "cannot map the segment";
    } else {
        std::thread collecting(collector_main, &col);
        ts_proc d, r;
        const std::vector<std::string> env = {"HOME=" + home},
                                       reader = {self_path, "--reference-reader", "ref", ref_stamps},
                                       daemon = {AMBRELD_PATH, "--dev=ltc", "--share=" + key, "--log-file-name=" + log};
        int64_t t0 = ts_mono_ns();
        if (ts_proc_start(&r, reader, env, home + "/ref.out", home + "/ref.err") < 0 ||
            ts_proc_start(&d, daemon, env, home + "/out", home + "/err") < 0) {
            failure = "cannot start ambreld and the reference reader";
        } else {
            ts_sleep_ms(seconds * 1000);
            for (ts_proc *p : {&d, &r})
                ts_proc_kill(p, SIGTERM);
            if (ts_proc_wait(&d, 10000) < 0 || ts_proc_exit_code(&d) != 0)
                failure = "ambreld did not end normally";
            if (ts_proc_wait(&r, 10000) < 0 || ts_proc_exit_code(&r) != 0)
                failure = "the reference reader failed";
        }
        ts_proc_stop(&d);
        ts_proc_stop(&r);
        col.stop = 1;
        collecting.join();
        *seconds_taken = (double)(ts_mono_ns() - t0) / 1e9;
        stamped ref_frames = ts_trace_read(ref_stamps);
        std::map<uint32_t, int64_t> ref_by_word(ref_frames.begin(), ref_frames.end());
        now = judge(col.seen, ts_trace_read(daemon_dev.trace));
        ref = judge(ref_by_word, ts_trace_read(ref_dev.trace));
        ltc_client_events_unmap(col.seg);
    }
    ts_segment_remove(key);
    ts_tempdir_remove(home);
    *out_now = now;
    *out_ref = ref;
    return failure;
}

// What one case measured.
struct outcome {
    const bench_case *c;
    figures now, ref;
    std::string failure;
    double seconds = 0;
    bool done = false;
};
std::vector<outcome> outcomes(cases.size());

bool listing = false;         // the first pass: the benchmarks only name the cases the filter selects
std::vector<size_t> selected; // ... here

std::string describe(const bench_case &c)
{
    char text[160];
    snprintf(text, sizeof text, "%s steps, period %d, %s fps, LTC %+d ppm, clock %+d ppm%s", c.position, c.period,
             c.fps == 30 ? "29.97" : "25", c.ltc_ppm, c.clock_ppm, c.holds ? ", 50 ms hold-ups" : "");
    return text;
}

bool target_met(const bench_case &c, const figures &f)
{
    if (c.holds)
        return f.worst_after_1s_us <= 100;
    return std::fabs(f.mean_us) <= 20 && f.sd_us <= 20 && f.p99_us <= 80;
}

void bm_stamps(benchmark::State &state)
{
    const size_t index = (size_t)state.range(0);
    if (listing) {
        selected.push_back(index);
        state.SkipWithError("listed");
        return;
    }
    const outcome &o = outcomes[index];
    for (auto _ : state)
        state.SetIterationTime(o.seconds);
    if (!o.failure.empty() || o.now.frames < 10 || o.ref.frames < 10) {
        state.SkipWithError(o.failure.empty() ? "too few frames matched" : o.failure.c_str());
        return;
    }
    const bench_case &c = *o.c;
    const figures &now = o.now, &ref = o.ref;
    state.counters["frames"] = (double)now.frames;
    state.counters["new_mean_us"] = now.mean_us;
    state.counters["new_sd_us"] = now.sd_us;
    state.counters["new_p99_us"] = now.p99_us;
    state.counters["new_worst_1s_us"] = now.worst_after_1s_us;
    state.counters["new_jitter_us"] = now.jitter_us;
    state.counters["ref_mean_us"] = ref.mean_us;
    state.counters["ref_sd_us"] = ref.sd_us;
    state.counters["ref_p99_us"] = ref.p99_us;
    state.counters["ref_jitter_us"] = ref.jitter_us;
    state.counters["ratio_p99"] = ref.p99_us / now.p99_us;
    state.counters["ratio_jitter"] = ref.jitter_us / now.jitter_us;
    state.SetLabel(describe(c) + ": target " + (target_met(c, now) ? "met" : "MISSED"));
}

// Runs the selected cases, jobs at a time, saying on stderr when each is done.
void run_selected(int jobs)
{
    std::atomic<size_t> next{0}, finished{0};
    auto work = [&] {
        for (size_t i; (i = next++) < selected.size();) {
            outcome &o = outcomes[selected[i]];
            o.c = &cases[selected[i]];
            o.failure = run_case(*o.c, run_seconds(), &o.now, &o.ref, &o.seconds);
            o.done = true;
            fprintf(stderr, "case %zu done (%zu of %zu)%s%s\n", selected[i], ++finished, selected.size(),
                    o.failure.empty() ? "" : ": ", o.failure.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; j++)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
}

// The worst case of each figure over the sweep (and, apart, over the hold-up cases), for ambreld and the reference.
void print_summary()
{
    struct figure {
        const char *name;
        double (*of)(const figures &);
        bool holds;
    } const figs[] = {
        {"|mean| us", [](const figures &f) { return std::fabs(f.mean_us); }, false},
        {"sd us", [](const figures &f) { return f.sd_us; }, false},
        {"p99 |error| us", [](const figures &f) { return f.p99_us; }, false},
        {"worst |error| after 1 s, hold-ups, us", [](const figures &f) { return f.worst_after_1s_us; }, true},
    };
    std::vector<const outcome *> judged;
    for (const outcome &o : outcomes)
        if (o.done && o.failure.empty() && o.now.frames >= 10 && o.ref.frames >= 10)
            judged.push_back(&o);
    if (judged.empty())
        return;
    int missed = 0, counted = 0;
    for (const outcome *o : judged) {
        counted++;
        missed += target_met(*o->c, o->now) ? 0 : 1;
    }
    printf("\nworst cases of %d (targets missed by ambreld in %d):\n", counted, missed);
    for (const figure &g : figs) {
        const outcome *worst_new = nullptr, *worst_ref = nullptr;
        for (const outcome *o : judged) {
            if (o->c->holds != g.holds)
                continue;
            if (!worst_new || g.of(o->now) > g.of(worst_new->now))
                worst_new = o;
            if (!worst_ref || g.of(o->ref) > g.of(worst_ref->ref))
                worst_ref = o;
        }
        if (!worst_new)
            continue;
        printf("  %-40s ambreld %8.1f (%s)\n  %-40s read time %6.1f (%s)\n", g.name, g.of(worst_new->now),
               describe(*worst_new->c).c_str(), "", g.of(worst_ref->ref), describe(*worst_ref->c).c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--reference-reader") == 0)
        return reference_main(argv[2], argv[3]);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    path[n] = 0;
    self_path = path;

    benchmark::RegisterBenchmark("bm_stamps", bm_stamps)
        ->DenseRange(0, (int)cases.size() - 1)
        ->ArgName("case")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The first pass names the selected cases and prints nothing.
    std::ofstream nowhere("/dev/null");
    benchmark::ConsoleReporter quiet;
    quiet.SetOutputStream(&nowhere);
    quiet.SetErrorStream(&nowhere);
    listing = true;
    benchmark::RunSpecifiedBenchmarks(&quiet);
    listing = false;
    const char *j = getenv("BENCH_STAMPS_JOBS");
    int jobs = j ? atoi(j) : 1;
    run_selected(jobs >= 1 && jobs <= 16 ? jobs : 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
