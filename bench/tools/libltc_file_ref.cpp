// libltc's encoder and decoder for the file decoding benchmark.
#include "libltc_file_ref.h"

#include <dlfcn.h>
#include <ltc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct libltc_counter {
    LTCDecoder *dec;
    ltc_off_t pos;
    long frames;
};

namespace {

// The project's decoder library also defines ltc_decoder_create, and the executable's definition wins every plain call, so
// libltc's own is looked up past the executable.
using libltc_create_fn = LTCDecoder *(*)(int, int);

libltc_create_fn libltc_create()
{
    static libltc_create_fn fn = reinterpret_cast<libltc_create_fn>(dlsym(RTLD_NEXT, "ltc_decoder_create"));
    return fn;
}

void put_le(std::vector<unsigned char> *b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b->push_back((unsigned char)(v >> (8 * i)));
}

} // namespace

int libltc_file_write(const char *path, double fps, long frames)
{
    LTCEncoder *e = ltc_encoder_create(48000, fps, fps < 24.5 ? LTC_TV_FILM_24 : fps < 29.0 ? LTC_TV_625_50 : LTC_TV_525_60, 0);
    if (e == nullptr)
        return -ENOMEM;
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        ltc_encoder_free(e);
        return -errno;
    }
    SMPTETimecode start{};
    ltc_encoder_set_timecode(e, &start);
    std::vector<ltcsnd_sample_t> buf(ltc_encoder_get_buffersize(e));
    std::vector<unsigned char> out;
    // Every frame of a 48000 Hz stream at an integer rate has the same length, so the header is known before the samples.
    const uint32_t data = (uint32_t)(2 * (long)(48000 / fps + 0.5) * frames);
    std::vector<unsigned char> h;
    for (const char *p = "RIFF"; *p; p++)
        h.push_back((unsigned char)*p);
    put_le(&h, 36 + data, 4);
    for (const char *p = "WAVEfmt "; *p; p++)
        h.push_back((unsigned char)*p);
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
    for (long k = 0; k < frames && ok; k++) {
        ltc_encoder_encode_frame(e);
        const int n = ltc_encoder_copy_buffer(e, buf.data());
        out.clear();
        for (int i = 0; i < n; i++)
            put_le(&out, (uint32_t)(uint16_t)(int16_t)(((int)buf[(size_t)i] - 128) * 256), 2);
        ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        written += (uint32_t)out.size();
        ltc_encoder_inc_timecode(e);
    }
    ltc_encoder_free(e);
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        return -EIO;
    return written == data ? 0 : -EPROTO;
}

libltc_counter *libltc_counter_create(int samples_per_frame)
{
    libltc_create_fn create = libltc_create();
    if (create == nullptr)
        return nullptr;
    auto *c = static_cast<libltc_counter *>(std::calloc(1, sizeof(libltc_counter)));
    if (c == nullptr)
        return nullptr;
    c->dec = create(samples_per_frame, 32);
    if (c->dec == nullptr) {
        std::free(c);
        return nullptr;
    }
    return c;
}

void libltc_counter_feed(libltc_counter *c, const int16_t *samples, size_t n)
{
    // ltc_decoder_write_s16 only reads its buffer, although its parameter is not const.
    ltc_decoder_write_s16(c->dec, const_cast<short *>(samples), n, c->pos);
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
    if (c != nullptr)
        ltc_decoder_free(c->dec);
    std::free(c);
}
