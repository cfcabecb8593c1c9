// Tests of the test helpers that other suites build on: child processes, environment, deadlines, directories.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Fixture that gives each test a fresh temporary directory in dir. SetUp asserts that
// ts_tempdir_make returns 0, so no test body runs without one, and TearDown removes it again.
class Support : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { ASSERT_EQ(ts_tempdir_make(&dir), 0); }
    void TearDown() override { ts_tempdir_remove(dir); }
};

TEST_F(Support, ChildSeesReplacedEnvironmentAndItsOutputIsCaptured)
{
    ts_proc p;
    // HOME points inside the temp directory, so the echoed value shows the given environment
    // reached the child. Stdout and stderr land in separate files, and exit 3 shows that the exit
    // code is passed through.
    ASSERT_EQ(ts_proc_start(&p, {"sh", "-c", "echo \"$HOME\"; echo err >&2; exit 3"}, {"HOME=" + dir + "/h"}, dir + "/out",
                            dir + "/err"),
              0);
    // A wait bound far beyond the child's runtime, so only a hang fails here.
    ASSERT_EQ(ts_proc_wait(&p, 10000), 0);
    EXPECT_EQ(ts_proc_exit_code(&p), 3);
    std::string out, err;
    ASSERT_EQ(ts_file_read(dir + "/out", &out), 0);
    ASSERT_EQ(ts_file_read(dir + "/err", &err), 0);
    EXPECT_EQ(out, dir + "/h\n");
    EXPECT_EQ(err, "err\n");
}

TEST_F(Support, WaitTimesOutAndStopEndsTheChild)
{
    ts_proc p;
    ASSERT_EQ(ts_proc_start(&p, {"sleep", "30"}, {}, "", ""), 0);
    // A 50 wait on a 30-second sleep must come back early with -110 while the child is still
    // running.
    EXPECT_EQ(ts_proc_wait(&p, 50), -110);
    ASSERT_EQ(ts_proc_kill(&p, SIGTERM), 0);
    ASSERT_EQ(ts_proc_wait(&p, 10000), 0);
    // The status records death by the signal rather than an exit, and ts_proc_exit_code then
    // reports -1 instead of a code.
    EXPECT_TRUE(WIFSIGNALED(p.status));
    EXPECT_EQ(ts_proc_exit_code(&p), -1);
    // Waiting again on a child already reaped fails with -22 instead of blocking.
    EXPECT_EQ(ts_proc_wait(&p, 10), -22);
    ts_proc_stop(&p); // harmless once reaped
    // The reaped p is reused, and a missing program is reported by ts_proc_start itself with -2.
    EXPECT_EQ(ts_proc_start(&p, {"/nonexistent/program"}, {}, "", ""), -2);
}

TEST_F(Support, WaitUntilReturnsWhenTrueOrAtTheDeadline)
{
    int calls = 0;
    // The predicate turns true on its third call. The result 0 and calls == 3 show that waiting
    // stops right at success, with no extra call.
    EXPECT_EQ(ts_wait_until([&] { return ++calls == 3; }, 5000, 1), 0);
    EXPECT_EQ(calls, 3);
    int64_t t0 = ts_mono_ns();
    EXPECT_EQ(ts_wait_until([] { return false; }, 30, 1), -110);
    // 30000000 ns is 30 ms, so the failing wait lasts the whole deadline before returning -110.
    EXPECT_GE(ts_mono_ns() - t0, 30000000);
}

TEST_F(Support, TempdirIsRemovedWithItsContents)
{
    // A nested directory holding a file, so removal has to go into subdirectories.
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    ASSERT_EQ(ts_file_write(dir + "/a/f", "x"), 0);
    ASSERT_EQ(ts_tempdir_remove(dir), 0);
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    // Removing a directory that is already gone still returns 0.
    EXPECT_EQ(ts_tempdir_remove(dir), 0);
    std::string text;
    // Reading a file under the removed tree reports -2.
    EXPECT_EQ(ts_file_read(dir + "/a/f", &text), -2);
}

TEST_F(Support, AsoundrcNamesThePluginAndEverySetting)
{
    ts_sim_opts o;
    o.fps = 30;
    o.drop = true;
    o.channel = 3;
    o.fail_read_after = 7;
    o.trace = "/t/x \"y\"";
    // Two devices: "ltc" with every setting changed, and "other" left at default options.
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}, {"other", ts_sim_opts{}}}), 0);
    std::string text;
    ASSERT_EQ(ts_file_read(dir + "/.asoundrc", &text), 0);
    // The trace value must come out quoted, with each inner quote escaped by a backslash.
    for (const char *want : {"pcm_type.ltcsim", "pcm.ltc {", "pcm.other {", "fps 30", "drop true", "channel 3",
                             "fail_read_after 7", "trace \"/t/x \\\"y\\\"\""})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    EXPECT_NE(text.find(ts_ltcsim_plugin()), std::string::npos);
    // short_read is left at its default in both devices and must not appear, so defaults produce
    // no line.
    EXPECT_EQ(text.find("short_read"), std::string::npos);
}

} // namespace
