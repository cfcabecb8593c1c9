// LTC written by libltc's encoder, for checks against an independent implementation.
// libltc declares its own ltc_decoder_create, so its header stays inside libltc_encode.cpp and never meets ltc_decoder.h.
#ifndef AMBREL_TESTS_LIBLTC_ENCODE_H
#define AMBREL_TESTS_LIBLTC_ENCODE_H

#include <cstdint>
#include <vector>

struct libltc_stream {
    std::vector<int16_t> samples; // the encoder's unsigned 8-bit output, centred at 128, widened to signed 16 bits
    std::vector<uint32_t> words;  // the timecode word of each encoded frame, in order
};

// Encodes `frames` frames at 48000 Hz from hours:mins:secs:frame. fps is 24, 25, 30, or 29.97 for drop-frame (standard 525/60).
// rise_us below 0 keeps the encoder's default rise time (40 us), 0 gives a square wave. Empty on failure.
libltc_stream libltc_encode(double fps, unsigned hours, unsigned mins, unsigned secs, unsigned frame, double volume_dbfs,
                            double rise_us, int frames);

// A running libltc encoder for signals built frame by frame, at any sample rate (a fractional rate too, which is how a source
// running fast or slow against the sound card is made). Samples come out as floats, the encoder's 8-bit levels divided by 128
// around 0: its default level of -3 dBFS peaks near 0.7.
struct libltc_encoder;

// Makes an encoder at sample_rate for fps (24, 25, 30, or 29.97 for drop-frame) starting at the word start (0xHHMMSSFF).
// rise_us below 0 keeps the encoder's default rise time; parity false leaves the phase-correction bit at 0 in every frame.
// Null on failure.
libltc_encoder *libltc_encoder_new(double sample_rate, double fps, uint32_t start, double rise_us, bool parity);

// Encodes the current frame with the given user bits (group 1 in bits 0-3 ... group 8 in bits 28-31), appends its samples to
// out, stores its 80 bits (frame bit k at bit k % 8 of byte k / 8) in bits, and moves on to the next frame.
void libltc_encoder_next(libltc_encoder *e, uint32_t user_bits, std::vector<float> &out, uint8_t bits[10]);

void libltc_encoder_free(libltc_encoder *e);

#endif
