// Audio file input: sound files through libsndfile, raw S16_LE from a file or standard input, one channel out as 16-bit samples.
#include "audio_file.h"
#include "tool_cli.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct audio_file {
    audio_file_info info;
    int fd;           // the file, or standard input
    bool close_fd;    // false for standard input, which belongs to the process
    SNDFILE *snd;     // null for raw input
    bool as_float;    // a float or double encoding, read as float and converted here
    int channel;
    size_t frame_bytes; // raw input: bytes of one interleaved sample frame
    size_t block_frames;
    int16_t *shorts;  // one block of interleaved samples (sound files read as 16-bit)
    float *floats;    // one block of interleaved samples (float encodings)
    uint8_t *bytes;   // raw input: one block of bytes, plus the start of a frame carried over
    size_t carried;   // raw input: bytes of an incomplete frame at the start of `bytes`
    bool at_end;
    size_t trailing;
    uint64_t samples_read;
};

namespace {

// Interleaved sample frames read in one go.
constexpr size_t block_frames_default = 4096;

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Reads up to n bytes at offset; the count read, or -1.
ssize_t read_at(int fd, void *buf, size_t n, off_t offset)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<uint8_t *>(buf) + done, n - done, offset + (off_t)done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

// What the RIFF chunks of a file say, as far as they can be read: used to explain why libsndfile refused a file and to notice a data
// chunk that announces more than the file holds.
struct wav_facts {
    bool riff = false;         // starts with RIFF, RIFX or RF64
    bool wave = false;         // of type WAVE
    bool rf64 = false;         // sizes live in a ds64 chunk
    const char *cut = nullptr; // which part of the header ends early, or null
    char type[5] = {};         // the RIFF type when it is not WAVE
    bool fmt = false;
    uint16_t tag = 0;          // format tag, the sub-format's for WAVE_FORMAT_EXTENSIBLE
    uint16_t bits = 0;
    bool data = false;
    uint32_t data_size = 0;
    off_t data_offset = 0;
};

wav_facts wav_walk(int fd)
{
    wav_facts w;
    uint8_t head[12];
    ssize_t n = read_at(fd, head, sizeof head, 0);
    if (n < 4)
        return w;
    if (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RIFX", 4) != 0 && std::memcmp(head, "RF64", 4) != 0)
        return w;
    w.riff = true;
    w.rf64 = std::memcmp(head, "RF64", 4) == 0;
    if (n < 12) {
        w.cut = "the RIFF header is cut short";
        return w;
    }
    if (std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::memcpy(w.type, head + 8, 4);
        for (char &c : w.type)
            if (c != '\0' && (c < 0x20 || c > 0x7E))
                c = '?';
        return w;
    }
    w.wave = true;
    const bool big_endian = std::memcmp(head, "RIFX", 4) == 0;
    off_t off = 12;
    for (int chunks = 0; chunks < 4096; chunks++) {
        uint8_t ch[8];
        n = read_at(fd, ch, sizeof ch, off);
        if (n < 0)
            return w;
        if (n == 0) {
            w.cut = "the file ends before its data chunk";
            return w;
        }
        if (n < 8) {
            w.cut = "a chunk header is cut short";
            return w;
        }
        uint32_t size = big_endian ? ((uint32_t)ch[4] << 24 | (uint32_t)ch[5] << 16 | (uint32_t)ch[6] << 8 | ch[7]) : le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            uint8_t f[40] = {};
            size_t want = std::min<size_t>(size, sizeof f);
            n = read_at(fd, f, want, off + 8);
            if (n < (ssize_t)std::min<size_t>(want, 16)) {
                w.cut = "the fmt chunk is cut short";
                return w;
            }
            w.fmt = true;
            w.tag = big_endian ? (uint16_t)(f[0] << 8 | f[1]) : le16(f);
            w.bits = big_endian ? (uint16_t)(f[14] << 8 | f[15]) : le16(f + 14);
            if (w.tag == 0xFFFE && n >= 26)
                w.tag = big_endian ? (uint16_t)(f[24] << 8 | f[25]) : le16(f + 24); // first bytes of the sub-format GUID
        } else if (std::memcmp(ch, "data", 4) == 0) {
            w.data = true;
            w.data_size = size;
            w.data_offset = off + 8;
            return w;
        }
        off += 8 + (off_t)size + (off_t)(size & 1);
    }
    return w;
}

// A message and a result for a file that libsndfile could not open.
int explain_refusal(int fd, int sf_err, const char *sf_text, char *why, size_t why_size)
{
    wav_facts w = wav_walk(fd);
    if (!w.riff) {
        if (sf_err == SF_ERR_UNRECOGNISED_FORMAT) {
            tool_say(why, why_size, "not a WAV file (no RIFF/WAVE header, nor another format libsndfile reads)");
            return -EPROTO;
        }
        tool_say(why, why_size, "cannot read it: %s", sf_text);
        return -EPROTO;
    }
    if (w.cut) {
        tool_say(why, why_size, "truncated header: %s", w.cut);
        return -EPROTO;
    }
    if (!w.wave) {
        tool_say(why, why_size, "not a WAV file: a RIFF file of type '%s'", w.type);
        return -EPROTO;
    }
    if (w.fmt && w.tag != 1 && w.tag != 3) {
        tool_say(why, why_size, "unsupported format: WAV format tag 0x%04X (integer PCM and IEEE float are read)", w.tag);
        return -ENOTSUP;
    }
    if (w.fmt && ((w.tag == 1 && (w.bits < 1 || w.bits > 32)) || (w.tag == 3 && w.bits != 32 && w.bits != 64))) {
        tool_say(why, why_size, "unsupported format: %u-bit %s samples", w.bits, w.tag == 3 ? "float" : "integer");
        return -ENOTSUP;
    }
    if (!w.fmt) {
        tool_say(why, why_size, "malformed WAV header: no fmt chunk before the data (%s)", sf_text);
        return -EPROTO;
    }
    tool_say(why, why_size, "malformed WAV header: %s", sf_text);
    return -EPROTO;
}

void describe_sound_format(SNDFILE *snd, int format, char *out, size_t size)
{
    SF_FORMAT_INFO major{}, sub{};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    const bool have_major = sf_command(snd, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name;
    const bool have_sub = sf_command(snd, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name;
    std::snprintf(out, size, "%s, %s", have_major ? major.name : "sound file", have_sub ? sub.name : "unknown encoding");
}

int open_sound(audio_file *f, const audio_file_request *request, char *why, size_t why_size)
{
    SF_INFO si{};
    // libsndfile gets a duplicate of the descriptor, which it closes (also when the open fails, whatever it is told), so ours
    // stays open for explaining a refusal.
    const int snd_fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (snd_fd < 0) {
        const int e = errno;
        tool_say(why, why_size, "cannot read it: fcntl(F_DUPFD_CLOEXEC) failed: %s", std::strerror(e));
        return -e;
    }
    f->snd = sf_open_fd(snd_fd, SFM_READ, &si, SF_TRUE);
    if (f->snd == nullptr) {
        const int err = sf_error(nullptr);
        return explain_refusal(f->fd, err, sf_error_number(err), why, why_size);
    }
    if (si.channels < 1 || si.samplerate < 1) {
        tool_say(why, why_size, "unsupported format: %d channels at %d Hz", si.channels, si.samplerate);
        return -ENOTSUP;
    }
    f->info.rate = si.samplerate;
    f->info.channels = si.channels;
    f->info.frames = si.frames;
    describe_sound_format(f->snd, si.format, f->info.format, sizeof f->info.format);
    const int sub = si.format & SF_FORMAT_SUBMASK;
    // libsndfile hands float data to a 16-bit read unscaled, so float encodings are read as float and scaled here.
    f->as_float = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    if (request->channel >= si.channels) {
        tool_say(why, why_size, "channel %d is beyond its %d channel%s (channels count from 0)", request->channel, si.channels,
            si.channels == 1 ? "" : "s");
        return -ERANGE;
    }
    if (si.frames == 0) {
        tool_say(why, why_size, "empty: it holds no samples (%s)", f->info.format);
        return -ENODATA;
    }
    wav_facts w = wav_walk(f->fd);
    if (w.wave && !w.rf64 && w.data && w.data_size != 0 && w.data_size < 0x7FFFF000u) {
        const uint64_t announced = w.data_size / ((uint64_t)si.channels * (uint64_t)std::max(1, (w.bits + 7) / 8));
        if (announced > (uint64_t)si.frames)
            std::snprintf(f->info.warning, sizeof f->info.warning,
                          "its data chunk announces %llu sample frames but the file holds %lld: the file is cut short",
                          (unsigned long long)announced, (long long)si.frames);
    }
    return 0;
}

// Makes f->fd a descriptor whose size, as fstat tells it, is its content: the file itself when a byte sits at the last
// position that st reports and none after it; otherwise (files under /proc and /sys report sizes that are not their
// content) a copy in memory of everything read up to the end. st is then the copy's. 0, or the negated errno of the
// failed step.
int size_by_content(audio_file *f, struct stat *st, char *why, size_t why_size)
{
    uint8_t probe;
    if (st->st_size > 0 && read_at(f->fd, &probe, 1, st->st_size - 1) == 1 && read_at(f->fd, &probe, 1, st->st_size) == 0)
        return 0;
    const int copy = memfd_create("ambrel-ltcdump-input", MFD_CLOEXEC);
    if (copy < 0) {
        const int e = errno;
        tool_say(why, why_size, "cannot read it: memfd_create failed: %s", std::strerror(e));
        return -e;
    }
    uint8_t block[65536];
    for (off_t at = 0;;) {
        const ssize_t n = read_at(f->fd, block, sizeof block, at);
        const int e = errno;
        if (n < 0 || (n > 0 && write(copy, block, (size_t)n) != n)) {
            tool_say(why, why_size, "read failed: %s", std::strerror(n < 0 ? e : errno));
            close(copy);
            return n < 0 ? -e : -EIO;
        }
        if (n == 0)
            break;
        at += n;
    }
    if (f->close_fd)
        close(f->fd);
    f->fd = copy;
    f->close_fd = true;
    return fstat(copy, st) == 0 ? 0 : -errno;
}

int open_raw(audio_file *f, const audio_file_request *request, const struct stat *st, char *why, size_t why_size)
{
    if (request->rate < 1 || request->channels < 1) {
        tool_say(why, why_size, "raw input needs a sample rate and a channel count of 1 or more");
        return -EINVAL;
    }
    f->info.rate = request->rate;
    f->info.channels = request->channels;
    std::snprintf(f->info.format, sizeof f->info.format, "raw S16_LE, %d channel%s", request->channels,
                  request->channels == 1 ? "" : "s");
    if (request->channel >= request->channels) {
        tool_say(why, why_size, "channel %d is beyond its %d channel%s (channels count from 0)", request->channel,
            request->channels, request->channels == 1 ? "" : "s");
        return -ERANGE;
    }
    f->frame_bytes = 2 * (size_t)request->channels;
    // A regular file's size is known (size_by_content); standard input's only by reading it to its end.
    f->info.frames = st != nullptr ? (int64_t)((uint64_t)st->st_size / f->frame_bytes) : -1;
    if (st != nullptr && f->info.frames == 0 && st->st_size > 0) {
        tool_say(why, why_size, "empty: its %lld bytes make up no whole sample frame of %zu bytes", (long long)st->st_size,
            f->frame_bytes);
        return -ENODATA;
    }
    return 0;
}

bool alloc_blocks(audio_file *f)
{
    const size_t n = f->block_frames * (size_t)f->info.channels;
    if (f->snd != nullptr && f->as_float)
        f->floats = static_cast<float *>(std::malloc(n * sizeof(float)));
    else if (f->snd != nullptr)
        f->shorts = static_cast<int16_t *>(std::malloc(n * sizeof(int16_t)));
    else
        f->bytes = static_cast<uint8_t *>(std::malloc(f->block_frames * f->frame_bytes));
    return f->floats != nullptr || f->shorts != nullptr || f->bytes != nullptr;
}

// The float sample x (full scale at 1.0) as 16 bits, truncated towards minus infinity like the integer encodings, so every sample
// keeps its sign.
inline int16_t float_to_s16(float x)
{
    const float v = std::floor(x * 32768.0f);
    return (int16_t)(v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : (int)v);
}

int read_sound(audio_file *f, int16_t *samples, size_t max, size_t *got, char *why, size_t why_size)
{
    const size_t want = std::min(max, f->block_frames);
    const int ch = f->info.channels;
    sf_count_t n;
    if (f->as_float) {
        n = sf_readf_float(f->snd, f->floats, (sf_count_t)want);
        for (sf_count_t i = 0; i < n; i++)
            samples[i] = float_to_s16(f->floats[(size_t)i * (size_t)ch + (size_t)f->channel]);
    } else if (ch == 1) {
        n = sf_readf_short(f->snd, samples, (sf_count_t)want);
    } else {
        n = sf_readf_short(f->snd, f->shorts, (sf_count_t)want);
        for (sf_count_t i = 0; i < n; i++)
            samples[i] = f->shorts[(size_t)i * (size_t)ch + (size_t)f->channel];
    }
    if (n <= 0) {
        const int err = sf_error(f->snd);
        if (err != SF_ERR_NO_ERROR) {
            tool_say(why, why_size, "read failed: %s", sf_strerror(f->snd));
            return -EIO;
        }
        f->at_end = true;
        n = 0;
    }
    *got = (size_t)n;
    return 0;
}

int read_raw(audio_file *f, int16_t *samples, size_t max, size_t *got, char *why, size_t why_size)
{
    const size_t want = std::min(max, f->block_frames);
    const size_t fb = f->frame_bytes;
    size_t have = f->carried;
    // Read until at least one whole frame is in, or the input ends.
    while (have < fb && !f->at_end) {
        ssize_t r = read(f->fd, f->bytes + have, want * fb - have);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            const int e = errno;
            tool_say(why, why_size, "read failed: %s", std::strerror(e));
            return -e;
        }
        if (r == 0)
            f->at_end = true;
        have += (size_t)r;
    }
    const size_t frames = have / fb;
    const uint8_t *p = f->bytes + 2 * (size_t)f->channel;
    for (size_t i = 0; i < frames; i++, p += fb)
        samples[i] = (int16_t)le16(p);
    f->carried = have - frames * fb;
    std::memmove(f->bytes, f->bytes + frames * fb, f->carried);
    if (f->at_end && frames == 0) {
        f->trailing = f->carried;
        f->carried = 0;
    }
    *got = frames;
    return 0;
}

} // namespace

int audio_file_open(audio_file **out, const audio_file_request *request, char *why, size_t why_size)
{
    tool_say(why, why_size, "%s", "");
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    if (request == nullptr || request->path == nullptr || request->channel < 0) {
        tool_say(why, why_size, "invalid arguments");
        return -EINVAL;
    }
    const bool from_stdin = std::strcmp(request->path, "-") == 0;
    auto *f = static_cast<audio_file *>(std::calloc(1, sizeof(audio_file)));
    if (f == nullptr) {
        tool_say(why, why_size, "out of memory");
        return -ENOMEM;
    }
    f->fd = -1;
    f->channel = request->channel;
    f->block_frames = block_frames_default;
    int rc = 0;
    struct stat st{};
    if (from_stdin) {
        f->fd = STDIN_FILENO;
    } else {
        f->fd = open(request->path, O_RDONLY | O_CLOEXEC);
        f->close_fd = f->fd >= 0;
    }
    if (f->fd < 0) {
        rc = -errno;
        tool_say(why, why_size, "cannot open it: %s", std::strerror(errno));
    } else if (fstat(f->fd, &st) != 0) {
        rc = -errno;
        tool_say(why, why_size, "cannot examine it: %s", std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        rc = -EISDIR;
        tool_say(why, why_size, "it is a directory");
    } else {
        // A file's size is what reading it finds; standard input is read as a stream, its size unknown until its end.
        const bool sized = !from_stdin && S_ISREG(st.st_mode);
        if (sized && (rc = size_by_content(f, &st, why, why_size)) != 0) {
            // why says what failed
        } else if (sized && st.st_size == 0) {
            rc = -ENODATA;
            tool_say(why, why_size, "empty: the file has no bytes");
        } else if (request->raw || from_stdin) {
            rc = open_raw(f, request, sized ? &st : nullptr, why, why_size);
        } else {
            rc = open_sound(f, request, why, why_size);
        }
    }
    if (rc == 0 && !alloc_blocks(f)) {
        rc = -ENOMEM;
        tool_say(why, why_size, "out of memory");
    }
    if (rc != 0) {
        audio_file_close(&f);
        return rc;
    }
    *out = f;
    return 0;
}

const audio_file_info *audio_file_get_info(const audio_file *f)
{
    return f ? &f->info : nullptr;
}

int audio_file_read(audio_file *f, int16_t *samples, size_t max, size_t *got, char *why, size_t why_size)
{
    if (f == nullptr || samples == nullptr || got == nullptr)
        return -EINVAL;
    *got = 0;
    if (max == 0 || (f->at_end && f->carried == 0))
        return 0;
    int rc = f->snd ? read_sound(f, samples, max, got, why, why_size) : read_raw(f, samples, max, got, why, why_size);
    f->samples_read += *got;
    return rc;
}

size_t audio_file_trailing_bytes(const audio_file *f)
{
    return f ? f->trailing : 0;
}

uint64_t audio_file_samples_read(const audio_file *f)
{
    return f ? f->samples_read : 0;
}

int audio_file_close(audio_file **handle)
{
    if (handle == nullptr)
        return -EINVAL;
    audio_file *f = *handle;
    *handle = nullptr;
    if (f == nullptr)
        return 0;
    if (f->snd)
        sf_close(f->snd);
    if (f->close_fd)
        close(f->fd);
    std::free(f->shorts);
    std::free(f->floats);
    std::free(f->bytes);
    std::free(f);
    return 0;
}

bool audio_file_is_raw_name(const char *path)
{
    return path != nullptr && (std::strcmp(path, "-") == 0 || tool_has_ending(path, ".raw"));
}
