/* libltc as the independent reference of the tests and benchmarks: its encoder writes test signals (whole streams, frame by
 * frame, or a WAV file), its decoder reads what was written or produced, and its frame counting gives the expected labels.
 *
 * libltc declares its own ltc_decoder_create, which clashes with the project's decoder, so libltc's header stays inside
 * libltc_ref.cpp and never meets ltc_decoder.h; its decoder is reached past the executable's definition, so a program may link
 * both. Owns only the encoders and counters it makes; each one is used by one thread at a time.
 */
#ifndef AMBREL_TESTS_LIBLTC_REF_H
#define AMBREL_TESTS_LIBLTC_REF_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* Frame rates as the tools name them; fps2997 is drop-frame. */
enum class libltc_rate { fps24, fps25, fps2997, fps30 };

/* Frames a second at rate r (30000/1001 for fps2997). */
double libltc_rate_fps(libltc_rate r);

/* A 48000 Hz stream from libltc's encoder, its unsigned 8-bit output centred at 128 widened to signed 16 bits. */
struct libltc_stream {
    std::vector<int16_t> samples;
    std::vector<uint32_t> words; /* the timecode word (0xHHMMSSFF) of each encoded frame, in order */
};

/* Encodes `frames` frames at 48000 Hz from hours:mins:secs:frame. fps is 24, 25, 30, or 29.97 for drop-frame (standard
 * 525/60). rise_us below 0 keeps the encoder's default rise time (40 us), 0 gives a square wave. Empty on failure. */
libltc_stream libltc_encode(double fps, unsigned hours, unsigned mins, unsigned secs, unsigned frame, double volume_dbfs,
                            double rise_us, int frames);

/* A signal from libltc's encoder at any sample rate: its unsigned 8-bit samples as values in [-1, 1), and every frame's word. */
struct libltc_signal {
    std::vector<double> samples;
    std::vector<uint32_t> words;
    double samples_per_frame = 0;
};

/* `frames` frames at sample_rate from the word start (0xHHMMSSFF), with the user bits (group 1 in bits 0-3) in every frame, at
 * volume_dbfs, with the encoder's default rise time. Empty on failure. */
libltc_signal libltc_encode_signal(int sample_rate, libltc_rate rate, uint32_t start, int frames, uint32_t user_bits,
                                   double volume_dbfs);

/* A running libltc encoder for signals built frame by frame, at any sample rate (a fractional rate too, which is how a source
 * running fast or slow against the sound card is made). Samples come out as floats, the encoder's 8-bit levels divided by 128
 * around 0: its default level of -3 dBFS peaks near 0.7. */
struct libltc_encoder;

/* Makes an encoder at sample_rate for fps (24, 25, 30, or 29.97 for drop-frame) starting at the word start (0xHHMMSSFF).
 * rise_us below 0 keeps the encoder's default rise time; parity false leaves the phase-correction bit at 0 in every frame.
 * Null on failure. */
libltc_encoder *libltc_encoder_new(double sample_rate, double fps, uint32_t start, double rise_us, bool parity);

/* Encodes the current frame with the given user bits (group 1 in bits 0-3 ... group 8 in bits 28-31), appends its samples to
 * out, stores its 80 bits (frame bit k at bit k % 8 of byte k / 8) in bits, and moves on to the next frame. */
void libltc_encoder_next(libltc_encoder *e, uint32_t user_bits, std::vector<float> &out, uint8_t bits[10]);

/* Frees an encoder; null is harmless. */
void libltc_encoder_free(libltc_encoder *e);

/* Writes `frames` frames of fps LTC from 00:00:00:00 at 48000 Hz, libltc's default level and rise time, as a 16-bit mono WAV
 * file. fps is an integer rate (24, 25 or 30). 0, or a negated errno. */
int libltc_file_write(const char *path, double fps, long frames);

/* One frame reported by libltc's decoder. */
struct libltc_frame {
    uint8_t bits[10] = {};  /* the 80 frame bits in forward order, frame bit k at bit k % 8 of byte k / 8 */
    uint32_t word = 0;      /* 0xHHMMSSFF */
    uint32_t user_bits = 0; /* group 1 in bits 0-3 */
    bool drop_frame = false;
    bool reverse = false;   /* libltc saw it played backwards */
    int64_t start = 0;      /* off_start, off_end: the stream positions where libltc says the frame began and ended */
    int64_t end = 0;
};

/* Decodes n samples with a new libltc decoder told to expect samples_per_frame, fed in blocks of `block` samples with their
 * stream positions, draining its queue after each block. Empty when libltc's decoder could not be made. */
std::vector<libltc_frame> libltc_decode(const int16_t *samples, size_t n, size_t block, int samples_per_frame);

/* A libltc decoder that counts the frames it reports. */
struct libltc_counter;

/* A new counter for about samples_per_frame samples a frame, or null when libltc's decoder could not be made. */
libltc_counter *libltc_counter_create(int samples_per_frame);

/* Decodes n samples that follow the ones fed before and drains the decoder's queue. */
void libltc_counter_feed(libltc_counter *c, const int16_t *samples, size_t n);

/* Frames reported so far. */
long libltc_counter_frames(const libltc_counter *c);

/* Frees a counter; null is harmless. */
void libltc_counter_free(libltc_counter *c);

/* The BCD word 0xHHMMSSFF that follows `word` when libltc counts at fps (24, 25 or 30; drop: drop-frame counting at 30), by
 * ltc_frame_increment. */
uint32_t libltc_next_label(uint32_t word, int fps, bool drop);

/* The word that precedes `word` when libltc counts back, by ltc_frame_decrement. */
uint32_t libltc_prev_label(uint32_t word, int fps, bool drop);

/* The n words that follow start (itself first) in libltc's own counting at that rate. */
std::vector<uint32_t> libltc_count(libltc_rate rate, uint32_t start, int n);

#endif
