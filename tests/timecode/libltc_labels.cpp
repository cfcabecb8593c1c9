// Timecode counting by libltc (ltc_frame_increment, ltc_frame_decrement), kept apart from the project's headers.
#include "libltc_labels.h"

#include <ltc.h>

#include <cstring>

namespace {

// One step of libltc's counting from word: forward by ltc_frame_increment, backward by ltc_frame_decrement.
uint32_t libltc_step(uint32_t word, int fps, bool drop, bool forward)
{
    // Reads one BCD nibble of the 0xHHMMSSFF word. For 0x12345629, digit(28) is 1 and digit(24) is
    // 2, giving hours 12.
    auto digit = [word](int shift) { return static_cast<int>((word >> shift) & 0xF); };
    SMPTETimecode t;
    std::memset(&t, 0, sizeof t);
    // The struct is zeroed and given a timezone text, so no field libltc reads is left undefined.
    std::strcpy(t.timezone, "+0000");
    t.hours = static_cast<unsigned char>(digit(28) * 10 + digit(24));
    t.mins = static_cast<unsigned char>(digit(20) * 10 + digit(16));
    t.secs = static_cast<unsigned char>(digit(12) * 10 + digit(8));
    t.frame = static_cast<unsigned char>(digit(4) * 10 + digit(0));
    // Only 25 and 24 choose their own standards; every other fps, 30 included, uses LTC_TV_525_60.
    const enum LTC_TV_STANDARD standard = fps == 25 ? LTC_TV_625_50 : fps == 24 ? LTC_TV_FILM_24 : LTC_TV_525_60;
    LTCFrame f;
    ltc_frame_reset(&f);
    ltc_time_to_frame(&f, &t, standard, 0);
    // The drop flag is set after ltc_time_to_frame, so the increment or decrement below applies
    // drop-frame skipping.
    f.dfbit = drop ? 1 : 0;
    if (forward)
        ltc_frame_increment(&f, fps, standard, 0);
    else
        ltc_frame_decrement(&f, fps, standard, 0);
    ltc_frame_to_time(&t, &f, 0);
    // Packs a field back into two BCD digits, e.g. 59 becomes 0x59.
    auto bcd = [](int v) { return static_cast<uint32_t>((v / 10) << 4 | (v % 10)); };
    return bcd(t.hours) << 24 | bcd(t.mins) << 16 | bcd(t.secs) << 8 | bcd(t.frame);
}

} // namespace

uint32_t libltc_next_label(uint32_t word, int fps, bool drop)
{
    return libltc_step(word, fps, drop, true);
}

uint32_t libltc_prev_label(uint32_t word, int fps, bool drop)
{
    return libltc_step(word, fps, drop, false);
}
