// Tests of what an installation delivers: the tree that `cmake --install` stages, run from there (the programs, readers
// built against the client library through pkg-config, the Python module); the Debian package, lintian's verdict on it and
// its maintainer scripts; the systemd unit with its tmpfiles.d and sysusers.d entries; the manual pages.
#include "ltc_ctx.h"
#include "ltc_events.h"
#include "ltc_signal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <grp.h>
#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct cmd_result {
    int status = -1; // exit code; -1 when the command did not end by itself in time or was killed by a signal
    std::string out;
    std::string err;
};

std::string suite_dir; // everything the tests make, under $TMPDIR; removed at the end
int runs = 0;

// Runs argv with extra environment entries and returns its exit code and output.
cmd_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}, int timeout_ms = 120000)
{
    cmd_result r;
    const std::string base = suite_dir + "/run" + std::to_string(++runs);
    ts_proc p;
    if (ts_proc_start(&p, argv, env, base + ".out", base + ".err") != 0) {
        r.err = "cannot start " + argv[0];
        return r;
    }
    if (ts_proc_wait(&p, timeout_ms) != 0)
        ts_proc_stop(&p);
    r.status = ts_proc_exit_code(&p);
    ts_file_read(base + ".out", &r.out);
    ts_file_read(base + ".err", &r.err);
    return r;
}

std::string describe(const std::vector<std::string> &argv, const cmd_result &r)
{
    std::string s = "command:";
    for (const auto &a : argv)
        s += " " + a;
    return s + "\nstatus " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Runs argv and fails the test unless it exits with status 0.
cmd_result run_ok(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
    cmd_result r = run(argv, env);
    EXPECT_EQ(r.status, 0) << describe(argv, r);
    return r;
}

std::string read_file(const std::string &path)
{
    std::string text;
    EXPECT_EQ(ts_file_read(path, &text), 0) << path;
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

bool is_file(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The target of a symbolic link, or "" when path is none.
std::string link_target(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, n);
}

// The value of the first "key=value" line of a unit, option or pkg-config file, or "(missing)".
std::string setting(const std::string &text, const std::string &key)
{
    for (const std::string &l : lines_of(text))
        if (starts_with(l, key + "="))
            return l.substr(key.size() + 1);
    return "(missing)";
}

// Every file and symbolic link below root, as paths relative to it, with their permission bits.
std::map<std::string, mode_t> tree_files(const std::string &root)
{
    static std::map<std::string, mode_t> *found;
    static size_t skip;
    std::map<std::string, mode_t> files;
    found = &files;
    skip = root.size() + 1;
    nftw(root.c_str(),
         [](const char *path, const struct stat *st, int type, struct FTW *) {
             if (type == FTW_F || type == FTW_SL)
                 (*found)[std::string(path).substr(skip)] = st->st_mode & 07777;
             return 0;
         },
         16, FTW_PHYS);
    return files;
}

std::string listing(const std::set<std::string> &paths)
{
    std::string s;
    for (const auto &p : paths)
        s += "  " + p + "\n";
    return s.empty() ? "  (none)\n" : s;
}

const std::string staged_libdir = std::string("usr/") + AMBREL_LIBDIR;
const std::string staged_pythondir = "usr/lib/python3/dist-packages"; // Debian's, for the prefix /usr

// The symbolic links of a `cmake --install` for the prefix /usr, relative to DESTDIR, with their targets: the SONAME link
// that programs load and the link that -lambrel finds.
std::map<std::string, std::string> released_links()
{
    return {{staged_libdir + "/libambrel.so.1", "libambrel.so." AMBREL_LIBRARY_VERSION},
            {staged_libdir + "/libambrel.so", "libambrel.so.1"}};
}

// What a `cmake --install` for the prefix /usr holds, relative to DESTDIR, with the permission bits of each file (0777 for
// the links of released_links()). Shared libraries are not executable.
std::map<std::string, mode_t> released_files()
{
    std::map<std::string, mode_t> files = {
        {"etc/ambrel/ambreld.conf", 0644},
        {"etc/chrony/conf.d/ambrel.conf", 0644},
        {"usr/lib/systemd/system/chrony.service.d/ambrel.conf", 0644},
        {"usr/sbin/ambreld", 0755},
        {"usr/bin/ambrelmon", 0755},
        {staged_libdir + "/libambrel.so." AMBREL_LIBRARY_VERSION, 0644},
        {staged_libdir + "/libambrel.a", 0644},
        {"usr/include/ambrel/ltc_client.h", 0644},
        {"usr/include/ambrel/ltc_events.h", 0644},
        {"usr/include/ambrel/ltc_health.h", 0644},
        {"usr/include/ambrel/timecode_rates.h", 0644},
        {staged_libdir + "/pkgconfig/ambrel.pc", 0644},
        {staged_pythondir + "/ambrel/__init__.py", 0644},
        {"usr/share/man/man3/ltc_client.3.gz", 0644},
        {"usr/share/man/man8/ambreld.8.gz", 0644},
        {"usr/share/man/man1/ambrelmon.1.gz", 0644},
        {"usr/share/doc/ambrel/README.md", 0644},
        {"usr/share/doc/ambrel/changelog.Debian.gz", 0644},
        {"usr/share/doc/ambrel/copyright", 0644},
        {"usr/lib/systemd/system/ambreld.service", 0644},
        {"usr/lib/tmpfiles.d/ambrel.conf", 0644},
        {"usr/lib/sysusers.d/ambrel.conf", 0644},
    };
    for (const std::string program : {"ambrel-ltcdump", "ambrel-ltcgen"}) {
        files["usr/bin/" + program] = 0755;
        files["usr/share/man/man1/" + program + ".1.gz"] = 0644;
    }
    for (const auto &[path, target] : released_links())
        files[path] = 0777;
    return files;
}

// `cmake --install` of this build tree into destdir for prefix.
cmd_result install_tree(const std::string &destdir, const std::string &prefix)
{
    return run({CMAKE_PATH, "--install", AMBREL_BUILD_DIR, "--prefix", prefix}, {"DESTDIR=" + destdir});
}

// The tree staged for the prefix /usr and the package, made once for every test.
struct staging {
    std::string root;          // DESTDIR of the staged install
    cmd_result install;        // that install
    std::string package;       // the .deb, empty when none was built
    cmd_result cpack;
};
staging stage;

class install_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(ts_tempdir_make(&suite_dir), 0);
        stage.root = suite_dir + "/stage";
        stage.install = install_tree(stage.root, "/usr");
        if (!AMBREL_PACKAGE_TESTS)
            return;
        const std::string out = suite_dir + "/package";
        std::vector<std::string> argv = {CPACK_PATH, "--config", std::string(AMBREL_BUILD_DIR) + "/CPackConfig.cmake", "-B", out};
        stage.cpack = run(argv);
        for (const auto &[name, mode] : tree_files(out))
            if (name.find('/') == std::string::npos && name.size() > 4 && name.substr(name.size() - 4) == ".deb")
                stage.package = out + "/" + name;
    }
    void TearDown() override { ts_tempdir_remove(suite_dir); }
};

[[maybe_unused]] const auto *const environment = ::testing::AddGlobalTestEnvironment(new install_environment);

// A test of the staged tree: fails at once when the staging itself failed.
class Staged : public ::testing::Test {
protected:
    std::string dir; // the test's own scratch directory

    void SetUp() override
    {
        ASSERT_EQ(stage.install.status, 0) << "cmake --install failed\n" << stage.install.out << stage.install.err;
        ASSERT_EQ(ts_tempdir_make(&dir), 0);
    }
    void TearDown() override
    {
        if (!dir.empty())
            ts_tempdir_remove(dir);
    }

    static std::string in_stage(const std::string &path) { return stage.root + path; }
};

// ---------------------------------------------------------------------------------------------------------------------
// The installed tree

TEST_F(Staged, HoldsTheReleasedFilesAndNothingElse)
{
    const std::map<std::string, mode_t> want = released_files();
    const std::map<std::string, mode_t> got = tree_files(stage.root);
    std::set<std::string> missing, unexpected;
    for (const auto &[path, mode] : want)
        if (!got.count(path))
            missing.insert(path);
    for (const auto &[path, mode] : got)
        if (!want.count(path))
            unexpected.insert(path);
    EXPECT_TRUE(missing.empty()) << "missing:\n" << listing(missing);
    EXPECT_TRUE(unexpected.empty()) << "installed but not released (tests, benchmarks, the simulator?):\n" << listing(unexpected);
    for (const auto &[path, mode] : want) {
        if (got.count(path)) {
            EXPECT_EQ(got.at(path), mode) << path;
        }
    }
    for (const auto &[path, target] : released_links())
        EXPECT_EQ(link_target(stage.root + "/" + path), target) << path;
}

struct prefix_case {
    const char *prefix;
    const char *sbindir;
    const char *confdir;       // where the option file goes for this prefix
    bool versioned_pythondir;  // the Python module goes in <prefix>/lib/python3.N/dist-packages, not lib/python3/...
    bool python_reads;         // whether the system's python3 looks there by itself
};

// Whether dir is prefix/lib/python3/dist-packages, or prefix/lib/python3.N/dist-packages when versioned.
bool is_python_dir(const std::string &dir, const std::string &prefix, bool versioned)
{
    const std::string head = prefix + "/lib/python3", tail = "/dist-packages";
    if (dir.size() < head.size() + tail.size() || !starts_with(dir, head) || !ends_with(dir, tail))
        return false;
    const std::string middle = dir.substr(head.size(), dir.size() - head.size() - tail.size());
    if (!versioned)
        return middle.empty();
    return middle.size() >= 2 && middle[0] == '.' && middle.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The directories in which /usr/bin/python3 looks for modules when no environment variable says otherwise.
std::set<std::string> python_search_path()
{
    cmd_result r = run({"/usr/bin/python3", "-E", "-c", "import sys\nfor p in sys.path: print(p)"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> dirs = lines_of(r.out);
    return {dirs.begin(), dirs.end()};
}

class InstallPrefix : public Staged, public ::testing::WithParamInterface<prefix_case> {};

// The unit, the option file and the pkg-config file name the paths of the prefix actually installed to.
TEST_P(InstallPrefix, PathsFollowThePrefix)
{
    const prefix_case c = GetParam();
    const std::string dest = dir + "/dest";
    cmd_result r = install_tree(dest, c.prefix);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string prefix = c.prefix;

    EXPECT_TRUE(is_file(dest + c.sbindir + "/ambreld"));
    EXPECT_TRUE(is_file(dest + c.confdir + "/ambreld.conf"));
    // chrony's configuration directory lies beside the option file's, as the configuration directory of the prefix holds both.
    const std::string confdir = c.confdir;
    EXPECT_TRUE(is_file(dest + confdir.substr(0, confdir.rfind('/')) + "/chrony/conf.d/ambrel.conf"));
    EXPECT_TRUE(is_file(dest + prefix + "/lib/systemd/system/chrony.service.d/ambrel.conf"));
    const std::string unit = read_file(dest + prefix + "/lib/systemd/system/ambreld.service");
    EXPECT_EQ(setting(unit, "ExecStart"), std::string(c.sbindir) + "/ambreld --nodemonize " + c.confdir + "/ambreld.conf");
    const std::string pc = read_file(dest + prefix + "/" + AMBREL_LIBDIR + "/pkgconfig/ambrel.pc");
    EXPECT_EQ(setting(pc, "prefix"), prefix);
    EXPECT_EQ(setting(pc, "libdir"), prefix + "/" + AMBREL_LIBDIR);
    EXPECT_EQ(setting(pc, "includedir"), prefix + "/include");
    EXPECT_TRUE(is_file(dest + prefix + "/" + AMBREL_LIBDIR + "/libambrel.so." AMBREL_LIBRARY_VERSION));

    // One copy of the Python module, in the documented directory below the prefix; for /usr and /usr/local one that the
    // system's python3 reads without PYTHONPATH.
    std::vector<std::string> modules;
    for (const auto &[path, mode] : tree_files(dest))
        if (ends_with(path, "/ambrel/__init__.py"))
            modules.push_back("/" + path);
    ASSERT_EQ(modules.size(), 1u) << "Python modules installed";
    const std::string module_dir = modules[0].substr(0, modules[0].size() - std::string("/ambrel/__init__.py").size());
    EXPECT_TRUE(is_python_dir(module_dir, prefix, c.versioned_pythondir)) << module_dir;
    if (c.python_reads) {
        EXPECT_TRUE(python_search_path().count(module_dir)) << module_dir << " is not in /usr/bin/python3's sys.path";
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallPrefix,
                         ::testing::Values(prefix_case{"/usr", "/usr/sbin", "/etc/ambrel", false, true},
                                           prefix_case{"/usr/local", "/usr/local/sbin", "/usr/local/etc/ambrel", true, true},
                                           prefix_case{"/opt/ambrel", "/opt/ambrel/sbin", "/etc/opt/ambrel/ambrel", true, false}),
                         [](const auto &info) {
                             std::string name = info.param.prefix + 1;
                             std::replace(name.begin(), name.end(), '/', '_');
                             return name;
                         });

// An administrator's changes to the option file or to chrony's line survive a reinstall; the shipped file lands beside it.
TEST_F(Staged, ReinstallKeepsAChangedAdministratorsFile)
{
    const struct {
        const char *installed; // below the prefix /usr/local
        const char *shipped;   // in the source tree
        const char *mine;
    } cases[] = {
        {"/usr/local/etc/ambrel/ambreld.conf", "/daemon/dist/ambreld.conf", "# mine\n--dev=hw:9,0\n"},
        {"/usr/local/etc/chrony/conf.d/ambrel.conf", "/daemon/dist/chrony-ambrel.conf",
         "refclock SOCK /run/chrony.ambrel.sock refid LTC prefer\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.installed);
        const std::string dest = dir + "/dest" + std::to_string(++n);
        const std::string conf = dest + c.installed;
        const std::string shipped = read_file(std::string(AMBREL_SOURCE_DIR) + c.shipped);

        ASSERT_EQ(install_tree(dest, "/usr/local").status, 0);
        ASSERT_EQ(install_tree(dest, "/usr/local").status, 0);
        EXPECT_EQ(read_file(conf), shipped);
        EXPECT_FALSE(exists(conf + ".new")) << "an unchanged file needs no copy beside it";

        ASSERT_EQ(ts_file_write(conf, c.mine), 0);
        cmd_result r = install_tree(dest, "/usr/local");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(conf), c.mine);
        EXPECT_EQ(read_file(conf + ".new"), shipped);
        EXPECT_TRUE(contains(r.out, "Keeping the changed " + conf)) << r.out;
    }
}

// The programs show the package's version, the project's three numbers (the package's Version is checked below).
TEST_F(Staged, ProgramsPrintThePackageVersion)
{
    for (const std::string program : {"/usr/sbin/ambreld", "/usr/bin/ambrelmon"}) {
        cmd_result r = run({in_stage(program), "--version"});
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_TRUE(starts_with(r.out, name + "-v" AMBREL_VERSION "-") || starts_with(r.out, name + "-v" AMBREL_VERSION ","))
            << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Programs of other projects built against the staged tree, reading a segment the test publishes into

class Reader : public Staged {
protected:
    std::string share;           // the segment's key file
    ltc_events *seg = nullptr;   // the test's own mapping, as a publisher
    std::vector<ltc_event> sent; // every event published, in order

    void SetUp() override
    {
        Staged::SetUp();
        if (HasFatalFailure())
            return;
        share = dir + "/share";
        ASSERT_EQ(ts_file_write(share, ""), 0);
        ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0);
    }
    void TearDown() override
    {
        if (seg) {
            ltc_client_events_unmap(seg);
            ts_segment_remove(share);
        }
        Staged::TearDown();
    }

    // Publishes the next event of a 29.97 drop-frame run from 00:00:59;27, its stamps a frame after the previous ones.
    void publish()
    {
        ltc_event e{};
        e.timecode = sent.empty() ? 0x00005927 : ltc_signal_next_timecode(sent.back().timecode, 30, 1);
        e.time_us = 1700000000000000 + 33367 * static_cast<int64_t>(sent.size()) + 1;
        e.mono_ns = 5000000000 + 33366667 * static_cast<int64_t>(sent.size());
        e.reserved[0] = LTC_RATE_29_97;
        e.reserved[1] = LTC_FACTS_PRESENT | LTC_FACTS_DROP_FRAME;
        ASSERT_EQ(ltc_client_events_push(seg, &e), 0);
        sent.push_back(e);
    }

    // pkg-config as another project's build runs it against the staged tree: the staged files only, every path in them
    // moved into the staging tree.
    static std::vector<std::string> pkg_config_env()
    {
        const std::string pc_dir = stage.root + "/" + staged_libdir + "/pkgconfig";
        return {"PKG_CONFIG_PATH=" + pc_dir, "PKG_CONFIG_LIBDIR=" + pc_dir, "PKG_CONFIG_SYSROOT_DIR=" + stage.root};
    }
};

// A program that reads the segment the old way, through the installed header alone (`pkg-config --cflags ambrel`).
TEST_F(Reader, HeaderAloneServesAReaderOfTheSegment)
{
    cmd_result flags = run_ok({PKG_CONFIG_PATH_, "--cflags", "ambrel"}, pkg_config_env());
    EXPECT_EQ(words_of(flags.out), std::vector<std::string>{"-I" + stage.root + "/usr/include/ambrel"});
    cmd_result version = run_ok({PKG_CONFIG_PATH_, "--modversion", "ambrel"}, pkg_config_env());
    EXPECT_EQ(version.out, std::string(AMBREL_LIBRARY_VERSION) + "\n");

    std::vector<std::string> cxx = {CXX_COMPILER_PATH, "-std=c++20", "-Wall", "-Wextra", "-Werror"};
    for (const std::string &f : words_of(flags.out))
        cxx.push_back(f);
    const std::string reader = dir + "/segment_reader";
    cxx.insert(cxx.end(), {std::string(AMBREL_SOURCE_DIR) + "/tests/install/segment_reader.cpp", "-o", reader});
    ASSERT_EQ(run_ok(cxx).status, 0);

    for (int i = 0; i < 3; i++)
        publish();
    cmd_result r = run_ok({reader, share});
    std::string want;
    for (const ltc_event &e : sent) {
        char line[64];
        std::snprintf(line, sizeof line, "%.8X %lld\n", static_cast<unsigned>(e.timecode), static_cast<long long>(e.time_us));
        want += line;
    }
    EXPECT_EQ(r.out, want);
}

// The line events/examples/print_frames.cpp prints for an event: timecode, rate and the local time of its stamp.
std::string print_frames_line(const ltc_event &e)
{
    const unsigned tc = e.timecode;
    char text[96];
    const time_t seconds = static_cast<time_t>(e.time_us / 1000000);
    struct tm local;
    localtime_r(&seconds, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text, sizeof text, "%02X:%02X:%02X;%02X 29.97 fps %s.%06lld", tc >> 24, (tc >> 16) & 0xFF,
                  (tc >> 8) & 0xFF, tc & 0xFF, when, static_cast<long long>(e.time_us % 1000000));
    return text;
}

struct link_case {
    const char *name;
    bool static_link; // `pkg-config --static` and cc -static: nothing of libambrel is loaded at run time
};

class ClientReader : public Reader, public ::testing::WithParamInterface<link_case> {
protected:
    void SetUp() override
    {
        if (!AMBREL_CLIENT_TESTS)
            GTEST_SKIP() << "the staged libambrel is instrumented";
        Reader::SetUp();
    }
};

// The example reader of the client library, built as its opening comment says (`pkg-config --cflags --libs ambrel`) against
// the staged library and run against the staged tree: it prints every event published while it runs, in order, none lost.
TEST_P(ClientReader, ExampleBuiltThroughPkgConfigPrintsEachEvent)
{
    const bool static_link = GetParam().static_link;
    std::vector<std::string> query = {PKG_CONFIG_PATH_, "--cflags", "--libs", "ambrel"};
    if (static_link)
        query.push_back("--static");
    cmd_result flags = run_ok(query, pkg_config_env());
    const std::string reader = dir + "/print_frames";
    std::vector<std::string> cxx = {CXX_COMPILER_PATH, "-std=c++20", "-Wall", "-Wextra", "-Werror",
                                    std::string(AMBREL_SOURCE_DIR) + "/events/examples/print_frames.cpp", "-o", reader};
    for (const std::string &f : words_of(flags.out))
        cxx.push_back(f);
    if (static_link)
        cxx.push_back("-static");
    ASSERT_EQ(run_ok(cxx).status, 0) << "flags: " << flags.out;

    // The program loads the staged libambrel.so.1, or none at all.
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + stage.root + "/" + staged_libdir};
    cmd_result loads = run({"ldd", reader}, env);
    if (static_link) {
        EXPECT_FALSE(contains(loads.out, "libambrel")) << loads.out;
    } else {
        EXPECT_TRUE(contains(loads.out, "libambrel.so.1 => " + stage.root + "/" + staged_libdir + "/libambrel.so.1"))
            << loads.out << loads.err;
    }

    // Until the reader has opened the channel and printed its three frames, one event every 20 ms.
    ts_proc p;
    ASSERT_EQ(ts_proc_start(&p, {reader, share, "3"}, env, dir + "/out", dir + "/err"), 0);
    const int64_t deadline = ts_mono_ns() + 20000000000;
    bool ended = false;
    while (!ended && ts_mono_ns() < deadline) {
        publish();
        ended = ts_proc_wait(&p, 20) == 0;
    }
    ts_proc_stop(&p);
    const std::string out = read_file(dir + "/out"), err = read_file(dir + "/err");
    ASSERT_TRUE(ended) << "the reader printed no three frames within 20 s\nstdout:\n" << out << "stderr:\n" << err;
    EXPECT_EQ(ts_proc_exit_code(&p), 0) << err;
    EXPECT_EQ(err, "");

    // Three consecutive published events, from the first one published after it opened.
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    size_t first = 0;
    while (first < sent.size() && print_frames_line(sent[first]) != lines[0])
        first++;
    ASSERT_LT(first + 2, sent.size()) << "not a published event: " << lines[0];
    EXPECT_EQ(lines[1], print_frames_line(sent[first + 1]));
    EXPECT_EQ(lines[2], print_frames_line(sent[first + 2]));
}

INSTANTIATE_TEST_SUITE_P(Links, ClientReader,
                         ::testing::Values(link_case{"shared", false}, link_case{"static", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The staged Python module run by the system's python3, found through PYTHONPATH; it loads the staged library by its
// SONAME (LD_LIBRARY_PATH, no AMBREL_LIBRARY), reads the newest events and waits for the next one.
TEST_F(Reader, PythonModuleReadsThroughTheStagedLibrary)
{
    if (!AMBREL_CLIENT_TESTS)
        GTEST_SKIP() << "the staged libambrel is instrumented";
    const char *script = R"(import sys
import ambrel
print(ambrel.__file__)
print(ambrel.library_path)
print(next(line.split()[-1] for line in open("/proc/self/maps") if "libambrel" in line))
with ambrel.Events(sys.argv[1]) as events:
    for e in reversed(events.newest(3)):
        print(e.text, "%.3f" % e.rate, e.drop_frame, e.time_us)
    print("waiting", flush=True)
    e = events.wait(timeout=20)
    print(e.text, "%.3f" % e.rate, e.drop_frame, e.time_us)
)";
    for (int i = 0; i < 3; i++)
        publish();
    const std::vector<std::string> env = {"PYTHONPATH=" + stage.root + "/" + staged_pythondir,
                                          "LD_LIBRARY_PATH=" + stage.root + "/" + staged_libdir};
    ts_proc p;
    // -B: no compiled files in the staging tree; env -u: the module finds the library by itself.
    ASSERT_EQ(ts_proc_start(&p, {"env", "-u", "AMBREL_LIBRARY", "/usr/bin/python3", "-B", "-c", script, share}, env,
                            dir + "/out", dir + "/err"),
              0);
    const bool waiting = ts_wait_until([&] { return contains(read_file(dir + "/out"), "waiting\n"); }, 20000, 10) == 0;
    if (waiting)
        publish();
    const bool ended = ts_proc_wait(&p, 20000) == 0;
    ts_proc_stop(&p);
    const std::string out = read_file(dir + "/out"), err = read_file(dir + "/err");
    ASSERT_TRUE(waiting && ended) << "stdout:\n" << out << "stderr:\n" << err;
    EXPECT_EQ(ts_proc_exit_code(&p), 0) << err;

    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 8u) << out << err;
    EXPECT_EQ(lines[0], stage.root + "/" + staged_pythondir + "/ambrel/__init__.py");
    EXPECT_EQ(lines[1], "libambrel.so.1") << "not found by its SONAME";
    EXPECT_EQ(lines[2], stage.root + "/" + staged_libdir + "/libambrel.so." AMBREL_LIBRARY_VERSION);
    const std::vector<std::string> want = {"00:00:59;27 29.970 True 1700000000000001",
                                           "00:00:59;28 29.970 True 1700000000033368",
                                           "00:00:59;29 29.970 True 1700000000066735", "waiting",
                                           "00:01:00;02 29.970 True 1700000000100102"};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), want);
}

// A plain `cmake --install` by root onto the running system runs ldconfig once the library is in place, so that its SONAME
// is found in directories like /usr/local/lib; a staged install or one by another user leaves the cache alone. id and
// ldconfig are stand-ins first on the PATH; the prefix is the test's own.
TEST_F(Staged, PlainInstallByRootRefreshesTheLinkerCache)
{
    const struct {
        const char *uid;
        bool destdir;
        const char *calls; // what the stand-in ldconfig recorded
    } cases[] = {{"0", false, "library in place\n"}, {"0", true, ""}, {"1000", false, ""}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("uid ") + c.uid + (c.destdir ? " with DESTDIR" : " without DESTDIR"));
        const std::string base = dir + "/case" + std::to_string(++n), bin = base + "/bin", prefix = base + "/prefix";
        const std::string log = base + "/ldconfig.log";
        ASSERT_EQ(run_ok({"mkdir", "-p", bin}).status, 0);
        ASSERT_EQ(ts_file_write(bin + "/id", std::string("#!/bin/sh\necho ") + c.uid + "\n"), 0);
        ASSERT_EQ(ts_file_write(bin + "/ldconfig", "#!/bin/sh\n[ -f \"" + prefix + "/" + AMBREL_LIBDIR +
                                                       "/libambrel.so.1\" ] && echo library in place >>\"" + log + "\"\n"),
                  0);
        ASSERT_EQ(chmod((bin + "/id").c_str(), 0755), 0);
        ASSERT_EQ(chmod((bin + "/ldconfig").c_str(), 0755), 0);
        std::vector<std::string> argv = {"env", "-u", "DESTDIR"};
        if (c.destdir)
            argv.push_back("DESTDIR=" + base + "/dest");
        argv.insert(argv.end(), {CMAKE_PATH, "--install", AMBREL_BUILD_DIR, "--prefix", prefix});
        const char *path = getenv("PATH");
        cmd_result r = run_ok(argv, {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
        std::string calls;
        ts_file_read(log, &calls);
        EXPECT_EQ(calls, c.calls);
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// The service: the staged daemon run as the unit runs it, the unit checked by systemd, tmpfiles.d and sysusers.d

class Service : public Staged {
protected:
    std::string unit, conf, tmpfiles, sysusers;

    void SetUp() override
    {
        Staged::SetUp();
        if (HasFatalFailure())
            return;
        unit = read_file(in_stage("/usr/lib/systemd/system/ambreld.service"));
        conf = read_file(in_stage("/etc/ambrel/ambreld.conf"));
        tmpfiles = read_file(in_stage("/usr/lib/tmpfiles.d/ambrel.conf"));
        sysusers = read_file(in_stage("/usr/lib/sysusers.d/ambrel.conf"));
    }

    // The unit with its installed paths moved into the staging tree, in a directory of its own under its own name.
    std::string staged_unit()
    {
        std::string text = unit;
        for (const std::string from : {"/usr/sbin/", "/etc/ambrel/"}) {
            for (size_t at = text.find("=" + from); at != std::string::npos; at = text.find("=" + from, at + 1))
                text.insert(at + 1, stage.root);
            for (size_t at = text.find(" " + from); at != std::string::npos; at = text.find(" " + from, at + 1))
                text.insert(at + 1, stage.root);
        }
        const std::string path = dir + "/unit/ambreld.service";
        mkdir((dir + "/unit").c_str(), 0755);
        EXPECT_EQ(ts_file_write(path, text), 0);
        return path;
    }
};

// The shipped option file and the unit's command line, run from the staging tree on the simulated device: the daemon starts
// in the foreground, publishes every frame, echoes its log on stderr for the journal and stops cleanly on SIGTERM.
TEST_F(Service, StagedDaemonPublishesAsTheUnitRunsIt)
{
    std::vector<std::string> exec = words_of(setting(unit, "ExecStart"));
    ASSERT_EQ(exec.size(), 3u) << setting(unit, "ExecStart");
    EXPECT_EQ(exec[0], "/usr/sbin/ambreld");
    EXPECT_EQ(exec[1], "--nodemonize");
    EXPECT_EQ(exec[2], "/etc/ambrel/ambreld.conf");

    // The shipped option file with the device, the key file and the log moved to the test's own; every other line as shipped.
    const std::string share = dir + "/ltc", log_path = dir + "/log/ambreld.log";
    ASSERT_EQ(ts_file_write(share, ""), 0);
    ts_sim_opts sim;
    std::string test_conf;
    int replaced = 0;
    for (const std::string &line : lines_of(conf)) {
        std::string l = line;
        if (starts_with(l, "--dev=")) {
            l = "--dev=ltc";
            replaced++;
        } else if (starts_with(l, "--share=")) {
            EXPECT_EQ(l, "--share=/run/ambrel/ltc");
            l = "--share=" + share;
            replaced++;
        } else if (starts_with(l, "--log-file-name=")) {
            EXPECT_EQ(l, "--log-file-name=/var/log/ambrel/ambreld.log");
            l = "--log-file-name=" + log_path;
            replaced++;
        } else if (starts_with(l, "--channels=")) {
            sim.channels = std::stoi(l.substr(11));
        } else if (starts_with(l, "--channel=")) {
            sim.channel = std::stoi(l.substr(10));
        }
        test_conf += l + "\n";
    }
    ASSERT_EQ(replaced, 3) << "the option file sets --dev, --share and --log-file-name, each on a line of its own";
    const std::string conf_path = dir + "/ambreld.conf";
    ASSERT_EQ(ts_file_write(conf_path, test_conf), 0);
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", sim}}), 0);

    ltc_events *seg = nullptr;
    ASSERT_EQ(ltc_client_events_map(share.c_str(), &seg), 0); // mapped first, so every event stays in view
    ts_proc daemon;
    // Started in the test's directory (as systemd starts it in /), so that a relative path could not land elsewhere.
    const std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, stage.root + exec[0], exec[1], conf_path};
    ASSERT_EQ(ts_proc_start(&daemon, argv, {"HOME=" + dir}, dir + "/stdout", dir + "/stderr"), 0);
    const bool published = ts_wait_until([&] { return seg->ring[9].time_us != 0; }, 20000, 10) == 0;
    EXPECT_EQ(ts_proc_kill(&daemon, SIGTERM), 0);
    const bool ended = ts_proc_wait(&daemon, 10000) == 0;
    ts_proc_stop(&daemon);

    std::vector<ltc_event> events;
    for (int k = 127; k >= 0; k--)
        if (seg->ring[k].time_us != 0)
            events.push_back(seg->ring[k]);
    ltc_client_events_unmap(seg);
    ts_segment_remove(share);

    const std::string err = read_file(dir + "/stderr");
    ASSERT_TRUE(published) << "fewer than 10 events within 20 s\nstderr:\n" << err;
    ASSERT_TRUE(ended) << "the daemon did not end within 10 s of SIGTERM";
    EXPECT_EQ(ts_proc_exit_code(&daemon), 0);
    for (size_t i = 1; i < events.size(); i++)
        EXPECT_EQ(events[i].timecode, ltc_signal_next_timecode(events[i - 1].timecode, sim.fps, 0)) << "event " << i;
    const std::string log_text = read_file(log_path);
    EXPECT_TRUE(contains(log_text, "] ambreld-v" AMBREL_VERSION)) << log_text;
    EXPECT_TRUE(contains(log_text, "] Bye!\n")) << log_text;
    EXPECT_TRUE(contains(err, "] Bye!\n")) << "no log echo on stderr, so nothing would reach the journal:\n" << err;
}

TEST_F(Service, UnitPassesSystemdVerification)
{
    const std::string path = staged_unit();
    cmd_result r = run({"systemd-analyze", "verify", "--man=no", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "systemd-analyze found problems";
}

// systemd's own exposure score: the hardening stays where it was set (1.1 at the time of writing, "OK").
TEST_F(Service, UnitKeepsItsHardening)
{
    const std::string path = staged_unit();
    cmd_result r = run({"systemd-analyze", "security", "--offline=true", "--threshold=15", "--no-pager", path});
    std::string overall;
    for (const std::string &l : lines_of(r.out))
        if (contains(l, "Overall exposure level"))
            overall = l;
    EXPECT_EQ(r.status, 0) << "exposure above 1.5:\n" << r.out << r.err;
    EXPECT_NE(overall, "") << r.out << r.err;
    std::printf("%s\n", overall.c_str());
}

// What the daemon cannot work without, which a stricter sandbox would take away; and the files that must agree with each other.
TEST_F(Service, UnitGrantsWhatTheDaemonNeeds)
{
    const struct {
        const char *key;
        const char *value;
        const char *why;
    } needs[] = {
        {"Type", "notify", "the daemon tells systemd when it is ready, its status, and pings the watchdog"},
        {"WatchdogSec", "10", "a capture loop that hangs is restarted"},
        {"User", "ambrel", "the system user of sysusers.d"},
        {"SupplementaryGroups", "audio", "the capture devices"},
        {"LimitRTPRIO", "99", "--realtime-cpu without a capability"},
        {"LimitMEMLOCK", "infinity", "--realtime-io without a capability"},
        {"RestrictRealtime", "no", "--realtime-cpu"},
        {"PrivateIPC", "no", "readers of other users share the segment"},
        {"RemoveIPC", "no", "the segment outlives the service"},
        {"PrivateTmp", "no", "dsnoop devices shared with other programs"},
        {"LogsDirectory", "ambrel", "the log directory"},
        {"StandardError", "journal", "the log echo"},
        {"Restart", "always", "restart after a failure"},
        {"RestartPreventExitStatus", "234 255", "no restart for a broken option file"},
    };
    for (const auto &n : needs)
        EXPECT_EQ(setting(unit, n.key), n.value) << n.why;

    // The option file's key file is the one tmpfiles.d makes, and its log lies in the unit's log directory.
    EXPECT_TRUE(contains(tmpfiles, "\nf " + setting(conf, "--share") + " ")) << tmpfiles;
    EXPECT_TRUE(starts_with(setting(conf, "--log-file-name"), "/var/log/" + setting(unit, "LogsDirectory") + "/"));
    // The unit's user is the one sysusers.d makes, in the unit's supplementary group.
    EXPECT_TRUE(contains(sysusers, "\nu " + setting(unit, "User") + " ")) << sysusers;
    EXPECT_TRUE(contains(sysusers, "\nm " + setting(unit, "User") + " " + setting(unit, "SupplementaryGroups") + "\n"))
        << sysusers;
}

// The key file exists after boot, and a second run (the next boot's, or the package's) keeps the same file and so the same key.
TEST_F(Service, TmpfilesMakesTheKeyFileAndKeepsIt)
{
    const std::string root = dir + "/root";
    ASSERT_EQ(run_ok({"mkdir", "-p", root + "/usr/lib/tmpfiles.d"}).status, 0);
    ASSERT_EQ(ts_file_write(root + "/usr/lib/tmpfiles.d/ambrel.conf", tmpfiles), 0);
    run_ok({"systemd-tmpfiles", "--root=" + root, "--create", "ambrel.conf"});

    struct stat dir_st, first, second;
    ASSERT_EQ(stat((root + "/run/ambrel").c_str(), &dir_st), 0);
    EXPECT_TRUE(S_ISDIR(dir_st.st_mode));
    EXPECT_EQ(dir_st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((root + "/run/ambrel/ltc").c_str(), &first), 0);
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_mode & 07777, 0644u);

    run_ok({"systemd-tmpfiles", "--root=" + root, "--create", "ambrel.conf"});
    ASSERT_EQ(stat((root + "/run/ambrel/ltc").c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino) << "the key file was made anew: readers would lose the segment";
}

// The drop-in of chrony.service, read by systemd together with the chrony unit installed on this machine: no complaint.
TEST_F(Service, ChronyDropInPassesSystemdVerification)
{
    std::string chrony_unit;
    for (const char *path : {"/usr/lib/systemd/system/chrony.service", "/lib/systemd/system/chrony.service"})
        if (chrony_unit.empty() && is_file(path))
            chrony_unit = path;
    if (chrony_unit.empty())
        GTEST_SKIP() << "chrony's unit is not installed";
    const std::string units = dir + "/units";
    ASSERT_EQ(run_ok({"mkdir", "-p", units + "/chrony.service.d"}).status, 0);
    ASSERT_EQ(run_ok({"cp", chrony_unit, units + "/chrony.service"}).status, 0);
    ASSERT_EQ(ts_file_write(units + "/chrony.service.d/ambrel.conf",
                            read_file(in_stage("/usr/lib/systemd/system/chrony.service.d/ambrel.conf"))),
              0);
    // The directory first on the unit path, so that systemd reads the drop-in beside the unit.
    cmd_result r = run({"systemd-analyze", "verify", "--man=no", units + "/chrony.service"}, {"SYSTEMD_UNIT_PATH=" + units + ":"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "systemd-analyze found problems";
}

// What a user with uid 65534 and the group gid sees when sending one datagram to the Unix socket path: "sent", or the
// name of the error.
std::string send_as(const std::string &dir, gid_t gid, const std::string &path)
{
    const char *script = "import socket, sys\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                         "try:\n"
                         "    s.sendto(bytes(40), sys.argv[1])\n"
                         "    print('sent')\n"
                         "except OSError as e:\n"
                         "    print(type(e).__name__)\n";
    ts_proc_limits lim;
    lim.uid = 65534;
    lim.gid = gid;
    ts_proc p;
    const std::string out = dir + "/send.out";
    if (ts_proc_start_limited(&p, {"/usr/bin/python3", "-c", script, path}, {}, out, dir + "/send.err", lim) != 0)
        return "cannot start";
    if (ts_proc_wait(&p, 20000) != 0)
        ts_proc_stop(&p);
    std::string text;
    ts_file_read(out, &text);
    return words_of(text).empty() ? "nothing" : words_of(text)[0];
}

// The chrony feed as the package sets it up. A real chronyd (-x: it never touches the clock) reads the shipped
// reference-clock line, moved into the test's directory, and makes its socket owned by root with mode 0755: a user without
// capabilities cannot send to it. The drop-in's commands, run as systemd runs them once chronyd has started, give it to
// the service's group (here a group this machine has): a member may send, and other users still may not. The shipped
// option file's commented --chrony-sock names the same socket, and the drop-in names the unit's group.
TEST_F(Service, ChronyDropInLetsTheServiceGroupFeedChronyd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: chronyd makes its socket as root, and the senders run as other users";
    const cmd_result where = run({"/bin/sh", "-c", "command -v chronyd || command -v /usr/sbin/chronyd"});
    ASSERT_EQ(where.status, 0) << "chronyd is needed: run tools/install-deps.sh";
    const std::string chronyd_path = words_of(where.out).at(0);

    std::vector<std::string> refclock;
    for (const std::string &l : lines_of(read_file(in_stage("/etc/chrony/conf.d/ambrel.conf"))))
        if (starts_with(l, "refclock "))
            refclock = words_of(l);
    ASSERT_GE(refclock.size(), 3u) << "no refclock line";
    ASSERT_EQ(refclock[1], "SOCK");
    const std::string shipped_sock = refclock[2];
    EXPECT_TRUE(contains(conf, "\n#--chrony-sock=" + shipped_sock + "\n")) << "the option file names another socket";

    std::vector<std::vector<std::string>> commands;
    for (const std::string &l : lines_of(read_file(in_stage("/usr/lib/systemd/system/chrony.service.d/ambrel.conf")))) {
        if (!starts_with(l, "ExecStartPost="))
            continue;
        // "-": chronyd runs on without the socket; "!": as root although chrony.service runs as _chrony.
        const std::string command = l.substr(std::string("ExecStartPost=").size());
        EXPECT_TRUE(starts_with(command, "-!")) << l;
        commands.push_back(words_of(command.substr(command.find_first_not_of("-!+@:"))));
    }
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"/bin/chgrp", setting(unit, "Group"), shipped_sock}));
    EXPECT_EQ(commands[1], (std::vector<std::string>{"/bin/chmod", "0770", shipped_sock}));

    // The test's directory may be passed through by anyone; chronyd's command socket lies in a private one of its own.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(run_ok({"mkdir", "-m", "0700", dir + "/cmd"}).status, 0);
    const std::string sock = dir + "/chrony.ambrel.sock";
    std::string line;
    for (size_t i = 0; i < refclock.size(); i++)
        line += (i ? " " : "") + (i == 2 ? sock : refclock[i]);
    ASSERT_EQ(ts_file_write(dir + "/chrony.conf", line + "\nport 0\ncmdport 0\nbindcmdaddress " + dir +
                                                      "/cmd/chronyd.sock\npidfile " + dir + "/chronyd.pid\n"),
              0);
    ts_proc chronyd;
    ASSERT_EQ(ts_proc_start(&chronyd, {chronyd_path, "-x", "-d", "-f", dir + "/chrony.conf", "-u", "root"}, {},
                            dir + "/chronyd.out", dir + "/chronyd.out"),
              0);
    const bool made = ts_wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 15000, 20) == 0;

    struct group *nogroup = getgrgid(65534);
    const std::string group = nogroup ? nogroup->gr_name : "";
    const gid_t other_gid = 1;
    struct stat before{}, after{};
    std::string before_send, member_send, other_send;
    if (made && !group.empty()) {
        stat(sock.c_str(), &before);
        before_send = send_as(dir, 65534, sock);
        for (std::vector<std::string> command : commands) {
            for (std::string &word : command)
                word = word == shipped_sock ? sock : word == setting(unit, "Group") ? group : word;
            run_ok(command);
        }
        stat(sock.c_str(), &after);
        member_send = send_as(dir, 65534, sock);
        other_send = send_as(dir, other_gid, sock);
    }
    ts_proc_kill(&chronyd, SIGTERM);
    ts_proc_wait(&chronyd, 10000);
    ts_proc_stop(&chronyd);
    ASSERT_TRUE(made) << "chronyd made no socket:\n" << read_file(dir + "/chronyd.out");
    ASSERT_FALSE(group.empty()) << "no group 65534 on this machine";

    EXPECT_TRUE(S_ISSOCK(before.st_mode));
    EXPECT_EQ(before.st_uid, 0u);
    EXPECT_EQ(before.st_mode & 07777, 0755u) << "chronyd made the socket otherwise: the drop-in may be needless";
    EXPECT_EQ(before_send, "PermissionError") << "a user without capabilities could send before the drop-in's commands";
    EXPECT_EQ(after.st_gid, 65534u);
    EXPECT_EQ(after.st_mode & 07777, 0770u);
    EXPECT_EQ(member_send, "sent") << "a member of the socket's group cannot send to chronyd";
    EXPECT_EQ(other_send, "PermissionError") << "a user outside the group can send";
}

// Finds the line of name in a passwd or group file, split at the colons.
std::vector<std::string> entry(const std::string &file_text, const std::string &name)
{
    for (const std::string &l : lines_of(file_text)) {
        if (!starts_with(l, name + ":"))
            continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream in(l);
        while (std::getline(in, field, ':'))
            fields.push_back(field);
        if (l.back() == ':')
            fields.push_back("");
        return fields;
    }
    return {};
}

std::vector<std::string> members(const std::vector<std::string> &group)
{
    std::vector<std::string> names;
    if (group.size() < 4)
        return names;
    std::istringstream in(group[3]);
    for (std::string n; std::getline(in, n, ',');)
        names.push_back(n);
    return names;
}

// The user the service runs as: a system user that cannot log in, with its own group, a member of audio (once).
void expect_service_user(const std::string &root)
{
    const std::string passwd = read_file(root + "/etc/passwd"), group = read_file(root + "/etc/group");
    std::vector<std::string> user = entry(passwd, "ambrel");
    ASSERT_EQ(user.size(), 7u) << passwd;
    EXPECT_LT(std::stoi(user[2]), 1000) << "not a system user";
    EXPECT_TRUE(contains(user[6], "nologin")) << user[6];
    std::vector<std::string> own = entry(group, "ambrel");
    ASSERT_GE(own.size(), 3u) << group;
    EXPECT_EQ(own[2], user[3]) << "the user's group is not its own";
    std::vector<std::string> audio = members(entry(group, "audio"));
    EXPECT_EQ(std::count(audio.begin(), audio.end(), "ambrel"), 1) << group;
    const std::vector<std::string> users = lines_of(passwd);
    EXPECT_EQ(std::count_if(users.begin(), users.end(), [](const std::string &l) { return starts_with(l, "ambrel:"); }), 1);
}

TEST_F(Service, SysusersMakesTheServiceUser)
{
    const std::string root = dir + "/root";
    ASSERT_EQ(run_ok({"mkdir", "-p", root + "/usr/lib/sysusers.d", root + "/etc"}).status, 0);
    ASSERT_EQ(ts_file_write(root + "/usr/lib/sysusers.d/ambrel.conf", sysusers), 0);
    run_ok({"systemd-sysusers", "--root=" + root, "ambrel.conf"});
    expect_service_user(root);
}

// ---------------------------------------------------------------------------------------------------------------------
// The Debian package

class Package : public Staged {
protected:
    void SetUp() override
    {
        if (!AMBREL_PACKAGE_TESTS)
            GTEST_SKIP() << "no package from a sanitizer build";
        Staged::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(stage.cpack.status, 0) << stage.cpack.out << stage.cpack.err;
        ASSERT_NE(stage.package, "") << "cpack made no .deb\n" << stage.cpack.out;
    }

    // The fields of the control file, from dpkg-deb -I.
    std::map<std::string, std::string> control()
    {
        std::map<std::string, std::string> fields;
        std::string last;
        for (const std::string &l : lines_of(run_ok({"dpkg-deb", "-I", stage.package}).out)) {
            size_t colon = l.find(": ");
            if (starts_with(l, " ") && !starts_with(l, "  ") && colon != std::string::npos && l.find(' ', 1) > colon) {
                last = l.substr(1, colon - 1);
                fields[last] = l.substr(colon + 2);
            } else if (starts_with(l, "  ") && !last.empty()) {
                fields[last] += "\n" + l.substr(2);
            }
        }
        return fields;
    }
};

// The package names in a relationship field such as Depends: "a (>= 1), b | c" -> {a, b, c}.
std::set<std::string> package_names(const std::string &field)
{
    std::set<std::string> names;
    std::string text = field;
    std::replace(text.begin(), text.end(), ',', ' ');
    std::replace(text.begin(), text.end(), '|', ' ');
    bool in_version = false;
    for (const std::string &w : words_of(text)) {
        if (starts_with(w, "("))
            in_version = true;
        if (!in_version)
            names.insert(w);
        if (ends_with(w, ")"))
            in_version = false;
    }
    return names;
}

TEST_F(Package, ControlFieldsNameThePackageAndItsDependencies)
{
    std::map<std::string, std::string> f = control();
    EXPECT_EQ(f["Package"], "ambrel");
    EXPECT_EQ(f["Version"], std::string(AMBREL_VERSION) + "-1");
    cmd_result arch = run_ok({"dpkg", "--print-architecture"});
    EXPECT_EQ(f["Architecture"] + "\n", arch.out);
    EXPECT_TRUE(contains(f["Maintainer"], "<") && contains(f["Maintainer"], "@")) << f["Maintainer"];
    // Found by dpkg-shlibdeps from the programs and the library themselves.
    EXPECT_TRUE(contains(f["Depends"], "libasound2 (>=")) << f["Depends"];
    EXPECT_TRUE(contains(f["Depends"], "libc6 (>=")) << f["Depends"];
    EXPECT_TRUE(contains(f["Depends"], "libstdc++6 (>=")) << f["Depends"];
    EXPECT_TRUE(contains(f["Depends"], "libcctz2 (>=")) << f["Depends"];
    // The Python module's interpreter is only suggested: the daemon does not need it.
    EXPECT_FALSE(package_names(f["Depends"]).count("python3")) << f["Depends"];
    EXPECT_FALSE(package_names(f["Pre-Depends"]).count("python3")) << f["Pre-Depends"];
    EXPECT_TRUE(package_names(f["Suggests"]).count("python3")) << f["Suggests"];
    std::vector<std::string> description = lines_of(f["Description"]);
    ASSERT_GE(description.size(), 2u) << "a summary and a long description";
    EXPECT_TRUE(contains(description[0], "LTC")) << description[0];
}

// The package's change log parses as Debian's, and its entry is this version's, by the package's maintainer.
TEST_F(Package, ChangelogHasThisVersionsEntry)
{
    const std::string changelog = stage.root + "/usr/share/doc/ambrel/changelog.Debian.gz";
    const std::string script = "gzip -dc \"$0\" | dpkg-parsechangelog -l - -S \"$1\"";
    EXPECT_EQ(run_ok({"/bin/sh", "-c", script, changelog, "Version"}).out, std::string(AMBREL_VERSION) + "-1\n");
    EXPECT_EQ(run_ok({"/bin/sh", "-c", script, changelog, "Maintainer"}).out, control()["Maintainer"] + "\n");
}

// The administrator's files under /etc, and only they, are conffiles: dpkg keeps their changes.
TEST_F(Package, ConffilesAreTheFilesUnderEtc)
{
    cmd_result r = run_ok({"dpkg-deb", "-I", stage.package, "conffiles"});
    EXPECT_EQ(r.out, "/etc/ambrel/ambreld.conf\n/etc/chrony/conf.d/ambrel.conf\n");
    std::string under_etc;
    for (const auto &[path, mode] : released_files())
        if (starts_with(path, "etc/"))
            under_etc += "/" + path + "\n";
    EXPECT_EQ(r.out, under_etc);
}

// The shared library as dpkg handles one: its shlibs entry, from which the packages of programs linked with it get their
// dependency on this package, and the trigger that runs ldconfig after installation and removal.
TEST_F(Package, RegistersItsSharedLibrary)
{
    cmd_result shlibs = run_ok({"dpkg-deb", "-I", stage.package, "shlibs"});
    EXPECT_EQ(shlibs.out, "libambrel 1 ambrel (>= " AMBREL_VERSION "-1)\n");
    cmd_result triggers = run_ok({"dpkg-deb", "-I", stage.package, "triggers"});
    EXPECT_EQ(triggers.out, "activate-noawait ldconfig\n");
}

// Debug information stays in the build tree: no program or library in the package has a debug section, the static
// library's objects included.
TEST_F(Package, CarriesNoDebugInformation)
{
    const std::string root = dir + "/root";
    run_ok({"dpkg-deb", "-x", stage.package, root});
    int binaries = 0;
    for (const auto &[path, mode] : tree_files(root)) {
        std::string head;
        const std::string file = root + "/" + path;
        if (!is_file(file) || ts_file_read(file, &head) != 0)
            continue;
        if (!starts_with(head, "\x7f" "ELF") && !starts_with(head, "!<arch>\n"))
            continue;
        binaries++;
        cmd_result sections = run_ok({"objdump", "-h", file});
        EXPECT_FALSE(contains(sections.out, ".debug_")) << path << " has debug sections";
    }
    EXPECT_GE(binaries, 4) << "ambreld, ambrelmon, libambrel.so.1 and libambrel.a at least";
}

// lintian, Debian's package checker, finds no error in the package; its warnings are for the maintainer to weigh.
TEST_F(Package, LintianFindsNoError)
{
    const std::vector<std::string> argv = {"lintian", "--fail-on", "error", stage.package};
    const cmd_result r = run(argv);
    std::vector<std::string> errors;
    for (const std::string &l : lines_of(r.out))
        if (starts_with(l, "E: "))
            errors.push_back(l);
    EXPECT_TRUE(errors.empty()) << describe(argv, r);
    EXPECT_EQ(r.status, 0) << describe(argv, r);
}

// dpkg-deb -c: the same files and links as `cmake --install` stages for /usr, owned by root, with the same permissions.
TEST_F(Package, HoldsTheStagedFiles)
{
    std::map<std::string, std::string> in_package; // path -> permission text, and " -> target" for a link
    for (const std::string &l : lines_of(run_ok({"dpkg-deb", "-c", stage.package}).out)) {
        std::vector<std::string> w = words_of(l);
        ASSERT_GE(w.size(), 6u) << l;
        EXPECT_EQ(w[1], "root/root") << l;
        if (w[0][0] == 'l' && w.size() == 8 && w[6] == "->")
            in_package[w[5].substr(2)] = w[0] + " -> " + w[7];
        else if (w[0][0] != 'd')
            in_package[w[5].substr(2)] = w[0]; // "./etc/..." -> "etc/..."
    }
    std::set<std::string> missing, unexpected;
    const std::map<std::string, mode_t> staged_files = tree_files(stage.root);
    for (const auto &[path, mode] : staged_files) {
        const std::string target = link_target(stage.root + "/" + path);
        if (!in_package.count(path))
            missing.insert(path);
        else if (!target.empty())
            EXPECT_EQ(in_package[path], "lrwxrwxrwx -> " + target) << path;
        else
            EXPECT_EQ(in_package[path], (mode & 0111) ? "-rwxr-xr-x" : "-rw-r--r--") << path;
    }
    for (const auto &[path, perms] : in_package)
        if (!staged_files.count(path))
            unexpected.insert(path);
    EXPECT_TRUE(missing.empty()) << "staged but not packaged:\n" << listing(missing);
    EXPECT_TRUE(unexpected.empty()) << "packaged but not staged:\n" << listing(unexpected);
}

struct script_case {
    const char *name;
    bool systemd_tools; // systemd-sysusers, systemd-tmpfiles and systemctl on the PATH
};

class MaintainerScripts : public Package, public ::testing::WithParamInterface<script_case> {
protected:
    std::string root, control_dir;
    std::vector<std::string> env;

    void SetUp() override
    {
        Package::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        root = dir + "/root";
        control_dir = dir + "/control";
        run_ok({"dpkg-deb", "-x", stage.package, root});
        run_ok({"dpkg-deb", "-e", stage.package, control_dir});
        env = {"DPKG_ROOT=" + root, "DPKG_MAINTSCRIPT_PACKAGE=ambrel"};
        if (!GetParam().systemd_tools) {
            // A machine without systemd: only the shell's usual tools and the shadow suite.
            const std::string bin = dir + "/bin";
            mkdir(bin.c_str(), 0755);
            for (const char *tool : {"grep", "mkdir", "chmod", "touch", "rm", "groupadd", "useradd", "usermod"}) {
                cmd_result where = run({"sh", "-c", std::string("command -v ") + tool});
                ASSERT_EQ(where.status, 0) << tool << " not found";
                ASSERT_EQ(symlink(words_of(where.out).at(0).c_str(), (bin + "/" + tool).c_str()), 0);
            }
            env.push_back("PATH=" + bin);
        }
    }

    cmd_result script(const std::string &name, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {control_dir + "/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env);
    }
};

// Install, upgrade, remove and purge as dpkg runs the scripts, inside DPKG_ROOT: never a failure, with or without systemd.
TEST_P(MaintainerScripts, InstallUpgradeRemovePurge)
{
    for (const char *name : {"postinst", "prerm", "postrm"})
        EXPECT_EQ(mode_of(control_dir + "/" + name), 0755u) << name;

    cmd_result r = script("postinst", {"configure"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_service_user(root);
    EXPECT_TRUE(is_file(root + "/run/ambrel/ltc")) << "no key file after installation";
    // The Python module compiled where py3compile (python3) is at hand, and its compiled files removed again before removal.
    const std::string pycache = root + "/usr/lib/python3/dist-packages/ambrel/__pycache__";
    std::string compiled;
    for (const auto &[name, mode] : tree_files(root + "/usr/lib/python3/dist-packages/ambrel"))
        if (starts_with(name, "__pycache__/__init__.") && ends_with(name, ".pyc"))
            compiled = name;
    const bool py3compile = run({"/bin/sh", "-c", "command -v py3compile"}, env).status == 0;
    EXPECT_EQ(compiled.empty(), !py3compile) << "compiled: " << compiled << "; py3compile on the PATH: " << py3compile;

    r = script("postinst", {"configure", std::string(AMBREL_VERSION) + "-1"});
    ASSERT_EQ(r.status, 0) << "upgrade\n" << r.out << r.err;
    expect_service_user(root);

    const std::string wants = root + "/etc/systemd/system/multi-user.target.wants/ambreld.service";
    if (GetParam().systemd_tools) {
        run_ok({"systemctl", "--root=" + root, "enable", "ambreld.service"});
        ASSERT_TRUE(exists(wants));
    }
    r = script("prerm", {"remove"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(exists(wants)) << "the removed unit is still enabled";
    EXPECT_FALSE(exists(pycache)) << "dpkg would leave the module's directory behind";

    ASSERT_EQ(run_ok({"mkdir", "-p", root + "/var/log/ambrel"}).status, 0);
    ASSERT_EQ(ts_file_write(root + "/var/log/ambrel/ambreld.log", "a line\n"), 0);
    r = script("postrm", {"remove"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(exists(root + "/var/log/ambrel/ambreld.log")) << "a removal keeps the logs";
    r = script("postrm", {"purge"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(exists(root + "/var/log/ambrel"));
    EXPECT_FALSE(exists(root + "/run/ambrel"));
    expect_service_user(root); // files may still belong to it
}

INSTANTIATE_TEST_SUITE_P(Machines, MaintainerScripts,
                         ::testing::Values(script_case{"with_systemd", true}, script_case{"without_systemd", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------------
// The manual pages

class Manual : public Staged {
protected:
    // The page as man shows it, in ASCII and wide enough that no paragraph is broken.
    cmd_result render(const std::string &page)
    {
        return run({"man", "--warnings", "-l", page}, {"MANWIDTH=4000", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"});
    }

    // The body of the option's paragraph in OPTIONS of a page rendered by render(): the line after its tag, the line that
    // names the option (alone or among others, as in "-h, --help") at the tag's indentation of 7.
    static std::string paragraph(const std::string &text, const std::string &option)
    {
        std::vector<std::string> lines = lines_of(text);
        bool in_options = false;
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            const std::string &l = lines[i];
            if (!l.empty() && l[0] != ' ')
                in_options = l == "OPTIONS";
            if (!in_options || !starts_with(l, "       ") || l[7] == ' ')
                continue;
            std::istringstream tags(l.substr(7));
            for (std::string tag; std::getline(tags, tag, ',');) {
                tag.erase(0, tag.find_first_not_of(' '));
                const char next = tag.size() > option.size() ? tag[option.size()] : '\0';
                const bool whole = option.back() == '=' || (!std::isalnum(static_cast<unsigned char>(next)) && next != '-');
                if (starts_with(tag, option) && whole)
                    return lines[i + 1];
            }
        }
        return "";
    }
};

// Each page's title line names the package and its version: "ambrel 1.2.0" (tools that carry no version say "ambrel").
TEST_F(Manual, PagesNameThePackageVersion)
{
    for (const auto &[path, mode] : released_files()) {
        if (!starts_with(path, "usr/share/man/"))
            continue;
        const std::string source = run_ok({"gzip", "-dc", stage.root + "/" + path}).out;
        std::string title;
        for (const std::string &l : lines_of(source))
            if (starts_with(l, ".TH "))
                title = l;
        const std::vector<std::string> w = words_of(title);
        ASSERT_GE(w.size(), 5u) << path << ": " << title;
        const std::string source_field = w[4] == "\"ambrel" ? w[4] + " " + w[5] : w[4];
        EXPECT_TRUE(source_field == "ambrel" || source_field == "\"ambrel " AMBREL_VERSION "\"") << path << ": " << title;
    }
}

TEST_F(Manual, PagesRenderWithoutWarnings)
{
    std::vector<std::string> pages;
    for (const auto &[path, mode] : released_files())
        if (starts_with(path, "usr/share/man/"))
            pages.push_back(stage.root + "/" + path);
    ASSERT_GE(pages.size(), 2u);
    for (const std::string &page : pages) {
        cmd_result r = render(page);
        EXPECT_EQ(r.status, 0) << page << "\n" << r.err;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_GT(r.out.size(), 500u) << page;
    }
}

// The long options of the parser's table, read from its source.
std::set<std::string> parser_options()
{
    std::set<std::string> names;
    const std::string src = read_file(std::string(AMBREL_SOURCE_DIR) + "/daemon/opts.cpp");
    const size_t table = src.find("long_options[] = {");
    const size_t end = src.find("};", table);
    for (size_t at = src.find("{\"", table); at < end; at = src.find("{\"", at + 1))
        names.insert(src.substr(at + 2, src.find('"', at + 2) - at - 2));
    return names;
}

// Every option of the parser has its paragraph in ambreld(8), the unlisted ones included, and the page names no other.
TEST_F(Manual, AmbreldDescribesEveryOption)
{
    const std::set<std::string> options = parser_options();
    ASSERT_GE(options.size(), 20u) << "the option table was not found in daemon/opts.cpp";
    cmd_result r = render(in_stage("/usr/share/man/man8/ambreld.8.gz"));
    ASSERT_EQ(r.status, 0);
    for (const std::string &name : options)
        EXPECT_NE(paragraph(r.out, "--" + name), "") << "--" << name << " has no paragraph";

    // The paragraphs of OPTIONS: tag lines indented by 7, starting with "--".
    std::set<std::string> documented;
    bool in_options = false;
    for (const std::string &l : lines_of(r.out)) {
        if (!l.empty() && l[0] != ' ')
            in_options = l == "OPTIONS";
        if (in_options && starts_with(l, "       --"))
            documented.insert(l.substr(9, l.find_first_of("= ,", 9) - 9));
    }
    for (const std::string &name : documented)
        EXPECT_TRUE(options.count(name)) << "ambreld(8) documents --" << name << ", which the parser does not know";
}

// The defaults the page states are the ones a new context holds.
TEST_F(Manual, AmbreldStatesTheDefaultsOfTheContext)
{
    ltc_ctx *ctx = nullptr;
    ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(ctx->share_mode));
    std::string rates;
    for (const auto &[code, text] : std::vector<std::pair<int, const char *>>{
             {LTC_RATE_24, "24"}, {LTC_RATE_25, "25"}, {LTC_RATE_29_97, "29.97"}, {LTC_RATE_30, "30"}})
        if (ctx->chrony_rates & (1u << code))
            rates += (rates.empty() ? "" : ",") + std::string(text);
    char offset[32];
    std::snprintf(offset, sizeof offset, "%g", ctx->chrony_offset_s);
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"--share=", ctx->share},
        {"--channels=", std::to_string(ctx->channels)},
        {"--channel=", std::to_string(ctx->channel)},
        {"--log-file-name=", ctx->log_file_name},
        {"--log-rotate-interval=", std::to_string(ctx->log_rotate_interval)},
        {"--log-keep=", std::to_string(ctx->log_keep)},
        {"--input-delay-us=", std::to_string(ctx->input_delay_us)},
        {"--share-mode=", mode},
        {"--chrony-zone=", ctx->chrony_zone},
        {"--chrony-offset=", offset},
        {"--chrony-rates=", rates},
    };
    ltc_ctx_destroy(&ctx);

    cmd_result r = render(in_stage("/usr/share/man/man8/ambreld.8.gz"));
    ASSERT_EQ(r.status, 0);
    for (const auto &[option, value] : defaults) {
        const std::string body = paragraph(r.out, option);
        EXPECT_TRUE(contains(body, "Default: " + value + ".") || contains(body, "Default: " + value + " ") ||
                    contains(body, "Default: " + value + ";"))
            << option << " defaults to " << value << "; the page says:\n" << body;
    }
}

// The reference-clock section names the four chrony options, and the section that --chrony-sock points to exists.
TEST_F(Manual, AmbreldHasTheReferenceClockSection)
{
    const std::string page = run_ok({"gzip", "-dc", in_stage("/usr/share/man/man8/ambreld.8.gz")}).out;
    const std::string heading = "REFERENCE CLOCK FOR CHRONY";
    const size_t begin = page.find(".SH \"" + heading + "\"");
    ASSERT_NE(begin, std::string::npos);
    const std::string section = page.substr(begin, page.find(".SH", begin + 1) - begin);
    for (const char *option : {"\\-\\-chrony\\-sock", "\\-\\-chrony\\-zone", "\\-\\-chrony\\-offset", "\\-\\-chrony\\-rates"})
        EXPECT_TRUE(contains(section, option)) << option;
    EXPECT_TRUE(contains(page.substr(0, begin), ".BR \"" + heading + "\" .")) << "--chrony-sock points elsewhere";
}

TEST_F(Manual, AmbrelmonDescribesItsOptions)
{
    cmd_result r = render(in_stage("/usr/share/man/man1/ambrelmon.1.gz"));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(contains(paragraph(r.out, "--events"), "one line per event")) << r.out;
    EXPECT_TRUE(contains(paragraph(r.out, "--version"), "version")) << r.out;
}

} // namespace
