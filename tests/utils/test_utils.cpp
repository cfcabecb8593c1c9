// Tests of the utility library: bounded strings, sanitiser, directory trees, file loading, disk space, exe lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tempdir_test.h"
#include "utils.h"

// This C-linkage declaration must match the C definition, or CallableFromC fails to link.
extern "C" size_t utils_c_strlcpy(char *dst, const char *src, size_t size); // utils_c.c: the headers seen from C

namespace {

namespace fs = std::filesystem;

using UtilsDir = ts_tempdir_test<>;

// Runs `fn` with stderr captured (the log is not started, so its lines go straight to stderr).
template <class F> std::string captured(F fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Messages of the captured stderr, without mark and stamp.
std::vector<std::string> messages(const std::string &err)
{
    // Each line should start with a 28-character prefix that begins with "! "; a shorter line is
    // kept whole, so the failure shows it. Because the text ends in a newline, the last find
    // leaves pos at the size and no empty entry is added.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl - pos);
        EXPECT_GE(line.size(), 28u) << line;
        EXPECT_EQ(line.substr(0, 2), "! ") << line; // every message of the library has mark 1
        out.push_back(line.size() >= 28 ? line.substr(28) : line);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

TEST(UtilsStrings, Strlcpy)
{
    // Here the result is the number of bytes copied, not the source length: "abcdef" into size 4
    // gives "abc" and 3.
    struct Case {
        const char *src;
        size_t size;
        const char *expect;
        size_t result;
    } cases[] = {
        {"abcdef", 4, "abc", 3}, {"abcdef", 7, "abcdef", 6}, {"abcdef", 100, "abcdef", 6},
        {"abcdef", 1, "", 0},    {"", 8, "", 0},
    };
    for (const Case &c : cases) {
        char buf[16];
        // Pre-filling with 'Z' lets the check at result+1 see any byte written after the
        // terminator.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(utils_strlcpy(buf, c.src, c.size), c.result) << c.src << " size " << c.size;
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.result + 1], 'Z'); // nothing written past the terminator
    }
    char untouched[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(utils_strlcpy(untouched, "abc", 0), 0u); // size 0 writes nothing
    EXPECT_EQ(memcmp(untouched, "xyzw", 4), 0);
}

TEST(UtilsStrings, CallableFromC)
{
    char buf[4];
    EXPECT_EQ(utils_c_strlcpy(buf, "abcdef", sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");
}

TEST(UtilsStrings, Strlcat)
{
    // The result is the length left in the buffer: "abc" plus "defgh" in 8 bytes keeps 7
    // characters and the terminator and returns 7, and an already full "abcdefg" takes nothing.
    struct Case {
        const char *start;
        const char *add;
        size_t size;
        const char *expect;
        size_t result;
    } cases[] = {
        {"abc", "defgh", 8, "abcdefg", 7}, {"abcdefg", "xyz", 8, "abcdefg", 7}, {"", "abc", 8, "abc", 3},
        {"ab", "", 8, "ab", 2},            {"ab", "cd", 5, "abcd", 4},
    };
    for (const Case &c : cases) {
        char buf[16] = {};
        strcpy(buf, c.start);
        EXPECT_EQ(utils_strlcat(buf, c.add, c.size), c.result) << c.start << "+" << c.add;
        EXPECT_STREQ(buf, c.expect);
    }
    // a destination with no terminator within size is left alone and size is returned
    char raw[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // The destination has no terminator within size, so nothing is appended and size comes back: 8
    // here, 0 for size 0.
    EXPECT_EQ(utils_strlcat(raw, "xyz", 8), 8u);
    EXPECT_EQ(memcmp(raw, "abcdefgh", 8), 0);
    EXPECT_EQ(utils_strlcat(raw, "xyz", 0), 0u);
    EXPECT_EQ(memcmp(raw, "abcdefgh", 8), 0);
}

TEST(UtilsStrings, StrnlenStripAndCopy)
{
    // The count stops at the limit, so a limit of 2 on "abc" gives 2 and a limit of 0 gives 0.
    EXPECT_EQ(utils_strnlen("abc", 2), 2u);
    EXPECT_EQ(utils_strnlen("abc", 10), 3u);
    EXPECT_EQ(utils_strnlen("", 10), 0u);
    EXPECT_EQ(utils_strnlen("abc", 0), 0u);

    struct Case {
        const char *in;
        const char *out;
    } strip[] = {{"a\tb\r\n c", "ab c"}, {"\t\r\n", ""}, {"plain", "plain"}, {"", ""}};
    // Stripping works in place on a writable copy and returns that buffer; tabs, CR and LF go
    // wherever they are, while spaces stay.
    for (const Case &c : strip) {
        std::string s = c.in;
        EXPECT_STREQ(utils_strip_tab_crlf(s.data()), c.out);
    }

    // overlapping copy forward, one byte at a time from the first: the first byte repeats
    char buf[8] = "abcdef";
    // Each copied byte is the source of the next one, so positions 1 to 4 all become 'a'; 'f' and
    // the terminator stay, and the destination pointer is returned.
    EXPECT_EQ(utils_copy_bytes(buf + 1, buf, 4), buf + 1);
    EXPECT_STREQ(buf, "aaaaaf");
}

TEST(UtilsTime, DiffMicroseconds)
{
    // The result is a minus b in microseconds, carried across the second boundary both ways;
    // 3000000000 seconds exceeds 32 bits, so the last case needs a 64-bit product.
    struct Case {
        timeval a, b;
        int64_t diff;
    } cases[] = {
        {{10, 0}, {9, 999999}, 1},
        {{9, 999999}, {10, 0}, -1},
        {{5, 5}, {5, 5}, 0},
        {{3000000000LL, 0}, {0, 0}, 3000000000LL * 1000000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utils_time_diff_us(&c.a, &c.b), c.diff);
}

TEST(UtilsSanitize, Cases)
{
    // Every result starts with '/', runs of slashes collapse, and the characters < > & " and
    // backslash are dropped before dot segments are resolved, which is why "/.&./etc" ends as
    // "/etc".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a/b", "/a/b"},
        {"/x/./y//z", "/x/y/z"},
        {"<b>&\"x\"", "/bx"},
        {"/a\\b", "/ab"},
        {"////", "/"},
        {"", "/"},
        // ".." takes the segment before it away, and at the root it goes
        {"/a/../b", "/b"},
        {"/a/..", "/"},
        {"..", "/"},
        {"/a/b/../c/.", "/a/c"},
        {"/a/./.././b", "/b"},
        {"/../../../etc/passwd", "/etc/passwd"},
        {"a/b/../../..", "/"},
        {"/a/b/c/../../d", "/a/d"},
        {"/.", "/"},
        // markup that hides a dot segment goes first
        {"/.&./etc", "/etc"},
        {"/x/.<./y", "/y"},
        // names that only look like dot segments stay
        {"/...", "/..."},
        {"/a/..b/.c", "/a/..b/.c"},
        // a trailing "/" after a kept segment stays
        {"/a/b/", "/a/b/"},
        {"/a/b/../", "/a/"},
        {"/a/../", "/"},
    };
    for (const Case &c : cases) {
        char buf[4096];
        EXPECT_EQ(utils_sanitize_path(c.in.c_str(), buf), buf);
        EXPECT_EQ(std::string(buf), c.out) << "from " << c.in;
    }
}

TEST(UtilsSanitize, LongSourcesAndAllocation)
{
    // A 5000-character relative name becomes "/" plus 4094 characters, and a 5000-character
    // absolute one is cut to its first 4094.
    std::string rel(5000, 'a');
    char buf[4096];
    utils_sanitize_path(rel.c_str(), buf);
    EXPECT_EQ(std::string(buf), "/" + std::string(4094, 'a'));
    std::string abs = "/" + std::string(4999, 'b');
    utils_sanitize_path(abs.c_str(), buf);
    EXPECT_EQ(std::string(buf), abs.substr(0, 4094));

    // dot segments across the whole length are resolved in place
    std::string dots;
    // 572 "/seg/.." pairs make 4004 characters, so with "/end" the source is longer than the
    // 4096-byte buffer, yet every pair cancels and only "/end" is left.
    while (dots.size() < 4000)
        dots += "/seg/..";
    utils_sanitize_path((dots + "/end").c_str(), buf);
    EXPECT_STREQ(buf, "/end");

    // With a null buffer the result is allocated, and the caller frees it.
    char *mine = utils_sanitize_path("x//y", nullptr);
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine, "/x/y");
    free(mine);
}

TEST_F(UtilsDir, MkdirP)
{
    std::string p = path("a/b/c");
    // The path is passed writable but must come back unchanged; a second call on an existing tree
    // returns 0 again.
    EXPECT_EQ(utils_mkdir_p(p.data(), 0755), 0);
    EXPECT_EQ(p, path("a/b/c")); // restored
    EXPECT_TRUE(fs::is_directory(path("a")));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(utils_mkdir_p(p.data(), 0755), 0);
    std::string slash = path("d/e/");
    EXPECT_EQ(utils_mkdir_p(slash.data(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(path("d/e")));
    char empty[] = "";
    EXPECT_EQ(utils_mkdir_p(empty, 0755), 0);
    std::ofstream(path("file")) << "x";
    std::string under_file = path("file/sub");
    // A regular file in the way gives a negative errno instead of an attempt to create beneath it.
    EXPECT_EQ(utils_mkdir_p(under_file.data(), 0755), -ENOTDIR);
    EXPECT_EQ(utils_mkdir_p(nullptr, 0755), -22);
}

TEST_F(UtilsDir, RmdirRemovesTreeButNotLinkTargets)
{
    // The tree holds five entries that are not directories (two files, three links) and three
    // directories including itself, hence 8 messages. Links, the dangling one too, are removed as
    // links, so the file outside survives.
    fs::create_directories(path("tree/sub/deeper"));
    fs::create_directories(path("outside/keep"));
    std::ofstream(path("outside/keep/precious")) << "x";
    std::ofstream(path("tree/file")) << "x";
    std::ofstream(path("tree/sub/deeper/f2")) << "x";
    fs::create_directory_symlink(path("outside"), path("tree/link_to_dir"));
    fs::create_symlink(path("outside/keep/precious"), path("tree/sub/link_to_file"));
    fs::create_symlink(path("nowhere"), path("tree/dangling"));

    std::string tree = path("tree");
    int r = 0;
    auto msgs = messages(captured([&] { r = utils_rmdir_r(tree.c_str()); }));
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(path("outside/keep/precious")));
    // one line per removed entry and directory; the tree itself last
    EXPECT_EQ(msgs.size(), 8u);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "utils_rmdir_r: rmdir(" + tree + ")");
    auto has = [&](const std::string &m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
    EXPECT_TRUE(has("utils_rmdir_r: remove(" + tree + "/link_to_dir)"));
    EXPECT_TRUE(has("utils_rmdir_r: remove(" + tree + "/sub/link_to_file)"));
    EXPECT_TRUE(has("utils_rmdir_r: rmdir(" + tree + "/sub/deeper)"));
}

TEST_F(UtilsDir, RmdirFailures)
{
    std::string missing = path("missing");
    int r = 0;
    auto msgs = messages(captured([&] { r = utils_rmdir_r(missing.c_str()); }));
    // A failure comes back as a negative errno, -2 for a missing tree, with a single logged line.
    EXPECT_EQ(r, -2);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "utils_rmdir_r: opendir(" + missing + ") failed, errno=-2 (" + strerror(ENOENT) + ")");
    EXPECT_EQ(utils_rmdir_r(nullptr), -22);
}

TEST_F(UtilsDir, RmdirLeavesAnEntryWhosePathIsTooLong)
{
    // a directory path of about 3900 characters holding an entry of 250: the child path exceeds 4095
    std::string deep = dir;
    while (deep.size() < 3900)
        deep += "/" + std::string(200, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    std::string name(250, 'n');
    // The directory descriptor and openat reach the entry by its short name, because its full path
    // is too long to open.
    int deep_fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(deep_fd, 0);
    int fd = openat(deep_fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string top = dir + "/" + std::string(200, 'd');
    int r = 0;
    auto msgs = messages(captured([&] { r = utils_rmdir_r(top.c_str()); }));
    EXPECT_EQ(faccessat(deep_fd, name.c_str(), F_OK, 0), 0);
    unlinkat(deep_fd, name.c_str(), 0); // the full path is too long for the clean-up
    close(deep_fd);
    // The entry that cannot be named stays, so its directory cannot be removed and the call ends
    // with -ENOTEMPTY after logging the path.
    EXPECT_EQ(r, -ENOTEMPTY);
    auto too_long = "utils_rmdir_r: path too long (" + deep + "/" + name + "), errno=-36 (" +
                    strerror(ENAMETOOLONG) + ")";
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), too_long), msgs.end());
}

TEST_F(UtilsDir, LoadFile)
{
    std::ofstream(path("data"), std::ios::binary) << std::string("ab\0cd", 5);
    std::ofstream(path("empty"));
    struct Case {
        std::string name;
        int result;
        std::string content;
    } cases[] = {{"data", 0, std::string("ab\0cd", 5)}, {"empty", 0, ""}, {".", -2, ""}};
    for (const Case &c : cases) {
        char *data = nullptr;
        int size = -1;
        std::string p = c.name == "." ? dir : path(c.name);
        EXPECT_EQ(utils_load_file(p.c_str(), &data, &size), c.result) << c.name;
        if (c.result == 0) {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(size, (int)c.content.size());
            EXPECT_EQ(std::string(data, (size_t)size), c.content);
            // The loaded buffer has a 0 byte after the content, even for an empty file.
            EXPECT_EQ(data[size], 0);
        }
        // After a failure data is still nullptr, which free ignores.
        free(data);
    }
    std::string missing = path("missing");
    char *data = nullptr;
    int size = 0;
    int r = 0;
    auto msgs = messages(captured([&] { r = utils_load_file(missing.c_str(), &data, &size); }));
    EXPECT_EQ(r, -2);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "utils_load_file: stat(" + missing + ") failed, r=2: " + strerror(ENOENT));
    // Root is not stopped by file permissions, so the unreadable-file case runs only for other
    // users.
    if (geteuid() != 0) {
        std::ofstream(path("secret")) << "x";
        chmod(path("secret").c_str(), 0);
        std::string secret = path("secret");
        msgs = messages(captured([&] { r = utils_load_file(secret.c_str(), &data, &size); }));
        EXPECT_EQ(r, -EACCES);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0], "utils_load_file: failed to open '" + secret + "'");
    }
}

TEST_F(UtilsDir, DiskSpace)
{
    uint64_t avail = 0, total = 0;
    EXPECT_EQ(utils_disk_space(dir.c_str(), &avail, &total), 0);
    EXPECT_GT(total, 0u);
    // avail may be counted in a different block size from total, so only a loose bound is checked.
    EXPECT_LE(avail, total * 2); // f_bsize may exceed f_frsize, but not wildly
    // The values 7 and 9 show that a failed call leaves both outputs untouched.
    uint64_t a2 = 7, t2 = 9;
    EXPECT_EQ(utils_disk_space(path("missing").c_str(), &a2, &t2), -ENOENT);
    EXPECT_EQ(a2, 7u);
    EXPECT_EQ(t2, 9u);
}

TEST(UtilsFindExe, CandidatesNextToTheProgram)
{
    // /proc/self/exe names this test binary, so exedir keeps its trailing slash and exename is a
    // file that certainly exists.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string exedir = self.substr(0, self.rfind('/') + 1);
    std::string exename = self.substr(self.rfind('/') + 1);
    char out[4096];
    // the bare name when the list is empty or nothing exists
    EXPECT_STREQ(utils_find_exe_file(out, sizeof out, "nothing-here", (char *)nullptr), "nothing-here");
    EXPECT_STREQ(utils_find_exe_file(out, sizeof out, "nothing-here", "no-such-dir", (char *)nullptr), "nothing-here");
    // an empty sub-directory names the program's own directory (with a doubled slash)
    EXPECT_EQ(std::string(utils_find_exe_file(out, sizeof out, exename.c_str(), "no-such-dir", "", (char *)nullptr)),
              exedir + "/" + exename);
    // the bare name is cut to the buffer
    char small[4];
    // The 4-byte buffer holds "abc" and the terminator.
    EXPECT_STREQ(utils_find_exe_file(small, sizeof small, "abcdef", (char *)nullptr), "abc");
}

} // namespace
