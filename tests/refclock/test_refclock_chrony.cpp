// End to end: ambreld on the simulated device playing time-of-day LTC feeds a real chronyd, and chronyc shows the LTC source;
// and the same from ambrel-ltcgen's time of day played on a simulated output looped into the simulated input.
// chronyd is the test's own: configuration, command socket, pid and drift files and the SOCK socket in a temporary directory, no
// NTP port, -x so it never touches the clock, -d in the foreground. The refclock is "noselect" so that chronyd keeps measuring
// against the untouched system clock and `chronyc sources` shows the measured offset itself.
#include "ltc_events.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <math.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int64_t s_ns = 1000000000LL;
const int64_t day_ns = 86400 * s_ns;

// The path of a program in the usual system directories or on PATH, "" when there is none.
std::string find_program(const std::string &name)
{
    std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char *path = getenv("PATH"))
        dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    std::string d;
    while (std::getline(in, d, ':'))
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0)
            return d + "/" + name;
    return "";
}

// One line of `chronyc -c sources`.
struct source_line {
    bool found = false;
    unsigned reach = 0;         // the reachability register (printed in octal)
    double measured_offset = 0; // seconds; positive when the local clock is ahead of the source
};

class ChronyFixture : public ::testing::Test {
protected:
    std::string dir, share, sock, cmd_sock, log_path, chronyd_path, chronyc_path;
    ts_proc chronyd, daemon;
    ltc_events *seg = nullptr;

    void SetUp() override
    {
        chronyd_path = find_program("chronyd");
        chronyc_path = find_program("chronyc");
        ASSERT_FALSE(chronyd_path.empty() || chronyc_path.empty()) << "chronyd and chronyc are needed: run tools/install-deps.sh";
        ASSERT_EQ(ts_tempdir_make(&dir), 0); // mode 0700, as chronyd wants for the directory of its command socket
        share = dir + "/share";
        sock = dir + "/ltc.sock";
        cmd_sock = dir + "/chronyd.sock";
        log_path = dir + "/ambreld.log";
        ASSERT_EQ(ts_file_write(share, ""), 0);
    }

    void TearDown() override
    {
        for (ts_proc *p : {&daemon, &chronyd}) {
            if (p->pid > 0 && ts_proc_kill(p, SIGTERM) == 0)
                ts_proc_wait(p, 10000);
            ts_proc_stop(p);
        }
        if (seg)
            ltc_client_events_unmap(seg);
        ts_segment_remove(share);
        ts_tempdir_remove(dir);
    }

    void start_chronyd()
    {
        std::string conf = "refclock SOCK " + sock + " refid LTC poll 0 filter 16 noselect\n"
                           "port 0\n"
                           "cmdport 0\n"
                           "bindcmdaddress " + cmd_sock + "\n"
                           "pidfile " + dir + "/chronyd.pid\n"
                           "driftfile " + dir + "/chronyd.drift\n";
        ASSERT_EQ(ts_file_write(dir + "/chrony.conf", conf), 0);
        // chronyd runs as the test's own user (root stays root): the private directory stays reachable, and chronyd checks
        // the owner of its command socket's directory against that user. -U lets it start without root.
        struct passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        std::vector<std::string> argv = {chronyd_path, "-x", "-d", "-f", dir + "/chrony.conf", "-u", pw->pw_name};
        if (geteuid() != 0)
            argv.push_back("-U");
        ASSERT_EQ(ts_proc_start(&chronyd, argv, {}, dir + "/chronyd.out", dir + "/chronyd.out"), 0);
        bool ready = ts_wait_until([&] { return access(sock.c_str(), F_OK) == 0 && access(cmd_sock.c_str(), F_OK) == 0; },
                                   15000, 20) == 0;
        std::string out;
        ts_file_read(dir + "/chronyd.out", &out);
        ASSERT_TRUE(ready) << "chronyd made no sockets:\n" << out;
    }

    // Starts ambreld on the simulated input "ltc", which the .asoundrc written before describes.
    void start_daemon()
    {
        ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
        std::vector<std::string> argv = {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path,
                                         "--chrony-sock=" + sock};
        ASSERT_EQ(ts_proc_start(&daemon, argv, {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"), 0);
    }

    source_line sources()
    {
        source_line s;
        ts_proc p;
        if (ts_proc_start(&p, {chronyc_path, "-n", "-c", "-h", cmd_sock, "sources"}, {}, dir + "/chronyc.out", "") != 0 ||
            ts_proc_wait(&p, 10000) != 0)
            return s;
        std::string text, line;
        ts_file_read(dir + "/chronyc.out", &text);
        std::istringstream in(text);
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            std::string x;
            while (std::getline(fields, x, ','))
                f.push_back(x);
            if (f.size() >= 10 && f[0] == "#" && f[2] == "LTC") {
                s.found = true;
                s.reach = (unsigned)std::stoul(f[5], nullptr, 8);
                s.measured_offset = std::stod(f[8]);
            }
        }
        return s;
    }

    void start_daemon(int tod_offset_ms)
    {
        ts_sim_opts o;
        o.start = "tod";
        o.tod_offset_ms = tod_offset_ms;
        ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}}), 0);
        start_daemon();
    }

    // How late the daemon's stamps are against the moment each published frame ended on the wall clock (the simulated device
    // plays time-of-day LTC whose labels run tod_offset_ms ahead of the wall clock): the median, in nanoseconds.
    int64_t median_stamp_lateness_ns(int tod_offset_ms)
    {
        std::vector<int64_t> late;
        for (int k = 0; k < 128; k++) {
            ltc_event e = seg->ring[k];
            if (e.time_us == 0)
                continue;
            auto field = [&e](int shift) { return (int64_t)((e.timecode >> (shift + 4)) & 0xF) * 10 + ((e.timecode >> shift) & 0xF); };
            int64_t label_end = (field(24) * 3600 + field(16) * 60 + field(8)) * s_ns + (field(0) + 1) * s_ns / 25 -
                                (int64_t)tod_offset_ms * 1000000;
            int64_t stamp = e.time_us * 1000;
            int64_t day = (stamp - label_end + day_ns / 2) / day_ns * day_ns;
            late.push_back(stamp - (day + label_end));
        }
        if (late.empty())
            return INT64_MIN;
        std::sort(late.begin(), late.end());
        return late[late.size() / 2];
    }
};

class ChronyFeed : public ChronyFixture, public ::testing::WithParamInterface<int> {};

// chronyd reaches the LTC source and measures the offset the LTC was given against the wall clock (0 or 2 s ahead: chronyc
// then shows the local clock 2 s behind, a negative offset), within 1 ms.
TEST_P(ChronyFeed, ChronydSeesTheTimecodeOffset)
{
    const int tod_offset_ms = GetParam();
    start_chronyd();
    start_daemon(tod_offset_ms);
    ASSERT_FALSE(HasFatalFailure());

    source_line s;
    bool reached = ts_wait_until([&] { return (s = sources()).found && (s.reach & 7) == 7; }, 30000, 250) == 0;
    std::string log;
    ts_file_read(log_path, &log);
    ASSERT_TRUE(reached) << "chronyd did not reach the LTC source three polls in a row (reach " << std::oct << s.reach
                         << std::dec << "); ambreld's log:\n" << log;
    EXPECT_NE(log.find("refclock: chrony takes samples at " + sock), std::string::npos) << log;
    EXPECT_NE(log.find("(25 fps); samples start"), std::string::npos) << log;

    const double expected = -tod_offset_ms / 1000.0; // chronyc: local clock minus source
    const int64_t late_ns = median_stamp_lateness_ns(tod_offset_ms);
    ASSERT_NE(late_ns, INT64_MIN) << "no events published";
    const double late_s = (double)late_ns / 1e9;
    RecordProperty("chrony_offset_us", std::to_string(s.measured_offset * 1e6));
    RecordProperty("stamp_lateness_us", std::to_string(late_s * 1e6));
    printf("chronyd measured %+.6f s, expected %+.6f s; the daemon's stamps are late by %.3f ms (median)\n", s.measured_offset,
           expected, late_s * 1e3);

    // Whatever the stamps' quality, chronyd must see exactly what they say: the sign, the frame and the day are right.
    EXPECT_NEAR(s.measured_offset, expected + late_s, 0.001) << "chronyd's offset disagrees with the daemon's own stamps";

    // The offset itself, within 1 ms: the stamps denote the moment each frame ended at the input.
    EXPECT_NEAR(s.measured_offset, expected, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Ltc, ChronyFeed, ::testing::Values(0, 2000),
                         [](const auto &info) { return "ahead_" + std::to_string(info.param) + "ms"; });

// The other direction closes the loop: ambrel-ltcgen plays time-of-day LTC from the system clock on a simulated output whose
// clock runs 90 ppm fast, a cable (the simulator's loop) carries it to a simulated input whose clock runs 60 ppm slow, and
// ambreld reads it and feeds the real chronyd: chrony finds the LTC source within 100 us of the system clock.
TEST_F(ChronyFixture, GeneratedTimeOfDayReadsBackAsTheSystemClock)
{
    start_chronyd();
    ts_play_opts out;
    out.clock_ppm = 90;
    out.period_frames = 256;
    out.wake_delay_us = 50;
    out.loop = dir + "/cable";
    ts_sim_opts in;
    in.clock_ppm = -60;
    in.loop = out.loop;
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", in}}, {{"out", out}}), 0);
    ts_proc generator;
    ASSERT_EQ(ts_proc_start(&generator, {LTCGEN_PATH, "--device=out", "--fps=25", "--time-of-day", "--period=256"},
                            {"HOME=" + dir}, dir + "/ltcgen.out", dir + "/ltcgen.log"),
              0);
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());

    // The generator stays silent for 2 s while it learns its card; then chrony needs three polls that reach the source and
    // a filter's worth of samples.
    source_line s;
    bool reached = ts_wait_until([&] { return (s = sources()).found && (s.reach & 0xF) == 0xF; }, 60000, 250) == 0;
    std::string log, gen_log;
    ts_file_read(log_path, &log);
    ts_file_read(dir + "/ltcgen.log", &gen_log);
    EXPECT_TRUE(reached) << "chronyd did not reach the LTC source four polls in a row; ambreld's log:\n"
                         << log << "ambrel-ltcgen's log:\n" << gen_log;
    if (ts_proc_kill(&generator, SIGTERM) == 0)
        ts_proc_wait(&generator, 10000);
    ts_proc_stop(&generator);
    ASSERT_TRUE(reached);
    printf("chronyd measured the generated LTC %+.1f us from the system clock\n", s.measured_offset * 1e6);
    RecordProperty("loopback_offset_us", std::to_string(s.measured_offset * 1e6));
    EXPECT_LT(std::fabs(s.measured_offset), 100e-6);
}

} // namespace
