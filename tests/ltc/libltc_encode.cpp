// LTC written by libltc's encoder: whole streams widened to signed 16-bit samples, or frame by frame as floats with their bits.
#include "libltc_encode.h"

#include <ltc.h>

#include <cstring>

// Wraps libltc's encoder in two ways. libltc_encode runs a whole stream at 48000 Hz, records each
// frame's timecode word before encoding it and widens the unsigned 8-bit output to signed 16-bit.
// The libltc_encoder handle keeps the encoder, its TV standard, the parity choice and a reusable
// buffer, so that libltc_encoder_next can rewrite each frame's user bits, copy out its 80 bits and
// append float samples. Both paths pick the standard from fps and build timecodes through the same
// helpers. A handle from libltc_encoder_new is released with libltc_encoder_free.
static_assert(sizeof(LTCFrame) >= 10, "libltc's frame starts with the 80 frame bits in transmission order");

namespace {

// Packs each field as two BCD digits with hours in the top byte: two(58) = (5 << 4) | 8 = 0x58, so
// 10:00:58:00 gives 0x10005800.
uint32_t bcd_word(const SMPTETimecode &t)
{
    auto two = [](unsigned v) { return ((v / 10) << 4) | (v % 10); };
    return (two(t.hours) << 24) | (two(t.mins) << 16) | (two(t.secs) << 8) | two(t.frame);
}

LTC_TV_STANDARD standard_of(double fps)
{
    // 24 selects film, 25 selects 625/50, and both 29.97 and 30 select 525/60.
    return fps < 24.5 ? LTC_TV_FILM_24 : fps < 29.0 ? LTC_TV_625_50 : LTC_TV_525_60;
}

SMPTETimecode timecode_of(unsigned hours, unsigned mins, unsigned secs, unsigned frame)
{
    // The zone and date fields are fixed; only the time fields come from the arguments.
    SMPTETimecode t{};
    t.timezone[0] = '+';
    for (int i = 1; i < 5; i++)
        t.timezone[i] = '0';
    t.months = 1;
    t.days = 1;
    t.hours = (unsigned char)hours;
    t.mins = (unsigned char)mins;
    t.secs = (unsigned char)secs;
    t.frame = (unsigned char)frame;
    return t;
}

unsigned bcd(uint32_t word, int shift)
{
    // Inverse of bcd_word for one field: for 0x10005800, shift 8 gives 5 * 10 + 8 = 58.
    return ((word >> (shift + 4)) & 0xF) * 10 + ((word >> shift) & 0xF);
}

} // namespace

libltc_stream libltc_encode(double fps, unsigned hours, unsigned mins, unsigned secs, unsigned frame, double volume_dbfs,
                            double rise_us, int frames)
{
    libltc_stream out;
    LTCEncoder *e = ltc_encoder_create(48000, fps, standard_of(fps), 0);
    if (!e)
        return out;
    SMPTETimecode start = timecode_of(hours, mins, secs, frame);
    ltc_encoder_set_timecode(e, &start);
    ltc_encoder_set_volume(e, volume_dbfs);
    if (rise_us >= 0)
        ltc_encoder_set_filter(e, rise_us);
    std::vector<ltcsnd_sample_t> buf(ltc_encoder_get_buffersize(e));
    for (int k = 0; k < frames; k++) {
        SMPTETimecode t;
        // Read before encoding, so words[k] is the timecode carried by frame k's samples.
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

struct libltc_encoder {
    LTCEncoder *e;
    LTC_TV_STANDARD standard;
    bool parity;
    std::vector<ltcsnd_sample_t> buf;
};

libltc_encoder *libltc_encoder_new(double sample_rate, double fps, uint32_t start, double rise_us, bool parity)
{
    LTC_TV_STANDARD standard = standard_of(fps);
    LTCEncoder *e = ltc_encoder_create(sample_rate, fps, standard, parity ? 0 : LTC_NO_PARITY);
    if (!e)
        return nullptr;
    SMPTETimecode t = timecode_of(bcd(start, 24), bcd(start, 16), bcd(start, 8), bcd(start, 0));
    ltc_encoder_set_timecode(e, &t);
    if (rise_us >= 0)
        ltc_encoder_set_filter(e, rise_us);
    auto *enc = new libltc_encoder{e, standard, parity, std::vector<ltcsnd_sample_t>(ltc_encoder_get_buffersize(e))};
    return enc;
}

void libltc_encoder_next(libltc_encoder *enc, uint32_t user_bits, std::vector<float> &out, uint8_t bits[10])
{
    LTCFrame f;
    ltc_encoder_get_frame(enc->e, &f);
    // Group 1 comes from the low nibble and group 8 from the high one.
    f.user1 = user_bits & 0xF;
    f.user2 = (user_bits >> 4) & 0xF;
    f.user3 = (user_bits >> 8) & 0xF;
    f.user4 = (user_bits >> 12) & 0xF;
    f.user5 = (user_bits >> 16) & 0xF;
    f.user6 = (user_bits >> 20) & 0xF;
    f.user7 = (user_bits >> 24) & 0xF;
    f.user8 = (user_bits >> 28) & 0xF;
    // Both flags start at 0; with parity on, ltc_frame_set_parity then sets the phase-correction
    // bit for the standard.
    f.biphase_mark_phase_correction = 0;
    f.binary_group_flag_bit2 = 0;
    if (enc->parity)
        ltc_frame_set_parity(&f, enc->standard);
    ltc_encoder_set_frame(enc->e, &f);
    // Copied after every change, so the bits match the frame that is encoded; this relies on the
    // layout checked by the static_assert.
    std::memcpy(bits, &f, 10);
    ltc_encoder_encode_frame(enc->e);
    int n = ltc_encoder_copy_buffer(enc->e, enc->buf.data());
    for (int i = 0; i < n; i++)
        out.push_back(((float)enc->buf[(size_t)i] - 128.0f) / 128.0f);
    ltc_encoder_inc_timecode(enc->e);
}

void libltc_encoder_free(libltc_encoder *enc)
{
    if (!enc)
        return;
    ltc_encoder_free(enc->e);
    delete enc;
}
