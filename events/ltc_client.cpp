// The client library: opening the event channel without creating it, events one by one in order, the newest events, the
// timecode at an instant, and reopening after the segment was removed.
#include "ltc_client.h"
#include "ltc_events_private.h"
#include "platform.h"
#include "timecode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

struct ltc_client {
    char path[4096];
    ltc_events *seg;       // the current mapping
    ltc_attachment *att;   // its record (null for a mapping this library did not make)
    bool removed;          // seg was removed; the new segment is opened as soon as it exists
    int64_t reopen_at_ns;  // CLOCK_MONOTONIC: the next look for the new segment, no sooner
    int reopen_rc;         // what the last look found (-ENXIO while the new segment does not exist yet)
    bool placed;           // `place` holds the entry after which the next event comes
    bool place_damaged;    // place was taken from a damaged ring: nothing is new before entry 0's push number changes
    ltc_event place;       // that entry, push number included: the last event returned or refused, or the newest at
                           // open or when the ring was found damaged
    int64_t returned_mono; // mono_ns of the last event returned (of the newest at open, when plausible): every event
                           // returned is later, so none is ever returned twice
    ltc_client_stats stats;
    const ltc_health *health; // the companion segment with the health record, attached at the first ltc_client_health
};

namespace {

constexpr int ring_size = 128;
constexpr int64_t reopen_step_ns = 20000000; // how often a reader looks for the new segment after a removal
// How far ahead of this reader's clocks a stamp may lie and still count as taken: the publisher reads the same clocks, so
// only a step of the wall clock puts a true stamp ahead.
constexpr int64_t stamp_tolerance_ns = 1000000000;
// The rates LTC can be played at, in frames a second: from half of 24 to twice 30, the decoder's range.
constexpr double slowest_fps = 12;
constexpr double fastest_fps = 60;
// A health record not updated for this long is stale (its publisher stopped); the companion segment is then looked up again.
constexpr int64_t health_stale_ns = 3000000000LL;

// The microseconds left until deadline_ns, clamped to what a wait takes; -1 for no deadline stays "a long time".
int32_t left_us(int64_t deadline_ns)
{
    if (deadline_ns < 0)
        return 1000000000;
    const int64_t left = (deadline_ns - platform_real_ns()) / 1000;
    return left <= 0 ? 0 : left > 1000000000 ? 1000000000 : static_cast<int32_t>(left);
}

bool written(const ltc_event &e)
{
    return e.time_us != 0 || LTC_EVENT_SEQ(&e) != 0;
}

bool same(const ltc_event &a, const ltc_event &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether mono_ns can be the raw-clock stamp of a pushed event: after boot, and not later than now_raw (with tolerance).
bool plausible_mono(int64_t mono_ns, int64_t now_raw)
{
    return mono_ns > 0 && mono_ns <= now_raw + stamp_tolerance_ns;
}

// Whether an event's stamps can be those of a frame pushed since this machine started: a wall-clock stamp after the
// epoch and the boot and not ahead of now, a raw-clock stamp as plausible_mono (each with the tolerance). Then the
// arithmetic on them cannot overflow.
bool plausible_stamps(const ltc_event &e)
{
    const int64_t now_us = time_now_us();
    const int64_t tolerance_us = stamp_tolerance_ns / 1000;
    return e.time_us > 0 && e.time_us <= now_us + tolerance_us &&
           now_us - e.time_us <= platform_boot_ns() / 1000 + tolerance_us && plausible_mono(e.mono_ns, time_mono_ns());
}

// Stands the reader after the newest entry, which is not returned: at open, or when the ring first copies after a jam.
void place_at_newest(ltc_client *c, const ltc_event &newest)
{
    c->place = newest;
    c->placed = true;
    c->place_damaged = false;
    c->returned_mono = plausible_mono(newest.mono_ns, time_mono_ns()) ? newest.mono_ns : 0;
}

int make_client(const char *path, ltc_events *seg, ltc_client **out)
{
    if (std::strlen(path) >= sizeof(ltc_client::path))
        return -ENAMETOOLONG;
    auto *c = new (std::nothrow) ltc_client();
    if (c == nullptr)
        return -ENOMEM;
    std::memcpy(c->path, path, std::strlen(path) + 1);
    c->seg = seg;
    c->att = ltc_attach_find(seg);
    c->stats.read_only = c->att != nullptr && c->att->read_only;
    // The place: after the newest event now. A jammed segment leaves it open until the first good copy.
    ltc_event newest;
    if (ltc_events_read_at(c->att, seg, &newest, 1) == 0)
        place_at_newest(c, newest);
    *out = c;
    return 0;
}

// Opens the segment made after the removal of c's, when it exists. 0 when open, -ENXIO while it does not exist yet.
int reopen(ltc_client *c)
{
    ltc_events *fresh = nullptr;
    const int rc = ltc_client_events_attach(c->path, &fresh);
    if (rc != 0)
        return rc == -ENOENT ? -ENXIO : rc; // a key file being made anew counts as not there yet
    ltc_client_events_unmap(c->seg);
    c->seg = fresh;
    c->att = ltc_attach_find(fresh);
    c->removed = false;
    c->stats.read_only = c->att != nullptr && c->att->read_only;
    c->stats.reopened++;
    // Every event of the new segment is new to this reader: its place is before the first. The raw clock runs on, so
    // the stamps of the new segment's events are later than those returned from the old one.
    c->place = ltc_event{};
    c->placed = true;
    c->place_damaged = false;
    return 0;
}

// Looks whether c's segment was removed, and opens the new one if it exists.
void follow_removal(ltc_client *c)
{
    if (!c->removed && ltc_events_check_at(c->att) == -EIDRM)
        c->removed = true;
    if (c->removed)
        reopen(c);
}

// What a copy of the ring holds for a reader: nothing new; the next event (ring[pick], after `lost` events it can no
// longer get); the next entry, refused for its stamp; or a ring that does not tell.
enum class step { none, next, refused, damaged };
struct verdict {
    step what;
    int pick;
    uint64_t lost;
};

// How many entries, from the newest on, carry the push numbers a consistent ring must carry: the newest's number, and two
// less for each step older. Entries never written carry 0, which ends the run except where the ring's first push left one.
int consistent_run(const ltc_event *ring)
{
    const uint16_t newest = LTC_EVENT_SEQ(&ring[0]);
    int run = 1;
    while (run < ring_size && LTC_EVENT_SEQ(&ring[run]) == static_cast<uint16_t>(newest - 2 * run))
        ++run;
    return run;
}

// Reads the ring for c. An event is returned only when the push numbers lead to it from c's place and it is later (on
// the raw clock) than the last event returned; so no event is returned twice, and none that was not pushed after the
// reader's place, whatever a writer left in the ring.
verdict judge(const ltc_client &c, const ltc_event *ring)
{
    const int64_t now_raw = time_mono_ns();
    auto fresh = [&](const ltc_event &e) { return plausible_mono(e.mono_ns, now_raw) && e.mono_ns > c.returned_mono; };
    const int behind = static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[0]) - LTC_EVENT_SEQ(&c.place)) / 2;
    if (behind == 0 && (c.place_damaged || same(ring[0], c.place)))
        return {step::none, 0, 0};
    const int run = consistent_run(ring);
    if (behind > 0 && behind < run && same(ring[behind], c.place)) {
        // The reader's place is still in the ring, and the entries up to the newest follow it.
        const int pick = behind - 1;
        return {fresh(ring[pick]) ? step::next : step::refused, pick, 0};
    }
    // The place is gone: the reader fell further behind than the ring holds (or so far that the numbers went round), or
    // the ring was written over. Only a ring consistent throughout tells: its oldest entry later than every event
    // returned comes next.
    if (run < ring_size)
        return {step::damaged, 0, 0};
    for (int k = ring_size - 1; k >= 0; --k)
        if (fresh(ring[k])) {
            const uint64_t gone = behind >= ring_size ? behind - ring_size : 32768 + behind - ring_size;
            return {step::next, k, gone + static_cast<uint64_t>(ring_size - 1 - k)};
        }
    return {step::damaged, 0, 0};
}

} // namespace

int ltc_client_timecode_add(uint32_t timecode, int64_t frames, int fps_nominal, int drop_frame, uint32_t *out)
{
    const unsigned rate = timecode_rate_of(fps_nominal, drop_frame);
    if (rate == LTC_RATE_UNKNOWN)
        return -EINVAL;
    return timecode_add(timecode, frames, rate, out);
}

int ltc_client_format(uint32_t timecode, int drop_frame, char *buf, size_t size)
{
    return timecode_format(timecode, drop_frame, buf, size);
}

void ltc_client_facts_of(const ltc_event *e, ltc_client_facts *out)
{
    if (out == nullptr)
        return;
    *out = ltc_client_facts{0, LTC_RATE_UNKNOWN, 0, 1, 0, 0, 0};
    if (e == nullptr || (e->reserved[1] & LTC_FACTS_PRESENT) == 0)
        return;
    const uint8_t flags = e->reserved[1];
    out->present = 1;
    const bool known = timecode_rate_fraction(e->reserved[0], &out->fps_num, &out->fps_den) == 0;
    out->rate_code = known ? e->reserved[0] : LTC_RATE_UNKNOWN;
    out->drop_frame = (flags & LTC_FACTS_DROP_FRAME) != 0;
    out->color_frame = (flags & LTC_FACTS_COLOR_FRAME) != 0;
    out->reverse = (flags & LTC_FACTS_REVERSE) != 0;
}

int ltc_client_open(const char *path, ltc_client **out)
{
    if (path == nullptr || out == nullptr)
        return -EINVAL;
    *out = nullptr;
    ltc_events *seg = nullptr;
    int rc = ltc_client_events_attach(path, &seg);
    if (rc != 0)
        return rc;
    rc = make_client(path, seg, out);
    if (rc != 0)
        ltc_client_events_unmap(seg);
    return rc;
}

int ltc_client_adopt(const char *path, ltc_events *seg, ltc_client **out)
{
    if (path == nullptr || seg == nullptr || out == nullptr)
        return -EINVAL;
    *out = nullptr;
    return make_client(path, seg, out);
}

void ltc_client_close(ltc_client **handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    ltc_client *c = *handle;
    *handle = nullptr;
    ltc_client_events_unmap(c->seg);
    if (c->health != nullptr)
        ltc_health_detach(c->health);
    delete c;
}

int ltc_client_health(ltc_client *c, ltc_health *out)
{
    if (c == nullptr || out == nullptr)
        return -EINVAL;
    int rc = -ENXIO;
    for (int look = 0; look < 2; ++look) {
        if (c->health == nullptr && (rc = ltc_health_attach(c->path, &c->health)) != 0) {
            c->health = nullptr;
            return rc == -ENOENT ? -ENXIO : rc;
        }
        rc = ltc_health_read(c->health, out);
        const bool stale = rc == 0 && time_mono_ns() - out->updated_mono_ns > health_stale_ns;
        if (rc != -ENODATA && !stale)
            return rc;
        // Nothing written, or nothing new for a while: a publisher that started since may have made the segment afresh.
        if (look == 0) {
            ltc_health_detach(c->health);
            c->health = nullptr;
        } else if (stale) {
            rc = -ESTALE;
        }
    }
    return rc;
}

int ltc_client_next(ltc_client *c, ltc_event *out, int32_t timeout_us)
{
    if (c == nullptr || out == nullptr)
        return -EINVAL;
    const int64_t deadline_ns = timeout_us < 0 ? -1 : platform_real_ns() + static_cast<int64_t>(timeout_us) * 1000;
    ltc_event ring[ring_size];
    for (;;) {
        int rc = ltc_events_read_at(c->att, c->seg, ring, ring_size);
        if (rc == 0) {
            if (!c->placed)
                place_at_newest(c, ring[0]);
            const verdict v = judge(*c, ring);
            if (v.what == step::next) {
                c->place = ring[v.pick];
                c->place_damaged = false;
                c->returned_mono = ring[v.pick].mono_ns;
                c->stats.lost += v.lost;
                c->stats.delivered++;
                *out = ring[v.pick];
                return 0;
            }
            if (v.what == step::refused) {
                c->place = ring[v.pick]; // passed over: the reader goes on after it
                c->place_damaged = false;
                return -EBADMSG;
            }
            if (v.what == step::damaged) {
                // Reported once; then the reader stands after the newest entry and sleeps until the next push.
                c->place = ring[0];
                c->place_damaged = true;
                return -EBADMSG;
            }
        } else if (rc != -EBUSY) {
            return rc;
        }
        // Nothing new: sleep until the next push, or follow the segment's removal.
        const int32_t wait_us = left_us(deadline_ns);
        if (c->removed) {
            const int64_t now = platform_mono_ns();
            if (now >= c->reopen_at_ns) {
                c->reopen_at_ns = now + reopen_step_ns;
                c->reopen_rc = reopen(c);
                if (c->reopen_rc == 0)
                    continue;
            }
            if (wait_us == 0)
                return c->reopen_rc < 0 && c->reopen_rc != -ENXIO ? c->reopen_rc : -ETIMEDOUT;
            const int64_t step_ns = std::min<int64_t>(static_cast<int64_t>(wait_us) * 1000, c->reopen_at_ns - now);
            timespec pause{static_cast<time_t>(step_ns / 1000000000), static_cast<long>(step_ns % 1000000000)};
            if (step_ns > 0 && nanosleep(&pause, nullptr) != 0 && errno == EINTR)
                return -EINTR;
            continue;
        }
        if (wait_us == 0)
            return rc == -EBUSY ? -EBUSY : -ETIMEDOUT;
        const uint16_t seen = rc == 0 ? LTC_EVENT_SEQ(&ring[0]) : static_cast<uint16_t>(LTC_EVENT_SEQ(&c->place) | 1);
        rc = ltc_events_sleep_at(c->att, c->seg, seen, wait_us);
        if (rc == -EIDRM)
            c->removed = true;
        else if (rc != 0 && rc != -ETIMEDOUT)
            return rc; // a signal, or a failed futex call
        // On a push, the removal, or the deadline: look at the ring again, which also ends the call at the deadline.
    }
}

int ltc_client_newest(ltc_client *c, ltc_event *out, int n)
{
    if (c == nullptr || out == nullptr || n < 1 || n > ring_size)
        return -EINVAL;
    follow_removal(c);
    const int rc = ltc_events_read_at(c->att, c->seg, out, n);
    if (rc != 0)
        return rc;
    int count = 0;
    while (count < n && written(out[count]))
        ++count;
    return count;
}

int ltc_client_timecode_at(ltc_client *c, int64_t time_us, ltc_client_time *out)
{
    if (c == nullptr || out == nullptr || time_us < 0)
        return -EINVAL;
    ltc_event ring[ring_size];
    const int count = ltc_client_newest(c, ring, ring_size);
    if (count < 0)
        return count;
    if (count == 0)
        return -ENODATA;
    int base = 0;
    while (base < count - 1 && ring[base].time_us > time_us)
        ++base;
    const ltc_event &e = ring[base];
    if (!plausible_stamps(e))
        return -EBADMSG;
    ltc_client_facts facts;
    ltc_client_facts_of(&e, &facts);

    double fps = 0;
    int labels = 0;
    if (facts.rate_code != LTC_RATE_UNKNOWN) {
        fps = static_cast<double>(facts.fps_num) / facts.fps_den;
        labels = timecode_labels_per_second(facts.rate_code);
    } else {
        // The mean interval of the run of consecutive pushes around the event, up to 32 of them, on the raw monotonic clock;
        // the run ends at a raw stamp that cannot be one.
        const int64_t now_raw = time_mono_ns();
        int newer = base, older = base;
        while (newer > 0 && base - newer < 16 &&
               LTC_EVENT_SEQ(&ring[newer - 1]) == static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[newer]) + 2) &&
               plausible_mono(ring[newer - 1].mono_ns, now_raw))
            --newer;
        while (older < count - 1 && older - newer < 32 &&
               LTC_EVENT_SEQ(&ring[older + 1]) == static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[older]) - 2) &&
               plausible_mono(ring[older + 1].mono_ns, now_raw))
            ++older;
        if (older == newer)
            return -ENODATA;
        const int64_t span_ns = ring[newer].mono_ns - ring[older].mono_ns;
        fps = span_ns > 0 ? (older - newer) * 1e9 / static_cast<double>(span_ns) : 0;
        if (fps < slowest_fps || fps > fastest_fps)
            return -EBADMSG;
        labels = fps < 24.5 ? 24 : fps < 27.5 ? 25 : 30;
    }
    const int drop = facts.drop_frame && labels == 30;
    const int direction = facts.reverse ? -1 : 1;
    // At the stamp the labelled frame has just ended: the next one is under way.
    const int64_t age_us = time_us - e.time_us; // neither is negative: no overflow
    const double frames = static_cast<double>(age_us) * fps / 1e6;
    const double whole = std::floor(frames);
    uint32_t word = 0;
    const unsigned counting = timecode_rate_of(labels, drop);
    const int rc = timecode_add(e.timecode, direction * (1 + static_cast<int64_t>(whole)), counting, &word);
    if (rc != 0)
        return rc;
    out->timecode = word;
    out->frame_phase = frames - whole;
    out->drop_frame = drop;
    out->reverse = facts.reverse;
    out->fps = fps;
    out->rate_from_facts = facts.rate_code != LTC_RATE_UNKNOWN;
    out->event_time_us = e.time_us;
    out->age_us = age_us;
    return 0;
}

int ltc_client_format_stamp(int64_t time_us, char *buf, size_t size)
{
    if (buf == nullptr || size < 27)
        return -EINVAL;
    buf[0] = '\0';
    const time_t seconds = static_cast<time_t>(time_us / 1000000);
    struct tm local{};
    if (time_us < 0 || localtime_r(&seconds, &local) == nullptr || local.tm_year > 9999 - 1900)
        return -ERANGE;
    char date[24];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    return std::snprintf(buf, size, "%s.%06d", date, static_cast<int>(time_us % 1000000));
}

int ltc_client_stats_of(const ltc_client *c, ltc_client_stats *out)
{
    if (c == nullptr || out == nullptr)
        return -EINVAL;
    *out = c->stats;
    return 0;
}

const char *ltc_client_strerror(int rc)
{
    switch (rc) {
    case 0: return "success";
    case -ENOENT: return "the path does not exist (give the path that ambreld takes with --share)";
    case -ENXIO: return "no event channel exists for this path yet (is ambreld running with this --share path?)";
    case -EACCES: return "this user may not read the event channel (see ambreld --share-mode and --share-group)";
    case -ETIMEDOUT: return "no event within the timeout";
    case -EINTR: return "interrupted by a signal";
    case -EBUSY: return "the event channel is jammed: a push under way did not finish";
    case -EIDRM: return "the event channel was removed";
    case -ENODATA: return "not enough events yet to tell the timecode";
    case -EBADMSG: return "the event channel holds damaged events (push numbers out of order, a word that is no timecode, "
                          "or stamps or a rate that cannot be)";
    case -EINVAL: return "invalid argument";
    case -ENOMEM: return "out of memory";
    case -EMFILE: return "too many event channels open in this process";
    case -ENAMETOOLONG: return "the path is too long";
    case -ESTALE: return "the health record has not been updated for more than 3 s (is ambreld running?)";
    default: return "unexpected error (a negated errno value)";
    }
}
