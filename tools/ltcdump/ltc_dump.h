/* Decoding for ambrel-ltcdump: feeds one channel of samples (from an audio_file or the caller) to the LTC decoder and writes one
 * line per decoded frame, as text or as a JSON object.
 *
 * An ltc_dump owns its decoder; it writes to the stream given at creation, which stays the caller's. One thread creates it, feeds
 * it and destroys it.
 */
#ifndef AMBREL_LTC_DUMP_H
#define AMBREL_LTC_DUMP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "audio_file.h"
#include "ltc_decoder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ltc_dump_format {
    LTC_DUMP_TEXT = 0, /* "HH:MM:SS:FF START END TIME DIRECTION USER_BITS FPS" */
    LTC_DUMP_JSON = 1, /* {"timecode":...,"drop_frame":...,...} */
} ltc_dump_format;

typedef struct ltc_dump ltc_dump;

/* Longest line ltc_dump_format_line writes, with its terminator. */
#define LTC_DUMP_LINE_MAX 256

/* Creates a dump that decodes samples taken at sample_rate and writes its lines to out. 0; -EINVAL for a null out or stream, a
 * sample rate below 1 or an unknown format; -ENOMEM; or the result of ltc_decoder_create. On failure *out (when out is not null)
 * is null. */
int ltc_dump_create(ltc_dump **out, int sample_rate, ltc_dump_format format, FILE *stream);

/* Decodes n samples that follow the ones fed before, writing a line for each frame completed on the way. 0; -EINVAL for a null dump
 * or null samples with n above 0; the negated errno of the first failed write (nothing more is written after it). */
int ltc_dump_feed(ltc_dump *d, const int16_t *samples, size_t n);

/* Reads `in` to its end and feeds every block to the dump: the whole reading and decoding path of ambrel-ltcdump. 0; the negated
 * errno of a failed read, with why (why_size bytes) saying what failed; the negated errno of the first failed write of a line
 * (see ltc_dump_write_error); -EINVAL for a null argument. */
int ltc_dump_run(ltc_dump *d, audio_file *in, char *why, size_t why_size);

/* The errno of the first failed write of a line, 0 while every write succeeded. */
int ltc_dump_write_error(const ltc_dump *d);

/* Frames written so far. */
uint64_t ltc_dump_frames(const ltc_dump *d);

/* Writes the line of one frame (no newline) into buf. The frame's sample positions count from 0 at the first sample fed: START is
 * the first sample of the frame (start_pos - 1), END its last one (end_pos - 2, the sample before the one that showed its closing
 * edge); TIME is end_edge / sample_rate in seconds. The number of characters written; -EINVAL for a null argument or a size below
 * LTC_DUMP_LINE_MAX. */
int ltc_dump_format_line(const ltc_frame_info *info, int sample_rate, ltc_dump_format format, char *buf, size_t size);

/* Frees the dump in *handle and its decoder, then clears the handle. 0, also for an empty handle; -EINVAL for a null address. */
int ltc_dump_destroy(ltc_dump **handle);

#ifdef __cplusplus
}
#endif

#endif
