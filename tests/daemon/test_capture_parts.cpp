// Tests of the capture loop's parts in this process: the publishing backlog, the repeat filter of the log, the share
// lock and group, and the health reporting's ways out (systemd's notification socket, the metrics text, the status line).
#include "health_report.h"
#include "log.h"
#include "ltc_events.h"
#include "metrics.h"
#include "notify.h"
#include "publish.h"
#include "repeat.h"
#include "share.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <atomic>
#include <thread>

namespace {

// A segment of the test's own, removed at the end.
class Backlog : public ::testing::Test {
protected:
    std::string dir, share;
    ltc_events *seg = nullptr;
    publish_backlog b;

    void SetUp() override
    {
        ASSERT_EQ(ts_tempdir_make(&dir), 0);
        share = dir + "/share";
        ASSERT_EQ(ts_file_write(share, ""), 0);
        ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
        publish_init(&b);
    }

    void TearDown() override
    {
        if (seg)
            ltc_client_events_unmap(seg);
        ts_segment_remove(share);
        ts_tempdir_remove(dir);
    }

    static ltc_event event(uint32_t word)
    {
        ltc_event e{};
        e.time_us = 1000 + word;
        e.timecode = word;
        return e;
    }
};

// While another thread holds the mutex nothing is pushed and the flush says since when; once it is free every waiting event
// goes in, oldest first.
TEST_F(Backlog, WaitsForAFreeMutexAndKeepsTheOrder)
{
    std::atomic<int> phase{0};
    std::thread holder([&] {
        pthread_mutex_lock(&seg->mutex);
        phase = 1;
        while (phase != 2)
            std::this_thread::yield();
        pthread_mutex_unlock(&seg->mutex);
        phase = 3;
    });
    while (phase != 1)
        std::this_thread::yield();
    for (uint32_t w = 1; w <= 5; w++) {
        ltc_event e = event(w);
        ASSERT_EQ(publish_add(&b, &e), 0);
    }
    EXPECT_EQ(publish_flush(&b, seg, 111), -EBUSY);
    EXPECT_EQ(publish_flush(&b, seg, 222), -EBUSY);
    EXPECT_EQ(b.blocked_since, 111) << "the first refusal counts";
    EXPECT_EQ(b.count, 5u);
    EXPECT_EQ(seg->ring[0].time_us, 0) << "pushed while the mutex was held";
    phase = 2;
    while (phase != 3)
        std::this_thread::yield();
    holder.join();
    EXPECT_EQ(publish_flush(&b, seg, 333), 0);
    EXPECT_EQ(b.count, 0u);
    EXPECT_EQ(b.blocked_since, 0);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(seg->ring[k].timecode, (uint32_t)(5 - k));
}

// A full backlog drops its oldest events, counts them and says so; what stays goes out in order.
TEST_F(Backlog, DropsTheOldestWhenFull)
{
    for (uint32_t w = 1; w <= PUBLISH_BACKLOG_MAX + 6; w++) {
        ltc_event e = event(w);
        EXPECT_EQ(publish_add(&b, &e), w <= PUBLISH_BACKLOG_MAX ? 0 : -ENOBUFS);
    }
    EXPECT_EQ(b.count, (unsigned)PUBLISH_BACKLOG_MAX);
    EXPECT_EQ(b.dropped, 6u);
    EXPECT_EQ(publish_flush(&b, nullptr, 1), -ENODEV);
    EXPECT_EQ(publish_flush(&b, seg, 1), 0);
    EXPECT_EQ(seg->ring[0].timecode, (uint32_t)PUBLISH_BACKLOG_MAX + 6);
    EXPECT_EQ(seg->ring[127].timecode, (uint32_t)PUBLISH_BACKLOG_MAX + 6 - 127);
    EXPECT_EQ(publish_add(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(publish_flush(nullptr, seg, 1), -EINVAL);
}

// A mutex overwritten with garbage fails the push with an error other than busy, and the event stays queued.
TEST_F(Backlog, ReportsABrokenMutex)
{
    memset(&seg->mutex, 0xff, sizeof seg->mutex);
    ltc_event e = event(1);
    ASSERT_EQ(publish_add(&b, &e), 0);
    int r = publish_flush(&b, seg, 1);
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -EBUSY);
    EXPECT_EQ(b.count, 1u);
}

// A line repeated within a minute is counted, not logged; after a minute its count comes before it; a flush reports what is
// pending and forgets every line.
TEST(RepeatFilter, CountsRepeatsAndReportsThem)
{
    std::string dir;
    ASSERT_EQ(ts_tempdir_make(&dir), 0);
    const std::string path = dir + "/log";
    ASSERT_EQ(log_start(path.c_str(), 86400), 0);
    repeat_filter f;
    repeat_init(&f);
    const int64_t s = 1000000000;
    EXPECT_EQ(repeat_print(&f, 1 * s, 1, "device %s failed", "a"), 1);
    EXPECT_EQ(repeat_print(&f, 2 * s, 0, "other line"), 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(repeat_print(&f, (3 + i) * s, 1, "device %s failed", "a"), 0);
    EXPECT_EQ(repeat_print(&f, 3 * s, 0, "device %s failed", "a"), 1) << "another mark is another line";
    EXPECT_EQ(repeat_print(&f, 30 * s, 0, "other line"), 0);
    EXPECT_EQ(repeat_print(&f, 62 * s, 1, "device %s failed", "a"), 1) << "a minute later the line is logged again";
    repeat_flush(&f);
    EXPECT_EQ(repeat_print(&f, 64 * s, 0, "other line"), 1) << "a flush forgets the lines";
    EXPECT_EQ(repeat_print(nullptr, 0, 0, "x"), -EINVAL);
    log_stop();
    std::string text;
    ASSERT_EQ(ts_file_read(path, &text), 0);
    std::vector<std::string> messages;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        messages.push_back(text.substr(pos, 2) + text.substr(pos + 28, nl - pos - 28));
        pos = nl + 1;
    }
    const std::vector<std::string> want = {
        "! device a failed",
        "  other line",
        "  device a failed",
        "! previous line repeated 4 times: device a failed",
        "! device a failed",
        "  previous line repeated 1 times: other line",
        "  other line",
    };
    EXPECT_EQ(messages, want);
    ts_tempdir_remove(dir);
}

// One lock per key file: a second take (another open, as by a second daemon) is refused until the first is released, also
// through another path to the same file.
TEST(ShareLock, OneHolderPerKeyFile)
{
    std::string dir;
    ASSERT_EQ(ts_tempdir_make(&dir), 0);
    const std::string key = dir + "/key", link = dir + "/link";
    ASSERT_EQ(ts_file_write(key, ""), 0);
    ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
    int a = -1, b = -1;
    ASSERT_EQ(share_lock_take(key.c_str(), &a), 0);
    EXPECT_GE(a, 0);
    EXPECT_EQ(share_lock_take(link.c_str(), &b), -EWOULDBLOCK);
    EXPECT_EQ(b, -1);
    share_lock_release(&a);
    EXPECT_EQ(a, -1);
    share_lock_release(&a); // harmless
    EXPECT_EQ(share_lock_take(link.c_str(), &b), 0);
    share_lock_release(&b);
    EXPECT_EQ(share_lock_take((dir + "/missing").c_str(), &b), -ENOENT);
    EXPECT_EQ(share_lock_take(nullptr, &b), -EINVAL);
    ts_tempdir_remove(dir);
}

TEST(ShareGroup, NamesAndNumbers)
{
    struct {
        const char *text;
        int result;
        int gid;
    } cases[] = {
        {"", 0, -1}, {"0", 0, 0}, {"root", 0, 0}, {"4242", 0, 4242}, {"no-such-group-ambrel", -ENOENT, 7},
        {"12x", -EINVAL, 7}, {"99999999999", -EINVAL, 7},
    };
    for (const auto &c : cases) {
        int gid = 7;
        EXPECT_EQ(share_group_resolve(c.text, &gid), c.result) << c.text;
        EXPECT_EQ(gid, c.gid) << c.text;
    }
    EXPECT_EQ(share_group_resolve(nullptr, nullptr), -EINVAL);
}

// systemd's notification protocol: a datagram to $NOTIFY_SOCKET, a path or an abstract name written with '@'; nothing
// without the variable; a name that is neither refused.
TEST(Notify, SendsToAPathOrAnAbstractSocket)
{
    std::string dir;
    ASSERT_EQ(ts_tempdir_make(&dir), 0);
    const std::string names[] = {dir + "/notify", "@ambrel-test-notify-" + std::to_string(getpid())};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.c_str(), name.size());
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        const socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));
        ASSERT_EQ(bind(fd, (const sockaddr *)&addr, len), 0);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(notify_wanted());
        EXPECT_EQ(notify_send("READY=1\nSTATUS=x"), 0);
        char buf[64] = "";
        EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 16);
        EXPECT_STREQ(buf, "READY=1\nSTATUS=x");
        close(fd);
    }
    setenv("NOTIFY_SOCKET", "relative/name", 1);
    EXPECT_EQ(notify_send("READY=1"), -EINVAL);
    setenv("NOTIFY_SOCKET", (dir + "/nobody").c_str(), 1);
    EXPECT_EQ(notify_send("READY=1"), -ENOENT) << "nobody listens there";
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(notify_wanted());
    EXPECT_EQ(notify_send("READY=1"), 1);
    ts_tempdir_remove(dir);
}

// The metrics text: label values escaped as the format asks, unknown figures as NaN, counters ending in _total; the status
// line for systemd, locked and not.
TEST(HealthText, MetricsAndStatus)
{
    ltc_health h{};
    h.online = 1;
    h.rate = TIMECODE_RATE_29_97;
    h.drop_frame = 1;
    h.timecode = 0x10000102;
    h.last_frame_age_us = 20000;
    h.level_peak_dbfs = -9.5;
    h.level_rms_dbfs = h.snr_db = h.card_ppm = h.jitter_us = NAN;
    h.ltc_speed_ppm = 1.25;
    h.frames_missed = 7;
    char text[4096];
    const int n = metrics_format(&h, "/run/a\"b\\c\nd", text, sizeof text);
    ASSERT_GT(n, 0);
    const std::string t(text, (size_t)n);
    EXPECT_NE(t.find("ambrel_frames_missed_total{share=\"/run/a\\\"b\\\\c\\nd\"} 7\n"), std::string::npos) << t;
    EXPECT_NE(t.find("# TYPE ambrel_frames_missed_total counter\n"), std::string::npos);
    EXPECT_NE(t.find("ambrel_level_rms_dbfs{share=\"/run/a\\\"b\\\\c\\nd\"} NaN\n"), std::string::npos);
    EXPECT_NE(t.find("ambrel_ltc_speed_ppm{share=\"/run/a\\\"b\\\\c\\nd\"} 1.25\n"), std::string::npos);
    EXPECT_NE(t.find("ambrel_frame_rate_fps{share=\"/run/a\\\"b\\\\c\\nd\"} 29.97002997\n"), std::string::npos);
    EXPECT_EQ(metrics_format(&h, "/x", text, 100), -ENOSPC);

    char status[256];
    health_status_text(&h, status, sizeof status);
    EXPECT_STREQ(status, "10:00:01;02 29.97 fps, locked, level -9.5 dBFS, 7 frames lost");
    h.online = 0;
    h.last_frame_age_us = 3000000;
    health_status_text(&h, status, sizeof status);
    EXPECT_STREQ(status, "no lock (last 10:00:01;02 29.97 fps, 3 s ago), level -9.5 dBFS, 7 frames lost");
    h.last_frame_age_us = -1;
    h.level_peak_dbfs = NAN;
    health_status_text(&h, status, sizeof status);
    EXPECT_STREQ(status, "no lock (no LTC yet), level -");
}

} // namespace
