// When to ask a sound card where its stream stands: just before the position's next step, until it moves.
#include "audio_probe.h"

#include <errno.h>
#include <stddef.h>

namespace {

const int64_t probe_min_step = 8;          // frames; a finer step bounds both sides with every report already
const int64_t probe_guard_ns = 20000;      // the asking starts this long before the earliest moment the step may come
const int64_t probe_open_ns = 5000000;     // ... but no more than this long before the latest
const int64_t probe_first_ns = 200000;     // the first step, timed from the start: this far either side, and 1000 ppm
const int64_t probe_longest_ns = 5000000;  // no probe asks for longer, and the next waits ten times as long as one did
const int64_t probe_start_ns = 2000000;    // right after the start the card is asked until it moves, this long at most
const int64_t probe_settled_ns = 20000;
const int64_t probe_learning_ns = 20000000LL;
const int64_t probe_spacing_ns = 100000000LL;
const int64_t probe_near_ns = 1000000;     // the last wait before a probe is this short
// How late the waits end is learnt by moving the figure up by nine of these steps after a later wait and down by one after an
// earlier one: it settles where nine in ten end earlier.
const int64_t probe_late_step_ns = 2000;
const int64_t probe_late_first_ns = 100000;
const int64_t probe_late_max_ns = 1000000;

// The earliest and the latest moment at which the stream may pass position: from the bounds learnt so far, or, before any,
// from the stream's start at the nominal rate.
void step_window(const audio_probe *p, const audio_clock *c, int64_t position, int64_t *earliest, int64_t *latest)
{
    if (audio_clock_span(c, (double)position, earliest, latest) == 0) {
        // A report is late by its wake-up's delay, which is short as a rule; a bound from below can be a whole step early.
        // Where they leave a wide window, the step comes near its end.
        if (*earliest < *latest - probe_open_ns)
            *earliest = *latest - probe_open_ns;
        return;
    }
    const double since = (double)position * 1e9 / p->rate;
    const int64_t open = (int64_t)(1e-3 * since) + probe_first_ns;
    *earliest = p->started_ns + (int64_t)since - open;
    *latest = p->started_ns + (int64_t)since + open;
}

// The step the reported position moves by: learnt from the reports, or, while nothing has moved yet, a period (a card that
// moves by periods moves first at the first period's end).
int64_t position_step(const audio_probe *p, const audio_clock *c)
{
    const int64_t step = audio_clock_granule(c);
    return step > 0 ? step : p->period;
}

// How long after a probe the next may come: soon while the stream is young or the next step's moment is still open by more
// than probe_settled_ns.
int64_t spacing(const audio_probe *p, const audio_clock *c, int64_t newest)
{
    int64_t earliest, latest;
    if (newest < (int64_t)p->rate ||
        audio_clock_span(c, (double)(newest + position_step(p, c)), &earliest, &latest) < 0 || earliest == INT64_MIN ||
        latest - earliest > probe_settled_ns)
        return probe_learning_ns;
    return probe_spacing_ns;
}

// Plans the next probe, for the first step after the newest report that may still come after both now and the next probe
// allowed: its wait ends so that the asking starts just before the earliest moment that step may come, and the asking stops
// after the latest. False when no probe is wanted.
bool plan(audio_probe *p, const audio_clock *c, int64_t newest, int64_t now)
{
    const int64_t step = position_step(p, c);
    if (step < probe_min_step)
        return false;
    // The asking starts probe_guard_ns before the earliest moment, and the wait before it ends earlier by its lateness.
    const int64_t lead = probe_guard_ns + p->late_ns;
    const int64_t not_before = (now > p->next_ns ? now : p->next_ns) + lead;
    const double step_ns = (double)step * 1e9 / p->rate;
    int64_t target = newest + step, earliest, latest;
    step_window(p, c, target, &earliest, &latest);
    if (earliest < not_before) {
        target += step * (1 + (int64_t)((double)(not_before - earliest) / step_ns));
        step_window(p, c, target, &earliest, &latest);
    }
    p->target = target;
    p->wake_ns = earliest - lead > now ? earliest - lead : 0;
    const int64_t until = latest + probe_guard_ns, longest = earliest - probe_guard_ns + probe_longest_ns;
    p->until_ns = until < longest ? until : longest;
    return true;
}

} // namespace

int audio_probe_init(audio_probe *p, int64_t (*clock_ns)(void))
{
    if (!p || !clock_ns)
        return -EINVAL;
    *p = audio_probe{};
    p->clock_ns = clock_ns;
    p->late_ns = probe_late_first_ns;
    return 0;
}

int audio_probe_stream(audio_probe *p, unsigned rate, int64_t period, int64_t started_ns)
{
    if (!p || rate < 1 || period < 1)
        return -EINVAL;
    p->rate = rate;
    p->period = period;
    p->started_ns = started_ns;
    p->next_ns = 0;
    p->wake_ns = 0;
    p->until_ns = p->clock_ns() + probe_start_ns;
    p->target = INT64_MAX;
    p->planned = 1;
    return 0;
}

int64_t audio_probe_wait(audio_probe *p, const audio_clock *c, int64_t newest, int64_t now, int64_t longest_ns,
                         int *probe_after)
{
    // The probe right after a stream's start stands until it has run.
    if (!(p->planned && p->target == INT64_MAX))
        p->planned = plan(p, c, newest, now);
    *probe_after = p->planned;
    if (!p->planned)
        return longest_ns;
    int64_t wait = p->wake_ns ? p->wake_ns - now : 0;
    if (wait > longest_ns) {
        *probe_after = 0;
        return longest_ns;
    }
    if (wait > 2 * probe_near_ns) {
        *probe_after = 0;
        return wait - probe_near_ns;
    }
    return wait > 0 ? wait : 0;
}

int audio_probe_due(const audio_probe *p, int64_t now)
{
    return p->planned && (p->wake_ns == 0 || now >= p->wake_ns);
}

int audio_probe_run(audio_probe *p, const audio_clock *c, audio_probe_ask ask, void *context)
{
    if (p->wake_ns != 0) {
        const int64_t late = p->clock_ns() - p->wake_ns;
        const int64_t learnt = p->late_ns + (late > p->late_ns ? 9 * probe_late_step_ns : -probe_late_step_ns);
        p->late_ns = learnt < 0 ? 0 : learnt > probe_late_max_ns ? probe_late_max_ns : learnt;
    }
    p->planned = 0;
    const int64_t began = p->clock_ns();
    int64_t first = 0, position = 0;
    int r = ask(context, &first);
    position = first;
    if (first < p->target)
        while (r == 0 && position == first && p->clock_ns() < p->until_ns)
            r = ask(context, &position);
    if (r != 0)
        return r;
    const int64_t now = p->clock_ns(), space = spacing(p, c, position);
    p->next_ns = now + (space > 10 * (now - began) ? space : 10 * (now - began));
    return 0;
}
