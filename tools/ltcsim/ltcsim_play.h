// The simulated playback device: the playback side of the ltcsim plugin (ltcsim.cpp opens it for a playback stream).
//
// It consumes samples on its own sample clock, which runs on CLOCK_MONOTONIC_RAW off by clock_ppm and drifting by
// clock_drift_ppm_per_min from the moment the first stream of the process started (a card's crystal that warms up). Its
// hardware position moves in steps as a card reports it (period, 1 ms packet or single frame); the poll descriptor is a
// timerfd armed once a period for the first step at or after the next period boundary, late by the writer's wake-up delay.
// A stream that the application lets run dry underruns (the pointer reports -EPIPE) at the moment its last sample played.
//
// It records what it played, as a card's output would be recorded, and when:
//   record PATH: every played frame, interleaved S16_LE of all channels, in the order played (streams one after the other);
//   trace PATH: lines of the time map, in file order:
//     "S STREAM INDEX RAW"  stream STREAM (counted from 1) started; its first frame is frame INDEX of the record and was
//                           played from RAW (CLOCK_MONOTONIC_RAW ns) on;
//     "P STREAM INDEX RAW NOW_RAW NOW_REAL"  frame INDEX of the record was played from RAW on (exactly, on the device's
//                           clock); the line was written at NOW_RAW, when the system clock (CLOCK_REALTIME as this process
//                           reads it) showed NOW_REAL. Written whenever the device is asked where it stands, so within a
//                           stream the moments of the frames between two lines follow from both by interpolation;
//     "U STREAM INDEX RAW"  the stream ran dry: frame INDEX would have been next, at RAW;
//     "E STREAM INDEX RAW"  the application stopped the stream at RAW; frame INDEX would have been next.
//   loop PATH: the loopback file (sim_loop.h) that receives channel `channel` as it is played, for a capture device.
// A frame k of a stream stands for the moment halfway through its time on the device clock (k + 0.5 samples after the stream's
// start), as the decoder and the generator count instants.
//
// Configuration (pcm.NAME { type ltcsim ... } opened for playback): channels N (the count applications are expected to ask
// for: the smallest period is 64 frames at that count; any count from 1 to 8 is accepted), period_frames N (the only period
// size offered, at that count), channel N (the channel sent into the loop), clock_ppm PPM, clock_drift_ppm_per_min PPM,
// position period|packet|sample, wake_delay_us US, hold_every_ms MS, hold_min_ms MS, hold_max_ms MS (a wake-up now and then
// holds the writer up, as on a busy machine), seed N, record PATH, trace PATH, loop PATH.
// Rewinding is not simulated: the device takes what it is given in order.
#ifndef AMBREL_LTCSIM_PLAY_H
#define AMBREL_LTCSIM_PLAY_H

#include <alsa/asoundlib.h>

// Makes the playback device for the configuration node conf. 0, or a negated errno (a bad setting is logged through SNDERR).
int ltcsim_play_open(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, int mode);

#endif
