// Damaged LTC for the robustness tests and benchmark: libltc-encoded sources, line and tape damages, both decoders, scoring.
//
// A condition names a source (frame rate, sample rate, speed, wow, sub-sample edges) and a chain of damages. Rendering it gives
// the samples a sound card would deliver and the frames that were sent, in arrival order; each decoder's frames are then scored
// against what was sent: right, missed, wrong.
#ifndef AMBREL_TESTS_LTC_CONDITIONS_H
#define AMBREL_TESTS_LTC_CONDITIONS_H

#include "ltc_decoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How the source is made.
struct cond_source {
    int sample_rate = 48000; // rate of the samples the decoders get, and the rate they are told
    double speed = 1.0;      // playback speed against that rate: 1.0001 is a source 100 ppm fast
    double wow_depth = 0;    // peak speed deviation of a sinusoidal wow (0.001 = 0.1%)
    double wow_hz = 0;       // its rate
    bool subsample = true;   // render at 4x, band-limit to 20 kHz and resample, so edges fall anywhere between samples;
                             // otherwise libltc writes the samples directly at sample_rate / speed
    bool parity = true;      // libltc sets the phase-correction bit of each frame
    bool steady_user_bits = false; // one set of user bits for the whole signal; otherwise each frame has its own
};

enum class cond_damage {
    level_dbfs,   // a: peak level in dBFS (the chain starts at -6 dBFS)
    level_lsb,    // a: peak level in 16-bit steps
    noise_snr,    // a: white Gaussian noise, SNR in dB against the signal's power as it is at that point
    dc,           // a: offset as a fraction of the signal's peak
    highpass,     // a: first-order high-pass corner in Hz
    lowpass,      // a: low-pass corner in Hz; b: order 1 or 2 (Butterworth)
    hum,          // a: mains hum, a sine whose peak lies a dB against the signal's peak; b: its frequency in Hz (0: 50 Hz)
    hum_harmonics, // a: mains hum with the harmonics of a rectifier's buzz (2nd to 7th, the odd ones strongest), its peak a dB
                   // against the signal's peak; b: the mains frequency in Hz (0: 50 Hz)
    clip,         // a: hard clipping at this fraction of the peak
    invert,       // the whole signal negated
    flips,        // a: the polarity flips suddenly about every a seconds, at random samples
    dropouts,     // a: every a seconds the signal drops out for b milliseconds (what follows in the chain, such as noise, stays)
    reverse,      // the whole recording played backwards
};

struct cond_step {
    cond_damage kind;
    double a = 0;
    double b = 0;
};

struct cond_case {
    std::string name;
    cond_source source;
    std::vector<cond_step> steps;
    double min_right = 0.999; // fraction of frames this decoder must get right at every rate
    bool wrong_allowed = false; // sudden polarity flips can turn a bit without breaking the frame's structure
    bool beat_libltc = true;  // at least 99.9% right wherever libltc's decoder gets 99.9% on the same samples
};

// The conditions of the robustness suite, in the order the table prints them.
const std::vector<cond_case> &cond_table();

// One frame as sent or as decoded: its 80 bits in forward order and whether it arrived played backwards.
struct cond_frame {
    uint8_t bits[10];
    bool reverse;
    bool operator==(const cond_frame &) const = default;
};

// A rendered condition: 16-bit samples and the frames sent, in arrival order, with the sample positions where each begins and ends.
// Not scored: the first and the last frame that arrive (a decoder may start inside the first and the last has no edge after it),
// and frames that a damage destroyed (a dropout or a polarity flip inside them or within two bit cells of them).
struct cond_signal {
    int sample_rate = 48000;
    double fps = 25;
    std::vector<int16_t> samples;
    std::vector<cond_frame> sent;
    std::vector<double> begin, end; // sample positions of each sent frame's first and closing edge, in arrival order
    std::vector<bool> scored;
};

// fps is 24, 25, 30, or 29.97 (drop-frame); seconds of scored frames; seed makes the user bits and the damages reproducible.
cond_signal cond_render(const cond_case &condition, double fps, double seconds, uint32_t seed);

// Frames from this decoder, fed in blocks of 64 samples (with each frame's facts in *facts when it is not null), and from libltc's
// decoder the same way.
std::vector<cond_frame> cond_decode_ours(const cond_signal &sig, std::vector<ltc_frame_info> *facts = nullptr);
std::vector<cond_frame> cond_decode_libltc(const cond_signal &sig);

struct cond_score {
    int scored = 0; // frames that could be decoded (not destroyed by a damage)
    int right = 0;  // decoded with every bit and the direction right, in order
    int missed = 0; // scored frames not decoded right
    int wrong = 0;  // reported frames that were not sent (a wrong bit or direction, or one reported twice or out of order)
    double right_fraction() const { return scored ? (double)right / scored : 0.0; }
};

cond_score cond_score_frames(const cond_signal &sig, const std::vector<cond_frame> &got);

// For each frame got, the index of the sent frame it is (in order: each match lies after the one before), or -1 for a wrong one.
std::vector<long> cond_match_frames(const cond_signal &sig, const std::vector<cond_frame> &got);

#endif
