// Tests of the readers' side: lock-free consistent copies, push numbers, read-only attachments, attach without creating,
// and readers that no misbehaving process can hold up.
#include "events_test_support.h"
#include "ltc_client.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

namespace {

using EventsPushNumber = mapped_fixture;

// The fixture's segment starts empty, so five pushes carry the numbers 2, 4, 6, 8 and 10, and a
// read returns the newest entry first: ring[k] holds seq 10 - 2k and timecode 5 - k, giving 10 and
// 5 at k = 0 and 2 and 1 at k = 4.
TEST_F(EventsPushNumber, EachPushTakesTheNextEvenNumberAndEntriesKeepTheirs)
{
    for (uint32_t i = 1; i <= 5; ++i) {
        const ltc_event e = test_event(i);
        ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
    }
    ltc_event ring[8];
    ASSERT_EQ(ltc_client_events_read(seg, ring, 8), 0);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(LTC_EVENT_SEQ(&ring[k]), 10 - 2 * k) << "entry " << k;
        EXPECT_EQ(ring[k].timecode, 5u - k);
        EXPECT_EQ(ring[k].reserved[1], 0x5A) << "the facts are the publisher's";
    }
    // Only five of the eight slots were pushed into, so slot 5 reads back with number 0 and time
    // 0.
    EXPECT_EQ(LTC_EVENT_SEQ(&ring[5]), 0) << "never written";
    EXPECT_EQ(ring[5].time_us, 0);
}

// The two bytes written to entry 0 are read as the number 0xFFFC, 65532, which shows up later in
// ring[2]; the next two pushes then take 65534 and 0, since the number is kept in 16 bits.
TEST_F(EventsPushNumber, WrapsAfter65534)
{
    // Start just below the wrap, as a long-running publisher gets there.
    seg->ring[0].reserved[2] = 0xFC;
    seg->ring[0].reserved[3] = 0xFF;
    for (uint32_t i = 1; i <= 2; ++i) {
        const ltc_event e = test_event(i);
        ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
    }
    // Each push moves the older entries one slot down, so the seeded 65532 is now two slots below
    // the newest.
    EXPECT_EQ(LTC_EVENT_SEQ(&seg->ring[0]), 0);
    EXPECT_EQ(LTC_EVENT_SEQ(&seg->ring[1]), 65534);
    EXPECT_EQ(LTC_EVENT_SEQ(&seg->ring[2]), 65532);
}

using EventsRead = mapped_fixture;

// -22 is -EINVAL on Linux. A read accepts between 1 and 128 entries, so both 0 and 129 are
// refused, and a sleep refuses a negative timeout.
TEST_F(EventsRead, RejectsBadArguments)
{
    ltc_event out[2];
    EXPECT_EQ(ltc_client_events_read(nullptr, out, 1), -22);
    EXPECT_EQ(ltc_client_events_read(seg, nullptr, 1), -22);
    EXPECT_EQ(ltc_client_events_read(seg, out, 0), -22);
    EXPECT_EQ(ltc_client_events_read(seg, out, 129), -22);
    EXPECT_EQ(ltc_client_events_sleep(nullptr, 0, 0), -22);
    EXPECT_EQ(ltc_client_events_sleep(seg, 0, -1), -22);
    EXPECT_EQ(ltc_client_events_check(nullptr), -22);
}

// A child that pushes events whose every field derives from one counter, as fast as it can, until destroyed.
struct fast_pusher {
    // The parent sets stop and the child advances pushes; the struct sits in an anonymous shared
    // mapping, so both processes see the same atomics after fork.
    struct control {
        std::atomic<int> stop;
        std::atomic<int64_t> pushes;
    };
    control *ctl = nullptr;
    pid_t pid = -1;

    bool start(const std::string &key)
    {
        void *mem = mmap(nullptr, sizeof(control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return false;
        ctl = new (mem) control{};
        pid = fork();
        if (pid == 0) {
            ltc_events *mine = nullptr;
            // The fixture already made the segment, so the child expects 17 (EEXIST on Linux); any
            // other result ends it with status 1, which stop() then reports.
            if (ltc_client_events_map(key.c_str(), &mine) != 17)
                _exit(1);
            // Every field follows from n, so a copy that mixes two pushes fails consistent(). For
            // n = 300 the fields are timecode 2100, mono_ns 900, reserved[0] 44 (300 mod 256) and
            // reserved[1] 1.
            for (int64_t n = 1; ctl->stop.load() == 0; ++n) {
                ltc_event e{};
                e.time_us = n;
                e.timecode = static_cast<uint32_t>(n * 7);
                e.reserved[0] = static_cast<uint8_t>(n);
                e.reserved[1] = static_cast<uint8_t>(n >> 8);
                e.mono_ns = n * 3;
                ltc_client_events_push(mine, &e);
                // The parent polls this count to learn when the ring is full of the child's
                // events.
                ctl->pushes.store(n);
            }
            _exit(0);
        }
        return pid > 0;
    }
    // Stops it; its exit status, or -1.
    int stop()
    {
        int status = -1;
        // pid is reset afterwards, so the destructor's second call returns -1 without reaping the
        // child again.
        if (pid > 0) {
            ctl->stop.store(1);
            status = ts_child_reap(pid, 10000);
            pid = -1;
        }
        return status;
    }
    // stop() reads ctl, so it has to run before the mapping is released.
    ~fast_pusher()
    {
        stop();
        if (ctl != nullptr)
            munmap(ctl, sizeof(control));
    }
};

// time_us serves as n, and each other field must match the value it was derived from.
bool consistent(const ltc_event &e)
{
    const int64_t n = e.time_us;
    return e.timecode == static_cast<uint32_t>(n * 7) && e.mono_ns == n * 3 && e.reserved[0] == static_cast<uint8_t>(n) &&
           e.reserved[1] == static_cast<uint8_t>(n >> 8);
}

TEST_F(EventsRead, CopiesAreNeverTornWhilePushesRun)
{
    fast_pusher pusher;
    ASSERT_TRUE(pusher.start(kd.key));
    // After 200 pushes all 128 slots hold consecutive pusher events, so the neighbour checks below
    // never meet an empty slot.
    while (pusher.ctl->pushes.load() < 200)
        ts_sleep_us(100);

    // Whole-ring copies: every entry whole, each one push older than the one before, numbers two apart. A copy that
    // finds pushes under way for its whole bound (a reader held off the processor on a busy machine) says so with
    // -EBUSY; that may happen, but never in place of most copies.
    int copies = 0, busy = 0;
    const int64_t until = ts_mono_ms() + 10000;
    ltc_event ring[128];
    while (copies < 200 && ts_mono_ms() < until) {
        const int rc = ltc_client_events_read(seg, ring, 128);
        if (rc == -EBUSY) {
            ++busy;
            continue;
        }
        ASSERT_EQ(rc, 0);
        ++copies;
        for (int k = 0; k < 128; ++k) {
            ASSERT_TRUE(consistent(ring[k])) << "entry " << k << " torn in copy " << copies;
            if (k > 0) {
                ASSERT_EQ(ring[k].time_us, ring[k - 1].time_us - 1) << "entry " << k;
                // The uint16_t cast keeps the check valid across the wrap: entries with 65534 and
                // then 0 give (65534 + 2) mod 65536 = 0.
                ASSERT_EQ(static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[k]) + 2), LTC_EVENT_SEQ(&ring[k - 1])) << "entry " << k;
            }
        }
        // Single-entry waits as well.
        ltc_event one{};
        // A timeout of 0 makes this a poll; it returns -110 (-ETIMEDOUT) but still fills one with
        // the newest entry.
        const int wrc = ltc_client_events_wait(seg, &one, 0);
        if (wrc == -EBUSY) {
            ++busy;
            continue;
        }
        ASSERT_EQ(wrc, -110);
        ASSERT_TRUE(consistent(one));
    }
    EXPECT_EQ(pusher.stop(), 0);
    EXPECT_EQ(copies, 200);
    EXPECT_LT(busy, copies) << "a running publisher leaves a copy its gaps between pushes";
}

TEST(EventsAttach, NeverCreates)
{
    key_dir kd;
    // A non-null marker value shows that a failed attach leaves the output pointer untouched.
    ltc_events *seg = reinterpret_cast<ltc_events *>(0x1234);
    // -2 (ENOENT) means the key file is missing; -6 (ENXIO) means the file exists but has no
    // segment yet.
    EXPECT_EQ(ltc_client_events_attach((kd.dir + "/absent").c_str(), &seg), -2);
    EXPECT_EQ(ltc_client_events_attach(kd.key.c_str(), &seg), -6);
    EXPECT_EQ(seg, reinterpret_cast<ltc_events *>(0x1234));
    EXPECT_FALSE(test_segment_exists(kd.key));
    EXPECT_EQ(ltc_client_events_attach(nullptr, &seg), -22);
    EXPECT_EQ(ltc_client_events_attach(kd.key.c_str(), nullptr), -22);

    ltc_events *made = nullptr;
    // Only map creates the segment, and it returns 0 when it does; attach then joins it and sees
    // the pushed event.
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &made), 0);
    const ltc_event e = test_event(0x07000000);
    ASSERT_EQ(ltc_client_events_push(made, &e), 0);
    ASSERT_EQ(ltc_client_events_attach(kd.key.c_str(), &seg), 0);
    ltc_event out{};
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 0), -110);
    EXPECT_TRUE(test_same_event(out, e));
    ltc_client_events_unmap(seg);
    ltc_client_events_unmap(made);
}

// Every reader call returns within its bound, with a clear result, whatever another process does to the segment.
struct reader_jam_case {
    const char *name;
    ts_reader_fault act;
};

// Each case uses a fresh key and segment. All reader calls run in a child limited to 20000 ms, so
// a call stuck on the mutex fails the case instead of hanging the run; return codes 1 to 8 name
// the step that failed.
TEST(EventsBounded, ReadersAreNeverHeldUpByTheMutex)
{
    const reader_jam_case cases[] = {
        {"holds the lock", TS_READER_HOLD},
        {"stopped holding the lock", TS_READER_STOP},
        {"garbage that reads as locked", TS_READER_GARBAGE_LOCKED},
        {"garbage bytes", TS_READER_GARBAGE_FF},
    };
    for (const auto &c : cases) {
        key_dir kd;
        ltc_events *seg = nullptr;
        ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
        const ltc_event newest = test_event(0x08000000);
        ASSERT_EQ(ltc_client_events_push(seg, &newest), 0);
        misbehaving_reader bad;
        ASSERT_TRUE(bad.start(kd.key, c.act)) << c.name;
        const int code = ts_child_run(
            [&] {
                ltc_event out{};
                if (ltc_client_events_wait(seg, &out, 0) != -110 || !test_same_event(out, newest))
                    return 1;
                const int64_t t0 = ts_mono_ms();
                // No push follows, so this 200 ms wait must time out, and the 3000 ms bound
                // catches a wait that sat behind the jammed mutex.
                if (ltc_client_events_wait(seg, &out, 200000) != -110 || !test_same_event(out, newest))
                    return 2;
                if (ts_mono_ms() - t0 > 3000)
                    return 3;
                ltc_event ring[4];
                if (ltc_client_events_read(seg, ring, 4) != 0 || !test_same_event(ring[0], newest))
                    return 4;
                // The client library's calls too.
                ltc_client *client = nullptr;
                if (ltc_client_open(kd.key.c_str(), &client) != 0)
                    return 5;
                int rc = ltc_client_next(client, &out, 200000);
                // Only one event was ever pushed, so newest reports a count of 1.
                if (rc != -ETIMEDOUT || ltc_client_newest(client, ring, 4) != 1 || !test_same_event(ring[0], newest))
                    return 6;
                ltc_client_time at{};
                rc = ltc_client_timecode_at(client, newest.time_us, &at);
                ltc_client_close(&client);
                if (rc != -ENODATA) // one event without a named rate
                    return 7;
                // The 6000 ms bound covers both 200 ms waits and the client calls together.
                return ts_mono_ms() - t0 > 6000 ? 8 : 0;
            },
            20000);
        EXPECT_EQ(code, 0) << c.name;
        ltc_client_events_unmap(seg);
    }
}

TEST(EventsBounded, APushThatNeverEndsIsReportedNotWaitedFor)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    const ltc_event first = test_event(0x09000000);
    ASSERT_EQ(ltc_client_events_push(seg, &first), 0);
    // Entry 0 marked as being written, as by a publisher stopped half-way through a push, or by a hostile writer.
    seg->ring[0].reserved[2] |= 1;
    const int code = ts_child_run(
        [&] {
            // The marker timecode shows that a -16 (EBUSY) result leaves out unchanged.
            ltc_event out = test_event(0xFFFFFFFF);
            ltc_event ring[2];
            int64_t t0 = ts_mono_ms();
            if (ltc_client_events_wait(seg, &out, 0) != -16 || out.timecode != 0xFFFFFFFF)
                return 1;
            if (ltc_client_events_read(seg, ring, 2) != -16)
                return 2;
            if (ltc_client_events_wait(seg, &out, 100000) != -16)
                return 3;
            return ts_mono_ms() - t0 < 3000 ? 0 : 4;
        },
        20000);
    EXPECT_EQ(code, 0);
    // The next push finishes what was left and readers go on.
    const ltc_event second = test_event(0x09000001);
    // The push succeeds despite the odd number and leaves an even one, as the check on
    // LTC_EVENT_SEQ below confirms.
    ASSERT_EQ(ltc_client_events_push(seg, &second), 0);
    ltc_event out{};
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 0), -110);
    EXPECT_TRUE(test_same_event(out, second));
    EXPECT_EQ(LTC_EVENT_SEQ(&out) & 1, 0);
    ltc_client_events_unmap(seg);
}

TEST(EventsSleep, ReturnsAtOnceForANewPushAndOnASignal)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    // With nothing pushed, the segment's number still equals the 0 passed in, so a timeout of 0
    // ends at once with -110.
    EXPECT_EQ(ltc_client_events_sleep(seg, 0, 0), -110);
    const ltc_event e = test_event(0x0A000000);
    ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
    EXPECT_EQ(ltc_client_events_sleep(seg, 0, 5000000), 0) << "the number already differs";
    // A signal ends the sleep with -4, so that a caller can look at its own flags.
    const int code = ts_child_run([&] {
        // The handler does nothing, but it keeps SIGUSR1 from ending the process; sa_flags stays
        // 0, so SA_RESTART is not set.
        struct sigaction sa{};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);
        pid_t self = getpid();
        pid_t sender = fork();
        if (sender == 0) {
            ts_sleep_us(200000);
            kill(self, SIGUSR1);
            _exit(0);
        }
        // Passing the current number means no change is pending, so within 20 s only the signal
        // can end this sleep.
        const int rc = ltc_client_events_sleep(seg, LTC_EVENT_SEQ(&seg->ring[0]), 20000000);
        waitpid(sender, nullptr, 0);
        return rc == -EINTR ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    ltc_client_events_unmap(seg);
}

TEST(EventsReadOnly, AReaderThatMayOnlyReadWaitsAndReads)
{
    // Switching to uid 65534 with setresuid requires root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as user nobody";
    key_dir kd;
    // The directory and the segment mode 0644 let the unprivileged child reach the key and read,
    // but not write.
    chmod(kd.dir.c_str(), 0755);
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0644, -1, &seg, nullptr, 0), 0);
    const ltc_event first = test_event(0x0B000000);
    ASSERT_EQ(ltc_client_events_push(seg, &first), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t reader = fork();
    if (reader == 0) {
        // The group is dropped first, because once the uid is no longer root, setresgid would
        // fail. Exit codes 10 to 14 name the step that failed.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        ltc_events *mine = nullptr;
        if (ltc_client_events_map(kd.key.c_str(), &mine) != 17)
            _exit(11);
        ltc_event out{};
        if (ltc_client_events_wait(mine, &out, 0) != -110 || !test_same_event(out, first))
            _exit(12);
        const ltc_event mine_event = test_event(0x0BADBAD0);
        // Both push forms must refuse with -EPERM on a segment this process may only read.
        if (ltc_client_events_push(mine, &mine_event) != -EPERM || ltc_client_events_try_push(mine, &mine_event) != -EPERM)
            _exit(13);
        ssize_t n = write(ready[1], "r", 1);
        (void)n;
        const int rc = ltc_client_events_wait(mine, &out, 20000000);
        _exit(rc == 0 && out.timecode == 0x0B000001 ? 0 : 14);
    }
    ASSERT_GT(reader, 0);
    // The parent closes its write end, so if the child dies before writing, read returns 0 instead
    // of blocking forever.
    close(ready[1]);
    char c = 0;
    const bool started = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    // If the child never signalled, no second push is made, and the reap below reports its failure
    // status.
    if (started) {
        ts_sleep_us(50000);
        const ltc_event second = test_event(0x0B000001);
        EXPECT_EQ(ltc_client_events_push(seg, &second), 0);
    }
    const int status = ts_child_reap(reader, 10000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ltc_client_events_unmap(seg);
}

} // namespace
