// libltc as the reference of the file decoding benchmark: its encoder writes the test file, its decoder is the rate to compare with.
// libltc declares its own ltc_decoder_create, so its header stays inside libltc_file_ref.cpp and never meets ltc_decoder.h.
#ifndef AMBREL_BENCH_LIBLTC_FILE_REF_H
#define AMBREL_BENCH_LIBLTC_FILE_REF_H

#include <cstddef>
#include <cstdint>

// Writes `frames` frames of fps LTC from 00:00:00:00 at 48000 Hz, libltc's default level and rise time, as a 16-bit mono WAV file.
// 0, or a negated errno.
int libltc_file_write(const char *path, double fps, long frames);

// A libltc decoder that counts the frames it reports.
struct libltc_counter;

// A new counter for about samples_per_frame samples a frame, or null when libltc's decoder could not be made.
libltc_counter *libltc_counter_create(int samples_per_frame);

// Decodes n samples that follow the ones fed before and drains the decoder's queue.
void libltc_counter_feed(libltc_counter *c, const int16_t *samples, size_t n);

// Frames reported so far.
long libltc_counter_frames(const libltc_counter *c);

void libltc_counter_free(libltc_counter *c);

#endif
