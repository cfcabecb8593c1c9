// Reference clock for chrony: the feed that turns time-of-day LTC events into SOCK samples, its state, socket and log lines.
#include "refclock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "log.h"
#include "refclock_rules.h"
#include "zone.h"
#include "timecode.h"

namespace {

constexpr double s_per_day = 86400;

// Reasons logged once per refclock, as bits beside the per-rate bits (1u << LTC_RATE_*) of refused rates.
constexpr unsigned logged_no_drop_frame = 1u << 8; // 29.97 without drop-frame counting
constexpr unsigned logged_drop_frame_30 = 1u << 9; // drop-frame flag on 30 fps
constexpr unsigned logged_dst_gap = 1u << 10;      // a label inside a daylight-saving gap (reset by the next sample)

constexpr unsigned known_rates = (1u << LTC_RATE_24) | (1u << LTC_RATE_25) | (1u << LTC_RATE_29_97) | (1u << LTC_RATE_30);

} // namespace

struct refclock {
    int fd;
    struct sockaddr_un addr;
    socklen_t addr_len;
    zone_rules *zone;
    int64_t offset_ns;
    unsigned rates;
    // The newest frames since the last break, oldest first, with the rate each was taken at.
    int held;
    uint32_t words[3];
    int64_t mono_ns[3];
    unsigned frame_rate[3];
    // The previous frame's word whatever happened to it, for learning the rate from labels.
    bool have_prev;
    uint32_t prev_word;
    unsigned learnt_rate; // LTC_RATE_* or TIMECODE_RATE_30_COUNT learnt from the labels; LTC_RATE_UNKNOWN until then
    bool sending;         // the three newest frames agreed at the last event
    bool ever_sent;
    int send_errno;       // -1 before the first send, 0 after a send that worked, else the errno of the last failure
    uint64_t samples_sent; // samples chrony's socket took
    unsigned logged;
};

namespace {

void forget_frames(refclock *rc)
{
    rc->held = 0;
}

void remember_frame(refclock *rc, uint32_t word, int64_t mono_ns, unsigned rate)
{
    if (rc->held == 3) {
        for (int i = 0; i < 2; i++) {
            rc->words[i] = rc->words[i + 1];
            rc->mono_ns[i] = rc->mono_ns[i + 1];
            rc->frame_rate[i] = rc->frame_rate[i + 1];
        }
        rc->held = 2;
    }
    rc->words[rc->held] = word;
    rc->mono_ns[rc->held] = mono_ns;
    rc->frame_rate[rc->held] = rate;
    rc->held++;
}

// The rate a frame is read at: the publisher's facts when it gives a rate, else what the labels have shown so far.
// LTC_RATE_UNKNOWN when neither tells; *drop_frame is the frame's drop-frame flag when the facts give it.
unsigned frame_rate_of(refclock *rc, const ltc_event *event, bool *drop_frame_known, bool *drop_frame)
{
    bool facts = (event->reserved[1] & LTC_FACTS_PRESENT) != 0;
    *drop_frame_known = facts;
    *drop_frame = facts && (event->reserved[1] & LTC_FACTS_DROP_FRAME) != 0;
    if (facts && event->reserved[0] != LTC_RATE_UNKNOWN)
        return event->reserved[0];
    if (rc->learnt_rate == TIMECODE_RATE_30_COUNT && facts)
        return *drop_frame ? LTC_RATE_29_97 : LTC_RATE_30;
    return rc->learnt_rate == TIMECODE_RATE_30_COUNT ? LTC_RATE_UNKNOWN : rc->learnt_rate;
}

void learn_rate(refclock *rc, uint32_t word)
{
    if (rc->have_prev) {
        const unsigned shown = timecode_rate_from_labels(rc->prev_word, word);
        // A second of 30 frames keeps a rate already told apart (30 or 29.97) and otherwise says "30 or 29.97".
        if (shown != LTC_RATE_UNKNOWN &&
            !(shown == TIMECODE_RATE_30_COUNT && (rc->learnt_rate == LTC_RATE_30 || rc->learnt_rate == LTC_RATE_29_97)))
            rc->learnt_rate = shown;
    }
    rc->prev_word = word;
    rc->have_prev = true;
}

// Logs, once per refclock, why frames at this rate give no samples. false when the rate is refused.
bool rate_usable(refclock *rc, unsigned rate, bool drop_frame_known, bool drop_frame)
{
    if (rate == LTC_RATE_29_97 && drop_frame_known && !drop_frame) {
        if (!(rc->logged & logged_no_drop_frame))
            log_print(1, "refclock: 29.97 fps timecode without drop-frame counting does not follow the time of day; "
                         "no samples for it");
        rc->logged |= logged_no_drop_frame;
        return false;
    }
    if (rate == LTC_RATE_30 && drop_frame) {
        if (!(rc->logged & logged_drop_frame_30))
            log_print(1, "refclock: 30 fps timecode with the drop-frame flag set is inconsistent; no samples for it");
        rc->logged |= logged_drop_frame_30;
        return false;
    }
    if (rc->rates & (1u << rate))
        return true;
    if (!(rc->logged & (1u << rate))) {
        if (rate == LTC_RATE_29_97)
            log_print(1, "refclock: 29.97 fps drop-frame timecode is not real time (its labels gain 3.6 ms an hour on the "
                         "clock); no samples for it unless --chrony-rates names 29.97");
        else
            log_print(1, "refclock: %s fps timecode is not among the trusted rates (--chrony-rates); no samples for it",
                      timecode_rate_name(rate));
    }
    rc->logged |= 1u << rate;
    return false;
}

void send_sample(refclock *rc, const refclock_sample *sample)
{
    const ssize_t n = sendto(rc->fd, sample, sizeof *sample, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const struct sockaddr *>(&rc->addr), rc->addr_len);
    const int err = n == static_cast<ssize_t>(sizeof *sample) ? 0 : n < 0 ? errno : EMSGSIZE;
    if (err == 0)
        rc->samples_sent++;
    if (err == rc->send_errno)
        return;
    if (err == 0)
        log_print(1, "refclock: chrony takes samples at %s", rc->addr.sun_path);
    else if (err == ENOENT || err == ECONNREFUSED)
        log_print(1, "refclock: chrony is not listening at %s (sendto: %s); samples are dropped until it is",
                  rc->addr.sun_path, std::strerror(err));
    else if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)
        log_print(1, "refclock: chrony's socket %s is full (sendto: %s); samples are dropped until it takes them again",
                  rc->addr.sun_path, std::strerror(err));
    else
        log_print(1, "refclock: sendto %s failed (%s); samples are dropped until it works", rc->addr.sun_path,
                  std::strerror(err));
    rc->send_errno = err;
}

void log_break(const refclock *rc, int verdict, uint32_t word, int64_t mono_ns, unsigned rate)
{
    const uint32_t prev = rc->words[rc->held - 1];
    if (verdict == REFCLOCK_IRREGULAR)
        log_print(1, "refclock: frames arrive irregularly (%.8X came %.3f ms after %.8X, %.3f ms expected); samples pause "
                     "until three consecutive frames agree",
                  word, static_cast<double>(mono_ns - rc->mono_ns[rc->held - 1]) / 1e6, prev,
                  static_cast<double>(timecode_frame_start_ns(1, rate)) / 1e6);
    else
        log_print(1, "refclock: timecode jumped from %.8X to %.8X; samples pause until three consecutive frames agree", prev,
                  word);
}

} // namespace

int refclock_create(refclock **out, const refclock_settings *settings)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    if (!settings) {
        log_print(1, "refclock: no settings");
        return -EINVAL;
    }
    const char *path = settings->sock_path;
    if (!path || !path[0]) {
        log_print(1, "refclock: no socket path for chrony's SOCK reference clock");
        return -EINVAL;
    }
    struct sockaddr_un addr;
    if (path[0] != '/' || std::strlen(path) >= sizeof addr.sun_path) {
        log_print(1, "refclock: socket path \"%s\" must be absolute and at most %d characters", path,
                  static_cast<int>(sizeof addr.sun_path) - 1);
        return -EINVAL;
    }
    if (!std::isfinite(settings->offset_s) || std::fabs(settings->offset_s) > s_per_day) {
        log_print(1, "refclock: offset %g s is not a number of seconds within one day", settings->offset_s);
        return -EINVAL;
    }
    if (settings->rates == 0 || (settings->rates & ~known_rates) != 0) {
        log_print(1, "refclock: trusted rates 0x%X name no known rate or an unknown one", settings->rates);
        return -EINVAL;
    }

    zone_rules *zone = nullptr;
    int r = zone_load(&zone, settings->zone, "refclock");
    if (r < 0)
        return r;
    auto *rc = new (std::nothrow) refclock{};
    if (rc == nullptr) {
        zone_destroy(&zone);
        return -ENOMEM;
    }
    rc->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (rc->fd < 0) {
        r = -errno;
        log_print(1, "refclock: socket(AF_UNIX, SOCK_DGRAM) failed (%s)", std::strerror(-r));
        zone_destroy(&zone);
        delete rc;
        return r;
    }
    rc->addr.sun_family = AF_UNIX;
    std::memcpy(rc->addr.sun_path, path, std::strlen(path) + 1);
    rc->addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(path) + 1);
    rc->zone = zone;
    rc->offset_ns = std::llround(settings->offset_s * 1e9);
    rc->rates = settings->rates;
    rc->send_errno = -1;

    char rates[32] = "";
    for (unsigned rate = LTC_RATE_24; rate <= LTC_RATE_30; rate++)
        if (rc->rates & (1u << rate))
            std::snprintf(rates + std::strlen(rates), sizeof rates - std::strlen(rates), "%s%s", rates[0] ? "," : "",
                          timecode_rate_name(rate));
    log_print(0, "refclock: samples for chrony go to %s: LTC time of day in %s, offset %+.6f s, trusted rates %s", path,
              settings->zone, settings->offset_s, rates);
    *out = rc;
    return 0;
}

void refclock_event(refclock *rc, const ltc_event *event)
{
    if (!rc || !event || event->time_us <= 0)
        return;
    learn_rate(rc, event->timecode);
    bool drop_frame_known = false, drop_frame = false;
    const unsigned rate = frame_rate_of(rc, event, &drop_frame_known, &drop_frame);
    if (rate == LTC_RATE_UNKNOWN || rate > LTC_RATE_30) {
        // Not yet told: keep nothing, the labels teach the rate within a second (a minute for 30 against 29.97).
        forget_frames(rc);
        rc->sending = false;
        return;
    }
    if (!rate_usable(rc, rate, drop_frame_known, drop_frame)) {
        forget_frames(rc);
        rc->sending = false;
        return;
    }

    // A break between the newest frame held and this one: a jump is logged once per loss of agreement.
    if (rc->held > 0) {
        const int verdict = rc->frame_rate[rc->held - 1] != rate
                          ? REFCLOCK_JUMP
                          : refclock_in_step(rc->words[rc->held - 1], rc->mono_ns[rc->held - 1], event->timecode,
                                             event->mono_ns, rate);
        if (verdict != REFCLOCK_AGREE) {
            if (rc->sending)
                log_break(rc, verdict, event->timecode, event->mono_ns, rate);
            rc->sending = false;
            forget_frames(rc);
            // A new source may run at another rate: what the labels taught is learnt again from its labels.
            if (verdict == REFCLOCK_JUMP)
                rc->learnt_rate = LTC_RATE_UNKNOWN;
        }
    }
    int64_t frame = 0;
    if (timecode_frame_of_day(event->timecode, rate, &frame) != 0) {
        forget_frames(rc);
        rc->sending = false;
        return;
    }
    remember_frame(rc, event->timecode, event->mono_ns, rate);
    if (rc->held < 3 || refclock_agree(rc->words, rc->mono_ns, rate) != REFCLOCK_AGREE)
        return;

    // The time of day when this frame's last bit arrived: its label plus one frame, plus the fixed offset.
    const int64_t tod = timecode_frame_start_ns(frame + 1, rate) + rc->offset_ns;
    const int64_t system_ns = event->time_us * 1000;
    int64_t true_ns = 0;
    if (refclock_place_day(tod, system_ns, rc->zone, &true_ns) != 0) {
        if (!(rc->logged & logged_dst_gap))
            log_print(1, "refclock: %.8X names a local time that does not exist that day (a daylight-saving gap); no "
                         "samples for such labels",
                      event->timecode);
        rc->logged |= logged_dst_gap;
        rc->sending = false;
        return;
    }
    rc->logged &= ~logged_dst_gap;
    if (!rc->sending)
        log_print(1, "refclock: three consecutive frames agree at %.8X (%s fps); samples %s", event->timecode,
                  timecode_rate_name(rate), rc->ever_sent ? "resume" : "start");
    rc->sending = true;
    rc->ever_sent = true;

    refclock_sample sample;
    refclock_sample_fill(&sample, event->time_us, true_ns - system_ns);
    send_sample(rc, &sample);
}

void refclock_offline(refclock *rc)
{
    if (!rc)
        return;
    forget_frames(rc);
    rc->sending = false;
    rc->have_prev = false;
    rc->learnt_rate = LTC_RATE_UNKNOWN;
}

int refclock_destroy(refclock **handle)
{
    if (!handle)
        return -EINVAL;
    refclock *rc = *handle;
    *handle = nullptr;
    if (!rc)
        return 0;
    close(rc->fd);
    zone_destroy(&rc->zone);
    delete rc;
    return 0;
}

void refclock_sample_fill(refclock_sample *sample, int64_t time_us, int64_t offset_ns)
{
    using namespace std::chrono;
    const microseconds stamp(time_us);
    const seconds whole = floor<seconds>(stamp);
    *sample = refclock_sample{};
    sample->tv.tv_sec = static_cast<time_t>(whole.count());
    sample->tv.tv_usec = static_cast<suseconds_t>((stamp - whole).count());
    sample->offset = static_cast<double>(offset_ns) / 1e9;
    sample->magic = REFCLOCK_SOCK_MAGIC;
}

uint64_t refclock_samples_sent(const refclock *rc)
{
    return rc != nullptr ? rc->samples_sent : 0;
}
