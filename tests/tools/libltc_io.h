// libltc as the independent reference of the file tools' tests: its encoder writes test signals, its decoder reads the tools'
// output and the same files the tools read, and its frame counting gives the expected timecode sequences.
// libltc declares its own ltc_decoder_create, so its header stays inside libltc_io.cpp; these test programs do not link the
// project's decoder.
#ifndef AMBREL_TESTS_LIBLTC_IO_H
#define AMBREL_TESTS_LIBLTC_IO_H

#include <cstdint>
#include <vector>

// Frame rates as the tools name them; 29.97 is drop-frame.
enum class lt_rate { fps24, fps25, fps2997, fps30 };

double lt_frames_per_second(lt_rate r);

// A signal written by libltc's encoder: its unsigned 8-bit samples as values in [-1, 1), and the word of every frame.
struct lt_stream {
    std::vector<double> samples;
    std::vector<uint32_t> words;
    double samples_per_frame = 0;
};

// `frames` frames at sample_rate from the word start (0xHHMMSSFF), with the user bits (group 1 in bits 0-3) in every frame,
// at volume_dbfs, with the encoder's default rise time. Empty on failure.
lt_stream lt_encode(int sample_rate, lt_rate rate, uint32_t start, int frames, uint32_t user_bits, double volume_dbfs);

// One frame reported by libltc's decoder.
struct lt_frame {
    uint32_t word = 0;      // 0xHHMMSSFF
    uint32_t user_bits = 0; // group 1 in bits 0-3
    bool drop_frame = false;
    bool reverse = false;
    int64_t start = 0;      // off_start, off_end: its first and last sample
    int64_t end = 0;
    uint8_t bits[10] = {};  // the 80 frame bits, frame bit k at bit k % 8 of byte k / 8
};

// Decodes 16-bit samples with a new libltc decoder expecting about samples_per_frame samples a frame.
std::vector<lt_frame> lt_decode(const std::vector<int16_t> &samples, double samples_per_frame);

// The n words that follow start (itself first) in libltc's own counting at that rate.
std::vector<uint32_t> lt_count(lt_rate rate, uint32_t start, int n);

#endif
