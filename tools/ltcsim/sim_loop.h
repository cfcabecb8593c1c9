// The loopback between the simulated devices: what a playback device plays, each sample with the moment it stands for on
// CLOCK_MONOTONIC_RAW, in a file that a capture device of another process (or of the same one) maps and reads from, as a
// cable from a card's output to an input would carry it.
//
// The file is a ring of the newest 2^20 samples (about 22 s at 48000 Hz); one playback device writes it, any number of
// capture devices read it. A sample is written when it is handed to the playback device, with the moment it will be played;
// what a stop or an underrun keeps from being played is taken back. The reader takes the signal at any moment in the past,
// interpolated between the samples on either side, and silence where nothing was played.
#ifndef AMBREL_LTCSIM_SIM_LOOP_H
#define AMBREL_LTCSIM_SIM_LOOP_H

#include <cstdint>

struct sim_loop;

// Maps the loop file at path, creating it when it is missing. 0, or a negated errno (logged through SNDERR).
int sim_loop_open(sim_loop **out, const char *path);

// Unmaps the loop and clears the handle; harmless on an empty one.
void sim_loop_close(sim_loop **handle);

// Writer: appends one sample that stands for the moment raw_ns (later than the samples before it); sim_loop_commit makes
// what was appended visible to readers.
void sim_loop_put(sim_loop *l, int64_t raw_ns, int16_t value);
void sim_loop_commit(sim_loop *l);

// Writer: the samples that stand for moments after raw_ns will not be played; readers no longer see them.
void sim_loop_cut(sim_loop *l, int64_t raw_ns);

// Reader: the played signal at raw_ns: interpolated between the two samples around it, 0 where nothing was played then.
double sim_loop_value_at(sim_loop *l, int64_t raw_ns);

#endif
