// libltc's decoder as the reference that the robustness tests and benchmarks compare this decoder with.
// libltc declares its own ltc_decoder_create, so its header stays inside libltc_decode.cpp and never meets ltc_decoder.h.
#ifndef AMBREL_TESTS_LIBLTC_DECODE_H
#define AMBREL_TESTS_LIBLTC_DECODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One frame reported by libltc's decoder.
struct libltc_frame {
    uint8_t bits[10]; // the 80 frame bits in forward order, frame bit k at bit k % 8 of byte k / 8
    bool reverse;     // libltc saw it played backwards
    int64_t end;      // libltc's off_end: the stream position where it says the frame ended
};

// Decodes n samples with a new libltc decoder told to expect samples_per_frame, fed in blocks of `block` samples with their
// stream positions, draining its queue after each block. Empty when libltc's decoder could not be made.
std::vector<libltc_frame> libltc_decode(const int16_t *samples, size_t n, size_t block, int samples_per_frame);

#endif
