/* Audio file input of ambrel-ltcdump: opens a sound file (through libsndfile) or raw signed 16-bit little-endian audio (a file or
 * standard input) and reads one of its channels as signed 16-bit samples. A file is read to its end whatever size stat reports
 * for it (files under /proc and /sys report sizes that are not their content).
 *
 * The only module of the tool that reads files and uses libsndfile. An audio_file owns its file descriptor (standard input stays the
 * process's), the libsndfile handle and its block buffer; one thread opens it, reads it and closes it.
 */
#ifndef AMBREL_AUDIO_FILE_H
#define AMBREL_AUDIO_FILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What to open. Raw input has no header, so its rate and channel count come from here; a sound file brings its own. */
typedef struct audio_file_request {
    const char *path; /* the file; "-" is standard input, always raw */
    int raw;          /* 1: raw signed 16-bit little-endian interleaved samples; 0: a sound file libsndfile reads (WAV and others) */
    int rate;         /* raw input: samples a second of each channel (1 or more) */
    int channels;     /* raw input: interleaved channels (1 or more) */
    int channel;      /* the channel to read, counted from 0 */
} audio_file_request;

typedef struct audio_file audio_file;

/* Facts of an opened file. */
typedef struct audio_file_info {
    int rate;            /* samples a second of each channel */
    int channels;        /* channels in the file */
    int64_t frames;      /* sample frames the file holds, -1 when unknown until the end (raw standard input) */
    char format[64];     /* what was recognised, for messages: "WAV, 24-bit integer", "raw S16_LE" */
    char warning[160];   /* a damage worth telling the user that does not stop reading ("" when none): a cut-short data chunk */
} audio_file_info;

/* 1 when path names raw input: "-" (standard input) or a name ending in ".raw" (in any case); 0 otherwise, also for null. */
bool audio_file_is_raw_name(const char *path);

/* Opens request->path for reading request->channel and stores the new reader in *out. 0; on failure *out is null, a message
 * (without the file name) saying why is written to why (why_size bytes, always terminated when why_size is 1 or more) and the
 * result is a negated errno: -ENOENT or another open error of the file, -EISDIR for a directory, -ENODATA for a file without
 * samples (empty), -EPROTO for a file that is not a sound file or whose header is cut short or malformed, -ENOTSUP for an
 * encoding that cannot be read, -ERANGE for a channel beyond the file's channels, -EINVAL for a null or inconsistent request,
 * -ENOMEM. */
int audio_file_open(audio_file **out, const audio_file_request *request, char *why, size_t why_size);

/* The facts of an open file; null for a null file. */
const audio_file_info *audio_file_get_info(const audio_file *f);

/* Reads up to max samples of the selected channel into samples and stores how many in *got; *got is 0 only at the end of the input.
 * Raw input that ends inside a sample frame drops that last partial frame (see audio_file_trailing_bytes). 0; the negated errno of
 * the failed read (-EIO with the libsndfile message in why for a sound file); -EINVAL for a null argument. */
int audio_file_read(audio_file *f, int16_t *samples, size_t max, size_t *got, char *why, size_t why_size);

/* Bytes at the end of raw input that did not make up a whole sample frame and were dropped; 0 for sound files. */
size_t audio_file_trailing_bytes(const audio_file *f);

/* Samples of the selected channel read so far. */
uint64_t audio_file_samples_read(const audio_file *f);

/* Closes the file and frees the reader in *handle, then clears it. 0, also for an empty handle; -EINVAL for a null address. */
int audio_file_close(audio_file **handle);

#ifdef __cplusplus
}
#endif

#endif
