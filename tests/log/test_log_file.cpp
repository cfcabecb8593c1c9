// Tests of the log file: rotation, retention, modes, and a file that cannot be written for a while.
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>

#include "log.h"
#include "log_test_util.h"

namespace {

// The log's rotated name for second t: base followed by "-YYYYmmdd_HHMMSS" in local time.
std::string copy_name(const std::string &base, time_t t)
{
    // The suffix is always 16 characters: a dash, 8 digits, an underscore and 6 digits. A base of
    // "t.log" therefore gives a 21-character name, which is the length the tests below check.
    // localtime_r fills this caller-owned tm rather than shared static storage.
    struct tm tm;
    localtime_r(&t, &tm);
    char suffix[32];
    strftime(suffix, sizeof suffix, "-%Y%m%d_%H%M%S", &tm);
    return base + suffix;
}

// Drops the calling thread's (and its future threads') power to write where the file modes forbid it, so that a test run
// as root meets an unwritable directory as any other user does. False when the capabilities cannot be changed.
bool drop_file_capabilities()
{
    // Version 3 of the capability header describes two 32-bit data words, hence data[2]; a pid of
    // 0 means the calling thread.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0)
        return false;
    // cap / 32 picks the data word and cap % 32 the bit in it. Only the effective set is cleared,
    // so the permitted set keeps these capabilities.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    // For a caller that never had these capabilities, clearing bits that are already clear still
    // succeeds, so the function returns true there too.
    return syscall(SYS_capset, &head, data) == 0;
}

// Gives the calling process its own mount namespace, where mounts stay private to it. Empty, or why it could not.
std::string private_mounts()
{
    // unshare(CLONE_NEWNS) needs CAP_SYS_ADMIN, so the effective uid is checked first to give the
    // skip a readable reason.
    if (geteuid() != 0)
        return "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS) failed: ") + strerror(errno);
    // Making "/" recursively private stops later mounts in this namespace from propagating to the
    // namespace the test runner lives in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount(MS_PRIVATE) failed: ") + strerror(errno);
    return "";
}

// Interval 86400 means only the first write rotates. The pre-existing "old" content moves to a
// timestamped copy, and both new lines land in one fresh file.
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
    // list_dir returns names in sorted order, and "r.log" sorts before "r.log-...", so the current
    // file comes first.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "r.log");
    ASSERT_TRUE(names[1].size() == 21 && fits(names[1], 0, "r.log-########_######")) << names[1];
    struct tm tm = {};
    // Offsets follow "r.log-YYYYmmdd_HHMMSS". The dash is at 5, the year at 6–9, the month at
    // 10–11 and the day at 12–13. The underscore is at 14, the hour at 15–16, the minute at 17–18
    // and the second at 19–20.
    tm.tm_year = num(names[1], 6, 4) - 1900;
    tm.tm_mon = num(names[1], 10, 2) - 1;
    tm.tm_mday = num(names[1], 12, 2);
    tm.tm_hour = num(names[1], 15, 2);
    tm.tm_min = num(names[1], 17, 2);
    tm.tm_sec = num(names[1], 19, 2);
    // A value of -1 lets mktime decide whether daylight saving applies, so the local-time suffix
    // maps back to the right epoch second.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // The before and after times bracket the whole child run, so the second of the rotation must
    // fall between them.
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
                  // Waiting until "a" is in the file makes sure it was written before the clock
                  // check. Otherwise "a" could be written later, in the same second as "b".
                  REQUIRE(ts_wait_until([&] { return read_file(file).find("] a\n") != std::string::npos; }, 10000, 1) == 0);
                  time_t seen = time(nullptr); // "a" was written at or before this second
                  // Busy-waiting until time() advances guarantees that "b" is written in a later
                  // second than "a". With interval 0, that triggers a rotation before "b".
                  REQUIRE(ts_wait_until([&] { return time(nullptr) > seen; }, 10000, 1) == 0);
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
    // Each step adds 201 characters, and the loop stops at 3877 or more. Example: with a
    // 40-character dir, 20 steps give 4060. The file name then takes 4085 - 4060 - 1 = 24
    // characters, well under a component's 255.
    while (deep.size() < 4085 - 200 - 8)
        deep += "/" + std::string(200, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    std::string file = deep + "/" + std::string(4085 - deep.size() - 1, 'f');
    // Adding the 16-character suffix would make the path 4101 characters long.
    ASSERT_EQ(file.size(), 4085u);
    std::ofstream(file) << "old\n";
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  // Interval 0 would rotate on this first write. Since no copy name fits, the line
                  // is appended to the existing file instead.
                  REQUIRE(log_start(file.c_str(), 0) == 0);
                  log_print(0, "appended");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    // Only the log file itself is present, so no copy was created.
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
                  // If "one" were not yet written before the removal, the log would create the
                  // tree afresh and write both lines into it. That would give two lines where one
                  // is expected.
                  REQUIRE(ts_wait_until([&] { return read_file(file).find("one") != std::string::npos; }, 10000, 1) == 0);
                  // Removing the whole tree means writing "two" needs both "logs" and "logs/a" to
                  // be made again.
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

// With any interval of 0 or less, rotation happens at most once a second, and every line lands in exactly one file.
TEST_F(LogTest, RotationLosesNoLineWhateverTheInterval)
{
    for (int interval : {-1, 0}) {
        SCOPED_TRACE("interval " + std::to_string(interval));
        // Subdirectories are named i0 and i1, one per interval, so the files of the two cases
        // never mix.
        std::string sub = path("i" + std::to_string(interval + 1));
        fs::create_directory(sub);
        std::string file = sub + "/z.log";
        ASSERT_EQ(run_child([&] {
                      log_set_stderr(0);
                      // Keep 0 removes no copies, as RetentionKeepsTheNewestCopies shows. Every
                      // rotated file therefore survives to be counted.
                      REQUIRE(log_set_keep(0) == 0);
                      REQUIRE(log_start(file.c_str(), interval) == 0);
                      // 2.3 s of logging crosses at least two second boundaries, hence at least
                      // two rotations and three files.
                      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
                      for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
                          log_print(0, "line %d", i);
                          usleep(5000);
                      }
                      REQUIRE(log_stop() == 0);
                      return std::string();
                  }),
                  "");
        auto names = list_dir(sub); // copies sort by their time suffix, the current file first
        ASSERT_GE(names.size(), 3u) << "rotations in 2.3 s";
        ASSERT_EQ(names[0], "z.log");
        std::set<std::string> seconds;
        std::vector<std::string> all;
        // Counting i from 1 to size with i % size visits the copies in time order and then index
        // 0, the current file. Lines are thus gathered oldest first.
        for (size_t i = 1; i <= names.size(); i++) {
            const std::string &name = names[i % names.size()];
            if (name != "z.log") {
                // A second rotation within one second would have taken a ".1" counter, as
                // RotationNeverReplacesACopy shows. Its 23-character name would then fail this
                // check.
                ASSERT_TRUE(name.size() == 21 && fits(name, 0, "z.log-########_######")) << name;
                EXPECT_TRUE(seconds.insert(name).second) << "two rotations in one second";
            }
            for (auto &m : messages(sub + "/" + name))
                all.push_back(m);
        }
        ASSERT_GT(all.size(), 20u); // a line every 5 ms, or far fewer on a loaded machine
        // Lines numbered consecutively from 0 across all files show that none was lost, duplicated
        // or reordered.
        for (size_t i = 0; i < all.size(); i++)
            ASSERT_EQ(all[i], "line " + std::to_string(i));
    }
}

// A rotation whose name is taken (a copy from an earlier run in the same second) adds a counter instead of replacing it.
TEST_F(LogTest, RotationNeverReplacesACopy)
{
    std::string file = path("t.log");
    std::ofstream(file) << "old\n";
    time_t now = time(nullptr);
    std::map<std::string, std::string> taken;
    // Names are made for every second from one before now to ten after it. Whatever second the
    // child rotates in, the plain copy name is already taken.
    for (time_t t = now - 1; t <= now + 10; t++) {
        std::string name = copy_name("t.log", t);
        taken[name] = "taken " + name + "\n";
        std::ofstream(path(name)) << taken[name];
    }
    ASSERT_EQ(run_child([&] {
                  log_set_stderr(0);
                  REQUIRE(log_set_keep(0) == 0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  log_print(0, "new");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    std::vector<std::string> added;
    for (auto &name : list_dir(dir)) {
        if (name == "t.log")
            continue;
        auto it = taken.find(name);
        if (it != taken.end())
            EXPECT_EQ(read_file(path(name)), it->second) << name << " was replaced";
        else
            added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u);
    // Cutting the last two characters off the added name must give a taken name, and those two
    // characters must be ".1".
    EXPECT_TRUE(taken.count(added[0].substr(0, added[0].size() - 2)) && added[0].substr(added[0].size() - 2) == ".1")
        << added[0];
    EXPECT_EQ(read_file(path(added[0])), "old\n");
    EXPECT_EQ(messages(file), std::vector<std::string>{"new"});
}

// After a rotation the oldest copies beyond the kept count go; only regular files named as copies of this log count.
TEST_F(LogTest, RetentionKeepsTheNewestCopies)
{
    // Oldest to newest these run 0101, 0102, .1, .2, .10, since counters compare as numbers. With
    // keep 3, the new copy, .10 and .2 remain.
    const std::vector<std::string> copies = {"x.log-20240101_000000", "x.log-20240102_000000", "x.log-20240102_000000.1",
                                             "x.log-20240102_000000.2", "x.log-20240102_000000.10"};
    // These differ from copy names by an extra extension, a seven-digit date, a zero-padded
    // counter, a different base, or by being the log itself. None is counted or removed.
    const std::vector<std::string> foreign = {"x.log-20240101_000000.bak", "x.log-2024010_000000",
                                              "x.log-20240101_000000.01", "x.logx-20240101_000000",
                                              "y.log-20230101_000000", "x.log"};
    struct Case {
        int keep;
        std::set<std::string> old_kept; // besides the new copy
    };
    const Case cases[] = {
        {3, {"x.log-20240102_000000.2", "x.log-20240102_000000.10"}},
        {1, {}},
        {0, {copies.begin(), copies.end()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep));
        std::string sub = path("k" + std::to_string(c.keep));
        // The directory and the link named as copies must neither be removed nor count toward the
        // kept number.
        fs::create_directories(sub + "/x.log-20200101_000000"); // a directory named as a copy
        std::ofstream(path("outside")) << "outside\n";
        fs::create_symlink(path("outside"), sub + "/x.log-20210101_000000"); // a link named as a copy
        for (auto &n : copies)
            std::ofstream(sub + "/" + n) << n << "\n";
        for (auto &n : foreign)
            std::ofstream(sub + "/" + n) << n << "\n";
        std::string file = sub + "/x.log";
        ASSERT_EQ(run_child([&] {
                      log_set_stderr(0);
                      REQUIRE(log_set_keep(c.keep) == 0);
                      REQUIRE(log_set_keep(-1) == -EINVAL); // refused, the count stays
                      REQUIRE(log_start(file.c_str(), 86400) == 0);
                      log_print(0, "new");
                      REQUIRE(log_stop() == 0);
                      return std::string();
                  }),
                  "");
        std::set<std::string> left(copies.begin(), copies.end()), expect = c.old_kept;
        std::string new_copy;
        for (auto &name : list_dir(sub)) {
            // The new copy is the only 21-character copy name that was not preset and is neither
            // the directory nor the link.
            if (fits(name, 0, "x.log-########_######") && name.size() == 21 && !left.count(name) &&
                name != "x.log-20200101_000000" && name != "x.log-20210101_000000")
                new_copy = name;
        }
        ASSERT_FALSE(new_copy.empty());
        // The foreign list wrote "x.log\n" into x.log itself. That old log is what the first line
        // rotated away.
        EXPECT_EQ(read_file(sub + "/" + new_copy), "x.log\n");
        for (auto &n : copies)
            EXPECT_EQ(fs::exists(sub + "/" + n), expect.count(n) == 1) << n;
        for (auto &n : foreign)
            EXPECT_TRUE(fs::exists(sub + "/" + n)) << n;
        EXPECT_TRUE(fs::is_directory(sub + "/x.log-20200101_000000"));
        EXPECT_TRUE(fs::is_symlink(sub + "/x.log-20210101_000000"));
        EXPECT_EQ(read_file(path("outside")), "outside\n");
    }
}

// ---- the file ----

TEST_F(LogTest, CreatedFilesAndDirectoriesHaveFixedModes)
{
    std::string file = path("a/b/m.log");
    ASSERT_EQ(run_child([&] {
                  // With umask 0, any mode bits the log did not mean to set would show up in the
                  // stat check below.
                  umask(0); // the modes come from the log itself, not from a mask that happens to be set
                  log_set_stderr(0);
                  REQUIRE(log_start(file.c_str(), 86400) == 0);
                  log_print(0, "one");
                  REQUIRE(log_stop() == 0);
                  return std::string();
              }),
              "");
    const std::pair<std::string, mode_t> expect[] = {{path("a"), 0755}, {path("a/b"), 0755}, {file, 0644}};
    for (auto &[p, mode] : expect) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, mode) << p;
    }
}

// A log that cannot be written for a while: its lines are counted, the failure is reported once on stderr (echo is on),
// and once the file can be written again a line says how many lines were lost.
TEST_F(LogTest, UnwritableLogIsCountedAndReported)
{
    // make turns the log path into something unwritable, and repair undoes it. reason is the text
    // expected in both the stderr report and the loss line.
    struct Case {
        const char *name;
        std::function<int(const std::string &)> make, repair;
        std::string reason;
    };
    // target is a mode-0600 file, and the symlink case points at it. Its content is checked
    // afterwards to show that nothing was written through the link.
    std::string target = path("target");
    const Case cases[] = {
        {"a directory in its place", [](const std::string &f) { return mkdir(f.c_str(), 0755); },
         [](const std::string &f) { return rmdir(f.c_str()); }, "open failed: Is a directory (EISDIR)"},
        {"an unwritable directory", [](const std::string &f) { return chmod(fs::path(f).parent_path().c_str(), 0555); },
         [](const std::string &f) { return chmod(fs::path(f).parent_path().c_str(), 0755); },
         "open failed: Permission denied (EACCES)"},
        {"a symbolic link in its place", [&](const std::string &f) { return symlink(target.c_str(), f.c_str()); },
         [](const std::string &f) { return unlink(f.c_str()); },
         "a symbolic link is in its place, and it is not written through (open: ELOOP)"},
        {"a FIFO in its place", [](const std::string &f) { return mkfifo(f.c_str(), 0644); },
         [](const std::string &f) { return unlink(f.c_str()); }, "open failed: No such device or address (ENXIO)"},
        {"a missing directory that cannot be made",
         [](const std::string &f) {
             fs::path parent = fs::path(f).parent_path();
             // Removing "sub" and making its parent read-only means the log must recreate "sub"
             // and fails at mkdir. The | turns any nonzero result into a nonzero return.
             return rmdir(parent.c_str()) | chmod(parent.parent_path().c_str(), 0555);
         },
         [](const std::string &f) { return chmod(fs::path(f).parent_path().parent_path().c_str(), 0755); },
         "mkdir failed: Permission denied (EACCES)"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(target) << "root only\n";
        chmod(target.c_str(), 0600);
        // Each case gets its own directory and stderr file, d0 to d4, so nothing left by one case
        // affects the next.
        std::string file = path("d" + std::to_string(n) + "/sub/u.log"), err = path("d" + std::to_string(n) + ".err");
        n++;
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_EQ(run_child(
                      [&] {
                          // Without these capabilities, even a root run gets EACCES from the mode
                          // 0555 cases.
                          REQUIRE(drop_file_capabilities());
                          REQUIRE(log_start(file.c_str(), 86400) == 0);
                          // The thread list is taken right after log_start, so that writer_asleep
                          // can later check its first entry.
                          auto tids = other_threads();
                          log_print(0, "kept");
                          REQUIRE(ts_wait_until([&] { return read_lines(file).size() == 1; }, 10000, 1) == 0);
                          // The real file is unlinked first so that make can put a directory, link
                          // or FIFO at its path.
                          REQUIRE(unlink(file.c_str()) == 0 && c.make(file) == 0);
                          for (int i = 0; i < 3; i++)
                              log_print(0, "lost %d", i);
                          // The path is repaired only after all three lines were tried. Otherwise
                          // some of them would be written and not counted.
                          REQUIRE(writer_asleep(tids.at(0))); // all three tried
                          REQUIRE(c.repair(file) == 0);
                          log_print(0, "back");
                          REQUIRE(log_stop() == 0);
                          return std::string();
                      },
                      err),
                  "");
        // "kept" went with the unlinked file, so the new file starts with the loss line and then
        // "back".
        EXPECT_EQ(messages(file),
                  (std::vector<std::string>{"log: 3 lines lost while the log file could not be written (" + c.reason + ")",
                                            "back"}));
        auto echoed = messages(err);
        const std::string report =
            "log: cannot write the log file " + file + ": " + c.reason + "; its lines are counted as lost until it can be written";
        // The report comes after the echo of "lost 0", the first line whose write failed, and only
        // once despite three failures.
        EXPECT_EQ(echoed, (std::vector<std::string>{"kept", "lost 0", report, "lost 1", "lost 2", "back"}));
        EXPECT_EQ(read_file(target), "root only\n");
    }
}

// On a full file system a line is written whole or not at all; once there is room again a line counts the lost ones.
TEST_F(LogTest, FullFileSystemKeepsWholeLines)
{
    std::string fsdir = path("fs"), err = path("full.err");
    fs::create_directory(fsdir);
    std::string file = fsdir + "/f.log", filler = fsdir + "/filler";
    ASSERT_CHILD_OK(run_child(
        [&] {
            std::string why = private_mounts();
            if (!why.empty())
                return skip_child(why);
            // 64 kB of tmpfs less the 16 kB filler cannot hold 100 lines of about 1 kB each, so
            // the log fills the file system partway through.
            if (mount("tmpfs", fsdir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
                return skip_child(std::string("mount of a tmpfs failed: ") + strerror(errno));
            std::ofstream(filler) << std::string(16384, 'f');
            REQUIRE(log_start(file.c_str(), 86400) == 0);
            auto tids = other_threads();
            const int kLines = 100;
            std::string pad(1000, 'p');
            for (int i = 0; i < kLines; i++)
                log_print(0, "line %d %s", i, pad.c_str());
            REQUIRE(writer_asleep(tids.at(0)));
            // Deleting the filler frees enough room for the loss line and "after".
            REQUIRE(unlink(filler.c_str()) == 0);
            log_print(0, "after");
            REQUIRE(log_stop() == 0);
            std::string text = read_file(file);
            // A final newline shows that no partly written line was left at the end.
            REQUIRE(!text.empty() && text.back() == '\n');
            auto msgs = messages(file);
            size_t written = 0;
            while (written < msgs.size() && msgs[written] == "line " + std::to_string(written) + " " + pad)
                written++;
            // Some lines, but not all of them, must have fitted.
            REQUIRE(written > 0 && written < (size_t)kLines);
            REQUIRE(msgs.size() == written + 2);
            // The lost count is the rest: with 40 written, it reads "60 lines lost".
            REQUIRE(msgs[written] == "log: " + std::to_string(kLines - written) +
                                         " lines lost while the log file could not be written (write failed: No "
                                         "space left on device (ENOSPC))");
            REQUIRE(msgs.back() == "after");
            umount(fsdir.c_str());
            return std::string();
        },
        err));
}

// With the echo off (a detached daemon), the report of a failing log goes to syslog, as LOG_DAEMON | LOG_ERR.
TEST_F(LogTest, ReportGoesToSyslogWithoutEcho)
{
    std::string file = path("sys.log"), got = path("syslog.txt");
    // A directory at the log path makes every open fail with EISDIR.
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0); // a directory in its place
    ASSERT_CHILD_OK(run_child([&] {
        std::string why = private_mounts();
        if (!why.empty())
            return skip_child(why);
        // A tmpfs over /dev, visible only in this namespace, lets the test bind its own /dev/log
        // without touching the system's socket.
        if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
            return skip_child(std::string("mount of a tmpfs on /dev failed: ") + strerror(errno));
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        REQUIRE(s >= 0 && bind(s, (sockaddr *)&addr, sizeof addr) == 0);
        timeval wait{10, 0};
        // The 10 s receive timeout stops recv from blocking forever if no report arrives.
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        log_set_stderr(0);
        REQUIRE(log_start(file.c_str(), 86400) == 0);
        log_print(0, "lost");
        char buf[8192];
        // The report is received while the log is still running, before log_stop.
        ssize_t n = recv(s, buf, sizeof buf, 0);
        REQUIRE(log_stop() == 0);
        REQUIRE(n > 0);
        std::ofstream(got) << std::string(buf, (size_t)n);
        return std::string();
    }));
    std::string msg = read_file(got);
    EXPECT_EQ(msg.rfind("<27>", 0), 0u) << msg; // facility 3 (daemon) * 8 + severity 3 (error)
    EXPECT_NE(msg.find("log: cannot write the log file " + file + ": open failed: Is a directory (EISDIR)"),
              std::string::npos)
        << msg;
}

} // namespace
