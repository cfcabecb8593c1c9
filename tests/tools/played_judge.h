// Judging what a simulated playback device played as time-of-day LTC: libltc (the independent decoder) reads the record, and
// each frame's first edge, found in the samples, is timed through the device's time map on the system clock the playing
// process read, against the instant its label denotes (the C library's zones). Shared by the generator's tests and its
// benchmark.
// libltc declares its own ltc_decoder_create, so a program that links this does not link the project's decoder.
#ifndef AMBREL_TESTS_PLAYED_JUDGE_H
#define AMBREL_TESTS_PLAYED_JUDGE_H

#include "sim_played.h"

#include <cstdint>
#include <string>
#include <vector>

// One frame found in the record.
struct pj_frame {
    uint32_t word = 0;
    bool drop_frame = false;
    bool timed = false;  // its first edge was found and timed (false next to a gap, where libltc misplaces a frame's ends)
    double x = 0;        // where its first edge lies in the record (frames)
    int64_t raw_ns = 0;  // when that left the output, on CLOCK_MONOTONIC_RAW ...
    int64_t real_ns = 0; // ... and on the playing process's system clock
    double error_us = 0; // that moment plus the output delay, less the instant the label denotes
};

// How labels denote instants.
struct pj_labels {
    unsigned rate;            // timecode rate code
    std::string zone = "UTC"; // a TZ name for the C library
    int64_t offset_ns = 0;    // the labels run this far ahead of the clock
    int64_t delay_ns = 0;     // the output delay the generator was given
};

// The frames of channel `channel` of the record, in order.
std::vector<pj_frame> pj_judge(const ts_played &played, unsigned channel, const pj_labels &labels);

// Figures of the timed frames' errors: mean, p99 of |error| and the largest |error|, in microseconds.
struct pj_figures {
    size_t frames = 0;
    double mean_us = 0, p99_us = 0, worst_us = 0;
};
pj_figures pj_figures_of(const std::vector<pj_frame> &frames);

#endif
