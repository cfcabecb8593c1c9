// libltc as the reference of the decoder benchmark: its encoder writes the test signal, its decoder is the rate to beat.
// libltc declares its own ltc_decoder_create, so its header stays inside libltc_ref.cpp and never meets ltc_decoder.h.
#ifndef AMBREL_BENCH_LIBLTC_REF_H
#define AMBREL_BENCH_LIBLTC_REF_H

#include <cstddef>
#include <cstdint>
#include <vector>

// frames of fps LTC at 48000 Hz from 00:00:00:00, libltc's default level and rise time, widened to signed 16 bits.
std::vector<int16_t> libltc_ref_encode(double fps, int frames);

// Decodes samples with a new libltc decoder in blocks of `block` samples, draining its queue after each block; returns the number
// of frames it reported, or -1 when the decoder could not be made.
long libltc_ref_decode(const std::vector<int16_t> &samples, size_t block, int samples_per_frame);

#endif
