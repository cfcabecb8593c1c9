// The position of an audio stream against the system clock: the region of lines that the card's bounds allow.
#include "audio_clock.h"

#include <errno.h>
#include <math.h>
#include <string.h>

namespace {

const double slope_limit = 1e-3; // the card's clock is taken to be within 1000 ppm of the hint (or of nominal)
// The time of a position lies at most this far below the latest moment the bounds allow. The "reached" side is late only by
// the quickest reports' delay (a wake-up, a call), tens of microseconds; the other can lie a whole step early until reports
// just before a step have come in, and the middle of the two would then be early by half a step.
const double pull_limit_ns = 100000;
// Heights of the region before anything bounds them, around the first bound: far beyond any stream's line.
const double unbounded_ns = 1e12;
// A corner this close to a bound's line counts as on it: rounding of the residuals, far below a nanosecond.
const double on_line_ns = 1e-3;

const audio_clock_bucket &done_at(const audio_clock *c, int i)
{
    return c->done[(c->done_head + i) % AUDIO_CLOCK_BUCKETS];
}

double residual_of(const audio_clock *c, double position, int64_t at_ns)
{
    return (double)(at_ns - c->base_ns) - position * c->ns_per_frame;
}

// The lowest and highest residual that the region's lines give position.
void residual_range(const audio_clock *c, double position, double *low, double *high)
{
    double d = position - c->reference, lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int i = 0; i < c->corner_count; i++) {
        double v = c->corners[i].height + c->corners[i].slope * d;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    *low = lo;
    *high = hi;
}

// The middle of the slopes the region allows.
double middle_slope(const audio_clock *c)
{
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int i = 0; i < c->corner_count; i++) {
        lo = c->corners[i].slope < lo ? c->corners[i].slope : lo;
        hi = c->corners[i].slope > hi ? c->corners[i].slope : hi;
    }
    return c->corner_count > 0 ? (lo + hi) / 2 : c->slope_hint;
}

// The lowest and highest height at the reference position of the region's lines of one slope.
void chord(const audio_clock *c, double slope, double *low, double *high)
{
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int i = 0; i < c->corner_count; i++) {
        const audio_clock_corner &a = c->corners[i], &b = c->corners[(i + 1) % c->corner_count];
        if ((a.slope - slope) * (b.slope - slope) > 0)
            continue; // the edge lies on one side of that slope
        double h = a.slope == b.slope ? a.height : a.height + (slope - a.slope) / (b.slope - a.slope) * (b.height - a.height);
        double h2 = a.slope == b.slope ? b.height : h;
        lo = h < lo ? h : lo;
        lo = h2 < lo ? h2 : lo;
        hi = h > hi ? h : hi;
        hi = h2 > hi ? h2 : hi;
    }
    *low = lo;
    *high = hi;
}

// The estimated line: the middle slope, and the height midway between the lowest and the highest line of that slope, at most
// pull_limit_ns below the highest; the highest alone while nothing bounds the times from below. Its residual at position.
double estimate(const audio_clock *c, double position)
{
    const double slope = middle_slope(c);
    double low, high;
    chord(c, slope, &low, &high);
    double height = high;
    if (c->unreached_held > 0) {
        double pull = (high - low) / 2;
        height -= pull > pull_limit_ns ? pull_limit_ns : pull;
    }
    return height + slope * (position - c->reference);
}

// The region before any bound: every slope within the limit of the hint, every height around `height`.
void region_open(audio_clock *c, double reference, double height)
{
    const double lo = c->slope_hint - slope_limit * c->ns_per_frame, hi = c->slope_hint + slope_limit * c->ns_per_frame;
    c->reference = reference;
    c->corners[0] = {lo, height - unbounded_ns};
    c->corners[1] = {hi, height - unbounded_ns};
    c->corners[2] = {hi, height + unbounded_ns};
    c->corners[3] = {lo, height + unbounded_ns};
    c->corner_count = 4;
    c->reached_held = 0;
    c->unreached_held = 0;
}

// Cuts the region by one bound: the lines that pass position at or before residual (reached) or at or after it (not reached).
// False, and the region unchanged, when no line of the region satisfies the bound. A cut that would need more corners than
// the record holds is left out, which keeps the region a little larger than it could be.
bool cut(audio_clock *c, double position, double residual, bool reached)
{
    const double d = position - c->reference;
    // f <= 0 inside: reached, height + slope * d <= residual; not reached, height + slope * d >= residual.
    auto f = [&](const audio_clock_corner &k) {
        double v = k.height + k.slope * d - residual;
        return reached ? v : -v;
    };
    audio_clock_corner out[AUDIO_CLOCK_CORNERS];
    int n = 0, outside = 0;
    bool room = true;
    for (int i = 0; i < c->corner_count && room; i++) {
        const audio_clock_corner &a = c->corners[i], &b = c->corners[(i + 1) % c->corner_count];
        double fa = f(a), fb = f(b);
        if (fa <= on_line_ns) {
            if (n == AUDIO_CLOCK_CORNERS)
                room = false;
            else
                out[n++] = a;
        } else {
            outside++;
        }
        // The edge crosses the bound's line between a corner inside and one outside (a corner on the line is kept itself).
        if ((fa <= on_line_ns) != (fb <= on_line_ns) && ((fa < 0 && fb > 0) || (fa > 0 && fb < 0))) {
            double t = fa / (fa - fb);
            if (n == AUDIO_CLOCK_CORNERS)
                room = false;
            else
                out[n++] = {a.slope + t * (b.slope - a.slope), a.height + t * (b.height - a.height)};
        }
    }
    if (outside == c->corner_count)
        return false;
    if (room && outside > 0) {
        memcpy(c->corners, out, sizeof out[0] * (size_t)n);
        c->corner_count = n;
    }
    int &held = reached ? c->reached_held : c->unreached_held;
    held += held < 1000000000 ? 1 : 0;
    return true;
}

// Calls f(position, residual, reached) for every bound held in the completed buckets from the `skip`-th oldest on, and in the
// newest one.
template <typename F> void each_bound(const audio_clock *c, int skip, F f)
{
    auto visit = [&f](const audio_clock_bucket &b) {
        if (b.has_reached)
            f(b.reached_position, b.reached_residual, true);
        if (b.has_unreached)
            f(b.unreached_position, b.unreached_residual, false);
    };
    for (int i = skip; i < c->done_count; i++)
        visit(done_at(c, i));
    visit(c->current);
}

// Builds the region again from the held bounds, newest bucket first, after the `skip` oldest completed buckets are dropped.
// The newest held bound becomes the reference. False when the held bounds contradict each other.
bool rebuild(audio_clock *c, int skip)
{
    double reference = -1, height = 0;
    each_bound(c, skip, [&](double p, double r, bool) {
        if (p >= reference) {
            reference = p;
            height = r;
        }
    });
    region_open(c, reference < 0 ? 0 : reference, height);
    bool feasible = true;
    each_bound(c, skip, [&](double p, double r, bool reached) { feasible = feasible && cut(c, p, r, reached); });
    return feasible;
}

// Drops the n oldest completed buckets.
void drop_oldest(audio_clock *c, int n)
{
    c->done_head = (c->done_head + n) % AUDIO_CLOCK_BUCKETS;
    c->done_count -= n;
}

// A bound that no line of the region satisfies: the card's clock has changed, or an older bound was wrong. The oldest buckets
// go until the rest and the new bound agree; when even the newest bucket disagrees with it, the new bound starts afresh.
void resolve_conflict(audio_clock *c, double position, double residual, bool reached)
{
    for (int skip = 1; skip <= c->done_count; skip++) {
        if (rebuild(c, skip) && cut(c, position, residual, reached)) {
            drop_oldest(c, skip);
            return;
        }
    }
    drop_oldest(c, c->done_count);
    memset(&c->current, 0, sizeof c->current);
    if (reached) {
        c->current.reached_position = position;
        c->current.reached_residual = residual;
        c->current.has_reached = 1;
    } else {
        c->current.unreached_position = position;
        c->current.unreached_residual = residual;
        c->current.has_unreached = 1;
    }
    rebuild(c, 0);
}

// Completes the newest bucket; the oldest one leaves the window when it is full, and the region is built again without it.
void complete_bucket(audio_clock *c, int64_t index)
{
    bool full = c->done_count == AUDIO_CLOCK_BUCKETS;
    if (full)
        drop_oldest(c, 1);
    c->done[(c->done_head + c->done_count) % AUDIO_CLOCK_BUCKETS] = c->current;
    c->done_count++;
    memset(&c->current, 0, sizeof c->current);
    c->bucket_index = index;
    if (full && !rebuild(c, 0)) {
        // Bounds that agreed while the region held all of them no longer do once rebuilt from the buckets' tightest: the
        // oldest go until they agree again.
        int skip = 1;
        while (skip < c->done_count && !rebuild(c, skip))
            skip++;
        drop_oldest(c, skip);
    }
}

// Files one bound into the bucket of its position and cuts the region by it.
void add_bound(audio_clock *c, double position, int64_t at_ns, bool reached)
{
    if (c->observations == 0) {
        c->base_ns = at_ns;
        region_open(c, position, residual_of(c, position, at_ns));
    }
    double r = residual_of(c, position, at_ns);
    int64_t index = (int64_t)floor(position / (double)c->bucket_frames);
    if (c->observations == 0)
        c->bucket_index = index;
    else if (index > c->bucket_index)
        complete_bucket(c, index);
    // A bound of a position behind the newest bucket joins the newest bucket: buckets only thin the bounds out. The tightest
    // is the one that lies furthest inside along the middle slope.
    audio_clock_bucket &b = c->current;
    const double slope = middle_slope(c);
    const double h = r - slope * position;
    if (reached) {
        if (!b.has_reached || h < b.reached_residual - slope * b.reached_position) {
            b.reached_position = position;
            b.reached_residual = r;
            b.has_reached = 1;
        }
        if (!c->has_newest || position >= c->newest_position) {
            c->newest_position = position;
            c->newest_ns = at_ns;
            c->has_newest = 1;
        }
    } else if (!b.has_unreached || h > b.unreached_residual - slope * b.unreached_position) {
        b.unreached_position = position;
        b.unreached_residual = r;
        b.has_unreached = 1;
    }
    if (!cut(c, position, r, reached))
        resolve_conflict(c, position, r, reached);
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

// Whether a time or a position can be told: 0, -EINVAL for a null argument, -EAGAIN before the first "reached" bound.
int can_tell(const audio_clock *c, const void *out)
{
    return !c || !out ? -EINVAL : c->reached_held == 0 ? -EAGAIN : 0;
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
    bool moved = c->last_report >= 0 && position > c->last_report;
    if (moved)
        c->granule = gcd(c->granule, position - c->last_report);
    if (position > 0)
        add_bound(c, (double)position, after_ns, true);
    // The previous report showed less: this position was not reached when that one was asked for, however far it moved.
    if (moved)
        add_bound(c, (double)position, c->last_asked_ns, false);
    if (c->granule > 0)
        add_bound(c, (double)(position + c->granule), before_ns, false);
    c->last_report = position;
    c->last_asked_ns = before_ns;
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
    if (int r = can_tell(c, at_ns))
        return r;
    int64_t at = c->base_ns + (int64_t)floor(position * c->ns_per_frame + estimate(c, position));
    if (c->has_newest && position <= c->newest_position && at > c->newest_ns)
        at = c->newest_ns;
    *at_ns = at;
    return 0;
}

int audio_clock_span(const audio_clock *c, double position, int64_t *earliest_ns, int64_t *latest_ns)
{
    if (int r = can_tell(c, earliest_ns ? latest_ns : nullptr))
        return r;
    double low, high;
    residual_range(c, position, &low, &high);
    *latest_ns = c->base_ns + (int64_t)floor(position * c->ns_per_frame + high);
    *earliest_ns = c->unreached_held == 0 ? INT64_MIN : c->base_ns + (int64_t)ceil(position * c->ns_per_frame + low);
    return 0;
}

int audio_clock_position_at(const audio_clock *c, int64_t at_ns, double *position)
{
    if (int r = can_tell(c, position))
        return r;
    const double per_frame = c->ns_per_frame + middle_slope(c);
    const double p = c->reference +
                     ((double)(at_ns - c->base_ns) - c->reference * c->ns_per_frame - estimate(c, c->reference)) / per_frame;
    *position = p;
    return 0;
}

int audio_clock_rate(const audio_clock *c, double *rate)
{
    if (!c || !rate)
        return -EINVAL;
    *rate = 1e9 / (c->ns_per_frame + middle_slope(c));
    return 0;
}

int64_t audio_clock_granule(const audio_clock *c)
{
    return c ? c->granule : -EINVAL;
}
