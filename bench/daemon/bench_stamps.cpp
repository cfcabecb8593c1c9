// ambreld's arrival stamps against stamping at read time, on the simulated LTC device, over the kinds of sound card users have.
//
// Each case runs, at the same time for SECONDS (default 5, environment variable BENCH_STAMPS_SECONDS), two readers of two
// simulated devices with the same settings (48000 Hz, 2 channels, LTC on channel 0, one period size; the LTC 100 ppm off the
// device clock, the device clock 200 ppm off the system clock and drifting by 1 ppm a minute; wake-ups late by 50 us on
// average, position reports stamped up to 20 us late):
//   - ambreld, the real program, publishing into a segment of the benchmark's own; a collector thread copies the ring after
//     every push, so no event is lost;
//   - the reference: a thread of this program that reads the other device the way ambreld did before (blocking reads of 64
//     frames, the same decoder) and stamps each frame with CLOCK_MONOTONIC_RAW when the decoder reports it.
// Each simulator traces the moment every frame ended at the input (CLOCK_MONOTONIC_RAW). The error of a stamp is the stamp
// minus that moment; the jitter is the standard deviation of the intervals between consecutive stamps minus the true
// intervals. Counters: mean and sd of the error and p99 of |error| in microseconds, and the jitter, for ambreld ("new_*") and
// the reference ("ref_*"), and ref/new ratios.
// The sweep: every position step (period, 1 ms packet, single frame) x period (32, 64, 240, 1024, 4096 frames) x LTC +-100 ppm
// x device clock +-200 ppm x 25 and 29.97 fps; targets for ambreld: |mean| <= 20 us, sd <= 20 us, p99 <= 80 us. Then the
// hold-ups: the reader held up for 50 ms about once a second; target: no stamp after the first second off by more than 100 us.
// A summary at the end names the worst case of each figure, for ambreld and the reference.
#include "ltc_decoder.h"
#include "ltc_events.h"
#include "test_support.h"

#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The reference reader: the old way of stamping, at decoding.
struct reference_reader {
    std::string dev;
    std::atomic<int> stop{0};
    stamped frames;
    int error = 0;
};

int reference_on_frame(uint64_t, uint32_t timecode, void *user)
{
    static_cast<reference_reader *>(user)->frames.emplace_back(timecode, time_mono_ns());
    return 0;
}

void reference_main(reference_reader *r)
{
    snd_pcm_t *pcm = nullptr;
    snd_pcm_hw_params_t *hw = nullptr;
    ltc_decoder *dec = nullptr;
    unsigned rate = 48000;
    int16_t buf[64 * 2], mono[64];
    int e;
    if ((e = snd_pcm_open(&pcm, r->dev.c_str(), SND_PCM_STREAM_CAPTURE, 0)) < 0 || (e = snd_pcm_hw_params_malloc(&hw)) < 0 ||
        (e = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (e = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (e = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (e = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0 ||
        (e = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 || (e = snd_pcm_hw_params(pcm, hw)) < 0 ||
        (e = snd_pcm_prepare(pcm)) < 0 || (e = ltc_decoder_create(&dec, 48000, 0, reference_on_frame, r)) < 0) {
        r->error = e;
    } else {
        while (!r->stop.load()) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, 64);
            if (n < 0) {
                r->error = (int)n;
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
}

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
    auto mean_sd = [](const std::vector<double> &v, double *mean, double *sd) {
        double s = 0, q = 0;
        for (double x : v)
            s += x;
        *mean = s / (double)v.size();
        for (double x : v)
            q += (x - *mean) * (x - *mean);
        *sd = std::sqrt(q / (double)v.size());
    };
    mean_sd(err, &f.mean_us, &f.sd_us);
    std::vector<double> a;
    for (double x : err)
        a.push_back(std::fabs(x));
    std::sort(a.begin(), a.end());
    f.p99_us = a[std::min(a.size() - 1, (size_t)std::ceil(0.99 * (double)a.size()) - 1)];
    if (!jit.empty()) {
        double m;
        mean_sd(jit, &m, &f.jitter_us);
    }
    return f;
}

// One run of a case; the time it took in *seconds_taken. An empty result, or what went wrong.
std::string run_case(const bench_case &c, int seconds, figures *out_now, figures *out_ref, double *seconds_taken)
{
    std::string home;
    if (ts_tempdir_make(&home) < 0)
        return "cannot make a temporary directory";
    const std::string key = home + "/share", log = home + "/ambreld.log";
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
    setenv("HOME", home.c_str(), 1);
    snd_config_update_free_global(); // this process reads the new .asoundrc

    collector col;
    figures now, ref;
    std::string failure;
    if (ltc_client_events_map(key.c_str(), &col.seg) < 0) {
        failure = "cannot map the segment";
    } else {
        std::thread collecting(collector_main, &col);
        reference_reader rr;
        rr.dev = "ref";
        std::thread reading(reference_main, &rr);
        ts_proc d;
        int64_t t0 = ts_mono_ns();
        if (ts_proc_start(&d, {AMBRELD_PATH, "--dev=ltc", "--share=" + key, "--log-file-name=" + log}, {"HOME=" + home},
                          home + "/out", home + "/err") < 0) {
            failure = "cannot start ambreld";
        } else {
            ts_sleep_ms(seconds * 1000);
            ts_proc_kill(&d, SIGTERM);
            if (ts_proc_wait(&d, 10000) < 0 || ts_proc_exit_code(&d) != 0)
                failure = "ambreld did not end normally";
            ts_proc_stop(&d);
        }
        rr.stop = 1;
        reading.join();
        col.stop = 1;
        collecting.join();
        *seconds_taken = (double)(ts_mono_ns() - t0) / 1e9;
        if (rr.error < 0)
            failure = std::string("reference reader: ") + snd_strerror(rr.error);
        std::map<uint32_t, int64_t> ref_stamps(rr.frames.begin(), rr.frames.end());
        now = judge(col.seen, ts_trace_read(daemon_dev.trace));
        ref = judge(ref_stamps, ts_trace_read(ref_dev.trace));
        ltc_client_events_unmap(col.seg);
    }
    ts_segment_remove(key);
    snd_config_update_free_global();
    ts_tempdir_remove(home);
    *out_now = now;
    *out_ref = ref;
    return failure;
}

struct outcome {
    const bench_case *c;
    figures now, ref;
};
std::vector<outcome> outcomes;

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
    const bench_case &c = cases[(size_t)state.range(0)];
    figures now, ref;
    std::string failure;
    for (auto _ : state) {
        double taken = 0;
        failure = run_case(c, run_seconds(), &now, &ref, &taken);
        state.SetIterationTime(taken);
    }
    if (!failure.empty() || now.frames < 10 || ref.frames < 10) {
        state.SkipWithError(failure.empty() ? "too few frames matched" : failure.c_str());
        return;
    }
    outcomes.push_back({&c, now, ref});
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

// The worst case of each figure over the sweep (and, apart, over the hold-up cases), for ambreld and the reference.
void print_summary()
{
    if (outcomes.empty())
        return;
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
    int missed = 0, counted = 0;
    for (const outcome &o : outcomes) {
        counted++;
        missed += target_met(*o.c, o.now) ? 0 : 1;
    }
    printf("\nworst cases of %d (targets missed by ambreld in %d):\n", counted, missed);
    for (const figure &g : figs) {
        const outcome *worst_new = nullptr, *worst_ref = nullptr;
        for (const outcome &o : outcomes) {
            if (o.c->holds != g.holds)
                continue;
            if (!worst_new || g.of(o.now) > g.of(worst_new->now))
                worst_new = &o;
            if (!worst_ref || g.of(o.ref) > g.of(worst_ref->ref))
                worst_ref = &o;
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
    benchmark::RegisterBenchmark("bm_stamps", bm_stamps)
        ->DenseRange(0, (int)cases.size() - 1)
        ->ArgName("case")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
