// The device output of ambrel-ltcgen: ALSA playback kept filled, the card's position learnt, time-of-day LTC locked.
#include "play_out.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "audio_probe.h"
#include "log.h"
#include "platform.h"
#include "realtime.h"
#include "repeat.h"
#include "timecode.h"

namespace {

const int64_t ms_ns = 1000000;
const int64_t error_sleep_ns = 3000 * ms_ns;  // after a failure, the device is opened again this much later
// A new time-of-day stream stays silent while the card is learnt: long enough for its rate to show against the system clock
// on a card met for the first time, shorter once an earlier stream has shown it.
const int64_t warm_up_ns = 2000 * ms_ns;
const int64_t warm_up_known_ns = 500 * ms_ns;
const int64_t wait_max_ns = 100 * ms_ns;      // longest single wait: a stop request is seen within this
const int64_t rate_hint_ns = 4000 * ms_ns;    // a stream that played this long hands the card's rate to the next one
const int64_t step_told_ns = 5000 * ms_ns;    // a realignment this soon after a step of the system clock is told as its result
struct play_pass {
    const play_request *rq;
    // One opening of the device.
    snd_pcm_t *pcm;
    snd_pcm_status_t *status;
    struct pollfd polls[8];
    int poll_count;
    unsigned rate;
    snd_pcm_uframes_t period, buffer;
    bool device_tstamps;           // the status time stamps are on CLOCK_MONOTONIC_RAW
    int16_t *block;                // one period, interleaved
    // One stream: positions count frames written since it was prepared.
    audio_clock card;
    int64_t written;
    snd_pcm_uframes_t avail;       // room in the device's buffer, as last seen
    int64_t reported;              // the newest position reported, -1 before the first
    int64_t started_ns;            // CLOCK_MONOTONIC_RAW when the stream was first seen running, 0 before
    audio_probe probes;            // when to ask the device just before its position's next step (the whole run)
    // The whole run.
    wall_clock wall;
    tod_lock lock;
    ltc_gen fixed;                 // the stream from start
    uint64_t fixed_total, fixed_done; // its samples, and those written
    double rate_hint;              // the card's rate learnt by an earlier stream, 0 for none
    int64_t step_seen_ns;          // CLOCK_MONOTONIC_RAW of the last step of the system clock seen, 0 for none
    repeat_filter quiet;
    bool told_start;               // the first run has been told
    bool finished;                 // a stream from start has played all its frames
};

bool stop_requested(const play_pass *pp)
{
    return *pp->rq->stop != 0;
}

#define QUIET(pp, mark, ...) repeat_print(&(pp)->quiet, platform_mono_ns(), (mark), __VA_ARGS__)

void sleep_unless_stopped(const play_pass *pp, int64_t ns)
{
    const int64_t deadline = platform_mono_ns() + ns;
    while (!stop_requested(pp) && platform_mono_ns() < deadline) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

void close_device(play_pass *pp)
{
    if (pp->pcm) {
        snd_pcm_drop(pp->pcm);
        snd_pcm_close(pp->pcm);
        pp->pcm = nullptr;
    }
    if (pp->status) {
        snd_pcm_status_free(pp->status);
        pp->status = nullptr;
    }
    free(pp->block);
    pp->block = nullptr;
}

// Opens and configures the device: the rate, channels, period and buffer asked for (or the nearest the device grants), writes
// that never block, the stream started once the buffer is full, status time stamps on CLOCK_MONOTONIC_RAW where the driver
// gives them. 0, or the failing call's negative result (logged).
int open_device(play_pass *pp)
{
    const play_request *rq = pp->rq;
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    unsigned rate = (unsigned)rq->rate;
    snd_pcm_uframes_t period = rq->period, buffer = rq->buffer;
    const char *step = "snd_pcm_open";
    int r = snd_pcm_open(&pp->pcm, rq->device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (r < 0) {
        pp->pcm = nullptr;
        QUIET(pp, 1, "cannot open output [%s] (%s)", rq->device, snd_strerror(r));
        return r;
    }
    if ((r = snd_pcm_hw_params_malloc(&hw)) < 0 || (step = "snd_pcm_hw_params_any", r = snd_pcm_hw_params_any(pp->pcm, hw)) < 0 ||
        (step = "snd_pcm_hw_params_set_access",
         r = snd_pcm_hw_params_set_access(pp->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (step = "snd_pcm_hw_params_set_format", r = snd_pcm_hw_params_set_format(pp->pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (step = "snd_pcm_hw_params_set_rate_near", r = snd_pcm_hw_params_set_rate_near(pp->pcm, hw, &rate, nullptr)) < 0 ||
        (step = "snd_pcm_hw_params_set_channels",
         r = snd_pcm_hw_params_set_channels(pp->pcm, hw, (unsigned)rq->channels)) < 0 ||
        (step = "snd_pcm_hw_params_set_period_size_near",
         r = snd_pcm_hw_params_set_period_size_near(pp->pcm, hw, &period, nullptr)) < 0 ||
        (step = "snd_pcm_hw_params_set_buffer_size_near", r = snd_pcm_hw_params_set_buffer_size_near(pp->pcm, hw, &buffer)) < 0 ||
        (step = "snd_pcm_hw_params", r = snd_pcm_hw_params(pp->pcm, hw)) < 0 ||
        (step = "snd_pcm_get_params", r = snd_pcm_get_params(pp->pcm, &pp->buffer, &pp->period)) < 0) {
        if (hw)
            snd_pcm_hw_params_free(hw);
        QUIET(pp, 1, "cannot configure output [%s]: %s failed (%s)", rq->device, step, snd_strerror(r));
        return r;
    }
    snd_pcm_hw_params_free(hw);
    pp->rate = rate;
    snd_pcm_tstamp_type_t type = SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY;
    if ((step = "snd_pcm_sw_params_malloc", r = snd_pcm_sw_params_malloc(&sw)) < 0 ||
        (step = "snd_pcm_sw_params_current", r = snd_pcm_sw_params_current(pp->pcm, sw)) < 0 ||
        (step = "snd_pcm_sw_params_set_avail_min", r = snd_pcm_sw_params_set_avail_min(pp->pcm, sw, pp->period)) < 0 ||
        (step = "snd_pcm_sw_params_set_start_threshold",
         r = snd_pcm_sw_params_set_start_threshold(pp->pcm, sw, pp->buffer / pp->period * pp->period)) < 0) {
        if (sw)
            snd_pcm_sw_params_free(sw);
        QUIET(pp, 1, "cannot configure output [%s]: %s failed (%s)", rq->device, step, snd_strerror(r));
        return r;
    }
    pp->device_tstamps = snd_pcm_sw_params_set_tstamp_mode(pp->pcm, sw, SND_PCM_TSTAMP_ENABLE) == 0 &&
                         snd_pcm_sw_params_set_tstamp_type(pp->pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW) == 0 &&
                         snd_pcm_sw_params_get_tstamp_type(sw, &type) == 0 && type == SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW;
    r = snd_pcm_sw_params(pp->pcm, sw);
    snd_pcm_sw_params_free(sw);
    if (r < 0) {
        QUIET(pp, 1, "cannot configure output [%s]: snd_pcm_sw_params failed (%s)", rq->device, snd_strerror(r));
        return r;
    }
    pp->poll_count = snd_pcm_poll_descriptors(pp->pcm, pp->polls, sizeof pp->polls / sizeof pp->polls[0]);
    pp->block = (int16_t *)calloc(pp->period * (size_t)rq->channels, sizeof(int16_t));
    if (pp->poll_count <= 0 || !pp->block || (r = snd_pcm_status_malloc(&pp->status)) < 0) {
        pp->status = nullptr;
        QUIET(pp, 1, "cannot set up output [%s] (%s)", rq->device,
              snd_strerror(pp->poll_count < 0 ? pp->poll_count : -ENOMEM));
        return pp->poll_count < 0 ? pp->poll_count : -ENOMEM;
    }
    QUIET(pp, 0, "output [%s]: %u Hz, %d channels (LTC on %d), period %lu frames, buffer %lu frames (%.1f ms)%s", rq->device,
          rate, rq->channels, rq->channel, (unsigned long)pp->period, (unsigned long)pp->buffer,
          (double)pp->buffer * 1000.0 / rate, pp->device_tstamps ? "" : "; it has no time stamps on CLOCK_MONOTONIC_RAW");
    return 0;
}

// The system clock read between two readings of the raw clock; a step is remembered for the line that tells the realignment.
void read_wall_clock(play_pass *pp)
{
    const int64_t before = platform_mono_raw_ns(), real = platform_real_ns(), after = platform_mono_raw_ns();
    if (wall_clock_read(&pp->wall, before, real, after) == WALL_CLOCK_STEPPED)
        pp->step_seen_ns = after;
}

// Asks the device where its output stands and reports the position to the audio clock. 0; -EPIPE when the buffer ran dry;
// another negative ALSA error.
int observe(play_pass *pp)
{
    const int64_t before = platform_mono_raw_ns();
    int r = snd_pcm_status(pp->pcm, pp->status);
    const int64_t after = platform_mono_raw_ns();
    if (r < 0)
        return r;
    const snd_pcm_state_t state = snd_pcm_status_get_state(pp->status);
    if (state == SND_PCM_STATE_XRUN)
        return -EPIPE;
    pp->avail = snd_pcm_status_get_avail(pp->status);
    if (state != SND_PCM_STATE_RUNNING)
        return state == SND_PCM_STATE_PREPARED ? 0 : -EBADFD;
    if (pp->avail > pp->buffer)
        return -EPIPE;
    if (pp->started_ns == 0) {
        // The stream runs: the first probe asks at once, until the position moves.
        pp->started_ns = after;
        audio_probe_stream(&pp->probes, pp->rate, (int64_t)pp->period, before);
    }
    const int64_t position = pp->written - (int64_t)(pp->buffer - pp->avail);
    // The driver's own stamp of the report is better when it is on our clock and plausible: no later than our reading, and
    // not long before it.
    int64_t reached_at = after, unreached_at = before;
    if (pp->device_tstamps) {
        snd_htimestamp_t ts;
        snd_pcm_status_get_htstamp(pp->status, &ts);
        const int64_t stamp = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        if (stamp > 0 && stamp <= after && after - stamp < (int64_t)((double)pp->period * 2e9 / pp->rate) + 5 * ms_ns) {
            reached_at = stamp;
            unreached_at = stamp < before ? stamp : before;
        }
    }
    if (position >= 0)
        audio_clock_report(&pp->card, position, unreached_at, reached_at);
    pp->reported = position;
    return 0;
}

// A probe's question: where the output stands, reported to the audio clock. 0, 1 on a stop request, or a negative ALSA
// error (-EPIPE when the buffer ran dry).
int probe_ask(void *context, int64_t *position)
{
    play_pass *pp = (play_pass *)context;
    const int r = observe(pp);
    *position = pp->reported;
    return r < 0 ? r : stop_requested(pp) ? 1 : 0;
}

// Logs the beginning of a run of frames and why.
void tell(play_pass *pp, const tod_news &news)
{
    char label[16];
    timecode_format(news.word, pp->rq->tod.rate == TIMECODE_RATE_29_97, label, sizeof label);
    const char *rate = timecode_rate_name(pp->rq->tod.rate);
    switch (news.why) {
    case TOD_START:
        // The first start is told with its label; the starts on new streams (after an underrun or a reopening), which a
        // device that keeps failing repeats, in one line that the repeat filter collapses.
        if (pp->told_start)
            QUIET(pp, 1, "LTC placed anew on the output's new stream");
        else
            log_print(0, "LTC starts at %s (%s fps, locked to the system clock)", label, rate);
        pp->told_start = true;
        break;
    case TOD_JUMP:
        if (pp->step_seen_ns != 0 && platform_mono_raw_ns() - pp->step_seen_ns < step_told_ns)
            log_print(1, "the system clock stepped by %+.6f s: LTC realigned at %s", (double)pp->wall.step_ns / 1e9, label);
        else
            log_print(1, "LTC was %+.3f ms off the system clock: realigned at %s", (double)-news.jump_ns / 1e6, label);
        break;
    case TOD_ZONE:
        log_print(1, "the time zone's offset changed to UTC%c%02d:%02d: LTC realigned at %s", news.zone_s < 0 ? '-' : '+',
                  abs(news.zone_s) / 3600, abs(news.zone_s) / 60 % 60, label);
        break;
    case TOD_DAY_END:
        log_print(0, "a %s fps day ends 86.4 ms before midnight: LTC realigned at %s", rate, label);
        break;
    }
}

// One period of audio at the stream's position `written`.
void render(play_pass *pp)
{
    const play_request *rq = pp->rq;
    const size_t n = pp->period, channels = (size_t)rq->channels;
    memset(pp->block, 0, n * channels * sizeof(int16_t));
    int16_t *ltc = pp->block + rq->channel;
    if (!rq->time_of_day) {
        const size_t m = pp->fixed_total - pp->fixed_done < n ? (size_t)(pp->fixed_total - pp->fixed_done) : n;
        ltc_gen_render(&pp->fixed, ltc, m, channels);
        pp->fixed_done += m;
        return;
    }
    const int64_t now = platform_mono_raw_ns();
    if (pp->started_ns == 0 || now - pp->started_ns < (pp->rate_hint != 0 ? warm_up_known_ns : warm_up_ns)) {
        tod_lock_restart(&pp->lock); // silence until the card is learnt
        return;
    }
    tod_news news;
    if (tod_lock_render(&pp->lock, &pp->card, &pp->wall, (uint64_t)pp->written, ltc, n, channels, &news) == 0 && news.why)
        tell(pp, news);
}

// Writes whole periods while the device has room. 0; -EPIPE when the buffer ran dry; another negative ALSA error.
int fill(play_pass *pp)
{
    while (pp->avail >= pp->period && !stop_requested(pp) && !pp->finished) {
        render(pp);
        snd_pcm_sframes_t n = snd_pcm_writei(pp->pcm, pp->block, pp->period);
        if (n == -EAGAIN)
            return 0;
        if (n < 0)
            return (int)n;
        pp->written += n;
        pp->avail -= (snd_pcm_uframes_t)n;
        if (!pp->rq->time_of_day && pp->fixed_done >= pp->fixed_total)
            pp->finished = true;
    }
    return 0;
}

// Waits up to timeout_ns for the device (or a signal). 0, or a negated errno of poll.
int wait_for_device(play_pass *pp, int64_t timeout_ns)
{
    timespec timeout{(time_t)(timeout_ns / 1000000000), (long)(timeout_ns % 1000000000)};
    int r = ppoll(pp->polls, (nfds_t)pp->poll_count, &timeout, nullptr);
    if (r < 0 && errno != EINTR)
        return -errno;
    if (r > 0) {
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(pp->pcm, pp->polls, (unsigned)pp->poll_count, &revents);
    }
    return 0;
}

// Plays one stream: from an empty, prepared buffer until a stop, the end of a stream from start (1), an underrun (2), or
// another failure (the negative ALSA error).
int run_stream(play_pass *pp)
{
    if (audio_clock_start(&pp->card, pp->rate, pp->rate_hint) < 0)
        audio_clock_start(&pp->card, pp->rate, 0);
    pp->written = 0;
    pp->reported = -1;
    pp->started_ns = 0;
    tod_lock_restart(&pp->lock);
    int r = observe(pp);
    while (r == 0 && !stop_requested(pp)) {
        read_wall_clock(pp);
        if ((r = fill(pp)) < 0)
            break;
        if (pp->finished) {
            // The frames are all written: the device plays them out, then the run ends.
            snd_pcm_nonblock(pp->pcm, 0);
            snd_pcm_drain(pp->pcm);
            return 1;
        }
        // The stream starts with the write that fills the buffer: it is seen running at once, so that its first probe asks
        // right after the start. Probes begin once it runs.
        if (pp->started_ns == 0 && (r = observe(pp)) < 0)
            break;
        int probing = 0;
        const int64_t wait = pp->started_ns == 0 ? wait_max_ns
                                                 : audio_probe_wait(&pp->probes, &pp->card, pp->reported,
                                                                    platform_mono_raw_ns(), wait_max_ns, &probing);
        if (wait > 0 && (r = wait_for_device(pp, wait)) < 0) {
            QUIET(pp, 1, "waiting for output [%s] failed (%s)", pp->rq->device, strerror(-r));
            return r;
        }
        // A wait that the device (or a signal) ended before the probe's moment only looks.
        if (!probing || !audio_probe_due(&pp->probes, platform_mono_raw_ns()))
            r = observe(pp);
        else if ((r = audio_probe_run(&pp->probes, &pp->card, probe_ask, pp)) > 0)
            r = 0; // a stop request, which the loop sees
    }
    if (r == 0)
        return 0;
    if (r == -EPIPE) {
        if (pp->started_ns != 0 && platform_mono_raw_ns() - pp->started_ns >= rate_hint_ns)
            audio_clock_rate(&pp->card, &pp->rate_hint);
        return 2;
    }
    QUIET(pp, 1, "output [%s] failed (%s)", pp->rq->device, snd_strerror(r));
    return r;
}

// One opening of the device: streams until a stop or the end (0) or a failure (1: the device is opened again later).
int run_pass(play_pass *pp)
{
    if (open_device(pp) < 0)
        return 1;
    const play_request *rq = pp->rq;
    int r = 0;
    if (rq->time_of_day) {
        tod_settings tod = rq->tod;
        tod.sample_rate = (int)pp->rate;
        r = tod_lock_init(&pp->lock, &tod);
    } else if (pp->fixed_total == 0) {
        // The stream from start is made at the rate of the first device that plays it, and goes on from device to device.
        r = ltc_gen_init(&pp->fixed, (int)pp->rate, rq->fps, rq->drop_frame, rq->start, rq->user_bits, rq->level_dbfs,
                         rq->rise_us);
        pp->fixed_total = rq->frames > 0 ? ltc_gen_samples_for(&pp->fixed, rq->frames) : UINT64_MAX;
    }
    if (r < 0) {
        QUIET(pp, 1, "output [%s]: the LTC settings do not suit its rate of %u Hz", rq->device, pp->rate);
        return 1;
    }
    for (;;) {
        r = run_stream(pp);
        if (r == 0 || r == 1)
            return 0;
        if (r < 0)
            return 1;
        QUIET(pp, 1, "underrun: the output of [%s] ran dry; refilling it%s", pp->rq->device,
              pp->rq->time_of_day ? " and placing the frames anew" : "");
        if ((r = snd_pcm_prepare(pp->pcm)) < 0) {
            QUIET(pp, 1, "cannot prepare output [%s] again (%s)", pp->rq->device, snd_strerror(r));
            return 1;
        }
    }
}

} // namespace

int play_run(const play_request *rq)
{
    if (!rq || !rq->device || !rq->stop || rq->channels < 1 || rq->channel < 0 || rq->channel >= rq->channels ||
        rq->period < 1 || rq->buffer < 2 * rq->period || (rq->time_of_day && rq->frames != 0))
        return -EINVAL;
    play_pass *pp = (play_pass *)calloc(1, sizeof(play_pass));
    if (!pp)
        return -ENOMEM;
    pp->rq = rq;
    repeat_init(&pp->quiet);
    wall_clock_start(&pp->wall);
    audio_probe_init(&pp->probes, platform_mono_raw_ns);
    // The settings are checked at the rate asked for before anything is opened.
    int result = 0;
    if (!rq->time_of_day)
        result = ltc_gen_init(&pp->fixed, rq->rate, rq->fps, rq->drop_frame, rq->start, rq->user_bits, rq->level_dbfs,
                              rq->rise_us);
    else
        result = tod_lock_init(&pp->lock, &rq->tod);
    if (result < 0) {
        free(pp);
        return -EINVAL;
    }
    realtime_setup("output thread", rq->realtime_priority, rq->cpu, rq->lock_memory);

    while (!stop_requested(pp) && !pp->finished) {
        QUIET(pp, 0, "opening output [%s]", rq->device);
        const int r = run_pass(pp);
        close_device(pp);
        if (r == 0)
            break;
        QUIET(pp, 0, "error sleep...");
        sleep_unless_stopped(pp, error_sleep_ns);
    }
    close_device(pp);
    repeat_flush(&pp->quiet);
    free(pp);
    return 0;
}
