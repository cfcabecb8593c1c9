/* The capture loop of ambreld: reads the ALSA capture device, decodes LTC from one channel and publishes every frame.
 *
 * The only module that talks to ALSA. Everything here runs on the main thread; ltc_on_frame runs inside the decoder's feed.
 * Per pass of the loop it owns the PCM handle, the interleaved buffer, one decoder and one mapping of the event segment.
 */
#ifndef AMBREL_DAEMON_CAPTURE_H
#define AMBREL_DAEMON_CAPTURE_H

#include <stdint.h>

#include "ltc_ctx.h"

/* Opens, configures and reads ctx->dev until *ctx->stop_flag is nonzero, reopening the device after every failure (after an error
 * sleep of 3 s when opening or configuring failed, at once after a failed read). 0 once the stop flag is set; it has no other way
 * out. */
int ltc_capture_run(ltc_ctx *ctx);

/* Frame function of the decoder; user is the ltc_ctx. Stamps the frame with both clocks and publishes it into ctx->events, except the
 * very first frame after start, which only starts the clock. Records the frame's wall-clock time in ctx->last_event_us. 0. */
int ltc_on_frame(uint64_t sample_pos, uint32_t timecode, void *user);

#endif
