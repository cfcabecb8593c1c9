// Tests of ambrel-ltcgen, run as a process: its output read byte by byte and decoded frame by frame by libltc against libltc's own
// counting, the output forms, a round trip through ambrel-ltcdump, refused settings and failed writes; and of its waveform
// (shaped edges, level, polarity correction) in process.
#include "libltc_ref.h"
#include "ltc_gen.h"
#include "ltc_signal.h"
#include "tempdir_test.h"
#include "test_support.h"
#include "tool_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

const std::string gen_path = LTCGEN_PATH;
const std::string dump_path = LTCDUMP_PATH;

class LtcgenRun : public ts_tempdir_test<> {
protected:

    tool_result gen(std::vector<std::string> args)
    {
        args.insert(args.begin(), gen_path);
        return tool_run(dir, args);
    }

    bool exists(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

int peak(const std::vector<int16_t> &s)
{
    int p = 0;
    for (int16_t v : s)
        p = std::max(p, std::abs((int)v));
    return p;
}

// libltc decodes every frame of the generated WAV file, in libltc's own counting from the start, with the user bits, the
// drop-frame flag and an even number of zeros in every frame (the polarity correction bit), at the positions the frame rate gives.
TEST_F(LtcgenRun, LibltcDecodesEveryFrameOfTheOutput)
{
    struct {
        const char *fps;
        libltc_rate rate;
        const char *start;
        uint32_t start_word;
        int sample_rate;
    } cases[] = {
        {"24", libltc_rate::fps24, "00:59:59:20", 0x00595920u, 48000},
        {"25", libltc_rate::fps25, "23:59:59:20", 0x23595920u, 48000},
        {"29.97", libltc_rate::fps2997, "00:00:59;20", 0x00005920u, 48000},
        {"30", libltc_rate::fps30, "12:34:56:20", 0x12345620u, 48000},
        {"25", libltc_rate::fps25, "10:00:00:00", 0x10000000u, 44100},
        {"29.97", libltc_rate::fps2997, "00:09:59:20", 0x00095920u, 44100},
        {"30", libltc_rate::fps30, "01:02:03:04", 0x01020304u, 96000},
        {"24", libltc_rate::fps24, "00:00:00:00", 0x00000000u, 96000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fps << " fps at " << c.sample_rate << " Hz from " << c.start);
        const std::string out = dir + "/gen.wav";
        const tool_result r = gen({std::string("--fps=") + c.fps, std::string("--start=") + c.start, "--duration=2",
                                   "--rate=" + std::to_string(c.sample_rate), "--user-bits=0x9E3779B9", "--output=" + out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        std::string bytes, why;
        ASSERT_EQ(ts_file_read(out, &bytes), 0);
        const wav_data w = wav_read_s16(bytes, &why);
        ASSERT_FALSE(w.samples.empty()) << why;
        EXPECT_EQ(w.rate, c.sample_rate);
        EXPECT_EQ(w.channels, 1);
        const double fps = libltc_rate_fps(c.rate);
        const int frames = (int)std::ceil(2 * fps - 1e-9);
        const double spf = c.sample_rate / fps;
        // Whole frames and the few samples of the edge that closes the last one.
        EXPECT_GE((double)w.samples.size(), frames * spf);
        EXPECT_LE((double)w.samples.size(), frames * spf + 4 * c.sample_rate / 48000.0 + 2);
        // -6 dBFS by default.
        EXPECT_NEAR(peak(w.samples), 32767 * std::pow(10, -6 / 20.0), 1.0);

        const std::vector<uint32_t> want = libltc_count(c.rate, c.start_word, frames);
        const std::vector<libltc_frame> got = libltc_decode(w.samples.data(), w.samples.size(), 1024, (int)std::lround(spf));
        // libltc reports a frame once it has seen its sync word: all of them, the last one too.
        ASSERT_EQ(got.size(), (size_t)frames);
        for (size_t k = 0; k < got.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(got[k].word, want[k]) << tc_text(got[k].word, got[k].drop_frame) << " instead of " << tc_text(want[k], false);
            EXPECT_EQ(got[k].user_bits, 0x9E3779B9u);
            EXPECT_EQ(got[k].drop_frame, c.rate == libltc_rate::fps2997);
            EXPECT_FALSE(got[k].reverse);
            int zeros = 0;
            for (uint8_t b : got[k].bits)
                zeros += 8 - __builtin_popcount(b);
            EXPECT_EQ(zeros % 2, 0) << "the polarity correction bit is wrong";
            EXPECT_NEAR((double)got[k].start, k * spf, 2.0 + spf / 1000);
        }
    }
}

// Drop-frame counting across the minute and ten-minute boundaries, as computed by hand, through a pipe into ambrel-ltcdump.
TEST_F(LtcgenRun, DropFrameRoundTripThroughLtcdump)
{
    struct {
        const char *start;
        std::vector<std::string> want;
    } cases[] = {
        {"00:00:59;28", {"00:00:59;28", "00:00:59;29", "00:01:00;02", "00:01:00;03"}},
        {"00:09:59;28", {"00:09:59;28", "00:09:59;29", "00:10:00;00", "00:10:00;01"}},
        {"23:59:59;29", {"23:59:59;29", "00:00:00;00", "00:00:00;01", "00:00:00;02"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        const tool_result r = tool_sh(dir, "\"$1\" --fps=29.97 --start=\"$3\" --duration=0.12 --output=- | \"$2\" -",
                                      {gen_path, dump_path, c.start});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<dump_line> lines;
        std::string why;
        ASSERT_TRUE(dump_parse(r.out, &lines, &why)) << why;
        std::vector<std::string> got;
        for (const dump_line &d : lines)
            got.push_back(d.timecode);
        EXPECT_EQ(got, c.want);
    }
}

// 23.976 and 29.97 without drop-frame count 24 and 30 labels a second at 1000/1001 of the speed: their frames are 1001/1000
// as long, and ambrel-ltcdump names them from the frames after the first second (before it, the labels' rate).
TEST_F(LtcgenRun, PulledDownRatesRoundTripThroughLtcdump)
{
    struct {
        const char *fps;
        int labels;
        double samples_per_frame; // at 48000 Hz
    } cases[] = {
        {"23.976", 24, 2002.0},
        {"29.97ndf", 30, 1601.6},
        {"24", 24, 2000.0},
        {"30", 30, 1600.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fps);
        const tool_result r = tool_sh(dir, "\"$1\" --fps=\"$3\" --start=00:59:59:00 --duration=3 --output=- | \"$2\" -",
                                      {gen_path, dump_path, c.fps});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<dump_line> lines;
        std::string why;
        ASSERT_TRUE(dump_parse(r.out, &lines, &why)) << why;
        ASSERT_GE(lines.size(), (size_t)(2.9 * c.labels));
        const std::string whole = std::to_string(c.labels);
        for (size_t k = 1; k < lines.size(); k++) {
            SCOPED_TRACE(lines[k].timecode);
            EXPECT_EQ(lines[k].word, ltc_signal_next_timecode(lines[k - 1].word, c.labels, 0));
            EXPECT_FALSE(lines[k].drop_frame);
            EXPECT_NEAR((double)lines[k].start, lines[0].start + k * c.samples_per_frame, 1.0);
            if (lines[k].time > 1.1) {
                EXPECT_EQ(lines[k].fps, c.fps);
            } else if (lines[k].time < 0.9) {
                EXPECT_EQ(lines[k].fps, whole);
            }
        }
    }
}

// The three output forms carry the same samples; with several channels the LTC sits on the one asked for and the others are silent.
TEST_F(LtcgenRun, WavRawAndStandardOutputHoldTheSameSamples)
{
    const std::vector<std::string> common = {"--fps=25", "--start=01:00:00:00", "--duration=0.5", "--level=-20"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = common;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    ASSERT_EQ(gen(with({"--output=" + dir + "/a.wav"})).status, 0);
    ASSERT_EQ(gen(with({"--output=" + dir + "/a.raw"})).status, 0);
    const std::vector<std::string> args = with({"--output=-"});
    std::vector<std::string> sh_args = {dir + "/stdout.raw", gen_path};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    ASSERT_EQ(tool_sh(dir, "out=$1; shift; exec \"$@\" > \"$out\"", sh_args).status, 0);
    ASSERT_EQ(gen(with({"--channels=3", "--channel=2", "--output=" + dir + "/three.wav"})).status, 0);

    std::string wav, raw, piped, three, why;
    ASSERT_EQ(ts_file_read(dir + "/a.wav", &wav), 0);
    ASSERT_EQ(ts_file_read(dir + "/a.raw", &raw), 0);
    ASSERT_EQ(ts_file_read(dir + "/stdout.raw", &piped), 0);
    ASSERT_EQ(ts_file_read(dir + "/three.wav", &three), 0);
    EXPECT_EQ(wav.substr(44), raw);
    EXPECT_EQ(raw, piped);
    const wav_data mono = wav_read_s16(wav, &why);
    ASSERT_FALSE(mono.samples.empty()) << why;
    EXPECT_NEAR(peak(mono.samples), 32767 * std::pow(10, -20 / 20.0), 1.0);
    const wav_data w3 = wav_read_s16(three, &why);
    ASSERT_EQ(w3.channels, 3) << why;
    ASSERT_EQ(w3.samples.size(), 3 * mono.samples.size());
    for (size_t i = 0; i < mono.samples.size(); i++) {
        ASSERT_EQ(w3.samples[3 * i], 0) << i;
        ASSERT_EQ(w3.samples[3 * i + 1], 0) << i;
        ASSERT_EQ(w3.samples[3 * i + 2], mono.samples[i]) << i;
    }
}

// --realtime takes at least the duration of the output; without it the same output takes a fraction of that.
TEST_F(LtcgenRun, RealtimePacesTheOutput)
{
    const int64_t t0 = ts_mono_ns();
    const tool_result r = gen({"--fps=30", "--start=00:00:00:00", "--duration=0.6", "--realtime", "--output=" + dir + "/rt.raw"});
    const double took = (double)(ts_mono_ns() - t0) / 1e9;
    ASSERT_EQ(r.status, 0) << r.err;
    // The last 10 ms block is written when it is due, so the run lasts at least the duration less one block.
    EXPECT_GE(took, 0.6 - 0.011);
    std::string raw;
    ASSERT_EQ(ts_file_read(dir + "/rt.raw", &raw), 0);
    EXPECT_GE(raw.size(), 2u * 18 * 1600);
}

// A stop signal ends a long run with status 1 and a message, and removes the incomplete file.
TEST_F(LtcgenRun, AStopSignalRemovesTheIncompleteFile)
{
    const std::string out = dir + "/long.wav";
    ts_proc p;
    ASSERT_EQ(ts_proc_start(&p, {gen_path, "--fps=25", "--start=00:00:00:00", "--duration=600", "--realtime", "--output=" + out}, {},
                            dir + "/out.txt", dir + "/err.txt"),
              0);
    // Wait until samples are being written, then stop it.
    EXPECT_EQ(ts_wait_until(
                  [&] {
                      struct stat st;
                      return stat(out.c_str(), &st) == 0 && st.st_size > 44 + 48000;
                  },
                  20000, 5),
              0);
    ASSERT_EQ(ts_proc_kill(&p, SIGTERM), 0);
    ASSERT_EQ(ts_proc_wait(&p, 20000), 0);
    EXPECT_EQ(ts_proc_exit_code(&p), 1);
    std::string err;
    ts_file_read(dir + "/err.txt", &err);
    EXPECT_NE(err.find(out + ": stopped by signal 15 after "), std::string::npos) << err;
    EXPECT_NE(err.find(out + ": removed the incomplete file"), std::string::npos) << err;
    EXPECT_FALSE(exists(out));
}

// Failed writes: a full disk, a closed pipe and a file size limit end the run with status 1 and a message naming the cause; an
// incomplete regular file is removed.
TEST_F(LtcgenRun, FailedWritesAreReportedAndLeaveNoPartialFile)
{
    ASSERT_EQ(symlink("/dev/full", (dir + "/full.wav").c_str()), 0);
    tool_result r = gen({"--fps=25", "--start=00:00:00:00", "--duration=1", "--output=" + dir + "/full.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;

    // The reader goes away after 1000 bytes; the shell reports the generator's status and messages.
    r = tool_sh(dir, "{ \"$1\" --fps=25 --start=00:00:00:00 --duration=60 --output=- 2>\"$2/gen.err\"; echo $? >\"$2/gen.status\"; } "
                     "| head -c 1000 >/dev/null",
                {gen_path, dir});
    std::string status, err;
    ASSERT_EQ(ts_file_read(dir + "/gen.status", &status), 0);
    ts_file_read(dir + "/gen.err", &err);
    EXPECT_EQ(status, "1\n");
    EXPECT_NE(err.find("writing standard output failed: Broken pipe"), std::string::npos) << err;

    // ulimit -f counts blocks of 512 bytes (dash and bash alike): 100 of them end the file well before its 960 kB.
    const std::string limited = dir + "/limited.wav";
    r = tool_sh(dir, "ulimit -f 100 && exec \"$1\" --fps=25 --start=00:00:00:00 --duration=10 --output=\"$2\"", {gen_path, limited});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(limited + ": removed the incomplete file"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(limited));

    r = gen({"--fps=25", "--start=00:00:00:00", "--duration=1", "--output=" + dir + "/no/such/dir.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create it: No such file or directory"), std::string::npos) << r.err;
}

// Raw samples are not written to a terminal.
TEST_F(LtcgenRun, RefusesATerminalAsOutput)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string tty = ptsname(master);
    ts_proc p;
    ASSERT_EQ(ts_proc_start(&p, {gen_path, "--fps=25", "--start=00:00:00:00", "--duration=1", "--output=-"}, {}, tty,
                            dir + "/err.txt"),
              0);
    ASSERT_EQ(ts_proc_wait(&p, 20000), 0);
    close(master);
    EXPECT_EQ(ts_proc_exit_code(&p), 2);
    std::string err;
    ts_file_read(dir + "/err.txt", &err);
    EXPECT_NE(err.find("standard output is a terminal"), std::string::npos) << err;
}

// Settings that make no valid LTC are refused before anything is written.
TEST_F(LtcgenRun, RefusesBadSettings)
{
    const std::string out = "--output=" + dir + "/bad.wav";
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--fps=29", "--start=00:00:00:00", "--duration=1", out}, "--fps takes 24, 25, 29.97, 30, 23.976 or 29.97ndf"},
        {{"--fps=25", "--start=24:00:00:00", "--duration=1", out}, "hours run from 00 to 23"},
        {{"--fps=25", "--start=00:60:00:00", "--duration=1", out}, "minutes run from 00 to 59"},
        {{"--fps=25", "--start=00:00:00:25", "--duration=1", out}, "frames run from 00 to 24 at 25 fps"},
        {{"--fps=24", "--start=00:00:00:24", "--duration=1", out}, "frames run from 00 to 23 at 24 fps"},
        {{"--fps=29.97", "--start=00:01:00;00", "--duration=1", out}, "drop-frame counting skips frames 00 and 01"},
        {{"--fps=29.97", "--start=00:01:00:01", "--duration=1", out}, "drop-frame counting skips frames 00 and 01"},
        {{"--fps=30", "--start=00:00:00;00", "--duration=1", out}, "marks drop-frame counting"},
        {{"--fps=25", "--start=0:00:00:00", "--duration=1", out}, "--start takes a timecode HH:MM:SS:FF"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=0", out}, "--duration takes a number of seconds above 0"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1s", out}, "--duration takes"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--level=3", out}, "--level takes a peak level from -90 to 0"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--rate=4000", out}, "--rate takes a sample rate from 8000"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--channels=2", "--channel=2", out}, "--channel=2 is beyond the 2"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--channel=1", out}, "--channel=1 is beyond the 1 channel"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--user-bits=123456789", out}, "--user-bits takes up to 8"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--user-bits=xyz", out}, "--user-bits takes up to 8"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--rise-time=200", out}, "--rise-time takes microseconds"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1"}, "--output is missing"},
        {{"--start=00:00:00:00", "--duration=1", out}, "--fps is missing"},
        {{"--fps=25", "--duration=1", out}, "--start is missing"},
        {{"--fps=25", "--start=00:00:00:00", out}, "--duration is missing"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", "--output=" + dir + "/bad.mp3"}, "must end in .wav or .raw"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=100000", "--channels=64", out}, "too long for a WAV file"},
        {{"--fps=25", "--start=00:00:00:00", "--duration=1", out, "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const tool_result r = gen(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir + "/bad.wav"));
    }
    tool_result r = gen({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: ambrel-ltcgen ", 0), 0u) << r.out;
    r = gen({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("ambrel-ltcgen-v", 0), 0u) << r.out;
}

// The waveform itself. Each edge's transition is a raised cosine whose midpoint lies at the edge's exact time, so the crossings
// found between samples fall on the ideal half-cell boundaries; square edges can only fall on samples.
TEST(LtcgenWaveform, ShapedEdgesCrossAtTheirExactTimes)
{
    for (double rise : {25.0, 0.0}) {
        SCOPED_TRACE(rise);
        ltc_gen g;
        ASSERT_EQ(ltc_gen_init(&g, 48000, 30, 1, 0x00000000u, 0, -6.0, rise), 0);
        const size_t n = 48000;
        std::vector<int16_t> s(n);
        ltc_gen_render(&g, s.data(), n, 1);
        const double h = 48000 / (160 * 30000.0 / 1001.0); // 10.01 samples
        double worst = 0;
        int edges = 0;
        const int a = (int)std::lrint(32767 * std::pow(10, -6 / 20.0));
        for (size_t i = 1; i < n; i++) {
            ASSERT_LE(std::abs((int)s[i]), a) << "overshoot at " << i;
            if ((s[i - 1] < 0) == (s[i] < 0))
                continue;
            // The crossing by linear interpolation, on the time axis where sample i stands for i + 0.5.
            const double x = (double)i - 0.5 + (double)s[i - 1] / ((double)s[i - 1] - (double)s[i]);
            const double nearest = std::round(x / h) * h;
            worst = std::max(worst, std::fabs(x - nearest));
            edges++;
        }
        EXPECT_GT(edges, 30 * 80);
        if (rise > 0)
            EXPECT_LT(worst, 0.1) << "shaped edges cross within a tenth of a sample of their time";
        else
            EXPECT_GT(worst, 0.3) << "square edges cannot fall between samples";
    }
}

// A stream placed on a sample count of its own and steered: the level stays low until its first frame begins at the instant
// it was placed at, every edge then crosses at the instant the timing in force gives its half-cell boundary (before and after
// a change of pace), and the change leaves the waveform without a jump. Labels count on as usual.
TEST(LtcgenWaveform, PlacedAndSteeredEdgesCrossWhereTheTimingPutsThem)
{
    ltc_gen g;
    ASSERT_EQ(ltc_gen_init(&g, 48000, 25, 0, 0x10000000u, 0, -6.0, 25.0), 0);
    const double nominal = 48000 / (160 * 25.0); // 12 samples
    const uint64_t first = 5000;
    const double begin = 5123.37, h1 = nominal * (1 + 400e-6);
    ASSERT_EQ(ltc_gen_place(&g, first, begin, h1), 0);
    EXPECT_NEAR(ltc_gen_half_at(&g, begin + 10 * h1), 10.0, 1e-9);
    EXPECT_NEAR(ltc_gen_time_of(&g, 10.0), begin + 10 * h1, 1e-9);

    std::vector<int16_t> s(96000);
    ltc_gen_render(&g, s.data(), 48000, 1);
    // Steer: half cell 8000 (frame 50) is to fall 0.37 ms (17.76 samples) later than the first pace would put it.
    const double steer_from = (double)first + 48000 + 0.5, c0 = ltc_gen_half_at(&g, steer_from);
    const double target = ltc_gen_time_of(&g, 8000) + 17.76;
    ASSERT_EQ(ltc_gen_steer(&g, target, 8000), 0);
    EXPECT_NEAR(ltc_gen_half_at(&g, steer_from), c0, 1e-9) << "the position at the next sample stays";
    EXPECT_NEAR(ltc_gen_time_of(&g, 8000), target, 1e-6);
    const double h2 = g.half_cell;
    ltc_gen_render(&g, s.data() + 48000, 48000, 1);

    auto half_of = [&](double x) { return x < steer_from ? (x - begin) / h1 : c0 + (x - steer_from) / h2; };
    int edges = 0;
    double worst = 0;
    for (size_t i = 1; i < s.size(); i++) {
        if ((s[i - 1] < 0) == (s[i] < 0))
            continue;
        const double x = (double)(first + i) - 0.5 + (double)s[i - 1] / ((double)s[i - 1] - (double)s[i]);
        ASSERT_GT(x, begin - 1) << "an edge before the first frame";
        const double c = half_of(x);
        const double h = x < steer_from ? h1 : h2;
        worst = std::max(worst, std::fabs(c - std::round(c)) * h);
        edges++;
    }
    EXPECT_GT(edges, 2 * 25 * 80) << "two seconds of frames, an edge at every bit and more";
    EXPECT_LT(worst, 0.1) << "every edge within a tenth of a sample of its boundary";
    // The frame under way at the end carries the label its number since the first frame gives.
    EXPECT_EQ(g.timecode, ltc_signal_add_frames(0x10000000u, 25, 0, (unsigned)(ltc_gen_half_at(&g, (double)first + 96000.5) / 160)));

    EXPECT_EQ(ltc_gen_steer(&g, (double)first + 96000.5, 9000), -EINVAL) << "an instant not after the next sample";
    EXPECT_EQ(ltc_gen_steer(&g, (double)first + 99000, 100), -EINVAL) << "a position behind the current one";
    EXPECT_EQ(ltc_gen_place(&g, 0, 0, nominal), -EINVAL) << "the stream has rendered";
    EXPECT_EQ(ltc_gen_steer(nullptr, 1, 1), -EINVAL);
}

// The transition of a shaped edge lasts about the rise time: at 192 kHz a 25 us rise (10% to 90%) spans about 4.8 samples.
TEST(LtcgenWaveform, RiseTimeMatchesTheSetting)
{
    for (double rise : {25.0, 50.0}) {
        SCOPED_TRACE(rise);
        ltc_gen g;
        ASSERT_EQ(ltc_gen_init(&g, 192000, 25, 0, 0, 0, 0.0, rise), 0);
        std::vector<int16_t> s(19200);
        ltc_gen_render(&g, s.data(), s.size(), 1);
        // Samples between the 10% and 90% levels, per edge: the rise time in samples, give or take one.
        const double lo = -0.8 * 32767, hi = 0.8 * 32767;
        int inside = 0, edges = 0;
        for (size_t i = 1; i < s.size(); i++) {
            if ((s[i - 1] < 0) != (s[i] < 0))
                edges++;
            if (s[i] > lo && s[i] < hi)
                inside++;
        }
        ASSERT_GT(edges, 100);
        EXPECT_NEAR((double)inside / edges, rise * 1e-6 * 192000, 1.0);
    }
}

// The polarity correction bit (27, or 59 at 25 fps) evens out the zeros of every frame and changes nothing else.
TEST(LtcgenWaveform, ParityBitMakesAnEvenNumberOfZeros)
{
    struct {
        int fps;
        int bit;
    } cases[] = {{24, 27}, {25, 59}, {30, 27}};
    for (const auto &c : cases) {
        for (uint32_t user : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
            for (uint32_t word : {0x00000000u, 0x23595923u, 0x01020304u}) {
                uint8_t bits[10], before[10];
                ltc_signal_frame_bits(bits, word, c.fps == 30, user);
                bits[c.bit / 8] |= (uint8_t)(1u << (c.bit % 8)); // a stale parity bit must not survive
                std::copy(bits, bits + 10, before);
                ltc_gen_set_parity(bits, c.fps);
                int zeros = 0;
                for (int i = 0; i < 10; i++) {
                    zeros += 8 - __builtin_popcount(bits[i]);
                    const uint8_t others = (uint8_t)(i == c.bit / 8 ? ~(1u << (c.bit % 8)) : 0xFF);
                    EXPECT_EQ(bits[i] & others, before[i] & others) << "byte " << i;
                }
                EXPECT_EQ(zeros % 2, 0) << c.fps << " fps, user bits " << user << ", word " << word;
            }
        }
    }
}

} // namespace
