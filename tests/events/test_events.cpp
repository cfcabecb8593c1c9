// Tests of the event channel: layout, map and attach, the ring, waits, publish and the creation window.
#include "events_test_support.h"
#include "ltc_events_private.h"
#include "ltc_health.h"

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

// Has C linkage and returns, for index 0 to 11, the size or offset listed at the same index of the
// cxx array below, as the C side of the build sees it.
extern "C" size_t layout_c_value(int which);

namespace {

TEST(EventsLayout, CAndCxxSeeTheSameLayout)
{
    // The twelve entries follow the order that layout_c_value uses. A mismatch at an index names
    // one field: index 5, for example, is the offset of the mutex in ltc_events.
    const size_t cxx[] = {sizeof(ltc_event),          offsetof(ltc_event, timecode), offsetof(ltc_event, reserved),
                          offsetof(ltc_event, mono_ns), sizeof(ltc_events),            offsetof(ltc_events, mutex),
                          offsetof(ltc_events, cond),  sizeof(ltc_health),            offsetof(ltc_health, level_peak_dbfs),
                          offsetof(ltc_health, chrony_samples), offsetof(ltc_health, user_bits_newest),
                          sizeof(ltc_health_user_bits)};
    // The bound 12 must equal the number of entries in cxx. A new field needs both a new array
    // entry and a larger count.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(layout_c_value(i), cxx[i]) << "field " << i;
}

TEST(EventsClocks, MatchTheSystemClocks)
{
    const int64_t rt_ns = ts_clock_ns(CLOCK_REALTIME);
    const int64_t raw_ns = ts_clock_ns(CLOCK_MONOTONIC_RAW);
    const int64_t now_us = time_now_us();
    const int64_t mono_ns = time_mono_ns();
    // time_now_us is in microseconds, so rt_ns is divided by 1000 before the two are compared,
    // with one second allowed. mono_ns is read after raw_ns, so it may not be below it, and the
    // two may drift apart by at most one second.
    EXPECT_LE(std::llabs(now_us - rt_ns / 1000), 1000000);
    EXPECT_GE(mono_ns, raw_ns);
    EXPECT_LE(mono_ns - raw_ns, 1000000000LL);
}

// Segments of this process, from the kernel's table (creator pid column).
int own_segment_count()
{
    // Each row after the header describes one System V segment, and its fifth column is the
    // creator's pid. If the file cannot be opened, nothing is read and the count is 0.
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key, id, perms, size, cpid;
        fields >> key >> id >> perms >> size >> cpid;
        if (cpid == getpid())
            ++count;
    }
    return count;
}

TEST(EventsMap, CreatesThenAttachesFromAnotherProcess)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    // A first map on a fresh key creates the segment and returns 0. Later maps of the same key
    // attach and return 17.
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    ASSERT_NE(seg, nullptr);
    const ltc_event zero{};
    for (const ltc_event &e : seg->ring)
        ASSERT_TRUE(test_same_event(e, zero));
    shmid_ds ds{};
    // ftok of the key path with project id 77 gives the key at which map made the segment, so
    // shmget with size 0 finds it.
    ASSERT_EQ(shmctl(shmget(ftok(kd.key.c_str(), 77), 0, 0), IPC_STAT, &ds), 0);
    // The finished segment is readable and writable by every user, and its size is exactly one
    // ltc_events.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.shm_segsz, sizeof(ltc_events));

    const ltc_event first = test_event(0x01020304);
    ASSERT_EQ(ltc_client_events_push(seg, &first), 0);
    const ltc_event second = test_event(0x05060708);
    // The child attaches (17), finds the parent's event and pushes its own.
    int child = ts_child_run([&] {
        ltc_events *other = nullptr;
        // Exit codes 1 to 3 name the failing step: the attach, reading the parent's event, or the
        // unmap.
        if (ltc_client_events_map(kd.key.c_str(), &other) != 17)
            return 1;
        if (!test_same_event(other->ring[0], first))
            return 2;
        ltc_client_events_push(other, &second);
        return ltc_client_events_unmap(other) == 0 ? 0 : 3;
    });
    EXPECT_EQ(child, 0);
    // The child's push moved the parent's event down one slot. The ring is newest first, so
    // ring[0] holds second and ring[1] holds first.
    EXPECT_TRUE(test_same_event(seg->ring[0], second));
    EXPECT_TRUE(test_same_event(seg->ring[1], first));

    ltc_events *again = nullptr;
    EXPECT_EQ(ltc_client_events_map(kd.key.c_str(), &again), 17);
    // A second map in the same process is a separate attachment at another address that shows the
    // same memory. Each attachment is unmapped on its own.
    EXPECT_NE(again, seg);
    EXPECT_TRUE(test_same_event(again->ring[0], second));
    EXPECT_EQ(ltc_client_events_unmap(again), 0);
    EXPECT_EQ(ltc_client_events_unmap(seg), 0);
}

TEST(EventsMap, MissingPathFailsWithoutSegment)
{
    key_dir kd;
    const std::string missing = kd.dir + "/absent";
    // The count is taken before the call, so any segment left behind by the failed map would show
    // as a change.
    const int before = own_segment_count();
    // A non-null sentinel shows that a failed map leaves *out untouched rather than writing null
    // into it.
    ltc_events *untouched = reinterpret_cast<ltc_events *>(0x1234);
    EXPECT_EQ(ltc_client_events_map(missing.c_str(), &untouched), -2);
    EXPECT_EQ(untouched, reinterpret_cast<ltc_events *>(0x1234));
    EXPECT_EQ(own_segment_count(), before);
}

TEST(EventsMap, SegmentTooSmallIsRefused)
{
    key_dir kd;
    // A 100-byte segment is created at the key before any map, so map finds a segment much smaller
    // than ltc_events.
    ASSERT_GE(shmget(ftok(kd.key.c_str(), 77), 100, IPC_CREAT | IPC_EXCL | 0666), 0);
    ltc_events *untouched = nullptr;
    // map refuses the undersized segment with -22 instead of attaching to it.
    EXPECT_EQ(ltc_client_events_map(kd.key.c_str(), &untouched), -22);
    EXPECT_EQ(untouched, nullptr);
}

TEST(EventsApi, NullArgumentsAreRejected)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ltc_event e{};
    EXPECT_EQ(ltc_client_events_map(nullptr, &seg), -22);
    EXPECT_EQ(ltc_client_events_map(kd.key.c_str(), nullptr), -22);
    // The map with a null out-pointer must not create the segment as a side effect.
    EXPECT_FALSE(test_segment_exists(kd.key));
    EXPECT_EQ(ltc_client_events_unmap(nullptr), -22);
    EXPECT_EQ(ltc_client_events_push(nullptr, &e), -22);
    EXPECT_EQ(ltc_client_events_publish(nullptr, &e), -22);
    EXPECT_EQ(ltc_client_events_publish(kd.key.c_str(), nullptr), -22);
    EXPECT_EQ(ltc_client_events_wait(nullptr, &e, 0), -22);
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    EXPECT_EQ(ltc_client_events_push(seg, nullptr), -22);
    EXPECT_EQ(ltc_client_events_wait(seg, nullptr, 0), -22);
    e.timecode = 0xDEADBEEF;
    // A negative timeout is rejected, and the event passed in keeps its preset timecode, so it was
    // not written.
    EXPECT_EQ(ltc_client_events_wait(seg, &e, -1), -22);
    EXPECT_EQ(e.timecode, 0xDEADBEEFu);
    ltc_client_events_unmap(seg);
}

using EventsRing = mapped_fixture;

TEST_F(EventsRing, KeepsThe128NewestNewestFirst)
{
    std::vector<ltc_event> pushed;
    // This makes 129 pushes, one more than the ring holds, with timecodes 1 to 129 and times 1001
    // to 1129.
    for (uint32_t i = 1; i <= 129; ++i) {
        pushed.push_back(test_event(i, 1000 + i));
        ASSERT_EQ(ltc_client_events_push(seg, &pushed.back()), 0);
    }
    // Entry k holds timecode 129 - k. So ring[0] is 129, ring[127] is 2, and timecode 1 has been
    // dropped.
    for (int k = 0; k < 128; ++k)
        ASSERT_TRUE(test_same_event(seg->ring[k], pushed[128 - k])) << "entry " << k;
}

TEST_F(EventsRing, PushOfAnEntryOfTheRingCopiesItsValue)
{
    for (uint32_t i = 1; i <= 3; ++i) {
        const ltc_event e = test_event(i);
        ltc_client_events_push(seg, &e);
    }
    // After three pushes, ring[2] is the oldest entry, timecode 1.
    const ltc_event oldest = seg->ring[2];
    // The source is a slot that this very push shifts. The value must be read before entries move,
    // so ring[0] ends up with timecode 1.
    ASSERT_EQ(ltc_client_events_push(seg, &seg->ring[2]), 0);
    EXPECT_TRUE(test_same_event(seg->ring[0], oldest));
}

using EventsWait = mapped_fixture;

TEST_F(EventsWait, TimeoutZeroReturnsEntryZeroAtOnce)
{
    // out starts non-zero, so the check below proves that the wait overwrote it.
    ltc_event out = test_event(0xFFFFFFFF);
    const int64_t start = ts_mono_ms();
    // With timeout 0 the wait returns -110 at once, the same result as a timeout that ran out, and
    // still copies ring[0]. On a fresh segment that is the all-zero event.
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 0), -110);
    EXPECT_TRUE(test_same_event(out, ltc_event{}));

    const ltc_event a = test_event(0x11), b = test_event(0x22);
    ltc_client_events_push(seg, &a);
    ltc_client_events_push(seg, &b);
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 0), -110);
    EXPECT_TRUE(test_same_event(out, b));
    EXPECT_LT(ts_mono_ms() - start, 2000);
}

TEST_F(EventsWait, TimesOutAfterItsTimeout)
{
    const ltc_event newest = test_event(0x33);
    ltc_client_events_push(seg, &newest);
    ltc_event out{};
    const int64_t start_us = time_now_us();
    // The timeout is in microseconds, so 2500000 is 2.5 seconds. No push comes, so the wait runs
    // to its deadline and hands back the newest event.
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 2500000), -110);
    const int64_t elapsed_us = time_now_us() - start_us;
    EXPECT_TRUE(test_same_event(out, newest));
    EXPECT_GE(elapsed_us, 2500000 - 2000); // the deadline is on the wall clock, as the elapsed time here
    // Up to 1.5 seconds of lateness is allowed for scheduling.
    EXPECT_LT(elapsed_us, 2500000 + 1500000);
}

// Pushes from this process until every child has ended; returns the children's exit codes.
std::vector<int> push_until_children_end(ltc_events *seg, const std::vector<pid_t> &children, uint32_t timecode)
{
    // -1 marks a child that has not been reaped yet.
    std::vector<int> codes(children.size(), -1);
    size_t left = children.size();
    const int64_t deadline = ts_mono_ms() + 15000;
    while (left > 0 && ts_mono_ms() < deadline) {
        // A fresh push every 5 ms covers a child that was not yet waiting when an earlier push
        // happened, since a single push could be missed.
        const ltc_event e = test_event(timecode);
        ltc_client_events_push(seg, &e);
        for (size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            if (codes[i] == -1 && waitpid(children[i], &status, WNOHANG) == children[i]) {
                // A child ended by a signal rather than by exit gets code 100.
                codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
                --left;
            }
        }
        ts_sleep_us(5000);
    }
    for (size_t i = 0; i < children.size(); ++i)
        if (codes[i] == -1) {
            kill(children[i], SIGKILL);
            waitpid(children[i], nullptr, 0);
        }
    return codes;
}

TEST_F(EventsWait, WokenByAPushInAnotherProcess)
{
    // Three reader processes with a long timeout; each must come back woken, holding a pushed record.
    std::vector<pid_t> readers;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            ltc_events *mine = nullptr;
            // Each reader attaches to the fixture's segment, so map must return 17. The exit codes
            // mean: 1, the attach failed; 2, the wait did not return 0; 3, the wrong timecode.
            if (ltc_client_events_map(kd.key.c_str(), &mine) != 17)
                _exit(1);
            ltc_event out{};
            // 20000000 microseconds is 20 seconds, longer than the 15-second push loop, so only a
            // wake-up can bring the result 0.
            int rc = ltc_client_events_wait(mine, &out, 20000000);
            _exit(rc != 0 ? 2 : out.timecode != 0x00C0FFEE ? 3 : 0);
        }
        ASSERT_GT(pid, 0);
        readers.push_back(pid);
    }
    for (int code : push_until_children_end(seg, readers, 0x00C0FFEE))
        EXPECT_EQ(code, 0);
}

TEST_F(EventsWait, WokenEvenWhenThePushKeepsTheWord)
{
    // Every record has the same time_us and facts; the wait must still tell each push from the last.
    const int64_t fixed = 0x0000000100000000LL;
    // This record is pushed before the fork, so the reader's starting ring[0] already carries the
    // same time as every later push. Only the timecode changes, from 1 to 2.
    const ltc_event before = test_event(0x1, fixed);
    ltc_client_events_push(seg, &before);
    pid_t pid = fork();
    if (pid == 0) {
        ltc_events *mine = nullptr;
        ltc_client_events_map(kd.key.c_str(), &mine);
        ltc_event out{};
        int rc = ltc_client_events_wait(mine, &out, 20000000);
        _exit(rc != 0 ? 2 : out.timecode != 0x2 ? 3 : 0);
    }
    ASSERT_GT(pid, 0);
    std::vector<int> codes;
    const int64_t deadline = ts_mono_ms() + 15000;
    int status = 0;
    // waitpid returns 0 while the reader still runs. The loop pushes every 5 ms until the reader
    // exits or 15 seconds pass.
    while (waitpid(pid, &status, WNOHANG) == 0 && ts_mono_ms() < deadline) {
        const ltc_event e = test_event(0x2, fixed);
        ltc_client_events_push(seg, &e);
        ts_sleep_us(5000);
    }
    // Past the deadline the reader is killed and reaped before the test fails, so no process
    // outlives the test.
    if (ts_mono_ms() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "reader never woke";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EventsWait, DirectConditionWaitersAreStillWoken)
{
    // A foreign reader that sleeps on the condition itself, as programs outside this module may do.
    pid_t pid = fork();
    if (pid == 0) {
        ltc_events *mine = nullptr;
        ltc_client_events_map(kd.key.c_str(), &mine);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        // The deadline is on CLOCK_REALTIME and 20 seconds ahead, matching the wall-clock deadline
        // of the module's own wait.
        deadline.tv_sec += 20;
        pthread_mutex_lock(&mine->mutex);
        // The reader sleeps on the shared condition itself, so a push must signal that condition.
        // The reader then reads ring[0] while still holding the mutex. A timeout gives a nonzero
        // rc and exit 2.
        int rc = pthread_cond_timedwait(&mine->cond, &mine->mutex, &deadline);
        uint32_t tc = mine->ring[0].timecode;
        pthread_mutex_unlock(&mine->mutex);
        _exit(rc != 0 ? 2 : tc != 0xC0 ? 3 : 0);
    }
    ASSERT_GT(pid, 0);
    for (int code : push_until_children_end(seg, {pid}, 0xC0))
        EXPECT_EQ(code, 0);
}

TEST(EventsPublish, OnlyIntoASegmentThatExists)
{
    key_dir kd;
    const ltc_event e1 = test_event(0x0A), e2 = test_event(0x0B);
    // Publish never creates the key path, so an absent path gives -2.
    EXPECT_EQ(ltc_client_events_publish((kd.dir + "/absent").c_str(), &e1), -2);

    // For an existing path with no segment, publish also returns -2 and stores nothing, yet a
    // segment now exists at the key. The map below attaches to it with 17 and finds ring[0] empty.
    EXPECT_EQ(ltc_client_events_publish(kd.key.c_str(), &e1), -2);
    ASSERT_TRUE(test_segment_exists(kd.key));
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 17);
    EXPECT_TRUE(test_same_event(seg->ring[0], ltc_event{}));

    // From another process, into the existing segment.
    EXPECT_EQ(ts_child_run([&] { return ltc_client_events_publish(kd.key.c_str(), &e2) == 0 ? 0 : 1; }), 0);
    // The child's publish went into the parent's segment. ring[1] is still empty, which shows e1
    // was never stored.
    EXPECT_TRUE(test_same_event(seg->ring[0], e2));
    EXPECT_TRUE(test_same_event(seg->ring[1], ltc_event{}));
    ltc_client_events_unmap(seg);
}

// Makes a segment as a creator would before its initialisation is done, filled with junk.
int make_half_made_segment(const std::string &path)
{
    // IPC_EXCL with mode 0700 gives a segment that exists but is closed to other users. The
    // creator in AttachWaitsForALiveCreator later opens it by setting 0666.
    int id = shmget(ftok(path.c_str(), 77), sizeof(ltc_events), IPC_CREAT | IPC_EXCL | 0700);
    if (id < 0)
        return 1;
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1))
        return 2;
    // Every byte, mutex and condition included, is set to 0xAB, so nothing in the segment is
    // usable until it is initialised.
    std::memset(addr, 0xAB, sizeof(ltc_events));
    return 0;
}

TEST(EventsCreation, ACreatorThatDiedIsReplaced)
{
    key_dir kd;
    // The child exits right after making the segment, so its creator is gone when map looks.
    ASSERT_EQ(ts_child_run([&] { return make_half_made_segment(kd.key); }), 0);
    ltc_events *seg = nullptr;
    // map replaces the half-made segment and reports 0, as for a fresh creation. The zeroed first
    // and last ring entries show that none of the junk survived.
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    EXPECT_TRUE(test_same_event(seg->ring[0], ltc_event{}));
    EXPECT_TRUE(test_same_event(seg->ring[127], ltc_event{}));
    const ltc_event e = test_event(0x44);
    EXPECT_EQ(ltc_client_events_push(seg, &e), 0);
    ltc_event out{};
    // A push followed by a zero-timeout wait works, so the mutex and condition were initialised
    // afresh.
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 0), -110);
    EXPECT_TRUE(test_same_event(out, e));
    ltc_client_events_unmap(seg);
}

TEST(EventsCreation, AttachWaitsForALiveCreator)
{
    key_dir kd;
    // The ready pipe tells the parent that the half-made segment exists. The finish pipe keeps the
    // creator alive until the parent has mapped.
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const ltc_event marker = test_event(0x55);
    pid_t creator = fork();
    if (creator == 0) {
        // The creator's own steps, slowed down: create, initialise, and only later open the segment to others.
        if (make_half_made_segment(kd.key) != 0)
            _exit(1);
        // n adds this write and the later read, one byte each, so exit 0 needs n == 2.
        ssize_t n = write(ready[1], "c", 1);
        // For 200 ms the segment stays half-made, so the parent's map meets it mid-creation.
        ts_sleep_us(200000);
        int id = shmget(ftok(kd.key.c_str(), 77), 0, 0);
        auto *seg = static_cast<ltc_events *>(shmat(id, nullptr, 0));
        ltc_events_initialise(seg);
        seg->ring[0] = marker;
        shmid_ds ds{};
        shmctl(id, IPC_STAT, &ds);
        // Opening the mode to 0666 comes only after initialisation and the marker.
        ds.shm_perm.mode = 0666;
        shmctl(id, IPC_SET, &ds);
        char c;
        n += read(finish[0], &c, 1);
        _exit(n == 2 ? 0 : 3);
    }
    ASSERT_GT(creator, 0);
    char c = 0;
    // This blocks until the segment exists, so map starts while the segment is still half-made.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ltc_events *seg = nullptr;
    // map waits for the live creator and then attaches with 17, finding the marker written before
    // the mode was opened.
    EXPECT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 17);
    ASSERT_NE(seg, nullptr);
    EXPECT_TRUE(test_same_event(seg->ring[0], marker));
    ASSERT_EQ(write(finish[1], "f", 1), 1);
    int status = ts_child_reap(creator, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ltc_client_events_unmap(seg);
    for (int fd : {ready[0], ready[1], finish[0], finish[1]})
        close(fd);
}

TEST(EventsCreation, ACreatorThatNeverFinishesMakesTheMapFail)
{
    key_dir kd;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t creator = fork();
    if (creator == 0) {
        if (make_half_made_segment(kd.key) != 0)
            _exit(1);
        ssize_t n = write(ready[1], "c", 1);
        (void)n;
        // The creator pauses forever, so it stays alive and never initialises or opens the
        // segment.
        pause();
        _exit(0);
    }
    ASSERT_GT(creator, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ltc_events *seg = nullptr;
    // map gives up with -11 and leaves seg null, rather than replacing a segment whose creator is
    // alive.
    EXPECT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), -11);
    EXPECT_EQ(seg, nullptr);
    // pause never returns on its own, so the creator has to be killed.
    kill(creator, SIGKILL);
    waitpid(creator, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

} // namespace
