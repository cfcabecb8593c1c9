// Helpers for tests that use the event channel across processes: key files, segment cleanup, children with deadlines.
#pragma once

#include "ltc_events.h"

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

inline int64_t test_mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void test_sleep_us(long us)
{
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// Whether two records carry the same event; the push number (reserved[2..3]) is the ring's, not the event's.
inline bool test_same_event(const ltc_event &a, const ltc_event &b)
{
    return a.time_us == b.time_us && a.timecode == b.timecode && a.mono_ns == b.mono_ns && a.reserved[0] == b.reserved[0] &&
           a.reserved[1] == b.reserved[1];
}

// Removes the segment keyed by path, if there is one.
inline void test_remove_segment(const std::string &path)
{
    key_t key = ftok(path.c_str(), 77);
    if (key == -1)
        return;
    int id = shmget(key, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

inline bool test_segment_exists(const std::string &path)
{
    key_t key = ftok(path.c_str(), 77);
    return key != -1 && shmget(key, 0, 0) >= 0;
}

// Waits for a child up to timeout_ms; on expiry kills it and returns -1, otherwise its raw wait status.
inline int test_wait_child(pid_t pid, int64_t timeout_ms)
{
    const int64_t deadline = test_mono_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r == -1 && errno != EINTR)
            return -1;
        if (test_mono_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        test_sleep_us(1000);
    }
}

// Runs fn in a child process; the child's exit status is fn's result. Returns -1 when it did not end in time.
template <typename Fn>
int test_run_child(Fn fn, int64_t timeout_ms = 10000)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    if (pid < 0)
        return -1;
    int status = test_wait_child(pid, timeout_ms);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A temporary directory with one key file; removes the key's segment and the files at the end.
struct key_dir {
    std::string dir;
    std::string key;

    key_dir()
    {
        char tmpl[] = "/tmp/ltc_events_test_XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr)
            return;
        dir = made;
        key = dir + "/key";
        int fd = open(key.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            close(fd);
    }
    ~key_dir()
    {
        test_remove_segment(key);
        unlink(key.c_str());
        rmdir(dir.c_str());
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

// The kernel's record of the segment keyed by path; false when there is none.
inline bool test_segment_stat(const std::string &path, shmid_ds *ds)
{
    const int id = test_segment_id(path);
    return id >= 0 && shmctl(id, IPC_STAT, ds) == 0;
}

// A process that misbehaves on a segment the way a hostile or unlucky local reader can. It runs until stopped.
struct misbehaving_reader {
    pid_t pid = -1;

    enum class act {
        hold_lock,       // takes the mutex and sleeps holding it
        hold_and_stop,   // takes the mutex, then stops itself with SIGSTOP (as in a debugger)
        garbage_bytes,   // fills the mutex with 0xFF bytes and sleeps
        garbage_locked,  // writes its own pid into the mutex's lock word, as if it held it, and sleeps
    };

    // Starts it on the segment keyed by path; returns once the damage is done (or the lock held).
    bool start(const std::string &path, act what)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            auto *seg = static_cast<ltc_events *>(shmat(test_segment_id(path), nullptr, 0));
            if (seg == reinterpret_cast<void *>(-1))
                _exit(1);
            switch (what) {
            case act::hold_lock:
            case act::hold_and_stop:
                pthread_mutex_lock(&seg->mutex);
                break;
            case act::garbage_bytes:
                std::memset(static_cast<void *>(&seg->mutex), 0xFF, sizeof seg->mutex);
                break;
            case act::garbage_locked: {
                const uint32_t me = static_cast<uint32_t>(getpid());
                std::memcpy(static_cast<void *>(&seg->mutex), &me, sizeof me);
                break;
            }
            }
            ssize_t n = write(ready[1], "r", 1);
            (void)n;
            if (what == act::hold_and_stop)
                raise(SIGSTOP);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (ok && what == act::hold_and_stop) {
            // Wait until it is really stopped.
            int status = 0;
            ok = waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
        }
        return ok;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~misbehaving_reader() { stop(); }
};
