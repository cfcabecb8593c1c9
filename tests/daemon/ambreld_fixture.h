/* The fixture of the end-to-end tests of ambreld: a daemon run in its own temporary HOME with its own key file, log and
 * simulated capture device, and helpers to read its log, the published events and the simulator's traces.
 */
#ifndef AMBREL_TESTS_AMBRELD_FIXTURE_H
#define AMBREL_TESTS_AMBRELD_FIXTURE_H

#include "ltc_events.h"
#include "ltc_signal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>


// One line of the daemon's log: mark character and message; the stamp is checked for its layout.
struct log_line {
    char mark;
    double day_seconds; // the stamp's time of day
    std::string message;
};

inline bool digits_at(const std::string &s, size_t pos, size_t n)
{
    for (size_t i = pos; i < pos + n; i++)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Parses "M [YYYY-MM-DD HH:MM:SS.mmm] message"; a line of another layout fails the test.
inline std::vector<log_line> parse_log(const std::string &text)
{
    std::vector<log_line> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        bool ok = l.size() >= 28 && (l[0] == ' ' || l[0] == '!' || l[0] == '?') && l[1] == ' ' && l[2] == '[' &&
                  digits_at(l, 3, 4) && l[7] == '-' && digits_at(l, 8, 2) && l[10] == '-' && digits_at(l, 11, 2) &&
                  l[13] == ' ' && digits_at(l, 14, 2) && l[16] == ':' && digits_at(l, 17, 2) && l[19] == ':' &&
                  digits_at(l, 20, 2) && l[22] == '.' && digits_at(l, 23, 3) && l[26] == ']' && l[27] == ' ';
        EXPECT_TRUE(ok) << "malformed log line: " << l;
        if (ok)
            lines.push_back({l[0], std::stoi(l.substr(14, 2)) * 3600.0 + std::stoi(l.substr(17, 2)) * 60.0 + std::stod(l.substr(20, 6)),
                             l.substr(28)});
    }
    return lines;
}

inline std::string hex8(uint32_t word)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%.8X", word);
    return buf;
}

// A daemon run in its own temporary HOME, with its own key file, log and simulated device "ltc".
class Ambreld : public ::testing::Test {
protected:
    std::string dir, share, log_path, trace_path;
    ts_proc daemon;
    std::string daemon_pid; // kept after the process is reaped
    ltc_events *seg = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(ts_tempdir_make(&dir), 0);
        share = dir + "/share";
        log_path = dir + "/ambreld.log";
        trace_path = dir + "/trace";
        ASSERT_EQ(ts_file_write(share, ""), 0);
    }

    void TearDown() override
    {
        ts_proc_stop(&daemon);
        if (seg)
            ltc_client_events_unmap(seg);
        ts_segment_remove(share);
        ts_tempdir_remove(dir);
    }

    // The simulator's defaults for these tests: 25 fps from 01:00:00:00 on channel 0 of 2, with a trace of delivered frames.
    ts_sim_opts sim(int fps = 25, int channels = 2, int channel = 0)
    {
        ts_sim_opts o;
        o.fps = fps;
        o.channels = channels;
        o.channel = channel;
        o.trace = trace_path;
        return o;
    }

    void start(const ts_sim_opts &o, std::vector<std::string> extra = {}, std::vector<std::string> env = {})
    {
        ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}}), 0);
        // The test maps the segment first, so it sees every event the daemon publishes.
        ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
        std::vector<std::string> argv = {AMBRELD_PATH, "--dev=ltc", "--share=" + share, "--log-file-name=" + log_path,
                                         "--channels=" + std::to_string(o.channels), "--channel=" + std::to_string(o.channel)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        env.push_back("HOME=" + dir);
        ASSERT_EQ(ts_proc_start(&daemon, argv, env, dir + "/stdout", dir + "/stderr"), 0);
        daemon_pid = std::to_string(daemon.pid);
    }

    std::vector<log_line> log()
    {
        std::string text;
        ts_file_read(log_path, &text);
        return parse_log(text);
    }

    int count(const std::string &message_prefix)
    {
        auto lines = log();
        return (int)std::count_if(lines.begin(), lines.end(),
                                  [&](const log_line &l) { return l.message.rfind(message_prefix, 0) == 0; });
    }

    // Lines that begin with message_prefix, those collapsed into "previous line repeated N times: ..." included.
    int count_with_repeats(const std::string &message_prefix)
    {
        const std::string repeated = "previous line repeated ";
        int n = 0;
        for (const auto &l : log()) {
            if (l.message.rfind(message_prefix, 0) == 0)
                n++;
            size_t colon = l.message.find(" times: ");
            if (l.message.rfind(repeated, 0) == 0 && colon != std::string::npos &&
                l.message.compare(colon + 8, message_prefix.size(), message_prefix) == 0)
                n += std::stoi(l.message.substr(repeated.size()));
        }
        return n;
    }

    bool wait_log(const std::string &message_prefix, int times = 1, int timeout_ms = 15000)
    {
        return ts_wait_until([&] { return count(message_prefix) >= times; }, timeout_ms, 10) == 0;
    }

    // Events published so far, oldest first (the ring holds the newest 128).
    std::vector<ltc_event> events()
    {
        std::vector<ltc_event> out;
        for (int k = 127; k >= 0; k--)
            if (seg->ring[k].time_us != 0)
                out.push_back(seg->ring[k]);
        return out;
    }

    bool wait_events(size_t n, int timeout_ms = 15000)
    {
        return ts_wait_until([&] { return seg->ring[n - 1].time_us != 0; }, timeout_ms, 10) == 0;
    }

    // Stops the daemon with sig and expects the orderly end: status 0 within a generous deadline.
    void stop(int sig = SIGTERM)
    {
        ASSERT_EQ(ts_proc_kill(&daemon, sig), 0);
        ASSERT_EQ(ts_proc_wait(&daemon, 10000), 0) << "the daemon did not end after signal " << sig;
        EXPECT_EQ(ts_proc_exit_code(&daemon), 0);
    }

    // Frames the device handed to the daemon, in order, from the simulator's trace: the word and the moment (raw
    // monotonic ns) the frame ended at the input.
    std::vector<std::pair<uint32_t, int64_t>> traced_ends(const std::string &path = "")
    {
        return ts_trace_read(path.empty() ? trace_path : path);
    }

    std::vector<uint32_t> traced()
    {
        std::vector<uint32_t> words;
        for (const auto &f : traced_ends())
            words.push_back(f.first);
        return words;
    }

    // Every frame delivered to the daemon is published once, in order, except the very first after start (it only starts the
    // clock). A frame is closed by the first sample of the next one, so the last frame before a break in the signal (a failed
    // read, a gap, the stop) may stay undecoded; so may the first frame after a break when the silence before it has the level
    // of its first cell, which then reads as one long run.
    void expect_published_as_delivered(int fps = 25)
    {
        std::vector<uint32_t> delivered = traced();
        std::vector<ltc_event> published = events();
        ASSERT_GE(delivered.size(), 3u);
        ASSERT_LT(delivered.size(), 128u) << "run too long to check against the ring";
        size_t j = 0;
        for (size_t i = 1; i < delivered.size(); i++) {
            bool before_break = i + 1 == delivered.size() || delivered[i + 1] != ltc_signal_next_timecode(delivered[i], fps, 0);
            bool after_break = delivered[i] != ltc_signal_next_timecode(delivered[i - 1], fps, 0);
            if (j < published.size() && published[j].timecode == delivered[i])
                j++;
            else
                EXPECT_TRUE(before_break || after_break) << "delivered frame " << hex8(delivered[i]) << " was not published";
        }
        EXPECT_EQ(j, published.size()) << "published frames that were not delivered, or out of order";
    }
};

#endif
