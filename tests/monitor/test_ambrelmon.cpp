// Tests of the ambrelmon program, run as a process: arguments, exact output on each stream, signals, broken stderr.
#include "../events/events_test_support.h"

#include <poll.h>

#include <cstdio>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// A running monitor with its stdout and stderr captured through pipes.
struct monitor_run {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
};

enum class start_signal { none, pending_sigterm };

monitor_run start_monitor(const std::vector<std::string> &args, start_signal sig = start_signal::none)
{
    monitor_run run;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return run;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(AMBRELMON_PATH));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        if (sig == start_signal::pending_sigterm) {
            // Blocked and pending across exec: it arrives as soon as the monitor unblocks it, before the map.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            kill(getpid(), SIGTERM);
        }
        execv(AMBRELMON_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    run.out_fd = out[0];
    run.err_fd = err[0];
    return run;
}

// Reads what is available from the pipes, waiting up to wait_ms for something to arrive.
void pump(monitor_run &run, int wait_ms)
{
    pollfd fds[2] = {{run.out_fd, POLLIN, 0}, {run.err_fd, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0)
            (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
        else {
            close(fds[i].fd);
            (i == 0 ? run.out_fd : run.err_fd) = -1;
        }
    }
}

// Reads until pred holds or the deadline passes; returns whether pred held.
template <typename Pred>
bool pump_until(monitor_run &run, Pred pred, int64_t timeout_ms = 10000)
{
    const int64_t deadline = ts_mono_ms() + timeout_ms;
    while (!pred()) {
        if (ts_mono_ms() > deadline || (run.out_fd < 0 && run.err_fd < 0))
            return pred();
        pump(run, 20);
    }
    return true;
}

// Collects the rest of the output and the exit status (-1 if the monitor did not end in time).
int finish(monitor_run &run, int64_t timeout_ms = 10000)
{
    pump_until(run, [&] { return run.out_fd < 0 && run.err_fd < 0; }, timeout_ms);
    int status = ts_child_reap(run.pid, timeout_ms);
    for (int fd : {run.out_fd, run.err_fd})
        if (fd >= 0)
            close(fd);
    return status;
}

bool exited_with(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string handler_line(pid_t pid, int sig)
{
    return "sighandler: [" + std::to_string(pid) + "] catched " + std::to_string(sig) + "\n";
}

const char usage[] = "No arguments, please specify shared memory key\n";

// Every refused command line ends with status 1, nothing on stdout and no segment made; no argument at all, or a count of
// paths other than one, gives the original message, and the rest say what is wrong.
TEST(Ambrelmon, RefusesBadArgumentsAndMissingPaths)
{
    key_dir kd;
    const std::string absent = kd.dir + "/absent";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{kd.key, "extra"}, usage},
        {{"--events"}, usage},
        {{"--events", kd.key, kd.key}, usage},
        {{absent},
         "ambrelmon: " + absent + " does not exist. Give the path that ambreld's --share names (the service's is "
         "/run/ambrel/ltc); to start before the daemon, create it first: touch " + absent + "\n"},
        {{"--events", absent}, "ambrelmon: " + absent + " does not exist. Give the path that ambreld's --share names (the "
                                                       "service's is /run/ambrel/ltc); to start before the daemon, create it "
                                                       "first: touch " + absent + "\n"},
        {{"--colour", kd.key}, "ambrelmon: unknown option --colour; see ambrelmon --help\n"},
        {{"--json", kd.key}, "ambrelmon: --json goes with --events or --status; see ambrelmon --help\n"},
    };
    for (const auto &c : cases) {
        monitor_run run = start_monitor(c.args);
        const int status = finish(run);
        EXPECT_TRUE(exited_with(status, 1)) << c.args.size() << " arguments";
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(test_segment_exists(kd.key));
}

// --help (or -h) wins over everything else on the line: the usage on stdout, status 0, nothing mapped.
TEST(Ambrelmon, HelpShowsTheUsage)
{
    key_dir kd;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--events", "--help", kd.key}, {"--bogus", "--help"}}) {
        monitor_run run = start_monitor(args);
        EXPECT_TRUE(exited_with(finish(run), 0));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.compare(0, 7, "Usage:\n"), 0) << run.out;
        for (const char *word : {"PATH", "--events", "--json", "--help", "--version", "/run/ambrel/ltc", "outage"})
            EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
    EXPECT_FALSE(test_segment_exists(kd.key));
}

// Parses "Last ltc: WORD (AGE us ago)\n" for the given word; false if the line has another shape.
bool parse_last_line(const std::string &line, uint32_t timecode, long *age)
{
    char head[32];
    std::snprintf(head, sizeof head, "Last ltc: %.8X (", timecode);
    const std::string tail = " us ago)\n";
    const std::string h(head);
    if (line.size() <= h.size() + tail.size() || line.compare(0, h.size(), h) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string number = line.substr(h.size(), line.size() - h.size() - tail.size());
    char *end = nullptr;
    *age = std::strtol(number.c_str(), &end, 10);
    return !number.empty() && *end == '\0';
}

// Checks the "Last ltc" line: the word, and an age that is a time_us difference truncated to 32 bits.
void expect_last_line(const std::string &line, uint32_t timecode, int64_t event_us, int64_t before_us, int64_t after_us)
{
    long printed = 0;
    ASSERT_TRUE(parse_last_line(line, timecode, &printed)) << line;
    ASSERT_GE(printed, INT32_MIN);
    ASSERT_LE(printed, INT32_MAX);
    const auto age = static_cast<uint32_t>(printed);
    // The age was taken between before and after: compare modulo 2^32, as the monitor prints it.
    const auto low = static_cast<uint32_t>(before_us - event_us);
    EXPECT_LE(age - low, static_cast<uint32_t>(after_us - before_us)) << line;
}

// Whether text is at least `min_before` dash lines, then `middle`, then at most one dash line.
bool dashes_around(const std::string &text, int min_before, const std::string &middle)
{
    const std::string dashes = "--------\r";
    size_t pos = 0;
    int count = 0;
    while (text.compare(pos, dashes.size(), dashes) == 0) {
        pos += dashes.size();
        ++count;
    }
    if (count < min_before || text.compare(pos, middle.size(), middle) != 0)
        return false;
    const std::string rest = text.substr(pos + middle.size());
    return rest.empty() || rest == dashes;
}

TEST(Ambrelmon, FreshSegmentShowsNoFrameYetThenDashesUntilSignalled)
{
    const int signals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGALRM};
    for (int sig : signals) {
        key_dir kd;
        monitor_run run = start_monitor({kd.key});
        ASSERT_TRUE(pump_until(run, [&] { return run.err.size() >= 18; })) << "no display loop";
        kill(run.pid, sig);
        const int status = finish(run);
        EXPECT_TRUE(exited_with(status, 0)) << "signal " << sig;

        const std::string map_line = "ltc_client_events_map(" + kd.key + ")=0\n";
        EXPECT_EQ(run.out, map_line + "Last ltc: 00000000 (no frame yet)\n");
        // Dashes until the signal, its message, then at most the dashes of the wait that was under way.
        EXPECT_TRUE(dashes_around(run.err, 2, handler_line(run.pid, sig))) << "signal " << sig << ": " << run.err;
    }
}

TEST(Ambrelmon, ANewestStampWithoutADateShowsAsInvalid)
{
    for (int64_t stamp : {INT64_MIN, int64_t{-1}, INT64_MAX, int64_t{253402300800000000}}) { // the last: year 10000
        key_dir kd;
        ltc_events *seg = nullptr;
        ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
        ltc_event e = test_event(0x10203040);
        e.time_us = stamp;
        ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
        monitor_run run = start_monitor({kd.key});
        ASSERT_TRUE(pump_until(run, [&] { return run.err.find("--------\r") != std::string::npos; })) << stamp;
        kill(run.pid, SIGINT);
        EXPECT_TRUE(exited_with(finish(run), 0)) << stamp;
        EXPECT_EQ(run.out, "ltc_client_events_map(" + kd.key + ")=17\nLast ltc: 10203040 (invalid stamp)\n") << stamp;
        ltc_client_events_unmap(seg);
    }
}

TEST(Ambrelmon, ShowsEachPushAtOnce)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    const ltc_event earlier = test_event(0x10203040, time_now_us() - 5000000);
    ltc_client_events_push(seg, &earlier);

    const int64_t before = time_now_us();
    monitor_run run = start_monitor({kd.key});
    ASSERT_TRUE(pump_until(run, [&] { return run.out.find("us ago)\n") != std::string::npos; }));
    const int64_t after = time_now_us();
    const std::string map_line = "ltc_client_events_map(" + kd.key + ")=17\n";
    ASSERT_EQ(run.out.compare(0, map_line.size(), map_line), 0) << run.out;
    expect_last_line(run.out.substr(map_line.size()), 0x10203040, earlier.time_us, before, after);

    // The word is written only when a wait was woken, so seeing it proves the push woke the monitor.
    for (uint32_t word : {0x01020304u, 0x23595929u}) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%.8X\r", word);
        const bool seen = pump_until(run, [&] {
            const ltc_event e = test_event(word);
            ltc_client_events_push(seg, &e);
            pump(run, 50);
            return run.err.find(shown) != std::string::npos;
        });
        EXPECT_TRUE(seen) << shown;
    }
    kill(run.pid, SIGINT);
    EXPECT_TRUE(exited_with(finish(run), 0));
    ltc_client_events_unmap(seg);
}

TEST(Ambrelmon, SignalBeforeTheLoopSkipsIt)
{
    key_dir kd;
    monitor_run run = start_monitor({kd.key}, start_signal::pending_sigterm);
    const int status = finish(run);
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(run.err, handler_line(run.pid, SIGTERM));
    EXPECT_EQ(run.out, "ltc_client_events_map(" + kd.key + ")=0\nLast ltc: 00000000 (no frame yet)\n");
}

TEST(Ambrelmon, EndsWhenItsStderrReaderGoes)
{
    key_dir kd;
    monitor_run run = start_monitor({kd.key});
    ASSERT_TRUE(pump_until(run, [&] { return run.err.find("--------\r") != std::string::npos; }));
    close(run.err_fd);
    run.err_fd = -1;
    const int status = finish(run);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_NE(run.out.find("Last ltc: 00000000"), std::string::npos);
}

TEST(Ambrelmon, VersionIsTheDaemonsVersion)
{
    monitor_run run = start_monitor({"--version"});
    EXPECT_TRUE(exited_with(finish(run), 0));
    EXPECT_EQ(run.err, "");
    FILE *daemon = popen(AMBRELD_PATH " --version", "r");
    ASSERT_NE(daemon, nullptr);
    char banner[256] = "";
    ASSERT_NE(std::fgets(banner, sizeof banner, daemon), nullptr);
    pclose(daemon);
    const std::string daemon_banner(banner);
    ASSERT_EQ(daemon_banner.compare(0, 8, "ambreld-"), 0) << daemon_banner;
    EXPECT_EQ(run.out, "ambrelmon-" + daemon_banner.substr(8));
}

// An event with facts at a chosen raw-clock time.
ltc_event facts_event(uint32_t word, uint8_t rate, uint8_t flags, int64_t time_us, int64_t mono_ns)
{
    ltc_event e{};
    e.time_us = time_us;
    e.timecode = word;
    e.reserved[0] = rate;
    e.reserved[1] = flags;
    e.mono_ns = mono_ns;
    return e;
}

std::string local_stamp(int64_t time_us)
{
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    struct tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char full[80];
    std::snprintf(full, sizeof full, "%s.%06ld", text, static_cast<long>(time_us % 1000000));
    return full;
}

// Runs ambrelmon --events on a fresh segment, pushes sent once it has shown the empty segment, and stops it with SIGTERM
// once it has printed as much as expected for them. Checks its orderly end and that it printed exactly expected after its
// first two lines, and nothing on stderr but the signal's line.
void expect_events_output(const std::vector<ltc_event> &sent, const std::string &expected)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    monitor_run run = start_monitor({"--events", kd.key});
    ASSERT_TRUE(pump_until(run, [&] { return run.out.find("(no frame yet)\n") != std::string::npos; }));
    const size_t head = run.out.size();
    for (const ltc_event &e : sent)
        EXPECT_EQ(ltc_client_events_push(seg, &e), 0);
    EXPECT_TRUE(pump_until(run, [&] { return run.out.size() >= head + expected.size(); }));
    kill(run.pid, SIGTERM);
    EXPECT_TRUE(exited_with(finish(run), 0));
    EXPECT_EQ(run.out.substr(head), expected);
    EXPECT_EQ(run.err, handler_line(run.pid, SIGTERM)) << "no display on stderr with --events";
    ltc_client_events_unmap(seg);
}

TEST(Ambrelmon, EventsPrintsOneLinePerEventWithItsFacts)
{
    const int64_t t = 1767225600123456; // 2026-01-01 00:00:00.123456 UTC
    const uint8_t present = LTC_FACTS_PRESENT;
    expect_events_output(
        {
            facts_event(0x00005929, LTC_RATE_29_97, present | LTC_FACTS_DROP_FRAME, t, 1000000000),
            facts_event(0x00010002, LTC_RATE_29_97, present | LTC_FACTS_DROP_FRAME, t + 33367, 1033400000),
            facts_event(0x10000000, LTC_RATE_25, present | LTC_FACTS_REVERSE, t + 73367, 1073367000),
            facts_event(0x10000001, LTC_RATE_UNKNOWN, 0, t + 113367, 1113000000),
        },
        "00:00:59;29  29.97 fps  drop-frame  forward  " + local_stamp(t) + "  interval - us  deviation - us\n" +
            "00:01:00;02  29.97 fps  drop-frame  forward  " + local_stamp(t + 33367) +
            "  interval 33400 us  deviation +33 us\n" + "10:00:00:00  25 fps  non-drop  reverse  " + local_stamp(t + 73367) +
            "  interval 39967 us  deviation -33 us\n" + "10:00:00:01  ? fps  ?  ?  " + local_stamp(t + 113367) +
            "  interval 39633 us  deviation - us\n");
}

TEST(Ambrelmon, FollowsTheSegmentWhenTheDaemonReplacesIt)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    monitor_run run = start_monitor({kd.key});
    ASSERT_TRUE(pump_until(run, [&] { return run.err.find("--------\r") != std::string::npos; }));
    ASSERT_EQ(ltc_client_events_remove(seg), 0);
    ASSERT_EQ(ltc_client_events_map_publisher(kd.key.c_str(), 0666, -1, &seg, nullptr, 0), 0);
    const std::string notice = "ambrelmon: the segment of " + kd.key + " was removed; mapped the new one\n";
    const bool seen = pump_until(run, [&] {
        const ltc_event e = test_event(0x12345678);
        ltc_client_events_push(seg, &e);
        pump(run, 50);
        return run.err.find("12345678\r") != std::string::npos;
    });
    EXPECT_TRUE(seen) << run.err;
    EXPECT_NE(run.err.find(notice), std::string::npos) << run.err;
    EXPECT_LT(run.err.find(notice), run.err.find("12345678\r"));
    kill(run.pid, SIGINT);
    EXPECT_TRUE(exited_with(finish(run), 0));
    ltc_client_events_unmap(seg);
}

// Events pushed back to back with a gap of more than 100 ms before some: --events shows an outage line before the event
// that ends it (its length and the frame periods it spans at the rate), or says the frames are unknown without a rate.
// Consecutive events 100 ms apart or closer show none.
TEST(Ambrelmon, EventsShowEachOutage)
{
    const int64_t t = 1767225600000000; // 2026-01-01 00:00:00 UTC
    const uint8_t present = LTC_FACTS_PRESENT;
    expect_events_output(
        {
            facts_event(0x10000000, LTC_RATE_25, present, t, 1000000000),
            facts_event(0x10000001, LTC_RATE_25, present, t + 40000, 1040000000),
            facts_event(0x10000002, LTC_RATE_25, present, t + 140000, 1140000000),  // 100 ms: no outage
            facts_event(0x10000203, LTC_RATE_25, present, t + 2140400, 3140400000), // 2.0004 s: 49 frames
            facts_event(0x10000204, LTC_RATE_UNKNOWN, 0, t + 2640400, 3640400000),  // 0.5 s, no rate
        },
        "10:00:00:00  25 fps  non-drop  forward  " + local_stamp(t) + "  interval - us  deviation - us\n" +
            "10:00:00:01  25 fps  non-drop  forward  " + local_stamp(t + 40000) + "  interval 40000 us  deviation +0 us\n" +
            "10:00:00:02  25 fps  non-drop  forward  " + local_stamp(t + 140000) + "  interval 100000 us  deviation +60000 us\n" +
            "outage: no event for 2.000 s (49 frames missed); events resume at 10:00:02:03\n" +
            "10:00:02:03  25 fps  non-drop  forward  " + local_stamp(t + 2140400) +
            "  interval 2000400 us  deviation +1960400 us\n" +
            "outage: no event for 0.500 s (frames unknown: no rate); events resume at 10:00:02:04\n" +
            "10:00:02:04  ? fps  ?  ?  " + local_stamp(t + 2640400) + "  interval 500000 us  deviation - us\n");
}

// --events --json: standard output holds one JSON object a line and nothing else, the events' facts and the outages.
TEST(Ambrelmon, EventsAsJsonOneObjectALine)
{
    key_dir kd;
    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(kd.key.c_str(), &seg), 0);
    const int64_t t = 1767225600123456;
    const ltc_event before = facts_event(0x00005928, LTC_RATE_29_97, LTC_FACTS_PRESENT | LTC_FACTS_DROP_FRAME, t - 33367,
                                         966633000);
    monitor_run run = start_monitor({"--events", "--json", kd.key});
    // Nothing comes before the first event: push events (stamps moving on, as a reader wants them) until one shows that
    // the monitor follows the stream; then the event the first one's interval is measured from.
    int64_t warm_up_ns = before.mono_ns - 20000000; // a few hundred of them stay within 20 ms before it: no outage
    ASSERT_TRUE(pump_until(run, [&] {
        const ltc_event e = facts_event(0x00005927, LTC_RATE_29_97, LTC_FACTS_PRESENT | LTC_FACTS_DROP_FRAME, t - 66734,
                                        warm_up_ns += 1000);
        ltc_client_events_push(seg, &e);
        pump(run, 50);
        return !run.out.empty();
    }));
    ASSERT_LT(warm_up_ns, before.mono_ns);
    ASSERT_EQ(ltc_client_events_push(seg, &before), 0);
    const ltc_event first = facts_event(0x00005929, LTC_RATE_29_97, LTC_FACTS_PRESENT | LTC_FACTS_DROP_FRAME, t, 1000000000);
    const ltc_event second = facts_event(0x00010002, LTC_RATE_29_97,
                                         LTC_FACTS_PRESENT | LTC_FACTS_DROP_FRAME | LTC_FACTS_COLOR_FRAME, t + 33367,
                                         1033400000);
    const ltc_event third = facts_event(0x00010010, LTC_RATE_UNKNOWN, 0, INT64_MAX, 1533400000);
    for (const ltc_event *e : {&first, &second, &third})
        ASSERT_EQ(ltc_client_events_push(seg, e), 0);
    const std::string expected =
        "{\"type\":\"event\",\"timecode\":\"00:00:59;29\",\"word\":\"00005929\",\"fps\":29.97,\"drop_frame\":true,"
        "\"color_frame\":false,\"reverse\":false,\"time_us\":1767225600123456,\"mono_ns\":1000000000,\"stamp\":\"" +
        local_stamp(t) + "\",\"interval_us\":33367,\"deviation_us\":0}\n" +
        "{\"type\":\"event\",\"timecode\":\"00:01:00;02\",\"word\":\"00010002\",\"fps\":29.97,\"drop_frame\":true,"
        "\"color_frame\":true,\"reverse\":false,\"time_us\":1767225600156823,\"mono_ns\":1033400000,\"stamp\":\"" +
        local_stamp(t + 33367) + "\",\"interval_us\":33400,\"deviation_us\":33}\n" +
        "{\"type\":\"outage\",\"seconds\":0.500000,\"frames_missed\":null,\"resumed_at\":\"00:01:00:10\"}\n" +
        "{\"type\":\"event\",\"timecode\":\"00:01:00:10\",\"word\":\"00010010\",\"fps\":null,\"drop_frame\":null,"
        "\"color_frame\":null,\"reverse\":null,\"time_us\":9223372036854775807,\"mono_ns\":1533400000,\"stamp\":null,"
        "\"interval_us\":500000,\"deviation_us\":null}\n";
    const auto ends_as_expected = [&] {
        return run.out.size() >= expected.size() && run.out.compare(run.out.size() - expected.size(), expected.size(), expected) == 0;
    };
    EXPECT_TRUE(pump_until(run, ends_as_expected)) << run.out;
    kill(run.pid, SIGTERM);
    EXPECT_TRUE(exited_with(finish(run), 0));
    // Before them only the lines of the events pushed to start with, each a JSON object of its own.
    const std::string warm_up = "{\"type\":\"event\",\"timecode\":\"00:00:59;2";
    for (size_t at = 0; at < run.out.size() - expected.size(); at = run.out.find('\n', at) + 1)
        ASSERT_EQ(run.out.compare(at, warm_up.size(), warm_up), 0) << run.out;
    EXPECT_TRUE(ends_as_expected()) << run.out;
    ltc_client_events_unmap(seg);
}

} // namespace
