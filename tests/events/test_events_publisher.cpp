// Tests of the publisher's calls: which segments map_publisher uses, replaces or refuses, its modes and groups, and removal.
#include "events_test_support.h"

#include <sys/stat.h>

#include <vector>

namespace {

// Used as both uid and gid for every unprivileged run below.
constexpr uid_t nobody = 65534;

// Runs fn in a child under the given uid and gid (real, effective and saved); the child's exit status is fn's result.
template <typename Fn>
int run_as(uid_t uid, gid_t gid, Fn fn)
{
    return ts_child_run([&] {
        // The group is changed first, because once the uid drops from root the process can no
        // longer change its group ids. A failure of either gives exit status 90.
        if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            return 90;
        return fn();
    });
}

// A key directory that other users may reach.
struct open_key_dir : key_dir {
    // Mode 0755 lets other users search the directory, so a process with another uid can reach the
    // key path.
    open_key_dir() { chmod(dir.c_str(), 0755); }
};

std::string note_of(const char *why)
{
    // Copies the C string so that std::string::find can search it.
    return std::string(why);
}

TEST(EventsPublisher, CreatesWithTheModeAndGroupAskedFor)
{
    key_dir kd;
    // why starts non-empty, so the check below shows that a successful map clears it.
    char why[256] = "stale";
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0640, 1234, &seg, why, sizeof why), 0);
    EXPECT_STREQ(why, "");
    shmid_ds ds{};
    ASSERT_TRUE(test_segment_stat(kd.key, &ds));
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
    EXPECT_EQ(ds.shm_perm.gid, 1234u);
    // The creator uid is this process's effective uid.
    EXPECT_EQ(ds.shm_perm.cuid, geteuid());
    EXPECT_EQ(ds.shm_segsz, sizeof(ltc_events));
    const ltc_event e = test_event(0x01000000);
    EXPECT_EQ(ltc_client_events_try_push(seg, &e), 0);
    ltc_client_events_unmap(seg);

    // A later map of its own segment keeps the events and brings mode and group to the new settings; gid -1 keeps it.
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0775, -1, &seg, why, sizeof why), 17);
    EXPECT_STREQ(why, "");
    EXPECT_TRUE(test_same_event(seg->ring[0], e));
    ASSERT_TRUE(test_segment_stat(kd.key, &ds));
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0664u) << "execute bits are dropped";
    EXPECT_EQ(ds.shm_perm.gid, 1234u);
    ltc_client_events_unmap(seg);
}

TEST(EventsPublisher, RejectsBadArguments)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    char why[64];
    EXPECT_EQ(ltc_client_events_map_publisher(nullptr, 0666, -1, &seg, why, sizeof why), -22);
    EXPECT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, nullptr, why, sizeof why), -22);
    // A mode with bits above 0777 and a mode of -1 are both rejected. Among negative gids, only -1
    // is accepted.
    EXPECT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 01000, -1, &seg, why, sizeof why), -22);
    EXPECT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), -1, -1, &seg, why, sizeof why), -22);
    EXPECT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -2, &seg, why, sizeof why), -22);
    EXPECT_EQ(ltc_client_events_map_publisher((kd.dir + "/absent").c_str(), 0666, -1, &seg, why, sizeof why), -2);
    // None of the failed calls wrote seg or created a segment.
    EXPECT_EQ(seg, nullptr);
    EXPECT_FALSE(test_segment_exists(kd.key));
    // A null why is allowed.
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    ltc_client_events_unmap(seg);
}

// Segments of this user that this module did not make as it makes them: each is removed and made afresh.
struct own_damage_case {
    const char *name;
    // The size given to the bare shmget, used only when zero_filled is set.
    size_t size;
    ts_reader_fault act; // applied after the segment was initialised by a normal map
    bool zero_filled;            // made by a bare shmget instead, never initialised
    // A piece of text that the why note must contain for this case.
    const char *expected_note;
};

TEST(EventsPublisher, ReplacesItsOwnSegmentWhenItIsNotUsable)
{
    // The wrong-size and zero-filled cases never start a reader, so their act is unused. The other
    // cases are first initialised by a normal map and then spoiled by a reader process.
    const own_damage_case cases[] = {
        {"too small", 100, TS_READER_HOLD, true, "has the wrong size"},
        {"too large", 8192, TS_READER_HOLD, true, "has the wrong size"},
        {"zero-filled", sizeof(ltc_events), TS_READER_HOLD, true, "did not initialise"},
        {"garbage bytes in the mutex", sizeof(ltc_events), TS_READER_GARBAGE_FF, false,
         "has a damaged mutex"},
        {"garbage that reads as locked", sizeof(ltc_events), TS_READER_GARBAGE_LOCKED, false,
         "nobody released"},
        {"mutex held by a stopped reader", sizeof(ltc_events), TS_READER_STOP, false,
         "nobody released"},
    };
    for (const auto &c : cases) {
        key_dir kd;
        misbehaving_reader bad;
        ltc_events *old = nullptr;
        if (c.zero_filled) {
            ASSERT_GE(shmget(ftok(kd.key.c_str(), 77), c.size, IPC_CREAT | IPC_EXCL | 0666), 0) << c.name;
        } else {
            ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &old), 0) << c.name;
            // old stays attached, so the test can later check that this attachment sees the
            // removal.
            ASSERT_TRUE(bad.start(kd.key, c.act)) << c.name;
        }
        // The old id is kept so the replacement can be told apart by its new id.
        const int old_id = test_segment_id(kd.key);

        char why[512] = "";
        ltc_events *seg = nullptr;
        const int64_t start = ts_mono_ms();
        ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0660, -1, &seg, why, sizeof why), 0) << c.name;
        // Replacement, including the detection of a jammed mutex, must finish within 5 seconds.
        EXPECT_LT(ts_mono_ms() - start, 5000) << c.name;
        EXPECT_NE(test_segment_id(kd.key), old_id) << c.name;
        // The note names the reason for the replacement and also reports the removed key.
        EXPECT_NE(note_of(why).find(c.expected_note), std::string::npos) << c.name << ": " << why;
        EXPECT_NE(note_of(why).find("removed shared segment key 0x"), std::string::npos) << c.name << ": " << why;
        // The fresh segment works.
        const ltc_event e = test_event(0x02000000);
        EXPECT_EQ(ltc_client_events_try_push(seg, &e), 0) << c.name;
        EXPECT_TRUE(test_same_event(seg->ring[0], e)) << c.name;
        ltc_client_events_unmap(seg);
        if (old != nullptr) {
            ltc_event out{};
            // A zero-timeout wait on the old attachment returns -43, not the timeout result,
            // because its segment was removed.
            EXPECT_EQ(ltc_client_events_wait(old, &out, 0), -43) << c.name << ": the old attachment sees the removal";
            ltc_client_events_unmap(old);
        }
        ts_proc_stop(&bad.proc);
    }
}

// A segment made at the key by another, unprivileged user, who keeps it attached.
struct foreign_segment {
    // owner stays -1 until make forks, and the destructor only kills a real pid.
    pid_t owner = -1;

    bool make(const std::string &path, uid_t uid, int mode)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        owner = fork();
        if (owner == 0) {
            close(ready[0]);
            // The uid is also used as the gid, and the gid is changed first, as in run_as.
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(1);
            const int id = shmget(ftok(path.c_str(), 77), sizeof(ltc_events), IPC_CREAT | IPC_EXCL | mode);
            // Staying attached keeps the segment in use by another process for the whole test.
            if (id < 0 || shmat(id, nullptr, 0) == reinterpret_cast<void *>(-1))
                _exit(2);
            ssize_t n = write(ready[1], "f", 1);
            (void)n;
            for (;;)
                pause();
        }
        // Closing the parent's write end makes the read return 0 if the child exits without
        // writing. make then returns false instead of blocking.
        close(ready[1]);
        char c = 0;
        const bool ok = owner > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return ok;
    }
    ~foreign_segment()
    {
        // The owner never exits on its own, so it is killed and reaped here.
        if (owner > 0) {
            kill(owner, SIGKILL);
            waitpid(owner, nullptr, 0);
        }
    }
};

TEST(EventsPublisher, RootReplacesASegmentMadeByAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a segment as user nobody";
    // Each mode, from owner-only to world-writable, is handled the same way.
    for (int mode : {0600, 0644, 0666}) {
        open_key_dir kd;
        foreign_segment foreign;
        ASSERT_TRUE(foreign.make(kd.key, nobody, mode)) << std::oct << mode;
        const int old_id = test_segment_id(kd.key);
        char why[512] = "";
        ltc_events *seg = nullptr;
        ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0644, -1, &seg, why, sizeof why), 0) << std::oct << mode;
        char expected[128];
        // The expected note gives the old segment's owner and creator uid and its mode in four
        // octal digits.
        std::snprintf(expected, sizeof expected, "owner uid %u, creator uid %u, mode %04o, 3160 bytes): it was not created by",
                      nobody, nobody, mode);
        EXPECT_NE(note_of(why).find(expected), std::string::npos) << why;
        shmid_ds ds{};
        ASSERT_TRUE(test_segment_stat(kd.key, &ds));
        EXPECT_NE(test_segment_id(kd.key), old_id);
        // The new segment is created and owned by root and has the mode asked for.
        EXPECT_EQ(ds.shm_perm.cuid, 0u);
        EXPECT_EQ(ds.shm_perm.uid, 0u);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
        ltc_client_events_unmap(seg);
    }
}

TEST(EventsPublisher, AnUnprivilegedPublisherRefusesAnotherUsersSegment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two unprivileged users";
    open_key_dir kd;
    foreign_segment foreign;
    ASSERT_TRUE(foreign.make(kd.key, 1234, 0644));
    const int id = test_segment_id(kd.key);
    // The publisher runs as nobody; it reports through a pipe what it got.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const int code = run_as(nobody, nobody, [&] {
        char why[512] = "";
        ltc_events *seg = reinterpret_cast<ltc_events *>(0x1234);
        // The sentinel in seg shows that a refused map leaves *out as it was.
        const int rc = ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, why, sizeof why);
        // why goes back through the pipe, because the child's memory does not reach the parent.
        ssize_t n = write(out[1], why, std::strlen(why));
        (void)n;
        return rc == -EPERM && seg == reinterpret_cast<ltc_events *>(0x1234) ? 0 : 1;
    });
    // run_as returns the child's exit status, so the child has ended, and the read sees its whole
    // note or end of file.
    close(out[1]);
    char why[513] = "";
    // At most 512 bytes are read, leaving room for the terminator. A failed read gives an empty
    // string.
    const ssize_t n = read(out[0], why, sizeof why - 1);
    close(out[0]);
    why[n > 0 ? n : 0] = '\0';
    EXPECT_EQ(code, 0);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "refusing shared segment key 0x%08x (id %d, owner uid 1234, creator uid 1234, mode 0644, 3160 bytes)",
                  static_cast<unsigned>(ftok(kd.key.c_str(), 77)), id);
    EXPECT_NE(note_of(why).find(expected), std::string::npos) << why;
    EXPECT_NE(note_of(why).find("ipcrm -m " + std::to_string(id)), std::string::npos) << why;
    // A refused segment stays in place with the same id.
    EXPECT_EQ(test_segment_id(kd.key), id) << "the segment stays";
}

TEST(EventsPublisher, ASegmentOfRootIsUsedByAnUnprivilegedPublisher)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the segment and to act as nobody";
    open_key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    const ltc_event e = test_event(0x03000000);
    ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
    const int id = test_segment_id(kd.key);
    EXPECT_EQ(run_as(nobody, nobody, [&] {
                  ltc_events *mine = nullptr;
                  // It may not change root's mode, so it asks for the mode the segment has.
                  const int rc = ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &mine, nullptr, 0);
                  // The unprivileged publisher attaches to root's segment with 17, neither
                  // replacing nor refusing it. The id check below confirms this.
                  if (rc != 17)
                      return 1;
                  return test_same_event(mine->ring[0], e) ? 0 : 2;
              }),
              0);
    EXPECT_EQ(test_segment_id(kd.key), id);
    ltc_client_events_unmap(seg);
}

TEST(EventsRemove, WakesWaitersAndTheNextMapMakesAFreshSegment)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    const ltc_event e = test_event(0x04000000);
    ASSERT_EQ(ltc_client_events_push(seg, &e), 0);

    // Readers in other processes wait with a long timeout; each reports how long after the removal its wait returned -43.
    constexpr int readers = 3;
    std::vector<pid_t> pids;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    for (int i = 0; i < readers; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            ltc_events *mine = nullptr;
            // Each reader writes its byte only after attaching with 17, so the three bytes tell
            // the parent that all readers have mapped.
            if (ltc_client_events_map(kd.key.c_str(), &mine) != 17)
                _exit(1);
            ssize_t n = write(ready[1], "r", 1);
            (void)n;
            ltc_event out{};
            const int rc = ltc_client_events_wait(mine, &out, 20000000);
            // Exit 0 only if the 20-second wait ended with the removal result.
            _exit(rc == -EIDRM ? 0 : 2);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (int i = 0; i < readers; ++i) {
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
    }
    close(ready[0]);
    close(ready[1]);
    // The three bytes show the readers have mapped, not that they are asleep. This pause covers
    // the gap.
    ts_sleep_us(100000); // let them fall asleep
    const int64_t removed_at = ts_mono_ms();
    EXPECT_EQ(ltc_client_events_remove(seg), 0);
    for (pid_t pid : pids) {
        const int status = ts_child_reap(pid, 10000);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // Woken by the removal itself, well before their 1-second look at the segment.
    EXPECT_LT(ts_mono_ms() - removed_at, 600);
    // The key is now free, so the next map_publisher creates a new segment, returning 0 with an
    // empty ring.
    EXPECT_FALSE(test_segment_exists(kd.key));

    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    EXPECT_TRUE(test_same_event(seg->ring[0], ltc_event{}));
    ltc_client_events_unmap(seg);
}

TEST(EventsRemove, ASegmentRemovedFromOutsideIsNoticedWithinASecond)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    pid_t remover = fork();
    if (remover == 0) {
        ts_sleep_us(200000);
        ts_segment_remove(kd.key); // as ipcrm does: no wake-up
        _exit(0);
    }
    ASSERT_GT(remover, 0);
    ltc_event out{};
    const int64_t start = ts_mono_ms();
    // The wait must end with -43 well before its 20-second timeout, although the removal sends no
    // wake-up.
    EXPECT_EQ(ltc_client_events_wait(seg, &out, 20000000), -43);
    EXPECT_LT(ts_mono_ms() - start, 5000);
    ts_child_reap(remover, 5000);
    ltc_client_events_unmap(seg);
}

TEST(EventsRemove, RejectsHandlesItDidNotMake)
{
    EXPECT_EQ(ltc_client_events_remove(nullptr), -22);
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    // A second attachment made behind the module's back.
    auto *other = static_cast<ltc_events *>(shmat(test_segment_id(kd.key), nullptr, 0));
    // shmat reports failure as (void *)-1, not null.
    ASSERT_NE(other, reinterpret_cast<void *>(-1));
    // remove accepts only handles made by the module's own map. This raw attachment gets -22, and
    // the segment remains.
    EXPECT_EQ(ltc_client_events_remove(other), -22);
    EXPECT_TRUE(test_segment_exists(kd.key));
    ltc_client_events_unmap(seg);
}

// Every call that takes the mutex returns within its bound, with a clear result, whatever a reader does to it.
struct jammed_case {
    const char *name;
    ts_reader_fault act;
    int expected; // of push, try_push and publish
};

TEST(EventsBounded, PushesReturnInTimeWhateverAReaderDoesToTheMutex)
{
    // Three ways of looking locked give -EBUSY. Bytes that do not form a usable mutex give
    // -ENOTRECOVERABLE.
    const jammed_case cases[] = {
        {"holds the lock", TS_READER_HOLD, -EBUSY},
        {"stopped holding the lock", TS_READER_STOP, -EBUSY},
        {"garbage that reads as locked", TS_READER_GARBAGE_LOCKED, -EBUSY},
        {"garbage bytes", TS_READER_GARBAGE_FF, -ENOTRECOVERABLE},
    };
    for (const auto &c : cases) {
        key_dir kd;
        ltc_events *seg = nullptr;
        ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
        const ltc_event before = test_event(0x05000000);
        // before is pushed while the mutex is still sound, and ring[0] must still hold it after
        // the jammed calls.
        ASSERT_EQ(ltc_client_events_push(seg, &before), 0);
        misbehaving_reader bad;
        ASSERT_TRUE(bad.start(kd.key, c.act)) << c.name;
        // In a child, so that a call that never returns fails the case instead of hanging the run.
        const int code = ts_child_run(
            [&] {
                // The child inherits this process's attachment through fork, so it uses seg
                // directly.
                const ltc_event e = test_event(0x06000000);
                int64_t t0 = ts_mono_ms();
                if (ltc_client_events_try_push(seg, &e) != c.expected)
                    return 1;
                if (ts_mono_ms() - t0 > 100)
                    return 2; // try_push never waits
                t0 = ts_mono_ms();
                if (ltc_client_events_push(seg, &e) != c.expected)
                    return 3;
                // push may wait, but it must give up within 3 seconds.
                if (ts_mono_ms() - t0 > 3000)
                    return 4;
                if (ltc_client_events_publish(kd.key.c_str(), &e) != c.expected)
                    return 6; // a publish that did not push says so
                return test_same_event(seg->ring[0], before) ? 0 : 5; // the ring is untouched
            },
            20000);
        EXPECT_EQ(code, 0) << c.name;
        ltc_client_events_unmap(seg);
    }
}

} // namespace

namespace {

TEST(EventsRemove, APushIntoARemovedSegmentSaysSo)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    const ltc_event e = test_event(0x0C000000);
    ASSERT_EQ(ltc_client_events_try_push(seg, &e), 0);
    ts_segment_remove(kd.key); // as ipcrm does
    // A push looks at the removal at most once a second: one says so within a few seconds, and every later one.
    int rc = 0;
    const int64_t until = ts_mono_ms() + 10000;
    // try_push keeps returning 0 until the removal is noticed. The loop retries every 20 ms for up
    // to 10 seconds.
    while ((rc = ltc_client_events_try_push(seg, &e)) == 0 && ts_mono_ms() < until)
        ts_sleep_us(20000);
    EXPECT_EQ(rc, -EIDRM);
    // Once noticed, the removal is reported by every later try_push, push and check.
    EXPECT_EQ(ltc_client_events_try_push(seg, &e), -EIDRM);
    EXPECT_EQ(ltc_client_events_push(seg, &e), -EIDRM);
    EXPECT_EQ(ltc_client_events_check(seg), -EIDRM);
    ltc_client_events_unmap(seg);
}

TEST(EventsRemove, ARemovalByThisProcessShowsAtOnceOnItsOtherAttachments)
{
    key_dir kd;
    ltc_events *seg = nullptr, *other = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &other), 17);
    const ltc_event e = test_event(0x0D000000);
    ASSERT_EQ(ltc_client_events_push(other, &e), 0);
    ASSERT_EQ(ltc_client_events_remove(seg), 0);
    // Removal through seg is seen at once on the other attachment in this process, without waiting
    // for the periodic check.
    EXPECT_EQ(ltc_client_events_push(other, &e), -EIDRM) << "no second needs to pass";
    ltc_client_events_unmap(other);
}

} // namespace
