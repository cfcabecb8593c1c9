// Tests of the simulated LTC capture device through the real ALSA library (and arecord), with HOME in a temporary directory.
#include "ltc_signal.h"
#include "libltc_ref.h"
#include "sim_home_test.h"
#include "test_support.h"

#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <vector>

namespace {

constexpr int rate = 48000;

class LtcSim : public ts_sim_home_test<> {
protected:
    void write_conf(const ts_sim_opts &o) { ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", o}}), 0); }

    // Reads frames in blocking reads of 64, appending to out; returns the first negative result or 0.
    static int read_frames(snd_pcm_t *pcm, unsigned channels, size_t frames, std::vector<int16_t> *out)
    {
        std::vector<int16_t> buf(64 * channels);
        size_t got = 0;
        while (got < frames) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), 64);
            if (n < 0)
                return (int)n;
            out->insert(out->end(), buf.begin(), buf.begin() + n * channels);
            got += (size_t)n;
        }
        return 0;
    }
};

std::vector<int16_t> channel_of(const std::vector<int16_t> &inter, unsigned channels, unsigned ch)
{
    std::vector<int16_t> mono;
    for (size_t i = ch; i < inter.size(); i += channels)
        mono.push_back(inter[i]);
    return mono;
}

std::vector<int16_t> reference(int fps, bool drop, uint32_t start, int16_t level, size_t n)
{
    ltc_signal s;
    ltc_signal_init(&s, rate, fps, drop, start, level);
    std::vector<int16_t> out(n);
    ltc_signal_render(&s, out.data(), n);
    return out;
}

// Words decoded by libltc, an independent reference decoder.
std::vector<uint32_t> libltc_words(const std::vector<int16_t> &mono, int fps)
{
    std::vector<uint32_t> words;
    for (const libltc_frame &f : libltc_decode(mono.data(), mono.size(), 1024, rate / fps))
        words.push_back(f.word);
    return words;
}

// Channel counts and period choices the capture loop and arecord use: 64-frame periods, set or left to ALSA.
TEST_F(LtcSim, ConfiguresChannelCountsWithSixtyFourFramePeriods)
{
    struct {
        unsigned channels;
        snd_pcm_uframes_t period;
    } cases[] = {{2, 64}, {4, 64}, {2, 0}, {4, 0}, {1, 64}, {8, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, period " << c.period);
        ts_sim_opts o;
        o.channels = (int)c.channels;
        write_conf(o);
        ASSERT_EQ(open_capture(c.channels, c.period), 0);
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
        unsigned ch = 0, rt = 0;
        snd_pcm_uframes_t period = 0;
        snd_pcm_hw_params_get_channels(hw, &ch);
        snd_pcm_hw_params_get_rate(hw, &rt, nullptr);
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        EXPECT_EQ(ch, c.channels);
        EXPECT_EQ(rt, 48000u);
        if (c.period)
            EXPECT_EQ(period, c.period);
        else
            EXPECT_GE(period, 64u); // ALSA's own choice (its minimum period time makes it about 5 ms)
        std::vector<int16_t> data;
        EXPECT_EQ(read_frames(pcm, c.channels, 640, &data), 0);
        EXPECT_EQ(data.size(), 640u * c.channels);
        close_pcm();
        snd_config_update_free_global();
    }
}

// With a fixed period the application's own choice (or ALSA's default) is the device's only size.
TEST_F(LtcSim, FixedPeriodIsTheOnlySizeOffered)
{
    ts_sim_opts o;
    o.period_frames = 64;
    write_conf(o);
    ASSERT_EQ(open_capture(2, 0), 0);
    snd_pcm_uframes_t period = 0;
    int dir = 0;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    EXPECT_EQ(period, 64u);
    close_pcm();
    EXPECT_LT(open_capture(2, 128), 0);
}

TEST_F(LtcSim, RefusesWhatARealCaptureDeviceWould)
{
    write_conf(ts_sim_opts{});
    EXPECT_LT(snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_PLAYBACK, 0), 0);
    ASSERT_EQ(snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_CAPTURE, 0), 0);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    EXPECT_LT(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_set_channels(pcm, hw, 9), 0);
    EXPECT_LT(snd_pcm_hw_params_set_rate(pcm, hw, 44100, 0), 0);
    unsigned r = 44100;
    EXPECT_EQ(snd_pcm_hw_params_set_rate_near(pcm, hw, &r, nullptr), 0);
    EXPECT_EQ(r, 48000u);
    close_pcm();
}

// The LTC channel is ltc_signal's rendering from the configured start, sample for sample; the others carry no LTC.
TEST_F(LtcSim, LtcChannelMatchesTheGeneratorAndOtherChannelsAreSilent)
{
    struct {
        int fps;
        bool drop;
        const char *start;
        uint32_t word;
        unsigned channels;
        int channel;
        int level;
    } cases[] = {
        {25, false, "01:00:00:00", 0x01000000u, 2, 0, 10000},
        {24, false, "0x10203004", 0x10203004u, 4, 3, 3000},
        {30, true, "00:09:59:20", 0x00095920u, 4, 1, 20000},
        {30, false, "23:59:59:25", 0x23595925u, 2, 1, 12000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fps << (c.drop ? " drop " : " ") << c.start);
        ts_sim_opts o;
        o.fps = c.fps;
        o.drop = c.drop;
        o.start = c.start;
        o.channels = (int)c.channels;
        o.channel = c.channel;
        o.level = c.level;
        write_conf(o);
        // A fresh library state: the source starts with the first stream of the loaded plugin.
        snd_config_update_free_global();
        ASSERT_EQ(open_capture(c.channels, 64), 0);
        const size_t frames = 64 * 150; // 0.2 s: several LTC frames
        std::vector<int16_t> data;
        ASSERT_EQ(read_frames(pcm, c.channels, frames, &data), 0);
        close_pcm();
        std::vector<int16_t> want = reference(c.fps, c.drop, c.word, (int16_t)c.level, frames);
        for (unsigned ch = 0; ch < c.channels; ch++) {
            std::vector<int16_t> mono = channel_of(data, c.channels, ch);
            if ((int)ch == c.channel) {
                ASSERT_EQ(mono, want);
            } else {
                for (int16_t v : mono)
                    ASSERT_EQ(v, 0) << "channel " << ch;
            }
        }
        // libltc reads the same words from the LTC channel.
        std::vector<uint32_t> words = libltc_words(channel_of(data, c.channels, (unsigned)c.channel), c.fps);
        ASSERT_GE(words.size(), 3u);
        uint32_t w = c.word;
        for (size_t i = 0; i < words.size(); i++, w = ltc_signal_next_timecode(w, c.fps, c.drop))
            EXPECT_EQ(words[i], w) << "frame " << i;
    }
}

TEST_F(LtcSim, DeliversAtRealTimePaceWithoutSpinning)
{
    write_conf(ts_sim_opts{});
    ASSERT_EQ(open_capture(2, 64), 0);
    struct rusage ru0, ru1;
    getrusage(RUSAGE_SELF, &ru0);
    int64_t t0 = ts_mono_ns();
    std::vector<int16_t> data;
    ASSERT_EQ(read_frames(pcm, 2, rate / 2, &data), 0);
    double wall = (double)(ts_mono_ns() - t0) / 1e9;
    getrusage(RUSAGE_SELF, &ru1);
    close_pcm();
    EXPECT_GT(wall, 0.35);
    EXPECT_LT(wall, 2.0);
    auto sec = [](const timeval &a, const timeval &b) { return (double)(b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6; };
    double cpu = sec(ru0.ru_utime, ru1.ru_utime) + sec(ru0.ru_stime, ru1.ru_stime);
    // A reader that spins would burn about as much CPU time as wall time.
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s for " << wall << " s";
}

TEST_F(LtcSim, NonBlockingReadsReturnEagainThenDataAfterPoll)
{
    write_conf(ts_sim_opts{});
    ASSERT_EQ(open_capture(2, 64, SND_PCM_NONBLOCK), 0);
    int16_t buf[128];
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    EXPECT_EQ(snd_pcm_readi(pcm, buf, 64), -EAGAIN);
    size_t got = 0;
    int64_t deadline = ts_mono_ns() + 2000000000LL;
    while (got < 640 && ts_mono_ns() < deadline) {
        struct pollfd pfd[4];
        int n = snd_pcm_poll_descriptors(pcm, pfd, 4);
        ASSERT_GT(n, 0);
        ASSERT_GE(poll(pfd, (nfds_t)n, 1000), 0);
        unsigned short rev = 0;
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, pfd, (unsigned)n, &rev), 0);
        ASSERT_EQ(rev & POLLERR, 0);
        if (rev & POLLIN) {
            snd_pcm_sframes_t r = snd_pcm_readi(pcm, buf, 64);
            ASSERT_EQ(r, 64);
            got += (size_t)r;
        }
    }
    EXPECT_EQ(got, 640u);
    close_pcm();
}

TEST_F(LtcSim, RefusedChannelCountFailsLikeAnUnsupportedSetting)
{
    ts_sim_opts o;
    o.refuse_channels = 2;
    write_conf(o);
    EXPECT_LT(open_capture(2, 0), 0);
    ASSERT_EQ(snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_CAPTURE, 0), 0);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 2), -EINVAL);
    EXPECT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 4), 0);
    close_pcm();
    // Other counts still work end to end.
    ASSERT_EQ(open_capture(4, 64), 0);
    close_pcm();
}

TEST_F(LtcSim, FailOpenEveryTimeOrOnce)
{
    ts_sim_opts o;
    o.fail_open = ENODEV;
    write_conf(o);
    EXPECT_EQ(snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_CAPTURE, 0), -ENODEV);
    EXPECT_EQ(snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_CAPTURE, 0), -ENODEV);

    o.fail_open_once_file = dir + "/open-failed";
    write_conf(o);
    snd_config_update_free_global();
    EXPECT_EQ(snd_pcm_open(&pcm, "ltc", SND_PCM_STREAM_CAPTURE, 0), -ENODEV);
    ASSERT_EQ(open_capture(2, 64), 0);
    close_pcm();
}

// Reads fail with -EIO after N periods; with a marker file only the first open fails, and a fresh open reads on.
TEST_F(LtcSim, ReadFailsAfterPeriodsOnceOrOnEveryOpen)
{
    for (bool once : {true, false}) {
        SCOPED_TRACE(once ? "once" : "every open");
        ts_sim_opts o;
        o.fail_read_after = 5;
        std::string marker = dir + "/read-failed";
        if (once)
            o.fail_read_once_file = marker;
        write_conf(o);
        snd_config_update_free_global();
        for (int open_no = 0; open_no < 2; open_no++) {
                ASSERT_EQ(open_capture(2, 64), 0);
            int16_t buf[128];
            for (int i = 0; i < 5; i++)
                ASSERT_EQ(snd_pcm_readi(pcm, buf, 64), 64) << "read " << i;
            snd_pcm_sframes_t r = snd_pcm_readi(pcm, buf, 64);
            if (once && open_no == 1) {
                EXPECT_EQ(r, 64);
                std::vector<int16_t> more;
                EXPECT_EQ(read_frames(pcm, 2, 640, &more), 0);
            } else {
                EXPECT_EQ(r, -EIO);
                EXPECT_EQ(snd_pcm_readi(pcm, buf, 64), -EIO);
            }
            close_pcm();
        }
        struct stat st;
        EXPECT_EQ(stat(marker.c_str(), &st) == 0, once);
        unlink(marker.c_str());
    }
}

// Every third period comes back in a short read of 40 frames; the handle stays usable and no sample is lost or repeated.
TEST_F(LtcSim, ShortReadsReturnFewerFramesAndKeepTheStream)
{
    ts_sim_opts o;
    o.short_read_every = 3;
    o.short_read_frames = 40;
    write_conf(o);
    snd_config_update_free_global();
    ASSERT_EQ(open_capture(2, 64), 0);
    std::vector<int16_t> data;
    std::vector<snd_pcm_sframes_t> counts;
    int16_t buf[128];
    while (counts.size() < 12) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, 64);
        ASSERT_GT(n, 0) << snd_strerror((int)n);
        counts.push_back(n);
        data.insert(data.end(), buf, buf + n * 2);
        EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    }
    close_pcm();
    // A reader of whole periods gets two whole reads, then one of 40 frames, again and again.
    const std::vector<snd_pcm_sframes_t> want = {64, 64, 40, 64, 64, 40, 64, 64, 40, 64, 64, 40};
    EXPECT_EQ(counts, want);
    std::vector<int16_t> mono = channel_of(data, 2, 0);
    EXPECT_EQ(mono, reference(25, false, 0x01000000u, 10000, mono.size()));
}

// The signal goes flat for gap_ms after gap_after_ms; the source keeps counting, so LTC resumes with later frames.
TEST_F(LtcSim, GapSilencesTheSignalWhileTheSourceKeepsCounting)
{
    ts_sim_opts o;
    o.gap_after_ms = 100;
    o.gap_ms = 200;
    write_conf(o);
    snd_config_update_free_global();
    ASSERT_EQ(open_capture(2, 64), 0);
    std::vector<int16_t> data;
    ASSERT_EQ(read_frames(pcm, 2, 64 * 375, &data), 0); // 0.5 s
    close_pcm();
    std::vector<int16_t> mono = channel_of(data, 2, 0);
    std::vector<int16_t> full = reference(25, false, 0x01000000u, 10000, mono.size());
    const size_t a = 4800, b = 14400;
    for (size_t i = 0; i < mono.size(); i++) {
        if (i >= a && i < b)
            ASSERT_EQ(mono[i], 0) << i;
        else
            ASSERT_EQ(mono[i], full[i]) << i;
    }
    std::vector<uint32_t> words = libltc_words(mono, 25);
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(words.front(), 0x01000000u);
    // After the gap the first whole frame is frame 8 (it starts at 320 ms).
    bool resumed = false;
    for (uint32_t w : words)
        resumed |= w == 0x01000008u;
    EXPECT_TRUE(resumed);
    for (uint32_t w : words)
        EXPECT_FALSE(w >= 0x01000003u && w <= 0x01000007u) << std::hex << w;
}

// A reopened device joins the running source: silence up to its next frame boundary, then the frames the clock has reached.
TEST_F(LtcSim, ReopenJoinsTheRunningSourceAtAFrameBoundary)
{
    write_conf(ts_sim_opts{});
    snd_config_update_free_global();
    int16_t buf[128];
    ASSERT_EQ(open_capture(2, 64), 0);
    int64_t before_first = ts_mono_ns();
    ASSERT_EQ(snd_pcm_readi(pcm, buf, 64), 64);
    int64_t after_first = ts_mono_ns();
    close_pcm();
    ASSERT_EQ(ts_wait_until([&] { return ts_mono_ns() - after_first > 300000000; }, 5000), 0);

    ASSERT_EQ(open_capture(2, 64), 0);
    int64_t before_second = ts_mono_ns();
    ASSERT_EQ(snd_pcm_readi(pcm, buf, 64), 64);
    int64_t after_second = ts_mono_ns();
    std::vector<int16_t> data(buf, buf + 128);
    ASSERT_EQ(read_frames(pcm, 2, 64 * 120, &data), 0);
    close_pcm();

    std::vector<int16_t> mono = channel_of(data, 2, 0);
    size_t i0 = 0;
    while (i0 < mono.size() && mono[i0] == 0)
        i0++;
    ASSERT_LE(i0, 1920u); // less than one LTC frame of silence
    // Stream starts lie within these bounds; frame K of the source is the first whole one after the second start.
    const double frame_ns = 40e6;
    unsigned k_lo = (unsigned)((double)(before_second - 64 * 1000000000LL / rate - after_first) / frame_ns);
    unsigned k_hi = (unsigned)((double)(after_second - before_first) / frame_ns) + 1;
    ASSERT_GE(k_lo, 7u);
    bool matched = false;
    for (unsigned k = k_lo; k <= k_hi && !matched; k++) {
        std::vector<int16_t> want = reference(25, false, ltc_signal_add_frames(0x01000000u, 25, 0, k), 10000, mono.size() - i0);
        matched = std::equal(want.begin(), want.end(), mono.begin() + (long)i0);
    }
    EXPECT_TRUE(matched) << "no source frame between " << k_lo << " and " << k_hi << " fits";
}

TEST_F(LtcSim, OverrunGivesEpipeAndPrepareRecovers)
{
    write_conf(ts_sim_opts{});
    ASSERT_EQ(open_capture(2, 64, 0, 1024), 0);
    int16_t buf[128];
    ASSERT_EQ(snd_pcm_readi(pcm, buf, 64), 64);
    // 1024 frames last 21 ms; wait until the reader is far more than a buffer behind.
    ASSERT_EQ(ts_wait_until([&] { return snd_pcm_avail_update(pcm) == -EPIPE; }, 3000, 20), 0);
    EXPECT_EQ(snd_pcm_readi(pcm, buf, 64), -EPIPE);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(snd_pcm_readi(pcm, buf, 64), 64);
    close_pcm();
}

// One trace line per delivered frame, in order, stamped between the start of the reads and the close.
TEST_F(LtcSim, TraceStampsEveryDeliveredFrame)
{
    ts_sim_opts o;
    o.trace = dir + "/trace";
    o.start = "00:59:59:20";
    write_conf(o);
    snd_config_update_free_global();
    ASSERT_EQ(open_capture(2, 64), 0);
    int64_t t0 = ts_clock_ns(CLOCK_MONOTONIC_RAW);
    std::vector<int16_t> data;
    const size_t frames = 64 * 300; // 10 LTC frames at 25 fps
    ASSERT_EQ(read_frames(pcm, 2, frames, &data), 0);
    int64_t t1 = ts_clock_ns(CLOCK_MONOTONIC_RAW);
    close_pcm();
    std::string text;
    ASSERT_EQ(ts_file_read(o.trace, &text), 0);
    std::istringstream in(text);
    std::string hex;
    long long ns;
    uint32_t want = 0x00595920u;
    long long prev = 0;
    size_t lines = 0;
    while (in >> hex >> ns) {
        EXPECT_EQ(hex.size(), 8u);
        EXPECT_EQ((uint32_t)strtoul(hex.c_str(), nullptr, 16), want) << "line " << lines;
        EXPECT_GE(ns, prev);
        EXPECT_GE(ns, t0);
        EXPECT_LE(ns, t1);
        prev = ns;
        want = ltc_signal_next_timecode(want, 25, 0);
        lines++;
    }
    EXPECT_EQ(lines, frames / 1920);
    // Frame k ends at sample 1920 (k + 1), so frames 0 and 1 end 40 ms apart on the device clock.
    EXPECT_NE(text.find("01000000 "), std::string::npos);
}

// arecord, an independent ALSA application, records from the device; libltc decodes what it wrote.
TEST_F(LtcSim, ArecordRecordsDecodableLtc)
{
    ts_sim_opts o;
    write_conf(o);
    std::string wav = dir + "/out.wav";
    ts_proc p;
    ASSERT_EQ(ts_proc_start(&p, {"arecord", "-q", "-D", "ltc", "-f", "S16_LE", "-r", "48000", "-c", "2", "--period-size=64",
                                 "-d", "1", wav},
                            {"HOME=" + dir}, dir + "/arecord.out", dir + "/arecord.err"),
              0);
    int r = ts_proc_wait(&p, 10000);
    if (r != 0)
        ts_proc_stop(&p);
    ASSERT_EQ(r, 0);
    std::string err;
    ts_file_read(dir + "/arecord.err", &err);
    ASSERT_EQ(ts_proc_exit_code(&p), 0) << err;
    std::string bytes;
    ASSERT_EQ(ts_file_read(wav, &bytes), 0);
    ASSERT_EQ(bytes.size(), 44u + 48000u * 4u);
    std::vector<int16_t> data((bytes.size() - 44) / 2);
    std::memcpy(data.data(), bytes.data() + 44, data.size() * 2);
    std::vector<uint32_t> words = libltc_words(channel_of(data, 2, 0), 25);
    ASSERT_GE(words.size(), 20u);
    EXPECT_EQ(words.front(), 0x01000000u);
    for (size_t i = 1; i < words.size(); i++)
        EXPECT_EQ(words[i], ltc_signal_next_timecode(words[i - 1], 25, 0));
    double cpu = (double)p.usage.ru_utime.tv_sec + p.usage.ru_utime.tv_usec / 1e6 + (double)p.usage.ru_stime.tv_sec +
                 p.usage.ru_stime.tv_usec / 1e6;
    RecordProperty("arecord_cpu_ms_per_audio_second", std::to_string((int)(cpu * 1000)));
    printf("arecord with the simulator: %.1f ms CPU for 1 s of 48 kHz stereo\n", cpu * 1000);
}

} // namespace
