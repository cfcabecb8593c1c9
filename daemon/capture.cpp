// The capture loop: ALSA capture, channel extraction, LTC decoding, event publishing and LTC presence.
#include "capture.h"

#include <alsa/asoundlib.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "ltc_decoder.h"
#include "ltc_events.h"
#include "refclock.h"

namespace {

const unsigned capture_rate = 48000;
const snd_pcm_uframes_t capture_period = 64;   // frames per read, 1.33 ms at 48000 Hz
const int64_t presence_limit_us = 100000;      // LTC counts as lost after this long without a frame
const int error_sleep_steps = 3000;            // waits of 1 ms after a failed open or configure
const int64_t error_sleep_ns = 3000000000LL;   // ... and never much longer than 3 s on a loaded machine

// The reference clock for chrony while ltc_capture_run runs with --chrony-sock set, else null.
refclock *chrony_refclock = nullptr;

bool stop_requested(const ltc_ctx *ctx)
{
    return *ctx->stop_flag != 0;
}

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void release_device(snd_pcm_t **pcm, snd_pcm_hw_params_t **hw)
{
    if (*pcm) {
        snd_pcm_close(*pcm);
        *pcm = nullptr;
    }
    if (*hw) {
        snd_pcm_hw_params_free(*hw);
        *hw = nullptr;
    }
}

// The error sleep: at most 3000 waits of 1 ms, cut short by a stop request.
void error_sleep(const ltc_ctx *ctx)
{
    log_print(0, "error sleep...");
    int64_t deadline = monotonic_ns() + error_sleep_ns;
    for (int i = 0; i < error_sleep_steps && !stop_requested(ctx) && monotonic_ns() < deadline; i++)
        usleep(1000);
}

// Opens and configures the device and maps the segment, logging each step. 0, or the failing step's negative result.
int open_device(ltc_ctx *ctx, snd_pcm_t **pcm, snd_pcm_hw_params_t **hw)
{
    unsigned rate = capture_rate;
    int r;

    log_print(0, "opening audio interface [%s]....", ctx->dev);
    if ((r = snd_pcm_open(pcm, ctx->dev, SND_PCM_STREAM_CAPTURE, 0)) < 0) {
        *pcm = nullptr;
        log_print(1, "cannot open audio device [%s] (%s)", ctx->dev, snd_strerror(r));
        return r;
    }
    log_print(0, "audio interface [%s] opened", ctx->dev);

    if ((r = snd_pcm_hw_params_malloc(hw)) < 0) {
        *hw = nullptr;
        log_print(1, "cannot allocate hardware parameter structure (%s)", snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params allocated");

    if ((r = snd_pcm_hw_params_any(*pcm, *hw)) < 0) {
        log_print(1, "cannot initialize hardware parameter structure (%s)", snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params initialized");

    if ((r = snd_pcm_hw_params_set_access(*pcm, *hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        log_print(1, "cannot set access type (%s)", snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params access setted");

    if ((r = snd_pcm_hw_params_set_format(*pcm, *hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        log_print(1, "cannot set sample format (%s)", snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params format setted");

    if ((r = snd_pcm_hw_params_set_rate_near(*pcm, *hw, &rate, nullptr)) < 0) {
        log_print(1, "cannot set sample rate %d (%s)", (int)rate, snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params rate setted %d", (int)rate);

    if ((r = snd_pcm_hw_params_set_channels(*pcm, *hw, (unsigned)ctx->channels)) < 0) {
        log_print(1, "cannot set channel %d count (%s)", ctx->channels, snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params channels %d setted", ctx->channels);

    if ((r = snd_pcm_hw_params(*pcm, *hw)) < 0) {
        log_print(1, "cannot set parameters (%s)", snd_strerror(r));
        return r;
    }
    log_print(0, "hw_params setted");

    snd_pcm_hw_params_free(*hw);
    *hw = nullptr;

    if ((r = snd_pcm_prepare(*pcm)) < 0) {
        log_print(1, "cannot prepare audio interface for use (%s)", snd_strerror(r));
        return r;
    }
    log_print(0, "audio interface prepared");

    if ((r = ltc_client_events_map(ctx->share, &ctx->events)) < 0) {
        log_print(1, "ltc_client_events_map failed with %d", r);
        return r;
    }
    log_print(0, "shmem (%s) mapped with code %d", ctx->share, r);
    return 0;
}

// Logs a change of LTC presence after a read; the timecode shown is the newest event in the segment.
void update_presence(ltc_ctx *ctx)
{
    int64_t since_last = time_now_us() - ctx->last_event_us;
    if (ctx->online && since_last > presence_limit_us) {
        ctx->online = 0;
        log_print(1, "ltc detection OFFLINE (%.8X)", ctx->events->ring[0].timecode);
        refclock_offline(chrony_refclock);
    } else if (!ctx->online && since_last < presence_limit_us) {
        ctx->online = 1;
        log_print(1, "ltc detection ONLINE (%.8X)", ctx->events->ring[0].timecode);
    }
}

// Reads and decodes until a read fails or a stop is requested.
void read_loop(ltc_ctx *ctx, snd_pcm_t *pcm, int16_t *interleaved, ltc_decoder *decoder)
{
    int16_t mono[capture_period];
    const int channels = ctx->channels;
    const int channel = ctx->channel;

    while (!stop_requested(ctx)) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, interleaved, capture_period);
        if (n != (snd_pcm_sframes_t)capture_period)
            log_print(1, "read from audio interface failed (%d): %s", (int)n, snd_strerror((int)n));
        if (n > 0) {
            for (snd_pcm_sframes_t i = 0; i < n; i++)
                mono[i] = interleaved[i * channels + channel];
            ltc_decoder_feed(decoder, mono, 2 * (size_t)n);
        }
        if (n < 0) {
            log_print(1, "snd_pcm_readi return %d (%s)", (int)n, snd_strerror((int)n));
            return;
        }
        update_presence(ctx);
    }
}

} // namespace

int ltc_capture_run(ltc_ctx *ctx)
{
    snd_pcm_t *pcm = nullptr;
    snd_pcm_hw_params_t *hw = nullptr;
    bool retry = false;

    if (ctx->chrony_sock[0]) {
        refclock_settings chrony = {ctx->chrony_sock, ctx->chrony_zone, ctx->chrony_offset_s, ctx->chrony_rates};
        if (refclock_create(&chrony_refclock, &chrony) < 0)
            log_print(1, "refclock: no samples for chrony: its settings were refused");
    }

    while (!stop_requested(ctx)) {
        release_device(&pcm, &hw);
        if (retry) {
            error_sleep(ctx);
            retry = false;
        }
        if (stop_requested(ctx))
            break;

        if (open_device(ctx, &pcm, &hw) < 0) {
            retry = true;
            continue;
        }

        // The channel is checked when the settings are parsed; a context from elsewhere must still never read outside a frame.
        if (ctx->channel < 0 || ctx->channel >= ctx->channels) {
            log_print(1, "channel %d is outside the %d channels of [%s]", ctx->channel, ctx->channels, ctx->dev);
            ltc_client_events_unmap(ctx->events);
            retry = true;
            continue;
        }

        size_t buffer_bytes = (size_t)ctx->channels * capture_period * (size_t)snd_pcm_format_width(SND_PCM_FORMAT_S16_LE) / 8;
        int16_t *interleaved = (int16_t *)malloc(buffer_bytes);
        ltc_decoder *decoder = nullptr;
        int r = interleaved ? ltc_decoder_create(&decoder, (int)capture_rate, 0, ltc_on_frame, ctx) : -ENOMEM;
        if (r < 0) {
            log_print(1, "cannot allocate the capture buffer and decoder (%s)", snd_strerror(r));
            free(interleaved);
            ltc_client_events_unmap(ctx->events);
            retry = true;
            continue;
        }

        read_loop(ctx, pcm, interleaved, decoder);

        ltc_client_events_unmap(ctx->events);
        free(interleaved);
        ltc_decoder_destroy(&decoder);
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
    release_device(&pcm, &hw);
    refclock_destroy(&chrony_refclock);
    return 0;
}

int ltc_on_frame(uint64_t sample_pos, uint32_t timecode, void *user)
{
    (void)sample_pos;
    ltc_ctx *ctx = (ltc_ctx *)user;
    ltc_event event;
    memset(&event, 0, sizeof event);
    event.timecode = timecode;
    event.time_us = time_now_us();
    event.mono_ns = time_mono_ns();

    if (ctx->last_event_us != 0) {
        if (ctx->debug)
            log_print(1, "%8d  %.8X", (int32_t)(event.time_us - ctx->last_event_us), timecode);
        ltc_client_events_push(ctx->events, &event);
        refclock_event(chrony_refclock, &event);
    }
    ctx->last_event_us = event.time_us;
    return 0;
}
