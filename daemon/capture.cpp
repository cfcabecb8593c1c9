// The capture loop: ALSA capture, channel extraction, LTC decoding, arrival stamps, event publishing and LTC presence.
#include "capture.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "audio_clock.h"
#include "audio_probe.h"
#include "health.h"
#include "health_report.h"
#include "log.h"
#include "ltc_decoder.h"
#include "ltc_events.h"
#include "notify.h"
#include "platform.h"
#include "publish.h"
#include "realtime.h"
#include "refclock.h"
#include "repeat.h"
#include "share.h"
#include "timecode.h"


namespace {

const unsigned capture_rate = 48000;            // requested anew on every pass
const snd_pcm_uframes_t capture_period = 64;    // frames per read, 1.33 ms at 48000 Hz; also the period asked for
// The buffer asked for: 16384 frames, 341 ms at 48000 Hz. A capture buffer only holds what the daemon has not read yet, so
// its size adds no delay; it is how long the capture thread may be held up (a page fault, a busy CPU, a slow log disk)
// before the device overruns and frames are lost. The stamps do not suffer from such a stall: they come from sample
// positions, so frames read late are still stamped with the moment they ended.
const snd_pcm_uframes_t capture_buffer = 16384;
const int64_t presence_limit_us = 100000;       // LTC counts as lost after this long without a frame
const int64_t presence_wake_ns = 10000000LL;    // audio read later than a period and this is missing, not waiting
const int64_t error_sleep_ns = 3000000000LL;    // after a failed open or configure, and the longest wait between reopens
const int wait_step_ms = 100;                   // longest single wait for data: a stop request is seen within this
const int64_t silent_device_ns = 1000000000LL;  // a device that delivers nothing for this long (or 4 periods) is reopened
const int64_t publish_stall_ns = 3000000000LL;  // a segment whose mutex stays held this long is replaced
const int64_t first_backoff_ns = 25000000LL;    // the second reopen in a row waits this long, each further one twice as long
// The first frames of a stream wait to be stamped and published until the bounds pin their moment down to within
// hold_span_ns (a probe just before a step and a report just after it, as a rule before the first frame is read), for at
// most hold_longest_ns; frames that end after the stream's first hold_stream_s seconds never wait.
const int64_t hold_span_ns = 100000;
const int64_t hold_longest_ns = 1000000000LL;
const int64_t hold_stream_s = 2;
const int held_max = 64;                         // frames waiting at most: two seconds of 30 fps
const int64_t rate_hint_frames_s = 4;           // a pass that ran this many seconds hands its card rate to the next one
const int64_t health_post_ns = 1000000000LL;    // the health figures are posted for the reporting thread this often

// A decoded frame whose stamp waits for the stream's bounds.
struct held_frame {
    uint32_t word;
    double end;                    // where the frame ended, stream position
    int64_t decoded_ns;            // CLOCK_MONOTONIC_RAW when it was decoded
    ltc_frame_info info;
    bool have_info;
    bool publish;                  // not the first frame after the start, which only starts the clock
};

struct capture_pass {
    ltc_ctx *ctx;

    // One pass, released by pass_end.
    snd_pcm_t *pcm;
    snd_pcm_hw_params_t *hw;
    snd_pcm_sw_params_t *sw;
    snd_pcm_status_t *status;
    struct pollfd polls[8];        // the device's poll descriptors
    int poll_count;
    unsigned rate;                 // granted by the device
    snd_pcm_uframes_t period;      // granted by the device
    snd_pcm_uframes_t buffer;      // granted by the device
    bool device_tstamps;           // the device's status time stamps are on CLOCK_MONOTONIC_RAW
    snd_pcm_audio_tstamp_type_t link_type; // the link time stamp asked for with each status, DEFAULT when none is offered
    bool source_logged;            // the source of the stream's stamps has been logged
    int16_t *interleaved;
    ltc_decoder *decoder;
    ltc_events *events;            // the mapping of the segment, null when none
    int64_t next_map_ns;           // CLOCK_MONOTONIC time of the next attempt to map after a failed one
    audio_clock stamps;            // the stream's position against CLOCK_MONOTONIC_RAW
    int64_t frames_read;           // stream position: frames read since the stream started
    snd_pcm_uframes_t avail;       // frames known to wait in the device
    int64_t started_ns;            // CLOCK_MONOTONIC_RAW just before the stream started
    audio_probe probes;            // when to ask the device just before its position's next step (the whole run)
    bool healthy;                  // the pass has read a second of audio
    held_frame held[held_max];     // decoded frames waiting for their stamps, oldest first
    int held_count;

    // The whole run.
    int share_fd;                  // the publisher lock on the key file, -1 until taken
    bool share_missing_told;       // the missing key file was reported; told again only after a map succeeded
    int group;                     // group of a segment the daemon creates, -1 for its own
    publish_backlog backlog;
    repeat_filter quiet;           // collapses the lines that repeat while the device keeps failing
    int failed_passes;             // passes in a row that ended in a read failure
    double rate_hint;              // the card's rate on CLOCK_MONOTONIC_RAW learnt by an earlier pass, 0 for none
    unsigned rate_hint_nominal;    // the nominal rate it was learnt at
    int64_t last_stamp_ns;         // the newest published stamp (CLOCK_MONOTONIC_RAW): later frames never get earlier ones
    bool first_frame_seen;         // the first frame after start only starts the clock
    bool online;                   // LTC presence as last logged
    int64_t last_frame_us;         // stamp of the newest frame, wall clock
    int64_t last_frame_raw;        // its arrival on CLOCK_MONOTONIC_RAW (before the input delay), which presence is judged by
    uint32_t last_word;            // word of the newest frame
    bool return_word_set;          // a frame arrived while offline ...
    uint32_t return_word;          // ... and this was its word
    refclock *clock;               // the reference clock for chrony, null without --chrony-sock

    // Health: the figures the capture thread keeps, the board they cross to the reporting thread by, and that thread.
    health_tally tally;
    health_board *board;
    health_report *reporter;
    int64_t next_post_ns;          // CLOCK_MONOTONIC_RAW of the next post to the board
    uint64_t turns;                // turns of the loop, stored on the board
    bool opened_before;            // the device was opened once: later openings are reopens
    bool ready_told;               // systemd was told READY=1
    bool outage;                   // LTC was lost (OFFLINE logged) and has not returned yet ...
    int64_t outage_from_raw;       // ... since the arrival of this frame ...
    uint64_t outage_missed;        // ... when the tally had counted this many frames missed ...
    uint64_t outage_jumps;         // ... and this many label jumps
    int64_t return_raw;            // arrival of the frame that brought LTC back (with return_word)
};

void release_held(capture_pass *cp, bool all);

bool stop_requested(const ltc_ctx *ctx)
{
    return *ctx->stop_flag != 0;
}

int64_t monotonic_ns()
{
    return platform_mono_ns();
}

// Logs through the repeat filter: lines of the opening and failure paths, which a failing device repeats.
#define QUIET(cp, mark, ...) repeat_print(&(cp)->quiet, monotonic_ns(), (mark), __VA_ARGS__)

// Waits up to ns in steps of 1 ms, cut short by a stop request.
void sleep_unless_stopped(const ltc_ctx *ctx, int64_t ns)
{
    int64_t deadline = monotonic_ns() + ns;
    while (!stop_requested(ctx) && monotonic_ns() < deadline)
        usleep(1000);
}

// The loop makes progress: the reporting thread pings systemd's watchdog while this count moves.
void count_turn(capture_pass *cp)
{
    cp->board->loop_turns.store(++cp->turns, std::memory_order_relaxed);
}

// Waits up to ns in steps of 1 ms, cut short by a stop request; the loop counts as turning meanwhile.
void pause_unless_stopped(capture_pass *cp, int64_t ns)
{
    int64_t deadline = monotonic_ns() + ns;
    while (!stop_requested(cp->ctx) && monotonic_ns() < deadline) {
        usleep(1000);
        count_turn(cp);
    }
}

void error_sleep(capture_pass *cp)
{
    QUIET(cp, 0, "error sleep...");
    pause_unless_stopped(cp, error_sleep_ns);
}

// Posts the health figures for the reporting thread.
void post_health(capture_pass *cp, int64_t now)
{
    double card_rate = 0, card_ppm = NAN;
    if (cp->rate > 0 && cp->frames_read >= (int64_t)cp->rate && audio_clock_rate(&cp->stamps, &card_rate) == 0)
        card_ppm = (card_rate / cp->rate - 1.0) * 1e6;
    health_post(&cp->tally, cp->board, card_ppm, cp->online, cp->pcm != nullptr && cp->decoder != nullptr,
                refclock_samples_sent(cp->clock), now);
    cp->next_post_ns = now + health_post_ns;
}

// The segment gave a pushed frame its push number: its user bits join the newest for readers of the health record.
void note_pushed(void *user, const ltc_event *event, uint16_t push_seq, uint32_t user_bits)
{
    health_tally_pushed(&static_cast<capture_pass *>(user)->tally, event->timecode, user_bits, push_seq);
}

void set_events(capture_pass *cp, ltc_events *seg)
{
    cp->events = seg;
    cp->ctx->events = seg;
}

// Tries to push what waits in the backlog; at the end of a pass, before the mapping goes.
void publish_pending(capture_pass *cp)
{
    if (cp->events)
        publish_flush(&cp->backlog, cp->events, monotonic_ns());
}

// The one teardown of a pass: whatever the pass holds is released, in any state it was left in.
void pass_end(capture_pass *cp)
{
    release_held(cp, true);
    publish_pending(cp);
    if (cp->rate > 0 && cp->frames_read >= rate_hint_frames_s * (int64_t)cp->rate &&
        audio_clock_rate(&cp->stamps, &cp->rate_hint) == 0)
        cp->rate_hint_nominal = cp->rate;
    if (cp->events) {
        ltc_client_events_unmap(cp->events);
        set_events(cp, nullptr);
    }
    free(cp->interleaved);
    cp->interleaved = nullptr;
    ltc_decoder_destroy(&cp->decoder);
    if (cp->pcm) {
        snd_pcm_close(cp->pcm);
        cp->pcm = nullptr;
    }
    if (cp->hw) {
        snd_pcm_hw_params_free(cp->hw);
        cp->hw = nullptr;
    }
    if (cp->sw) {
        snd_pcm_sw_params_free(cp->sw);
        cp->sw = nullptr;
    }
    if (cp->status) {
        snd_pcm_status_free(cp->status);
        cp->status = nullptr;
    }
    cp->frames_read = 0;
    cp->avail = 0;
    cp->next_map_ns = 0;
    cp->healthy = false;
    cp->rate = 0;
    health_tally_stream(&cp->tally, 0);
}

// Opens and configures the device, logging each step. 0, or the failing step's negative result.
int open_device(capture_pass *cp)
{
    ltc_ctx *ctx = cp->ctx;
    unsigned rate = capture_rate;
    int r;

    QUIET(cp, 0, "opening audio interface [%s]....", ctx->dev);
    if ((r = snd_pcm_open(&cp->pcm, ctx->dev, SND_PCM_STREAM_CAPTURE, 0)) < 0) {
        cp->pcm = nullptr;
        QUIET(cp, 1, "cannot open audio device [%s] (%s)", ctx->dev, snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "audio interface [%s] opened", ctx->dev);
    if (cp->opened_before)
        cp->tally.reopens++;
    cp->opened_before = true;

    if ((r = snd_pcm_hw_params_malloc(&cp->hw)) < 0) {
        cp->hw = nullptr;
        QUIET(cp, 1, "cannot allocate hardware parameter structure (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params allocated");

    if ((r = snd_pcm_hw_params_any(cp->pcm, cp->hw)) < 0) {
        QUIET(cp, 1, "cannot initialize hardware parameter structure (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params initialized");

    if ((r = snd_pcm_hw_params_set_access(cp->pcm, cp->hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        QUIET(cp, 1, "cannot set access type (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params access setted");

    if ((r = snd_pcm_hw_params_set_format(cp->pcm, cp->hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        QUIET(cp, 1, "cannot set sample format (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params format setted");

    if ((r = snd_pcm_hw_params_set_rate_near(cp->pcm, cp->hw, &rate, nullptr)) < 0) {
        QUIET(cp, 1, "cannot set sample rate %d (%s)", (int)rate, snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params rate setted %d", (int)rate);

    if ((r = snd_pcm_hw_params_set_channels(cp->pcm, cp->hw, (unsigned)ctx->channels)) < 0) {
        QUIET(cp, 1, "cannot set channel %d count (%s)", ctx->channels, snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params channels %d setted", ctx->channels);

    // A period near 64 frames, so that a frame's end reaches the daemon about one period later; a device that cannot do
    // that keeps its own choice.
    snd_pcm_uframes_t period = capture_period;
    if ((r = snd_pcm_hw_params_set_period_size_near(cp->pcm, cp->hw, &period, nullptr)) < 0)
        QUIET(cp, 1, "cannot ask for a period of %d frames (%s); the device chooses", (int)capture_period, snd_strerror(r));
    snd_pcm_uframes_t buffer = capture_buffer;
    if ((r = snd_pcm_hw_params_set_buffer_size_near(cp->pcm, cp->hw, &buffer)) < 0)
        QUIET(cp, 1, "cannot ask for a buffer of %d frames (%s); the device chooses", (int)capture_buffer, snd_strerror(r));

    if ((r = snd_pcm_hw_params(cp->pcm, cp->hw)) < 0) {
        QUIET(cp, 1, "cannot set parameters (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params setted");
    // The best link time stamp the driver offers: a counter of the card's clock read together with the system clock, which
    // times its position to a fraction of a frame.
    cp->link_type = SND_PCM_AUDIO_TSTAMP_TYPE_DEFAULT;
    for (snd_pcm_audio_tstamp_type_t type : {SND_PCM_AUDIO_TSTAMP_TYPE_LINK_ABSOLUTE, SND_PCM_AUDIO_TSTAMP_TYPE_LINK,
                                             SND_PCM_AUDIO_TSTAMP_TYPE_LINK_ESTIMATED})
        if (cp->link_type == SND_PCM_AUDIO_TSTAMP_TYPE_DEFAULT && snd_pcm_hw_params_supports_audio_ts_type(cp->hw, type))
            cp->link_type = type;
    snd_pcm_hw_params_free(cp->hw);
    cp->hw = nullptr;

    cp->rate = rate;
    if ((r = snd_pcm_get_params(cp->pcm, &cp->buffer, &cp->period)) < 0) {
        QUIET(cp, 1, "cannot read back the period and buffer sizes (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "hw_params period %lu frames, buffer %lu frames (%.1f ms)", (unsigned long)cp->period,
          (unsigned long)cp->buffer, (double)cp->buffer * 1000.0 / rate);
    if (rate != capture_rate)
        QUIET(cp, 1, "the audio interface runs at %u Hz instead of %u Hz; the decoder follows that rate", rate, capture_rate);

    // Wake-ups once at least one read of 64 frames waits; status time stamps on CLOCK_MONOTONIC_RAW, the clock of the
    // events, so no conversion is needed. Without them the daemon's own clock readings serve, which are a little later.
    cp->device_tstamps = false;
    if ((r = snd_pcm_sw_params_malloc(&cp->sw)) < 0 || (r = snd_pcm_sw_params_current(cp->pcm, cp->sw)) < 0 ||
        (r = snd_pcm_sw_params_set_avail_min(cp->pcm, cp->sw, cp->period > capture_period ? cp->period : capture_period)) < 0) {
        QUIET(cp, 1, "cannot set software parameters (%s)", snd_strerror(r));
        return r;
    }
    snd_pcm_tstamp_type_t type = SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY;
    if (snd_pcm_sw_params_set_tstamp_mode(cp->pcm, cp->sw, SND_PCM_TSTAMP_ENABLE) == 0 &&
        snd_pcm_sw_params_set_tstamp_type(cp->pcm, cp->sw, SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW) == 0 &&
        snd_pcm_sw_params_get_tstamp_type(cp->sw, &type) == 0 && type == SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW)
        cp->device_tstamps = true;
    if ((r = snd_pcm_sw_params(cp->pcm, cp->sw)) < 0) {
        QUIET(cp, 1, "cannot set software parameters (%s)", snd_strerror(r));
        return r;
    }
    snd_pcm_sw_params_free(cp->sw);
    cp->sw = nullptr;

    if ((r = snd_pcm_prepare(cp->pcm)) < 0) {
        QUIET(cp, 1, "cannot prepare audio interface for use (%s)", snd_strerror(r));
        return r;
    }
    QUIET(cp, 0, "audio interface prepared");
    return 0;
}

// Maps the segment for publishing (the publisher lock on the share first). 0; -EWOULDBLOCK when another process holds
// the lock; another negative result of the map, logged with the reason.
int map_segment(capture_pass *cp)
{
    ltc_ctx *ctx = cp->ctx;
    if (cp->share_fd < 0) {
        int r = share_lock_take(ctx->share, &cp->share_fd);
        if (r == -EWOULDBLOCK)
            return r;
        // Any other failure to open the key file fails the map below with the same cause.
    }
    ltc_events *seg = nullptr;
    char why[512] = "";
    int r = ltc_client_events_map_publisher(ctx->share, ctx->share_mode, cp->group, &seg, why, sizeof why);
    if (r == -ENOENT) {
        // The one failure an operator mends by hand: said once, plainly, while the map is tried again after every error sleep.
        if (!cp->share_missing_told)
            log_print(1, "shmem (%s): the key file does not exist; create it (touch %s) or give --share an existing file; "
                         "trying again every %d s",
                      ctx->share, ctx->share, (int)(error_sleep_ns / 1000000000));
        cp->share_missing_told = true;
        return r;
    }
    if (r < 0) {
        QUIET(cp, 1, "ltc_client_events_map failed with %d%s%s", r, why[0] ? ": " : "", why);
        return r;
    }
    cp->share_missing_told = false;
    set_events(cp, seg);
    QUIET(cp, 0, "shmem (%s) mapped with code %d", ctx->share, r);
    if (why[0])
        QUIET(cp, 1, "shmem (%s): %s", ctx->share, why); // what the map removed on the way
    return 0;
}

// The segment cannot be used (its mutex stays held, or pushing fails): remove it and map a fresh one at the same key;
// readers map again. A failed map is tried again after the error sleep, without holding up capture.
void replace_segment(capture_pass *cp, const char *reason)
{
    ltc_ctx *ctx = cp->ctx;
    QUIET(cp, 1, "shmem (%s) unusable: %s; removing it and mapping a fresh one", ctx->share, reason);
    cp->tally.recreations++;
    int r = ltc_client_events_remove(cp->events);
    set_events(cp, nullptr);
    cp->backlog.blocked_since = 0;
    if (r < 0)
        QUIET(cp, 1, "ltc_client_events_remove failed with %d (%s)", r, strerror(-r));
    if (map_segment(cp) < 0)
        cp->next_map_ns = monotonic_ns() + error_sleep_ns;
}

// Publishes what waits, replacing the segment when it stays locked or fails, and maps again when a map is due.
void publish_step(capture_pass *cp)
{
    if (cp->events && cp->backlog.count == 0)
        return; // the common case after a read: nothing waits and a segment is mapped
    int64_t now = monotonic_ns();
    if (!cp->events) {
        if (cp->next_map_ns == 0 || now < cp->next_map_ns)
            return;
        if (map_segment(cp) < 0) {
            cp->next_map_ns = now + error_sleep_ns;
            return;
        }
        cp->next_map_ns = 0;
    }
    int r = publish_flush(&cp->backlog, cp->events, now);
    if (r == -EBUSY && now - cp->backlog.blocked_since > publish_stall_ns) {
        char reason[128];
        snprintf(reason, sizeof reason, "its mutex has been held by another process for %.1f s",
                 (double)(now - cp->backlog.blocked_since) / 1e9);
        replace_segment(cp, reason);
    } else if (r < 0 && r != -EBUSY) {
        char reason[128];
        snprintf(reason, sizeof reason, "ltc_client_events_try_push failed with %d (%s)", r, strerror(-r));
        replace_segment(cp, reason);
    }
}

// Logs how long LTC was lost and the frames that cost: the gap in the labels when they follow on across it, otherwise (the
// timecode jumped meanwhile) the frame periods the time between the frames held.
void log_outage(capture_pass *cp)
{
    const double seconds = (double)(cp->return_raw - cp->outage_from_raw) / 1e9;
    int num, den;
    if (cp->tally.jumps == cp->outage_jumps) {
        log_print(1, "ltc outage of %.3f s cost %llu frames", seconds, (unsigned long long)(cp->tally.missed - cp->outage_missed));
    } else if (timecode_rate_fraction(cp->tally.label_rate, &num, &den) == 0) {
        const long long periods = llround(seconds * num / den) - 1;
        log_print(1, "ltc outage of %.3f s cost about %lld frames (the timecode jumped)", seconds, periods > 0 ? periods : 0);
    } else {
        log_print(1, "ltc outage of %.3f s (the timecode jumped)", seconds);
    }
}

// Logs a change of LTC presence: ONLINE with the word of the frame that brought it back, OFFLINE with the last word
// before the gap.
void update_presence(capture_pass *cp)
{
    ltc_ctx *ctx = cp->ctx;
    if (!cp->first_frame_seen)
        return;
    // Judged on the raw clock, so a step of the wall clock neither hides nor invents a gap, and against the audio read so far:
    // a frame that ended in audio still waiting in the device cannot have been decoded, and with a long period that audio
    // lasts up to a period. Audio further behind the present than a period and a wake-up's delay is missing, not waiting
    // (a device that stalls), and counts as heard.
    const int64_t now = time_mono_ns();
    int64_t heard = now - (int64_t)((double)cp->period * 1e9 / cp->rate) - presence_wake_ns, read_until;
    if (audio_clock_time_of(&cp->stamps, (double)cp->frames_read, &read_until) == 0 && read_until > heard)
        heard = read_until < now ? read_until : now;
    int64_t since_last = (heard - cp->last_frame_raw) / 1000;
    if (cp->online && since_last > presence_limit_us) {
        cp->online = false;
        ctx->online = 0;
        log_print(1, "ltc detection OFFLINE (%.8X)", cp->last_word);
        if (cp->clock)
            refclock_offline(cp->clock);
        cp->outage = true;
        cp->outage_from_raw = cp->last_frame_raw;
        cp->outage_missed = cp->tally.missed;
        cp->outage_jumps = cp->tally.jumps;
    } else if (!cp->online && cp->return_word_set && since_last < presence_limit_us) {
        cp->online = true;
        ctx->online = 1;
        log_print(1, "ltc detection ONLINE (%.8X)", cp->return_word);
        if (cp->outage)
            log_outage(cp);
        cp->outage = false;
    }
    if (cp->online)
        cp->return_word_set = false;
}

// What follows every read or wait: publishing and presence.
void after_read(capture_pass *cp)
{
    release_held(cp, false);
    publish_step(cp);
    update_presence(cp);
    count_turn(cp);
    const int64_t now = time_mono_ns();
    if (now >= cp->next_post_ns)
        post_health(cp, now);
}

const char *link_type_name(snd_pcm_audio_tstamp_type_t type)
{
    return type == SND_PCM_AUDIO_TSTAMP_TYPE_LINK_ABSOLUTE ? "link-absolute"
           : type == SND_PCM_AUDIO_TSTAMP_TYPE_LINK        ? "link"
                                                           : "link-estimated";
}

// Logs, once a pass, what times the stream's position reports: the driver's link time stamps, its own system time stamps, or
// the daemon's clock readings around each report.
void log_stamp_source(capture_pass *cp, bool link_used)
{
    if (cp->source_logged)
        return;
    cp->source_logged = true;
    if (link_used)
        QUIET(cp, 0, "stamps: [%s] times its position with %s time stamps on CLOCK_MONOTONIC_RAW", cp->ctx->dev,
              link_type_name(cp->link_type));
    else if (cp->device_tstamps)
        QUIET(cp, 0, "stamps: [%s] time-stamps its position reports on CLOCK_MONOTONIC_RAW", cp->ctx->dev);
    else
        QUIET(cp, 0, "stamps: [%s] has no time stamps on CLOCK_MONOTONIC_RAW; the daemon times its position reports",
              cp->ctx->dev);
}

// Asks the device where it stands: the frames waiting, and a report of its position for the stamps. The report bounds the
// stream's line from above (the position had been reached when the report was stamped, or back) and from below (the next
// step had not been reached when it was asked for). 0, or a negative ALSA error (-EPIPE after an overrun).
int observe(capture_pass *cp)
{
    if (cp->link_type != SND_PCM_AUDIO_TSTAMP_TYPE_DEFAULT) {
        snd_pcm_audio_tstamp_config_t config{};
        config.type_requested = cp->link_type;
        config.report_delay = 0;
        snd_pcm_status_set_audio_htstamp_config(cp->status, &config);
    }
    int64_t before = time_mono_ns();
    int r = snd_pcm_status(cp->pcm, cp->status);
    int64_t after = time_mono_ns();
    if (r < 0)
        return r;
    if (snd_pcm_status_get_state(cp->status) == SND_PCM_STATE_XRUN)
        return -EPIPE;
    cp->avail = snd_pcm_status_get_avail(cp->status);
    const int64_t position = cp->frames_read + (int64_t)cp->avail;
    // The device's own stamp of that position is better when it has one on our clock: a driver takes it when it reads the
    // position. It must not lie after our reading, nor long before it, or it is on another clock.
    int64_t reached_at = after, unreached_at = before;
    bool stamped = false;
    if (cp->device_tstamps) {
        snd_htimestamp_t ts;
        snd_pcm_status_get_htstamp(cp->status, &ts);
        int64_t stamp = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        int64_t window = (int64_t)((double)cp->period * 2e9 / cp->rate) + 5000000;
        if (stamp > 0 && stamp <= after && after - stamp < window) {
            reached_at = stamp;
            unreached_at = stamp < before ? stamp : before;
            stamped = true;
        }
    }
    audio_clock_report(&cp->stamps, position, unreached_at, reached_at);
    bool link_used = false;
    if (stamped && cp->link_type != SND_PCM_AUDIO_TSTAMP_TYPE_DEFAULT) {
        snd_pcm_audio_tstamp_report_t report{};
        snd_pcm_status_get_audio_htstamp_report(cp->status, &report);
        if (report.valid && report.actual_type == (unsigned)cp->link_type) {
            snd_htimestamp_t link;
            snd_pcm_status_get_audio_htstamp(cp->status, &link);
            int64_t accuracy = report.accuracy_report ? (int64_t)report.accuracy : (int64_t)(1e9 / cp->rate);
            audio_clock_counter(&cp->stamps, (int64_t)link.tv_sec * 1000000000LL + link.tv_nsec, reached_at, accuracy,
                                position);
            link_used = true;
        }
    }
    log_stamp_source(cp, link_used);
    return 0;
}

// A probe's question: where the device stands, reported to the stamps. 0, 1 on a stop request, or a negative ALSA error.
int probe_ask(void *context, int64_t *position)
{
    capture_pass *cp = (capture_pass *)context;
    int r = observe(cp);
    *position = cp->frames_read + (int64_t)cp->avail;
    return r < 0 ? r : stop_requested(cp->ctx) ? 1 : 0;
}

// Asks the device just before its position's next step, until it moves (audio_probe.h). 0, or a negative ALSA error.
int probe(capture_pass *cp)
{
    int r = audio_probe_run(&cp->probes, &cp->stamps, probe_ask, cp);
    return r < 0 ? r : 0;
}

// Stamps a decoded frame with the moment it ended, as the stream's bounds tell it now, and publishes it (the first frame after
// the start excepted).
void stamp_frame(capture_pass *cp, const held_frame &f)
{
    ltc_ctx *ctx = cp->ctx;
    int64_t raw_now = time_mono_ns();
    int64_t real_now_us = time_now_us();
    int64_t stamp = raw_now;
    if (audio_clock_time_of(&cp->stamps, f.end, &stamp) < 0 || stamp > raw_now)
        stamp = raw_now;
    // A later frame never gets an earlier stamp, across reopens too; the newest stamp was no later than its own reading of the
    // clock, so this never lies in the future either.
    if (stamp <= cp->last_stamp_ns)
        stamp = cp->last_stamp_ns + 1;
    cp->last_stamp_ns = stamp;
    stamp -= (int64_t)ctx->input_delay_us * 1000;

    ltc_event event;
    memset(&event, 0, sizeof event);
    event.timecode = f.word;
    event.mono_ns = stamp;
    // The same instant on the wall clock: both clocks read together, the stamp's distance from them carried over.
    int64_t back_ns = raw_now - stamp;
    event.time_us = real_now_us - (back_ns + 500) / 1000;
    if (f.have_info) {
        event.reserved[0] = f.info.fps_code;
        event.reserved[1] = LTC_FACTS_PRESENT | (f.info.drop_frame ? LTC_FACTS_DROP_FRAME : 0) |
                            (f.info.color_frame ? LTC_FACTS_COLOR_FRAME : 0) | (f.info.reverse ? LTC_FACTS_REVERSE : 0);
    }
    if (f.publish) {
        if (ctx->debug)
            log_print(1, "%8d  %.8X", (int32_t)(event.time_us - cp->last_frame_us), f.word);
        if (publish_add_tagged(&cp->backlog, &event, f.have_info ? f.info.user_bits : 0) == -ENOBUFS && cp->backlog.dropped == 1)
            log_print(1, "publishing backlog full: the oldest waiting frames are dropped");
        if (cp->clock)
            refclock_event(cp->clock, &event);
    }
    cp->last_frame_us = event.time_us;
}

// Whether a decoded frame should wait longer for its stamp: it ended early in the stream, it has not waited long, and the
// bounds leave its moment open by more than hold_span_ns.
bool must_hold(const capture_pass *cp, const held_frame &f, int64_t now)
{
    int64_t earliest, latest;
    return f.end < (double)(hold_stream_s * (int64_t)cp->rate) && now - f.decoded_ns < hold_longest_ns &&
           (audio_clock_span(&cp->stamps, f.end, &earliest, &latest) < 0 || earliest == INT64_MIN ||
            latest - earliest > hold_span_ns);
}

// Stamps and publishes the waiting frames, in order, up to the first that should wait longer; all of them when all is set.
void release_held(capture_pass *cp, bool all)
{
    const int64_t now = time_mono_ns();
    int n = 0;
    while (n < cp->held_count && (all || !must_hold(cp, cp->held[n], now)))
        stamp_frame(cp, cp->held[n++]);
    cp->held_count -= n;
    memmove(cp->held, cp->held + n, sizeof cp->held[0] * (size_t)cp->held_count);
}

// A read or status that failed: an overrun (-EPIPE) or another read error, for the health figures.
void count_failure(capture_pass *cp, int r)
{
    if (r == -EPIPE)
        cp->tally.overruns++;
    else
        cp->tally.read_errors++;
}

// Waits up to timeout_ns for the device to have data, with one poll: ALSA's own wait polls again for as long as the
// descriptors wake without data, which a device that has stopped delivering can do for ever. 1 when the device reports data
// (or an error, which the next status shows), 0 when the time passed or a signal came, or a negated errno of poll.
int wait_for_data(capture_pass *cp, int64_t timeout_ns)
{
    timespec timeout{(time_t)(timeout_ns / 1000000000), (long)(timeout_ns % 1000000000)};
    int r = ppoll(cp->polls, (nfds_t)cp->poll_count, &timeout, nullptr);
    if (r < 0)
        return errno == EINTR ? 0 : -errno;
    if (r == 0)
        return 0;
    unsigned short revents = 0;
    if ((r = snd_pcm_poll_descriptors_revents(cp->pcm, cp->polls, (unsigned)cp->poll_count, &revents)) < 0)
        return r;
    return (revents & (POLLIN | POLLERR)) ? 1 : 0;
}

// Reads, decodes and publishes until a read fails, the device stays silent or a stop is requested. true when the pass
// ended on a stop request.
bool read_loop(capture_pass *cp)
{
    ltc_ctx *ctx = cp->ctx;
    int16_t mono[capture_period];
    const int channels = ctx->channels;
    const int channel = ctx->channel;
    int64_t silent_limit = (int64_t)((double)cp->period * 4e9 / cp->rate);
    if (silent_limit < silent_device_ns)
        silent_limit = silent_device_ns;
    int64_t last_data = monotonic_ns();

    while (!stop_requested(ctx)) {
        if (cp->avail < capture_period) {
            int probing = 0;
            const int64_t wait = audio_probe_wait(&cp->probes, &cp->stamps, cp->frames_read + (int64_t)cp->avail,
                                                  time_mono_ns(), (int64_t)wait_step_ms * 1000000, &probing);
            int r = wait > 0 ? wait_for_data(cp, wait) : 0;
            if (r < 0) {
                QUIET(cp, 1, "waiting for the audio interface failed (%d): %s", r, snd_strerror(r));
                cp->tally.read_errors++;
                return false;
            }
            // A wait that ended early without data (the device's own timer woke the poll) waits again.
            if (r > 0)
                r = observe(cp);
            else if (probing && audio_probe_due(&cp->probes, time_mono_ns()))
                r = probe(cp);
            if (r < 0) {
                QUIET(cp, 1, "snd_pcm_status return %d (%s)", r, snd_strerror(r));
                count_failure(cp, r);
                return false;
            }
            if (cp->avail < capture_period) {
                after_read(cp);
                if (monotonic_ns() - last_data > silent_limit) {
                    QUIET(cp, 1, "audio interface [%s] delivered nothing for %lld ms", ctx->dev,
                          (long long)((monotonic_ns() - last_data) / 1000000));
                    cp->tally.read_errors++;
                    return false;
                }
                continue;
            }
        }
        snd_pcm_sframes_t n = snd_pcm_readi(cp->pcm, cp->interleaved, capture_period);
        if (n < 0) {
            QUIET(cp, 1, "read from audio interface failed (%d): %s", (int)n, snd_strerror((int)n));
            QUIET(cp, 1, "snd_pcm_readi return %d (%s)", (int)n, snd_strerror((int)n));
            count_failure(cp, (int)n);
            return false;
        }
        if (n != (snd_pcm_sframes_t)capture_period) {
            QUIET(cp, 1, "short read from audio interface: %d of %d frames", (int)n, (int)capture_period);
            cp->avail = 0; // ask the device again before the next read
        } else {
            cp->avail -= capture_period;
        }
        if (n > 0) {
            last_data = monotonic_ns();
            for (snd_pcm_sframes_t i = 0; i < n; i++)
                mono[i] = cp->interleaved[i * channels + channel];
            health_tally_samples(&cp->tally, mono, (int)n);
            ltc_decoder_feed(cp->decoder, mono, 2 * (size_t)n);
            cp->frames_read += n;
            if (!cp->healthy && cp->frames_read >= (int64_t)cp->rate) {
                // A second of audio: the device works. The next reopen comes at once again, with every line logged.
                cp->healthy = true;
                cp->failed_passes = 0;
                repeat_flush(&cp->quiet);
            }
        }
        after_read(cp);
    }
    return true;
}

// One pass: open, configure, map, read until something fails. 0 after a stop request, 1 after a failure that wants the
// error sleep, 2 after a read failure (the reopen follows with the backoff), -EWOULDBLOCK when another daemon holds the share.
int run_pass(capture_pass *cp)
{
    ltc_ctx *ctx = cp->ctx;
    if (open_device(cp) < 0)
        return 1;
    int r = map_segment(cp);
    if (r == -EWOULDBLOCK)
        return r;
    if (r < 0)
        return 1;
    if (!cp->ready_told) {
        // The device is open and the segment mapped: the service has started.
        cp->ready_told = true;
        notify_send("READY=1");
    }

    // The channel is checked when the settings are parsed; a context from elsewhere must still never read outside a frame.
    if (ctx->channel < 0 || ctx->channel >= ctx->channels) {
        QUIET(cp, 1, "channel %d is outside the %d channels of [%s]", ctx->channel, ctx->channels, ctx->dev);
        return 1;
    }
    size_t buffer_bytes = (size_t)ctx->channels * capture_period * (size_t)snd_pcm_format_width(SND_PCM_FORMAT_S16_LE) / 8;
    cp->interleaved = (int16_t *)malloc(buffer_bytes);
    r = cp->interleaved ? ltc_decoder_create(&cp->decoder, (int)cp->rate, 0, ltc_on_frame, cp) : -ENOMEM;
    if (r == 0)
        r = snd_pcm_status_malloc(&cp->status);
    if (r < 0) {
        cp->status = nullptr;
        QUIET(cp, 1, "cannot allocate the capture buffer and decoder (%s)", snd_strerror(r));
        return 1;
    }
    if (audio_clock_start(&cp->stamps, cp->rate, cp->rate_hint_nominal == cp->rate ? cp->rate_hint : 0) < 0)
        audio_clock_start(&cp->stamps, cp->rate, 0);
    cp->source_logged = false;
    health_tally_stream(&cp->tally, cp->rate);
    cp->poll_count = snd_pcm_poll_descriptors(cp->pcm, cp->polls, sizeof cp->polls / sizeof cp->polls[0]);
    if (cp->poll_count <= 0) {
        QUIET(cp, 1, "cannot get the poll descriptors of [%s] (%s)", ctx->dev,
              snd_strerror(cp->poll_count < 0 ? cp->poll_count : -EINVAL));
        return 1;
    }
    cp->started_ns = time_mono_ns();
    if ((r = snd_pcm_start(cp->pcm)) < 0) {
        QUIET(cp, 1, "cannot start audio interface (%s)", snd_strerror(r));
        return 1;
    }
    // No position passed before the start. Then the device is asked at once until it moves (or for a short while): a device
    // that moves by frames or packets shows its step, and the first bounds from both sides come before the first frame is
    // read.
    audio_clock_not_reached(&cp->stamps, 0, cp->started_ns);
    audio_probe_stream(&cp->probes, cp->rate, (int64_t)cp->period, cp->started_ns);
    if ((r = probe(cp)) < 0) {
        QUIET(cp, 1, "snd_pcm_status return %d (%s)", r, snd_strerror(r));
        return 2;
    }
    return read_loop(cp) ? 0 : 2;
}

// The run's settings that come before the first pass: the group of a new segment, the publisher lock, real-time settings.
int run_start(capture_pass *cp)
{
    ltc_ctx *ctx = cp->ctx;
    int r = share_group_resolve(ctx->share_group, &cp->group);
    if (r < 0) {
        log_print(1, "share group [%s] %s; not starting", ctx->share_group,
                  r == -ENOENT ? "does not exist" : r == -EINVAL ? "is not a group name or number" : strerror(-r));
        return -EINVAL;
    }
    // Taken here when the key file exists, so a second daemon stops before it touches the device; otherwise at the first map.
    if (share_lock_take(ctx->share, &cp->share_fd) == -EWOULDBLOCK)
        return -EBUSY;
    // The probes of a device's position must end their waits when they aim to: the setup shortens the timer slack too.
    realtime_setup("capture thread", ctx->realtime_cpu, ctx->cpu_affinity, ctx->realtime_io);
    if (ctx->chrony_sock[0]) {
        // Settings that chrony's feed refuses (an unknown zone, say) stop the start: running without the feed that was asked
        // for would leave chrony without its reference unnoticed.
        refclock_settings chrony = {ctx->chrony_sock, ctx->chrony_zone, ctx->chrony_offset_s, ctx->chrony_rates};
        if (refclock_create(&cp->clock, &chrony) < 0) {
            log_print(1, "refclock: the settings for chrony were refused; not starting");
            return -EINVAL;
        }
    }
    return 0;
}

void log_share_taken(const ltc_ctx *ctx)
{
    log_print(1, "another ambreld already publishes on [%s] (it holds the lock on that key file); this one stops", ctx->share);
}

} // namespace

int ltc_capture_run(ltc_ctx *ctx)
{
    capture_pass *cp = (capture_pass *)calloc(1, sizeof(capture_pass));
    if (!cp) {
        // Without its record the loop cannot run; it waits for the stop like a pass that keeps failing.
        log_print(1, "cannot allocate the capture record (%s)", strerror(ENOMEM));
        while (!stop_requested(ctx))
            sleep_unless_stopped(ctx, error_sleep_ns);
        return 0;
    }
    cp->ctx = ctx;
    cp->share_fd = -1;
    cp->group = -1;
    audio_probe_init(&cp->probes, time_mono_ns);
    publish_init(&cp->backlog);
    cp->backlog.on_pushed = note_pushed;
    cp->backlog.on_pushed_user = cp;
    health_tally_init(&cp->tally);
    health_board board{};
    cp->board = &board;
    repeat_init(&cp->quiet);
    set_events(cp, nullptr);

    int result = run_start(cp);
    if (result == -EBUSY)
        log_share_taken(ctx);
    if (result == 0) {
        post_health(cp, time_mono_ns());
        health_report_settings report = {ctx->share, ctx->share_mode, cp->group, ctx->metrics_file};
        int r = health_report_start(&cp->reporter, &report, cp->board);
        if (r < 0)
            log_print(1, "health: cannot start the reporting thread (%s); no health record, status or metrics", strerror(-r));
    }
    bool retry = false;
    while (result == 0 && !stop_requested(ctx)) {
        if (retry) {
            error_sleep(cp);
            retry = false;
        } else if (cp->failed_passes == 1) {
            // The first reopen after a failed read comes at once and is logged in full; only repeats are collapsed.
            repeat_flush(&cp->quiet);
        } else if (cp->failed_passes > 1) {
            // Reads that keep failing: the first reopen comes at once, the later ones wait longer and longer, up to 3 s.
            int64_t wait = first_backoff_ns << (cp->failed_passes - 2 < 7 ? cp->failed_passes - 2 : 7);
            if (wait > error_sleep_ns)
                wait = error_sleep_ns;
            QUIET(cp, 0, "reopening in %lld ms", (long long)(wait / 1000000));
            pause_unless_stopped(cp, wait);
        }
        if (stop_requested(ctx))
            break;

        int r = run_pass(cp);
        pass_end(cp);
        if (r == -EWOULDBLOCK) {
            log_share_taken(ctx);
            result = -EBUSY;
        } else if (r == 1) {
            retry = true;
        } else if (r == 2 && cp->failed_passes < 1000) {
            cp->failed_passes++;
        }
    }
    pass_end(cp);
    health_report_stop(&cp->reporter);
    repeat_flush(&cp->quiet);
    if (cp->backlog.count > 0)
        log_print(1, "%u decoded frames were not published: the segment could not be used", cp->backlog.count);
    refclock_destroy(&cp->clock);
    share_lock_release(&cp->share_fd);
    free(cp);
    return result;
}

int ltc_on_frame(uint64_t sample_pos, uint32_t timecode, void *user)
{
    capture_pass *cp = (capture_pass *)user;
    ltc_ctx *ctx = cp->ctx;
    held_frame f;
    f.word = timecode;
    f.have_info = ltc_decoder_frame_info(cp->decoder, &f.info) == 0;
    // The frame ended where its closing edge crossed the midpoint; the decoder counts the positions of this stream.
    f.end = (double)sample_pos - 1.5;
    if (f.have_info && f.info.end_edge >= (double)sample_pos - 2 && f.info.end_edge <= (double)sample_pos)
        f.end = f.info.end_edge;
    f.decoded_ns = time_mono_ns();
    f.publish = cp->first_frame_seen;
    cp->first_frame_seen = true;

    // Presence is judged by arrival, known at once from the stream's estimate as it stands; so is the newest frame's wall-clock
    // time that the context shows.
    int64_t real_now_us = time_now_us();
    int64_t arrived = f.decoded_ns;
    if (audio_clock_time_of(&cp->stamps, f.end, &arrived) < 0 || arrived > f.decoded_ns)
        arrived = f.decoded_ns;
    cp->last_frame_raw = arrived;
    cp->last_word = timecode;
    if (!cp->online && !cp->return_word_set) {
        cp->return_word_set = true;
        cp->return_word = timecode;
        cp->return_raw = arrived;
    }
    ctx->last_event_us = real_now_us - (f.decoded_ns - arrived + 500) / 1000 - ctx->input_delay_us;
    health_tally_frame(&cp->tally, timecode, f.have_info ? &f.info : nullptr, f.end, arrived, ctx->last_event_us);
    cp->board->arrival_ns.store(arrived, std::memory_order_relaxed);

    if (cp->held_count == held_max)
        release_held(cp, true);
    cp->held[cp->held_count++] = f;
    release_held(cp, false);
    return 0;
}
