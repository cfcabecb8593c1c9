// The position of an audio stream against the system clock: the line between the card's "reached" and "not reached" bounds.
#include "audio_clock.h"

#include <errno.h>
#include <math.h>
#include <string.h>

namespace {

const double slope_limit = 1e-3; // the card's clock is taken to be within 1000 ppm of the hint (or of nominal)
// The "not reached" bounds move the line below the "reached" envelope by at most this much. The reached envelope is late only
// by the quickest reports' delay (a wake-up, a call), tens of microseconds; the other envelope can lie a whole step below the
// line until reports just before a step have come in, and the middle of the band would then be early by half a step.
const double pull_limit_ns = 100000;

const audio_clock_bucket &done_at(const audio_clock *c, int i)
{
    return c->done[(c->done_head + i) % AUDIO_CLOCK_BUCKETS];
}

double residual_of(const audio_clock *c, double position, int64_t at_ns)
{
    return (double)(at_ns - c->base_ns) - position * c->ns_per_frame;
}

// Calls f(position, residual, reached) for every bound held in the newest `buckets` completed buckets and the newest one.
template <typename F> void each_bound(const audio_clock *c, int buckets, F f)
{
    auto visit = [&f](const audio_clock_bucket &b) {
        if (b.has_reached)
            f(b.reached_position, b.reached_residual, true);
        if (b.has_unreached)
            f(b.unreached_position, b.unreached_residual, false);
    };
    for (int i = c->done_count > buckets ? c->done_count - buckets : 0; i < c->done_count; i++)
        visit(done_at(c, i));
    visit(c->current);
}

// The slope of the lower hull of the "reached" bounds where it passes the middle of their span: the line under all of them
// that the best bounds on both sides hold up. A late bound lies above the hull and moves nothing. False when there are
// fewer than two bounds.
bool hull_slope(const audio_clock *c, double *slope)
{
    struct point {
        double p, r;
    } hull[AUDIO_CLOCK_BUCKETS + 1];
    int n = 0;
    each_bound(c, AUDIO_CLOCK_BUCKETS, [&](double p, double r, bool reached) {
        if (!reached)
            return;
        if (n > 0 && p <= hull[n - 1].p)
            return; // a bound behind an older one (it joined the newest bucket late): the hull runs over the others
        while (n >= 2 && (hull[n - 1].p - hull[n - 2].p) * (r - hull[n - 2].r) -
                                 (hull[n - 1].r - hull[n - 2].r) * (p - hull[n - 2].p) <= 0)
            n--;
        hull[n++] = {p, r};
    });
    if (n < 2)
        return false;
    double middle = (hull[0].p + hull[n - 1].p) / 2;
    int k = 0;
    while (k + 2 < n && hull[k + 1].p < middle)
        k++;
    *slope = (hull[k + 1].r - hull[k].r) / (hull[k + 1].p - hull[k].p);
    return true;
}

// The newest buckets that the heights come from: half the window, and at least half a second. A slope learnt from a short
// span is not yet exact, and bounds far back would carry its error to the newest positions.
int height_buckets(const audio_clock *c)
{
    return c->done_count / 2 > 8 ? c->done_count / 2 : 8;
}

// The heights of both envelopes along the slope: the lowest "reached" bound and the highest "not reached" one.
void heights(audio_clock *c)
{
    double top = HUGE_VAL, bottom = -HUGE_VAL;
    each_bound(c, height_buckets(c), [&](double p, double r, bool reached) {
        double h = r - c->slope * p;
        if (reached)
            top = h < top ? h : top;
        else
            bottom = h > bottom ? h : bottom;
    });
    c->top = top;
    c->bottom = bottom;
}

// Fits the slope again over the window, then the heights along it.
void fit(audio_clock *c)
{
    double slope;
    if (hull_slope(c, &slope)) {
        double lo = c->slope_hint - slope_limit * c->ns_per_frame, hi = c->slope_hint + slope_limit * c->ns_per_frame;
        c->slope = slope < lo ? lo : slope > hi ? hi : slope;
    }
    heights(c);
}

// Files one bound into the bucket of its position, completing the newest bucket when the position has moved past it.
void add_bound(audio_clock *c, double position, int64_t at_ns, bool reached)
{
    if (c->observations == 0)
        c->base_ns = at_ns;
    double r = residual_of(c, position, at_ns);
    int64_t index = (int64_t)floor(position / (double)c->bucket_frames);
    if (c->observations == 0) {
        c->bucket_index = index;
    } else if (index > c->bucket_index) {
        if (c->done_count == AUDIO_CLOCK_BUCKETS) {
            c->done[c->done_head] = c->current;
            c->done_head = (c->done_head + 1) % AUDIO_CLOCK_BUCKETS;
        } else {
            c->done[(c->done_head + c->done_count) % AUDIO_CLOCK_BUCKETS] = c->current;
            c->done_count++;
        }
        memset(&c->current, 0, sizeof c->current);
        c->bucket_index = index;
        fit(c);
    }
    // A bound of a position behind the newest bucket joins the newest bucket: buckets only thin the bounds out.
    audio_clock_bucket &b = c->current;
    double h = r - c->slope * position;
    if (reached) {
        if (!b.has_reached || h < b.reached_residual - c->slope * b.reached_position) {
            b.reached_position = position;
            b.reached_residual = r;
            b.has_reached = 1;
        }
        if (h < c->top)
            c->top = h;
        if (!c->has_newest || position >= c->newest_position) {
            c->newest_position = position;
            c->newest_ns = at_ns;
            c->has_newest = 1;
        }
    } else {
        if (!b.has_unreached || h > b.unreached_residual - c->slope * b.unreached_position) {
            b.unreached_position = position;
            b.unreached_residual = r;
            b.has_unreached = 1;
        }
        if (h > c->bottom)
            c->bottom = h;
    }
    if (c->observations < 1000000000)
        c->observations++;
}

int64_t gcd(int64_t a, int64_t b)
{
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The height of the fitted line: the middle of the band, at most pull_limit_ns from the "reached" envelope; that envelope
// alone while nothing bounds it from below.
double height(const audio_clock *c)
{
    if (c->bottom == -HUGE_VAL)
        return c->top;
    double pull = (c->top - c->bottom) / 2;
    return c->top - (pull > pull_limit_ns ? pull_limit_ns : pull < -pull_limit_ns ? -pull_limit_ns : pull);
}

} // namespace

int audio_clock_start(audio_clock *c, unsigned nominal_rate, double rate_hint)
{
    if (!c || nominal_rate < 1)
        return -EINVAL;
    if (rate_hint != 0 && !(fabs(rate_hint / nominal_rate - 1) <= slope_limit))
        return -EINVAL;
    memset(c, 0, sizeof *c);
    c->ns_per_frame = 1e9 / nominal_rate;
    c->bucket_frames = nominal_rate / 16 > 0 ? nominal_rate / 16 : 1;
    c->slope_hint = rate_hint != 0 ? 1e9 / rate_hint - c->ns_per_frame : 0;
    c->slope = c->slope_hint;
    c->top = HUGE_VAL;
    c->bottom = -HUGE_VAL;
    c->last_report = -1;
    return 0;
}

int audio_clock_reached(audio_clock *c, double position, int64_t at_ns)
{
    if (!c || !(position >= 0))
        return -EINVAL;
    add_bound(c, position, at_ns, true);
    return 0;
}

int audio_clock_not_reached(audio_clock *c, double position, int64_t at_ns)
{
    if (!c || !(position >= 0))
        return -EINVAL;
    add_bound(c, position, at_ns, false);
    return 0;
}

int audio_clock_report(audio_clock *c, int64_t position, int64_t before_ns, int64_t after_ns)
{
    if (!c || position < 0 || after_ns < before_ns)
        return -EINVAL;
    if (c->last_report >= 0 && position > c->last_report)
        c->granule = gcd(c->granule, position - c->last_report);
    c->last_report = position;
    add_bound(c, (double)position, after_ns, true);
    if (c->granule > 0)
        add_bound(c, (double)(position + c->granule), before_ns, false);
    return 0;
}

int audio_clock_counter(audio_clock *c, int64_t counter_ns, int64_t at_ns, int64_t accuracy_ns, int64_t position)
{
    if (!c || position < 0 || accuracy_ns < 0)
        return -EINVAL;
    double frames = (double)counter_ns / c->ns_per_frame;
    double slack = (double)accuracy_ns / c->ns_per_frame;
    // The counter minus the stream position: at most frames - position (the position had been reached), and, once the step
    // is known, more than frames - position - step (the next step had not).
    double high = frames - (double)position + slack;
    double low = c->granule > 0 ? frames - (double)position - (double)c->granule - slack : -HUGE_VAL;
    if (!c->has_offset || high < c->offset_low || low > c->offset_high) {
        // The first reading, or one that contradicts the others (the counter jumped): start the bracket from this one.
        c->offset_low = low;
        c->offset_high = high;
        c->has_offset = 1;
    } else {
        c->offset_low = low > c->offset_low ? low : c->offset_low;
        c->offset_high = high < c->offset_high ? high : c->offset_high;
    }
    if (c->offset_low == -HUGE_VAL)
        return 0;
    double half = (c->offset_high - c->offset_low) / 2 + slack;
    double at = frames - (c->offset_low + c->offset_high) / 2;
    if (at - half >= 0)
        add_bound(c, at - half, at_ns, true);
    add_bound(c, at + half > 0 ? at + half : 0, at_ns, false);
    return 0;
}

int audio_clock_time_of(const audio_clock *c, double position, int64_t *at_ns)
{
    if (!c || !at_ns)
        return -EINVAL;
    if (c->top == HUGE_VAL)
        return -EAGAIN;
    double t = position * (c->ns_per_frame + c->slope) + height(c);
    int64_t at = c->base_ns + (int64_t)floor(t);
    if (c->has_newest && position <= c->newest_position && at > c->newest_ns)
        at = c->newest_ns;
    *at_ns = at;
    return 0;
}

int audio_clock_position_at(const audio_clock *c, int64_t at_ns, double *position)
{
    if (!c || !position)
        return -EINVAL;
    if (c->top == HUGE_VAL)
        return -EAGAIN;
    *position = ((double)(at_ns - c->base_ns) - height(c)) / (c->ns_per_frame + c->slope);
    return 0;
}

int audio_clock_rate(const audio_clock *c, double *rate)
{
    if (!c || !rate)
        return -EINVAL;
    *rate = 1e9 / (c->ns_per_frame + c->slope);
    return 0;
}

int64_t audio_clock_granule(const audio_clock *c)
{
    return c ? c->granule : -EINVAL;
}
