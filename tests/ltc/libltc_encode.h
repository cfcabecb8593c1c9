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

#endif
