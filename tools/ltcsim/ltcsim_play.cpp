// The simulated playback device: consumes samples on its own clock, records what it played and when, feeds the loopback.
#include "ltcsim_play.h"
#include "sim_common.h"
#include "sim_loop.h"

#include <alsa/pcm_external.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned play_max_period = 16384;
constexpr unsigned play_max_buffer = 32768; // 0.68 s
// Bytes that the writers of the record and the trace may fall behind by: tens of seconds of audio.
constexpr size_t record_ring = 8 << 20;
constexpr size_t trace_ring = 1 << 20;

struct play_config : sim_device_config {
    char record[PATH_MAX] = "";
};

struct play_pcm {
    snd_pcm_ioplug_t io;
    play_config cfg;
    int tfd = -1;
    sim_file *trace = nullptr;
    sim_file *record = nullptr;
    sim_loop *loop = nullptr;
    // set by hw_params / sw_params
    unsigned channels = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t step = 1;
    std::vector<int16_t> ring;   // the device's buffer, frame k of the stream at k % buffer
    uint64_t random = 1;
    // per stream
    bool running = false;
    double start_samples = 0;    // device samples since the clock's anchor when this stream started
    uint64_t written = 0;        // frames handed over since the stream was prepared
    uint64_t played = 0;         // frames of the stream recorded as played
    uint64_t record_index = 0;   // frames in the record so far, over all streams
    int stream = 0;              // streams started
};

// The anchor of the device clock, shared by every playback stream of the process: the crystal runs on between streams.
int64_t play_anchor_ns = 0;

sim_clock device_clock(const play_pcm *s)
{
    return sim_clock{(double)s->cfg.clock_ppm, s->cfg.clock_drift_ppm_per_min, play_anchor_ns};
}

// CLOCK_MONOTONIC_RAW time at which stream position `position` (frames, fractional) passes.
int64_t time_of(const play_pcm *s, double position)
{
    return sim_clock_time_of(device_clock(s), s->start_samples + position);
}

// Stream position at CLOCK_MONOTONIC_RAW time now, fractional.
double position_at(const play_pcm *s, int64_t now)
{
    double p = sim_clock_samples_at(device_clock(s), now) - s->start_samples;
    return p > 0 ? p : 0;
}

// Hardware position: whole steps of the device clock.
uint64_t hw_frames(const play_pcm *s, int64_t now)
{
    uint64_t frames = (uint64_t)position_at(s, now);
    return frames - frames % s->step;
}

// Records the frames of the stream up to position `upto` as played, with a line of the time map.
void record_to(play_pcm *s, uint64_t upto)
{
    if (upto <= s->played)
        return;
    sim_file_line(s->trace, "P %d %llu %lld %lld %lld\n", s->stream, (unsigned long long)s->record_index,
                   (long long)time_of(s, (double)s->played), (long long)sim_now_ns(CLOCK_MONOTONIC_RAW),
                   (long long)sim_now_ns(CLOCK_REALTIME));
    // The frames in the device's buffer, in at most two spans where it wraps.
    for (uint64_t k = s->played; k < upto;) {
        const uint64_t at = k % s->buffer, n = std::min(upto - k, s->buffer - at);
        sim_file_write(s->record, &s->ring[at * s->channels], n * s->channels * sizeof(int16_t));
        k += n;
    }
    s->record_index += upto - s->played;
    s->played = upto;
}

// Sends frames [from, to) of the stream into the loop with the moments they stand for.
void loop_send(play_pcm *s, uint64_t from, uint64_t to)
{
    if (!s->loop)
        return;
    for (uint64_t k = from; k < to; k++)
        sim_loop_put(s->loop, time_of(s, (double)k + 0.5), s->ring[(k % s->buffer) * s->channels + (unsigned)s->cfg.channel]);
    sim_loop_commit(s->loop);
}

void disarm(play_pcm *s)
{
    itimerspec its{};
    timerfd_settime(s->tfd, 0, &its, nullptr);
    sim_timer_drain(s->tfd);
}

// Arms the timer for the first position step at or after the next period boundary, late by the writer's wake-up delay (the
// device clock runs on CLOCK_MONOTONIC_RAW, the timer on CLOCK_MONOTONIC).
int arm_timer(play_pcm *s)
{
    const int64_t raw_to_mono = sim_clock_difference(CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW);
    const uint64_t next = sim_next_wake(position_at(s, sim_now_ns(CLOCK_MONOTONIC_RAW)), s->period, s->step);
    return sim_timer_arm(s->tfd, time_of(s, (double)next) + sim_wake_delay_ns(s->cfg.wake_delay_us, &s->random) + raw_to_mono);
}

// A stream that is not running wakes its writer at once while there is room, so that it can fill the buffer.
void wake_while_room(play_pcm *s)
{
    if (!s->running && s->buffer > 0 && s->buffer - (s->written < s->buffer ? s->written : s->buffer) >= s->avail_min)
        sim_timer_arm(s->tfd, sim_now_ns(CLOCK_MONOTONIC));
}

int play_start(snd_pcm_ioplug_t *io)
{
    play_pcm *s = (play_pcm *)io->private_data;
    const int64_t now = sim_now_ns(CLOCK_MONOTONIC_RAW);
    if (play_anchor_ns == 0)
        play_anchor_ns = now;
    s->start_samples = sim_clock_samples_at(device_clock(s), now);
    s->running = true;
    s->played = 0;
    s->stream++;
    s->cfg.holds.next_ns = 0;
    sim_file_line(s->trace, "S %d %llu %lld\n", s->stream, (unsigned long long)s->record_index, (long long)now);
    loop_send(s, 0, s->written); // what was written before the start plays from it on
    return arm_timer(s);
}

// The end of a stream at stream position `at` (the frame that would have come next): what came before it has played.
void end_stream(play_pcm *s, uint64_t at, char kind)
{
    record_to(s, at);
    int64_t when = time_of(s, (double)at);
    sim_file_line(s->trace, "%c %d %llu %lld\n", kind, s->stream, (unsigned long long)s->record_index, (long long)when);
    if (s->loop)
        sim_loop_cut(s->loop, when);
    s->running = false;
    disarm(s);
}

int play_stop(snd_pcm_ioplug_t *io)
{
    play_pcm *s = (play_pcm *)io->private_data;
    if (s->running) {
        uint64_t hw = hw_frames(s, sim_now_ns(CLOCK_MONOTONIC_RAW));
        end_stream(s, hw < s->written ? hw : s->written, 'E');
    }
    disarm(s);
    return 0;
}

snd_pcm_sframes_t play_pointer(snd_pcm_ioplug_t *io)
{
    play_pcm *s = (play_pcm *)io->private_data;
    if (io->state == SND_PCM_STATE_XRUN)
        return -EPIPE;
    if (!s->running)
        return 0;
    uint64_t hw = hw_frames(s, sim_now_ns(CLOCK_MONOTONIC_RAW));
    if (hw >= s->written && io->state == SND_PCM_STATE_DRAINING) {
        end_stream(s, s->written, 'E'); // drained: ALSA stops the stream once it sees the buffer empty
        return (snd_pcm_sframes_t)(s->written % s->buffer);
    }
    if (hw >= s->written) {
        end_stream(s, s->written, 'U'); // underrun: the last frame written has played
        return -EPIPE;
    }
    record_to(s, hw);
    return (snd_pcm_sframes_t)(hw % s->buffer);
}

snd_pcm_sframes_t play_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                                snd_pcm_uframes_t size)
{
    play_pcm *s = (play_pcm *)io->private_data;
    for (snd_pcm_uframes_t i = 0; i < size; i++) {
        int16_t *frame = &s->ring[((s->written + i) % s->buffer) * s->channels];
        for (unsigned c = 0; c < s->channels; c++) {
            const snd_pcm_channel_area_t *a = &areas[c];
            std::memcpy(&frame[c], (const char *)a->addr + (a->first + (offset + i) * a->step) / 8, 2);
        }
    }
    uint64_t from = s->written;
    s->written += size;
    if (s->running)
        loop_send(s, from, s->written);
    else
        wake_while_room(s);
    return (snd_pcm_sframes_t)size;
}

int play_prepare(snd_pcm_ioplug_t *io)
{
    play_pcm *s = (play_pcm *)io->private_data;
    play_stop(io);
    s->written = 0;
    s->played = 0;
    wake_while_room(s);
    return 0;
}

int play_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    play_pcm *s = (play_pcm *)io->private_data;
    s->channels = io->channels;
    s->period = io->period_size;
    s->buffer = io->buffer_size;
    s->avail_min = io->period_size;
    s->step = s->cfg.position_step > 0 ? (snd_pcm_uframes_t)s->cfg.position_step : s->period;
    if (s->cfg.channel >= (int)s->channels && s->loop) {
        SNDERR("ltcsim: the loop takes channel %d of %u", s->cfg.channel, s->channels);
        return -EINVAL;
    }
    s->ring.assign(s->buffer * s->channels, 0);
    return 0;
}

int play_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    play_pcm *s = (play_pcm *)io->private_data;
    s->avail_min = sim_avail_min(params);
    return 0;
}

int play_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents)
{
    play_pcm *s = (play_pcm *)io->private_data;
    bool fired;
    unsigned short ev = sim_timer_revents(s->tfd, pfd, nfds, &fired);
    if (fired && s->running) {
        arm_timer(s);
        sim_hold_maybe(&s->cfg.holds, &s->random);
    }
    switch (io->state) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING: {
        uint64_t hw = hw_frames(s, sim_now_ns(CLOCK_MONOTONIC_RAW));
        if (hw >= s->written) {
            // Played out: a drain ends at the next look at the position; a running stream ran dry while the writer waited,
            // so it ends here, and ALSA tells the waiting writer -EPIPE.
            if (io->state == SND_PCM_STATE_RUNNING) {
                end_stream(s, s->written, 'U');
                snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
            }
            ev |= POLLERR;
        } else if (s->buffer - (s->written - hw) >= s->avail_min) {
            ev |= POLLOUT;
        }
        break;
    }
    case SND_PCM_STATE_PREPARED:
        if (s->written + s->avail_min <= s->buffer)
            ev |= POLLOUT;
        break;
    default:
        ev |= POLLERR;
        break;
    }
    *revents = ev;
    return 0;
}

// Frees the device (at its close, or when it could not be made); returns r.
int discard(play_pcm *s, int r)
{
    sim_file_close(&s->trace);
    sim_file_close(&s->record);
    sim_loop_close(&s->loop);
    if (s->tfd >= 0)
        close(s->tfd);
    delete s;
    return r;
}

int play_close(snd_pcm_ioplug_t *io)
{
    play_pcm *s = (play_pcm *)io->private_data;
    play_stop(io);
    return discard(s, 0);
}

const snd_pcm_ioplug_callback_t play_callbacks =
    sim_callbacks(play_start, play_stop, play_pointer, play_transfer, play_close, play_hw_params, play_sw_params, play_prepare,
                  play_poll_revents);

int parse_config(snd_config_t *conf, play_config *c)
{
    const sim_setting own[] = {{"record", sim_read_path, c->record}};
    return sim_read_settings(conf, c, own, 1, play_max_period);
}

} // namespace

int ltcsim_play_open(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, int mode)
{
    play_pcm *s = new (std::nothrow) play_pcm();
    if (!s)
        return -ENOMEM;
    int r = parse_config(conf, &s->cfg);
    if (r < 0)
        return discard(s, r);
    s->random = (uint64_t)s->cfg.seed * 0x9E3779B97F4A7C15ULL | 1;
    s->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->tfd < 0)
        return discard(s, -errno);
    if ((r = sim_file_open(&s->trace, s->cfg.trace, trace_ring)) < 0 ||
        (r = sim_file_open(&s->record, s->cfg.record, record_ring)) < 0)
        return discard(s, r);
    if (s->cfg.loop[0] && (r = sim_loop_open(&s->loop, s->cfg.loop)) < 0)
        return discard(s, r);
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "LTC simulator (playback)";
    s->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    s->io.poll_fd = s->tfd;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 0;
    s->io.callback = &play_callbacks;
    s->io.private_data = s;
    r = snd_pcm_ioplug_create(&s->io, name, SND_PCM_STREAM_PLAYBACK, mode);
    if (r < 0)
        return discard(s, r);
    r = sim_set_constraints(&s->io, s->cfg.channels, s->cfg.period_frames, 0, play_max_period, play_max_buffer);
    if (r < 0) {
        snd_pcm_ioplug_delete(&s->io); // calls play_close, which frees s
        return r;
    }
    *pcmp = s->io.pcm;
    return 0;
}
