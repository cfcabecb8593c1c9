// The arrival-stamp filter: the lower envelope of the device's (position, time) reports.
#include "stamp.h"

#include <errno.h>
#include <math.h>
#include <string.h>

namespace {

const int slope_min_buckets = 8;     // 2 s of reports before the slope is trusted
const int height_buckets = 8;        // the envelope's height comes from the best reports of the last 2 s ...
const int height_buckets_early = 4;  // ... or 1 s while the slope is still taken as 0
const double slope_max = 1e-3;       // the device clock is taken to be within 1000 ppm of the system clock

const stamp_bucket &done_at(const stamp_filter *f, int i)
{
    return f->done[(f->done_head + i) % STAMP_BUCKETS];
}

double cross(const stamp_bucket &o, const stamp_bucket &a, const stamp_bucket &b)
{
    return (double)(a.position - o.position) * (b.residual - o.residual) -
           (a.residual - o.residual) * (double)(b.position - o.position);
}

// The slope of the lower hull of the completed buckets where it passes the middle of their span: the line under all of
// them that the best reports on both sides hold up.
void update_slope(stamp_filter *f)
{
    if (f->done_count < slope_min_buckets)
        return;
    stamp_bucket hull[STAMP_BUCKETS];
    int n = 0;
    for (int i = 0; i < f->done_count; i++) {
        const stamp_bucket &p = done_at(f, i);
        while (n >= 2 && cross(hull[n - 2], hull[n - 1], p) <= 0)
            n--;
        hull[n++] = p;
    }
    double middle = ((double)done_at(f, 0).position + (double)done_at(f, f->done_count - 1).position) / 2;
    int k = 0;
    while (k + 2 < n && (double)hull[k + 1].position < middle)
        k++;
    double dp = (double)(hull[k + 1].position - hull[k].position);
    double slope = dp > 0 ? (hull[k + 1].residual - hull[k].residual) / dp : 0;
    double limit = slope_max * f->ns_per_frame;
    f->slope = slope > limit ? limit : slope < -limit ? -limit : slope;
}

} // namespace

int stamp_filter_start(stamp_filter *f, unsigned rate)
{
    if (!f || rate < 1)
        return -EINVAL;
    memset(f, 0, sizeof *f);
    f->ns_per_frame = 1e9 / rate;
    f->bucket_frames = rate / 4 > 0 ? rate / 4 : 1;
    return 0;
}

int stamp_filter_report(stamp_filter *f, int64_t position, int64_t raw_ns)
{
    if (!f || position < 0)
        return -EINVAL;
    if (f->reports == 0)
        f->base_ns = raw_ns;
    stamp_bucket r = {position, (double)(raw_ns - f->base_ns) - (double)position * f->ns_per_frame};
    int64_t index = position / f->bucket_frames;
    if (f->reports == 0) {
        f->bucket_index = index;
        f->current = r;
    } else if (index != f->bucket_index) {
        // The newest bucket is complete: keep its best report, forget the oldest when full, learn the slope again.
        if (f->done_count == STAMP_BUCKETS) {
            f->done[f->done_head] = f->current;
            f->done_head = (f->done_head + 1) % STAMP_BUCKETS;
        } else {
            f->done[(f->done_head + f->done_count) % STAMP_BUCKETS] = f->current;
            f->done_count++;
        }
        update_slope(f);
        f->bucket_index = index;
        f->current = r;
    } else if (r.residual < f->current.residual) {
        f->current = r;
    }
    f->newest = r;
    if (f->reports < 1000000)
        f->reports++;
    return 0;
}

int stamp_filter_time(const stamp_filter *f, double position, int64_t *raw_ns)
{
    if (!f || !raw_ns)
        return -EINVAL;
    if (f->reports == 0)
        return -EAGAIN;
    // The envelope's height: the lowest report of the recent buckets, measured along the slope. The newest report is
    // always among them, so no position it covers is stamped after it.
    auto along = [f](const stamp_bucket &b) { return b.residual - f->slope * (double)b.position; };
    double height = along(f->current);
    double newest = along(f->newest);
    if (newest < height)
        height = newest;
    int recent = f->done_count >= slope_min_buckets ? height_buckets : height_buckets_early;
    for (int i = f->done_count - recent; i < f->done_count; i++)
        if (i >= 0 && along(done_at(f, i)) < height)
            height = along(done_at(f, i));
    double t = position * (f->ns_per_frame + f->slope) + height;
    *raw_ns = f->base_ns + (int64_t)floor(t); // rounded down: never after the report it rests on
    return 0;
}
