// libltc's encoder and decoder for the decoder benchmark.
#include "libltc_ref.h"

#include <dlfcn.h>
#include <ltc.h>

namespace {

// Our decoder library also defines ltc_decoder_create, and the executable's definition wins every plain call, so libltc's own is
// looked up past the executable.
using libltc_create_fn = LTCDecoder *(*)(int, int);

libltc_create_fn libltc_create()
{
    static libltc_create_fn fn = reinterpret_cast<libltc_create_fn>(dlsym(RTLD_NEXT, "ltc_decoder_create"));
    return fn;
}

} // namespace

std::vector<int16_t> libltc_ref_encode(double fps, int frames)
{
    std::vector<int16_t> out;
    LTCEncoder *e = ltc_encoder_create(48000, fps, fps < 24.5 ? LTC_TV_FILM_24 : fps < 29.0 ? LTC_TV_625_50 : LTC_TV_525_60, 0);
    if (!e)
        return out;
    SMPTETimecode start{};
    ltc_encoder_set_timecode(e, &start);
    std::vector<ltcsnd_sample_t> buf(ltc_encoder_get_buffersize(e));
    out.reserve((size_t)(48000.0 / fps * frames) + 16);
    for (int k = 0; k < frames; k++) {
        ltc_encoder_encode_frame(e);
        int n = ltc_encoder_copy_buffer(e, buf.data());
        for (int i = 0; i < n; i++)
            out.push_back((int16_t)(((int)buf[(size_t)i] - 128) * 256));
        ltc_encoder_inc_timecode(e);
    }
    ltc_encoder_free(e);
    return out;
}

long libltc_ref_decode(const std::vector<int16_t> &samples, size_t block, int samples_per_frame)
{
    libltc_create_fn create = libltc_create();
    if (!create)
        return -1;
    LTCDecoder *d = create(samples_per_frame, 32);
    if (!d)
        return -1;
    long frames = 0;
    LTCFrameExt frame;
    // ltc_decoder_write_s16 only reads its buffer, although its parameter is not const.
    short *s = const_cast<short *>(samples.data());
    for (size_t i = 0; i < samples.size(); i += block) {
        size_t n = samples.size() - i < block ? samples.size() - i : block;
        ltc_decoder_write_s16(d, s + i, n, (ltc_off_t)i);
        while (ltc_decoder_read(d, &frame))
            frames++;
    }
    ltc_decoder_free(d);
    return frames;
}
