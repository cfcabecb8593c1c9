/* The system clock against CLOCK_MONOTONIC_RAW: what the system clock (CLOCK_REALTIME, which chrony or ptp4l slew and step)
 * reads at a given moment of the raw clock, and the inverse, learnt from readings of both clocks taken together.
 *
 * The offset of the system clock from the raw clock changes at the rate of its slew (up to some hundred ppm while chrony
 * corrects it) and jumps when the clock is stepped. The record keeps the readings of the last 50 ms: the slew is the slope
 * from the oldest of them to the newest, so a change of slew is followed within that time, and the offset at any moment is
 * the newest reading carried along that slope. A reading that lies off that line by more than 20 us and 1000 ppm of the
 * time since the reading before is a step: the readings start again from it, keeping the slew. A reading whose two raw
 * readings lie more than 20 us apart (the thread was preempted between them) says too little and is left out.
 *
 * Owns only the caller's wall_clock record, which holds no pointers and allocates nothing; one thread uses a record. The
 * caller reads the clocks (CLOCK_MONOTONIC_RAW, CLOCK_REALTIME, CLOCK_MONOTONIC_RAW, in that order) and hands the readings in.
 */
#ifndef AMBREL_CLOCK_WALL_CLOCK_H
#define AMBREL_CLOCK_WALL_CLOCK_H

#include <stdint.h>

#define WALL_CLOCK_HELD 64 /* readings kept at most */

/* wall_clock_read's result for a reading that shows the clock stepped. */
#define WALL_CLOCK_STEPPED 1

struct wall_clock_reading {
    int64_t raw_ns;    /* the moment of the reading on the raw clock */
    int64_t offset_ns; /* the system clock minus the raw clock then */
};

struct wall_clock {
    struct wall_clock_reading held[WALL_CLOCK_HELD]; /* a ring, oldest at head */
    int count;
    int head;
    double slew;         /* the offset's change per nanosecond of the raw clock */
    int64_t step_ns;     /* how far the clock stepped at the last step seen, 0 before any */
};

/* Empties the record: no reading, no slew. 0, or -EINVAL for a null record. */
int wall_clock_start(struct wall_clock *w);

/* One reading: raw_before, real and raw_after read in that order. 0 when taken (or left out as too loose);
 * WALL_CLOCK_STEPPED when it shows that the system clock stepped (how far is in step_ns, positive when it went forward);
 * -EINVAL for a null record or raw_after before raw_before. */
int wall_clock_read(struct wall_clock *w, int64_t raw_before, int64_t real, int64_t raw_after);

/* What the system clock reads at raw_ns (past or future, carried along the slew), into *real_ns. 0; -EINVAL for a null
 * argument; -EAGAIN before the first reading. */
int wall_clock_real_at(const struct wall_clock *w, int64_t raw_ns, int64_t *real_ns);

/* The raw clock's moment at which the system clock reads real_ns (the inverse of wall_clock_real_at), into *raw_ns. 0;
 * -EINVAL for a null argument; -EAGAIN before the first reading. */
int wall_clock_raw_at(const struct wall_clock *w, int64_t real_ns, int64_t *raw_ns);

#endif
