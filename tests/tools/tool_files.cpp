// Helpers of the file tools' tests: tool runs, WAV bytes, ambrel-ltcdump's lines.
#include "tool_files.h"

#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Appends the low `bytes` bytes of v, least significant first, as RIFF stores every integer;
// v=0x1234 with bytes=2 gives 0x34 then 0x12.
void put_le(std::string *s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s->push_back((char)(uint8_t)(v >> (8 * i)));
}

// Reads `bytes` (at most 4) little-endian bytes starting at `at`; the caller keeps at+bytes within
// s, as wav_read_s16 does by requiring 44 bytes first.
uint32_t get_le(const std::string &s, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint32_t)(uint8_t)s[at + (size_t)i] << (8 * i);
    return v;
}

// Bits per stored sample; the default case serves f64, the one encoding not listed.
int bits_of(wav_enc e)
{
    switch (e) {
    case wav_enc::u8:
        return 8;
    case wav_enc::s16:
        return 16;
    case wav_enc::s24:
        return 24;
    case wav_enc::s32:
    case wav_enc::f32:
        return 32;
    default:
        return 64;
    }
}

bool is_float(wav_enc e)
{
    return e == wav_enc::f32 || e == wav_enc::f64;
}

} // namespace

tool_result tool_sh(const std::string &dir, const std::string &script, const std::vector<std::string> &args, int timeout_ms)
{
    tool_result r;
    // "sh" fills $0, so the entries of args become $1, $2 and so on.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Output goes to two fixed files in dir and is read only after the process ends; a later run
    // in the same dir overwrites them.
    const std::string out = dir + "/.tool-stdout", err = dir + "/.tool-stderr";
    ts_proc p;
    // When the start fails, the result keeps status -1 and empty output.
    if (ts_proc_start(&p, argv, {}, out, err) != 0)
        return r;
    // On timeout the process is stopped and status stays -1; the err text tells this case apart
    // from a failed start.
    if (ts_proc_wait(&p, timeout_ms) != 0) {
        ts_proc_stop(&p);
        r.err = "(did not end within the time limit)";
        return r;
    }
    r.status = ts_proc_exit_code(&p);
    ts_file_read(out, &r.out);
    ts_file_read(err, &r.err);
    return r;
}

tool_result tool_run(const std::string &dir, const std::vector<std::string> &argv, const std::string &stdin_path, int timeout_ms)
{
    // The stdin path goes first as $1; the script saves it and shifts it away, so "$@" is exactly
    // argv, and exec makes the tool's exit code the shell's.
    std::vector<std::string> args = {stdin_path.empty() ? "/dev/null" : stdin_path};
    args.insert(args.end(), argv.begin(), argv.end());
    return tool_sh(dir, "in=$1; shift; exec \"$@\" < \"$in\"", args, timeout_ms);
}

std::string wav_bytes(const wav_format &format, const std::vector<std::vector<double>> &channels)
{
    const int ch = (int)channels.size();
    // The frame count comes from the first channel; each frame reads index i of every channel, so
    // all channels need that length.
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    const int bits = bits_of(format.enc);
    const int bytes = bits / 8;
    std::string data;
    data.reserve(frames * (size_t)ch * (size_t)bytes);
    for (size_t i = 0; i < frames; i++) {
        for (int c = 0; c < ch; c++) {
            const double x = channels[(size_t)c][i];
            // Floats are stored as their IEEE bit pattern, copied with memcpy into an integer of
            // the same width so put_le can write it little-endian.
            if (format.enc == wav_enc::f32) {
                float f = (float)x;
                uint32_t u;
                std::memcpy(&u, &f, 4);
                put_le(&data, u, 4);
            } else if (format.enc == wav_enc::f64) {
                uint64_t u;
                std::memcpy(&u, &x, 8);
                put_le(&data, u, 8);
            } else {
                // For s16, full is 32768: 1.0 gives 32768 and is clipped to 32767, -1.0 stays
                // -32768, and -0.00001 floors to -1, so a small negative value never becomes 0.
                const double full = std::ldexp(1.0, bits - 1);
                double v = std::floor(x * full);
                v = v > full - 1 ? full - 1 : v < -full ? -full : v;
                int64_t s = (int64_t)v;
                if (format.enc == wav_enc::u8)
                    s += 128; // 8-bit WAV samples are unsigned
                // put_le keeps the low `bytes` bytes of the two's-complement value, which is the
                // sample in that width; for u8, 0.0 gives 0 + 128 = 128.
                put_le(&data, (uint64_t)s, bytes);
            }
        }
    }
    std::string fmt;
    // Tag 1 marks integer PCM and 3 marks float; when extensible, the header tag becomes 0xFFFE
    // and this tag goes into the sub-format instead.
    const int tag = is_float(format.enc) ? 3 : 1;
    put_le(&fmt, format.extensible ? 0xFFFE : (uint64_t)tag, 2);
    put_le(&fmt, (uint64_t)ch, 2);
    put_le(&fmt, (uint64_t)format.rate, 4);
    // Stereo s16 at 48000 gives a byte rate of 192000 and a block alignment of 4.
    put_le(&fmt, (uint64_t)format.rate * (uint64_t)ch * (uint64_t)bytes, 4);
    put_le(&fmt, (uint64_t)ch * (uint64_t)bytes, 2);
    put_le(&fmt, (uint64_t)bits, 2);
    if (format.extensible) {
        put_le(&fmt, 22, 2);                     // extension size
        put_le(&fmt, (uint64_t)bits, 2);         // valid bits
        put_le(&fmt, ch == 1 ? 0x4 : 0x3, 4);    // speaker positions: centre, or front left and right
        put_le(&fmt, (uint64_t)tag, 2);          // sub-format GUID 0000000x-0000-0010-8000-00aa00389b71
        fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string out = "RIFF";
    // Counts everything after this field: "WAVE", both chunk headers and bodies, and the pad byte.
    // Mono s16 with 3 frames gives 4+8+16+8+6 = 42, in a 50-byte file.
    put_le(&out, 4 + 8 + fmt.size() + 8 + data.size() + (data.size() & 1), 4);
    out += "WAVEfmt ";
    put_le(&out, fmt.size(), 4);
    out += fmt;
    out += "data";
    put_le(&out, data.size(), 4);
    out += data;
    // Chunks keep even lengths, so odd data (u8 mono, 3 frames) gets a zero byte that the data
    // size does not count.
    if (data.size() & 1)
        out.push_back('\0');
    return out;
}

// Only the 44-byte canonical layout passes: fmt fields at offsets 16 to 35, then the data header
// at 36 to 43.
wav_data wav_read_s16(const std::string &b, std::string *why)
{
    wav_data w;
    // Each failure sets why and returns a default wav_data, with rate and channels 0 and no
    // samples.
    auto fail = [&](const char *text) {
        *why = text;
        return wav_data{};
    };
    if (b.size() < 44)
        return fail("shorter than a WAV header");
    if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0)
        return fail("no RIFF/WAVE/fmt header");
    if (get_le(b, 4, 4) != b.size() - 8)
        return fail("the RIFF size is not the file size less 8");
    if (get_le(b, 16, 4) != 16 || get_le(b, 20, 2) != 1 || get_le(b, 34, 2) != 16)
        return fail("not a 16-byte fmt chunk of 16-bit integer PCM");
    w.channels = (int)get_le(b, 22, 2);
    w.rate = (int)get_le(b, 24, 4);
    // Stereo at 48000 must state 192000 and 4; zero channels is refused here.
    if (w.channels < 1 || get_le(b, 28, 4) != (uint32_t)w.rate * (uint32_t)w.channels * 2 || get_le(b, 32, 2) != (uint32_t)w.channels * 2)
        return fail("inconsistent byte rate or block alignment");
    if (b.compare(36, 4, "data") != 0 || get_le(b, 40, 4) != b.size() - 44)
        return fail("the data chunk does not fill the rest of the file");
    const size_t n = (b.size() - 44) / 2;
    w.samples.resize(n);
    for (size_t i = 0; i < n; i++)
        w.samples[i] = (int16_t)get_le(b, 44 + 2 * i, 2);
    return w;
}

bool dump_parse(const std::string &text, std::vector<dump_line> *lines, std::string *why)
{
    // Clearing first means that on failure lines holds the lines before the bad one; an empty text
    // gives true and no lines.
    lines->clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        dump_line d;
        char tc[32], dir[16], fps[16];
        unsigned long long start, end;
        unsigned user;
        int used = 0;
        // %n stores the count of characters consumed, so trailing text leaves used short of the
        // line length. An empty line fails because sscanf returns EOF, not 7. Length 11 admits
        // only HH:MM:SS, a separator and FF.
        if (std::sscanf(line.c_str(), "%31s %llu %llu %lf %15s %8X %15s%n", tc, &start, &end, &d.time, dir, &user, fps, &used) != 7 ||
            (size_t)used != line.size() || std::strlen(tc) != 11) {
            *why = "malformed line: " + line;
            return false;
        }
        unsigned h, m, s, f;
        char sep;
        // The fields are read as hex, so each printed digit becomes one nibble: "10:59:30;24"
        // gives 0x10, 0x59, 0x30 and 0x24, with drop_frame true.
        if (std::sscanf(tc, "%2x:%2x:%2x%c%2x", &h, &m, &s, &sep, &f) != 5 || (sep != ':' && sep != ';')) {
            *why = "malformed timecode: " + line;
            return false;
        }
        if (std::strcmp(dir, "forward") != 0 && std::strcmp(dir, "reverse") != 0) {
            *why = "malformed direction: " + line;
            return false;
        }
        // Each field is at most two hex digits and so below 256, so the fields pack without
        // overlap; the example gives 0x10593024.
        d.word = (h << 24) | (m << 16) | (s << 8) | f;
        d.timecode = tc;
        d.drop_frame = sep == ';';
        d.start = start;
        d.end = end;
        d.reverse = std::strcmp(dir, "reverse") == 0;
        d.user_bits = user;
        d.fps = fps;
        lines->push_back(d);
    }
    return true;
}

// Reverses the packing of dump_parse: 0x10593024 prints as "10:59:30:24", or "10:59:30;24" for
// drop-frame.
std::string tc_text(uint32_t word, bool drop_frame)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02X:%02X:%02X%c%02X", word >> 24, (word >> 16) & 0xFF, (word >> 8) & 0xFF, drop_frame ? ';' : ':',
                  word & 0xFF);
    return s;
}
