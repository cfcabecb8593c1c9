// libltc's decoder, reached past our own ltc_decoder_create.
#include "libltc_decode.h"

#include <dlfcn.h>
#include <ltc.h>

#include <cstring>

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

std::vector<libltc_frame> libltc_decode(const int16_t *samples, size_t n, size_t block, int samples_per_frame)
{
    std::vector<libltc_frame> out;
    libltc_create_fn create = libltc_create();
    if (!create)
        return out;
    LTCDecoder *d = create(samples_per_frame, 64);
    if (!d)
        return out;
    LTCFrameExt frame;
    // ltc_decoder_write_s16 only reads its buffer, although its parameter is not const.
    short *s = const_cast<short *>(reinterpret_cast<const short *>(samples));
    for (size_t i = 0; i < n; i += block) {
        size_t len = n - i < block ? n - i : block;
        ltc_decoder_write_s16(d, s + i, len, (ltc_off_t)i);
        while (ltc_decoder_read(d, &frame)) {
            libltc_frame f;
            std::memcpy(f.bits, &frame.ltc, 10);
            f.reverse = frame.reverse != 0;
            f.end = (int64_t)frame.off_end;
            out.push_back(f);
        }
    }
    ltc_decoder_free(d);
    return out;
}
