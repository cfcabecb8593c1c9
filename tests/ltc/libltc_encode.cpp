// LTC written by libltc's encoder, widened to signed 16-bit samples, with the word of every frame.
#include "libltc_encode.h"

#include <ltc.h>

namespace {

uint32_t bcd_word(const SMPTETimecode &t)
{
    auto two = [](unsigned v) { return ((v / 10) << 4) | (v % 10); };
    return (two(t.hours) << 24) | (two(t.mins) << 16) | (two(t.secs) << 8) | two(t.frame);
}

} // namespace

libltc_stream libltc_encode(double fps, unsigned hours, unsigned mins, unsigned secs, unsigned frame, double volume_dbfs,
                            double rise_us, int frames)
{
    libltc_stream out;
    LTC_TV_STANDARD standard = fps < 24.5 ? LTC_TV_FILM_24 : fps < 29.0 ? LTC_TV_625_50 : LTC_TV_525_60;
    LTCEncoder *e = ltc_encoder_create(48000, fps, standard, 0);
    if (!e)
        return out;
    SMPTETimecode start{};
    start.timezone[0] = '+';
    for (int i = 1; i < 5; i++)
        start.timezone[i] = '0';
    start.months = 1;
    start.days = 1;
    start.hours = (unsigned char)hours;
    start.mins = (unsigned char)mins;
    start.secs = (unsigned char)secs;
    start.frame = (unsigned char)frame;
    ltc_encoder_set_timecode(e, &start);
    ltc_encoder_set_volume(e, volume_dbfs);
    if (rise_us >= 0)
        ltc_encoder_set_filter(e, rise_us);
    std::vector<ltcsnd_sample_t> buf(ltc_encoder_get_buffersize(e));
    for (int k = 0; k < frames; k++) {
        SMPTETimecode t;
        ltc_encoder_get_timecode(e, &t);
        out.words.push_back(bcd_word(t));
        ltc_encoder_encode_frame(e);
        int n = ltc_encoder_copy_buffer(e, buf.data());
        for (int i = 0; i < n; i++)
            out.samples.push_back((int16_t)(((int)buf[(size_t)i] - 128) * 256));
        ltc_encoder_inc_timecode(e);
    }
    ltc_encoder_free(e);
    return out;
}
