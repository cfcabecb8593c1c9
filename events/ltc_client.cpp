// The client library: opening the event channel without creating it, events one by one in order, the newest events, the
// timecode at an instant, and reopening after the segment was removed.
#include "ltc_client.h"
#include "ltc_events_private.h"
#include "platform.h"
#include "timecode.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

struct ltc_client {
    char path[4096];
    ltc_events *seg;     // the current mapping
    ltc_attachment *att; // its record (null for a mapping this library did not make)
    bool removed;        // seg was removed; the new segment is opened as soon as it exists
    bool placed;         // last holds the event before the next one to return
    ltc_event last;      // the last event returned (or the newest at open), push number included
    ltc_client_stats stats;
};

namespace {

constexpr int ring_size = 128;
constexpr int64_t reopen_step_ns = 20000000; // how often a reader looks for the new segment after a removal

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
    c->placed = ltc_events_read_at(c->att, seg, &c->last, 1) == 0;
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
    // Every event of the new segment is new to this reader: its place is before the first.
    c->last = ltc_event{};
    c->placed = true;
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
    delete c;
}

int ltc_client_next(ltc_client *c, ltc_event *out, int32_t timeout_us)
{
    if (c == nullptr || out == nullptr)
        return -EINVAL;
    const int64_t deadline_ns = timeout_us < 0 ? -1 : platform_real_ns() + static_cast<int64_t>(timeout_us) * 1000;
    ltc_event ring[ring_size];
    for (;;) {
        int rc = ltc_events_read_at(c->att, c->seg, ring, ring_size);
        if (rc == 0 && !c->placed) {
            c->last = ring[0];
            c->placed = true;
        }
        if (rc == 0) {
            const uint16_t newest = LTC_EVENT_SEQ(&ring[0]);
            const int behind = static_cast<uint16_t>(newest - LTC_EVENT_SEQ(&c->last)) / 2;
            if (behind == 0 && std::memcmp(&ring[0], &c->last, sizeof c->last) != 0) {
                // The same number on another event: 32768 pushes went by unread.
                c->stats.lost += 32768 - ring_size;
                c->last = ring[ring_size - 1];
                *out = ring[ring_size - 1];
                c->stats.delivered++;
                return 0;
            }
            if (behind > 0) {
                // ring[behind] is the last event returned, when the ring still holds it.
                int pick = behind - 1;
                if (behind > ring_size) {
                    pick = ring_size - 1; // fell behind further than the ring holds: go on from the oldest still there
                    c->stats.lost += static_cast<uint64_t>(behind - ring_size);
                } else if (behind < ring_size && std::memcmp(&ring[behind], &c->last, sizeof c->last) != 0) {
                    pick = ring_size - 1; // the numbers went round: 32768 pushes or more went by unread
                    c->stats.lost += static_cast<uint64_t>(32768 + behind - ring_size);
                }
                c->last = ring[pick];
                *out = ring[pick];
                c->stats.delivered++;
                return 0;
            }
        } else if (rc != -EBUSY) {
            return rc;
        }
        // Nothing new: sleep until the next push, or follow the segment's removal.
        const int32_t wait_us = left_us(deadline_ns);
        if (c->removed) {
            rc = reopen(c);
            if (rc == 0)
                continue;
            if (rc != -ENXIO)
                return rc;
            if (wait_us == 0)
                return -ETIMEDOUT;
            const int64_t step_us = wait_us < reopen_step_ns / 1000 ? wait_us : reopen_step_ns / 1000;
            timespec pause{0, static_cast<long>(step_us * 1000)};
            if (nanosleep(&pause, nullptr) != 0 && errno == EINTR)
                return -EINTR;
            continue;
        }
        if (wait_us == 0)
            return rc == -EBUSY ? -EBUSY : -ETIMEDOUT;
        const uint16_t seen = rc == 0 ? LTC_EVENT_SEQ(&ring[0]) : static_cast<uint16_t>(LTC_EVENT_SEQ(&c->last) | 1);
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
    if (c == nullptr || out == nullptr)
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
    ltc_client_facts facts;
    ltc_client_facts_of(&e, &facts);

    double fps = 0;
    int labels = 0;
    if (facts.rate_code != LTC_RATE_UNKNOWN) {
        fps = static_cast<double>(facts.fps_num) / facts.fps_den;
        labels = timecode_labels_per_second(facts.rate_code);
    } else {
        // The mean interval of the run of consecutive pushes around the event, up to 32 of them, on the raw monotonic clock.
        int newer = base, older = base;
        while (newer > 0 && base - newer < 16 &&
               LTC_EVENT_SEQ(&ring[newer - 1]) == static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[newer]) + 2))
            --newer;
        while (older < count - 1 && older - newer < 32 &&
               LTC_EVENT_SEQ(&ring[older + 1]) == static_cast<uint16_t>(LTC_EVENT_SEQ(&ring[older]) - 2))
            ++older;
        const int64_t span_ns = ring[newer].mono_ns - ring[older].mono_ns;
        if (older == newer || span_ns <= 0)
            return -ENODATA;
        fps = (older - newer) * 1e9 / static_cast<double>(span_ns);
        labels = fps < 24.5 ? 24 : fps < 27.5 ? 25 : 30;
    }
    const int drop = facts.drop_frame && labels == 30;
    const int direction = facts.reverse ? -1 : 1;
    // At the stamp the labelled frame has just ended: the next one is under way.
    const double frames = static_cast<double>(time_us - e.time_us) * fps / 1e6;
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
    out->age_us = time_us - e.time_us;
    return 0;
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
    case -EBADMSG: return "the event does not hold a valid timecode";
    case -EINVAL: return "invalid argument";
    case -ENOMEM: return "out of memory";
    case -EMFILE: return "too many event channels open in this process";
    case -ENAMETOOLONG: return "the path is too long";
    default: return "unexpected error (a negated errno value)";
    }
}
