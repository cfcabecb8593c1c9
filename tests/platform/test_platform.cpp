// Tests of the platform module's bounded writes and relative futex waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform.h"

namespace {

struct Pipe {
    int r = -1, w = -1;
    explicit Pipe(int size = 0)
    {
        int p[2];
        if (pipe(p) == 0) {
            r = p[0];
            w = p[1];
            if (size > 0)
                fcntl(w, F_SETPIPE_SZ, size);
        }
    }
    ~Pipe()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
};

TEST(PlatformWrite, AllBytesIntoAReadPipe)
{
    Pipe p;
    ASSERT_GE(p.r, 0);
    std::string data(300000, 'd');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        ssize_t n;
        while ((n = read(p.r, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    size_t written = 0;
    int rc = platform_write_all_until(p.w, data.data(), data.size(), platform_mono_ns() + 20000000000LL, &written);
    close(p.w);
    p.w = -1;
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(got, data);
}

// A pipe nobody reads takes what fits and then the deadline ends the write; the count says how much went in.
TEST(PlatformWrite, DeadlineEndsAWriteToAFullPipe)
{
    Pipe p(4096);
    ASSERT_GE(p.r, 0);
    std::string data(20000, 'x');
    size_t written = 12345;
    int64_t t0 = platform_mono_ns();
    int rc = platform_write_all_until(p.w, data.data(), data.size(), t0 + 100000000, &written);
    int64_t took = platform_mono_ns() - t0;
    EXPECT_EQ(rc, -ETIMEDOUT);
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, 4096u);
    EXPECT_GE(took, 95000000);
    EXPECT_LT(took, 5000000000LL);
    // Past its deadline a write still takes the room there is at once.
    Pipe q;
    ASSERT_GE(q.r, 0);
    EXPECT_EQ(platform_write_all_until(q.w, "now", 3, t0, &written), 0);
    EXPECT_EQ(written, 3u);
}

TEST(PlatformWrite, ErrorsComeBackWithTheirErrno)
{
    // A reader that has gone: EPIPE (SIGPIPE ignored here, as a daemon's writer thread blocks it).
    Pipe p;
    ASSERT_GE(p.r, 0);
    close(p.r);
    p.r = -1;
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    size_t written = 1;
    EXPECT_EQ(platform_write_all_until(p.w, "abc", 3, platform_mono_ns() + 1000000000, &written), -EPIPE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(platform_write_all(p.w, "abc", 3), -EPIPE);
    sigaction(SIGPIPE, &old, nullptr);

    // Without a deadline a full non-blocking descriptor reports EAGAIN rather than spinning.
    Pipe full(4096);
    ASSERT_GE(full.r, 0);
    fcntl(full.w, F_SETFL, O_NONBLOCK);
    std::string data(10000, 'y');
    EXPECT_EQ(platform_write_all_until(full.w, data.data(), data.size(), -1, &written), -EAGAIN);
    EXPECT_EQ(written, 4096u);

    EXPECT_EQ(platform_write_all(-1, "abc", 3), -EBADF);
}

TEST(PlatformFutex, RelativeWaits)
{
    alignas(4) uint32_t word = 1;
    EXPECT_EQ(platform_futex_wait_for(&word, 2, 1000000000, 0), -EAGAIN); // the word already differs
    int64_t t0 = platform_mono_ns();
    EXPECT_EQ(platform_futex_wait_for(&word, 1, 20000000, 0), -ETIMEDOUT);
    EXPECT_GE(platform_mono_ns() - t0, 19000000);
    EXPECT_EQ(platform_futex_wait_for(nullptr, 1, 0, 0), -EINVAL);

    // A wake ends a sleeping waiter's wait.
    std::atomic<pid_t> tid{0};
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        tid = gettid();
        rc = platform_futex_wait_for(&word, 1, 10000000000LL, 0);
    });
    auto in_futex = [&] { // the waiter's thread is inside the futex call
        std::string text;
        std::ifstream("/proc/self/task/" + std::to_string(tid.load()) + "/syscall") >> text;
        return text == std::to_string(SYS_futex);
    };
    int64_t give_up = platform_mono_ns() + 5000000000LL;
    while ((tid == 0 || !in_futex()) && platform_mono_ns() < give_up)
        std::this_thread::yield();
    std::atomic_ref<uint32_t>(word).store(0);
    EXPECT_EQ(platform_futex_wake(&word, INT32_MAX, 0), 1);
    waiter.join();
    EXPECT_EQ(rc, 0);
}

} // namespace
