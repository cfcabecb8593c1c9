/* Arrival stamps: the moment a position of the captured stream passed the input, from the audio device's position reports.
 *
 * The device reports, now and then, that its position had reached P frames at time T. Such a report can only be late
 * (the wake-up, the scheduler and the call itself all come after the position was reached), never early, so the filter
 * keeps the lower envelope of the reports: a line t(p) below every report, as close as the best of them. The line's slope
 * is learnt from the last 16 s of reports, so it follows a sound-card clock that runs up to a few hundred ppm off the
 * system clock; its height comes from the best report of the last 2 s. A stamp is never later than the newest report, so
 * no frame that has been read is ever stamped in the future.
 *
 * Owns only the caller's stamp_filter record, which holds no pointers and allocates nothing; one thread (the capture loop)
 * uses it. Times are CLOCK_MONOTONIC_RAW nanoseconds; positions count frames since the stream started.
 */
#ifndef AMBREL_DAEMON_STAMP_H
#define AMBREL_DAEMON_STAMP_H

#include <stdint.h>

/* Reports are kept as the best one of each bucket of a quarter second of stream. */
#define STAMP_BUCKETS 64

struct stamp_bucket {
    int64_t position; /* the best report's position */
    double residual;  /* its time minus the nominal time of its position, ns */
};

struct stamp_filter {
    double ns_per_frame;     /* 1e9 / nominal rate */
    int64_t bucket_frames;   /* frames in a bucket */
    int64_t base_ns;         /* time of the first report: residuals are taken from here */
    int reports;             /* reports since the start, saturating */
    int64_t bucket_index;    /* bucket of the newest report */
    struct stamp_bucket current; /* best report of the newest bucket so far */
    struct stamp_bucket newest;  /* the newest report */
    struct stamp_bucket done[STAMP_BUCKETS]; /* best reports of the completed buckets, a ring */
    int done_count;          /* completed buckets held, at most STAMP_BUCKETS */
    int done_head;           /* index of the oldest held */
    double slope;            /* ns of residual per frame: how far the device clock runs off the nominal rate */
};

/* Starts a filter for a new stream at rate frames per second (a stream restart needs a new start: positions begin at 0
 * again). 0, or -EINVAL for a null filter or a rate below 1. */
int stamp_filter_start(struct stamp_filter *f, unsigned rate);

/* Takes one report: the device's position had reached `position` frames no later than raw_ns. 0, or -EINVAL for a null
 * filter or a negative position. */
int stamp_filter_report(struct stamp_filter *f, int64_t position, int64_t raw_ns);

/* The moment position (fractional frames since the start) passed the input, into *raw_ns: on the envelope, and never
 * later than the newest report for a position up to the newest report's. 0, -EINVAL for a null argument, -EAGAIN before
 * the first report. */
int stamp_filter_time(const struct stamp_filter *f, double position, int64_t *raw_ns);

#endif
