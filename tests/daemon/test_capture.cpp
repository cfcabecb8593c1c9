// Tests of the capture loop run in this process: what it does with a context that the option parser would have refused.
#include "capture.h"
#include "log.h"
#include "ltc_ctx.h"
#include "ltc_events.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <thread>

namespace {

// A channel outside the frame fails the pass like a failed configure step (its line, then the error sleep) and never reads
// outside the interleaved buffer; the stop request still ends the loop during the error sleep.
TEST(CaptureLoop, ChannelOutsideTheFrameFailsThePass)
{
    std::string dir;
    ASSERT_EQ(ts_tempdir_make(&dir), 0);
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", ts_sim_opts{}}}), 0);
    setenv("HOME", dir.c_str(), 1);
    const std::string share = dir + "/share", log_path = dir + "/capture.log";
    ASSERT_EQ(ts_file_write(share, ""), 0);
    ASSERT_EQ(log_start(log_path.c_str(), 86400), 0);

    ltc_ctx *ctx = nullptr;
    ASSERT_EQ(ltc_ctx_create(&ctx), 0);
    std::atomic<int> stop{0};
    ctx->stop_flag = &stop;
    strcpy(ctx->dev, "ltc");
    strcpy(ctx->share, share.c_str());
    ctx->channels = 2;
    ctx->channel = 2;

    std::thread loop([ctx] { ltc_capture_run(ctx); });
    std::string text;
    int waited = ts_wait_until(
        [&] {
            ts_file_read(log_path, &text);
            return text.find("error sleep...") != std::string::npos;
        },
        15000, 10);
    stop = 1;
    int64_t t0 = ts_mono_ns();
    loop.join();
    EXPECT_LT(ts_mono_ns() - t0, 2000000000LL);
    ASSERT_EQ(waited, 0) << text;
    log_stop();
    ts_file_read(log_path, &text);

    size_t mapped = text.find("] shmem (" + share + ") mapped with code 0\n");
    size_t refused = text.find("! [", mapped);
    ASSERT_NE(mapped, std::string::npos) << text;
    ASSERT_NE(refused, std::string::npos) << text;
    EXPECT_NE(text.find("] channel 2 is outside the 2 channels of [ltc]\n", refused), std::string::npos) << text;
    EXPECT_LT(text.find("channel 2 is outside"), text.find("error sleep..."));

    ltc_ctx_destroy(&ctx);
    ts_segment_remove(share);
    ts_tempdir_remove(dir);
}

} // namespace
