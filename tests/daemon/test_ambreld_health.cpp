// ambreld's health figures against a simulated source of known level, speed, user bits, dropout and reopen, read through
// the client library, the Python module, ambrelmon --status --json and the metrics file; the rates told apart by their
// speed; systemd's notification protocol on a socket of the test's own, a capture held up included.
#include "ambreld_fixture.h"
#include "ltc_client.h"
#include "timecode.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cmath>
#include <regex>

namespace {

int64_t clock_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Frames from word a to word b at rate, counted forward.
int64_t frames_between(uint32_t a, uint32_t b, unsigned rate)
{
    int64_t fa = 0, fb = 0;
    EXPECT_EQ(timecode_frame_of_day(a, rate, &fa), 0);
    EXPECT_EQ(timecode_frame_of_day(b, rate, &fb), 0);
    const int64_t day = timecode_frames_per_day(rate);
    return ((fb - fa) % day + day) % day;
}

class AmbreldHealth : public Ambreld {
protected:
    ltc_client *client = nullptr;

    void TearDown() override
    {
        ltc_client_close(&client);
        Ambreld::TearDown();
    }

    // The health record once it satisfies cond, within timeout_ms.
    bool wait_health(ltc_health *h, const std::function<bool(const ltc_health &)> &cond, int timeout_ms)
    {
        return ts_wait_until([&] { return ltc_client_health(client, h) == 0 && cond(*h); }, timeout_ms, 50) == 0;
    }
};

// A 25 fps source at 6000 of full scale (-14.74 dBFS), 37 ppm fast against a card that runs 23 ppm slow, with user bits;
// a failed read makes the daemon reopen the device after a second, and the signal drops out for 700 ms at 3 s. Ten seconds
// after the reopen every figure must match the source: the level within 0.5 dB, the speeds within 2 ppm (the card's
// against CLOCK_MONOTONIC_RAW, which the simulator's CLOCK_MONOTONIC may be slewed from: measured here), the missed frames
// exactly (the labels the published events skip), every frame decoded counted once.
TEST_F(AmbreldHealth, FiguresMatchTheSource)
{
    ts_sim_opts o = sim(25);
    o.level = 6000;
    o.ltc_ppm = 37;
    o.clock_ppm = -23;
    o.user_bits = 0x12345678;
    o.fail_read_after = 750; // 1 s of 64-frame periods
    o.fail_read_once_file = dir + "/read_failed";
    o.gap_after_ms = 3000;
    o.gap_ms = 700;
    const std::string metrics = dir + "/ambrel.prom";
    const int64_t mono0 = clock_ns(CLOCK_MONOTONIC), raw0 = clock_ns(CLOCK_MONOTONIC_RAW);
    start(o, {"--metrics-file=" + metrics});
    ASSERT_EQ(ltc_client_open(share.c_str(), &client), 0);

    // Every event from here on, in order, while the daemon runs 12.5 s: 11 s after the reopen.
    std::vector<ltc_event> seen;
    const int64_t until = ts_mono_ns() + 12500000000LL;
    while (ts_mono_ns() < until) {
        ltc_event e;
        if (ltc_client_next(client, &e, 100000) == 0)
            seen.push_back(e);
    }
    ltc_health h{};
    ASSERT_EQ(ltc_client_health(client, &h), 0);
    const double mono_per_raw = (double)(clock_ns(CLOCK_MONOTONIC) - mono0) / (double)(clock_ns(CLOCK_MONOTONIC_RAW) - raw0);
    // The events up to the record's newest frame (it may still wait to be published).
    auto newest = [&] { return std::find_if(seen.begin(), seen.end(), [&](const ltc_event &e) { return e.timecode == h.timecode; }); };
    for (int i = 0; i < 30 && newest() == seen.end(); i++) {
        ltc_event e;
        if (ltc_client_next(client, &e, 100000) == 0)
            seen.push_back(e);
    }
    ASSERT_NE(newest(), seen.end()) << "the record's newest frame " << hex8(h.timecode) << " was never published";
    const size_t published = (size_t)(newest() - seen.begin()) + 1;

    // The first frame decoded is not published; the ONLINE line names it.
    std::string first_online;
    for (const auto &l : log())
        if (first_online.empty() && l.message.rfind("ltc detection ONLINE (", 0) == 0)
            first_online = l.message.substr(22, 8);
    ASSERT_EQ(first_online.size(), 8u);
    const uint32_t first = (uint32_t)std::stoul(first_online, nullptr, 16);
    ASSERT_EQ(seen.front().timecode, ltc_signal_next_timecode(first, 25, 0)) << "the reader missed the first published frame";

    EXPECT_EQ(h.frames_decoded, published + 1);
    const int64_t missed = frames_between(first, h.timecode, TIMECODE_RATE_25) + 1 - (int64_t)(published + 1);
    EXPECT_EQ((int64_t)h.frames_missed, missed);
    EXPECT_GE(missed, 17) << "the 700 ms dropout alone costs 17 frames";
    EXPECT_EQ(h.label_jumps, 0u);
    EXPECT_EQ(h.reopens, 1u);
    EXPECT_EQ(h.read_errors, 1u);
    EXPECT_EQ(h.overruns, 0u);
    EXPECT_EQ(h.segment_recreations, 0u);
    EXPECT_EQ(h.chrony_samples, 0u);

    const double level = 20 * std::log10(6000.0 / 32768.0);
    EXPECT_NEAR(h.level_peak_dbfs, level, 0.5);
    EXPECT_NEAR(h.level_rms_dbfs, level, 0.5);
    EXPECT_GT(h.snr_db, 40) << "a clean square wave";
    EXPECT_NEAR(h.ltc_speed_ppm, 37, 2);
    const double card_truth = ((1 - 23e-6) * mono_per_raw - 1) * 1e6;
    EXPECT_NEAR(h.card_ppm, card_truth, 2);
    EXPECT_LT(h.jitter_us, 25) << "edges land on whole samples of 20.8 us";
    EXPECT_EQ(h.rate, TIMECODE_RATE_25);
    EXPECT_EQ(h.online, 1);
    EXPECT_EQ(h.device_open, 1);
    EXPECT_EQ(h.drop_frame, 0);
    EXPECT_EQ(h.reverse, 0);
    EXPECT_GE(h.last_frame_age_us, 0);
    EXPECT_LT(h.last_frame_age_us, 500000);
    EXPECT_EQ(h.user_bits, 0x12345678u);
    EXPECT_EQ(h.pid, (uint32_t)daemon.pid);

    // The user bits of the newest frames, matched to the events by their push numbers.
    ASSERT_EQ(h.user_bits_count, (uint32_t)LTC_HEALTH_USER_BITS_MAX);
    for (uint32_t k = 0; k < h.user_bits_count; k++) {
        const ltc_health_user_bits &u = h.user_bits_newest[k];
        auto e = std::find_if(seen.begin(), seen.end(), [&](const ltc_event &x) { return LTC_EVENT_SEQ(&x) == u.push_seq; });
        ASSERT_NE(e, seen.end()) << "push number " << u.push_seq;
        EXPECT_EQ(e->timecode, u.timecode);
        EXPECT_EQ(u.user_bits, 0x12345678u);
        if (k > 0) {
            EXPECT_EQ(u.push_seq, (uint16_t)(h.user_bits_newest[k - 1].push_seq - 2)) << "newest first";
        }
    }

    // The outage lines: one after the dropout, and one after the reopen when that took longer than 100 ms; each one's length
    // and the frames the labels skipped across it.
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < published; i++) {
        const int64_t skipped = frames_between(seen[i - 1].timecode, seen[i].timecode, TIMECODE_RATE_25) - 1;
        if (skipped > 0)
            gaps.push_back(skipped);
    }
    const std::regex outage("ltc outage of ([0-9.]+) s cost ([0-9]+) frames");
    std::vector<int64_t> told;
    for (const auto &l : log()) {
        std::smatch m;
        if (!std::regex_match(l.message, m, outage))
            continue;
        told.push_back(std::stoll(m[2]));
        EXPECT_NEAR(std::stod(m[1]), (double)(told.back() + 1) / 25.0, 0.01) << l.message;
    }
    ASSERT_FALSE(gaps.empty());
    EXPECT_EQ(told.back(), gaps.back()) << "the dropout";
    EXPECT_TRUE(told.size() == gaps.size() || (told.size() + 1 == gaps.size() && gaps.front() <= 2))
        << told.size() << " outage lines for " << gaps.size() << " gaps";
    for (size_t i = 0; i < told.size(); i++)
        EXPECT_EQ(told[told.size() - 1 - i], gaps[gaps.size() - 1 - i]);

    // The same figures through the Python module, ambrelmon --status --json and the metrics file.
    ASSERT_EQ(access(metrics.c_str(), R_OK), 0) << "no metrics file after 12 s";
    char speed[32];
    snprintf(speed, sizeof speed, "%.3f", h.ltc_speed_ppm);
    std::vector<std::string> argv = {"/usr/bin/python3", HEALTH_CHECK_PY, share, AMBRELMON_PATH, metrics,
                                     std::to_string(level), "37", std::to_string(missed), "1", "25", "12345678"};
#ifdef AMBREL_NO_PYTHON_MODULE
    argv.push_back("--no-module");
#endif
    ts_proc check;
    ASSERT_EQ(ts_proc_start(&check, argv, {"AMBREL_LIBRARY=" AMBREL_LIBRARY_PATH, "PYTHONPATH=" AMBREL_PYTHON_DIR},
                            dir + "/check.out", dir + "/check.err"), 0);
    ASSERT_EQ(ts_proc_wait(&check, 30000), 0);
    std::string out, err;
    ts_file_read(dir + "/check.out", &out);
    ts_file_read(dir + "/check.err", &err);
    EXPECT_EQ(ts_proc_exit_code(&check), 0) << out << err;
    stop();
}

// 23.976 and 29.97 without drop-frame count 24 and 30 labels a second: only their speed, 1000/1001 of 24 and 30, tells them
// apart, and the record names them, with the speed given against their own nominal.
struct rate_case {
    int fps;
    int ltc_ppm;
    unsigned rate;
};

class AmbreldHealthRates : public AmbreldHealth, public ::testing::WithParamInterface<rate_case> {};

TEST_P(AmbreldHealthRates, NamesTheRateTheSpeedShows)
{
    const rate_case c = GetParam();
    ts_sim_opts o = sim(c.fps);
    o.ltc_ppm = c.ltc_ppm;
    start(o);
    ASSERT_EQ(ltc_client_open(share.c_str(), &client), 0);
    ltc_health h{};
    ASSERT_TRUE(wait_health(&h, [](const ltc_health &x) { return !std::isnan(x.ltc_speed_ppm) && !std::isnan(x.card_ppm); }, 10000));
    // Once the speed is known it names the rate for good.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ltc_client_health(client, &h), 0);
        EXPECT_EQ(h.rate, c.rate) << timecode_rate_name(h.rate);
        EXPECT_NEAR(h.ltc_speed_ppm, 0, 20) << "against the nominal of " << timecode_rate_name(c.rate);
        ts_sleep_ms(1000);
    }
    stop();
}

INSTANTIATE_TEST_SUITE_P(Pulldown, AmbreldHealthRates,
                         ::testing::Values(rate_case{24, -999, TIMECODE_RATE_23_976}, rate_case{30, -999, TIMECODE_RATE_29_97_NDF},
                                           rate_case{30, 0, TIMECODE_RATE_30}),
                         [](const ::testing::TestParamInfo<rate_case> &p) {
                             return std::string(timecode_rate_name(p.param.rate)) == "23.976" ? "r23_976"
                                    : p.param.rate == TIMECODE_RATE_29_97_NDF               ? "r29_97ndf"
                                                                                            : "r30";
                         });

// systemd's notification protocol on a datagram socket of the test's own: READY=1 once the device is open and the segment
// mapped, STATUS= every second, WATCHDOG=1 every second while the capture loop turns. The simulated device holds the
// capture thread up for 3.5 s now and then: the pings stop meanwhile, while the status goes on.
TEST_F(AmbreldHealth, NotifiesSystemdAndPingsOnlyWhileCapturing)
{
    const std::string sock_path = dir + "/notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(bind(fd, (const sockaddr *)&addr, sizeof addr), 0);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    ts_sim_opts o = sim(25);
    o.hold_every_ms = 6000; // the first hold-up comes 3 to 9 s after the start
    o.hold_min_ms = 3500;
    o.hold_max_ms = 3500;
    start(o, {}, {"NOTIFY_SOCKET=" + sock_path});

    struct message {
        int64_t at_ns;
        std::string text;
    };
    std::vector<message> got;
    const int64_t until = ts_mono_ns() + 11000000000LL;
    while (ts_mono_ns() < until) {
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0)
            got.push_back({ts_mono_ns(), std::string(buf, (size_t)n)});
    }
    close(fd);
    stop();

    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().text, "READY=1") << "the first message";
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const message &m) { return m.text == "READY=1"; }), 1);
    std::vector<int64_t> pings, statuses;
    bool locked_status = false;
    for (const auto &m : got) {
        if (m.text == "WATCHDOG=1")
            pings.push_back(m.at_ns);
        if (m.text.rfind("STATUS=", 0) == 0) {
            statuses.push_back(m.at_ns);
            locked_status |= std::regex_search(m.text, std::regex("^STATUS=[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2} 25 fps, locked, level "
                                                                  "-[0-9.]+ dBFS, [0-9]+ frames lost$"));
        }
    }
    EXPECT_TRUE(locked_status) << "no status line of a locked signal";
    ASSERT_GE(pings.size(), 3u);
    // The longest pause of the pings spans a hold-up; the status lines go on across it.
    size_t longest = 1;
    for (size_t i = 1; i < pings.size(); i++)
        if (pings[i] - pings[i - 1] > pings[longest] - pings[longest - 1])
            longest = i;
    EXPECT_GE(pings[longest] - pings[longest - 1], 2500000000LL) << "the pings went on while the capture was held up";
    const int during = (int)std::count_if(statuses.begin(), statuses.end(), [&](int64_t t) {
        return t > pings[longest - 1] && t < pings[longest];
    });
    EXPECT_GE(during, 2) << "the status stopped with the capture";
    // Before the first hold-up the pings come every second.
    const int64_t ready_at = got.front().at_ns;
    EXPECT_GE(std::count_if(pings.begin(), pings.end(), [&](int64_t t) { return t - ready_at < 2600000000LL; }), 2);
}

} // namespace
