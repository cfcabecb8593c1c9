// End-to-end tests of ambreld as a process: decoding from the simulated device, publishing, presence, faults, signals, daemon mode.
#include "ltc_events.h"
#include "ltc_signal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ambreld_fixture.h"

namespace {

struct decode_case {
    int fps;
    int channels;
    int channel;
};

class AmbreldDecodes : public Ambreld, public ::testing::WithParamInterface<decode_case> {};

// LTC from the chosen channel: every word one frame after the previous one, the first frame not published, event intervals at
// the frame rate, and the log lines of a normal run in order with their marks.
TEST_P(AmbreldDecodes, PublishesEveryFrameAfterTheFirst)
{
    const decode_case c = GetParam();
    start(sim(c.fps, c.channels, c.channel));
    ASSERT_TRUE(wait_events(40)) << "fewer than 40 events published";
    stop();

    std::vector<ltc_event> ev = events();
    ASSERT_GE(ev.size(), 40u);
    EXPECT_EQ(ev[0].timecode, ltc_signal_next_timecode(0x01000000u, c.fps, 0)) << "the first decoded frame is not published";
    for (size_t i = 1; i < ev.size(); i++) {
        EXPECT_EQ(ev[i].timecode, ltc_signal_next_timecode(ev[i - 1].timecode, c.fps, 0)) << "event " << i;
        EXPECT_GT(ev[i].mono_ns, ev[i - 1].mono_ns);
    }
    // Every event carries the frame's facts: filled, no flags at these rates, and the rate code once the decoder can tell
    // (reserved[2] and [3] hold the channel's push number).
    const uint8_t rate_code = c.fps == 24 ? LTC_RATE_24 : c.fps == 25 ? LTC_RATE_25 : LTC_RATE_30;
    for (const ltc_event &e : ev) {
        EXPECT_EQ(e.reserved[1], LTC_FACTS_PRESENT) << hex8(e.timecode);
        EXPECT_TRUE(e.reserved[0] == rate_code || e.reserved[0] == LTC_RATE_UNKNOWN) << (int)e.reserved[0];
    }
    // The mean interval follows the frame rate; single intervals may jitter with the scheduler.
    double mean_ns = (double)(ev.back().mono_ns - ev.front().mono_ns) / (double)(ev.size() - 1);
    EXPECT_NEAR(mean_ns, 1e9 / c.fps, 0.1 * 1e9 / c.fps);
    double mean_us = (double)(ev.back().time_us - ev.front().time_us) / (double)(ev.size() - 1);
    EXPECT_NEAR(mean_us, 1e6 / c.fps, 0.1 * 1e6 / c.fps);
    expect_published_as_delivered(c.fps);

    const std::vector<std::pair<char, std::string>> want = {
        {' ', "ambreld-v1.2"},
        {' ', "capture thread's waits end within 1000 ns of their deadline"},
        {' ', "opening audio interface [ltc]...."},
        {' ', "audio interface [ltc] opened"},
        {' ', "hw_params allocated"},
        {' ', "hw_params initialized"},
        {' ', "hw_params access setted"},
        {' ', "hw_params format setted"},
        {' ', "hw_params rate setted 48000"},
        {' ', "hw_params channels " + std::to_string(c.channels) + " setted"},
        {' ', "hw_params setted"},
        {' ', "hw_params period 64 frames, buffer 16384 frames (341.3 ms)"},
        {' ', "audio interface prepared"},
        {' ', "shmem (" + share + ") mapped with code 17"},
        {' ', "stamps: [ltc] time-stamps its position reports on CLOCK_MONOTONIC_RAW"},
        {'!', "ltc detection ONLINE (01000000)"}, // the word of the first decoded frame, not the segment's
        {'!', "sighandler: [" + daemon_pid + "] catched 15"},
        {' ', "Bye!"},
    };
    std::vector<log_line> lines = log();
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(lines[i].mark, want[i].first) << "line " << i;
        EXPECT_EQ(lines[i].message.rfind(want[i].second, 0), 0u) << "line " << i << ": " << lines[i].message;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AmbreldDecodes,
                         ::testing::Values(decode_case{24, 2, 0}, decode_case{25, 2, 0}, decode_case{30, 2, 0},
                                           decode_case{25, 4, 3}, decode_case{30, 4, 3}),
                         [](const auto &info) {
                             return std::to_string(info.param.fps) + "fps_channel" + std::to_string(info.param.channel) +
                                    "of" + std::to_string(info.param.channels);
                         });

// With --debug every published frame adds a line with the microseconds since the previous frame and its word.
TEST_F(Ambreld, DebugLogsOneLinePerPublishedFrame)
{
    start(sim(), {"--debug"});
    ASSERT_TRUE(wait_events(10));
    stop();
    std::map<std::string, int> debug_lines;
    for (const auto &l : log()) {
        if (l.mark == '!' && l.message.size() == 18 && l.message.substr(8, 2) == "  ")
            debug_lines[l.message.substr(10)] = atoi(l.message.substr(0, 8).c_str());
    }
    std::vector<ltc_event> ev = events();
    ASSERT_EQ(debug_lines.size(), ev.size());
    for (const auto &e : ev) {
        ASSERT_TRUE(debug_lines.count(hex8(e.timecode))) << hex8(e.timecode);
        EXPECT_NEAR(debug_lines[hex8(e.timecode)], 40000, 30000);
    }
}

// The signal stops for 200 ms: OFFLINE once with the last word before the gap, ONLINE again with the first word after it, and
// that frame is published. The first ONLINE names the first decoded frame (01000000), which is not published. A device with a
// long period holds up to 85 ms of audio before the daemon may read it, and its frames are stamped with the moments they
// ended, so presence is judged against the audio read, not the present: nothing else changes.
TEST_F(Ambreld, LogsPresenceOncePerChange)
{
    const struct {
        int period;           // the device's one period size, 0 for its own choice
        const char *position; // how its position moves
    } devices[] = {{0, "period"}, {4096, "period"}, {1024, "packet"}};
    for (const auto &d : devices) {
        SCOPED_TRACE(std::to_string(d.period) + "-frame periods, " + d.position + " steps");
        TearDown();
        SetUp();
        ts_sim_opts o = sim();
        o.period_frames = d.period;
        o.position = d.position;
        o.gap_after_ms = 800;
        o.gap_ms = 200;
        start(o);
        ASSERT_TRUE(wait_log("ltc detection ONLINE", 2));
        ASSERT_TRUE(wait_events(40));
        stop();

        std::vector<std::string> presence;
        for (const auto &l : log()) {
            if (l.message.rfind("ltc detection", 0) == 0) {
                EXPECT_EQ(l.mark, '!');
                presence.push_back(l.message);
            }
        }
        std::vector<ltc_event> ev = events();
        size_t jump = 0;
        for (size_t i = 1; i < ev.size(); i++)
            if (ev[i].timecode != ltc_signal_next_timecode(ev[i - 1].timecode, 25, 0)) {
                EXPECT_EQ(jump, 0u) << "more than one break in the words";
                jump = i;
            }
        ASSERT_GT(jump, 0u) << "no frames missing across the gap";
        const std::vector<std::string> want = {
            "ltc detection ONLINE (01000000)",
            "ltc detection OFFLINE (" + hex8(ev[jump - 1].timecode) + ")",
            "ltc detection ONLINE (" + hex8(ev[jump].timecode) + ")",
        };
        EXPECT_EQ(presence, want);
        expect_published_as_delivered();
    }
}

// A device that cannot be opened or that refuses the channel count: the failure line, the error sleep, and a new attempt about
// every 3 s; the repeated lines are logged once and counted ("previous line repeated N times: ...", reported at the stop); a
// stop request during the error sleep ends the daemon at once.
TEST_F(Ambreld, RetriesAfterTheErrorSleep)
{
    struct {
        const char *name;
        int fail_open;
        int refuse_channels;
        const char *failure;
    } cases[] = {
        {"no device", ENODEV, 0, "!cannot open audio device [ltc]"},
        {"channel count refused", 0, 2, "!cannot set channel 2 count"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ts_sim_opts o = sim();
        o.fail_open = c.fail_open;
        o.refuse_channels = c.refuse_channels;
        start(o);
        ASSERT_TRUE(wait_log("error sleep...", 1, 20000));
        int64_t t_first = ts_mono_ns();
        // Let it try twice more (about 6 s), then stop it in the middle of an error sleep.
        ts_sleep_ms(7500);
        int64_t elapsed = ts_mono_ns() - t_first;
        int64_t t0 = ts_mono_ns();
        stop();
        EXPECT_LT(ts_mono_ns() - t0, 2000000000LL) << "the stop request did not cut the error sleep short";

        std::vector<std::string> seq;
        for (const auto &l : log())
            if (l.message.rfind("opening", 0) == 0 || l.message.rfind("cannot", 0) == 0 || l.message == "error sleep...")
                seq.push_back(std::string(1, l.mark) + l.message.substr(0, l.message.find(" (")));
        const std::vector<std::string> want = {" opening audio interface [ltc]....", c.failure, " error sleep..."};
        EXPECT_EQ(seq, want) << "each repeated line is logged once";
        // Every attempt after the first was counted; attempts come no faster than the error sleep allows.
        int attempts = count_with_repeats("opening audio interface [ltc]....");
        EXPECT_EQ(count_with_repeats("error sleep..."), attempts);
        EXPECT_GE(attempts, 2);
        EXPECT_LE(attempts, 1 + (int)(elapsed / 2900000000LL)) << "attempts closer together than the error sleep";
        EXPECT_EQ(count("shmem"), 0) << "the segment is mapped only after the device is configured";
    }
}

// A failed read logs both read lines and reopens at once, without the error sleep; the first frame after the reopen is
// published, and every frame delivered before and after it too.
TEST_F(Ambreld, ReopensAtOnceAfterAFailedRead)
{
    ts_sim_opts o = sim();
    o.period_frames = 64;
    o.fail_read_after = 750; // 1 s of 64-frame periods
    o.fail_read_once_file = dir + "/read-failed";
    start(o);
    ASSERT_TRUE(wait_log("opening audio interface", 2));
    ASSERT_TRUE(ts_wait_until([&] { return events().size() >= 40; }, 15000, 10) == 0);
    stop();

    std::vector<log_line> lines = log();
    auto at = [&](const std::string &prefix, size_t from) {
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i].message.rfind(prefix, 0) == 0)
                return i;
        return lines.size();
    };
    size_t failed = at("read from audio interface failed (-5): ", 0);
    ASSERT_LT(failed, lines.size());
    EXPECT_EQ(lines[failed].mark, '!');
    ASSERT_LT(failed + 2, lines.size());
    EXPECT_EQ(lines[failed + 1].mark, '!');
    EXPECT_EQ(lines[failed + 1].message.rfind("snd_pcm_readi return -5 (", 0), 0u) << lines[failed + 1].message;
    EXPECT_EQ(lines[failed + 2].message, "opening audio interface [ltc]....");
    EXPECT_EQ(count("error sleep..."), 0);
    expect_published_as_delivered();
}

// Short reads are logged and exactly the frames read reach the decoder: nothing delivered is lost.
TEST_F(Ambreld, DecodesThroughShortReads)
{
    ts_sim_opts o = sim();
    o.period_frames = 64;
    o.short_read_every = 5;
    o.short_read_frames = 40;
    start(o);
    ASSERT_TRUE(wait_events(30));
    stop();
    EXPECT_GT(count_with_repeats("short read from audio interface: 40 of 64 frames"), 10);
    EXPECT_LE(count("short read from audio interface"), 3) << "repeated short reads are collapsed";
    EXPECT_EQ(count("snd_pcm_readi return"), 0);
    EXPECT_EQ(count("opening audio interface"), 1) << "a short read keeps the handle";
    expect_published_as_delivered();
}

// Each stop signal ends the daemon normally: one handler line, "Bye!" last, status 0.
TEST_F(Ambreld, StopsOnEachStopSignal)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
        SCOPED_TRACE(sig);
        TearDown();
        SetUp();
        start(sim());
        ASSERT_TRUE(wait_log("ltc detection ONLINE"));
        stop(sig);
        std::vector<log_line> lines = log();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(count("sighandler"), 1);
        EXPECT_EQ(lines[lines.size() - 2].message, "sighandler: [" + daemon_pid + "] catched " + std::to_string(sig));
        EXPECT_EQ(lines[lines.size() - 2].mark, '!');
        EXPECT_EQ(lines.back().message, "Bye!");
        EXPECT_EQ(lines.back().mark, ' ');
    }
}

// SIGPIPE is only logged; two stop signals that arrive together each log their line and stop the daemon once.
TEST_F(Ambreld, LogsSigpipeAndEveryStopSignal)
{
    start(sim());
    ASSERT_TRUE(wait_log("ltc detection ONLINE"));
    ASSERT_EQ(ts_proc_kill(&daemon, SIGPIPE), 0);
    ASSERT_TRUE(wait_log("sighandler_ignore: [" + daemon_pid + "] catched 13"));
    size_t before = events().size();
    ASSERT_TRUE(ts_wait_until([&] { return events().size() >= before + 5; }, 10000, 10) == 0) << "capture stopped after SIGPIPE";

    // Held stopped, the daemon receives both signals at once when it continues.
    ASSERT_EQ(ts_proc_kill(&daemon, SIGSTOP), 0);
    ASSERT_EQ(ts_proc_kill(&daemon, SIGINT), 0);
    ASSERT_EQ(ts_proc_kill(&daemon, SIGTERM), 0);
    ASSERT_EQ(ts_proc_kill(&daemon, SIGCONT), 0);
    ASSERT_EQ(ts_proc_wait(&daemon, 10000), 0);
    EXPECT_EQ(ts_proc_exit_code(&daemon), 0);
    EXPECT_EQ(count("sighandler: [" + daemon_pid + "] catched 2"), 1);
    EXPECT_EQ(count("sighandler: [" + daemon_pid + "] catched 15"), 1);
    EXPECT_EQ(count("sighandler_ignore"), 1);
    EXPECT_EQ(count("Bye!"), 1);
    EXPECT_EQ(log().back().message, "Bye!");
}

// ambrelmon attached to the running daemon shows each word as it is published.
TEST_F(Ambreld, MonitorShowsPublishedWords)
{
    start(sim());
    ASSERT_TRUE(wait_log("ltc detection ONLINE"));
    ts_proc mon;
    ASSERT_EQ(ts_proc_start(&mon, {AMBRELMON_PATH, share}, {}, dir + "/mon.out", dir + "/mon.err"), 0);
    std::string shown;
    ts_wait_until(
        [&] {
            ts_file_read(dir + "/mon.err", &shown);
            return std::count(shown.begin(), shown.end(), '\r') >= 20;
        },
        15000, 10);
    ASSERT_EQ(ts_proc_kill(&mon, SIGTERM), 0);
    ASSERT_EQ(ts_proc_wait(&mon, 5000), 0);
    EXPECT_EQ(ts_proc_exit_code(&mon), 0);
    stop();

    std::string out;
    ts_file_read(dir + "/mon.out", &out);
    EXPECT_EQ(out.rfind("ltc_client_events_map(" + share + ")=17\nLast ltc: ", 0), 0u) << out;

    // The words shown are published words, each newer than the one before (a monitor descheduled for a frame may skip one).
    ts_file_read(dir + "/mon.err", &shown);
    std::replace(shown.begin(), shown.end(), '\n', '\r'); // the handler's own line ends with a newline
    std::vector<ltc_event> ev = events();
    std::istringstream in(shown);
    std::string item;
    size_t shown_words = 0;
    long last_index = -1;
    while (std::getline(in, item, '\r')) {
        if (item == "--------" || item.rfind("sighandler: ", 0) == 0)
            continue;
        auto it = std::find_if(ev.begin(), ev.end(), [&](const ltc_event &e) { return hex8(e.timecode) == item; });
        ASSERT_NE(it, ev.end()) << "shown but not published: " << item;
        EXPECT_GT(it - ev.begin(), last_index) << item;
        last_index = it - ev.begin();
        shown_words++;
    }
    EXPECT_GE(shown_words, 20u);
    ts_proc_stop(&mon);
}

// --demonize: the command returns 0 at once with no output while the daemon goes on in the background with "/" as its working
// directory; it stops normally on SIGTERM.
TEST_F(Ambreld, DemonizeReturnsAtOnceAndKeepsRunning)
{
    // The detached daemon becomes this process's child again, so the test can reap it and see its status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    log_path = dir + "/logs/daemon/ambreld.log"; // directories the daemon creates
    start(sim(), {"--demonize"});
    ASSERT_EQ(ts_proc_wait(&daemon, 10000), 0);
    EXPECT_EQ(ts_proc_exit_code(&daemon), 0);
    ASSERT_TRUE(wait_events(10)) << "the background daemon does not publish";

    // The background daemon is the one child left; find it among this process's children.
    pid_t bg = -1;
    std::string children;
    ts_file_read("/proc/self/task/" + std::to_string(getpid()) + "/children", &children);
    std::istringstream in(children);
    for (pid_t p; in >> p;) {
        std::string cmdline;
        ts_file_read("/proc/" + std::to_string(p) + "/cmdline", &cmdline);
        if (cmdline.find(share) != std::string::npos)
            bg = p;
    }
    ASSERT_GT(bg, 0);
    char cwd[64] = "";
    ASSERT_GT(readlink(("/proc/" + std::to_string(bg) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");
    // Nobody else may rewrite its files: a file-creation mask of 022, directories 0755 and the log 0644.
    std::string status_text;
    ts_file_read("/proc/" + std::to_string(bg) + "/status", &status_text);
    EXPECT_NE(status_text.find("\nUmask:\t0022\n"), std::string::npos) << status_text;
    struct stat st;
    ASSERT_EQ(stat((dir + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dir + "/logs/daemon").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(kill(bg, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(ts_child_wait(bg, 10000, &status, nullptr), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    std::string out, err;
    ts_file_read(dir + "/stdout", &out);
    ts_file_read(dir + "/stderr", &err);
    EXPECT_EQ(out + err, "") << "no terminal output in daemon mode";
    EXPECT_EQ(log().back().message, "Bye!");
}

// Start-up failures: the parse result is the status and no log file is made.
TEST_F(Ambreld, ExitStatusOfABadCommandLine)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string stderr_start;
    } cases[] = {
        {{"--help"}, 255, "ambreld-v1.2"},
        {{"--share=" + share}, 234, "ERROR: argument '--dev' required\n"},
        {{"--dev=ltc", "--bogus"}, 255, "ERROR: Incorrect argument! [--bogus]\n"},
        // A relative path that fits as written but not once joined to the start directory.
        {{"--dev=ltc", "--share=" + std::string(4094, 's')}, 234, "ERROR: the path of --share is longer than "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {AMBRELD_PATH, "--log-file-name=" + log_path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ts_proc p;
        ASSERT_EQ(ts_proc_start(&p, argv, {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"), 0);
        ASSERT_EQ(ts_proc_wait(&p, 10000), 0);
        EXPECT_EQ(ts_proc_exit_code(&p), c.status) << c.args[0];
        std::string err;
        ts_file_read(dir + "/stderr", &err);
        EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
        EXPECT_NE(access(log_path.c_str(), F_OK), 0) << "a log file was made";
    }
}

} // namespace
