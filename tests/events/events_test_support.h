// Helpers for tests that use the event channel across processes: key directories, events, the segment's kernel record.
// Children with deadlines, clocks and the misbehaving reader are the test support library's (test_support.h).
#pragma once

#include "ltc_events.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

// Whether two records carry the same event; the push number (reserved[2..3]) is the ring's, not the event's.
inline bool test_same_event(const ltc_event &a, const ltc_event &b)
{
    return a.time_us == b.time_us && a.timecode == b.timecode && a.mono_ns == b.mono_ns && a.reserved[0] == b.reserved[0] &&
           a.reserved[1] == b.reserved[1];
}

// A temporary directory with one key file; removes the key's segment and the files at the end.
struct key_dir {
    std::string dir;
    std::string key;

    key_dir()
    {
        if (ts_tempdir_make(&dir) != 0)
            return;
        key = dir + "/key";
        ts_file_write(key, "");
    }
    ~key_dir()
    {
        ts_segment_remove(key);
        ts_tempdir_remove(dir);
    }
    key_dir(const key_dir &) = delete;
    key_dir &operator=(const key_dir &) = delete;
};

// A fixture with a segment of its own, mapped as a reader maps it and unmapped (and removed, with its key) after the test.
struct mapped_fixture : ::testing::Test {
    key_dir kd;
    ltc_events *seg = nullptr;
    void SetUp() override { ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0); }
    void TearDown() override
    {
        if (seg != nullptr)
            ltc_client_events_unmap(seg);
    }
};

inline ltc_event test_event(uint32_t timecode, int64_t time_us = 0)
{
    ltc_event e{};
    e.time_us = time_us != 0 ? time_us : time_now_us();
    e.timecode = timecode;
    e.reserved[0] = static_cast<uint8_t>(timecode);
    e.reserved[1] = 0x5A;
    e.reserved[3] = 0xA5; // the push replaces the push number with its own
    e.mono_ns = time_mono_ns();
    return e;
}


// The id of the segment keyed by path, or -1.
inline int test_segment_id(const std::string &path)
{
    key_t key = ftok(path.c_str(), 77);
    return key == -1 ? -1 : shmget(key, 0, 0);
}

inline bool test_segment_exists(const std::string &path)
{
    return test_segment_id(path) >= 0;
}

// The kernel's record of the segment keyed by path; false when there is none.
inline bool test_segment_stat(const std::string &path, shmid_ds *ds)
{
    const int id = test_segment_id(path);
    return id >= 0 && shmctl(id, IPC_STAT, ds) == 0;
}

// A misbehaving reader (test_support.h) that is killed at the end of the scope that started it.
struct misbehaving_reader {
    ts_proc proc;

    // Starts it on the segment keyed by path; true once the damage is done (or the lock held). A held lock stays held.
    bool start(const std::string &path, ts_reader_fault fault) { return ts_reader_start(&proc, path, fault, -1) == 0; }
    ~misbehaving_reader() { ts_proc_stop(&proc); }
};
