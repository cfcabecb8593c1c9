// Helpers of the log's tests: reading what the log wrote, its line layout, and running a case in a child process.
#ifndef AMBREL_LOG_TEST_UTIL_H
#define AMBREL_LOG_TEST_UTIL_H

#include "tempdir_test.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

const char kOverflow[] = "ERROR! message queue OVERFLOW!!!\n";

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::string &path)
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

inline std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// True when `s` from `pos` on follows `pat`, where '#' stands for a digit and any other character for itself.
inline bool fits(const std::string &s, size_t pos, const char *pat)
{
    size_t n = strlen(pat);
    if (s.size() < pos + n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (pat[i] == '#' ? !isdigit((unsigned char)s[pos + i]) : s[pos + i] != pat[i])
            return false;
    return true;
}

inline int num(const std::string &s, size_t pos, size_t len)
{
    return std::stoi(s.substr(pos, len));
}

// A log line: mark, blank, "[YYYY-MM-DD HH:MM:SS.mmm]", blank, message.
struct Line {
    char mark = 0;
    struct tm tm = {};
    std::string msg;
};

inline bool parse_line(const std::string &s, Line &out)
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

// The messages of a file's lines, which must all be well-formed log lines.
inline std::vector<std::string> messages(const std::string &file)
{
    std::vector<std::string> out;
    for (auto &l : read_lines(file)) {
        Line m;
        EXPECT_TRUE(parse_line(l, m)) << l;
        out.push_back(m.msg);
    }
    return out;
}

// Seconds since the epoch of the line's stamp, read as local time.
inline time_t stamp_time(const Line &l)
{
    struct tm tm = l.tm;
    return mktime(&tm);
}

#define REQUIRE(c)                                                                                                 \
    do {                                                                                                           \
        if (!(c))                                                                                                  \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #c;                                 \
    } while (0)

// The log is process-wide state, so each case that starts it runs in a forked child. The child's stderr goes
// to `err_path` when given; its result is an empty text or a description of what failed.
inline std::string run_child(const std::function<std::string()> &body, const std::string &err_path = "",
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
    const int status = ts_child_reap(pid, timeout_s * 1000);
    if (status == -1) {
        close(fds[0]);
        return "child timed out (deadlock?)";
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

using LogTest = ts_tempdir_test<>;

inline long voluntary_switches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(24));
    return -1;
}

inline std::vector<pid_t> other_threads()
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

// True once the writer thread sleeps until woken: over half a second it switches a few times at most, where polling every
// millisecond would switch hundreds of times.
inline bool writer_asleep(pid_t writer)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        long a = voluntary_switches(writer);
        usleep(500000);
        long b = voluntary_switches(writer);
        if (a >= 0 && b - a < 20)
            return true;
    }
    return false;
}

// The result a child's body returns to have its case skipped, with the reason after it.
inline std::string skip_child(const std::string &why)
{
    return "SKIP: " + why;
}

#define ASSERT_CHILD_OK(result)                                                                                    \
    do {                                                                                                           \
        std::string r_ = (result);                                                                                 \
        if (r_.rfind("SKIP: ", 0) == 0)                                                                            \
            GTEST_SKIP() << r_.substr(6);                                                                          \
        ASSERT_EQ(r_, "");                                                                                         \
    } while (0)

#endif
