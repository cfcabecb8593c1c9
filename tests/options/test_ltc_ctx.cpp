// Tests of the context record, the usage text and banner, and opts_from_file on its own with a recording parse function.
#include "options_fixture.h"
#include "ambrel_version.h"
#include "ltc_events.h"

#include <errno.h>
#include <sys/stat.h>
#include <string.h>

namespace {

std::string repeat_string(const std::string &s, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += s;
    return out;
}

TEST(LtcCtx, CreateHoldsTheDefaults)
{
    ltc_ctx *ctx = nullptr;
    ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->dev, "");
    EXPECT_EQ(ctx->channel, 0);
    EXPECT_EQ(ctx->channels, 2);
    EXPECT_STREQ(ctx->share, "/Ambrel/runtime/ltc");
    EXPECT_EQ(ctx->online, 0);
    EXPECT_EQ(ctx->last_event_us, 0);
    EXPECT_EQ(ctx->events, nullptr);
    EXPECT_EQ(ctx->cpu_affinity, -1); // not pinned
    EXPECT_EQ(ctx->realtime_io, 0);
    EXPECT_EQ(ctx->realtime_cpu, 0);
    EXPECT_EQ(ctx->stop_flag, nullptr);
    EXPECT_EQ(ctx->debug, 0);
    EXPECT_EQ(ctx->demonize, 0);
    EXPECT_EQ(ctx->nodemonize, 0);
    EXPECT_STREQ(ctx->opts_file, "");
    EXPECT_STREQ(ctx->log_file_name, "ambreld.log");
    EXPECT_EQ(ctx->log_rotate_interval, 86400);
    EXPECT_EQ(ctx->log_keep, 30);
    EXPECT_EQ(ctx->input_delay_us, 0);
    EXPECT_EQ(ctx->share_mode, 0666);
    EXPECT_STREQ(ctx->share_group, "");
    EXPECT_STREQ(ctx->chrony_sock, "");
    EXPECT_STREQ(ctx->chrony_zone, "UTC");
    EXPECT_EQ(ctx->chrony_offset_s, 0.0);
    EXPECT_EQ(ctx->chrony_rates, (1u << LTC_RATE_24) | (1u << LTC_RATE_25) | (1u << LTC_RATE_30)); // 29.97 is not real time

    // The lock is recursive: the holder takes it again without blocking.
    ASSERT_EQ(pthread_mutex_lock(&ctx->lock), 0);
    EXPECT_EQ(pthread_mutex_trylock(&ctx->lock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&ctx->lock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&ctx->lock), 0);

    EXPECT_EQ(ltc_ctx_destroy(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
}

TEST(LtcCtx, HandleContracts)
{
    EXPECT_EQ(ltc_ctx_create(nullptr), -22);
    EXPECT_EQ(ltc_ctx_destroy(nullptr), -22);

    ltc_ctx *ctx = nullptr;
    EXPECT_EQ(ltc_ctx_destroy(&ctx), -12);   // empty handle
    ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    ltc_ctx *second = nullptr;
    ASSERT_EQ(ltc_ctx_create(&second), 0);
    EXPECT_NE(ctx, second);
    EXPECT_EQ(ltc_ctx_destroy(&ctx), 0);
    EXPECT_EQ(ltc_ctx_destroy(&ctx), -12);   // a second destroy is harmless
    EXPECT_EQ(ltc_ctx_destroy(&second), 0);
}

// The version is the project's, all three numbers, as the package names it.
TEST(Banner, ProjectVersionSuffixAndNoticeFromTheBuild)
{
    EXPECT_EQ(std::string(ambreld_banner),
              std::string("ambreld-v") + PROJECT_VERSION_TEXT + AMBREL_BUILD_SUFFIX + ", " + AMBREL_COPYRIGHT);
    EXPECT_EQ(strchr(ambreld_banner, '\n'), nullptr);
}

using UsageText = OptionsTest;

TEST_F(UsageText, FourteenLinesByteForByte)
{
    std::string text = capture_stderr([] { print_usage(); });
    EXPECT_EQ(text, expected_usage());
    // Line by line, so that a difference names its line.
    std::vector<std::string> got, want;
    for (auto *lines : {&got, &want}) {
        const std::string &src = lines == &got ? text : expected_usage();
        size_t start = 0;
        for (size_t nl; (nl = src.find('\n', start)) != std::string::npos; start = nl + 1)
            lines->push_back(src.substr(start, nl - start));
        EXPECT_EQ(start, src.size()) << "text ends without a newline";
    }
    ASSERT_EQ(got.size(), 14u);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    EXPECT_EQ(got[0], ambreld_banner);
    EXPECT_EQ(got[4].find("Shared memory id"), 43u);
    EXPECT_EQ(got[7].find("Become daemon"), 39u);
    EXPECT_EQ(got[9].find_first_not_of(' '), 39u);
}

// What the parse function saw, call by call.
std::vector<std::vector<std::string>> seen_lists;
int recorded_result = 0;

int record(int argc, char **argv, ltc_ctx *)
{
    std::vector<std::string> list;
    for (int i = 0; i < argc; i++)
        list.push_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr);
    seen_lists.push_back(list);
    return recorded_result;
}

int parse_adapter(int argc, char **argv, ltc_ctx *ctx)
{
    return parse_options(ctx, argc, argv);
}

class OptsFromFile : public OptionsTest {
protected:
    std::string dir;
    ltc_ctx *ctx = nullptr;

    void SetUp() override
    {
        OptionsTest::SetUp();
        dir = fresh_dir();
        seen_lists.clear();
        recorded_result = 0;
        ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    }
    void TearDown() override
    {
        ltc_ctx_destroy(&ctx);
        OptionsTest::TearDown();
    }

    int read(const std::string &name, int (*parse)(int, char **, ltc_ctx *), std::string *err)
    {
        return read_path(dir + "/" + name, parse, err);
    }

    int read_path(const std::string &path, int (*parse)(int, char **, ltc_ctx *), std::string *err)
    {
        int rc = 12345;
        *err = capture_stderr([&] { rc = opts_from_file(path.c_str(), ctx, parse); });
        return rc;
    }
};

TEST_F(OptsFromFile, ElementsPassedToTheParseFunction)
{
    std::string path = dir + "/f";
    make_file(dir, "f", " \t--dev=a b \r\n# c\n\n--share\r\n  /s  \n" + std::string(4095, 'x') + "\r\nlast");
    recorded_result = 5;
    std::string err;
    EXPECT_EQ(read("f", record, &err), 5);   // the parse function's result is passed through
    EXPECT_EQ(err, "");
    ASSERT_EQ(seen_lists.size(), 1u);
    std::vector<std::string> want = {path, "--dev=a b", "--share", "/s", std::string(4095, 'x'), "last"};
    EXPECT_EQ(seen_lists[0], want);
}

TEST_F(OptsFromFile, Outcomes)
{
    struct {
        const char *name;
        std::string content;   // a name ending in "/" makes a directory
        bool missing;          // no file at all
        int rc;
        std::string err;
        size_t calls;
    } cases[] = {
        {"missing", "", true, 1, "opts_from_file: failed to open [$D/missing]\n", 0},
        {"empty", "", false, 0, "", 0},
        {"comments", "# a\n\n \t\r\n   # b\n", false, 0, "", 0},
        {"dir/", "", false, -EISDIR, "opts_from_file: failed to read [$D/dir/]: Is a directory\n", 0},
        {"many", repeat_string("--debug\n", 4096), false, -E2BIG, "opts_from_file: more than 4095 elements in [$D/many]\n", 0},
        {"full", repeat_string("--debug\n", 4095), false, 0, "", 1},
        {"long", "--debug\n" + std::string(4096, 'x') + "\n", false, -EOVERFLOW,
         "opts_from_file: line 2 of [$D/long] is longer than 4095 characters\n", 0},
        {"long-unterminated", "--debug\n" + std::string(4096, 'x'), false, -EOVERFLOW,
         "opts_from_file: line 2 of [$D/long-unterminated] is longer than 4095 characters\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seen_lists.clear();
        if (!c.missing)
            make_file(dir, c.name, c.content);
        std::string err;
        EXPECT_EQ(read(c.name, record, &err), c.rc);
        EXPECT_EQ(err, expand(c.err, dir));
        EXPECT_EQ(seen_lists.size(), c.calls);
        if (c.calls == 1) {
            EXPECT_EQ(seen_lists[0].size(), 4096u);
        }
    }
}

// Only regular files are read: a FIFO with no writer would block start-up for ever, a device would never end.
TEST_F(OptsFromFile, RefusesWhatIsNotARegularFile)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    struct {
        std::string path;
        int rc;
        std::string err;
    } cases[] = {
        {fifo, -ENODEV, "opts_from_file: failed to read [" + fifo + "]: not a regular file\n"},
        {link, -ENODEV, "opts_from_file: failed to read [" + link + "]: not a regular file\n"},
        {"/dev/zero", -ENODEV, "opts_from_file: failed to read [/dev/zero]: not a regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        seen_lists.clear();
        std::string err;
        EXPECT_EQ(read_path(c.path, record, &err), c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(seen_lists.empty());
    }
}

// Every file on a loop counts as not read; a file leading into the loop does not.
TEST_F(OptsFromFile, LoopsAreCut)
{
    make_file(dir, "self", "--dev=x\n" + dir + "/self\n");
    make_file(dir, "a", "--dev=x\n" + dir + "/b\n");
    make_file(dir, "b", "--debug\n" + dir + "/a\n");
    make_file(dir, "c", "--dev=x\n" + dir + "/a\n");
    std::string err;
    EXPECT_EQ(read("self", parse_adapter, &err), -ELOOP);
    EXPECT_EQ(err, "opts_from_file: [" + dir + "/self] names itself through the option files being read\n");
    EXPECT_EQ(read("a", parse_adapter, &err), -ELOOP);
    EXPECT_EQ(err, "opts_from_file: [" + dir + "/a] names itself through the option files being read\n");
    EXPECT_EQ(read("c", parse_adapter, &err), 0);
    EXPECT_EQ(err, "opts_from_file: [" + dir + "/a] names itself through the option files being read\n");
    // Nothing of the chain is left behind: the same file reads normally afterwards.
    make_file(dir, "plain", "--dev=y\n");
    EXPECT_EQ(read("plain", parse_adapter, &err), 0);
    EXPECT_EQ(err, "");
}

} // namespace

namespace {

// Runs in dir as the working directory, and goes back where it was.
struct in_directory {
    char before[4096];
    explicit in_directory(const std::string &dir)
    {
        EXPECT_NE(getcwd(before, sizeof before), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~in_directory() { EXPECT_EQ(chdir(before), 0); }
};

// Relative paths are joined to the working directory as written; absolute and empty ones stay; settings that are not
// paths are untouched.
TEST(LtcCtx, AbsolutePathsJoinRelativeOnesToTheWorkingDirectory)
{
    const struct {
        const char *written;
        std::string from_tmp; // expected with /tmp as the working directory
        std::string from_root; // and with /
    } cases[] = {
        {"ltc", "/tmp/ltc", "/ltc"},
        {"./run/../ltc", "/tmp/./run/../ltc", "/./run/../ltc"},
        {"/run/ambrel/ltc", "/run/ambrel/ltc", "/run/ambrel/ltc"},
        {"", "", ""},
    };
    for (const char *cwd : {"/tmp", "/"}) {
        for (const auto &c : cases) {
            ltc_ctx *ctx = nullptr;
            ASSERT_EQ(ltc_ctx_create(&ctx), 0);
            for (char *field : {ctx->share, ctx->log_file_name, ctx->chrony_sock, ctx->opts_file})
                strcpy(field, c.written);
            strcpy(ctx->dev, "hw:0");
            strcpy(ctx->share_group, "audio");
            {
                in_directory here(cwd);
                ASSERT_EQ(ltc_ctx_absolute_paths(ctx), 0);
            }
            const std::string &want = std::string(cwd) == "/" ? c.from_root : c.from_tmp;
            for (const char *field : {ctx->share, ctx->log_file_name, ctx->chrony_sock, ctx->opts_file})
                EXPECT_EQ(std::string(field), want) << c.written << " from " << cwd;
            EXPECT_STREQ(ctx->dev, "hw:0");
            EXPECT_STREQ(ctx->share_group, "audio");
            ltc_ctx_destroy(&ctx);
        }
    }
    EXPECT_EQ(ltc_ctx_absolute_paths(nullptr), -EINVAL);
}

// A relative path that would not fit its field once joined is refused with the option's name, and nothing changes.
TEST(LtcCtx, AbsolutePathsRefuseAPathThatNoLongerFits)
{
    ltc_ctx *ctx = nullptr;
    ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    strcpy(ctx->share, "share");
    const std::string long_log(LTC_CTX_TEXT_MAX - 4, 'l'); // fits as written, not behind "/tmp/"
    strcpy(ctx->log_file_name, long_log.c_str());
    int rc;
    std::string err;
    {
        in_directory here("/tmp");
        testing::internal::CaptureStderr();
        rc = ltc_ctx_absolute_paths(ctx);
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(err, "ERROR: the path of --log-file-name is longer than 4095 characters once joined to the start directory [/tmp]\n");
    EXPECT_STREQ(ctx->share, "share") << "changed although the whole call failed";
    EXPECT_EQ(std::string(ctx->log_file_name), long_log);
    ltc_ctx_destroy(&ctx);
}

} // namespace
