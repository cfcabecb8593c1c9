// Fuzzes the LTC decoder: any samples, any sample rate and filter, fed in pieces of any size; checks what it reports.
#include "ltc_decoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct seen {
    const ltc_decoder *dec;
    uint64_t last_pos;
    uint64_t frames;
};

void check(bool ok)
{
    if (!ok)
        abort();
}

int on_frame(uint64_t sample_pos, uint32_t timecode, void *user)
{
    auto *s = static_cast<seen *>(user);
    ltc_frame_info info;
    check(ltc_decoder_frame_info(s->dec, &info) == 0);
    check(info.timecode == timecode);
    check(info.end_pos == sample_pos);
    check(info.start_pos <= info.end_pos);
    check(info.end_edge <= (double)info.end_pos - 1.0 && info.end_edge >= (double)info.end_pos - 34.0);
    check(info.fps_code <= LTC_FPS_30);
    check(info.reverse <= 1 && info.drop_frame <= 1 && info.color_frame <= 1);
    check(sample_pos > s->last_pos || s->frames == 0); // frames are reported in stream order, never twice at one position
    // The word is packed from the frame bits with each digit masked to its width.
    check((timecode & 0xC08080C0u) == 0);
    s->last_pos = sample_pos;
    s->frames++;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // The first bytes choose the decoder: a sample rate from 8000 to 200000 Hz, a filter half-width from 0 to 63, and the
    // sizes of the pieces the samples are fed in.
    static const int rates[] = {44100, 48000, 96000, 8000, 192000, 32000, 88200, 22050};
    const int rate = rates[data[0] % 8];
    const int half_width = data[1] % 4 == 0 ? data[1] / 4 % 64 : 0;
    const unsigned piece_seed = data[2] | (unsigned)data[3] << 8;
    data += 4;
    size -= 4;

    seen s{nullptr, 0, 0};
    ltc_decoder *dec = nullptr;
    check(ltc_decoder_create(&dec, rate, half_width, on_frame, &s) == 0);
    s.dec = dec;
    ltc_frame_info outside;
    check(ltc_decoder_frame_info(dec, &outside) == -61); // only inside the frame function

    // Samples are the input bytes as 16-bit values; feeds take odd byte counts too, as a caller may pass them.
    int16_t *samples = static_cast<int16_t *>(malloc(size + 2));
    memcpy(samples, data, size);
    size_t offset = 0;
    unsigned piece = piece_seed;
    while (offset < size / 2) {
        piece = piece * 1103515245u + 12345u;
        size_t n = (piece >> 16) % 200;
        if (n > size / 2 - offset)
            n = size / 2 - offset;
        check(ltc_decoder_feed(dec, samples + offset, 2 * n + (piece & 1 && n > 0 ? 1 : 0)) == 0);
        offset += n;
    }
    free(samples);
    check(ltc_decoder_destroy(&dec) == 0 && dec == nullptr);
    return 0;
}
