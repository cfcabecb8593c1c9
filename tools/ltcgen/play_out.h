/* The device output of ambrel-ltcgen: LTC played through an ALSA playback device, either time-of-day LTC locked to the system
 * clock (tod_lock.h) or a stream from a fixed start.
 *
 * The only module of the tool that talks to ALSA. play_run keeps the device's buffer filled, one period at a time, and asks
 * the device where its output stands (at each wake-up, and just before the position's next step when it moves in steps of
 * several frames), so that the audio clock learns the card's position against CLOCK_MONOTONIC_RAW as the capture stamps
 * learn it; the system clock's relation to that clock (wall_clock.h) is read at every wake-up. In time-of-day mode the output
 * stays silent while the card is learnt (2 s for the first stream, half a second once a stream has shown the card's rate),
 * then the lock places and steers the frames.
 * An underrun (the buffer ran dry) makes a new stream at once: the buffer is refilled and the frames are placed anew. Any
 * other failure closes the device and opens it again after 3 s. Lines that a failing device repeats are logged once a minute
 * with their count; nothing on the output's path waits for anything but the device.
 *
 * Everything runs on the calling thread, which it gives the real-time settings asked for; lines go to the log (log.h). Owns,
 * for the run, the PCM handle, the buffer of one period, the audio clock, the wall clock and the lock.
 */
#ifndef AMBREL_PLAY_OUT_H
#define AMBREL_PLAY_OUT_H

#include <csignal>
#include <cstdint>

#include "tod_lock.h"

struct play_request {
    const char *device;        /* ALSA playback device */
    int rate;                  /* sample rate asked for; the device may grant another */
    int channels;              /* interleaved channels */
    int channel;               /* the channel that carries the LTC, 0 to channels - 1; the others are silent */
    unsigned period;           /* frames a period, asked for */
    unsigned buffer;           /* frames of the buffer, asked for: the output runs this far ahead of the card */
    int time_of_day;           /* 1: time-of-day LTC by tod (its sample_rate is the device's); 0: a stream from start */
    struct tod_settings tod;
    int fps, drop_frame;       /* the stream from start: labels a second and drop-frame counting ... */
    uint32_t start;            /* ... its first label ... */
    uint64_t frames;           /* ... and its length in frames, 0 for no end (time of day: 0 only) */
    uint32_t user_bits;        /* the waveform of a stream from start (time of day: in tod) */
    double level_dbfs, rise_us;
    int realtime_priority;     /* SCHED_FIFO priority 1..99 of the calling thread, 0 for none */
    int cpu;                   /* CPU to pin it to, -1 for none */
    int lock_memory;           /* 1: mlockall */
    const volatile sig_atomic_t *stop; /* the run ends once this is not 0 */
};

/* Plays until *request->stop is not 0 (or a stream from start has played all its frames, which it lets the device finish),
 * reopening the device after failures. 0; -EINVAL for a request it refuses (a null field, a channel outside the channels, a
 * waveform or lock setting that ltc_gen or tod_lock refuses), logged. */
int play_run(const struct play_request *request);

#endif
