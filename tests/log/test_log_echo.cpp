// Tests of the log's echo on stderr: the switch, and a stderr that fails, stalls or crawls.
#include <atomic>
#include <cerrno>
#include <thread>

#include "log.h"
#include "log_test_util.h"

namespace {

size_t count_prefix(const std::vector<std::string> &msgs, const std::string &prefix)
{
    return (size_t)std::count_if(msgs.begin(), msgs.end(), [&](const std::string &m) { return m.rfind(prefix, 0) == 0; });
}

// Makes a pipe the child's stderr; returns its read end (the caller decides whether anybody reads it).
int stderr_into_pipe(int pipe_size)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    if (pipe_size > 0)
        fcntl(p[1], F_SETPIPE_SZ, pipe_size);
    dup2(p[1], 2);
    close(p[1]);
    return p[0];
}

TEST_F(LogTest, EmptyPathWritesOnlyTheEcho)
{
    std::string err = path("err.txt");
    ASSERT_EQ(run_child(
                  [&] {
                      REQUIRE(chdir(dir.c_str()) == 0);
                      REQUIRE(log_start("", 86400) == 0);
                      log_print(1, "only on stderr");
                      REQUIRE(log_stop() == 0);
                      return std::string();
                  },
                  err),
              "");
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"err.txt"});
    auto lines = read_lines(err);
    ASSERT_EQ(lines.size(), 1u);
    Line m;
    ASSERT_TRUE(parse_line(lines[0], m));
    EXPECT_EQ(m.mark, '!');
    EXPECT_EQ(m.msg, "only on stderr");
}

TEST_F(LogTest, EchoFollowsTheSwitch)
{
    struct Case {
        int echo;
        size_t err_lines;
    };
    for (Case c : {Case{1, 1}, Case{0, 0}}) {
        std::string file = path("e" + std::to_string(c.echo) + ".log"), err = path("e.err");
        ASSERT_EQ(run_child(
                      [&] {
                          REQUIRE(log_set_stderr(c.echo) == c.echo);
                          REQUIRE(log_start(file.c_str(), 86400) == 0);
                          log_print(0, "echoed?");
                          REQUIRE(log_stop() == 0);
                          return std::string();
                      },
                      err),
                  "");
        EXPECT_EQ(read_lines(err).size(), c.err_lines) << "echo " << c.echo;
        EXPECT_EQ(read_lines(file).size(), 1u);
    }
}

void logging_sigpipe_handler(int sig)
{
    log_print_signal(1, "sighandler_ignore: [%d] catched %d", (int)getpid(), sig);
}

// stderr is a pipe whose reader has gone (`ambreld 2>&1 | head -3` after head exits): the first echo fails with EPIPE and
// turns the echo off with one line in the file; the process lives on, whatever SIGPIPE does, and no line raises another.
TEST_F(LogTest, EchoIntoAPipeWhoseReaderHasExited)
{
    struct Case {
        const char *name;
        void (*handler)(int);
    };
    for (Case c : {Case{"default action", SIG_DFL}, Case{"a handler that logs", logging_sigpipe_handler}}) {
        SCOPED_TRACE(c.name);
        std::string file = path(std::string(c.handler == SIG_DFL ? "dfl" : "handler") + ".log");
        ASSERT_EQ(run_child([&] {
                      REQUIRE(signal(SIGPIPE, c.handler) != SIG_ERR);
                      close(stderr_into_pipe(0)); // the reader is gone
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      for (int i = 0; i < 50; i++)
                          log_print(0, "line %d", i);
                      REQUIRE(log_stop() == 0);
                      REQUIRE(log_set_stderr(1) == 0); // off for good
                      return std::string();
                  }),
                  "");
        auto msgs = messages(file);
        EXPECT_LE(msgs.size(), 52u) << "a storm of lines";
        EXPECT_EQ(count_prefix(msgs, "log: echo to stderr turned off: write failed: Broken pipe (EPIPE)"), 1u);
        std::vector<std::string> lines;
        for (auto &m : msgs)
            if (m.rfind("line ", 0) == 0)
                lines.push_back(m);
        ASSERT_EQ(lines.size(), 50u);
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(lines[(size_t)i], "line " + std::to_string(i));
    }
}

// Adds up N of every "log: ... N lines were not echoed" line.
unsigned long long not_echoed(const std::vector<std::string> &msgs)
{
    unsigned long long total = 0;
    for (auto &m : msgs) {
        size_t at = m.find(" lines were not echoed");
        if (m.rfind("log: ", 0) == 0 && at != std::string::npos)
            total += std::stoull(m.substr(m.rfind(' ', at - 1) + 1));
    }
    return total;
}

// stderr is a pipe that nobody reads: each echo waits about 100 ms and three in a row turn the echo off, or, when the stop
// comes first, the echo gets half a second of it; either way log_stop returns soon with every line in the file, and every
// echo tried in vain is counted.
TEST_F(LogTest, EchoIntoAPipeNobodyReads)
{
    const int kLines = 300;
    for (bool stop_at_once : {false, true}) {
        SCOPED_TRACE(stop_at_once ? "stop at once" : "stop once the echo is off");
        std::string file = path(stop_at_once ? "at_once.log" : "later.log");
        ASSERT_EQ(run_child([&] {
                      int reader = stderr_into_pipe(4096); // kept open, never read: it takes the first line only
                      REQUIRE(reader >= 0);
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      std::string pad(200, 'p');
                      for (int i = 0; i < kLines; i++)
                          log_print(0, "line %d %s", i, pad.c_str());
                      if (!stop_at_once)
                          REQUIRE(ts_wait_until([&] { return read_file(file).find("turned off") != std::string::npos; }, 20000, 1) == 0);
                      auto t0 = std::chrono::steady_clock::now();
                      REQUIRE(log_stop() == 0);
                      double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                      REQUIRE(stop_s < 5); // without a bound on the echo it would never return
                      return std::string();
                  }),
                  "");
        auto msgs = messages(file);
        EXPECT_EQ(count_prefix(msgs, "line "), (size_t)kLines);
        if (stop_at_once) { // every echo after the first was tried and counted
            EXPECT_EQ(not_echoed(msgs), (unsigned long long)kLines - 1);
        } else { // three were tried, then the echo went off
            EXPECT_EQ(not_echoed(msgs), 3u);
            EXPECT_EQ(count_prefix(msgs, "log: echo to stderr turned off: it took no line within 100 ms 3 times in a "
                                         "row (poll: ETIMEDOUT); 3 lines were not echoed"),
                      1u);
        }
    }
}

// A stderr that takes each line, but slowly, gets half a second of log_stop: the stop does not wait for it to catch up.
TEST_F(LogTest, SlowStderrDoesNotHoldUpTheStop)
{
    std::string file = path("slow.log");
    const int kLines = 200;
    ASSERT_EQ(run_child([&] {
                  int fd = stderr_into_pipe(4096);
                  REQUIRE(fd >= 0);
                  std::atomic<bool> done{false};
                  std::thread reader([&] { // about 3 kB/s: a line of 230 bytes every 70 ms, within each line's 100 ms
                      char buf[64];
                      fcntl(fd, F_SETFL, O_NONBLOCK);
                      while (!done) {
                          ssize_t n = read(fd, buf, sizeof buf);
                          (void)n;
                          usleep(20000);
                      }
                  });
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  std::string pad(200, 'p');
                  for (int i = 0; i < kLines; i++)
                      log_print(0, "line %d %s", i, pad.c_str());
                  auto t0 = std::chrono::steady_clock::now();
                  int r = log_stop();
                  double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                  done = true;
                  reader.join();
                  REQUIRE(r == 0);
                  REQUIRE(stop_s < 3); // echoing every line at this pace would take about 14 s
                  return std::string();
              }),
              "");
    auto msgs = messages(file);
    EXPECT_EQ(count_prefix(msgs, "line "), (size_t)kLines);
    // The echoes the stop cut short are reported last (the pace may also have cost an echo or two on the way).
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind("log: ", 0), 0u) << msgs.back();
    EXPECT_NE(msgs.back().find("lines were not echoed"), std::string::npos) << msgs.back();
}

// A line whose echo stderr did not take in time is counted; the count is reported in the file once stderr takes a line
// again, and the echo stays on.
TEST_F(LogTest, AnEchoStderrDidNotTakeIsCounted)
{
    std::string file = path("drop.log"), echoed = path("echoed.txt");
    ASSERT_EQ(run_child([&] {
                  int reader = stderr_into_pipe(4096);
                  REQUIRE(reader >= 0);
                  // Fill the pipe, so that the next echo finds no room.
                  fcntl(2, F_SETFL, O_NONBLOCK);
                  while (write(2, "x", 1) == 1) {
                  }
                  fcntl(2, F_SETFL, 0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  log_print(0, "not echoed");
                  REQUIRE(ts_wait_until([&] { return read_lines(file).size() == 1; }, 10000, 1) == 0); // echo tried first
                  char buf[65536];
                  fcntl(reader, F_SETFL, O_NONBLOCK);
                  while (read(reader, buf, sizeof buf) > 0) {
                  }
                  log_print(0, "echoed");
                  REQUIRE(ts_wait_until([&] { return read_lines(file).size() == 3; }, 10000, 1) == 0); // before the stop
                  REQUIRE(log_stop() == 0);
                  ssize_t n = read(reader, buf, sizeof buf);
                  std::ofstream(echoed) << std::string(buf, n > 0 ? (size_t)n : 0);
                  return std::string();
              }),
              "");
    EXPECT_EQ(messages(file), (std::vector<std::string>{
                                  "not echoed", "log: 1 lines were not echoed: stderr did not take them in time", "echoed"}));
    auto out = read_lines(echoed);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("] echoed"), std::string::npos);
}

} // namespace
