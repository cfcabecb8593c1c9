/* When to ask a sound card where its stream stands, beyond the reports that come with its wake-ups: just before the position's
 * next step, again and again until it moves, so that the last report before the step bounds the card's line (audio_clock.h)
 * from one side and the first after it from the other, each to within one call of the card.
 *
 * Capture and playback share it: a card whose position moves by periods or USB packets reports, at its wake-ups, positions
 * that it reached a while ago; only a report asked for just before a step tells how early the step could have come. Probes
 * come every 20 ms while the stream is young or the bounds leave the next step's moment open by more than 20 us, then every
 * 100 ms; a step is probed only when the wait before it can end before the step may come, so that the asking stays short
 * (at most 5 ms, and the next probe waits ten times as long as one took). The waits before probes end late by the scheduler's
 * delay: the probes aim earlier by how late nine in ten of them end, learnt as they go. A card whose position moves by
 * single frames or a few is never probed: every report bounds both sides already.
 *
 * The caller's loop: audio_probe_wait before each wait for the card tells how long to wait and whether a probe follows;
 * audio_probe_due after the wait tells whether its moment has come; audio_probe_run asks. Owns only the caller's record,
 * which holds no pointers besides the clock function and allocates nothing; one thread uses a record. Times are nanoseconds of
 * the clock function given to audio_probe_init, which must be the audio clock's.
 */
#ifndef AMBREL_CLOCK_AUDIO_PROBE_H
#define AMBREL_CLOCK_AUDIO_PROBE_H

#include <stdint.h>

#include "audio_clock.h"

struct audio_probe {
    int64_t (*clock_ns)(void);  /* the time of the audio clock's reports */
    int64_t late_ns;            /* how late the waits before probes end: nine in ten end earlier (the whole run) */
    unsigned rate;              /* the stream's nominal rate ... */
    int64_t period;             /* ... its period, frames ... */
    int64_t started_ns;         /* ... and the moment it started */
    int64_t next_ns;            /* no probe is planned for a step that may come before this */
    int64_t wake_ns;            /* the planned probe: when its wait ends (0 when it asks at once) ... */
    int64_t until_ns;           /* ... when it stops asking ... */
    int64_t target;             /* ... and the position of the step it is for */
    int planned;                /* a probe is planned */
};

/* Asks the card where it stands and reports the answer to the audio clock: *position is the newest position reported. 0, a
 * positive value to stop asking at once (a stop request), or a negative error, which ends the probe with it. */
typedef int (*audio_probe_ask)(void *context, int64_t *position);

/* Starts the record for a run of streams on one card, with the clock that times them. 0, or -EINVAL for a null argument. */
int audio_probe_init(struct audio_probe *p, int64_t (*clock_ns)(void));

/* A new stream at nominal rate with period frames, started at started_ns: the next probe asks at once, until the position
 * moves or 2 ms have passed, so that a card that moves by frames or packets shows its step and the first bounds from both
 * sides come early. 0, or -EINVAL for a null record, a rate below 1 or a period below 1. */
int audio_probe_stream(struct audio_probe *p, unsigned rate, int64_t period, int64_t started_ns);

/* Before the caller waits for the card at time now, with newest the newest position the card reported and longest_ns the
 * longest wait it wants: plans the next probe and returns how long to wait (0 to probe at once). *probe_after is 1 when a
 * probe follows the wait, once audio_probe_due says its moment has come; 0 when the wait ends short of the probe (a long wait
 * may end late by a thousandth of itself, so it stops a millisecond short and a short one follows) or none is planned. */
int64_t audio_probe_wait(struct audio_probe *p, const struct audio_clock *c, int64_t newest, int64_t now, int64_t longest_ns,
                         int *probe_after);

/* Whether the planned probe's moment has come at now: 1 or 0. */
int audio_probe_due(const struct audio_probe *p, int64_t now);

/* The probe: asks through ask, and, unless the position has reached the planned step already, again until it moves or the
 * probe's time is up; learns how late the wait before it ended, and when the next may come. The result of the last ask: 0, a
 * positive stop, or a negative error. */
int audio_probe_run(struct audio_probe *p, const struct audio_clock *c, audio_probe_ask ask, void *context);

#endif
