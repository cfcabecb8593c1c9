// libltc's encoder, decoder and frame counting behind the reference interface of the tests and benchmarks.
#include "libltc_ref.h"

#include <dlfcn.h>
#include <ltc.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

// The frame's bit fields lie in transmission order from its first byte on (x86-64 lays them out from the low bit).
static_assert(sizeof(LTCFrame) >= 10, "libltc's frame starts with the 80 frame bits in transmission order");

// State behind the opaque libltc_encoder handle: libltc's encoder, the standard that parity is
// computed for, whether parity is set in each frame, and a sample buffer sized once by
// ltc_encoder_get_buffersize so that each frame's copy fits.
struct libltc_encoder {
    LTCEncoder *e;
    LTC_TV_STANDARD standard;
    bool parity;
    std::vector<ltcsnd_sample_t> buf;
};

// State behind libltc_counter: the decoder, the stream position of the next sample to be fed
// (passed on so that frame offsets keep running across feeds), and the running count of frames
// read.
struct libltc_counter {
    LTCDecoder *dec;
    ltc_off_t pos;
    long frames;
};

namespace {

// Chooses the standard by rate alone. Below 24.5 gives film 24, below 29 (25 fps) gives 625/50,
// and everything higher, 29.97 and 30 alike, gives 525/60.
LTC_TV_STANDARD standard_of(double fps)
{
    return fps < 24.5 ? LTC_TV_FILM_24 : fps < 29.0 ? LTC_TV_625_50 : LTC_TV_525_60;
}

// Reads one BCD byte of the word at `shift`, with the high nibble as tens and the low nibble as
// units: 0x59 at shift 0 gives 59.
unsigned two_digits(uint32_t word, int shift)
{
    return ((word >> (shift + 4)) & 0xF) * 10 + ((word >> shift) & 0xF);
}

// The date is fixed at 1 January in a +0000 zone because the word carries only the time of day;
// six bytes copies the string's terminator too.
SMPTETimecode timecode_of(uint32_t word)
{
    SMPTETimecode t{};
    std::memcpy(t.timezone, "+0000", 6);
    t.months = 1;
    t.days = 1;
    t.hours = (unsigned char)two_digits(word, 24);
    t.mins = (unsigned char)two_digits(word, 16);
    t.secs = (unsigned char)two_digits(word, 8);
    t.frame = (unsigned char)two_digits(word, 0);
    return t;
}

// The inverse of timecode_of for valid BCD fields: 12:34:56:07 packs to 0x12345607.
uint32_t word_of(const SMPTETimecode &t)
{
    auto bcd = [](unsigned v) { return ((v / 10) << 4) | (v % 10); };
    return (bcd(t.hours) << 24) | (bcd(t.mins) << 16) | (bcd(t.secs) << 8) | bcd(t.frame);
}

// What a whole-stream encoder is set to before its first frame; NAN and negative values keep libltc's defaults.
struct encoder_setup {
    double sample_rate;
    double fps;
    uint32_t start;
    bool user_bits_set;
    uint32_t user_bits;
    double volume_dbfs;
    double rise_us;
};

// Encodes `frames` frames as set up, handing each frame's word (to words, when given) and its 8-bit samples to sink.
// false when libltc's encoder could not be made.
bool encode_frames(const encoder_setup &s, long frames, std::vector<uint32_t> *words,
                   const std::function<bool(const ltcsnd_sample_t *, int)> &sink)
{
    LTCEncoder *e = ltc_encoder_create(s.sample_rate, s.fps, standard_of(s.fps), 0);
    if (e == nullptr)
        return false;
    SMPTETimecode t = timecode_of(s.start);
    ltc_encoder_set_timecode(e, &t);
    if (s.user_bits_set)
        ltc_encoder_set_user_bits(e, s.user_bits);
    if (!std::isnan(s.volume_dbfs))
        ltc_encoder_set_volume(e, s.volume_dbfs);
    if (s.rise_us >= 0)
        ltc_encoder_set_filter(e, s.rise_us);
    // One frame's worth of samples, reused for every frame because each frame is handed to sink
    // before the next one is encoded.
    std::vector<ltcsnd_sample_t> buf(ltc_encoder_get_buffersize(e));
    bool ok = true;
    for (long k = 0; k < frames && ok; k++) {
        if (words != nullptr) {
            // The label is read before encoding, so each entry in words names the frame whose
            // samples follow it.
            ltc_encoder_get_timecode(e, &t);
            words->push_back(word_of(t));
        }
        ltc_encoder_encode_frame(e);
        ok = sink(buf.data(), ltc_encoder_copy_buffer(e, buf.data()));
        // Stepping after the copy makes the next pass encode the following label. A sink returning
        // false ends the loop after its frame.
        ltc_encoder_inc_timecode(e);
    }
    ltc_encoder_free(e);
    return true;
}

// The project's decoder library also defines ltc_decoder_create, and the executable's definition wins every plain call, so
// libltc's own is looked up past the executable.
using libltc_create_fn = LTCDecoder *(*)(int, int);

LTCDecoder *decoder_create(int samples_per_frame, int queue)
{
    // Looked up once. When no later object defines the symbol, every call returns null and the
    // callers treat that as a decoder that could not be made.
    static libltc_create_fn fn = reinterpret_cast<libltc_create_fn>(dlsym(RTLD_NEXT, "ltc_decoder_create"));
    return fn != nullptr ? fn(samples_per_frame, queue) : nullptr;
}

// Feeds n samples at stream position pos; ltc_decoder_write_s16 only reads its buffer, although its parameter is not const.
void decoder_write(LTCDecoder *d, const int16_t *samples, size_t n, ltc_off_t pos)
{
    ltc_decoder_write_s16(d, const_cast<short *>(reinterpret_cast<const short *>(samples)), n, pos);
}

// Appends the low `bytes` bytes of v, least significant first, as the WAV header needs: 16 with 4
// bytes appends 10 00 00 00.
void put_le(std::vector<unsigned char> *b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b->push_back((unsigned char)(v >> (8 * i)));
}

int16_t widened(ltcsnd_sample_t s)
{
    // Moves the unsigned level centred at 128 to signed 16 bits: 128 gives 0, 0 gives -32768, 255
    // gives 32512.
    return (int16_t)(((int)s - 128) * 256);
}

// One step of libltc's counting from word: forward by ltc_frame_increment, backward by ltc_frame_decrement.
uint32_t label_step(uint32_t word, int fps, bool drop, bool forward)
{
    SMPTETimecode t = timecode_of(word);
    const LTC_TV_STANDARD standard = standard_of(fps);
    LTCFrame f;
    ltc_frame_reset(&f);
    ltc_time_to_frame(&f, &t, standard, 0);
    // The drop flag goes into the frame before the step so that the increment or decrement sees
    // it. The word round-trips through a libltc frame so the count is libltc's own.
    f.dfbit = drop ? 1 : 0;
    if (forward)
        ltc_frame_increment(&f, fps, standard, 0);
    else
        ltc_frame_decrement(&f, fps, standard, 0);
    ltc_frame_to_time(&t, &f, 0);
    return word_of(t);
}

} // namespace

double libltc_rate_fps(libltc_rate r)
{
    switch (r) {
    case libltc_rate::fps24:
        return 24.0;
    case libltc_rate::fps25:
        return 25.0;
    case libltc_rate::fps2997:
        return 30000.0 / 1001.0;
    // fps30 and any other value fall here.
    default:
        return 30.0;
    }
}

libltc_stream libltc_encode(double fps, unsigned hours, unsigned mins, unsigned secs, unsigned frame, double volume_dbfs,
                            double rise_us, int frames)
{
    libltc_stream out;
    auto two = [](unsigned v) { return ((v / 10) << 4) | (v % 10); };
    // Packs the separate fields as word_of does: 1, 2, 3, 4 give 0x01020304.
    const uint32_t start = (two(hours) << 24) | (two(mins) << 16) | (two(secs) << 8) | two(frame);
    // Sample rate fixed at 48000 and user bits left unset. If the encoder cannot be made, out is
    // returned untouched, so it is empty.
    encode_frames({48000, fps, start, false, 0, volume_dbfs, rise_us}, frames, &out.words,
                  [&out](const ltcsnd_sample_t *s, int n) {
                      for (int i = 0; i < n; i++)
                          out.samples.push_back(widened(s[i]));
                      return true;
                  });
    return out;
}

libltc_signal libltc_encode_signal(int sample_rate, libltc_rate rate, uint32_t start, int frames, uint32_t user_bits,
                                   double volume_dbfs)
{
    libltc_signal out;
    const double fps = libltc_rate_fps(rate);
    const bool made = encode_frames({(double)sample_rate, fps, start, true, user_bits, volume_dbfs, -1}, frames, &out.words,
                                    [&out](const ltcsnd_sample_t *s, int n) {
                                        for (int i = 0; i < n; i++)
                                            out.samples.push_back(((int)s[i] - 128) / 128.0);
                                        return true;
                                    });
    // Set only when the encoder was made. For example, 48000 / (30000/1001) gives 1601.6.
    if (made)
        out.samples_per_frame = sample_rate / fps;
    return out;
}

libltc_encoder *libltc_encoder_new(double sample_rate, double fps, uint32_t start, double rise_us, bool parity)
{
    LTC_TV_STANDARD standard = standard_of(fps);
    // LTC_NO_PARITY is passed only when parity is false.
    LTCEncoder *e = ltc_encoder_create(sample_rate, fps, standard, parity ? 0 : LTC_NO_PARITY);
    if (!e)
        return nullptr;
    SMPTETimecode t = timecode_of(start);
    ltc_encoder_set_timecode(e, &t);
    if (rise_us >= 0)
        ltc_encoder_set_filter(e, rise_us);
    return new libltc_encoder{e, standard, parity, std::vector<ltcsnd_sample_t>(ltc_encoder_get_buffersize(e))};
}

void libltc_encoder_next(libltc_encoder *enc, uint32_t user_bits, std::vector<float> &out, uint8_t bits[10])
{
    LTCFrame f;
    // The encoder's current frame is fetched, edited and written back, so its timecode stays while
    // the user bits are replaced.
    ltc_encoder_get_frame(enc->e, &f);
    f.user1 = user_bits & 0xF;
    f.user2 = (user_bits >> 4) & 0xF;
    f.user3 = (user_bits >> 8) & 0xF;
    f.user4 = (user_bits >> 12) & 0xF;
    f.user5 = (user_bits >> 16) & 0xF;
    f.user6 = (user_bits >> 20) & 0xF;
    f.user7 = (user_bits >> 24) & 0xF;
    f.user8 = (user_bits >> 28) & 0xF;
    // Both bits are cleared so that they stay 0 without parity. With parity on,
    // ltc_frame_set_parity recomputes the frame for the encoder's standard.
    f.biphase_mark_phase_correction = 0;
    f.binary_group_flag_bit2 = 0;
    if (enc->parity)
        ltc_frame_set_parity(&f, enc->standard);
    ltc_encoder_set_frame(enc->e, &f);
    // The first 10 bytes are the 80 frame bits in transmission order, as the static_assert and the
    // layout note above rely on.
    std::memcpy(bits, &f, 10);
    ltc_encoder_encode_frame(enc->e);
    int n = ltc_encoder_copy_buffer(enc->e, enc->buf.data());
    for (int i = 0; i < n; i++)
        out.push_back(((float)enc->buf[(size_t)i] - 128.0f) / 128.0f);
    // Advancing after the copy means the next call encodes the following label.
    ltc_encoder_inc_timecode(enc->e);
}

void libltc_encoder_free(libltc_encoder *enc)
{
    if (!enc)
        return;
    ltc_encoder_free(enc->e);
    delete enc;
}

int libltc_file_write(const char *path, double fps, long frames)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        return -errno;
    // Every frame of a 48000 Hz stream at an integer rate has the same length, so the header is known before the samples.
    const uint32_t data = (uint32_t)(2 * (long)(48000 / fps + 0.5) * frames);
    std::vector<unsigned char> h;
    for (const char *p = "RIFF"; *p; p++)
        h.push_back((unsigned char)*p);
    put_le(&h, 36 + data, 4);
    for (const char *p = "WAVEfmt "; *p; p++)
        h.push_back((unsigned char)*p);
    // The fmt chunk, in order: chunk size 16, PCM format 1, one channel, 48000 Hz, byte rate 96000
    // (48000 × 2), block align 2 and 16 bits.
    put_le(&h, 16, 4);
    put_le(&h, 1, 2);
    put_le(&h, 1, 2);
    put_le(&h, 48000, 4);
    put_le(&h, 96000, 4);
    put_le(&h, 2, 2);
    put_le(&h, 16, 2);
    for (const char *p = "data"; *p; p++)
        h.push_back((unsigned char)*p);
    put_le(&h, data, 4);
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    uint32_t written = 0;
    std::vector<unsigned char> out;
    // Encoding is skipped when the header write failed. The sink returns ok, so a failed write
    // stops encoding after that frame.
    const bool made = ok && encode_frames({48000, fps, 0, false, 0, NAN, -1}, frames, nullptr,
                                          [&](const ltcsnd_sample_t *s, int n) {
                                              out.clear();
                                              for (int i = 0; i < n; i++)
                                                  put_le(&out, (uint32_t)(uint16_t)widened(s[i]), 2);
                                              ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
                                              written += (uint32_t)out.size();
                                              return ok;
                                          });
    // fclose runs in every case, and a failure there also counts as a write failure.
    ok = std::fclose(f) == 0 && ok;
    // An encoder that could not be made gives -ENOMEM, a failed write or close gives -EIO, and a
    // byte count that differs from the header's promise gives -EPROTO.
    if (ok && !made)
        return -ENOMEM;
    if (!ok)
        return -EIO;
    return written == data ? 0 : -EPROTO;
}

std::vector<libltc_frame> libltc_decode(const int16_t *samples, size_t n, size_t block, int samples_per_frame)
{
    std::vector<libltc_frame> out;
    // A queue of 64 frames.
    LTCDecoder *d = decoder_create(samples_per_frame, 64);
    if (!d)
        return out;
    LTCFrameExt frame;
    // The last block may be short (n - i samples). Passing i as the position makes off_start and
    // off_end absolute sample indexes into `samples`.
    for (size_t i = 0; i < n; i += block) {
        decoder_write(d, samples + i, n - i < block ? n - i : block, (ltc_off_t)i);
        // Draining after every block leaves at most one block's worth of frames waiting in the
        // queue.
        while (ltc_decoder_read(d, &frame)) {
            libltc_frame f;
            std::memcpy(f.bits, &frame.ltc, 10);
            SMPTETimecode t;
            ltc_frame_to_time(&t, &frame.ltc, 0);
            f.word = word_of(t);
            f.user_bits = (uint32_t)ltc_frame_get_user_bits(&frame.ltc);
            f.drop_frame = frame.ltc.dfbit != 0;
            f.reverse = frame.reverse != 0;
            f.start = (int64_t)frame.off_start;
            f.end = (int64_t)frame.off_end;
            out.push_back(f);
        }
    }
    ltc_decoder_free(d);
    return out;
}

libltc_counter *libltc_counter_create(int samples_per_frame)
{
    // A queue of 32 frames.
    LTCDecoder *d = decoder_create(samples_per_frame, 32);
    if (d == nullptr)
        return nullptr;
    return new libltc_counter{d, 0, 0};
}

void libltc_counter_feed(libltc_counter *c, const int16_t *samples, size_t n)
{
    decoder_write(c->dec, samples, n, c->pos);
    // The position moves by n so the next feed continues the same stream timeline.
    c->pos += (ltc_off_t)n;
    LTCFrameExt frame;
    while (ltc_decoder_read(c->dec, &frame))
        c->frames++;
}

long libltc_counter_frames(const libltc_counter *c)
{
    return c->frames;
}

void libltc_counter_free(libltc_counter *c)
{
    if (c == nullptr)
        return;
    ltc_decoder_free(c->dec);
    delete c;
}

uint32_t libltc_next_label(uint32_t word, int fps, bool drop)
{
    return label_step(word, fps, drop, true);
}

uint32_t libltc_prev_label(uint32_t word, int fps, bool drop)
{
    return label_step(word, fps, drop, false);
}

std::vector<uint32_t> libltc_count(libltc_rate rate, uint32_t start, int n)
{
    std::vector<uint32_t> out;
    // fps2997 counts at the integer rate 30, with drop-frame turned on only for that rate.
    const int fps = rate == libltc_rate::fps24 ? 24 : rate == libltc_rate::fps25 ? 25 : 30;
    uint32_t word = start;
    for (int k = 0; k < n; k++) {
        out.push_back(word);
        word = libltc_next_label(word, fps, rate == libltc_rate::fps2997);
    }
    return out;
}
