/* The capture loop of ambreld: reads the ALSA capture device, decodes LTC from one channel, stamps every frame with the
 * moment it ended at the input and publishes it into the shared segment.
 *
 * The only module that talks to ALSA. Everything here runs on the calling thread (the daemon's main thread, its capture
 * thread); ltc_on_frame runs inside the decoder's feed. It owns one capture record for the run: per pass of the loop (one
 * opening of the device) the PCM handle, the interleaved buffer, the decoder, the mapping of the segment and the stream's
 * audio clock (its position against CLOCK_MONOTONIC_RAW), all released by one teardown at the end of the pass; across passes the publisher lock on the share, the
 * publishing backlog, the LTC presence state and the newest word. ltc_ctx.online, ltc_ctx.last_event_us and ltc_ctx.events
 * mirror the record for readers of the context (events is null whenever no segment is mapped).
 */
#ifndef AMBREL_DAEMON_CAPTURE_H
#define AMBREL_DAEMON_CAPTURE_H

#include <stdint.h>

#include "ltc_ctx.h"

/* Opens, configures and reads ctx->dev until *ctx->stop_flag is nonzero, reopening the device after every failure (after
 * an error sleep of 3 s when opening or configuring failed; after a failed or silent read at once the first time, then
 * after waits that lengthen up to 3 s while the failures go on). Publishing never waits for a reader: frames wait in a
 * backlog while another process holds the segment's mutex, and a segment that stays locked or broken is replaced.
 * 0 once the stop flag is set; -EBUSY at once when another process (another ambreld) holds the lock on ctx->share; -EINVAL
 * when ctx->share_group names no group or the settings for chrony are refused; each is logged. */
int ltc_capture_run(ltc_ctx *ctx);

/* Frame function of the decoder; user is the capture record of the running loop. Stamps the frame with the moment it ended
 * at the input (both clocks, minus ctx->input_delay_us), fills its facts and queues it for publishing, except the very
 * first frame after start, which is only recorded. A frame that ended in the first 2 s of a stream waits, for at most 1 s,
 * until the device's position reports pin its moment down to 100 us, and is then stamped and queued in order. 0. */
int ltc_on_frame(uint64_t sample_pos, uint32_t timecode, void *user);

#endif
