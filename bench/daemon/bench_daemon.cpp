// ambreld against arecord on the simulated LTC device: CPU time per second of capture, and the delay from a frame's last sample to its event.
//
// Usage: bench_daemon [SECONDS [ROUNDS]]   (defaults: 4 s of capture, 4 rounds: about 35 s)
//
// Each round runs arecord and ambreld (in alternating order) on the same kind of simulated device: 48000 Hz, 2 channels,
// 25 fps LTC on channel 0, one period size of 64 frames; each program once for SECONDS of capture and once only through
// its start-up and shut-down (arecord for one period, ambreld stopped as soon as it has mapped the segment, its last step
// before the first read). That fixed cost (loading ALSA's configuration and the plugin, and for the daemon its log thread
// and the segment) is no part of capturing, so the figure per second of capture is (long run - start-up run) / SECONDS;
// the long run's own figure, start-up included, is printed next to it.
//
// ambreld's runs also give the latency: the simulator traces, per frame, CLOCK_MONOTONIC_RAW when the transfer that
// delivered the frame's last sample returned (its delivery trace). The event's own stamp is the moment the frame ended at
// the input, so the moment of publishing is taken by the reader: a collector thread wakes on every push, reads
// CLOCK_MONOTONIC_RAW and snapshots the whole ring under the segment's mutex, so no event is lost while the daemon runs.
// The delay is from delivery to the collector seeing the event: publishing plus one reader's wake-up (a few tens of us).
// At 25 fps a frame is exactly 30 periods, so its last sample always ends a read; the decoder learns that the last run
// has ended only from the next frame's first edge, one read later. One period is therefore the floor of this delay (at
// 24 fps, three frames in four end inside a read and are published within microseconds).
#include "ltc_events.h"
#include "test_support.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int sample_rate = 48000;
constexpr int period_frames = 64;
constexpr double period_ns = period_frames * 1e9 / sample_rate; // 1.33 ms
constexpr int start_timeout_ms = 10000;  // the daemon's start-up, on a loaded machine
constexpr int stop_timeout_ms = 10000;   // the end of a run after its time is up
constexpr int32_t collect_wait_us = 100000;

volatile sig_atomic_t bench_stop_requested = 0;

void bench_on_signal(int)
{
    bench_stop_requested = 1;
}

struct bench_paths {
    std::string home;  // temp dir, HOME of the children, holds everything below
    std::string key;   // key file of the segment
    std::string trace; // simulator's delivery trace of the current run
    std::string log;   // ambreld's log of the current run
};

// CPU (user + system) and wall time of one finished run.
struct bench_run {
    double cpu_s = 0;
    double wall_s = 0;
    long wakeups = 0; // voluntary context switches: the blocking waits, about one per period
};

void fill_run(bench_run *out, const struct rusage &ru, int64_t t0)
{
    out->wall_s = (double)(ts_mono_ns() - t0) / 1e9;
    out->cpu_s = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                 (double)ru.ru_stime.tv_usec / 1e6;
    out->wakeups = ru.ru_nvcsw;
}

// The delays and event counts of every ambreld run, for the summary.
struct bench_latency {
    std::vector<double> delays_ns;
    long events = 0;         // distinct events seen in the segment
    long unmatched = 0;      // events with no trace line of the same timecode
    long missing = 0;        // traced frames between the first published and the last traced frame with no event
    bool collector_realtime = true; // every run's collector had SCHED_FIFO
};

// Waits up to ms for the child to end, giving up early on a stop request. 0 when it ended, -110 when still running,
// -4 on a stop request.
int bench_wait_child(ts_proc *p, int ms)
{
    int64_t deadline = ts_mono_ns() + (int64_t)ms * 1000000;
    for (;;) {
        if (bench_stop_requested)
            return -4;
        int64_t left_ms = (deadline - ts_mono_ns()) / 1000000;
        int r = ts_proc_wait(p, (int)std::clamp<int64_t>(left_ms, 0, 20));
        if (r != -110)
            return r;
        if (ts_mono_ns() >= deadline)
            return -110;
    }
}

// Runs arecord for seconds of capture, or for one period when seconds is 0.
int run_arecord(const bench_paths &paths, int seconds, bench_run *out)
{
    std::vector<std::string> argv = {"arecord", "-D", "ltc", "-f", "S16_LE", "-r", "48000", "-c", "2", "--period-size=64",
                                     "-t", "raw"};
    if (seconds > 0)
        argv.insert(argv.end(), {"-d", std::to_string(seconds)});
    else
        argv.insert(argv.end(), {"-s", std::to_string(period_frames)});
    argv.push_back("/dev/null");
    ts_proc p;
    int64_t t0 = ts_mono_ns();
    int r = ts_proc_start(&p, argv, {"HOME=" + paths.home}, paths.home + "/arecord.out", paths.home + "/arecord.err");
    if (r < 0) {
        fprintf(stderr, "bench_daemon: cannot start arecord (%s)\n", strerror(-r));
        return r;
    }
    r = bench_wait_child(&p, seconds * 1000 + stop_timeout_ms);
    if (r < 0) {
        ts_proc_stop(&p);
        if (r == -110)
            fprintf(stderr, "bench_daemon: arecord did not end within %d s\n", seconds + stop_timeout_ms / 1000);
        return r;
    }
    fill_run(out, p.usage, t0);
    if (ts_proc_exit_code(&p) != 0) {
        std::string err;
        ts_file_read(paths.home + "/arecord.err", &err);
        fprintf(stderr, "bench_daemon: arecord ended with status 0x%x:\n%s\n", p.status, err.c_str());
        return -5;
    }
    return 0;
}

// The collector: after every push (or every 100 ms) copies the ring under the segment's mutex.
struct bench_collector {
    ltc_events *seg = nullptr;
    std::atomic<int> stop{0};
    int error = 0;
    std::vector<ltc_event> seen; // every copy, duplicates included
    std::vector<int64_t> seen_at; // CLOCK_MONOTONIC_RAW of the wake-up that made each copy
    bool realtime = false;        // the collector obtained SCHED_FIFO
};

// Appends a consistent copy of the whole ring, read without the segment's mutex, as readers read it.
int snapshot_ring(ltc_events *seg, std::vector<ltc_event> *into)
{
    ltc_event ring[128];
    int r = ltc_client_events_read(seg, ring, 128);
    if (r != 0)
        return r;
    into->insert(into->end(), ring, ring + 128);
    return 0;
}

void *collector_main(void *arg)
{
    bench_collector *c = (bench_collector *)arg;
    // The collector's own wake-up is part of the delay measured: real-time priority (where allowed) keeps it to
    // microseconds, so the figure shows the daemon's delay and not the machine's load.
    struct sched_param sp = {};
    sp.sched_priority = 20;
    c->realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    while (!c->stop.load()) {
        ltc_event ev;
        int r = ltc_client_events_wait(c->seg, &ev, collect_wait_us);
        if (r != 0 && r != -110) {
            c->error = r;
            break;
        }
        int64_t at = time_mono_ns();
        if (r == 0 && (r = snapshot_ring(c->seg, &c->seen)) < 0) {
            c->error = r;
            break;
        }
        c->seen_at.resize(c->seen.size(), at);
    }
    return nullptr;
}

// Joins the events of one run to the trace lines by timecode.
int join_trace(const bench_paths &paths, const std::vector<ltc_event> &copies, const std::vector<int64_t> &copied_at,
               int64_t run_start_raw_ns, bench_latency *lat)
{
    const std::vector<std::pair<uint32_t, int64_t>> frames = ts_trace_read(paths.trace); // in order of delivery
    std::map<uint32_t, int64_t> trace_ns;
    for (const auto &[tc, ns] : frames)
        trace_ns.emplace(tc, ns); // the first line of a word

    // Every copy of one event is the same record; its raw stamp tells them apart, and its first copy when it was seen.
    std::map<int64_t, std::pair<uint32_t, int64_t>> events;
    for (size_t i = 0; i < copies.size() && i < copied_at.size(); i++)
        if (copies[i].mono_ns >= run_start_raw_ns)
            events.emplace(copies[i].mono_ns, std::make_pair(copies[i].timecode, copied_at[i]));
    std::set<uint32_t> published;
    for (const auto &[mono, seen] : events) {
        const uint32_t tc = seen.first;
        lat->events++;
        published.insert(tc);
        auto it = trace_ns.find(tc);
        if (it == trace_ns.end()) {
            lat->unmatched++;
            continue;
        }
        lat->delays_ns.push_back((double)(seen.second - it->second));
    }
    // The first decoded frame only starts the daemon's clock, and the last traced one may not have been decoded before
    // the stop; every frame in between must have an event.
    for (size_t i = 1; i + 1 < frames.size(); i++)
        if (!published.count(frames[i].first))
            lat->missing++;
    return 0;
}

// Runs ambreld for seconds of capture (0: stops it as soon as it captures) and joins its events to the trace into lat.
int run_daemon(const bench_paths &paths, int seconds, bench_run *out, bench_latency *lat)
{
    remove(paths.trace.c_str());
    remove(paths.log.c_str());
    ts_segment_remove(paths.key);

    int64_t run_start_raw_ns = time_mono_ns();
    bench_collector col;
    int r = ltc_client_events_map(paths.key.c_str(), &col.seg);
    if (r < 0) {
        fprintf(stderr, "bench_daemon: ltc_client_events_map failed with %d\n", r);
        return r;
    }
    pthread_t collector;
    bool collecting = false;
    ts_proc p;
    int64_t t0 = 0;
    int result = 0;

    if ((r = pthread_create(&collector, nullptr, collector_main, &col)) != 0) {
        fprintf(stderr, "bench_daemon: pthread_create failed (%s)\n", strerror(r));
        result = -r;
        goto done;
    }
    collecting = true;

    t0 = ts_mono_ns();
    r = ts_proc_start(&p, {AMBRELD_PATH, "--dev=ltc", "--share=" + paths.key, "--log-file-name=" + paths.log},
                      {"HOME=" + paths.home}, paths.home + "/ambreld.out", paths.home + "/ambreld.err");
    if (r < 0) {
        fprintf(stderr, "bench_daemon: cannot start %s (%s)\n", AMBRELD_PATH, strerror(-r));
        result = r;
        goto done;
    }

    // Capture starts once the segment is mapped: the last step before the first read.
    {
        bool ended = false;
        r = ts_wait_until(
            [&] {
                std::string log;
                if (bench_stop_requested || ts_proc_wait(&p, 0) == 0) {
                    ended = true;
                    return true;
                }
                return ts_file_read(paths.log, &log) == 0 && log.find("mapped with code") != std::string::npos;
            },
            start_timeout_ms, 2);
        if (r < 0 || ended) {
            fprintf(stderr, "bench_daemon: ambreld %s before it started capturing\n",
                    bench_stop_requested ? "was interrupted" : r < 0 ? "timed out" : "ended");
            result = r < 0 ? r : -5;
            goto done;
        }
    }
    r = seconds > 0 ? bench_wait_child(&p, seconds * 1000) : -110;
    if (r != -110) {
        fprintf(stderr, "bench_daemon: ambreld %s during its run\n", r == -4 ? "was interrupted" : "ended");
        result = r == 0 ? -5 : r; // 0: it ended on its own
        goto done;
    }
    ts_proc_kill(&p, SIGTERM);
    r = bench_wait_child(&p, stop_timeout_ms);
    if (r < 0) {
        fprintf(stderr, "bench_daemon: ambreld %s after SIGTERM\n", r == -4 ? "was interrupted" : "did not end");
        result = r;
        goto done;
    }
    fill_run(out, p.usage, t0);
    if (ts_proc_exit_code(&p) != 0) {
        fprintf(stderr, "bench_daemon: ambreld ended with status 0x%x after SIGTERM\n", p.status);
        result = -5;
    }

done:
    ts_proc_stop(&p); // a daemon that is still running here is killed and reaped
    if (collecting) {
        col.stop.store(1);
        pthread_join(collector, nullptr);
        if (col.error < 0 && result == 0) {
            fprintf(stderr, "bench_daemon: collecting events failed with %d\n", col.error);
            result = col.error;
        }
    }
    // Nothing pushes any more: the ring as it stands holds the last 128 events.
    if (result == 0 && (r = snapshot_ring(col.seg, &col.seen)) < 0)
        result = r;
    col.seen_at.resize(col.seen.size(), time_mono_ns()); // copies taken after the end: seen no earlier than now
    if (collecting && !col.realtime)
        lat->collector_realtime = false;
    ltc_client_events_unmap(col.seg);
    ts_segment_remove(paths.key);
    if (result == 0)
        result = join_trace(paths, col.seen, col.seen_at, run_start_raw_ns, lat);
    if (result < 0) {
        std::string err;
        ts_file_read(paths.home + "/ambreld.err", &err);
        if (!err.empty())
            fprintf(stderr, "ambreld stderr:\n%s\n", err.c_str());
    }
    return result;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double> &sorted, double pct)
{
    if (sorted.empty())
        return NAN;
    size_t rank = (size_t)std::ceil(pct / 100.0 * (double)sorted.size());
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int parse_count(const char *text, int lo, int hi, int *out)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end || v < lo || v > hi)
        return -22;
    *out = (int)v;
    return 0;
}

struct bench_round {
    bench_run arecord_long, arecord_start, daemon_long, daemon_start;
};

// The measurements; every child is reaped before it returns.
int bench_run_all(const bench_paths &base, int seconds, int rounds, std::vector<bench_round> *results, bench_latency *lat)
{
    for (int i = 0; i < rounds; i++) {
        bench_round rd;
        bench_paths paths = base;
        int r = 0;
        for (int k = 0; k < 2 && r == 0; k++) {
            bool daemon_turn = (k == 0) == (i % 2 == 1); // alternate which program goes first
            if (daemon_turn) {
                r = run_daemon(paths, seconds, &rd.daemon_long, lat);
                if (r == 0)
                    r = run_daemon(paths, 0, &rd.daemon_start, lat);
            } else {
                r = run_arecord(paths, seconds, &rd.arecord_long);
                if (r == 0)
                    r = run_arecord(paths, 0, &rd.arecord_start);
            }
        }
        if (r < 0)
            return r;
        results->push_back(rd);
        printf("round %d: CPU ms  arecord %.1f (start-up %.1f)  ambreld %.1f (start-up %.1f)   wall s  arecord %.2f  ambreld %.2f\n",
               i + 1, rd.arecord_long.cpu_s * 1e3, rd.arecord_start.cpu_s * 1e3, rd.daemon_long.cpu_s * 1e3,
               rd.daemon_start.cpu_s * 1e3, rd.arecord_long.wall_s, rd.daemon_long.wall_s);
        fflush(stdout);
    }
    return 0;
}

void print_summary(int seconds, const std::vector<bench_round> &rounds, const bench_latency &lat)
{
    std::vector<double> a_raw, a_net, a_start, d_raw, d_net, d_start, ratio_net, ratio_raw;
    for (const bench_round &rd : rounds) {
        a_raw.push_back(rd.arecord_long.cpu_s / seconds);
        d_raw.push_back(rd.daemon_long.cpu_s / seconds);
        a_net.push_back((rd.arecord_long.cpu_s - rd.arecord_start.cpu_s) / seconds);
        d_net.push_back((rd.daemon_long.cpu_s - rd.daemon_start.cpu_s) / seconds);
        a_start.push_back(rd.arecord_start.cpu_s);
        d_start.push_back(rd.daemon_start.cpu_s);
        ratio_raw.push_back(d_raw.back() / a_raw.back());
        ratio_net.push_back(d_net.back() / a_net.back());
    }
    auto line = [&](const char *name, const std::vector<double> &net, const std::vector<double> &raw,
                    const std::vector<double> &start) {
        auto [lo, hi] = std::minmax_element(net.begin(), net.end());
        printf("  %-8s %7.2f ms/s  (rounds %.2f to %.2f)   start-up %.1f ms   %d s run with start-up %.2f ms/s\n", name,
               median(net) * 1e3, *lo * 1e3, *hi * 1e3, median(start) * 1e3, seconds, median(raw) * 1e3);
    };
    // Where the time goes in the long runs: both block once per period, so the cost per wake-up compares the work done
    // around each read. (rusage's user/system split is sampled at the tick and says little at this scale.)
    auto split = [&](const char *name, bench_run bench_round::*run) {
        std::vector<double> wakes, per_wake;
        for (const bench_round &rd : rounds) {
            const bench_run &x = rd.*run;
            wakes.push_back((double)x.wakeups / x.wall_s);
            per_wake.push_back(x.wakeups ? x.cpu_s / (double)x.wakeups : NAN);
        }
        printf("  %-8s %4.0f wake-ups/s, %5.1f us CPU per wake-up\n", name, median(wakes), median(per_wake) * 1e6);
    };
    printf("\nCPU time (user+sys) per second of capture, median of %zu rounds:\n", rounds.size());
    line("arecord", a_net, a_raw, a_start);
    line("ambreld", d_net, d_raw, d_start);
    printf("  ratio ambreld/arecord %.2f (rounds:", median(ratio_net));
    for (double r : ratio_net)
        printf(" %.2f", r);
    printf("); %.2f with start-up.  Target at most 1.2: %s\n", median(ratio_raw), median(ratio_net) <= 1.2 ? "met" : "MISSED");
    printf("Voluntary context switches in the %d s runs (one blocking wait per period is %d/s):\n", seconds,
           sample_rate / period_frames);
    split("arecord", &bench_round::arecord_long);
    split("ambreld", &bench_round::daemon_long);

    std::vector<double> d = lat.delays_ns;
    std::sort(d.begin(), d.end());
    printf("\nDelay from the delivery of a frame's last sample to a reader seeing its event (all ambreld runs):\n");
    printf("  matched %zu of %ld events (%ld without a trace line), %ld traced frames without an event; the reader %s\n",
           d.size(), lat.events, lat.unmatched, lat.missing,
           lat.collector_realtime ? "ran at SCHED_FIFO" : "could not get SCHED_FIFO (its wake-ups add to the delay)");
    if (d.empty())
        return;
    double p50 = percentile(d, 50), p99 = percentile(d, 99), worst = d.back();
    printf("  median %.3f ms   p99 %.3f ms   worst %.3f ms   best %.3f ms\n", p50 / 1e6, p99 / 1e6, worst / 1e6,
           d.front() / 1e6);
    printf("  in periods of 64 frames (%.3f ms): median %.2f   p99 %.2f   worst %.2f\n", period_ns / 1e6, p50 / period_ns,
           p99 / period_ns, worst / period_ns);
    printf("  target p99 under 2 ms: %s\n", p99 < 2e6 ? "met" : "MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 4, rounds = 4;
    if ((argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) || argc > 3 ||
        (argc > 1 && parse_count(argv[1], 1, 3600, &seconds) < 0) ||
        (argc > 2 && parse_count(argv[2], 1, 100, &rounds) < 0)) {
        fprintf(stderr, "usage: %s [SECONDS [ROUNDS]]  (SECONDS 1 to 3600, default 4; ROUNDS 1 to 100, default 4)\n", argv[0]);
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = bench_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    bench_paths paths;
    int r = ts_tempdir_make(&paths.home);
    if (r < 0) {
        fprintf(stderr, "bench_daemon: cannot make a temporary directory (%s)\n", strerror(-r));
        return 1;
    }
    paths.key = paths.home + "/share.key";
    paths.trace = paths.home + "/delivery.txt";
    paths.log = paths.home + "/ambreld.log";

    ts_sim_opts sim;
    sim.fps = 25;
    sim.channels = 2;
    sim.channel = 0;
    sim.period_frames = period_frames;
    sim.delivery_trace = paths.trace; // traced for arecord too, so both pay the same for the device
    if ((r = ts_file_write(paths.key, "")) < 0 || (r = ts_asoundrc_write(paths.home, {{"ltc", sim}})) < 0) {
        fprintf(stderr, "bench_daemon: cannot write into %s (%s)\n", paths.home.c_str(), strerror(-r));
        ts_tempdir_remove(paths.home);
        return 1;
    }

    printf("ambreld against arecord: 48000 Hz stereo from the LTC simulator (25 fps on channel 0, 64-frame periods)\n");
    printf("%d rounds; each program runs for %d s of capture and once through start-up and shut-down only;\n"
           "per second of capture = (long run - start-up run) / %d s\n\n",
           rounds, seconds, seconds);
    fflush(stdout);

    std::vector<bench_round> results;
    bench_latency lat;
    r = bench_run_all(paths, seconds, rounds, &results, &lat);
    ts_segment_remove(paths.key);
    ts_tempdir_remove(paths.home);
    if (r < 0) {
        fprintf(stderr, "bench_daemon: failed (%d)\n", r);
        return 1;
    }
    print_summary(seconds, results, lat);
    if (lat.delays_ns.empty() || lat.missing > 0) {
        fprintf(stderr, "bench_daemon: %s\n", lat.delays_ns.empty() ? "no event matched the trace" : "frames were not published");
        return 1;
    }
    return 0;
}
