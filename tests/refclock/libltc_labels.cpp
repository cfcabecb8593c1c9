// Timecode counting by libltc (ltc_frame_increment), kept apart from the project's headers.
#include "libltc_labels.h"

#include <ltc.h>

#include <cstring>

// Reads word as eight BCD digits (hours in the top byte, frames in the bottom), counts one frame
// on with libltc, and packs the result back the same way; e.g. 0x12000024 at 25 fps gives
// 0x12000100.
uint32_t libltc_next_label(uint32_t word, int fps, bool drop)
{
    auto digit = [word](int shift) { return (int)((word >> shift) & 0xF); };
    SMPTETimecode t;
    std::memset(&t, 0, sizeof t);
    std::strcpy(t.timezone, "+0000");
    t.hours = (unsigned char)(digit(28) * 10 + digit(24));
    t.mins = (unsigned char)(digit(20) * 10 + digit(16));
    t.secs = (unsigned char)(digit(12) * 10 + digit(8));
    t.frame = (unsigned char)(digit(4) * 10 + digit(0));
    // Any rate other than 25 or 24 uses the 525/60 standard.
    enum LTC_TV_STANDARD standard = fps == 25 ? LTC_TV_625_50 : fps == 24 ? LTC_TV_FILM_24 : LTC_TV_525_60;
    LTCFrame f;
    ltc_frame_reset(&f);
    ltc_time_to_frame(&f, &t, standard, 0);
    // The drop-frame bit is set after conversion, so the increment counts by it.
    f.dfbit = drop ? 1 : 0;
    ltc_frame_increment(&f, fps, standard, 0);
    ltc_frame_to_time(&t, &f, 0);
    auto bcd = [](int v) { return (uint32_t)((v / 10) << 4 | (v % 10)); };
    return bcd(t.hours) << 24 | bcd(t.mins) << 16 | bcd(t.secs) << 8 | bcd(t.frame);
}
