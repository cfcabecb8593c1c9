/* The position of an audio stream against the system clock: when a sound card's stream passed a position, where it stands at
 * a given time, and how fast its sample clock runs, learnt from the card's reports of its position.
 *
 * A card tells where its position stands when asked, in whole frames that move in steps (a period, a USB packet, a single
 * frame). Each report bounds the line t(p) = the moment position p passed the card's input (or output) from two sides: the
 * position it reports had been reached by the time the report came back, and the next step had not yet been reached when
 * the report was asked for; nor had any position that a later report shows beyond it. The module keeps the set of lines
 * (slope and height) that every bound of the last 16 s allows: a convex region, cut by each new bound as it comes. The
 * estimate is the line of the middle slope the region allows, midway between the lowest and the highest line of that slope,
 * but never more than 100 us below the highest: the "reached" side is late only by the quickest reports' delay, while the
 * other may lie a whole step early until reports just before a step have come in. The slopes start within 1000 ppm of the
 * rate hint (or of nominal), so the first bounds already time the positions near them, and the region narrows as bounds
 * spread over seconds; it follows a card whose clock drifts slowly, and when new bounds contradict old ones (the card's clock
 * changed) the oldest are dropped. A report that comes late (a late wake-up, a stalled thread) only loosens a bound that
 * others hold tighter, and never pulls the line late. A time asked for a position that a report has covered is never later
 * than that report.
 *
 * The same estimate serves capture (when did position p pass the input: audio_clock_time_of) and playback (where will the
 * output be at time t: audio_clock_position_at; how fast the card runs: audio_clock_rate). audio_clock_span tells how
 * closely the bounds pin a position down, so that a caller can ask the card again where it matters.
 *
 * Owns only the caller's audio_clock record, which holds no pointers and allocates nothing; one thread uses a record. Times
 * are nanoseconds of one system clock chosen by the caller (the daemon's is CLOCK_MONOTONIC_RAW); positions count frames since
 * the stream started.
 */
#ifndef AMBREL_CLOCK_AUDIO_CLOCK_H
#define AMBREL_CLOCK_AUDIO_CLOCK_H

#include <stdint.h>

#define AUDIO_CLOCK_BUCKETS 256 /* sixteenths of a second of stream kept: the window of bounds */
#define AUDIO_CLOCK_CORNERS 64  /* corners of the region of lines kept at most */

/* The tightest bounds seen in one sixteenth of a second of stream. Residuals are times minus the nominal time of their
 * position, from the first observation on. */
struct audio_clock_bucket {
    double reached_position;      /* the tightest "reached" bound: its position (frames) ... */
    double reached_residual;      /* ... and its residual, ns */
    double unreached_position;    /* the tightest "not yet reached" bound */
    double unreached_residual;
    int has_reached, has_unreached;
};

/* One corner of the region of lines: a slope (ns per frame beyond the nominal frame's length) and the line's residual at the
 * record's reference position. */
struct audio_clock_corner {
    double slope;
    double height;
};

struct audio_clock {
    double ns_per_frame;          /* 1e9 / nominal rate */
    int64_t bucket_frames;        /* frames in a bucket */
    int64_t base_ns;              /* time of the first observation */
    int observations;             /* observations since the start, saturating */
    int64_t bucket_index;         /* bucket of the newest observation */
    struct audio_clock_bucket current;                   /* the newest bucket so far */
    struct audio_clock_bucket done[AUDIO_CLOCK_BUCKETS]; /* completed buckets, a ring */
    int done_count;               /* completed buckets held */
    int done_head;                /* index of the oldest held */
    double slope_hint;            /* the slope that the rate hint gives, 0 without one: the middle of the slopes allowed */
    double reference;             /* the position the corners' heights are taken at */
    struct audio_clock_corner corners[AUDIO_CLOCK_CORNERS]; /* the region of lines every held bound allows, in order */
    int corner_count;
    int reached_held;             /* "reached" bounds that cut the region, saturating: 0 while no time can be told */
    int unreached_held;           /* "not reached" bounds that cut it: 0 while nothing bounds the times from below */
    double newest_position;       /* the newest "reached" bound, which caps the times of the positions before it */
    int64_t newest_ns;
    int has_newest;
    int64_t last_report;          /* the position of the previous audio_clock_report, -1 before the first ... */
    int64_t last_asked_ns;        /* ... and when it was asked for */
    int64_t granule;              /* the step the reported positions move by (their greatest common divisor), 0 until known */
    double offset_low, offset_high; /* bracket of a counter's offset from the stream position, frames (audio_clock_counter) */
    int has_offset;
};

/* Starts the record for a new stream at nominal_rate frames per second: positions begin at 0 and everything learnt before is
 * forgotten, except that rate_hint (frames per second of the system clock that an earlier stream of the same card ran at, 0
 * for none) is where the card's rate is looked for, within 1000 ppm. 0, or -EINVAL for a null record, a rate below 1 or a
 * hint more than 1000 ppm off the nominal rate. */
int audio_clock_start(struct audio_clock *c, unsigned nominal_rate, double rate_hint);

/* One bound: position (frames, fractional allowed) had passed no later than at_ns. 0, or -EINVAL for a null record or a
 * negative position. */
int audio_clock_reached(struct audio_clock *c, double position, int64_t at_ns);

/* One bound: position had not yet passed at at_ns. 0, or -EINVAL for a null record or a negative position. */
int audio_clock_not_reached(struct audio_clock *c, double position, int64_t at_ns);

/* One report of the card: asked at before_ns, it answered that position frames had passed, and the answer was back (or stamped
 * by the card) at after_ns. Reports come in the order they were asked. The report bounds from below the position of the
 * step after its own once the step is known (audio_clock_granule), and, when it shows the position moved, its position at
 * the previous report's asking. Position 0, where every stream starts, is no sample of the line (a card may take a while to
 * deliver its first frames) and bounds only from below. 0, or -EINVAL for a null record, a negative position or after_ns
 * before before_ns. */
int audio_clock_report(struct audio_clock *c, int64_t position, int64_t before_ns, int64_t after_ns);

/* One reading of a counter that runs on the card's clock (a link or wall-clock counter), counter_ns of the card's time, read
 * together with the system clock at at_ns to within accuracy_ns, and with the card's position report position (which moves
 * by the granule). The counter's offset from the stream position is learnt from the positions reported with it; once it is
 * known to within a step, the reading bounds the position at at_ns from both sides. 0, or -EINVAL for a null record, a
 * negative position or accuracy. */
int audio_clock_counter(struct audio_clock *c, int64_t counter_ns, int64_t at_ns, int64_t accuracy_ns, int64_t position);

/* The moment position (fractional frames) passed, into *at_ns: the estimate described above, and no later than the newest
 * "reached" bound for a position up to its own. 0, -EINVAL for a null argument, -EAGAIN before the first "reached" bound. */
int audio_clock_time_of(const struct audio_clock *c, double position, int64_t *at_ns);

/* The earliest and the latest moment at which the bounds allow position to have passed, into *earliest_ns and *latest_ns;
 * *earliest_ns is INT64_MIN while nothing bounds the times from below. 0, -EINVAL for a null argument, -EAGAIN before the
 * first "reached" bound. */
int audio_clock_span(const struct audio_clock *c, double position, int64_t *earliest_ns, int64_t *latest_ns);

/* The position (fractional frames) that passes at at_ns, past or future, into *position: the inverse of audio_clock_time_of
 * (without its cap by the newest report). 0, -EINVAL for a null argument, -EAGAIN before the first "reached" bound. */
int audio_clock_position_at(const struct audio_clock *c, int64_t at_ns, double *position);

/* The card's rate in frames per second of the system clock, into *rate: the middle of the slopes the bounds allow (the hint or
 * the nominal rate while the stream has not shown its own). 0, or -EINVAL for a null argument. */
int audio_clock_rate(const struct audio_clock *c, double *rate);

/* The step by which the reported positions move, in frames: 0 until two reports differed, then a multiple of the card's true
 * step that only shrinks. -EINVAL for a null record. */
int64_t audio_clock_granule(const struct audio_clock *c);

#endif
