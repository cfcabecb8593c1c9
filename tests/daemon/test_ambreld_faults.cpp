// End-to-end tests of ambreld under local faults: readers that hold or break the segment's mutex, a second daemon on the same
// share, a device that fails every read or stops delivering, the presence word, real-time settings refused or granted.
#include "ambreld_fixture.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// AddressSanitizer replaces mlockall with a call that locks nothing and succeeds (its shadow memory could never be locked),
// so a sanitized daemon cannot show what locking memory does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool mlockall_is_real = false;
#else
constexpr bool mlockall_is_real = true;
#endif

// How many times the sequence of words breaks (a word that does not follow the one before).
int breaks(const std::vector<ltc_event> &ev, int fps = 25)
{
    int n = 0;
    for (size_t i = 1; i < ev.size(); i++)
        if (ev[i].timecode != ltc_signal_next_timecode(ev[i - 1].timecode, fps, 0))
            n++;
    return n;
}

// A reader that holds the mutex for 1.5 s holds up nothing: the daemon reads on (no overrun, no reopen), and every frame
// decoded meanwhile is published once the mutex is free, in order, with no gap.
TEST_F(Ambreld, ReaderHoldingTheMutexDelaysPublishingOnly)
{
    start(sim());
    ASSERT_TRUE(wait_events(10));
    ts_proc reader;
    ASSERT_EQ(ts_reader_start(&reader, share, TS_READER_HOLD, 1500), 0);
    uint32_t newest_before = seg->ring[0].timecode;
    ASSERT_EQ(ts_proc_wait(&reader, 10000), 0);
    EXPECT_EQ(ts_proc_exit_code(&reader), 0);
    // Frames of the 1.5 s come out at once after the release.
    ASSERT_TRUE(ts_wait_until([&] { return events().size() >= 10 + 40; }, 5000, 5) == 0);
    stop();
    EXPECT_EQ(count("opening audio interface"), 1) << "the device was reopened";
    EXPECT_EQ(count("shmem (" + share + ") unusable"), 0);
    std::vector<ltc_event> ev = events();
    EXPECT_EQ(breaks(ev), 0) << "readers see a gap";
    auto at = std::find_if(ev.begin(), ev.end(), [&](const ltc_event &e) { return e.timecode == newest_before; });
    ASSERT_NE(at, ev.end());
    expect_published_as_delivered();
}

// A stop request while a reader holds the mutex ends the daemon at once.
TEST_F(Ambreld, StopsWhileAReaderHoldsTheMutex)
{
    start(sim());
    ASSERT_TRUE(wait_events(5));
    ts_proc reader;
    ASSERT_EQ(ts_reader_start(&reader, share, TS_READER_HOLD, 20000), 0);
    ts_sleep_ms(300);
    int64_t t0 = ts_mono_ns();
    stop();
    EXPECT_LT(ts_mono_ns() - t0, 1000000000LL);
    ts_proc_stop(&reader);
}

struct broken_case {
    const char *name;
    ts_reader_fault fault;
    const char *reason; // start of the reason the daemon gives
};

class AmbreldBrokenSegment : public Ambreld, public ::testing::WithParamInterface<broken_case> {};

// A reader that stops while it holds the mutex, or bytes written over the mutex: the daemon says why the segment is
// unusable, removes it and publishes into a fresh one at the same key, where a reader that maps again finds every frame
// decoded meanwhile, in order.
TEST_P(AmbreldBrokenSegment, IsReplacedByAFreshSegment)
{
    const broken_case c = GetParam();
    start(sim());
    ASSERT_TRUE(wait_events(5));
    ts_proc reader;
    ASSERT_EQ(ts_reader_start(&reader, share, c.fault), 0);
    uint32_t newest_before = seg->ring[0].timecode;
    ASSERT_TRUE(wait_log("shmem (" + share + ") unusable: " + c.reason, 1, 10000)) << "no recovery";
    EXPECT_EQ(count("ltc_client_events_remove failed"), 0);
    ASSERT_TRUE(wait_log("shmem (" + share + ") mapped with code 0"));
    ltc_events *fresh = nullptr;
    ASSERT_EQ(ltc_client_events_map(share.c_str(), &fresh), EEXIST) << "the daemon's fresh segment is not at the key";
    ltc_client_events_unmap(seg);
    seg = fresh;
    ASSERT_TRUE(wait_events(10 + 25)) << "nothing published into the fresh segment";
    stop();
    ts_proc_stop(&reader);
    std::vector<ltc_event> ev = events();
    EXPECT_EQ(breaks(ev), 0);
    EXPECT_EQ(ev.front().timecode, ltc_signal_next_timecode(newest_before, 25, 0))
        << "frames decoded while the segment was unusable are missing";
    EXPECT_EQ(count("opening audio interface"), 1) << "capture was interrupted";
}

INSTANTIATE_TEST_SUITE_P(Faults, AmbreldBrokenSegment,
                         ::testing::Values(broken_case{"stopped_holder", TS_READER_STOP, "its mutex has been held"},
                                           broken_case{"garbage", TS_READER_GARBAGE, "ltc_client_events_try_push failed"}),
                         [](const auto &info) { return std::string(info.param.name); });

// One publisher per share: a second daemon on the same key file (by another path) stops at once with status 1 and says why,
// and the first one goes on publishing without a break.
TEST_F(Ambreld, SecondDaemonOnTheShareStops)
{
    start(sim());
    ASSERT_TRUE(wait_events(5));
    ASSERT_EQ(symlink(share.c_str(), (dir + "/share-link").c_str()), 0);
    ts_proc second;
    ASSERT_EQ(ts_proc_start(&second,
                            {AMBRELD_PATH, "--dev=ltc", "--share=" + dir + "/share-link", "--log-file-name=" + dir + "/second.log"},
                            {"HOME=" + dir}, dir + "/second.out", dir + "/second.err"),
              0);
    ASSERT_EQ(ts_proc_wait(&second, 10000), 0) << "the second daemon keeps running";
    EXPECT_EQ(ts_proc_exit_code(&second), 1);
    std::string second_log;
    ts_file_read(dir + "/second.log", &second_log);
    EXPECT_NE(second_log.find("another ambreld already publishes on [" + dir + "/share-link]"), std::string::npos) << second_log;
    EXPECT_EQ(second_log.find("opening audio interface"), std::string::npos) << "the second daemon touched the device";
    size_t before = events().size();
    ASSERT_TRUE(ts_wait_until([&] { return events().size() >= before + 10; }, 10000, 10) == 0);
    stop();
    EXPECT_EQ(breaks(events()), 0);
}

// A device whose reads always fail: the first reopen comes at once, later ones wait longer and longer (up to 3 s), and the
// repeated lines are counted instead of logged (the first reopen is logged in full): a handful of reopens and a few dozen
// lines in 7.5 s, not hundreds.
TEST_F(Ambreld, FailingReadsBackOffAndCollapseTheirLines)
{
    ts_sim_opts o = sim();
    o.period_frames = 64;
    o.fail_read_after = 1;
    start(o);
    ASSERT_TRUE(wait_log("read from audio interface failed (-5)"));
    int64_t t0 = ts_mono_ns();
    ts_sleep_ms(7500);
    double seconds = (double)(ts_mono_ns() - t0) / 1e9;
    size_t lines_before_stop = log().size();
    stop();
    int reopens = count_with_repeats("opening audio interface [ltc]....");
    EXPECT_GE(reopens, 5) << "the first reopens come quickly";
    EXPECT_LE(reopens, 14) << "no backoff: " << reopens << " reopens in " << seconds << " s";
    EXPECT_LT(lines_before_stop, 80u) << "the log is flooded";
    EXPECT_EQ(count("read from audio interface failed (-5)"), 2) << "lines logged again after the first reopen";
    EXPECT_GE(count("reopening in 3000 ms"), 1) << "the wait does not grow to the error sleep";
    EXPECT_EQ(count_with_repeats("read from audio interface failed (-5)"), reopens);
}

// A device that stops delivering (the position no longer moves, a read would never end): after 1 s the daemon says so and
// reopens, and capture goes on. A stop request during such a stall ends the daemon within a second.
TEST_F(Ambreld, SilentDeviceIsReopenedAndNeverHangsTheDaemon)
{
    ts_sim_opts o = sim();
    o.period_frames = 64;
    o.stall_after = 500;
    o.stall_once_file = dir + "/stalled";
    start(o);
    ASSERT_TRUE(wait_log("audio interface [ltc] delivered nothing for ", 1, 10000));
    ASSERT_TRUE(wait_log("opening audio interface [ltc]....", 2));
    size_t before = events().size();
    ASSERT_TRUE(ts_wait_until([&] { return events().size() >= before + 10; }, 10000, 10) == 0) << "no capture after reopening";
    stop();

    TearDown();
    SetUp();
    o = sim();
    o.period_frames = 64;
    o.stall_after = 100;
    start(o);
    ASSERT_TRUE(ts_wait_until([&] { return access(o.trace.c_str(), F_OK) == 0; }, 10000, 10) == 0);
    ts_sleep_ms(2500); // within a stall
    int64_t t0 = ts_mono_ns();
    stop();
    EXPECT_LT(ts_mono_ns() - t0, 1000000000LL);
}

// The ONLINE line names the first decoded frame, both on a fresh segment that the daemon creates and on one that holds the
// words of an earlier run.
TEST_F(Ambreld, OnlineNamesTheDecodedFrameNotTheSegment)
{
    for (bool left_over : {false, true}) {
        SCOPED_TRACE(left_over ? "segment left by an earlier run" : "fresh segment");
        TearDown();
        SetUp();
        ts_sim_opts o = sim();
        o.start = "10:20:30:00";
        ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}}), 0);
        if (left_over) {
            ltc_events *old = nullptr;
            ASSERT_EQ(ltc_client_events_map(share.c_str(), &old), 0);
            ltc_event e{};
            e.time_us = 1;
            e.timecode = 0x12345678;
            ASSERT_EQ(ltc_client_events_push(old, &e), 0);
            ltc_client_events_unmap(old);
        }
        ASSERT_EQ(ts_proc_start(&daemon, {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path},
                                {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"),
                  0);
        ASSERT_TRUE(wait_log("ltc detection ONLINE"));
        stop();
        EXPECT_EQ(count("shmem (" + share + ") mapped with code " + (left_over ? "17" : "0")), 1);
        EXPECT_EQ(count("ltc detection ONLINE (10203000)"), 1);
    }
}

// Settings that only the run can check (a group by name, chrony's zone and socket) are refused at start with a clear line and
// status 1, before the device is opened: a daemon running without what it was asked for would go unnoticed.
TEST_F(Ambreld, RefusedSettingsStopTheStart)
{
    struct {
        const char *name;
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {"unknown group", {"--share-group=no-such-group-ambrel"}, "share group [no-such-group-ambrel] does not exist; not starting"},
        {"unknown zone", {"--chrony-sock=/run/chrony.ltc.sock", "--chrony-zone=Nowhere/Atlantis"},
         "refclock: the settings for chrony were refused; not starting"},
        // A relative path is taken from the start directory (see RelativePathsKeepTheirDirectoryInDaemonMode); one longer
        // than a Unix socket's address can hold is refused.
        {"socket path too long", {"--chrony-sock=/run/" + std::string(110, 's') + ".sock"},
         "refclock: the settings for chrony were refused; not starting"},
    };
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim()}}), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ts_file_write(log_path, "");
        std::vector<std::string> argv = {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ts_proc p;
        ASSERT_EQ(ts_proc_start(&p, argv, {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"), 0);
        ASSERT_EQ(ts_proc_wait(&p, 10000), 0);
        EXPECT_EQ(ts_proc_exit_code(&p), 1);
        EXPECT_EQ(count(c.line), 1);
        EXPECT_EQ(count("opening audio interface"), 0);
    }
}

// Option values reach the log as the user gave them, but a newline in one can neither end a line nor forge another: the log
// shows it escaped.
TEST_F(Ambreld, OptionValuesCannotForgeLogLines)
{
    const std::string forged = "\n! [2026-01-01 00:00:00.000] forged";
    const std::string shown = "\\n! [2026-01-01 00:00:00.000] forged";
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim()}}), 0);
    ts_file_write(log_path, "");
    ts_proc p;
    ASSERT_EQ(ts_proc_start(&p, {AMBRELD_PATH, "--dev=ltc" + forged, "--share=" + share, "--log-file-name=" + log_path,
                                 "--chrony-sock=/run/chrony.ltc.sock", "--chrony-zone=Nowhere" + forged},
                            {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"),
              0);
    ASSERT_EQ(ts_proc_wait(&p, 10000), 0);
    EXPECT_EQ(ts_proc_exit_code(&p), 1);
    EXPECT_EQ(count("refclock: unknown time zone \"Nowhere" + shown + "\""), 1);
    EXPECT_EQ(count("forged"), 0);
    // The device's name, logged at each opening.
    start(sim(), {"--dev=ltc" + forged}); // the later --dev holds
    ASSERT_TRUE(wait_log("opening audio interface [ltc" + shown + "]"));
    stop();
    EXPECT_EQ(count("forged"), 0);
}

// As root the real-time settings are granted and logged; the capture thread really runs SCHED_FIFO on the CPU asked for.
TEST_F(Ambreld, RealtimeSettingsAreGrantedToRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    start(sim(), {"--realtime-cpu=10", "--cpu-affinity=0", "--realtime-io"});
    ASSERT_TRUE(wait_events(5));
    EXPECT_EQ(sched_getscheduler(daemon.pid), SCHED_FIFO);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(daemon.pid, sizeof set, &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(0, &set));
    std::string status;
    ts_file_read("/proc/" + std::to_string(daemon.pid) + "/status", &status);
    if (mlockall_is_real) {
        EXPECT_EQ(status.find("VmLck:\t       0 kB"), std::string::npos) << "no memory locked";
    }
    stop();
    EXPECT_EQ(count("capture thread runs with SCHED_FIFO priority 10"), 1);
    EXPECT_EQ(count("capture thread pinned to CPU 0"), 1);
    EXPECT_EQ(count("daemon memory locked (mlockall)"), 1);
}

// Refused (as user nobody with no real-time priority and no lockable memory): a warning per setting naming the call and the
// reason, and the daemon captures and publishes all the same.
TEST_F(Ambreld, RealtimeSettingsRefusedAreWarnedAndCaptureGoesOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(share.c_str(), 0644), 0);
    ts_sim_opts o = sim();
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}}), 0);
    ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
    ts_proc_limits lim;
    lim.uid = 65534;
    lim.gid = 65534;
    lim.rlimits = {{RLIMIT_RTPRIO, 0}, {RLIMIT_MEMLOCK, 0}};
    ASSERT_EQ(ts_proc_start_limited(&daemon,
                                    {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path,
                                     "--realtime-cpu=10", "--realtime-io"},
                                    {"HOME=" + dir}, dir + "/stdout", dir + "/stderr", lim),
              0);
    ASSERT_TRUE(wait_events(5)) << "no capture as nobody";
    EXPECT_NE(sched_getscheduler(daemon.pid), SCHED_FIFO);
    stop();
    EXPECT_EQ(count("WARNING: pthread_setschedparam(SCHED_FIFO, 10) failed (Operation not permitted)"), 1);
    if (mlockall_is_real) {
        EXPECT_EQ(count("WARNING: mlockall(MCL_CURRENT | MCL_FUTURE) failed"), 1);
    }
}

// A segment at the key that belongs to another user, which the daemon (as nobody) may neither use nor remove: the refusal
// names the key, the owner and the mode, and the daemon tries again after the error sleep, without reading the device.
TEST_F(Ambreld, ForeignSegmentIsRefusedAndRetried)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as two other users";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(share.c_str(), 0644), 0);
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim()}}), 0);
    ts_proc_limits as_daemon_user, as_nobody;
    as_daemon_user.uid = as_daemon_user.gid = 1;
    as_nobody.uid = as_nobody.gid = 65534;
    ts_proc mon;
    ASSERT_EQ(ts_proc_start_limited(&mon, {AMBRELMON_PATH, share}, {}, dir + "/mon.out", dir + "/mon.err", as_daemon_user), 0);
    ASSERT_TRUE(ts_wait_until([&] { return shmget(ftok(share.c_str(), 77), 0, 0) >= 0; }, 10000, 10) == 0)
        << "ambrelmon made no segment";
    ASSERT_EQ(ts_proc_start_limited(&daemon, {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path},
                                    {"HOME=" + dir}, dir + "/stdout", dir + "/stderr", as_nobody),
              0);
    ASSERT_TRUE(wait_log("error sleep..."));
    ts_sleep_ms(4000); // past the error sleep: the second attempt
    stop();
    EXPECT_GE(count_with_repeats("ltc_client_events_map failed with"), 2) << "no second attempt";
    ts_proc_kill(&mon, SIGTERM);
    ts_proc_wait(&mon, 5000);
    ts_proc_stop(&mon);
    std::string refusal;
    for (const auto &l : log())
        if (l.message.rfind("ltc_client_events_map failed with", 0) == 0)
            refusal = l.message;
    char key[16];
    snprintf(key, sizeof key, "%x", (unsigned)ftok(share.c_str(), 77));
    EXPECT_NE(refusal.find(key), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("owner"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("mode"), std::string::npos) << refusal;
    EXPECT_EQ(count("ltc detection"), 0) << "capture ran without a segment";
    printf("    %s\n", refusal.c_str());
}

} // namespace

namespace {

// stderr piped into a reader that takes three lines and exits, as in "ambreld ... 2>&1 | head -3": no storm of SIGPIPE lines,
// the echo turns off with one line saying so, capture goes on, and a stop signal still ends the daemon at once.
TEST_F(Ambreld, StderrPipeWhoseReaderExits)
{
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim()}}), 0);
    ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
    std::vector<std::string> argv = {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path};
    std::vector<std::string> env = {"HOME=" + dir};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "HOME=", 5) != 0)
            env.push_back(*e);
    std::vector<char *> cargv, cenv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    daemon.pid = pid; // the fixture stops and reaps it whatever happens
    daemon_pid = std::to_string(pid);
    close(fds[1]);
    FILE *reader = fdopen(fds[0], "r");
    ASSERT_NE(reader, nullptr);
    char line[4096];
    for (int i = 0; i < 3; i++)
        ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
    fclose(reader); // head has had its three lines

    ASSERT_TRUE(wait_log("log: echo to stderr turned off")) << "the echo goes on into a pipe nobody reads";
    // Capture goes on: a second of frames is published after the echo went off.
    ASSERT_TRUE(wait_events(10));
    uint32_t seen = seg->ring[0].timecode;
    ASSERT_EQ(ts_wait_until([&] { return seg->ring[0].timecode != seen && seg->ring[25].timecode == seen; }, 15000, 10), 0);
    struct stat st;
    ASSERT_EQ(stat(log_path.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 64 * 1024) << "the log grows without bound";
    EXPECT_LE(count("sighandler_ignore"), 1);

    const int64_t asked = ts_mono_ns();
    ASSERT_EQ(ts_proc_kill(&daemon, SIGTERM), 0);
    ASSERT_EQ(ts_proc_wait(&daemon, 10000), 0) << "the daemon did not end after SIGTERM";
    EXPECT_LT(ts_mono_ns() - asked, 3000000000LL) << "a stop signal must end the daemon at once";
    EXPECT_EQ(ts_proc_exit_code(&daemon), 0);
    EXPECT_EQ(count("log: echo to stderr turned off"), 1);
    EXPECT_EQ(log().back().message, "Bye!");
}

} // namespace

namespace {

// A --share path that does not exist: one plain line that names it and says what to do, no raw error code, and the map is
// tried again after every error sleep, so the daemon publishes once the file is there.
TEST_F(Ambreld, MissingShareIsToldOnceAndRetriedUntilItExists)
{
    ASSERT_EQ(unlink(share.c_str()), 0);
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim()}}), 0);
    ASSERT_EQ(ts_proc_start(&daemon, {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path},
                            {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"),
              0);
    const std::string told = "shmem (" + share + "): the key file does not exist; create it (touch " + share +
                             ") or give --share an existing file; trying again every 3 s";
    ASSERT_TRUE(wait_log(told));
    ts_sleep_ms(4000); // past the error sleep: a second attempt fails too, without another line
    ASSERT_EQ(ts_file_write(share, ""), 0);
    ASSERT_TRUE(wait_log("shmem (" + share + ") mapped with code"));
    ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), EEXIST);
    ASSERT_TRUE(wait_events(3)) << "no events once the key file exists";
    // After a second of audio the collapsed lines of the failed attempts are counted in the log.
    EXPECT_EQ(ts_wait_until([&] { return count_with_repeats("error sleep...") >= 2; }, 15000, 20), 0)
        << "fewer than two failed attempts";
    stop();
    EXPECT_EQ(count(told), 1);
    EXPECT_EQ(count_with_repeats(told), 1);
    EXPECT_EQ(count_with_repeats("ltc_client_events_map failed"), 0) << "the raw error code was logged";
    const auto lines = log();
    for (const log_line &l : lines) {
        if (l.message == told) {
            EXPECT_EQ(l.mark, '!');
        }
    }
}

// The pid of the process other than this one that holds path open, or -1.
pid_t holder_of(const std::string &path)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent *d = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(d->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string fd_dir = std::string("/proc/") + d->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr)
            continue;
        while (dirent *f = readdir(fds)) {
            char target[4096];
            const ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, n) == path)
                found = pid;
        }
        closedir(fds);
        if (found > 0)
            break;
    }
    closedir(proc);
    return found;
}

// Started in its directory with relative paths everywhere (the share, the log file, an option file that names chrony's
// socket) and --demonize: the detached daemon, whose working directory is "/", still publishes into that share, logs into
// that file and sends to that socket.
TEST_F(Ambreld, RelativePathsKeepTheirDirectoryInDaemonMode)
{
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim()}}), 0);
    ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
    ASSERT_EQ(ts_file_write(dir + "/chrony.opts", "--chrony-sock=chrony.sock\n"), 0);
    ASSERT_EQ(ts_proc_start(&daemon,
                            {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, AMBRELD_PATH, "--dev=ltc", "--share=share",
                             "--log-file-name=logs/ambreld.log", "--demonize", "chrony.opts"},
                            {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"),
              0);
    ASSERT_EQ(ts_proc_wait(&daemon, 10000), 0);
    EXPECT_EQ(ts_proc_exit_code(&daemon), 0) << "the parent of daemon mode";
    pid_t detached = -1;
    const bool found = ts_wait_until([&] { return (detached = holder_of(share)) > 0; }, 15000, 10) == 0;
    const bool published = found && wait_events(5);
    log_path = dir + "/logs/ambreld.log";
    const bool chrony_told = found && wait_log("refclock: chrony is not listening at " + dir + "/chrony.sock ");
    if (found) {
        char cwd[64] = "";
        const ssize_t n = readlink(("/proc/" + std::to_string(detached) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        EXPECT_EQ(std::string(cwd, n > 0 ? n : 0), "/");
        kill(detached, SIGTERM);
        EXPECT_EQ(ts_wait_until([&] { return kill(detached, 0) != 0; }, 10000, 10), 0) << "the daemon did not end";
    }
    ASSERT_TRUE(found) << "no detached daemon holds " << share;
    EXPECT_TRUE(published) << "no events in the share named relative to the start directory";
    EXPECT_TRUE(chrony_told) << "no line about the socket named relative to the start directory";
    EXPECT_TRUE(wait_log("Bye!"));
    struct stat st;
    EXPECT_NE(stat("/logs/ambreld.log", &st), 0) << "a log file landed under /";
}

} // namespace
