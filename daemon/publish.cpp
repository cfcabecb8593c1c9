// The publishing backlog: events queued in order and pushed whenever the segment's mutex is free.
#include "publish.h"
#include "platform.h"

#include <errno.h>
#include <string.h>

namespace {

const int busy_spins = 64; // tries on a busy mutex before the event waits for the next flush: some 10 to 50 us

} // namespace

void publish_init(publish_backlog *b)
{
    if (b)
        memset(b, 0, sizeof *b);
}

int publish_add(publish_backlog *b, const ltc_event *event)
{
    return publish_add_tagged(b, event, 0);
}

int publish_add_tagged(publish_backlog *b, const ltc_event *event, uint32_t tag)
{
    if (!b || !event)
        return -EINVAL;
    int r = 0;
    if (b->count == PUBLISH_BACKLOG_MAX) {
        b->head = (b->head + 1) % PUBLISH_BACKLOG_MAX;
        b->count--;
        b->dropped++;
        r = -ENOBUFS;
    }
    b->events[(b->head + b->count) % PUBLISH_BACKLOG_MAX] = *event;
    b->tags[(b->head + b->count) % PUBLISH_BACKLOG_MAX] = tag;
    b->count++;
    return r;
}

int publish_flush(publish_backlog *b, ltc_events *seg, int64_t now_ns)
{
    if (!b)
        return -EINVAL;
    while (b->count > 0) {
        if (!seg)
            return -ENODEV;
        int r = ltc_client_events_try_push(seg, &b->events[b->head]);
        // A reader that copies under the mutex (as readers of the segment's original protocol do) holds it a microsecond
        // or so: a few short spins catch its end, still without ever sleeping, where giving up at once would hold the
        // event back for a whole period.
        for (int spin = 0; r == -EBUSY && spin < busy_spins; spin++) {
            for (int i = 0; i < 32; i++)
                platform_cpu_relax();
            r = ltc_client_events_try_push(seg, &b->events[b->head]);
        }
        if (r == -EBUSY) {
            if (b->blocked_since == 0)
                b->blocked_since = now_ns ? now_ns : 1;
            return r;
        }
        if (r < 0)
            return r;
        if (b->on_pushed)
            b->on_pushed(b->on_pushed_user, &b->events[b->head], LTC_EVENT_SEQ(&seg->ring[0]), b->tags[b->head]);
        b->head = (b->head + 1) % PUBLISH_BACKLOG_MAX;
        b->count--;
        b->blocked_since = 0;
    }
    b->blocked_since = 0;
    return 0;
}
