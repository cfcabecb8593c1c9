/* Output of ambrel-ltcgen: interleaved signed 16-bit samples written as a 16-bit PCM WAV file, a raw S16_LE file or raw S16_LE on
 * standard output, optionally paced to real time.
 *
 * The only module of the tool that writes files or reads the clock. A gen_out owns its file descriptor (not standard output's) and
 * its byte buffer; one thread opens it, writes it and closes it.
 */
#ifndef AMBREL_GEN_OUT_H
#define AMBREL_GEN_OUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gen_out_request {
    const char *path;    /* "-" for standard output (raw), a name ending in .wav (WAV) or .raw (raw), in any case */
    int rate;            /* samples a second of each channel */
    int channels;        /* interleaved channels, 1 or more */
    uint64_t frames;     /* sample frames that will be written: the WAV header announces them */
    int realtime;        /* 1: each write waits until the moment its first frame is due, counted from the first write */
} gen_out_request;

typedef struct gen_out gen_out;

/* Opens the output and, for WAV, writes its header. 0; on failure *out (when out is not null) is null, why (why_size bytes,
 * always terminated when why_size is 1 or more) says what went wrong, and the result is a negated errno: -EINVAL for a null or
 * bad request or a name without one of the endings above, -EFBIG for a WAV file whose data would pass 4 GiB, -ENOTTY when
 * standard output is a terminal, -ENOMEM, or the errno of the failed open or write. */
int gen_out_open(gen_out **out, const gen_out_request *request, char *why, size_t why_size);

/* Writes n interleaved sample frames, in little-endian byte order whatever the host's. 0; the negated errno of the failed write
 * (-EPIPE for a closed pipe, -ENOSPC for a full disk, -EFBIG past a file size limit) or -EINTR when interrupted by a signal before
 * anything of this call was written, with why saying so; -EINVAL for a null argument or more frames than announced. */
int gen_out_write(gen_out *o, const int16_t *samples, size_t n, char *why, size_t why_size);

/* Closes the output and frees it, then clears *handle. When `complete` is 0, or fewer frames than announced were written, or the
 * close fails, an output file that is a regular file is removed, so that no incomplete file is left behind. 0 when the output is
 * complete and closed; -EIO when it was incomplete; the negated errno of the failed close; why says what happened to the file.
 * -EINVAL for a null address; 0 for an empty handle. */
int gen_out_close(gen_out **handle, int complete, char *why, size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
