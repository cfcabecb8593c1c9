// Tests that processes killed while holding the channel's mutex or while waiting on it stall nobody.
#include "events_test_support.h"

#include <sys/mman.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>

namespace {

// Forks a child that takes the segment's mutex and is killed with SIGKILL while holding it.
void kill_a_lock_holder(const std::string &key)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ltc_events *seg = nullptr;
        ltc_client_events_map(key.c_str(), &seg);
        pthread_mutex_lock(&seg->mutex);
        ssize_t n = write(ready[1], "l", 1);
        (void)n;
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

struct after_owner_died_case {
    const char *name;
    std::function<int(const std::string &key, ltc_events *seg)> operation; // 0 when it behaved
};

TEST(EventsRobust, EveryOperationRecoversFromADeadLockOwner)
{
    const ltc_event e = test_event(0x77);
    const after_owner_died_case cases[] = {
        {"push", [&](const std::string &, ltc_events *seg) { return ltc_client_events_push(seg, &e); }},
        {"wait 0",
         [&](const std::string &, ltc_events *seg) {
             ltc_event out{};
             return ltc_client_events_wait(seg, &out, 0) == -110 ? 0 : 1;
         }},
        {"wait 50 ms",
         [&](const std::string &, ltc_events *seg) {
             ltc_event out{};
             return ltc_client_events_wait(seg, &out, 50000) == -110 ? 0 : 1;
         }},
        {"publish", [&](const std::string &key, ltc_events *) { return ltc_client_events_publish(key.c_str(), &e); }},
    };
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    for (const auto &c : cases) {
        kill_a_lock_holder(kd.key);
        // In a child, so that a lock that never comes back fails the case instead of hanging the run.
        EXPECT_EQ(ts_child_run([&] { return c.operation(kd.key, seg) == 0 ? 0 : 1; }), 0) << c.name;
        // The mutex is consistent again and free for this process too.
        EXPECT_EQ(ts_child_run([&] { return ltc_client_events_push(seg, &e); }), 0) << c.name;
    }
    ltc_client_events_unmap(seg);
}

// Counters shared between the test and its pushing child.
struct push_stats {
    std::atomic<int64_t> pushes;
    std::atomic<int64_t> longest_ns;
    std::atomic<int> stop;
};

TEST(EventsRobust, KilledWaitersNeverStallAPush)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    void *mem = mmap(nullptr, sizeof(push_stats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *stats = new (mem) push_stats{};

    pid_t pusher = fork();
    if (pusher == 0) {
        for (uint32_t i = 0; stats->stop.load() == 0; ++i) {
            const ltc_event e = test_event(i);
            const int64_t t0 = time_mono_ns();
            ltc_client_events_push(seg, &e);
            const int64_t took = time_mono_ns() - t0;
            if (took > stats->longest_ns.load())
                stats->longest_ns.store(took);
            stats->pushes.fetch_add(1);
            ts_sleep_us(100);
        }
        _exit(0);
    }
    ASSERT_GT(pusher, 0);

    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t reader = fork();
        if (reader == 0) {
            ltc_events *mine = nullptr;
            ltc_client_events_map(kd.key.c_str(), &mine);
            ssize_t n = write(ready[1], "r", 1);
            (void)n;
            for (;;) {
                ltc_event out{};
                ltc_client_events_wait(mine, &out, 1000000);
            }
        }
        ASSERT_GT(reader, 0);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ts_sleep_us(static_cast<long>(rng() % 1500));
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
    }

    // The pusher must still make progress, and must end when asked.
    const int64_t seen = stats->pushes.load();
    const int64_t deadline = ts_mono_ms() + 10000;
    while (stats->pushes.load() < seen + 20 && ts_mono_ms() < deadline)
        ts_sleep_us(1000);
    EXPECT_GE(stats->pushes.load(), seen + 20);
    stats->stop.store(1);
    int status = ts_child_reap(pusher, 10000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << "the pusher hung";
    EXPECT_LT(stats->longest_ns.load(), 2000000000) << "a push took longer than 2 s";
    munmap(mem, sizeof(push_stats));
    ltc_client_events_unmap(seg);
}

// Lets a foreign process wait on the condition itself, then kills it there.
void kill_a_direct_condition_waiter(ltc_events *seg, const std::string &key)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ltc_events *mine = nullptr;
        ltc_client_events_map(key.c_str(), &mine);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 30;
        pthread_mutex_lock(&mine->mutex);
        ssize_t n = write(ready[1], "w", 1);
        (void)n;
        pthread_cond_timedwait(&mine->cond, &mine->mutex, &deadline);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The mutex comes free only once the waiter sleeps on the condition.
    if (pthread_mutex_lock(&seg->mutex) == EOWNERDEAD)
        pthread_mutex_consistent(&seg->mutex);
    pthread_mutex_unlock(&seg->mutex);
    // Kill it only once it sleeps in the kernel, where the C library holds its group reference.
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    const int64_t deadline = ts_mono_ms() + 2000;
    while (ts_mono_ms() < deadline) {
        std::ifstream stat(stat_path);
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S')
            break;
        ts_sleep_us(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// A broadcast on the condition from this process, in a child; true when it has not returned within 2 s.
bool raw_broadcast_blocks(ltc_events *seg)
{
    pid_t pid = fork();
    if (pid == 0) {
        pthread_cond_broadcast(&seg->cond);
        _exit(0);
    }
    return ts_child_reap(pid, 2000) == -1;
}

TEST(EventsRobust, AKilledDirectWaiterStallsNoPush)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    // First make the condition one whose plain broadcast blocks, as a killed foreign waiter leaves it.
    bool hazard = false;
    for (int round = 0; round < 4 && !hazard; ++round) {
        kill_a_direct_condition_waiter(seg, kd.key);
        hazard = raw_broadcast_blocks(seg);
    }
    if (!hazard) {
        ltc_client_events_unmap(seg);
        GTEST_SKIP() << "this C library does not block a broadcast after a waiter was killed";
    }

    // A publisher's pushes and its unmap all return, and a reader of the channel gets every event at once.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t reader = fork();
    if (reader == 0) {
        ltc_event out{};
        ssize_t n = write(ready[1], "r", 1);
        (void)n;
        int rc = ltc_client_events_wait(seg, &out, 5000000);
        _exit(rc == 0 && out.timecode >= 0x51 && out.timecode <= 0x55 ? 0 : 1);
    }
    ASSERT_GT(reader, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ts_sleep_us(100000); // let the reader fall asleep in its wait
    EXPECT_EQ(ts_child_run(
                  [&] {
                      for (uint32_t tc = 0x51; tc <= 0x55; ++tc) {
                          ltc_event e = test_event(tc);
                          if (ltc_client_events_push(seg, &e) != 0)
                              return 1;
                      }
                      return ltc_client_events_unmap(seg) == 0 ? 0 : 2;
                  },
                  5000),
              0);
    int status = ts_child_reap(reader, 5000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader missed the push";
    ltc_event out{};
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 0), -110);
    EXPECT_EQ(out.timecode, 0x55u);

    // The publisher is told that direct waiters are no longer served, and a fresh segment serves them again.
    const ltc_event more = test_event(0x56);
    ASSERT_EQ(ltc_client_events_push(seg, &more), 0);
    const int64_t deadline = ts_mono_ms() + 10000;
    int check = 0;
    while ((check = ltc_client_events_check(seg)) == 0 && ts_mono_ms() < deadline)
        ts_sleep_us(10000);
    EXPECT_EQ(check, -ETIME);
    EXPECT_EQ(ltc_client_events_remove(seg), 0);
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    EXPECT_EQ(ltc_client_events_check(seg), 0);
    const int timed = ts_child_run([&] {
        ltc_events *mine = nullptr;
        ltc_client_events_map(kd.key.c_str(), &mine);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 200000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        pthread_mutex_lock(&mine->mutex);
        const int rc = pthread_cond_timedwait(&mine->cond, &mine->mutex, &until);
        pthread_mutex_unlock(&mine->mutex);
        return rc == ETIMEDOUT ? 0 : 1;
    });
    EXPECT_EQ(timed, 0) << "a direct timed wait on the fresh segment ends at its deadline";
    ltc_client_events_unmap(seg);
}

} // namespace
