// libltc's encoder, decoder and frame counting for the file tools' tests.
#include "libltc_io.h"

#include <ltc.h>

#include <cstring>

namespace {

// Both 29.97 and 30 reach the default and share libltc's 525/60 standard, so the two rates differ
// only in the fps given to the encoder and in the drop-frame flag.
LTC_TV_STANDARD standard_of(lt_rate r)
{
    switch (r) {
    case lt_rate::fps24:
        return LTC_TV_FILM_24;
    case lt_rate::fps25:
        return LTC_TV_625_50;
    default:
        return LTC_TV_525_60;
    }
}

// Reads the packed BCD pair whose units nibble sits at shift and whose tens nibble sits four bits
// above it; for example word 0x23595924 at shift 24 gives 2 * 10 + 3 = 23.
unsigned two_digits(uint32_t word, int shift)
{
    return ((word >> (shift + 4)) & 0xF) * 10 + ((word >> shift) & 0xF);
}

// The timezone copy takes six bytes so that the string's terminator comes along, and the date is
// fixed because only the time fields carry the word.
SMPTETimecode timecode_of(uint32_t word)
{
    SMPTETimecode t{};
    std::memcpy(t.timezone, "+0000", 6);
    t.years = 0;
    t.months = 1;
    t.days = 1;
    t.hours = (unsigned char)two_digits(word, 24);
    t.mins = (unsigned char)two_digits(word, 16);
    t.secs = (unsigned char)two_digits(word, 8);
    t.frame = (unsigned char)two_digits(word, 0);
    return t;
}

// Inverse of two_digits for values 0 to 99, e.g. 59 packs as (5 << 4) | 9 = 0x59.
uint32_t word_of(const SMPTETimecode &t)
{
    auto bcd = [](unsigned v) { return ((v / 10) << 4) | (v % 10); };
    return (bcd(t.hours) << 24) | (bcd(t.mins) << 16) | (bcd(t.secs) << 8) | bcd(t.frame);
}

} // namespace

double lt_frames_per_second(lt_rate r)
{
    switch (r) {
    case lt_rate::fps24:
        return 24.0;
    case lt_rate::fps25:
        return 25.0;
    case lt_rate::fps2997:
        return 30000.0 / 1001.0;
    default:
        return 30.0;
    }
}

// Each frame's timecode is read before that frame is encoded and incremented only after it, so
// words[k] is the label of the k-th frame's samples. samples_per_frame keeps the fraction, e.g.
// 48000 / 25 = 1920, but 48000 / 29.97 = 1601.6.
lt_stream lt_encode(int sample_rate, lt_rate rate, uint32_t start, int frames, uint32_t user_bits, double volume_dbfs)
{
    lt_stream out;
    const double fps = lt_frames_per_second(rate);
    LTCEncoder *e = ltc_encoder_create(sample_rate, fps, standard_of(rate), 0);
    if (e == nullptr)
        return out;
    SMPTETimecode t = timecode_of(start);
    ltc_encoder_set_timecode(e, &t);
    ltc_encoder_set_user_bits(e, user_bits);
    ltc_encoder_set_volume(e, volume_dbfs);
    std::vector<ltcsnd_sample_t> buf(ltc_encoder_get_buffersize(e));
    out.samples_per_frame = sample_rate / fps;
    for (int k = 0; k < frames; k++) {
        ltc_encoder_get_timecode(e, &t);
        out.words.push_back(word_of(t));
        ltc_encoder_encode_frame(e);
        int n = ltc_encoder_copy_buffer(e, buf.data());
        for (int i = 0; i < n; i++)
            out.samples.push_back(((int)buf[(size_t)i] - 128) / 128.0);
        ltc_encoder_inc_timecode(e);
    }
    ltc_encoder_free(e);
    return out;
}

std::vector<lt_frame> lt_decode(const std::vector<int16_t> &samples, double samples_per_frame)
{
    std::vector<lt_frame> out;
    // The decoder takes whole samples a frame, so 1601.6 rounds to 1602; it queues up to 32
    // decoded frames.
    LTCDecoder *d = ltc_decoder_create((int)(samples_per_frame + 0.5), 32);
    if (d == nullptr)
        return out;
    constexpr size_t block = 1024;
    LTCFrameExt f;
    // The final block is shorter when the size is not a multiple of 1024. Passing i as the offset
    // makes off_start and off_end count from the first sample of the vector.
    for (size_t i = 0; i < samples.size(); i += block) {
        const size_t n = samples.size() - i < block ? samples.size() - i : block;
        // ltc_decoder_write_s16 only reads its buffer, although its parameter is not const.
        ltc_decoder_write_s16(d, const_cast<short *>(samples.data() + i), n, (ltc_off_t)i);
        // Draining the queue after every block keeps it from filling up between reads.
        while (ltc_decoder_read(d, &f)) {
            lt_frame r;
            SMPTETimecode t;
            ltc_frame_to_time(&t, &f.ltc, 0);
            r.word = word_of(t);
            r.user_bits = (uint32_t)ltc_frame_get_user_bits(&f.ltc);
            r.drop_frame = f.ltc.dfbit != 0;
            r.reverse = f.reverse != 0;
            r.start = f.off_start;
            r.end = f.off_end;
            // The frame's bit fields lie in transmission order from its first byte on (x86-64 lays them out from the low bit).
            static_assert(sizeof f.ltc >= 10, "an LTC frame holds 80 bits");
            std::memcpy(r.bits, &f.ltc, 10);
            out.push_back(r);
        }
    }
    ltc_decoder_free(d);
    return out;
}

std::vector<uint32_t> lt_count(lt_rate rate, uint32_t start, int n)
{
    std::vector<uint32_t> out;
    LTCFrame frame;
    SMPTETimecode t = timecode_of(start);
    ltc_time_to_frame(&frame, &t, standard_of(rate), 0);
    // The drop-frame bit makes libltc's increment skip the labels that drop-frame omits. Both
    // 29.97 and 30 count with 30 frames a second.
    frame.dfbit = rate == lt_rate::fps2997 ? 1 : 0;
    const int fps = rate == lt_rate::fps24 ? 24 : rate == lt_rate::fps25 ? 25 : 30;
    for (int k = 0; k < n; k++) {
        ltc_frame_to_time(&t, &frame, 0);
        out.push_back(word_of(t));
        ltc_frame_increment(&frame, fps, standard_of(rate), 0);
    }
    return out;
}
