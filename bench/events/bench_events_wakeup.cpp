// Latency from a push to the return of the wait in 1, 4 and 16 reader processes, through the channel's wait and through
// the client library's next event, as ratios to a raw futex wake-up.
#include "ltc_client.h"
#include "ltc_events.h"
#include "platform.h"
#include "test_support.h"

#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each reader records exactly this many latencies per measurement, one for each round, which also
// sizes the second dimension of latency_ns.
constexpr int rounds = 2000;
// Bounds the rows of latency_ns, so no measurement may use more than 16 readers or sleepers; the
// registered arguments go up to exactly 16.
constexpr int max_readers = 16;
constexpr long settle_us = 300; // lets every reader fall asleep again before the next wake-up

// Shared between the measuring process and its children.
struct shared_area {
    // Holds the current round number: it starts at 0, the parent stores r + 1 to release round r,
    // and sleepers wait while it still holds r.
    alignas(64) uint32_t word;                // raw reference: the futex word
    // Stamped before the word changes, so any sleeper that sees the new word also sees this
    // round's stamp.
    alignas(64) std::atomic<int64_t> sent_ns; // raw reference: when the wake was issued
    // Cumulative across rounds: once round r is finished it equals n * (r + 1), which is the value
    // the parent waits for.
    alignas(64) std::atomic<int> acks;
    // In the raw measurement each sleeper adds one per round, so the parent waits for n * (r + 1);
    // in the channel measurement each reader adds one only once, after it has mapped or opened.
    std::atomic<int> ready;
    std::atomic<int> stop;
    // Indexed as [reader][round] and filled by the children; the parent reads it only after
    // waitpid.
    int64_t latency_ns[max_readers][rounds];
};

struct figures {
    double p50 = 0, p99 = 0, worst = 0;
};

// Takes a copy and sorts it. With 2000 samples p50 is element 1000 and p99 is element min(1999,
// 1980) = 1980. An empty input gives all zeros.
figures summarise(std::vector<int64_t> v)
{
    std::sort(v.begin(), v.end());
    figures f;
    if (v.empty())
        return f;
    f.p50 = static_cast<double>(v[v.size() / 2]);
    f.p99 = static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
    f.worst = static_cast<double>(v.back());
    return f;
}


// Polls every 20 us and has no timeout, so it returns only when the counter reaches the target.
void await_count(std::atomic<int> &counter, int target)
{
    while (counter.load() < target)
        ts_sleep_us(20);
}

shared_area *make_area()
{
    // MAP_SHARED with MAP_ANONYMOUS lets the children forked later share these pages, and the
    // placement new value-initialises every field to zero.
    void *mem = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return mem == MAP_FAILED ? nullptr : new (mem) shared_area{};
}

// n processes sleep on one futex, another wakes them all: the floor for any cross-process wake-up.
figures measure_raw_wakeup(int n)
{
    shared_area *area = make_area();
    if (area == nullptr)
        return {};
    std::vector<pid_t> sleepers;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int r = 0; r < rounds; ++r) {
                // Because the word starts at 0 and round r stores r + 1, round r's sleeper waits
                // while the word equals r.
                const uint32_t expected = static_cast<uint32_t>(r);
                area->ready.fetch_add(1);
                // The loop absorbs spurious returns, and a wait that starts after the store
                // returns at once because the word no longer matches expected.
                while (__atomic_load_n(&area->word, __ATOMIC_ACQUIRE) == expected)
                    platform_futex_wait(&area->word, expected, nullptr, 1);
                // The acquire load of the word pairs with the parent's release store, so the
                // sent_ns read here belongs to this round.
                area->latency_ns[i][r] = time_mono_ns() - area->sent_ns.load();
                area->acks.fetch_add(1);
            }
            _exit(0);
        }
        sleepers.push_back(pid);
    }
    for (int r = 0; r < rounds; ++r) {
        // Every sleeper has checked in for round r before the wake; settle_us then covers the gap
        // between checking in and actually sleeping.
        await_count(area->ready, n * (r + 1));
        ts_sleep_us(settle_us);
        area->sent_ns.store(time_mono_ns());
        __atomic_store_n(&area->word, static_cast<uint32_t>(r + 1), __ATOMIC_RELEASE);
        // INT32_MAX wakes all n sleepers with a single call.
        platform_futex_wake(&area->word, INT32_MAX, 1);
        // Waiting for every ack keeps the next round from overwriting sent_ns or the word while a
        // sleeper is still reading them.
        await_count(area->acks, n * (r + 1));
    }
    for (pid_t pid : sleepers)
        waitpid(pid, nullptr, 0);
    std::vector<int64_t> all;
    for (int i = 0; i < n; ++i)
        all.insert(all.end(), area->latency_ns[i], area->latency_ns[i] + rounds);
    munmap(area, sizeof(shared_area));
    return summarise(all);
}

// The reference of every ratio: one process woken by one futex wake, measured once per run.
const figures &raw_reference()
{
    // A function-local static, so the single-sleeper measurement runs once, on first use, and all
    // three benchmarks share it.
    static const figures raw = measure_raw_wakeup(1);
    return raw;
}

enum class reader_kind { channel_wait, client_next };

// Pushes `rounds` events into a segment watched by n reader processes; each reader records push-to-return latency.
figures measure_channel(int n, reader_kind kind)
{
    std::string dir;
    if (ts_tempdir_make(&dir) != 0)
        return {};
    const std::string key = dir + "/key";
    ts_file_write(key, "");
    shared_area *area = make_area();
    ltc_events *seg = nullptr;
    figures result;
    if (area != nullptr && ltc_client_events_map(key.c_str(), &seg) == 0) {
        std::vector<pid_t> readers;
        for (int i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                ltc_events *mine = nullptr;
                ltc_client *client = nullptr;
                // channel_wait readers map the segment themselves, while client_next readers open
                // a client on the same key file.
                if (kind == reader_kind::channel_wait)
                    ltc_client_events_map(key.c_str(), &mine);
                else
                    ltc_client_open(key.c_str(), &client);
                area->ready.fetch_add(1);
                // r advances only on a matching event, so a timeout, an error or a stale event
                // makes the loop retry the same round.
                for (int r = 0; r < rounds && area->stop.load() == 0;) {
                    ltc_event out{};
                    const int rc = kind == reader_kind::channel_wait ? ltc_client_events_wait(mine, &out, 1000000)
                                                                     : ltc_client_next(client, &out, 1000000);
                    // The parent's push in round r carries timecode r + 1 (for example 1 in round
                    // 0), so any other event is skipped.
                    if (rc != 0 || out.timecode != static_cast<uint32_t>(r + 1))
                        continue;
                    // Measured against the stamp carried inside the event, not sent_ns, so the
                    // shared word plays no part here.
                    area->latency_ns[i][r] = time_mono_ns() - out.mono_ns;
                    area->acks.fetch_add(1);
                    ++r;
                }
                _exit(0);
            }
            readers.push_back(pid);
        }
        await_count(area->ready, n);
        for (int r = 0; r < rounds; ++r) {
            ts_sleep_us(settle_us);
            ltc_event e{};
            e.timecode = static_cast<uint32_t>(r + 1);
            e.time_us = time_now_us();
            e.mono_ns = time_mono_ns();
            ltc_client_events_push(seg, &e);
            // As in the raw case, every reader must ack round r before the next push.
            await_count(area->acks, n * (r + 1));
        }
        for (pid_t pid : readers)
            waitpid(pid, nullptr, 0);
        std::vector<int64_t> all;
        for (int i = 0; i < n; ++i)
            all.insert(all.end(), area->latency_ns[i], area->latency_ns[i] + rounds);
        result = summarise(all);
        ltc_client_events_unmap(seg);
    }
    // Runs whether or not the setup succeeded, once the temporary directory exists; if the setup
    // failed, result stays all zeros.
    ts_segment_remove(key);
    ts_tempdir_remove(dir);
    if (area != nullptr)
        munmap(area, sizeof(shared_area));
    return result;
}

void report(benchmark::State &state, const figures &f, const figures &raw)
{
    // The manual iteration time is the median in seconds, so the reported time is p50 rather than
    // the whole run.
    state.SetIterationTime(f.p50 / 1e9);
    state.counters["p50_us"] = f.p50 / 1e3;
    state.counters["p99_us"] = f.p99 / 1e3;
    state.counters["worst_us"] = f.worst / 1e3;
    // A zero reference, as returned when the raw measurement could not map its area, gives a ratio
    // of 0 instead of a division by zero.
    state.counters["p50_x_raw"] = raw.p50 > 0 ? f.p50 / raw.p50 : 0;
    state.counters["p99_x_raw"] = raw.p99 > 0 ? f.p99 / raw.p99 : 0;
    state.counters["worst_x_raw"] = raw.worst > 0 ? f.worst / raw.worst : 0;
}

// The same raw wake-up with 1, 4 and 16 sleepers: what the kernel alone costs for that many processes.
void bm_raw_futex_wakeup(benchmark::State &state)
{
    const figures &raw = raw_reference();
    for (auto _ : state)
        report(state, state.range(0) == 1 ? raw : measure_raw_wakeup(static_cast<int>(state.range(0))), raw);
}

void bm_push_to_wait_return(benchmark::State &state)
{
    const figures &raw = raw_reference();
    for (auto _ : state)
        report(state, measure_channel(static_cast<int>(state.range(0)), reader_kind::channel_wait), raw);
}

void bm_push_to_client_next(benchmark::State &state)
{
    const figures &raw = raw_reference();
    for (auto _ : state)
        report(state, measure_channel(static_cast<int>(state.range(0)), reader_kind::client_next), raw);
}

// One iteration suffices because each iteration is itself rounds × readers wake-ups.
BENCHMARK(bm_raw_futex_wakeup)->ArgName("sleepers")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_push_to_wait_return)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_push_to_client_next)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
