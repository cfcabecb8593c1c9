// Tests of the asynchronous log: layout, order, limits, overflow, lifecycle, the idle writer and the signal path.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "log.h"
#include "log_test_util.h"

namespace {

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

// Text from outside the system (an option value, a path, a zone or device name) cannot end a line or forge one: its
// control characters are escaped, in every kind of line and on the echo as in the file.
struct escape_case {
    const char *text;
    const char *shown;
};

const escape_case escape_cases[] = {
    {"UTC\n! [2026-01-01 00:00:00.000] forged", "UTC\\n! [2026-01-01 00:00:00.000] forged"},
    {"a\rb\tc", "a\\rb\\tc"},
    {"\x1b[2Jwiped\x7f\x01", "\\x1b[2Jwiped\\x7f\\x01"},
    {"Zürich \\ kept as it is", "Zürich \\ kept as it is"},
};

TEST_F(LogTest, ControlCharactersOfMessagesAreEscapedInEveryKindOfLine)
{
    std::string file = path("escape.log"), err = path("escape.err");
    ASSERT_EQ(run_child(
                  [&] {
                      log_set_stderr(1);
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      for (const escape_case &c : escape_cases) {
                          log_print(1, "zone %s", c.text);
                          log_print_src(0, "f.c", 7, "fn", "zone %s", c.text);
                          log_print_signal(1, "zone %s", c.text);
                      }
                      REQUIRE(log_stop() == 0);
                      log_print(1, "zone %s", escape_cases[0].text); // straight to stderr, after the stop
                      return std::string();
                  },
                  err),
              "");
    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 3 * std::size(escape_cases));
    std::multiset<std::string> shown;
    for (const std::string &line : lines) {
        Line m;
        if (parse_line(line, m))
            shown.insert(m.msg);
        else if (fits(line, 0, "####-##-## ##:##:##.### [f.c:7:fn] "))
            shown.insert(line.substr(35));
        else
            ADD_FAILURE() << "malformed: " << line;
    }
    for (const escape_case &c : escape_cases)
        EXPECT_EQ(shown.count(std::string("zone ") + c.shown), 3u) << c.shown;
    // The echo carries the same lines, and so does a line written straight to stderr.
    const auto echoed = read_lines(err);
    ASSERT_EQ(echoed.size(), lines.size() + 1);
    EXPECT_EQ(std::vector<std::string>(echoed.begin(), echoed.end() - 1), lines);
    Line last;
    ASSERT_TRUE(parse_line(echoed.back(), last)) << echoed.back();
    EXPECT_EQ(last.msg, std::string("zone ") + escape_cases[0].shown);
}

TEST_F(LogTest, AnEscapedMessageIsCutAtAWholeCharacter)
{
    std::string file = path("cut.log");
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  log_print(1, "%s", std::string(200000, '\x1b').c_str()); // four characters each once escaped
                  log_print(1, "%s%s", std::string(127960, 'x').c_str(), "\n"); // its escape just does not fit
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 2u);
    Line m;
    ASSERT_TRUE(parse_line(lines[0], m));
    EXPECT_EQ(m.msg.size(), (127990u - 1 - 28) / 4 * 4);
    EXPECT_EQ(m.msg.find_first_not_of("\\x1b"), std::string::npos);
    ASSERT_TRUE(parse_line(lines[1], m));
    EXPECT_EQ(m.msg, std::string(127960, 'x'));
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

std::atomic<bool> g_parked{false}, g_release{false};

// Holds the thread it runs on until g_release: a writer held here takes no line, as behind a stalled disk.
void park_handler(int)
{
    g_parked = true;
    while (!g_release) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

TEST_F(LogTest, OverflowAtThe128001stPendingLine)
{
    std::string file = path("o.log"), err = path("err.txt");
    ASSERT_EQ(run_child(
                  [&] {
                      log_set_stderr(0);
                      REQUIRE(signal(SIGUSR1, park_handler) != SIG_ERR);
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      auto tids = other_threads();
                      REQUIRE(tids.size() == 1);
                      log_print(0, "first");
                      REQUIRE(ts_wait_until([&] { return read_lines(file).size() == 1; }, 10000, 1) == 0);
                      // Asleep, the writer holds no lock when the signal parks it.
                      REQUIRE(writer_asleep(tids[0]));
                      REQUIRE(syscall(SYS_tgkill, getpid(), tids[0], SIGUSR1) == 0);
                      REQUIRE(ts_wait_until([] { return g_parked.load(); }, 10000, 1) == 0);
                      for (int i = 0; i < 128000; i++)
                          log_print(0, "line %d", i);
                      REQUIRE(log_pending() == 128000);
                      REQUIRE(read_file(err).empty());
                      log_print(0, "refused");
                      REQUIRE(log_pending() == 128000);
                      REQUIRE(read_file(err) == kOverflow);
                      g_release = true;
                      REQUIRE(log_stop() == 0);
                      return std::string();
                  },
                  err),
              "");
    // Every queued line in order, and the loss in the file too, where a detached daemon's operator looks for it.
    std::vector<std::string> msgs;
    size_t notes = 0;
    for (auto &l : read_lines(file)) {
        Line m;
        ASSERT_TRUE(parse_line(l, m)) << l;
        if (m.msg == "log: 1 lines lost: the queue was full (128000 lines pending)" && m.mark == '!')
            notes++;
        else
            msgs.push_back(m.msg);
    }
    EXPECT_EQ(notes, 1u);
    ASSERT_EQ(msgs.size(), 128001u);
    EXPECT_EQ(msgs[0], "first");
    for (size_t i = 1; i < msgs.size(); i++)
        ASSERT_EQ(msgs[i], "line " + std::to_string(i - 1));
    EXPECT_EQ(read_file(file).find("refused"), std::string::npos);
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

TEST(LogSignalFormat, IntegersTextAndPercent)
{
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"sighandler: [4242] catched 15", [] { log_print_signal(1, "sighandler: [%d] catched %d", 4242, 15); }},
        {"-2147483648 0 2147483647 -7", [] { log_print_signal(0, "%d %d %d %d", INT_MIN, 0, INT_MAX, -7); }},
        {"a text|(null)|100%", [] {
             static const char *volatile none = nullptr; // hidden from the compiler's format check
             log_print_signal(0, "%s|%s|100%%", "a text", none);
         }},
        // From a conversion it does not know, the rest of the format is copied as written and takes no argument.
        {"7 then %x and %d", [] { log_print_signal(0, "%d then %x and %d", 7, 0xbeef, 9); }},
        {std::string(511, 'y'), [] { log_print_signal(0, "%s%s", std::string(300, 'y').c_str(),
                                                      std::string(300, 'y').c_str()); }},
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
                  REQUIRE(ts_wait_until([&] { return read_lines(file).size() == 1; }, 10000, 1) == 0);
                  REQUIRE(writer_asleep(writer));
                  log_print(0, "two");
                  REQUIRE(ts_wait_until([&] { return read_lines(file).size() == 2; }, 10000, 1) == 0);
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
}

// ---- signal flood ----

std::atomic<long> g_handled{0}, g_rt_handled{0};
thread_local int t_count;

void flood_handler(int sig)
{
    int tid = (int)syscall(SYS_gettid);
    log_print_signal(1, "sighandler: [%d] catched %d t=%d n=%d", getpid(), sig, tid, t_count++);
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
                              ts_wait_until(settled, 50000, 1);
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
                      bool all_rt = ts_wait_until([&] { return g_rt_handled == rt_sent; }, 30000, 1) == 0;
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
    long sig_lines = 0, lost_in_file = 0;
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
        } else if (sscanf(msg, "log: %ld lines of signal handlers lost: every slot was taken%n", &n, &end) == 1 &&
                   end == (int)m.msg.size()) {
            lost_in_file += n; // the losses are counted in the file as well
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
    }
    for (int p = 0; p < kProducers; p++)
        EXPECT_EQ(next[p], kLines);
    EXPECT_EQ(sig_lines + (long)lost, handled);
    EXPECT_EQ(lost_in_file, (long)lost);
}

} // namespace
