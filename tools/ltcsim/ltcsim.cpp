// Simulated ALSA capture device: an external ioplug PCM that delivers synthetic LTC at real-time pace and injects faults.
// Opened for playback, the plugin is the simulated playback device instead (ltcsim_play.h).
//
// The device's sample clock runs on CLOCK_MONOTONIC, off by clock_ppm and drifting by clock_drift_ppm_per_min from the
// moment the LTC source started, as a card's crystal warms up. Its hardware position moves in steps, as cards report it: by
// whole periods (a DMA pointer read at period interrupts), by 1 ms packets (USB audio) or by single frames (a DMA position
// register). The poll descriptor is a CLOCK_MONOTONIC timerfd armed, once a period, for the first step at or after the next
// period boundary, plus the reader's wake-up delay; so a blocking read wakes once per period, and wake-ups never drift from
// the position. Samples are rendered into the caller's buffer by the transfer callback, so nothing is copied twice.
//
// The reader can be held up: now and then a wake-up keeps it for 5 to 50 ms (a page fault, a busy CPU), inside the device's
// wake-up handling, in the reader's own thread. Each position report can be stamped late: the pointer callback reads the
// position, then takes a random time before it returns and ALSA stamps the report, as a driver that time-stamps its reports
// with jitter.
//
// The LTC source runs on its own: it starts with the first stream started in the process and keeps counting while the
// device is closed, so a reopened device joins the running timecode at its next frame boundary (silence before it), as a
// house LTC feed would. Its gap, when asked for, happens once, on the same clock, and the count goes on during the gap.
// Unloading the plugin (snd_config_update_free_global with no stream open) starts a new source.
//
// Configuration (pcm.NAME { type ltcsim ... }, with pcm_type.ltcsim { lib "/path/libasound_module_pcm_ltcsim.so" }):
//   fps 24|25|30, drop BOOL (29.97 with fps 30), start "HH:MM:SS:FF" or a hexadecimal word, level AMPLITUDE,
//   channel N (LTC channel; the others are silent), channels N (the count applications are expected to ask for: the
//   smallest period is 64 frames at that count; any count from 1 to 8 is accepted), period_frames N (the one period
//   size the device offers, at that count, as some hardware does; 0 or absent: 64 frames and up),
//   refuse_channels N, fail_open ERRNO [fail_open_once_file PATH], fail_read_after PERIODS [fail_read_once_file PATH],
//   short_read_every PERIODS short_read_frames N, gap_after_ms MS gap_ms MS, trace PATH,
//   clock_ppm PPM (the device's sample clock against CLOCK_MONOTONIC), clock_drift_ppm_per_min PPM (a real number; how
//   fast clock_ppm changes), ltc_ppm PPM (the LTC source against the device's sample clock), position period|packet|sample
//   (the step of the hardware position: a period, 1 ms, or one frame; period by default), wake_delay_us US (each wake-up
//   comes late by a random time with this mean, exponentially distributed, at most 20 times the mean), report_jitter_us US
//   (each position report is stamped up to this much after the position was read, uniformly), hold_every_ms MS (about this
//   often a wake-up holds the reader up ...), hold_min_ms MS, hold_max_ms MS (... for a random time in this range, 5 to 50
//   ms by default), seed N (of the random delays), user_bits HEX (the eight user-bit groups of every frame, group 1
//   lowest), stall_after PERIODS [stall_once_file PATH] (the position stops moving:
//   reads never complete), delivery_trace PATH.
// A once file limits its fault to opens that find the file missing; the fault creates it.
// trace receives "WORD NS" per frame: NS is CLOCK_MONOTONIC_RAW at the moment the device's sample clock passed the end of
// the frame's last sample (the moment the frame ended at the input). delivery_trace receives the same lines with the moment
// the transfer that handed the frame's last sample to the application returned.
// loop PATH: the input carries what a simulated playback device with the same loop file plays (sim_loop.h), through a cable
// from its output, instead of the LTC source; the trace then stays empty (the playback device's own trace times the signal).
// start "tod" plays the time of day (UTC) instead: the source's frames begin on the wall clock's frame boundaries and carry
// the label of that moment, shifted by tod_offset_ms (positive: the timecode runs ahead of the clock). The wall clock is read
// once, when the source starts; from then on the source follows the device clock (CLOCK_MONOTONIC, which a clock step does not
// move). At 29.97 the label is the drop-frame label of the count of frames since midnight.
#include "ltc_signal.h"
#include "ltcsim_play.h"
#include "sim_common.h"
#include "sim_loop.h"
#include "timecode.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr unsigned sim_max_period = 16384;
constexpr unsigned sim_max_buffer = 32768; // 0.68 s
constexpr size_t trace_ring = 1 << 18;  // bytes of trace lines a file's writer may fall behind by

struct sim_config : sim_device_config {
    int fps = 25;
    int drop = 0;
    uint32_t start = 0x01000000u;
    int level = 10000;
    int refuse_channels = 0;
    int fail_open = 0;
    char fail_open_once_file[PATH_MAX] = "";
    long fail_read_after = 0;
    char fail_read_once_file[PATH_MAX] = "";
    long short_read_every = 0;
    long short_read_frames = 40;
    long gap_after_ms = 0;
    long gap_ms = 0;
    long ltc_ppm = 0;
    uint32_t user_bits = 0; // written into every frame
    long report_jitter_us = 0;
    long stall_after = 0;
    char stall_once_file[PATH_MAX] = "";
    char delivery_trace[PATH_MAX] = "";
    int tod = 0;            // start "tod": time of day aligned with the wall clock
    long tod_offset_ms = 0; // ... shifted by this much
};

struct sim_pcm {
    snd_pcm_ioplug_t io;
    sim_config cfg;
    int tfd = -1;
    sim_file *trace = nullptr;    // true end of each frame
    sim_file *delivery = nullptr; // delivery of each frame to the application
    sim_loop *loop = nullptr; // with a loop file: the input carries what a playback device played, not the LTC source
    // set by hw_params / sw_params
    unsigned channels = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t step = 1;  // frames the hardware position moves by
    uint64_t random = 1;         // state of the random delays
    sim_holds holds;             // hold-ups of the reader
    // per start
    int64_t start_ns = 0;
    double start_samples = 0;    // device samples since the source's anchor when this stream started
    uint64_t delivered = 0;   // frames handed to the application since start
    uint64_t g0 = 0;          // source sample index of stream position 0
    uint64_t sig_begin = 0;   // source sample index where this stream's generator begins (a frame boundary)
    ltc_signal sig{};
    uint64_t frame_index = 0; // frames of the generator completed
    uint32_t frame_tc = 0;    // word of the frame the generator is in
    uint64_t next_short = 0;  // stream position where the next short read ends
    int short_armed = 0;      // the next transfer call in this read fails, ending the read short
    int fail_reads = 0;       // the read failure is active on this open
    int stalls = 0;           // the stall is active on this open
};

// Start of the LTC source, shared by every stream of the process (0 until the first start).
int64_t sim_source_anchor_ns = 0;
// In time-of-day mode, the word of the source's first frame (the one that began at the anchor).
uint32_t sim_tod_start = 0;

// Source sample index of the end of generator frame k (the first sample after its last one), as ltc_signal places edges.
uint64_t frame_end(const sim_pcm *s, uint64_t k)
{
    return (uint64_t)std::floor((double)(k + 1) * 80.0 * s->sig.samples_per_bit + 0.5);
}

bool in_gap(const sim_pcm *s, uint64_t lo, uint64_t hi)
{
    if (s->cfg.gap_ms <= 0)
        return false;
    uint64_t a = (uint64_t)s->cfg.gap_after_ms * sim_rate / 1000;
    uint64_t b = a + (uint64_t)s->cfg.gap_ms * sim_rate / 1000;
    return lo < b && hi > a;
}

int touch_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    close(fd);
    return 0;
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The device's sample clock: it runs clock_ppm off CLOCK_MONOTONIC, that offset changing by clock_drift_ppm_per_min, from
// the source's anchor on.
sim_clock device_clock(const sim_pcm *s)
{
    return sim_clock{(double)s->cfg.clock_ppm, s->cfg.clock_drift_ppm_per_min, sim_source_anchor_ns};
}

// Device samples since the source's anchor at CLOCK_MONOTONIC time now.
double samples_at(const sim_pcm *s, int64_t now)
{
    return sim_clock_samples_at(device_clock(s), now);
}

// The CLOCK_MONOTONIC time at which the device clock counts `samples` since the anchor (the inverse of samples_at).
int64_t time_of_samples(const sim_pcm *s, double samples)
{
    return sim_clock_time_of(device_clock(s), samples);
}

// Stream position (frames since start, fractional) at CLOCK_MONOTONIC time now, and the time of a stream position.
double stream_at(const sim_pcm *s, int64_t now)
{
    double p = samples_at(s, now) - s->start_samples;
    return p > 0 ? p : 0;
}

int64_t time_of_stream(const sim_pcm *s, double position)
{
    return time_of_samples(s, s->start_samples + position);
}

// Hardware position in frames since start: whole steps of the device clock; a stalled device stops moving.
uint64_t hw_frames(const sim_pcm *s)
{
    uint64_t frames = (uint64_t)stream_at(s, sim_now_ns(CLOCK_MONOTONIC));
    frames -= frames % s->step;
    if (s->stalls && frames > (uint64_t)s->cfg.stall_after * s->period)
        frames = (uint64_t)s->cfg.stall_after * s->period;
    return frames;
}

// Arms the timer for the first position step at or after the next period boundary, late by the reader's wake-up delay.
int arm_timer(sim_pcm *s)
{
    const uint64_t next = sim_next_wake(stream_at(s, sim_now_ns(CLOCK_MONOTONIC)), s->period, s->step);
    return sim_timer_arm(s->tfd, time_of_stream(s, (double)next) + sim_wake_delay_ns(s->cfg.wake_delay_us, &s->random));
}

// Bit cell length of the LTC source: the generator's, off by ltc_ppm against the device's sample clock.
void set_ltc_speed(sim_pcm *s)
{
    s->sig.samples_per_bit /= 1.0 + (double)s->cfg.ltc_ppm * 1e-6;
}

// Time-of-day mode: anchors the source at the start of the frame in progress on the wall clock (shifted by the offset) and
// stores that frame's label, the count of frames since midnight.
void tod_anchor(const sim_config &c)
{
    const int64_t day_ns = TIMECODE_DAY_NS;
    int64_t m0 = sim_now_ns(CLOCK_MONOTONIC);
    int64_t wall = sim_now_ns(CLOCK_REALTIME);
    int64_t m1 = sim_now_ns(CLOCK_MONOTONIC);
    int64_t label_ns = ((wall + (int64_t)c.tod_offset_ms * 1000000) % day_ns + day_ns) % day_ns;
    const unsigned rate = timecode_rate_of(c.fps, c.drop);
    const int64_t frame = timecode_frame_at_ns(label_ns, rate);
    int64_t frame_start_ns = timecode_frame_start_ns(frame, rate);
    sim_source_anchor_ns = m0 + (m1 - m0) / 2 - (label_ns - frame_start_ns);
    timecode_label_of_frame(frame, rate, &sim_tod_start);
}

int sim_start(snd_pcm_ioplug_t *io)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    s->start_ns = sim_now_ns(CLOCK_MONOTONIC);
    if (sim_source_anchor_ns == 0) {
        if (s->cfg.tod)
            tod_anchor(s->cfg);
        else
            sim_source_anchor_ns = s->start_ns;
    }
    if (s->cfg.tod)
        s->cfg.start = sim_tod_start;
    s->delivered = 0;
    s->short_armed = 0;
    s->next_short = (uint64_t)(s->cfg.short_read_every > 0 ? s->cfg.short_read_every - 1 : 0) * s->period +
                    (uint64_t)s->cfg.short_read_frames;

    // Join the running source at its next frame boundary; silence until then.
    s->start_samples = samples_at(s, s->start_ns);
    s->g0 = (uint64_t)s->start_samples;
    s->holds.next_ns = 0;
    int r = ltc_signal_init(&s->sig, (int)sim_rate, s->cfg.fps, s->cfg.drop, s->cfg.start, (int16_t)s->cfg.level);
    if (r < 0)
        return r;
    s->sig.user_bits = s->cfg.user_bits;
    set_ltc_speed(s);
    double frame_len = 80.0 * s->sig.samples_per_bit;
    uint64_t k = (uint64_t)std::ceil(((double)s->g0 - 0.5) / frame_len);
    while (k > 0 && (uint64_t)std::floor((double)(k - 1) * frame_len + 0.5) >= s->g0)
        k--;
    while ((uint64_t)std::floor((double)k * frame_len + 0.5) < s->g0)
        k++;
    s->sig_begin = (uint64_t)std::floor((double)k * frame_len + 0.5);
    if (k > 0) {
        uint32_t tc = ltc_signal_add_frames(s->cfg.start, s->cfg.fps, s->cfg.drop, (unsigned)k);
        ltc_signal_init(&s->sig, (int)sim_rate, s->cfg.fps, s->cfg.drop, tc, (int16_t)s->cfg.level);
        s->sig.user_bits = s->cfg.user_bits;
        set_ltc_speed(s);
    }
    s->frame_index = 0;
    s->frame_tc = s->sig.timecode;
    return arm_timer(s);
}

int sim_stop(snd_pcm_ioplug_t *io)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    itimerspec its{};
    timerfd_settime(s->tfd, 0, &its, nullptr);
    sim_timer_drain(s->tfd);
    return 0;
}

snd_pcm_sframes_t sim_pointer(snd_pcm_ioplug_t *io)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    if (io->state != SND_PCM_STATE_RUNNING && io->state != SND_PCM_STATE_DRAINING)
        return (snd_pcm_sframes_t)(s->delivered % s->buffer);
    uint64_t hw = hw_frames(s);
    if (s->cfg.report_jitter_us > 0) {
        // The report is stamped (by ALSA, once this returns) a random time after the position was read.
        int64_t until = sim_now_ns(CLOCK_MONOTONIC) + (int64_t)(sim_uniform(&s->random) * (double)s->cfg.report_jitter_us * 1000);
        while (sim_now_ns(CLOCK_MONOTONIC) < until) {
        }
    }
    if (hw - s->delivered >= s->buffer)
        return -EPIPE; // overrun: the application fell a whole buffer behind
    return (snd_pcm_sframes_t)(hw % s->buffer);
}

// Fills n samples from stream position `position` on with what the loop carries: the signal at the moments the device's
// sample clock is half way through each frame.
void loop_fill(const sim_pcm *s, uint64_t position, int16_t *mono, size_t n)
{
    const int64_t mono_to_raw = sim_clock_difference(CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC);
    for (size_t i = 0; i < n; i++)
        mono[i] = (int16_t)std::lrint(sim_loop_value_at(s->loop, time_of_stream(s, (double)(position + i) + 0.5) + mono_to_raw));
}

// Renders n frames of the stream from s->delivered on into the application's areas.
void render(sim_pcm *s, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t n)
{
    int16_t mono[1024];
    snd_pcm_uframes_t done = 0;
    while (done < n) {
        snd_pcm_uframes_t chunk = n - done < 1024 ? n - done : 1024;
        uint64_t g = s->g0 + s->delivered + done; // source sample index of the chunk's first sample
        snd_pcm_uframes_t silent = 0;
        if (s->loop)
            loop_fill(s, s->delivered + done, mono, chunk);
        else if (g < s->sig_begin)
            silent = s->sig_begin - g < chunk ? (snd_pcm_uframes_t)(s->sig_begin - g) : chunk;
        std::memset(mono, 0, silent * sizeof mono[0]);
        if (!s->loop && chunk > silent) {
            uint64_t lo = g + silent;
            ltc_signal_render(&s->sig, mono + silent, chunk - silent);
            if (in_gap(s, lo, g + chunk)) {
                uint64_t a = (uint64_t)s->cfg.gap_after_ms * sim_rate / 1000;
                uint64_t b = a + (uint64_t)s->cfg.gap_ms * sim_rate / 1000;
                for (snd_pcm_uframes_t i = silent; i < chunk; i++)
                    if (g + i >= a && g + i < b)
                        mono[i] = 0;
            }
        }
        for (unsigned c = 0; c < s->channels; c++) {
            const snd_pcm_channel_area_t *a = &areas[c];
            char *base = (char *)a->addr + (a->first + (offset + done) * a->step) / 8;
            size_t step = a->step / 8;
            if ((int)c == s->cfg.channel) {
                for (snd_pcm_uframes_t i = 0; i < chunk; i++)
                    std::memcpy(base + i * step, &mono[i], 2);
            } else {
                for (snd_pcm_uframes_t i = 0; i < chunk; i++)
                    std::memset(base + i * step, 0, 2);
            }
        }
        done += chunk;
    }
}

// Appends trace lines for every generator frame whose last sample is now with the application: the moment the sample
// clock passed the end of that sample (converted from CLOCK_MONOTONIC to CLOCK_MONOTONIC_RAW) and the moment of delivery.
void trace_frames(sim_pcm *s)
{
    int64_t raw = 0, mono_to_raw = 0;
    for (;;) {
        uint64_t end = frame_end(s, s->frame_index);
        if (s->sig.sample < end)
            break;
        uint64_t lo = s->sig_begin + (s->frame_index ? frame_end(s, s->frame_index - 1) : 0);
        uint64_t hi = s->sig_begin + end;
        if ((s->trace || s->delivery) && !in_gap(s, lo, hi)) {
            if (raw == 0) {
                raw = sim_now_ns(CLOCK_MONOTONIC_RAW);
                mono_to_raw = sim_clock_difference(CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC);
            }
            double stream_pos = (double)(hi - s->g0); // frames since start at the end of the frame's last sample
            int64_t ended = time_of_stream(s, stream_pos) + mono_to_raw;
            sim_file_line(s->trace, "%08X %lld\n", s->frame_tc, (long long)ended);
            sim_file_line(s->delivery, "%08X %lld\n", s->frame_tc, (long long)raw);
        }
        s->frame_index++;
        s->frame_tc = ltc_signal_next_timecode(s->frame_tc, s->cfg.fps, s->cfg.drop);
    }
}

snd_pcm_sframes_t sim_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    if (s->short_armed) {
        // Second transfer of a read that was cut: the error ends the read with the frames it already has.
        s->short_armed = 0;
        return -EIO;
    }
    if (s->fail_reads) {
        uint64_t limit = (uint64_t)s->cfg.fail_read_after * s->period;
        if (s->delivered >= limit) {
            if (s->cfg.fail_read_once_file[0] && !file_exists(s->cfg.fail_read_once_file))
                touch_file(s->cfg.fail_read_once_file);
            return -EIO;
        }
        if (s->delivered + size > limit)
            size = (snd_pcm_uframes_t)(limit - s->delivered);
    }
    if (s->cfg.short_read_every > 0) {
        // Cut points follow each other by N - 1 periods plus the short count, so a reader of whole periods meets every
        // one of them inside a read: N - 1 whole reads, then one of short_read_frames. A read that ends exactly on a cut
        // point is not cut.
        uint64_t step = (uint64_t)(s->cfg.short_read_every - 1) * s->period + (uint64_t)s->cfg.short_read_frames;
        if (s->delivered >= s->next_short)
            s->next_short += step;
        if (s->delivered + size > s->next_short) {
            size = (snd_pcm_uframes_t)(s->next_short - s->delivered);
            s->next_short += step;
            s->short_armed = 1;
        }
    }
    render(s, areas, offset, size);
    s->delivered += size;
    if (!s->loop)
        trace_frames(s);
    return (snd_pcm_sframes_t)size;
}

int sim_prepare(snd_pcm_ioplug_t *io)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    sim_stop(io);
    s->delivered = 0;
    s->short_armed = 0;
    return 0;
}

int sim_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    s->channels = io->channels;
    s->period = io->period_size;
    s->buffer = io->buffer_size;
    s->avail_min = io->period_size;
    s->step = s->cfg.position_step > 0 ? (snd_pcm_uframes_t)s->cfg.position_step : s->period;
    if (s->cfg.short_read_every > 0 && (s->cfg.short_read_frames < 1 || (snd_pcm_uframes_t)s->cfg.short_read_frames >= s->period))
        return -EINVAL;
    return 0;
}

int sim_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    s->avail_min = sim_avail_min(params);
    return 0;
}

int sim_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents)
{
    sim_pcm *s = (sim_pcm *)io->private_data;
    bool fired;
    unsigned short ev = sim_timer_revents(s->tfd, pfd, nfds, &fired);
    if (fired && (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING)) {
        arm_timer(s);
        sim_hold_maybe(&s->holds, &s->random);
    }
    switch (io->state) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING: {
        uint64_t hw = hw_frames(s);
        if (hw - s->delivered >= s->buffer)
            ev |= POLLERR;
        else if (hw - s->delivered >= s->avail_min)
            ev |= POLLIN;
        break;
    }
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_PAUSED:
        break;
    default:
        ev |= POLLERR;
        break;
    }
    *revents = ev;
    return 0;
}

// Frees the device (at its close, or when it could not be made); returns r.
int discard(sim_pcm *s, int r)
{
    sim_file_close(&s->trace);
    sim_file_close(&s->delivery);
    sim_loop_close(&s->loop);
    if (s->tfd >= 0)
        close(s->tfd);
    delete s;
    return r;
}

int sim_close(snd_pcm_ioplug_t *io)
{
    return discard((sim_pcm *)io->private_data, 0);
}

const snd_pcm_ioplug_callback_t capture_callbacks = sim_callbacks(
    sim_start, sim_stop, sim_pointer, sim_transfer, sim_close, sim_hw_params, sim_sw_params, sim_prepare, sim_poll_revents);

// "HH:MM:SS:FF" (any of : ; . as separators) or a hexadecimal word; 0 or -EINVAL.
int parse_timecode(const char *text, uint32_t *out)
{
    unsigned h, m, sec, f;
    char a, b, c;
    if (sscanf(text, "%u%c%u%c%u%c%u", &h, &a, &m, &b, &sec, &c, &f) == 7) {
        if (h > 23 || m > 59 || sec > 59 || f > 29)
            return -EINVAL;
        *out = timecode_pack(static_cast<int>(h), static_cast<int>(m), static_cast<int>(sec), static_cast<int>(f));
        return 0;
    }
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 16);
    if (end == text || *end != 0 || v > 0xFFFFFFFFul)
        return -EINVAL;
    *out = (uint32_t)v;
    return 0;
}

// "start": "tod", a timecode as text or a word as a number.
int read_start(snd_config_t *n, void *value)
{
    sim_config *c = (sim_config *)value;
    const char *str;
    long v;
    if (snd_config_get_string(n, &str) == 0 && !strcmp(str, "tod")) {
        c->tod = 1;
        return 0;
    }
    if (snd_config_get_string(n, &str) == 0)
        return parse_timecode(str, &c->start);
    if (snd_config_get_integer(n, &v) < 0)
        return -EINVAL;
    c->start = (uint32_t)v;
    return 0;
}

// The user bits of every frame: eight hexadecimal digits.
int read_user_bits(snd_config_t *n, void *value)
{
    const char *str;
    char *end = nullptr;
    if (snd_config_get_string(n, &str) < 0)
        return -EINVAL;
    const unsigned long v = strtoul(str, &end, 16);
    if (*str == '\0' || *end != '\0' || v > 0xFFFFFFFFul)
        return -EINVAL;
    *static_cast<uint32_t *>(value) = static_cast<uint32_t>(v);
    return 0;
}

int parse_config(snd_config_t *conf, sim_config *c)
{
    const sim_setting own[] = {
        {"fps", sim_read_int, &c->fps},
        {"drop", sim_read_flag, &c->drop},
        {"start", read_start, c},
        {"level", sim_read_int, &c->level},
        {"refuse_channels", sim_read_int, &c->refuse_channels},
        {"fail_open", sim_read_int, &c->fail_open},
        {"fail_open_once_file", sim_read_path, c->fail_open_once_file},
        {"fail_read_after", sim_read_long, &c->fail_read_after},
        {"fail_read_once_file", sim_read_path, c->fail_read_once_file},
        {"short_read_every", sim_read_long, &c->short_read_every},
        {"short_read_frames", sim_read_long, &c->short_read_frames},
        {"gap_after_ms", sim_read_long, &c->gap_after_ms},
        {"gap_ms", sim_read_long, &c->gap_ms},
        {"tod_offset_ms", sim_read_long, &c->tod_offset_ms},
        {"delivery_trace", sim_read_path, c->delivery_trace},
        {"report_jitter_us", sim_read_long, &c->report_jitter_us},
        {"ltc_ppm", sim_read_long, &c->ltc_ppm},
        {"user_bits", read_user_bits, &c->user_bits},
        {"stall_after", sim_read_long, &c->stall_after},
        {"stall_once_file", sim_read_path, c->stall_once_file},
    };
    if (sim_read_settings(conf, c, own, sizeof own / sizeof own[0], sim_max_period) < 0)
        return -EINVAL;
    if (c->fail_open < 0)
        c->fail_open = -c->fail_open;
    if ((c->fps != 24 && c->fps != 25 && c->fps != 30) || (c->drop && c->fps != 30) || c->level < 0 || c->level > 32767 ||
        c->fail_read_after < 0 || c->short_read_every < 0 || c->gap_after_ms < 0 || c->gap_ms < 0 || c->ltc_ppm < -1000 ||
        c->ltc_ppm > 1000 || c->stall_after < 0 || c->tod_offset_ms < -86400000L || c->tod_offset_ms > 86400000L ||
        c->report_jitter_us < 0 || c->report_jitter_us > 10000) {
        SNDERR("ltcsim: setting out of range");
        return -EINVAL;
    }
    if (!c->tod) {
        if (const char *problem = timecode_problem(c->start, timecode_rate_of(c->fps, c->drop))) {
            SNDERR("ltcsim: start %08X is no timecode at this rate: %s", c->start, problem);
            return -EINVAL;
        }
    }
    return 0;
}

int set_constraints(sim_pcm *s)
{
    return sim_set_constraints(&s->io, s->cfg.channels, s->cfg.period_frames, s->cfg.refuse_channels, sim_max_period,
                               sim_max_buffer);
}

} // namespace

extern "C" {

// The entry point and its version symbol are the only exported names.
#pragma GCC visibility push(default)

SND_PCM_PLUGIN_DEFINE_FUNC(ltcsim)
{
    (void)root;
    if (stream == SND_PCM_STREAM_PLAYBACK)
        return ltcsim_play_open(pcmp, name, conf, mode);
    sim_pcm *s = new (std::nothrow) sim_pcm();
    if (!s)
        return -ENOMEM;
    int r = parse_config(conf, &s->cfg);
    if (r < 0)
        return discard(s, r);
    if (s->cfg.fail_open) {
        const char *once = s->cfg.fail_open_once_file;
        if (!once[0] || !file_exists(once)) {
            if (once[0])
                touch_file(once);
            return discard(s, -s->cfg.fail_open);
        }
    }
    s->fail_reads = s->cfg.fail_read_after > 0 &&
                    (!s->cfg.fail_read_once_file[0] || !file_exists(s->cfg.fail_read_once_file));
    s->random = (uint64_t)s->cfg.seed * 0x9E3779B97F4A7C15ULL | 1;
    s->holds = s->cfg.holds;
    s->stalls = s->cfg.stall_after > 0 && (!s->cfg.stall_once_file[0] || !file_exists(s->cfg.stall_once_file));
    if (s->stalls && s->cfg.stall_once_file[0])
        touch_file(s->cfg.stall_once_file);
    s->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->tfd < 0)
        return discard(s, -errno);
    if ((r = sim_file_open(&s->trace, s->cfg.trace, trace_ring)) < 0 ||
        (r = sim_file_open(&s->delivery, s->cfg.delivery_trace, trace_ring)) < 0 ||
        (s->cfg.loop[0] && (r = sim_loop_open(&s->loop, s->cfg.loop)) < 0))
        return discard(s, r);
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "LTC simulator";
    s->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    s->io.poll_fd = s->tfd;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 0;
    s->io.callback = &capture_callbacks;
    s->io.private_data = s;
    r = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (r < 0)
        return discard(s, r);
    r = set_constraints(s);
    if (r < 0) {
        snd_pcm_ioplug_delete(&s->io); // calls sim_close, which frees s
        return r;
    }
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(ltcsim)

#pragma GCC visibility pop

} // extern "C"
