// The system clock against CLOCK_MONOTONIC_RAW: its offset carried along its slew, and its steps.
#include "wall_clock.h"

#include <errno.h>
#include <math.h>
#include <string.h>

namespace {

const int64_t window_ns = 50000000;      // the slew is measured over the readings of this span
const int64_t min_span_ns = 5000000;     // ... once they cover at least this much
const int64_t loose_ns = 20000;          // a reading whose raw readings lie further apart says too little
const int64_t step_min_ns = 20000;       // a reading this far off the line, and ...
const double step_rate = 1e-3;           // ... this much of the time since the reading before, is a step
const double slew_max = 0.01;            // no system clock slews faster than this (1%)

const wall_clock_reading &at(const wall_clock *w, int i)
{
    return w->held[(w->head + i) % WALL_CLOCK_HELD];
}

const wall_clock_reading &newest(const wall_clock *w)
{
    return at(w, w->count - 1);
}

void drop_oldest(wall_clock *w)
{
    w->head = (w->head + 1) % WALL_CLOCK_HELD;
    w->count--;
}

void append(wall_clock *w, int64_t raw, int64_t offset)
{
    if (w->count == WALL_CLOCK_HELD)
        drop_oldest(w);
    w->held[(w->head + w->count) % WALL_CLOCK_HELD] = {raw, offset};
    w->count++;
}

// How far the offset at raw_ns lies from the newest reading's, along the slew. Offsets are kept as integers: a double
// holding the offset itself (some 1e18 ns) would round it to hundreds of nanoseconds.
double slewed_since_newest(const wall_clock *w, int64_t raw_ns)
{
    return w->slew * (double)(raw_ns - newest(w).raw_ns);
}

} // namespace

int wall_clock_start(wall_clock *w)
{
    if (!w)
        return -EINVAL;
    memset(w, 0, sizeof *w);
    return 0;
}

int wall_clock_read(wall_clock *w, int64_t raw_before, int64_t real, int64_t raw_after)
{
    if (!w || raw_after < raw_before)
        return -EINVAL;
    if (raw_after - raw_before > loose_ns)
        return 0;
    const int64_t raw = raw_before + (raw_after - raw_before) / 2;
    const int64_t offset = real - raw;
    if (w->count > 0) {
        const int64_t since = raw - newest(w).raw_ns;
        const double off_line = (double)(offset - newest(w).offset_ns) - slewed_since_newest(w, raw);
        if (fabs(off_line) > (double)(step_min_ns + (raw_after - raw_before)) + step_rate * (double)(since > 0 ? since : 0)) {
            w->step_ns = (int64_t)llround(off_line);
            w->count = 0;
            w->head = 0;
            append(w, raw, offset);
            return WALL_CLOCK_STEPPED;
        }
        if (since <= 0)
            return 0; // no later than the newest: it adds nothing
    }
    append(w, raw, offset);
    // The oldest reading that still lies a whole window back, or the oldest of all.
    while (w->count > 2 && at(w, 1).raw_ns <= raw - window_ns)
        drop_oldest(w);
    const wall_clock_reading &o = at(w, 0);
    if (raw - o.raw_ns >= min_span_ns) {
        double slew = (double)(offset - o.offset_ns) / (double)(raw - o.raw_ns);
        w->slew = slew > slew_max ? slew_max : slew < -slew_max ? -slew_max : slew;
    }
    return 0;
}

int wall_clock_real_at(const wall_clock *w, int64_t raw_ns, int64_t *real_ns)
{
    if (!w || !real_ns)
        return -EINVAL;
    if (w->count == 0)
        return -EAGAIN;
    *real_ns = raw_ns + newest(w).offset_ns + (int64_t)llround(slewed_since_newest(w, raw_ns));
    return 0;
}

int wall_clock_raw_at(const wall_clock *w, int64_t real_ns, int64_t *raw_ns)
{
    if (!w || !raw_ns)
        return -EINVAL;
    if (w->count == 0)
        return -EAGAIN;
    // real = raw + offset(raw), offset(raw) = o + slew * (raw - r): solved for raw from the newest reading.
    const wall_clock_reading &n = newest(w);
    const double from_newest = (double)(real_ns - n.raw_ns - n.offset_ns) / (1 + w->slew);
    *raw_ns = n.raw_ns + (int64_t)llround(from_newest);
    return 0;
}
