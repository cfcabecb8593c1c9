// Decoding for ambrel-ltcdump: the decoder's frame function turns each frame's facts into one printed line.
#include "ltc_dump.h"
#include "timecode.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ltc_dump {
    ltc_decoder *dec;
    FILE *stream;
    ltc_dump_format format;
    int sample_rate;
    uint64_t frames;
    int write_error; // errno of the first failed write, 0 while every write succeeded
    // The rate told by the speed: a run of consecutive labels, from the end of its first frame (samples), tells whether a
    // source counting 24 or 30 labels a second runs at 1000/1001 of that (23.976, 29.97 without drop-frame).
    bool have_previous;
    uint32_t previous_word;
    unsigned label_rate;  // the decoder's rate of the run
    double run_first_end;
    int64_t run_frames;
    unsigned told_rate;   // the rate the speed told for label_rate, TIMECODE_RATE_UNKNOWN until it does
};

namespace {

const double speed_run_s = 1.0; // a run this long tells the speed to some 20 ppm, far finer than the 1000 ppm that matter

// Follows the run of consecutive labels and gives the rate to print for this frame: the decoder's, or the pulled-down rate
// the run's speed shows.
unsigned rate_of_frame(ltc_dump *d, const ltc_frame_info &info)
{
    if (info.fps_code == LTC_FPS_UNKNOWN)
        return info.fps_code;
    uint32_t expected = 0;
    const bool follows = d->have_previous && info.fps_code == d->label_rate &&
                         timecode_add(d->previous_word, info.reverse ? -1 : 1, info.fps_code, &expected) == 0 &&
                         expected == info.timecode;
    if (info.fps_code != d->label_rate)
        d->told_rate = TIMECODE_RATE_UNKNOWN;
    if (!follows) {
        d->run_first_end = info.end_edge;
        d->run_frames = 0;
    } else {
        d->run_frames++;
    }
    d->have_previous = true;
    d->previous_word = info.timecode;
    d->label_rate = info.fps_code;
    int num, den;
    const double span = info.end_edge - d->run_first_end;
    if (span >= speed_run_s * d->sample_rate && timecode_rate_fraction(info.fps_code, &num, &den) == 0) {
        const double speed_ppm = ((double)d->sample_rate * den / num * (double)d->run_frames / span - 1.0) * 1e6;
        d->told_rate = timecode_rate_from_speed(info.fps_code, speed_ppm);
    }
    return d->told_rate != TIMECODE_RATE_UNKNOWN ? d->told_rate : info.fps_code;
}

int on_frame(uint64_t, uint32_t, void *user)
{
    auto *d = static_cast<ltc_dump *>(user);
    if (d->write_error != 0)
        return 0;
    ltc_frame_info info;
    if (ltc_decoder_frame_info(d->dec, &info) != 0)
        return 0;
    info.fps_code = static_cast<uint8_t>(rate_of_frame(d, info));
    char line[LTC_DUMP_LINE_MAX];
    int n = ltc_dump_format_line(&info, d->sample_rate, d->format, line, sizeof line);
    if (n < 0)
        return 0;
    line[n] = '\n';
    errno = 0;
    if (std::fwrite(line, 1, static_cast<size_t>(n) + 1, d->stream) != static_cast<size_t>(n) + 1) {
        d->write_error = errno != 0 ? errno : EIO;
        return 0;
    }
    d->frames++;
    return 0;
}

} // namespace

int ltc_dump_format_line(const ltc_frame_info *info, int sample_rate, ltc_dump_format format, char *buf, size_t size)
{
    if (info == nullptr || buf == nullptr || size < LTC_DUMP_LINE_MAX || sample_rate < 1)
        return -EINVAL;
    // The word's eight BCD digits as they are, so a damaged digit shows as A to F rather than disappearing.
    char tc[16];
    timecode_format(info->timecode, info->drop_frame, tc, sizeof tc);
    // The frame's first and last sample, from its edges: a sample belongs to the frame when its middle lies between them (sample
    // k spans k to k + 1), so a frame ending at the edge 4000.0 ends with sample 3999. The closing edge is interpolated; the
    // opening one is taken to lie as far before the value that opened the frame as the closing edge lies before the value that
    // closed it (the decision waits the same on both).
    const double lag = static_cast<double>(info->end_pos) - info->end_edge;
    const double start_edge = static_cast<double>(info->start_pos) - lag;
    const unsigned long long start = start_edge > 0 ? static_cast<unsigned long long>(std::floor(start_edge + 0.5)) : 0;
    const unsigned long long end = info->end_edge > 1 ? static_cast<unsigned long long>(std::floor(info->end_edge - 0.5)) : 0;
    const double time = info->end_edge / sample_rate;
    const char *fps = info->fps_code != LTC_FPS_UNKNOWN ? timecode_rate_name(info->fps_code) : nullptr;
    int n;
    // JSON carries the rate as a number: 29.97 without drop-frame is 29.97, its drop_frame false.
    if (format == LTC_DUMP_JSON && info->fps_code == TIMECODE_RATE_29_97_NDF)
        fps = timecode_rate_name(TIMECODE_RATE_29_97);
    if (format == LTC_DUMP_JSON)
        n = std::snprintf(buf, size,
                          "{\"timecode\":\"%s\",\"drop_frame\":%s,\"color_frame\":%s,\"start\":%llu,\"end\":%llu,\"time\":%.6f,"
                          "\"reverse\":%s,\"user_bits\":\"%08X\",\"fps\":%s}",
                          tc, info->drop_frame ? "true" : "false", info->color_frame ? "true" : "false", start, end, time,
                          info->reverse ? "true" : "false", info->user_bits, fps ? fps : "null");
    else
        n = std::snprintf(buf, size, "%s %llu %llu %.6f %s %08X %s", tc, start, end, time,
                          info->reverse ? "reverse" : "forward", info->user_bits, fps ? fps : "-");
    return n < 0 || static_cast<size_t>(n) >= size ? -EINVAL : n;
}

int ltc_dump_create(ltc_dump **out, int sample_rate, ltc_dump_format format, FILE *stream)
{
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    if (stream == nullptr || sample_rate < 1 || (format != LTC_DUMP_TEXT && format != LTC_DUMP_JSON))
        return -EINVAL;
    auto *d = static_cast<ltc_dump *>(std::calloc(1, sizeof(ltc_dump)));
    if (d == nullptr)
        return -ENOMEM;
    d->stream = stream;
    d->format = format;
    d->sample_rate = sample_rate;
    int rc = ltc_decoder_create(&d->dec, sample_rate, 0, on_frame, d);
    if (rc != 0) {
        std::free(d);
        return rc;
    }
    *out = d;
    return 0;
}

int ltc_dump_feed(ltc_dump *d, const int16_t *samples, size_t n)
{
    if (d == nullptr || (samples == nullptr && n > 0))
        return -EINVAL;
    if (d->write_error == 0 && n > 0)
        ltc_decoder_feed(d->dec, samples, n * sizeof(int16_t));
    return -d->write_error;
}

int ltc_dump_run(ltc_dump *d, audio_file *in, char *why, size_t why_size)
{
    if (d == nullptr || in == nullptr)
        return -EINVAL;
    int16_t block[4096];
    for (;;) {
        size_t got = 0;
        int rc = audio_file_read(in, block, sizeof block / sizeof block[0], &got, why, why_size);
        if (rc != 0 || got == 0)
            return rc;
        rc = ltc_dump_feed(d, block, got);
        if (rc != 0)
            return rc;
    }
}

int ltc_dump_write_error(const ltc_dump *d)
{
    return d ? d->write_error : 0;
}

uint64_t ltc_dump_frames(const ltc_dump *d)
{
    return d ? d->frames : 0;
}

int ltc_dump_destroy(ltc_dump **handle)
{
    if (handle == nullptr)
        return -EINVAL;
    ltc_dump *d = *handle;
    *handle = nullptr;
    if (d != nullptr) {
        ltc_decoder_destroy(&d->dec);
        std::free(d);
    }
    return 0;
}
