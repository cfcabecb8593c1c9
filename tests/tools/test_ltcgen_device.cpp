// Tests of ambrel-ltcgen playing through a device, run as a process on the simulated playback device (through the real ALSA
// library): time-of-day LTC at each rate, in a zone, with an offset and an output delay, decoded frame for frame by libltc
// and by ambrel-ltcdump (the project's decoder), each frame's first edge timed against its label's instant; a step of its
// system clock (moved by the clock shim, never the machine's), an underrun, the stop signals, a stream from a fixed start,
// a missing device and refused settings. Timing bounds here are generous: the benchmark measures the lock's precision.
#include "platform.h"
#include "played_judge.h"
#include "sim_played.h"
#include "test_support.h"
#include "timecode.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string gen_path = LTCGEN_PATH;
const std::string dump_path = LTCDUMP_PATH;
constexpr int64_t s_ns = 1000000000LL;

// One ambrel-ltcgen playing through its own simulated device.
struct player {
    std::string name;    // the device's pcm name
    ts_play_opts device;
    std::vector<std::string> args;
    std::vector<std::string> env;
    ts_proc proc;
    std::string log;     // its standard error: the log

    double played_seconds() const
    {
        struct stat st;
        return stat(device.record.c_str(), &st) == 0 ? (double)st.st_size / (48000.0 * 2 * device.channels) : 0;
    }
    std::string log_text() const
    {
        std::string text;
        ts_file_read(log, &text);
        return text;
    }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class LtcgenDevice : public ::testing::Test {
protected:
    std::string dir;
    std::vector<player> all; // the case's players, stopped at its end whatever happened

    void SetUp() override { ASSERT_EQ(ts_tempdir_make(&dir), 0); }
    void TearDown() override
    {
        for (player &p : all)
            ts_proc_stop(&p.proc);
        ts_tempdir_remove(dir);
    }

    // Writes the .asoundrc of every player's device and starts them all.
    void start()
    {
        std::vector<std::pair<std::string, ts_play_opts>> outputs;
        for (player &p : all) {
            p.device.record = dir + "/" + p.name + ".raw";
            p.device.trace = dir + "/" + p.name + ".trace";
            p.log = dir + "/" + p.name + ".log";
            outputs.emplace_back(p.name, p.device);
        }
        ASSERT_EQ(ts_asoundrc_write(dir, {}, outputs), 0);
        for (player &p : all) {
            std::vector<std::string> argv = {gen_path, "--device=" + p.name, "--channels=" + std::to_string(p.device.channels)};
            argv.insert(argv.end(), p.args.begin(), p.args.end());
            std::vector<std::string> env = p.env;
            env.push_back("HOME=" + dir);
            ASSERT_EQ(ts_proc_start(&p.proc, argv, env, dir + "/" + p.name + ".out", p.log), 0);
        }
    }

    // Waits (generously) until every player has played `seconds` of audio.
    void wait_played(double seconds)
    {
        for (player &p : all)
            ASSERT_EQ(ts_wait_until([&] { return p.played_seconds() >= seconds; }, (int)(seconds * 1000) + 60000, 20), 0)
                << p.name << " played " << p.played_seconds() << " s; its log:\n" << p.log_text();
    }

    // Stops a player with sig and expects it to end by itself with status 0.
    void stop(player *p, int sig = SIGTERM)
    {
        ASSERT_EQ(ts_proc_kill(&p->proc, sig), 0);
        ASSERT_EQ(ts_proc_wait(&p->proc, 20000), 0) << p->name << " did not stop";
        EXPECT_EQ(ts_proc_exit_code(&p->proc), 0) << p->log_text();
    }

    ts_played played(const player &p)
    {
        ts_played out;
        EXPECT_EQ(ts_played_read(p.device.record, p.device.trace, (unsigned)p.device.channels, &out), 0);
        return out;
    }

    // The labels ambrel-ltcdump finds in channel 0 of the record, as words.
    std::vector<uint32_t> ltcdump_words(const player &p)
    {
        ts_proc d;
        std::vector<uint32_t> words;
        if (ts_proc_start(&d, {dump_path, "--channels=" + std::to_string(p.device.channels), "--channel=0", p.device.record},
                          {}, dir + "/dump.out", dir + "/dump.err") != 0 ||
            ts_proc_wait(&d, 60000) != 0)
            return words;
        std::string text, line;
        ts_file_read(dir + "/dump.out", &text);
        std::istringstream in(text);
        while (std::getline(in, line)) {
            unsigned h, m, s, f;
            char a, b, c;
            if (std::sscanf(line.c_str(), "%u%c%u%c%u%c%u", &h, &a, &m, &b, &s, &c, &f) == 7)
                words.push_back(timecode_pack((int)h, (int)m, (int)s, (int)f));
        }
        return words;
    }
};

std::string text_of(uint32_t word, unsigned rate)
{
    char t[16];
    timecode_format(word, rate == TIMECODE_RATE_29_97, t, sizeof t);
    return t;
}

// Time-of-day LTC at each rate, from devices whose clocks run off and whose positions move in periods, packets or single
// frames, with the labels in a zone or ahead of the clock and an output delay: libltc and ambrel-ltcdump read the same
// labels, frame for frame, each following the one before (drop-frame flagged at 29.97 only), and every first edge leaves the
// device at its label's instant less the output delay, within 500 us (the median within 100 us). A machine busy enough to
// run a device dry even so shows in the trace, and only there may the labels jump.
TEST_F(LtcgenDevice, TimeOfDayLeavesAtTheLabelsInstantsAtEveryRate)
{
    struct rate_case {
        unsigned rate;
        const char *fps;
        const char *zone;
        const char *offset;
        int delay_us;
        int ppm;
        const char *position;
        int period;
    } cases[] = {
        {TIMECODE_RATE_24, "24", "UTC", "3600.25", 0, 100, "period", 128},
        {TIMECODE_RATE_25, "25", "Europe/Berlin", "0", 731, -100, "packet", 512},
        {TIMECODE_RATE_29_97, "29.97", "UTC", "-1.5", 250, 50, "sample", 64},
        {TIMECODE_RATE_30, "30", "America/New_York", "0", 0, -70, "period", 1024},
    };
    for (const rate_case &c : cases) {
        player p;
        p.name = "out" + std::to_string(c.rate); // no dot: ALSA would read it as a key below another
        p.device.clock_ppm = c.ppm;
        p.device.clock_drift_ppm_per_min = 1;
        p.device.position = c.position;
        p.device.period_frames = c.period;
        p.device.wake_delay_us = 50;
        p.args = {std::string("--fps=") + c.fps, "--time-of-day", std::string("--zone=") + c.zone,
                  std::string("--offset=") + c.offset, "--output-delay-us=" + std::to_string(c.delay_us),
                  "--period=" + std::to_string(c.period), "--buffer=8192"}; // 170 ms: a busy machine must not run it dry
        all.push_back(p);
    }
    start();
    wait_played(5.5); // 2 s while the card is learnt, then LTC
    for (player &p : all)
        stop(&p);
    ASSERT_FALSE(HasFatalFailure());

    for (size_t i = 0; i < all.size(); i++) {
        const rate_case &c = cases[i];
        const player &p = all[i];
        SCOPED_TRACE(p.name);
        const std::string log = p.log_text();
        EXPECT_EQ(count_of(log, "LTC starts at "), 1u) << log;
        EXPECT_EQ(count_of(log, "stopped by signal 15"), 1u) << log;
        pj_labels labels{c.rate, c.zone, (int64_t)std::llround(std::stod(c.offset) * 1e9), (int64_t)c.delay_us * 1000};
        const ts_played rec = played(p);
        const std::vector<pj_frame> frames = pj_judge(rec, 0, labels);
        ASSERT_GT(frames.size(), (size_t)(3 * timecode_labels_per_second(c.rate))) << log;
        std::vector<double> sizes;
        int jumps = 0; // labels that do not follow the one before: only where the device ran dry and the frames were placed anew
        for (size_t k = 0; k < frames.size(); k++) {
            const pj_frame &f = frames[k];
            EXPECT_EQ(f.drop_frame, c.rate == TIMECODE_RATE_29_97) << text_of(f.word, c.rate);
            if (k > 0) {
                uint32_t next = 0;
                timecode_add(frames[k - 1].word, 1, c.rate, &next);
                jumps += f.word != next;
            }
            if (f.timed) {
                EXPECT_LT(std::fabs(f.error_us), 500.0) << text_of(f.word, c.rate);
                sizes.push_back(std::fabs(f.error_us));
            }
        }
        EXPECT_LE(jumps, ts_played_underruns(rec));
        ASSERT_GT(sizes.size(), frames.size() / 2);
        std::sort(sizes.begin(), sizes.end());
        EXPECT_LT(sizes[sizes.size() / 2], 100.0);
        // The project's decoder reads the same labels, frame for frame, where both read (each may begin a frame later).
        const std::vector<uint32_t> ours = ltcdump_words(p);
        ASSERT_FALSE(ours.empty());
        size_t a = 0, b = 0;
        while (a < frames.size() && b < ours.size() && frames[a].word != ours[b])
            (frames[a].word < ours[b] ? a : b)++;
        ASSERT_LE(a, 2u) << "libltc's frames begin with " << text_of(frames.front().word, c.rate);
        ASSERT_LE(b, 2u) << "ambrel-ltcdump's frames begin with " << text_of(ours.front(), c.rate);
        size_t both = 0;
        for (; a < frames.size() && b < ours.size(); a++, b++, both++)
            EXPECT_EQ(frames[a].word, ours[b]) << text_of(frames[a].word, c.rate) << " against " << text_of(ours[b], c.rate);
        EXPECT_GE(both + 3, std::min(frames.size(), ours.size()));
    }
}

// The system clock of the generator steps a second ahead (the clock shim moves it; the machine's clock stays): one line says
// so, the frames already in the buffer leave as they were, and within 2 s the frames leave at their labels' instants on the
// stepped clock, their labels a second (25 frames) on.
TEST_F(LtcgenDevice, AStepOfTheSystemClockRealignsWithinTwoSeconds)
{
    const std::string control = dir + "/clock";
    ASSERT_EQ(ts_clock_shim_set(control, 0, 0), 0);
    all.resize(1);
    player &p = all[0];
    p.name = "out";
    p.device.clock_ppm = 80;
    p.device.period_frames = 256;
    p.args = {"--fps=25", "--time-of-day", "--period=256", "--buffer=8192"}; // a busy machine must not run it dry
    p.env = ts_clock_shim_env(control);
    start();
    wait_played(3.5);
    const int64_t step_raw = platform_mono_raw_ns();
    ASSERT_EQ(ts_clock_shim_set(control, s_ns, 0), 0);
    const double stepped_at = p.played_seconds();
    wait_played(stepped_at + 3);
    stop(&p);
    ASSERT_FALSE(HasFatalFailure());

    const std::string log = p.log_text();
    EXPECT_EQ(count_of(log, "the system clock stepped by +1.0000"), 1u) << log;
    EXPECT_EQ(count_of(log, "LTC realigned at "), 1u) << log;
    // Frames are judged on the generator's own (stepped) clock, as the trace recorded it. Those that left after the step but
    // were placed before it (in the buffer) are off by the step; from the first right one on, all are right.
    const std::vector<pj_frame> frames = pj_judge(played(p), 0, pj_labels{TIMECODE_RATE_25});
    int jumps = 0;
    const pj_frame *first_right_after = nullptr;
    for (size_t k = 0; k < frames.size(); k++) {
        const pj_frame &f = frames[k];
        if (k > 0) {
            uint32_t next = 0, second_on = 0;
            timecode_add(frames[k - 1].word, 1, TIMECODE_RATE_25, &next);
            timecode_add(frames[k - 1].word, 26, TIMECODE_RATE_25, &second_on);
            if (f.word != next) {
                jumps++;
                EXPECT_EQ(f.word, second_on) << "a second on: " << text_of(frames[k - 1].word, TIMECODE_RATE_25) << " then "
                                             << text_of(f.word, TIMECODE_RATE_25);
            }
        }
        if (!f.timed)
            continue;
        if (f.raw_ns < step_raw || first_right_after) {
            EXPECT_LT(std::fabs(f.error_us), 500.0) << text_of(f.word, TIMECODE_RATE_25);
        } else if (std::fabs(f.error_us) < 500) {
            first_right_after = &f;
        } else {
            EXPECT_NEAR(f.error_us, 1e6, 500.0) << "in flight: " << text_of(f.word, TIMECODE_RATE_25);
        }
    }
    EXPECT_EQ(jumps, 1);
    ASSERT_TRUE(first_right_after);
    EXPECT_LT((double)(first_right_after->raw_ns - step_raw) / 1e9, 2.0);
}

// A writer held up for longer than the buffer lasts runs the device dry: one line says so (and a repeat within a minute would
// only be counted), the buffer is refilled and LTC placed anew, and the frames after the underrun leave at their labels'
// instants again.
TEST_F(LtcgenDevice, AnUnderrunRefillsAndPlacesTheFramesAnew)
{
    all.resize(1);
    player &p = all[0];
    p.name = "out";
    p.device.period_frames = 256;
    p.device.hold_every_ms = 4000;
    p.device.hold_min_ms = 200;
    p.device.hold_max_ms = 200;
    p.args = {"--fps=30", "--time-of-day", "--period=256", "--buffer=2048"};
    start();
    std::string trace;
    ASSERT_EQ(ts_wait_until([&] { return ts_file_read(p.device.trace, &trace) == 0 && trace.find("\nU ") != std::string::npos; },
                            60000, 50),
              0)
        << p.log_text();
    ASSERT_EQ(ts_wait_until([&] { return p.log_text().find("LTC placed anew") != std::string::npos; }, 60000, 50), 0)
        << p.log_text();
    wait_played(p.played_seconds() + 1.5);
    stop(&p);
    ASSERT_FALSE(HasFatalFailure());

    const std::string log = p.log_text();
    // Each line once; a repeat (a second underrun) is only counted, and the count reported when the run ends.
    EXPECT_EQ(count_of(log, "] underrun: the output of [out] ran dry"), 1u) << log;
    EXPECT_EQ(count_of(log, "] LTC placed anew on the output's new stream"), 1u) << log;
    const ts_played rec = played(p);
    const std::vector<pj_frame> frames = pj_judge(rec, 0, pj_labels{TIMECODE_RATE_30});
    ASSERT_FALSE(frames.empty());
    size_t timed = 0;
    for (const pj_frame &f : frames) {
        if (!f.timed)
            continue;
        timed++;
        EXPECT_LT(std::fabs(f.error_us), 500.0) << text_of(f.word, TIMECODE_RATE_30);
    }
    EXPECT_GT(timed, frames.size() / 2);
    // LTC came back after the underrun: a second of frames (played in the 1.5 s waited for) follows it.
    int64_t first_dry = 0;
    for (const ts_played_line &l : rec.lines)
        if (l.kind == 'U' && first_dry == 0)
            first_dry = l.raw_ns;
    EXPECT_GE(std::count_if(frames.begin(), frames.end(), [&](const pj_frame &f) { return f.timed && f.raw_ns > first_dry; }),
              30);
}

// SIGINT, SIGTERM and SIGHUP each stop the generator at once, with status 0 and a line naming the signal; the device was
// stopped (its trace ends with the stream's end).
TEST_F(LtcgenDevice, EachStopSignalStopsItCleanly)
{
    all.resize(3);
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; i++) {
        all[i].name = "out" + std::to_string(i);
        all[i].args = {"--fps=25", "--time-of-day"};
    }
    start();
    wait_played(0.5);
    for (int i = 0; i < 3; i++)
        stop(&all[i], sigs[i]);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(count_of(all[i].log_text(), "stopped by signal " + std::to_string(sigs[i])), 1u) << all[i].log_text();
        const ts_played rec = played(all[i]);
        ASSERT_FALSE(rec.lines.empty());
        EXPECT_EQ(rec.lines.back().kind, 'E');
    }
}

// From a fixed start, the device plays the frames --duration asks for and the program ends by itself when they have played.
TEST_F(LtcgenDevice, AStreamFromAStartPlaysItsDurationAndEnds)
{
    all.resize(1);
    player &p = all[0];
    p.name = "out";
    p.device.channels = 1;
    p.args = {"--fps=29.97", "--start=00:59:59;20", "--duration=2", "--buffer=8192"};
    start();
    ASSERT_EQ(ts_proc_wait(&p.proc, 30000), 0);
    EXPECT_EQ(ts_proc_exit_code(&p.proc), 0) << p.log_text();
    const std::vector<pj_frame> frames = pj_judge(played(p), 0, pj_labels{TIMECODE_RATE_29_97});
    ASSERT_GE(frames.size(), 55u);
    EXPECT_EQ(frames.front().word, 0x00595920u);
    for (size_t k = 1; k < frames.size(); k++) {
        uint32_t next = 0;
        timecode_add(frames[k - 1].word, 1, TIMECODE_RATE_29_97, &next);
        EXPECT_EQ(frames[k].word, next);
    }
}

// A device that cannot be opened is logged, and tried again after the error sleep, until a stop signal.
TEST_F(LtcgenDevice, AMissingDeviceIsTriedAgainUntilStopped)
{
    all.resize(1);
    player &p = all[0];
    p.name = "out";
    p.args = {"--fps=25", "--time-of-day"};
    start();
    ts_proc missing;
    const std::string log = dir + "/missing.log";
    ASSERT_EQ(ts_proc_start(&missing, {gen_path, "--device=nowhere", "--fps=25", "--time-of-day"}, {"HOME=" + dir}, "", log), 0);
    std::string text;
    EXPECT_EQ(ts_wait_until([&] { return ts_file_read(log, &text) == 0 && text.find("error sleep...") != std::string::npos; },
                            20000, 20),
              0)
        << text;
    EXPECT_NE(text.find("cannot open output [nowhere]"), std::string::npos) << text;
    ASSERT_EQ(ts_proc_kill(&missing, SIGTERM), 0);
    ASSERT_EQ(ts_proc_wait(&missing, 20000), 0);
    EXPECT_EQ(ts_proc_exit_code(&missing), 0);
    // The working one is stopped once it is under way (its stop signals are taken from then on).
    EXPECT_EQ(ts_wait_until([&] { return p.log_text().find("opening output [out]") != std::string::npos; }, 20000, 20), 0)
        << p.log_text();
    stop(&p);
}

// Settings that do not go together, or that cannot be used, are refused with a message and status 2 before anything plays.
TEST_F(LtcgenDevice, RefusesSettingsThatDoNotGoTogether)
{
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--fps=25", "--time-of-day", "--device=x", "--output=y.wav"}, "--device and --output exclude each other"},
        {{"--fps=25", "--time-of-day", "--output=y.wav"}, "need --device"},
        {{"--fps=25", "--start=10:00:00:00", "--duration=1", "--output=y.wav", "--zone=UTC"}, "need --time-of-day"},
        {{"--fps=25", "--time-of-day", "--start=10:00:00:00", "--device=x"}, "no --start or --duration"},
        {{"--fps=25", "--time-of-day", "--device=x", "--period=1024", "--buffer=1500"}, "at least two periods"},
        {{"--fps=25", "--time-of-day", "--device=x", "--offset=90000"}, "--offset takes seconds"},
        {{"--fps=25", "--time-of-day", "--device=x", "--output-delay-us=-1"}, "--output-delay-us takes"},
        {{"--fps=25", "--time-of-day", "--device=x", "--realtime"}, "--realtime is for --output"},
        {{"--fps=25", "--time-of-day", "--device=x", "--zone=Nowhere/City"}, "--zone=Nowhere/City cannot be used"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {gen_path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        ts_proc p;
        ASSERT_EQ(ts_proc_start(&p, argv, {"HOME=" + dir}, dir + "/out", dir + "/err"), 0);
        ASSERT_EQ(ts_proc_wait(&p, 20000), 0);
        EXPECT_EQ(ts_proc_exit_code(&p), 2);
        std::string err;
        ts_file_read(dir + "/err", &err);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
