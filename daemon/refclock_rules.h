/* The reference clock's rules for chrony: when frames may become samples (three newest frames in step) and which day a label's
 * time of day belongs to.
 *
 * Pure functions on labels (timecode.h), arrival stamps and a zone (zone.h): no state, no I/O, no logging, so any
 * thread may call them. The chrony feed (refclock.h) applies them to the frames it is given.
 */
#ifndef AMBREL_DAEMON_REFCLOCK_RULES_H
#define AMBREL_DAEMON_REFCLOCK_RULES_H

#include <cstdint>

#include "zone.h"

/* ---- Day placement ---- */

/* Places a time of day (nanoseconds after local midnight, taken modulo one day, so offsets may carry it across midnight)
 * on the local day in zone (null: UTC) that puts it nearest to system_ns (UTC nanoseconds since the epoch), and stores that
 * instant as UTC nanoseconds; of two equally near, the earlier. Around a change of the zone's offset only local times that
 * exist count, and a time that happens twice counts at both instants. 0; -ERANGE when no local day within reach has that
 * time (it falls into a daylight-saving gap); -EINVAL for a null out. */
int refclock_place_day(int64_t tod_ns, int64_t system_ns, const zone_rules *zone, int64_t *utc_ns);

/* ---- Agreement ---- */

/* Verdicts of the agreement rule. */
#define REFCLOCK_AGREE 0      /* in step: the sample may be sent */
#define REFCLOCK_JUMP 1       /* labels that do not follow each other, or a change of rate */
#define REFCLOCK_IRREGULAR 2  /* following labels that did not arrive a frame period apart */
#define REFCLOCK_BAD_LABEL 3  /* a label that is not a frame of the day at that rate */

/* How far an arrival may stray from one frame period after the previous (and two periods after the one before that) at rate
 * (a code of timecode_rates.h): an eighth of a frame. */
int64_t refclock_tolerance_ns(unsigned rate);

/* Whether word, arriving at mono_ns, follows prev_word (arrived at prev_mono_ns) at rate: the next label of the day
 * (23:59:59 wraps to 00:00:00) within refclock_tolerance_ns of one frame period later. A verdict. */
int refclock_in_step(uint32_t prev_word, int64_t prev_mono_ns, uint32_t word, int64_t mono_ns, unsigned rate);

/* The agreement rule on the three newest frames, oldest first: each follows the one before (refclock_in_step) and the
 * newest arrived two periods after the oldest, within the same tolerance. The first verdict that is not REFCLOCK_AGREE,
 * else REFCLOCK_AGREE. */
int refclock_agree(const uint32_t words[3], const int64_t mono_ns[3], unsigned rate);

#endif
