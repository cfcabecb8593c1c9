// Output of ambrel-ltcgen: the WAV header, little-endian samples, complete writes, real-time pacing and removal of incomplete files.
#include "gen_out.h"
#include "tool_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// One output being written: gen_out_open creates it and writes any WAV header, gen_out_write
// appends frames and counts them against the announced total, and gen_out_close frees it and
// decides from those counts whether the output is complete.
struct gen_out {
    int fd;
    bool own_fd;         // false for standard output
    // Set only when fstat shows a regular file, so a device or pipe named as the output is never
    // unlinked.
    bool regular;        // the output is a regular file, which is removed when incomplete
    char *path;          // the file's name, for that removal
    int channels;
    int rate;
    // Also bounds gen_out_write for raw output, which has no header.
    uint64_t announced;  // frames the header announces
    uint64_t written;    // frames written so far
    bool realtime;
    timespec start;      // CLOCK_MONOTONIC at the first write, for pacing
    // Holds the little-endian bytes of a block; it only grows, reaching twice the largest sample
    // count written.
    uint8_t *bytes;
    size_t bytes_size;
};

namespace {

enum class kind { wav, raw, stdout_raw, unknown };

kind kind_of(const char *path)
{
    if (std::strcmp(path, "-") == 0)
        return kind::stdout_raw;
    if (tool_has_ending(path, ".wav"))
        return kind::wav;
    if (tool_has_ending(path, ".raw"))
        return kind::raw;
    return kind::unknown;
}

// Stores v least significant byte first, as WAV and raw output need whatever the host's byte
// order.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Writes all n bytes, resuming after partial writes. 0 or the negated errno of the failed write; -EINTR only when a signal
// arrived before any byte was written.
int write_all(int fd, const uint8_t *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, p + done, n - done);
        if (r < 0) {
            // A signal after part of the buffer went out is retried, so the write either completes
            // or fails; one before any byte returns -EINTR with nothing written.
            if (errno == EINTR && done > 0)
                continue;
            return -errno;
        }
        done += (size_t)r;
    }
    return 0;
}

// Waits until the moment the frame `frame` of the stream is due. 0, or -EINTR when a signal cut the wait short.
int wait_until_due(const gen_out *o, uint64_t frame)
{
    // Whole seconds and the remainder are converted apart, so frame itself is never multiplied by
    // 1e9: at 48000 Hz frame 72000 gives 1 s plus 24000 * 1e9 / 48000, 1.5e9 ns in all.
    const uint64_t ns = frame / (uint64_t)o->rate * 1000000000ull + frame % (uint64_t)o->rate * 1000000000ull / (uint64_t)o->rate;
    timespec due = o->start;
    due.tv_sec += (time_t)(ns / 1000000000ull);
    due.tv_nsec += (long)(ns % 1000000000ull);
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec++;
        due.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute on the monotonic clock, so a block already due returns at once and
    // lateness does not add up; clock_nanosleep returns the error number itself rather than
    // setting errno.
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    return rc == 0 ? 0 : -rc;
}

// The 44-byte header of a 16-bit PCM WAV file holding `frames` frames.
void wav_header(uint8_t h[44], int rate, int channels, uint32_t data_bytes)
{
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: 36 bytes of format chunk and data
    // header, then the samples.
    put32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1); // integer PCM
    put16(h + 22, (uint16_t)channels);
    put32(h + 24, (uint32_t)rate);
    // Bytes a second and bytes a frame at 2 per sample: 192000 and 4 at 48000 Hz stereo.
    put32(h + 28, (uint32_t)rate * (uint32_t)channels * 2);
    put16(h + 32, (uint16_t)(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

void free_out(gen_out *o)
{
    if (o->own_fd && o->fd >= 0)
        close(o->fd);
    std::free(o->path);
    std::free(o->bytes);
    std::free(o);
}

} // namespace

int gen_out_open(gen_out **out, const gen_out_request *request, char *why, size_t why_size)
{
    tool_say(why, why_size, "%s", "");
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    if (request == nullptr || request->path == nullptr || request->rate < 1 || request->channels < 1 ||
        request->channels > 65535) {
        tool_say(why, why_size, "invalid output settings");
        return -EINVAL;
    }
    const kind k = kind_of(request->path);
    if (k == kind::unknown) {
        tool_say(why, why_size, "the output name must end in .wav or .raw, or be - for standard output");
        return -EINVAL;
    }
    const uint64_t data_bytes = request->frames * (uint64_t)request->channels * 2;
    // The RIFF size field holds 36 + data_bytes in 32 bits, so data_bytes may be at most
    // 0xFFFFFFFF - 36; raw output has no such limit.
    if (k == kind::wav && data_bytes > 0xFFFFFFFFull - 36) {
        tool_say(why, why_size, "too long for a WAV file: %llu bytes of samples, a WAV file holds at most 4 GiB; write .raw instead",
            (unsigned long long)data_bytes);
        return -EFBIG;
    }
    if (k == kind::stdout_raw && isatty(STDOUT_FILENO)) {
        tool_say(why, why_size, "standard output is a terminal: redirect it to a file or pipe it into a player such as aplay");
        return -ENOTTY;
    }
    auto *o = static_cast<gen_out *>(std::calloc(1, sizeof(gen_out)));
    if (o == nullptr) {
        tool_say(why, why_size, "out of memory");
        return -ENOMEM;
    }
    o->fd = -1;
    o->channels = request->channels;
    o->rate = request->rate;
    o->announced = request->frames;
    o->realtime = request->realtime != 0;
    if (k == kind::stdout_raw) {
        o->fd = STDOUT_FILENO;
    } else {
        // Copied so gen_out_close can unlink the file after the request is gone.
        o->path = strdup(request->path);
        if (o->path == nullptr) {
            free_out(o);
            tool_say(why, why_size, "out of memory");
            return -ENOMEM;
        }
        o->fd = open(request->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (o->fd < 0) {
            const int e = errno;
            free_out(o);
            tool_say(why, why_size, "cannot create it: %s", std::strerror(e));
            return -e;
        }
        o->own_fd = true;
        struct stat st{};
        o->regular = fstat(o->fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (k == kind::wav) {
        uint8_t h[44];
        wav_header(h, request->rate, request->channels, (uint32_t)data_bytes);
        int rc = write_all(o->fd, h, sizeof h);
        if (rc != 0) {
            tool_say(why, why_size, "writing the WAV header failed: %s", std::strerror(-rc));
            // Closing with complete 0 unlinks the regular file just created; the header's error is
            // returned, not the -EIO of the close.
            gen_out_close(&o, 0, nullptr, 0);
            return rc;
        }
    }
    *out = o;
    return 0;
}

int gen_out_write(gen_out *o, const int16_t *samples, size_t n, char *why, size_t why_size)
{
    // written never exceeds announced, so the unsigned difference is the number of frames still
    // allowed; a block that would go past it is refused.
    if (o == nullptr || (samples == nullptr && n > 0) || n > o->announced - o->written) {
        tool_say(why, why_size, "invalid write");
        return -EINVAL;
    }
    const size_t count = n * (size_t)o->channels;
    if (o->bytes_size < 2 * count) {
        auto *b = static_cast<uint8_t *>(std::realloc(o->bytes, 2 * count));
        if (b == nullptr) {
            tool_say(why, why_size, "out of memory");
            return -ENOMEM;
        }
        o->bytes = b;
        o->bytes_size = 2 * count;
    }
    for (size_t i = 0; i < count; i++)
        put16(o->bytes + 2 * i, (uint16_t)samples[i]);
    if (o->realtime) {
        // The clock starts at the first write, so the first block goes out at once and each later
        // block waits until its first frame is due: at 48000 Hz in blocks of 4800 frames, the
        // second waits until 100 ms after the start.
        if (o->written == 0)
            clock_gettime(CLOCK_MONOTONIC, &o->start);
        int rc = wait_until_due(o, o->written);
        if (rc != 0) {
            tool_say(why, why_size, "interrupted");
            return rc;
        }
    }
    int rc = write_all(o->fd, o->bytes, 2 * count);
    if (rc != 0) {
        tool_say(why, why_size, "%s", rc == -EINTR ? "interrupted" : std::strerror(-rc));
        return rc;
    }
    // Counted only after every byte went out, so a failed write leaves written short and
    // gen_out_close then reports the output incomplete.
    o->written += n;
    return 0;
}

int gen_out_close(gen_out **handle, int complete, char *why, size_t why_size)
{
    tool_say(why, why_size, "%s", "");
    if (handle == nullptr)
        return -EINVAL;
    gen_out *o = *handle;
    *handle = nullptr;
    if (o == nullptr)
        return 0;
    int rc = 0;
    if (o->own_fd) {
        if (close(o->fd) != 0)
            rc = -errno;
        o->fd = -1;
    }
    const int close_errno = rc != 0 ? -rc : 0;
    // Complete only when the caller says so and every announced frame was written; a failed close
    // counts as incomplete too, and either case removes a regular file.
    if (rc == 0 && (!complete || o->written != o->announced))
        rc = -EIO;
    char removal[160] = "the output is incomplete";
    if (rc != 0 && o->regular) {
        if (unlink(o->path) == 0)
            std::snprintf(removal, sizeof removal, "removed the incomplete file");
        else
            std::snprintf(removal, sizeof removal, "could not remove the incomplete file: %s", std::strerror(errno));
    }
    if (close_errno != 0)
        tool_say(why, why_size, "closing it failed: %s; %s", std::strerror(close_errno), removal);
    else if (rc != 0)
        tool_say(why, why_size, "%s", removal);
    // free_out does not close again, since the descriptor was set to -1 above.
    free_out(o);
    return rc;
}
