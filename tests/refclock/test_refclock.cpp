// Tests of the reference clock for chrony: zones and day placement (against the C library), the agreement rule, and the
// samples a refclock sends to a socket of the test's own.
#include "libltc_ref.h"
#include "log.h"
#include "refclock.h"
#include "refclock_rules.h"
#include "zone.h"
#include "test_support.h"
#include "timecode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <ctime>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int64_t s_ns = 1000000000LL;

// UTC nanoseconds of a civil UTC time, by the C library.
int64_t utc(int y, int mo, int d, int h, int mi, int s, int64_t frac_ns = 0)
{
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm)) * s_ns + frac_ns;
}

std::string hex8(uint32_t w)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%.8X", w);
    return buf;
}

// ---- zones against the C library ----

// Sets TZ for the C library's reference conversion and restores it when done. No log writer runs in these tests, so no other
// thread converts local time meanwhile.
class ZoneVsLibc {
public:
    explicit ZoneVsLibc(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (tz)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ~ZoneVsLibc()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static long libc_offset(int64_t t)
    {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        localtime_r(&tt, &tm);
        return tm.tm_gmtoff;
    }

private:
    bool had_ = false;
    std::string old_;
};

// Checks a zone against the C library from the start of from_year to 2200 at irregular steps, and on both sides of every
// change of offset (the second found by bisection): the offset in force, and that the local time of day the C library reads
// at an instant is placed on that very instant (the nearest of the instants that local time names, however the offset
// changes around it).
void expect_zone_matches_libc(const zone_rules *zone, const std::string &what, int from_year)
{
    const int64_t from = utc(from_year, 1, 1, 0, 0, 0) / s_ns, to = utc(2200, 1, 1, 0, 0, 0) / s_ns;
    const int64_t step = 3 * 86400 + 3607;
    const int64_t fraction_ns = 250000000;
    int mismatches = 0, transitions = 0;
    auto matches = [&](int64_t t) {
        const time_t tt = static_cast<time_t>(t);
        struct tm tm;
        localtime_r(&tt, &tm);
        const int64_t tod_ns = ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * s_ns + fraction_ns;
        int64_t placed = -1;
        const int rc = refclock_place_day(tod_ns, t * s_ns + fraction_ns, zone, &placed);
        if (zone_offset(zone, t) == tm.tm_gmtoff && rc == 0 && placed == t * s_ns + fraction_ns)
            return true;
        ADD_FAILURE() << what << ": at " << t << " the offset is " << zone_offset(zone, t) << " (the C library says "
                      << tm.tm_gmtoff << "), and local " << tm.tm_hour << ":" << tm.tm_min << ":" << tm.tm_sec
                      << " is placed with result " << rc << " at " << (placed - fraction_ns) / s_ns;
        mismatches++;
        return false;
    };
    long prev = ZoneVsLibc::libc_offset(from);
    for (int64_t t = from + step; t < to && mismatches < 5; t += step) {
        const long now = ZoneVsLibc::libc_offset(t);
        matches(t);
        if (now != prev) {
            // Bisect to the first second of the new offset and compare both sides of it.
            int64_t lo = t - step, hi = t;
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                (ZoneVsLibc::libc_offset(mid) == prev ? lo : hi) = mid;
            }
            transitions++;
            matches(lo) && matches(hi);
        }
        prev = now;
    }
    EXPECT_EQ(mismatches, 0) << what << " (" << transitions << " transitions seen)";
}

class RefclockZoneFile : public ::testing::TestWithParam<const char *> {};

TEST_P(RefclockZoneFile, OffsetsAndPlacementMatchTheCLibrary)
{
    const char *name = GetParam();
    zone_rules *zone = nullptr;
    ASSERT_EQ(zone_load(&zone, name, nullptr), 0) << name;
    ASSERT_NE(zone, nullptr);
    {
        ZoneVsLibc tz(strcmp(name, "localtime") == 0 ? nullptr : name);
        expect_zone_matches_libc(zone, name, 1901); // glibc 2.36 reads the tables of some zones differently in 1900
    }
    EXPECT_EQ(zone_destroy(&zone), 0);
    EXPECT_EQ(zone, nullptr);
    EXPECT_EQ(zone_destroy(&zone), 0);
}

// Northern and southern daylight time, transitions past 24 h (Jerusalem) and below 0 (Nuuk), daylight time in winter (Dublin),
// offsets with minutes (Kolkata, Chatham, St Johns, Tehran), a zone that skipped a whole day (Apia), fixed offsets.
INSTANTIATE_TEST_SUITE_P(Zones, RefclockZoneFile,
                         ::testing::Values("UTC", "localtime", "Europe/Berlin", "America/New_York", "Australia/Sydney",
                                           "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Chatham", "America/St_Johns",
                                           "Europe/Dublin", "Africa/Casablanca", "Antarctica/Troll", "America/Nuuk",
                                           "Asia/Jerusalem", "Pacific/Apia", "America/Santiago", "Europe/Moscow",
                                           "Pacific/Kiritimati", "Etc/GMT+5", "Pacific/Auckland", "Asia/Tehran"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '/' || c == '+' || c == '-')
                                     c = '_';
                             return n;
                         });

TEST(RefclockZones, RefusalsAreLoggedAndLeaveNoZone)
{
    std::string dir;
    ASSERT_EQ(ts_tempdir_make(&dir), 0);
    const std::string log_path = dir + "/zones.log";
    ASSERT_EQ(log_start(log_path.c_str(), 86400), 0);
    const char *names[] = {"", "Nowhere/City", "../../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe//Berlin",
                           "Europe/", "zone.tab", "Europe", "right/Europe/Berlin"};
    for (const char *name : names) {
        zone_rules *zone = reinterpret_cast<zone_rules *>(&dir); // must come back null
        EXPECT_EQ(zone_load(&zone, name, nullptr), -EINVAL) << name;
        EXPECT_EQ(zone, nullptr) << name;
    }
    EXPECT_EQ(zone_load(nullptr, "UTC", nullptr), -EINVAL);
    log_stop();
    std::string text;
    ts_file_read(log_path, &text);
    for (const char *name : names)
        EXPECT_NE(text.find(std::string("\"") + name + "\""), std::string::npos) << "no line names \"" << name << "\":\n" << text;
    EXPECT_NE(text.find("unknown time zone \"Nowhere/City\": open/read /usr/share/zoneinfo/Nowhere/City failed (No such file"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"right/Europe/Berlin\": /usr/share/zoneinfo/right/Europe/Berlin is not a TZif zone file"),
              std::string::npos)
        << text;
    ts_tempdir_remove(dir);
}

// ---- day placement ----

struct place_case {
    const char *zone;
    int64_t system_ns;
    int64_t tod_ns;
    int result;
    int64_t utc_ns;
};

TEST(RefclockPlacement, NearestDayAroundMidnightAndDaylightSaving)
{
    const int64_t h = 3600 * s_ns, m = 60 * s_ns;
    const place_case cases[] = {
        // UTC, both sides of midnight: the label of the next day's first frame and the previous day's last one.
        {"UTC", utc(2026, 6, 15, 23, 59, 59, 990000000), 20000000, 0, utc(2026, 6, 16, 0, 0, 0, 20000000)},
        {"UTC", utc(2026, 6, 16, 0, 0, 0, 10000000), 24 * h - 20000000, 0, utc(2026, 6, 15, 23, 59, 59, 980000000)},
        {"UTC", utc(2026, 6, 16, 12, 0, 0), 23 * h + 59 * m, 0, utc(2026, 6, 16, 23, 59, 0)},
        {"UTC", utc(2026, 6, 16, 12, 2, 0), 1 * m, 0, utc(2026, 6, 17, 0, 1, 0)},
        {"UTC", utc(2026, 12, 31, 23, 59, 59, 500000000), 24 * h + 500000000, 0, utc(2027, 1, 1, 0, 0, 0, 500000000)},
        {"UTC", utc(2026, 1, 1, 0, 0, 0, 500000000), -1 * s_ns, 0, utc(2025, 12, 31, 23, 59, 59)}, // tod below 0
        // Europe/Berlin, local midnight in summer (UTC+2).
        {"Europe/Berlin", utc(2026, 6, 30, 21, 59, 59, 990000000), 20000000, 0, utc(2026, 6, 30, 22, 0, 0, 20000000)},
        {"Europe/Berlin", utc(2026, 6, 30, 22, 0, 0, 10000000), 24 * h - 20000000, 0, utc(2026, 6, 30, 21, 59, 59, 980000000)},
        // Spring forward, 2026-03-29 01:00 UTC: 02:00 CET becomes 03:00 CEST.
        {"Europe/Berlin", utc(2026, 3, 29, 0, 59, 59, 990000000), 3 * h + 10000000, 0, utc(2026, 3, 29, 1, 0, 0, 10000000)},
        {"Europe/Berlin", utc(2026, 3, 29, 1, 0, 0, 10000000), 2 * h - 10000000, 0, utc(2026, 3, 29, 0, 59, 59, 990000000)},
        {"Europe/Berlin", utc(2026, 3, 29, 1, 0, 0), 2 * h + 30 * m, -ERANGE, 0}, // 02:30 does not exist that day
        // Fall back, 2026-10-25 01:00 UTC: 02:30 happens twice; the one nearer the system clock wins.
        {"Europe/Berlin", utc(2026, 10, 25, 0, 29, 0), 2 * h + 30 * m, 0, utc(2026, 10, 25, 0, 30, 0)},
        {"Europe/Berlin", utc(2026, 10, 25, 1, 31, 0), 2 * h + 30 * m, 0, utc(2026, 10, 25, 1, 30, 0)},
        {"Europe/Berlin", utc(2026, 10, 25, 0, 59, 59, 990000000), 2 * h + 20000000, 0, utc(2026, 10, 25, 1, 0, 0, 20000000)},
        // Australia/Sydney, end of daylight time 2026-04-04 16:00 UTC (03:00 AEDT becomes 02:00 AEST).
        {"Australia/Sydney", utc(2026, 4, 4, 15, 30, 0), 2 * h + 30 * m, 0, utc(2026, 4, 4, 15, 30, 0)},
        {"Australia/Sydney", utc(2026, 4, 4, 16, 30, 0), 2 * h + 30 * m, 0, utc(2026, 4, 4, 16, 30, 0)},
        {"Australia/Sydney", utc(2026, 10, 3, 16, 0, 0), 2 * h + 30 * m, -ERANGE, 0}, // the gap on 2026-10-04
    };
    for (const auto &c : cases) {
        zone_rules *zone = nullptr;
        ASSERT_EQ(zone_load(&zone, c.zone, nullptr), 0);
        int64_t placed = -1;
        EXPECT_EQ(refclock_place_day(c.tod_ns, c.system_ns, zone, &placed), c.result)
            << c.zone << " tod " << c.tod_ns << " near " << c.system_ns;
        if (c.result == 0) {
            EXPECT_EQ(placed, c.utc_ns) << c.zone << " tod " << c.tod_ns << " near " << c.system_ns << ": off by "
                                        << (placed - c.utc_ns) / 1e9 << " s";
        }
        zone_destroy(&zone);
    }
    EXPECT_EQ(refclock_place_day(0, 0, nullptr, nullptr), -EINVAL);
}

// ---- the agreement rule ----

TEST(RefclockAgreement, ThreeFramesInStep)
{
    const int64_t ms = 1000000;
    struct agree_case {
        const char *what;
        unsigned rate;
        uint32_t words[3];
        int64_t mono_ms[3]; // milliseconds; fractions matter only through the tolerance
        int verdict;
    };
    const agree_case cases[] = {
        {"in step", LTC_RATE_25, {0x12000001, 0x12000002, 0x12000003}, {1000, 1040, 1080}, REFCLOCK_AGREE},
        {"jitter within an eighth of a frame", LTC_RATE_25, {0x12000001, 0x12000002, 0x12000003}, {1000, 1044, 1083}, REFCLOCK_AGREE},
        {"one frame late by 6 ms", LTC_RATE_25, {0x12000001, 0x12000002, 0x12000003}, {1000, 1046, 1080}, REFCLOCK_IRREGULAR},
        {"both intervals long, together too long", LTC_RATE_25, {0x12000001, 0x12000002, 0x12000003}, {1000, 1043, 1086}, REFCLOCK_IRREGULAR},
        {"a missing frame", LTC_RATE_25, {0x12000001, 0x12000003, 0x12000004}, {1000, 1080, 1120}, REFCLOCK_JUMP},
        {"a repeated frame", LTC_RATE_25, {0x12000001, 0x12000001, 0x12000002}, {1000, 1040, 1080}, REFCLOCK_JUMP},
        {"backwards", LTC_RATE_25, {0x12000003, 0x12000002, 0x12000001}, {1000, 1040, 1080}, REFCLOCK_JUMP},
        {"midnight", LTC_RATE_25, {0x23595923, 0x23595924, 0x00000000}, {1000, 1040, 1080}, REFCLOCK_AGREE},
        {"second at 24 fps", LTC_RATE_24, {0x12000022, 0x12000023, 0x12000100}, {1000, 1042, 1083}, REFCLOCK_AGREE},
        {"frame 24 at 24 fps", LTC_RATE_24, {0x12000023, 0x12000024, 0x12000100}, {1000, 1042, 1083}, REFCLOCK_BAD_LABEL},
        {"drop-frame minute", LTC_RATE_29_97, {0x00005928, 0x00005929, 0x00010002}, {1000, 1033, 1067}, REFCLOCK_AGREE},
        {"the same labels counted at 30", LTC_RATE_30, {0x00005928, 0x00005929, 0x00010002}, {1000, 1033, 1067}, REFCLOCK_JUMP},
        {"30 fps minute", LTC_RATE_30, {0x00005928, 0x00005929, 0x00010000}, {1000, 1033, 1067}, REFCLOCK_AGREE},
        {"25 fps labels arriving at 30 fps", LTC_RATE_25, {0x12000001, 0x12000002, 0x12000003}, {1000, 1033, 1067}, REFCLOCK_IRREGULAR},
    };
    for (const auto &c : cases) {
        int64_t mono[3] = {c.mono_ms[0] * ms, c.mono_ms[1] * ms, c.mono_ms[2] * ms};
        EXPECT_EQ(refclock_agree(c.words, mono, c.rate), c.verdict) << c.what;
    }
    EXPECT_EQ(refclock_tolerance_ns(LTC_RATE_25), 5 * ms);
}

// ---- a refclock feeding a socket of the test's own ----

// Time-of-day LTC as the daemon publishes it: the first frame's last bit arrives at first_end_ns on the system clock, each next
// one a frame period later; each event is stamped then plus a chosen error, on both clocks. Labels are counted by libltc.
struct tod_feed {
    uint32_t word;
    int fps = 25;
    bool drop = false;
    unsigned rate = LTC_RATE_25;
    bool facts = true;
    int64_t first_end_ns = 0;
    int64_t k = 0;

    int64_t end_ns() const
    {
        int64_t num = drop ? 30000 : fps, den = drop ? 1001 : 1;
        return first_end_ns + static_cast<int64_t>(static_cast<__int128>(k) * den * s_ns / num);
    }
    ltc_event next(int64_t stamp_error_us = 0)
    {
        ltc_event e;
        memset(&e, 0, sizeof e);
        int64_t end = end_ns();
        e.time_us = end / 1000 + stamp_error_us;
        e.mono_ns = end - 1700000000LL * s_ns + stamp_error_us * 1000; // any monotonic origin
        e.timecode = word;
        if (facts) {
            e.reserved[0] = static_cast<uint8_t>(rate);
            e.reserved[1] = LTC_FACTS_PRESENT | (drop ? LTC_FACTS_DROP_FRAME : 0);
        }
        skip();
        return e;
    }
    void skip()
    {
        word = libltc_next_label(word, fps, drop);
        k++;
    }
};

// When the last bit of the frame labelled word (not drop-frame) arrives, on the day that starts at midnight_ns.
int64_t label_end_ns(int64_t midnight_ns, uint32_t word, int fps)
{
    auto field = [word](int shift) { return static_cast<int64_t>((word >> (shift + 4)) & 0xF) * 10 + ((word >> shift) & 0xF); };
    return midnight_ns + (field(24) * 3600 + field(16) * 60 + field(8)) * s_ns + (field(0) + 1) * s_ns / fps;
}

struct received {
    int64_t tv_sec, tv_usec;
    double offset;
    int32_t pulse, leap, pad;
    uint8_t magic[4];
};

class RefclockFeed : public ::testing::Test {
protected:
    std::string dir, sock_path, log_path;
    int listener = -1;
    bool drain = true;            // read the socket after every event, as chrony does
    std::vector<received> inbox;  // samples read so far and not yet taken by receive()
    refclock *rc = nullptr;
    bool log_running = false;
    std::map<int64_t, double> expected; // sample time (time_us) -> the offset its sample must carry

    void SetUp() override
    {
        ASSERT_EQ(ts_tempdir_make(&dir), 0);
        sock_path = dir + "/chrony.sock";
        log_path = dir + "/refclock.log";
        log_set_stderr(0);
        ASSERT_EQ(log_start(log_path.c_str(), 86400), 0);
        log_running = true;
    }

    void TearDown() override
    {
        refclock_destroy(&rc);
        stop_listening();
        if (log_running)
            log_stop();
        log_set_stderr(1);
        ts_tempdir_remove(dir);
    }

    // Plays chrony: binds the SOCK path.
    void listen()
    {
        listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        struct sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, sock_path.c_str());
        ASSERT_EQ(bind(listener, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
    }

    // Closes the socket; unlink false leaves its file behind, as a chronyd that was killed does.
    void stop_listening(bool unlink_file = true)
    {
        if (listener >= 0)
            close(listener);
        listener = -1;
        if (unlink_file)
            unlink(sock_path.c_str());
    }

    void make(const char *zone = "UTC", double offset_s = 0, unsigned rates = (1u << LTC_RATE_24) | (1u << LTC_RATE_25) |
                                                                              (1u << LTC_RATE_30))
    {
        refclock_settings s = {sock_path.c_str(), zone, offset_s, rates};
        ASSERT_EQ(refclock_create(&rc, &s), 0);
    }

    // Feeds one event and notes the offset its sample must carry, should it send one: true time minus the stamp.
    void feed(tod_feed &f, int64_t ahead_ns, int64_t stamp_error_us = 0)
    {
        int64_t end = f.end_ns();
        ltc_event e = f.next(stamp_error_us);
        expected[e.time_us] = static_cast<double>(ahead_ns + end - e.time_us * 1000) / 1e9;
        refclock_event(rc, &e);
        if (drain && listener >= 0)
            read_socket();
    }

    // Every sample received since the last call, each checked to be one 40-byte datagram.
    std::vector<received> receive()
    {
        if (listener >= 0)
            read_socket();
        std::vector<received> out;
        out.swap(inbox);
        return out;
    }

    void read_socket()
    {
        std::vector<received> &out = inbox;
        unsigned char buf[128];
        for (;;) {
            ssize_t n = recv(listener, buf, sizeof buf, 0);
            if (n < 0)
                break;
            EXPECT_EQ(n, 40) << "a SOCK sample is 40 bytes";
            received r;
            memcpy(&r.tv_sec, buf, 8);
            memcpy(&r.tv_usec, buf + 8, 8);
            memcpy(&r.offset, buf + 16, 8);
            memcpy(&r.pulse, buf + 24, 4);
            memcpy(&r.leap, buf + 28, 4);
            memcpy(&r.pad, buf + 32, 4);
            memcpy(r.magic, buf + 36, 4);
            out.push_back(r);
        }
    }

    // Checks each sample against the offset noted for its time; returns the times of the samples, in order.
    std::vector<int64_t> check(const std::vector<received> &samples)
    {
        std::vector<int64_t> times;
        for (const auto &s : samples) {
            const uint8_t magic[4] = {0x4B, 0x43, 0x4F, 0x53}; // 0x534f434b in native (little-endian) order
            EXPECT_EQ(memcmp(s.magic, magic, 4), 0);
            EXPECT_EQ(s.pulse, 0);
            EXPECT_EQ(s.leap, 0);
            EXPECT_EQ(s.pad, 0);
            EXPECT_GE(s.tv_usec, 0);
            EXPECT_LT(s.tv_usec, 1000000);
            int64_t t = s.tv_sec * 1000000 + s.tv_usec;
            auto it = expected.find(t);
            if (it == expected.end()) {
                ADD_FAILURE() << "a sample at " << t << " us, the time of no frame fed";
                continue;
            }
            EXPECT_NEAR(s.offset, it->second, 5e-9) << "sample at " << t << " us";
            times.push_back(t);
        }
        return times;
    }

    // The log's messages (mark and stamp cut off) once every queued line is written; stops the log.
    std::vector<std::string> log_messages()
    {
        if (log_running)
            log_stop();
        log_running = false;
        std::string text;
        ts_file_read(log_path, &text);
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            out.push_back(line.size() > 28 ? line.substr(28) : line);
        return out;
    }

    static int count(const std::vector<std::string> &lines, const std::string &part)
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

// The sample says how far the time of day is ahead of the system clock at the frame's arrival: positive when the LTC runs
// ahead, less the stamp's own lateness; the label stands for the start of its frame, so the arrival is one frame later.
TEST_F(RefclockFeed, SignConventionAndRecordLayout)
{
    listen();
    make();
    struct sign_case {
        int64_t ahead_ns;
        int64_t stamp_error_us;
    };
    const sign_case cases[] = {{0, 0}, {2 * s_ns, 0}, {-1500000000, 0}, {300000, 0}, {0, 700}, {2 * s_ns, -250}};
    const int64_t midnight = utc(2026, 6, 15, 0, 0, 0);
    uint32_t start = 0x12000000;
    for (const auto &c : cases) {
        refclock_offline(rc);
        tod_feed f{start};
        f.first_end_ns = label_end_ns(midnight, start, 25) - c.ahead_ns;
        for (int i = 0; i < 10; i++)
            feed(f, c.ahead_ns, c.stamp_error_us);
        auto samples = receive();
        auto times = check(samples);
        ASSERT_EQ(samples.size(), 8u) << "no sample for the first two frames, then one a frame";
        for (const auto &s : samples)
            EXPECT_NEAR(s.offset, (double)c.ahead_ns / 1e9 - (double)c.stamp_error_us / 1e6, 5e-9);
        start = timecode_pack(12, 0, 10 + static_cast<int>(&c - cases), 0);
    }
}

TEST_F(RefclockFeed, OffsetSettingAndLocalZone)
{
    listen();
    make("Europe/Berlin", 0.25);
    // 14:00 in Berlin in June is 12:00 UTC; the LTC is exactly on time and the setting adds a quarter second.
    tod_feed f{0x14000000};
    f.first_end_ns = label_end_ns(utc(2026, 6, 15, 0, 0, 0), 0x12000000, 25);
    for (int i = 0; i < 6; i++)
        feed(f, 250000000);
    auto samples = receive();
    EXPECT_EQ(check(samples).size(), 4u);
}

TEST_F(RefclockFeed, MidnightInsideAStreamKeepsTheOffset)
{
    listen();
    make();
    tod_feed f{0x23595915};
    f.first_end_ns = label_end_ns(utc(2026, 6, 15, 0, 0, 0), 0x23595915, 25) - 500000000; // LTC half a second ahead
    for (int i = 0; i < 30; i++)                                                          // across midnight
        feed(f, 500000000);
    auto samples = receive();
    EXPECT_EQ(check(samples).size(), 28u);
}

TEST_F(RefclockFeed, DropFrameIsRefusedUnlessTrusted)
{
    listen();
    make(); // 24, 25, 30
    // 10:00:00;00 drop-frame is 1078920 frames of 1001/30000 s after midnight: 35999.964 s. Its last bit arrives a frame later.
    const int64_t midnight = utc(2026, 6, 15, 0, 0, 0);
    tod_feed f{0x10000000, 30, true, LTC_RATE_29_97};
    f.first_end_ns = midnight + 35999964000000LL + 33366667;
    for (int i = 0; i < 100; i++)
        feed(f, 0);
    EXPECT_EQ(receive().size(), 0u);
    refclock_destroy(&rc);

    make("UTC", 0, (1u << LTC_RATE_25) | (1u << LTC_RATE_29_97));
    f = tod_feed{0x10000000, 30, true, LTC_RATE_29_97};
    f.first_end_ns = midnight + 35999964000000LL + 33366667;
    for (int i = 0; i < 100; i++)
        feed(f, 0);
    auto samples = receive();
    EXPECT_EQ(check(samples).size(), 98u);

    auto lines = log_messages();
    EXPECT_EQ(count(lines, "29.97 fps drop-frame timecode is not real time"), 1) << "logged once, for the first refclock";
}

TEST_F(RefclockFeed, UntrustedAndInconsistentRatesAreLoggedOnce)
{
    listen();
    make("UTC", 0, 1u << LTC_RATE_25);
    const int64_t midnight = utc(2026, 6, 15, 0, 0, 0);
    tod_feed f30{0x12000000, 30, false, LTC_RATE_30};
    f30.first_end_ns = label_end_ns(midnight, 0x12000000, 30);
    tod_feed nodrop{0x13000000, 30, false, LTC_RATE_29_97}; // 29.97 without the drop-frame flag
    nodrop.first_end_ns = label_end_ns(midnight, 0x13000000, 30);
    for (int i = 0; i < 50; i++)
        feed(f30, 0);
    for (int i = 0; i < 50; i++)
        feed(nodrop, 0);
    for (int i = 0; i < 50; i++)
        feed(f30, 0);
    EXPECT_EQ(receive().size(), 0u);
    auto lines = log_messages();
    EXPECT_EQ(count(lines, "30 fps timecode is not among the trusted rates"), 1);
    EXPECT_EQ(count(lines, "29.97 fps timecode without drop-frame counting does not follow the time of day"), 1);
}

// A jump (another source) is logged once; the jump frame and the one after it send nothing, the third frame of the new run
// sends again, with the new offset.
TEST_F(RefclockFeed, JumpPausesSamplesUntilThreeFramesAgree)
{
    listen();
    make();
    const int64_t midnight = utc(2026, 6, 15, 0, 0, 0);
    tod_feed f{0x12000000};
    f.first_end_ns = label_end_ns(midnight, 0x12000000, 25);
    for (int i = 0; i < 10; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 8u);

    // The generator restarts 10 s ahead: same arrival rhythm, labels 10 s further on.
    f.word = 0x12001010;
    for (int i = 0; i < 10; i++)
        feed(f, 10 * s_ns);
    auto times = check(receive());
    ASSERT_EQ(times.size(), 8u);
    EXPECT_EQ(times.front(), f.end_ns() / 1000 - 8 * 40000) << "the first sample after the jump is its third frame";

    auto lines = log_messages();
    EXPECT_EQ(count(lines, "refclock: timecode jumped from 12000009 to 12001010; samples pause until three consecutive "
                           "frames agree"),
              1);
    EXPECT_EQ(count(lines, "refclock: three consecutive frames agree at 12000002 (25 fps); samples start"), 1);
    EXPECT_EQ(count(lines, "refclock: three consecutive frames agree at 12001012 (25 fps); samples resume"), 1);
}

TEST_F(RefclockFeed, IrregularArrivalsPauseSamplesAndJitterDoesNot)
{
    listen();
    make();
    tod_feed f{0x12000000};
    f.first_end_ns = label_end_ns(utc(2026, 6, 15, 0, 0, 0), 0x12000000, 25);
    // Stamps wander within an eighth of a frame: every frame from the third on gives a sample, carrying the stamp's error.
    const int64_t jitter_us[] = {0, 2000, -2000, 2000, 1000, -2000, 0, 2500};
    for (int64_t j : jitter_us)
        feed(f, 0, j);
    EXPECT_EQ(check(receive()).size(), 6u);

    // One frame 10 ms late: that frame, the next (10 ms early against it) and the one after give nothing.
    for (int i = 0; i < 3; i++)
        feed(f, 0);
    feed(f, 0, 10000);
    for (int i = 0; i < 6; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 3u + 4u);

    auto lines = log_messages();
    EXPECT_EQ(count(lines, "refclock: frames arrive irregularly"), 1);
    EXPECT_EQ(count(lines, "came 50.000 ms after"), 1) << "the message gives the interval it saw";
}

TEST_F(RefclockFeed, OfflinePausesSamplesUntilThreeFramesAgree)
{
    listen();
    make();
    tod_feed f{0x12000000};
    f.first_end_ns = label_end_ns(utc(2026, 6, 15, 0, 0, 0), 0x12000000, 25);
    for (int i = 0; i < 5; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 3u);
    refclock_offline(rc);
    feed(f, 0);
    feed(f, 0);
    EXPECT_EQ(receive().size(), 0u) << "no sample for the first two frames after LTC was lost";
    feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 1u);
    refclock_offline(nullptr);
    refclock_event(nullptr, nullptr);
    refclock_event(rc, nullptr);
}

// Without the publisher's facts the rate comes from the labels: 24 and 25 at the first second boundary, 30 against 29.97 at the
// first minute boundary that drop-frame counting changes; the third frame at the learnt rate sends the first sample.
TEST_F(RefclockFeed, RateLearntFromLabelsWithoutFacts)
{
    listen();
    make("UTC", 0, (1u << LTC_RATE_24) | (1u << LTC_RATE_25) | (1u << LTC_RATE_29_97) | (1u << LTC_RATE_30));
    const int64_t midnight = utc(2026, 6, 15, 0, 0, 0);
    struct learn_case {
        const char *what;
        uint32_t start;
        int fps;
        bool drop;
        int frames;
        uint32_t first_sample; // label of the frame that sends the first sample
        int64_t first_end_ns;  // when the first frame's last bit arrives
    };
    const learn_case cases[] = {
        {"25 fps", 0x12000010, 25, false, 40, 0x12000102, label_end_ns(midnight, 0x12000010, 25)},
        {"24 fps", 0x13000010, 24, false, 40, 0x13000102, label_end_ns(midnight, 0x13000010, 24)},
        {"30 fps", 0x00005800, 30, false, 100, 0x00010002, label_end_ns(midnight, 0x00005800, 30)},
        // 00:00:58;00 drop-frame is frame 1740, 58.058 s after midnight.
        {"29.97 drop-frame", 0x00005800, 30, true, 100, 0x00010004, midnight + 58058000000LL + 33366667},
    };
    for (const auto &c : cases) {
        refclock_offline(rc);
        expected.clear();
        tod_feed f{c.start, c.fps, c.drop, LTC_RATE_UNKNOWN, false, c.first_end_ns};
        std::map<int64_t, uint32_t> label_at;
        for (int i = 0; i < c.frames; i++) {
            label_at[f.end_ns() / 1000] = f.word;
            feed(f, 0);
        }
        auto times = check(receive());
        ASSERT_FALSE(times.empty()) << c.what;
        EXPECT_EQ(hex8(label_at[times.front()]), hex8(c.first_sample)) << c.what;
        for (size_t i = 1; i < times.size(); i++)
            EXPECT_EQ(label_at[times[i]], libltc_next_label(label_at[times[i - 1]], c.fps, c.drop)) << c.what << ": a sample a frame";
    }
}

TEST_F(RefclockFeed, DaylightSavingGapIsLoggedOnce)
{
    listen();
    make("Europe/Berlin");
    // A generator that counts on through 02:00 on the morning the clocks go forward: its labels name local times that do not
    // exist. The system clock reads 01:00-01:01 UTC (03:00 CEST).
    tod_feed f{0x02000000};
    f.first_end_ns = utc(2026, 3, 29, 1, 0, 0, 40000000);
    for (int i = 0; i < 50; i++)
        feed(f, 0);
    EXPECT_EQ(receive().size(), 0u);
    // The generator is set right (03:00:02:00 CEST is 01:00:02 UTC): samples resume, and say so.
    f.word = 0x03000200;
    for (int i = 0; i < 5; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 3u);
    auto lines = log_messages();
    EXPECT_EQ(count(lines, "refclock: 02000002 names a local time that does not exist that day"), 1);
    EXPECT_EQ(count(lines, "refclock: timecode jumped from 02000149 to 03000200"), 0) << "no samples flowed before the jump";
    EXPECT_EQ(count(lines, "agree at 03000202 (25 fps); samples start"), 1);
}

// chrony missing, then present, then killed (its socket file left behind), then back: samples flow whenever it listens, and
// each change of state is logged once however many frames pass.
TEST_F(RefclockFeed, MissingSocketIsRetriedWithOneLinePerChange)
{
    make();
    tod_feed f{0x12000000};
    f.first_end_ns = label_end_ns(utc(2026, 6, 15, 0, 0, 0), 0x12000000, 25);
    for (int i = 0; i < 50; i++)
        feed(f, 0);
    listen();
    for (int i = 0; i < 20; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 20u);
    stop_listening(false);
    EXPECT_EQ(access(sock_path.c_str(), F_OK), 0) << "the socket file stays behind";
    for (int i = 0; i < 20; i++)
        feed(f, 0);
    unlink(sock_path.c_str());
    listen();
    for (int i = 0; i < 20; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 20u);

    auto lines = log_messages();
    std::vector<std::string> changes;
    for (const auto &l : lines)
        if (l.find("refclock: chrony") != std::string::npos)
            changes.push_back(l);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0], "refclock: chrony is not listening at " + sock_path +
                              " (sendto: No such file or directory); samples are dropped until it is");
    EXPECT_EQ(changes[1], "refclock: chrony takes samples at " + sock_path);
    EXPECT_EQ(changes[2], "refclock: chrony is not listening at " + sock_path +
                              " (sendto: Connection refused); samples are dropped until it is");
    EXPECT_EQ(changes[3], "refclock: chrony takes samples at " + sock_path);
}

// A chrony that stops reading fills its queue: samples are dropped at once (the capture thread never waits), one line says so,
// and they flow again once it reads.
TEST_F(RefclockFeed, FullSocketDropsSamplesWithoutBlocking)
{
    listen();
    make();
    drain = false;
    tod_feed f{0x12000000};
    f.first_end_ns = label_end_ns(utc(2026, 6, 15, 0, 0, 0), 0x12000000, 25);
    for (int i = 0; i < 2000; i++)
        feed(f, 0);
    size_t queued = check(receive()).size();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, 1998u) << "the queue of a socket nobody reads is bounded";
    for (int i = 0; i < 5; i++)
        feed(f, 0);
    EXPECT_EQ(check(receive()).size(), 5u);
    auto lines = log_messages();
    EXPECT_EQ(count(lines, "is full (sendto: Resource temporarily unavailable)"), 1);
    EXPECT_EQ(count(lines, "refclock: chrony takes samples at"), 2);
}

TEST_F(RefclockFeed, CreateRefusesBadSettings)
{
    std::string long_path = "/" + std::string(120, 'x');
    struct refusal {
        const char *path;
        const char *zone;
        double offset_s;
        unsigned rates;
        const char *message;
    };
    const refusal cases[] = {
        {nullptr, "UTC", 0, 1u << LTC_RATE_25, "no socket path"},
        {"", "UTC", 0, 1u << LTC_RATE_25, "no socket path"},
        {"chrony.sock", "UTC", 0, 1u << LTC_RATE_25, "must be absolute"},
        {long_path.c_str(), "UTC", 0, 1u << LTC_RATE_25, "must be absolute and at most 107 characters"},
        {"/run/x.sock", "Mars/Olympus_Mons", 0, 1u << LTC_RATE_25, "unknown time zone \"Mars/Olympus_Mons\""},
        {"/run/x.sock", "UTC", NAN, 1u << LTC_RATE_25, "offset nan s is not a number"},
        {"/run/x.sock", "UTC", 90000, 1u << LTC_RATE_25, "offset 90000 s"},
        {"/run/x.sock", "UTC", 0, 0, "trusted rates 0x0"},
        {"/run/x.sock", "UTC", 0, (1u << LTC_RATE_25) | 1u, "trusted rates 0x5"},
    };
    for (const auto &c : cases) {
        refclock_settings s = {c.path, c.zone, c.offset_s, c.rates};
        refclock *out = reinterpret_cast<refclock *>(&s); // must come back null
        EXPECT_EQ(refclock_create(&out, &s), -EINVAL) << c.message;
        EXPECT_EQ(out, nullptr) << c.message;
    }
    refclock *out = nullptr;
    EXPECT_EQ(refclock_create(&out, nullptr), -EINVAL);
    EXPECT_EQ(refclock_create(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(refclock_destroy(nullptr), -EINVAL);
    EXPECT_EQ(refclock_destroy(&out), 0);
    auto lines = log_messages();
    for (const auto &c : cases)
        EXPECT_GE(count(lines, c.message), 1) << c.message;
}

} // namespace
