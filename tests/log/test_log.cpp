// Tests of the asynchronous log: layout, order, limits, overflow, rotation, stop, echo and signal safety.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

namespace {

namespace fs = std::filesystem;

const char kOverflow[] = "ERROR! message queue OVERFLOW!!!\n";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::string text = read_file(path), cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        lines.push_back(cur + "<no newline>");
    return lines;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// True when `s` from `pos` on follows `pat`, where '#' stands for a digit and any other character for itself.
bool fits(const std::string &s, size_t pos, const char *pat)
{
    size_t n = strlen(pat);
    if (s.size() < pos + n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (pat[i] == '#' ? !isdigit((unsigned char)s[pos + i]) : s[pos + i] != pat[i])
            return false;
    return true;
}

int num(const std::string &s, size_t pos, size_t len)
{
    return std::stoi(s.substr(pos, len));
}

// A log line: mark, blank, "[YYYY-MM-DD HH:MM:SS.mmm]", blank, message.
struct Line {
    char mark = 0;
    struct tm tm = {};
    std::string msg;
};

bool parse_line(const std::string &s, Line &out)
{
    if (s.empty() || (s[0] != '!' && s[0] != '?' && s[0] != ' ') || !fits(s, 1, " [####-##-## ##:##:##.###] "))
        return false;
    out.mark = s[0];
    out.tm = {};
    out.tm.tm_year = num(s, 3, 4) - 1900;
    out.tm.tm_mon = num(s, 8, 2) - 1;
    out.tm.tm_mday = num(s, 11, 2);
    out.tm.tm_hour = num(s, 14, 2);
    out.tm.tm_min = num(s, 17, 2);
    out.tm.tm_sec = num(s, 20, 2);
    out.tm.tm_isdst = -1;
    out.msg = s.substr(28);
    return out.tm.tm_mon < 12 && out.tm.tm_mday >= 1 && out.tm.tm_mday <= 31 && out.tm.tm_hour < 24 &&
           out.tm.tm_min < 60 && out.tm.tm_sec < 61;
}

// Seconds since the epoch of the line's stamp, read as local time.
time_t stamp_time(const Line &l)
{
    struct tm tm = l.tm;
    return mktime(&tm);
}

bool wait_until(const std::function<bool()> &cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        usleep(1000);
    }
    return cond();
}

#define REQUIRE(c)                                                                                                 \
    do {                                                                                                           \
        if (!(c))                                                                                                  \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #c;                                 \
    } while (0)

// The log is process-wide state, so each case that starts it runs in a forked child. The child's stderr goes
// to `err_path` when given; its result is an empty text or a description of what failed.
std::string run_child(const std::function<std::string()> &body, const std::string &err_path = "",
                      int timeout_s = 60)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        if (!err_path.empty()) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            close(fd);
        }
        std::string r = body();
        ssize_t w = write(fds[1], r.data(), r.size());
        (void)w;
        _exit(r.empty() ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(fds[0]);
            return "child timed out (deadlock?)";
        }
        usleep(2000);
    }
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        msg.append(buf, (size_t)n);
    close(fds[0]);
    if (!WIFEXITED(status))
        return "child ended by signal " + std::to_string(WTERMSIG(status)) + " " + msg;
    if (WEXITSTATUS(status) != 0 && msg.empty())
        return "child exit status " + std::to_string(WEXITSTATUS(status));
    return msg;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ambrel_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// ---- layout ----

TEST_F(LogTest, MarksAndStampLayout)
{
    const std::map<int, char> marks = {{1, '!'}, {2, '?'}, {0, ' '}, {3, ' '}, {-1, ' '}};
    std::string file = path("a.log");
    time_t before = time(nullptr);
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  for (auto &[mark, ch] : marks)
                      log_print(mark, "mark %d text", mark);
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    time_t after = time(nullptr);
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), marks.size());
    size_t i = 0;
    for (auto &[mark, ch] : marks) {
        Line m;
        ASSERT_TRUE(parse_line(lines[i], m)) << lines[i];
        EXPECT_EQ(m.mark, ch) << "mark " << mark;
        EXPECT_EQ(m.msg, "mark " + std::to_string(mark) + " text");
        time_t t = stamp_time(m);
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, after + 1);
        i++;
    }
}

TEST_F(LogTest, SourceLocatedLinesAndLevels)
{
    std::string file = path("src.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  struct Case {
                      int set_level; // INT_MIN: keep
                      int level;
                      const char *tag;
                  };
                  const Case cases[] = {
                      {INT_MIN, 20, "pass20"}, {INT_MIN, 21, "drop21"}, {INT_MIN, -7, "passneg"},
                      {5, 5, "pass5"},         {5, 6, "drop6"},
                  };
                  for (const Case &c : cases) {
                      if (c.set_level != INT_MIN)
                          log_set_level(c.set_level);
                      log_print_src(c.level, "main.c", 42, "main", "msg %s", c.tag);
                      log_print(0, "plain after %s", c.tag);
                  }
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    auto lines = read_lines(file);
    const char src_head[] = "####-##-## ##:##:##.### [main.c:42:main] msg ";
    std::vector<std::string> order;
    for (auto &l : lines) {
        Line m;
        if (fits(l, 0, src_head))
            order.push_back("src " + l.substr(strlen(src_head)));
        else if (parse_line(l, m))
            order.push_back(m.msg);
        else
            ADD_FAILURE() << "malformed: " << l;
    }
    std::vector<std::string> expect = {"src pass20",  "plain after pass20", "plain after drop21",
                                       "src passneg", "plain after passneg", "src pass5",
                                       "plain after pass5", "plain after drop6"};
    EXPECT_EQ(order, expect);
}

TEST_F(LogTest, LongestLines)
{
    std::string file = path("long.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  std::string big(200000, 'x');
                  log_print(1, "%s", big.c_str());
                  log_print_src(0, "f.c", 1, "fn", "%s", big.c_str());
                  log_print(0, "after");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    std::string text = read_file(file);
    size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(first + 1, 127990u);
    EXPECT_EQ(text[0], '!');
    size_t second = text.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(second - first, 128031u);
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 3u);
    Line m;
    ASSERT_TRUE(parse_line(lines[2], m));
    EXPECT_EQ(m.msg, "after");
}

// ---- order and completeness ----

TEST_F(LogTest, ProducersKeepTheirOrderAndStopWritesEverything)
{
    const int kThreads = 4, kLines = 5000;
    std::string file = path("order.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  std::vector<std::thread> threads;
                  for (int t = 0; t < kThreads; t++)
                      threads.emplace_back([t] {
                          for (int i = 0; i < kLines; i++)
                              log_print(0, "producer %d line %d", t, i);
                      });
                  for (auto &th : threads)
                      th.join();
                  log_print(0, "Bye!");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), (size_t)kThreads * kLines + 1);
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        Line m;
        ASSERT_TRUE(parse_line(lines[i], m)) << lines[i];
        int t = -1, n = -1, end = 0;
        ASSERT_EQ(sscanf(m.msg.c_str(), "producer %d line %d%n", &t, &n, &end), 2) << m.msg;
        ASSERT_TRUE(end == (int)m.msg.size() && t >= 0 && t < kThreads) << m.msg;
        ASSERT_EQ(n, next[t]) << "producer " << t;
        next[t]++;
    }
    EXPECT_NE(lines.back().find("] Bye!"), std::string::npos);
}

// ---- overflow ----

TEST_F(LogTest, OverflowAtThe128001stPendingLine)
{
    // The writer blocks in open() on a FIFO that nobody reads, holding the first line it took.
    std::string fifo = path("fifo"), err = path("err.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(run_child(
                  [&] {
                      log_set_stderr(0);
                      REQUIRE(log_start(fifo.c_str(), INT_MAX) == 0); // no rotation moves the FIFO
                      log_print(0, "first");
                      REQUIRE(wait_until([] { return log_pending() == 0; }, 10));
                      for (int i = 0; i < 128000; i++)
                          log_print(0, "line %d", i);
                      REQUIRE(log_pending() == 128000);
                      struct stat st;
                      REQUIRE(stat(err.c_str(), &st) == 0 && st.st_size == 0);
                      log_print(0, "refused");
                      REQUIRE(log_pending() == 128000);
                      REQUIRE(read_file(err) == kOverflow);
                      // Release the writer: read everything it writes.
                      int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                      REQUIRE(rd >= 0);
                      std::atomic<bool> stopped{false};
                      std::string got;
                      std::thread reader([&] {
                          char buf[65536];
                          for (;;) {
                              ssize_t n = read(rd, buf, sizeof buf);
                              if (n > 0)
                                  got.append(buf, (size_t)n);
                              else if (n == 0 && stopped)
                                  break;
                              else
                                  usleep(200);
                          }
                      });
                      int r = log_stop();
                      stopped = true;
                      reader.join();
                      close(rd);
                      REQUIRE(r == 0);
                      size_t count = std::count(got.begin(), got.end(), '\n');
                      REQUIRE(count == 128001);
                      REQUIRE(got.find("] first\n") != std::string::npos);
                      REQUIRE(got.find("] line 127999\n") != std::string::npos);
                      REQUIRE(got.find("refused") == std::string::npos);
                      return std::string();
                  },
                  err),
              "");
}

// ---- rotation and files ----

TEST_F(LogTest, FirstLineRotatesAnOldFile)
{
    std::string file = path("r.log");
    std::ofstream(file) << "old\n";
    time_t before = time(nullptr);
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  log_print(0, "new");
                  log_print(0, "second");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    time_t after = time(nullptr);
    auto names = list_dir(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "r.log");
    ASSERT_TRUE(names[1].size() == 21 && fits(names[1], 0, "r.log-########_######")) << names[1];
    struct tm tm = {};
    tm.tm_year = num(names[1], 6, 4) - 1900;
    tm.tm_mon = num(names[1], 10, 2) - 1;
    tm.tm_mday = num(names[1], 12, 2);
    tm.tm_hour = num(names[1], 15, 2);
    tm.tm_min = num(names[1], 17, 2);
    tm.tm_sec = num(names[1], 19, 2);
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(read_file(path(names[1])), "old\n");
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] new"), std::string::npos);
    EXPECT_NE(lines[1].find("] second"), std::string::npos);
}

TEST_F(LogTest, IntervalZeroRotatesInTheNextSecond)
{
    std::string file = path("z.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 0) == 0);
                  log_print(0, "a");
                  REQUIRE(wait_until([&] { return read_file(file).find("] a\n") != std::string::npos; }, 10));
                  time_t seen = time(nullptr); // "a" was written at or before this second
                  REQUIRE(wait_until([&] { return time(nullptr) > seen; }, 10));
                  log_print(0, "b");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    auto names = list_dir(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "z.log");
    EXPECT_TRUE(names[1].size() == 21 && fits(names[1], 0, "z.log-########_######")) << names[1];
    auto rotated = read_lines(path(names[1]));
    auto current = read_lines(file);
    ASSERT_EQ(rotated.size(), 1u);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(rotated[0].find("] a"), std::string::npos);
    EXPECT_NE(current[0].find("] b"), std::string::npos);
}

TEST_F(LogTest, NoRoomForTheSuffixKeepsTheFile)
{
    // A path of 4085 characters leaves no room for "-YYYYmmdd_HHMMSS" within 4095.
    std::string deep = dir;
    while (deep.size() < 4085 - 200 - 8)
        deep += "/" + std::string(200, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    std::string file = deep + "/" + std::string(4085 - deep.size() - 1, 'f');
    ASSERT_EQ(file.size(), 4085u);
    std::ofstream(file) << "old\n";
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 0) == 0);
                  log_print(0, "appended");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    EXPECT_EQ(list_dir(deep).size(), 1u);
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old");
    EXPECT_NE(lines[1].find("] appended"), std::string::npos);
}

TEST_F(LogTest, CreatesParentDirectoriesAndRecreatesAMovedFile)
{
    std::string file = path("logs/a/x.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  log_print(0, "one");
                  REQUIRE(wait_until([&] { return read_file(file).find("one") != std::string::npos; }, 10));
                  fs::remove_all(dir + "/logs");
                  log_print(0, "two");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] two"), std::string::npos);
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

// ---- lifecycle ----

TEST_F(LogTest, StartAndStopResults)
{
    std::string file = path("s.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_stop() == -1);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  REQUIRE(log_start(file.c_str(), 86400) == -16);
                  REQUIRE(log_stop() == 0);
                  REQUIRE(log_stop() == -1);
                  return std::string();
              }),
              "");
}

TEST_F(LogTest, StderrBeforeStartAndAfterStop)
{
    std::string file = path("b.log"), err = path("b.err");
    time_t before = time(nullptr);
    ASSERT_EQ(run_child(
                  [&] {
                      log_set_stderr(0); // the fallback does not depend on the echo
                      log_print(1, "before %d", 1);
                      log_print_signal(2, "signal before %d", 2);
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      log_print(0, "during");
                      REQUIRE(log_stop() == 0);
                      log_print(0, "after");
                      log_print_signal(1, "signal after");
                      return std::string();
                  },
                  err),
              "");
    time_t after = time(nullptr);
    auto lines = read_lines(err);
    const std::vector<std::pair<char, std::string>> expect = {
        {'!', "before 1"}, {'?', "signal before 2"}, {' ', "after"}, {'!', "signal after"}};
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < lines.size(); i++) {
        Line m;
        ASSERT_TRUE(parse_line(lines[i], m)) << lines[i];
        EXPECT_EQ(m.mark, expect[i].first);
        EXPECT_EQ(m.msg, expect[i].second);
        EXPECT_GE(stamp_time(m), before - 1);
        EXPECT_LE(stamp_time(m), after + 1);
    }
    auto in_file = read_lines(file);
    ASSERT_EQ(in_file.size(), 1u);
    EXPECT_NE(in_file[0].find("] during"), std::string::npos);
}

TEST_F(LogTest, SignalLineOutsideTheLogUsesTheLocalOffset)
{
    std::string err = path("tz.err");
    time_t before = time(nullptr);
    ASSERT_EQ(run_child(
                  [&] {
                      setenv("TZ", "XST-5:30", 1); // five and a half hours east of UTC
                      tzset();
                      log_set_stderr(0);
                      REQUIRE(log_start("", 86400) == 0);
                      REQUIRE(log_stop() == 0);
                      log_print_signal(1, "late");
                      return std::string();
                  },
                  err),
              "");
    time_t after = time(nullptr);
    auto lines = read_lines(err);
    ASSERT_EQ(lines.size(), 1u);
    Line m;
    ASSERT_TRUE(parse_line(lines[0], m)) << lines[0];
    struct tm tm = m.tm;
    time_t as_utc = timegm(&tm) - (5 * 3600 + 1800);
    EXPECT_GE(as_utc, before - 1);
    EXPECT_LE(as_utc, after + 1);
}

TEST(LogSignalFormat, MatchesPrintfForTheSupportedConversions)
{
    char buf[128];
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {(snprintf(buf, sizeof buf, "sighandler: [%d] catched %d", 4242, 15), buf),
         [] { log_print_signal(1, "sighandler: [%d] catched %d", 4242, 15); }},
        {(snprintf(buf, sizeof buf, "%d %i %u", INT_MIN, -1, UINT_MAX), buf),
         [] { log_print_signal(0, "%d %i %u", INT_MIN, -1, UINT_MAX); }},
        {(snprintf(buf, sizeof buf, "%ld %llu %zu", LONG_MIN, ULLONG_MAX, (size_t)77), buf),
         [] { log_print_signal(0, "%ld %llu %zu", LONG_MIN, ULLONG_MAX, (size_t)77); }},
        {(snprintf(buf, sizeof buf, "%x %X %08x %.3u", 0xbeefu, 0xbeefu, 0x1fu, 7u), buf),
         [] { log_print_signal(0, "%x %X %08x %.3u", 0xbeefu, 0xbeefu, 0x1fu, 7u); }},
        {(snprintf(buf, sizeof buf, "[%5d][%-5d][%05d][%d]", -42, 42, -42, 0), buf),
         [] { log_print_signal(0, "[%5d][%-5d][%05d][%d]", -42, 42, -42, 0); }},
        {(snprintf(buf, sizeof buf, "%s|%.2s|%6s|%-6s|%c|%%", "abc", "abc", "ab", "ab", 'z'), buf),
         [] { log_print_signal(0, "%s|%.2s|%6s|%-6s|%c|%%", "abc", "abc", "ab", "ab", 'z'); }},
    };
    for (auto &[expect, call] : cases) {
        testing::internal::CaptureStderr();
        call();
        std::string out = testing::internal::GetCapturedStderr();
        Line m;
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.back(), '\n');
        out.pop_back();
        ASSERT_TRUE(parse_line(out, m)) << out;
        EXPECT_EQ(m.msg, expect);
    }
}

// ---- idle writer ----

long voluntary_switches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(24));
    return -1;
}

std::vector<pid_t> other_threads()
{
    std::vector<pid_t> tids;
    pid_t self = (pid_t)syscall(SYS_gettid);
    for (auto &e : fs::directory_iterator("/proc/self/task")) {
        pid_t t = std::stoi(e.path().filename().string());
        if (t != self)
            tids.push_back(t);
    }
    return tids;
}

TEST_F(LogTest, IdleWriterSleepsAndWakesForALine)
{
    std::string file = path("idle.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  auto tids = other_threads();
                  REQUIRE(tids.size() == 1);
                  pid_t writer = tids[0];
                  log_print(0, "one");
                  REQUIRE(wait_until([&] { return read_lines(file).size() == 1; }, 10));
                  // After its short polling phase the writer sleeps until woken: over half a second it
                  // switches a few times at most, where polling every millisecond would switch hundreds.
                  bool quiet = false;
                  for (int attempt = 0; attempt < 10 && !quiet; attempt++) {
                      long a = voluntary_switches(writer);
                      usleep(500000);
                      long b = voluntary_switches(writer);
                      quiet = a >= 0 && b - a < 20;
                  }
                  REQUIRE(quiet);
                  log_print(0, "two");
                  REQUIRE(wait_until([&] { return read_lines(file).size() == 2; }, 10));
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
}

// ---- signal flood ----

std::atomic<long> g_handled{0}, g_rt_handled{0};
thread_local unsigned t_count;

void flood_handler(int sig)
{
    int tid = (int)syscall(SYS_gettid);
    log_print_signal(1, "sighandler: [%d] catched %d t=%d n=%u", getpid(), sig, tid, t_count++);
    g_handled.fetch_add(1);
    if (sig >= SIGRTMIN)
        g_rt_handled.fetch_add(1);
}

TEST_F(LogTest, SignalFloodWhileThreadsLog)
{
    const int kProducers = 3, kLines = 20000, kSignals = 6000;
    std::string file = path("flood.log"), err = path("flood.err"), result = path("result");
    ASSERT_EQ(run_child(
                  [&] {
                      std::vector<int> sigs = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGRTMIN, SIGRTMIN + 1,
                                               SIGRTMIN + 2};
                      struct sigaction sa = {};
                      sa.sa_handler = flood_handler;
                      sa.sa_flags = SA_RESTART;
                      sigfillset(&sa.sa_mask); // one handler at a time per thread keeps its counter in order
                      for (int s : sigs)
                          REQUIRE(sigaction(s, &sa, nullptr) == 0);
                      log_set_stderr(0);
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      std::atomic<bool> sender_done{false};
                      std::atomic<long> rt_sent{0};
                      auto settled = [&] { return sender_done && g_rt_handled == rt_sent; };
                      std::vector<std::thread> producers;
                      for (int p = 0; p < kProducers; p++)
                          producers.emplace_back([&, p] {
                              for (int i = 0; i < kLines; i++)
                                  log_print(0, "producer %d line %d", p, i);
                              // stay alive: signals queued for an exited thread would be discarded
                              wait_until(settled, 50);
                          });
                      std::thread sender([&] {
                          sigset_t all;
                          sigfillset(&all);
                          pthread_sigmask(SIG_BLOCK, &all, nullptr);
                          pid_t pid = getpid(), self = (pid_t)syscall(SYS_gettid);
                          for (int i = 0; i < kSignals;) {
                              for (pid_t tid : other_threads()) {
                                  if (tid == self || i >= kSignals)
                                      continue;
                                  int sig = sigs[(size_t)i % sigs.size()];
                                  if (sig >= SIGRTMIN) {
                                      siginfo_t info = {};
                                      info.si_code = SI_QUEUE;
                                      info.si_pid = pid;
                                      info.si_uid = getuid();
                                      if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, &info) == 0)
                                          rt_sent++;
                                      else if (errno == EAGAIN)
                                          sched_yield();
                                  } else {
                                      syscall(SYS_tgkill, pid, tid, sig);
                                  }
                                  i++;
                              }
                          }
                          sender_done = true;
                      });
                      sender.join();
                      for (auto &t : producers)
                          t.join();
                      bool all_rt = wait_until([&] { return g_rt_handled == rt_sent; }, 30);
                      sigset_t all;
                      sigfillset(&all);
                      pthread_sigmask(SIG_BLOCK, &all, nullptr);
                      REQUIRE(log_stop() == 0);
                      std::ofstream(result) << g_handled << " " << rt_sent << " " << g_rt_handled;
                      REQUIRE(all_rt);
                      return std::string();
                  },
                  err, 120),
              "");
    long handled = 0, rt_sent = 0, rt_handled = 0;
    std::istringstream(read_file(result)) >> handled >> rt_sent >> rt_handled;
    EXPECT_EQ(rt_handled, rt_sent);
    EXPECT_GT(rt_sent, 0);

    // stderr holds only overflow messages for signal lines that found every slot taken
    std::string err_text = read_file(err);
    size_t lost = 0;
    for (size_t pos = 0; (pos = err_text.find(kOverflow, pos)) != std::string::npos; pos += sizeof kOverflow - 1)
        lost++;
    EXPECT_EQ(err_text.size(), lost * (sizeof kOverflow - 1)) << err_text.substr(0, 200);

    auto lines = read_lines(file);
    std::vector<int> next(kProducers, 0);
    std::map<int, long> last_n;
    long sig_lines = 0;
    for (auto &l : lines) {
        Line m;
        ASSERT_TRUE(parse_line(l, m)) << l;
        const char *msg = m.msg.c_str();
        int t = -1, i = -1, pid = 0, sig = 0, tid = 0, end = 0;
        long n = -1;
        if (sscanf(msg, "producer %d line %d%n", &t, &i, &end) == 2 && end == (int)m.msg.size() && t >= 0 &&
            t < kProducers) {
            EXPECT_EQ(m.mark, ' ');
            ASSERT_EQ(i, next[t]) << "producer " << t;
            next[t]++;
        } else if (sscanf(msg, "sighandler: [%d] catched %d t=%d n=%ld%n", &pid, &sig, &tid, &n, &end) == 4 &&
                   end == (int)m.msg.size()) {
            EXPECT_EQ(m.mark, '!');
            auto it = last_n.find(tid);
            if (it != last_n.end()) {
                EXPECT_GT(n, it->second) << "signal lines of thread " << tid << " out of order";
            }
            last_n[tid] = n;
            sig_lines++;
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
    }
    for (int p = 0; p < kProducers; p++)
        EXPECT_EQ(next[p], kLines);
    EXPECT_EQ(sig_lines + (long)lost, handled);
}

} // namespace
