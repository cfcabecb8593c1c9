// Tests of the simulated playback device through the real ALSA library: it plays on its own clock and records what it played
// and when, runs dry when it is not fed, and carries what it plays through the loop to a simulated capture device.
#include "libltc_ref.h"
#include "ltc_signal.h"
#include "sim_home_test.h"
#include "sim_played.h"
#include "test_support.h"

#include <alsa/asoundlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr double sample_ns = 1e9 / 48000;

class LtcSimPlay : public ts_sim_home_test<> {
protected:
    snd_pcm_t *out = nullptr;

    void TearDown() override
    {
        if (out)
            snd_pcm_close(out);
        out = nullptr;
        ts_sim_home_test<>::TearDown();
    }

    // Opens "out" for playback: 2 channels at 48000 Hz with the period and buffer given, blocking writes.
    int open_playback(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer)
    {
        int r = snd_pcm_open(&out, "out", SND_PCM_STREAM_PLAYBACK, 0);
        if (r < 0)
            return r;
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        unsigned rate = 48000;
        if ((r = snd_pcm_hw_params_any(out, hw)) < 0 ||
            (r = snd_pcm_hw_params_set_access(out, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (r = snd_pcm_hw_params_set_format(out, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (r = snd_pcm_hw_params_set_rate_near(out, hw, &rate, nullptr)) < 0 ||
            (r = snd_pcm_hw_params_set_channels(out, hw, 2)) < 0 ||
            (r = snd_pcm_hw_params_set_period_size(out, hw, period, 0)) < 0 ||
            (r = snd_pcm_hw_params_set_buffer_size(out, hw, buffer)) < 0 || (r = snd_pcm_hw_params(out, hw)) < 0 ||
            (r = snd_pcm_prepare(out)) < 0)
            return r;
        return 0;
    }
};

// Frame k of the test pattern: a count on the left channel, its negation on the right.
void pattern(uint64_t from, size_t n, std::vector<int16_t> *frames)
{
    frames->resize(2 * n);
    for (size_t i = 0; i < n; i++) {
        (*frames)[2 * i] = (int16_t)((from + i) % 30000);
        (*frames)[2 * i + 1] = (int16_t)-((from + i) % 30000);
    }
}

// The device consumes what it is given at the pace of its own clock, off by the ppm asked for (whatever its position's
// steps), and its record holds exactly what was written, with moments that follow that clock to the nanosecond.
TEST_F(LtcSimPlay, PlaysOnItsOwnClockAndRecordsWhatItPlayed)
{
    struct {
        const char *position;
        int ppm;
        double drift;
    } cases[] = {{"period", 300, 0}, {"packet", -250, 0}, {"sample", 60, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.position) + " " + std::to_string(c.ppm) + " ppm");
        ts_play_opts o;
        o.clock_ppm = c.ppm;
        o.clock_drift_ppm_per_min = c.drift;
        o.position = c.position;
        o.record = dir + "/record";
        o.trace = dir + "/trace";
        ts_file_write(o.record, "");
        ts_file_write(o.trace, "");
        ASSERT_EQ(ts_asoundrc_write(dir, {}, {{"out", o}}), 0);
        snd_config_update_free_global();
        ASSERT_EQ(open_playback(256, 8192), 0); // 170 ms: a busy machine must not run it dry
        const size_t total = 187 * 256; // about a second
        std::vector<int16_t> frames;
        int64_t began = ts_mono_ns();
        for (size_t done = 0; done < total; done += 256) {
            pattern(done, 256, &frames);
            ASSERT_EQ(snd_pcm_writei(out, frames.data(), 256), 256);
        }
        ASSERT_EQ(snd_pcm_drain(out), 0);
        double seconds = (double)(ts_mono_ns() - began) / 1e9;
        snd_pcm_close(out);
        out = nullptr;
        EXPECT_GT(seconds, 0.9) << "a second of audio plays in about a second";

        ts_played p;
        ASSERT_EQ(ts_played_read(o.record, o.trace, 2, &p), 0);
        ASSERT_EQ(p.samples.size(), 2 * total);
        pattern(0, total, &frames);
        EXPECT_TRUE(p.samples == frames) << "the record holds what was written, in order";
        ASSERT_GE(p.lines.size(), 3u);
        EXPECT_EQ(p.lines.front().kind, 'S');
        EXPECT_EQ(p.lines.back().kind, 'E');
        EXPECT_EQ(p.lines.back().index, total);
        EXPECT_EQ(ts_played_underruns(p), 0);
        // Every point of the time map lies on the device's clock: nominal frames shortened by the ppm (the drift adds at most
        // 5 ppm a minute, 0.08 ppm over this second).
        // The system clock's readings beside them move with CLOCK_MONOTONIC_RAW (nothing steps it here).
        const ts_played_line &s = p.lines.front(), &first_point = p.lines[1];
        for (const ts_played_line &l : p.lines) {
            double want = (double)(l.index - s.index) * sample_ns / (1 + c.ppm * 1e-6);
            EXPECT_NEAR((double)(l.raw_ns - s.raw_ns), want, 200.0 + want * 1e-7) << l.kind << " " << l.index;
            if (l.kind == 'P') {
                EXPECT_LE(l.raw_ns, l.now_raw) << "a frame is recorded once it has played";
                EXPECT_NEAR((double)((l.now_real - l.now_raw) - (first_point.now_real - first_point.now_raw)), 0, 1e6);
            }
        }
        int64_t t0 = 0, t1 = 0;
        ASSERT_TRUE(ts_played_raw_at(p, 0, &t0));
        ASSERT_TRUE(ts_played_raw_at(p, 24000.5, &t1));
        EXPECT_NEAR((double)(t1 - t0), 24000.5 * sample_ns / (1 + c.ppm * 1e-6), 200.0);
        EXPECT_FALSE(ts_played_raw_at(p, (double)total + 1, &t1));
        snd_config_update_free_global();
    }
}

// Not fed, the device runs dry at the moment its last frame has played: writes then fail with -EPIPE and the trace says
// where; prepared and fed again, it plays a second stream that the record appends.
TEST_F(LtcSimPlay, RunsDryWhenNotFedAndPlaysAgainAfterAPrepare)
{
    ts_play_opts o;
    o.record = dir + "/record";
    o.trace = dir + "/trace";
    ASSERT_EQ(ts_asoundrc_write(dir, {}, {{"out", o}}), 0);
    ASSERT_EQ(open_playback(128, 2048), 0);
    std::vector<int16_t> frames;
    pattern(0, 2048, &frames);
    ASSERT_EQ(snd_pcm_writei(out, frames.data(), 2048), 2048); // fills the buffer, which starts the stream
    // 2048 frames last 43 ms; then the device has nothing left.
    ASSERT_EQ(ts_wait_until([&] { return snd_pcm_avail_update(out) == -EPIPE; }, 10000), 0);
    EXPECT_EQ(snd_pcm_state(out), SND_PCM_STATE_XRUN);
    EXPECT_EQ(snd_pcm_writei(out, frames.data(), 128), -EPIPE);
    ASSERT_EQ(snd_pcm_prepare(out), 0);
    pattern(2048, 2048, &frames);
    ASSERT_EQ(snd_pcm_writei(out, frames.data(), 2048), 2048);
    ASSERT_EQ(snd_pcm_drain(out), 0);
    snd_pcm_close(out);
    out = nullptr;

    ts_played p;
    ASSERT_EQ(ts_played_read(o.record, o.trace, 2, &p), 0);
    pattern(0, 4096, &frames);
    EXPECT_TRUE(p.samples == frames);
    EXPECT_EQ(ts_played_underruns(p), 1);
    std::vector<ts_played_line> marks;
    for (const auto &l : p.lines)
        if (l.kind != 'P')
            marks.push_back(l);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0].kind, 'S');
    EXPECT_EQ(marks[1].kind, 'U');
    EXPECT_EQ(marks[1].index, 2048u);
    EXPECT_NEAR((double)(marks[1].raw_ns - marks[0].raw_ns), 2048 * sample_ns, 100.0);
    EXPECT_EQ(marks[2].kind, 'S');
    EXPECT_EQ(marks[2].stream, 2);
    EXPECT_EQ(marks[2].index, 2048u);
    EXPECT_GE(marks[2].raw_ns, marks[1].raw_ns);
    EXPECT_EQ(marks[3].kind, 'E');
    EXPECT_EQ(marks[3].index, 4096u);
    int64_t t = 0;
    EXPECT_TRUE(ts_played_raw_at(p, 2047.5, &t));
    EXPECT_TRUE(ts_played_raw_at(p, 2048.5, &t));
}

// What the playback device plays reaches a capture device through the loop: LTC played on one clock is captured on another
// (the two 400 ppm apart) and decodes frame for frame with libltc.
TEST_F(LtcSimPlay, LoopCarriesWhatIsPlayedToACapture)
{
    ts_play_opts o;
    o.clock_ppm = 200;
    o.loop = dir + "/loop";
    ts_sim_opts in;
    in.clock_ppm = -200;
    in.loop = o.loop;
    ASSERT_EQ(ts_asoundrc_write(dir, {{"ltc", in}}, {{"out", o}}), 0);
    ASSERT_EQ(open_capture(2, 64), 0);
    ASSERT_EQ(open_playback(256, 8192), 0); // 170 ms: a busy machine must not run it dry

    const size_t seconds = 2, total = seconds * 48000;
    ASSERT_EQ(snd_pcm_start(pcm), 0); // the input listens before the output plays
    std::vector<int16_t> captured;
    std::thread capturing([&] {
        int16_t buf[64 * 2];
        for (size_t got = 0; got < total + 9600;) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, 64);
            if (n < 0)
                return;
            for (snd_pcm_sframes_t i = 0; i < n; i++)
                captured.push_back(buf[2 * i]);
            got += (size_t)n;
        }
    });
    ltc_signal sig;
    ASSERT_EQ(ltc_signal_init(&sig, 48000, 25, 0, 0x10000000u, 12000), 0);
    std::vector<int16_t> mono(256), frames(512);
    for (size_t done = 0; done < total; done += 256) {
        ltc_signal_render(&sig, mono.data(), 256);
        for (size_t i = 0; i < 256; i++) {
            frames[2 * i] = mono[i];
            frames[2 * i + 1] = 0;
        }
        ASSERT_EQ(snd_pcm_writei(out, frames.data(), 256), 256);
    }
    ASSERT_EQ(snd_pcm_drain(out), 0);
    capturing.join();

    const std::vector<libltc_frame> frames_read = libltc_decode(captured.data(), captured.size(), 1024, 48000 / 25);
    ASSERT_GE(frames_read.size(), 45u) << "two seconds of LTC at 25 fps";
    EXPECT_LE(frames_read.front().word, 0x10000001u) << "the input heard the output from its first frame (a decoder may need one)";
    for (size_t i = 1; i < frames_read.size(); i++)
        EXPECT_EQ(frames_read[i].word, ltc_signal_next_timecode(frames_read[i - 1].word, 25, 0)) << "frame " << i;
}

} // namespace
