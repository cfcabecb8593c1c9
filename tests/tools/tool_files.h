// Helpers of the file tools' tests: running a tool as a process, WAV files written and read byte by byte (independently of
// libsndfile and of the tools), and the lines that ambrel-ltcdump prints.
#ifndef AMBREL_TESTS_TOOL_FILES_H
#define AMBREL_TESTS_TOOL_FILES_H

#include <cstdint>
#include <string>
#include <vector>

// A finished tool run.
struct tool_result {
    int status = -1; // exit code, or -1 when it did not exit normally (or did not end within the time limit)
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) in dir with the given stdin file ("" : /dev/null), waits up to timeout_ms and collects its output.
tool_result tool_run(const std::string &dir, const std::vector<std::string> &argv, const std::string &stdin_path = "",
                     int timeout_ms = 60000);

// Runs /bin/sh -c script with positional arguments args ($1, $2, ...), like tool_run.
tool_result tool_sh(const std::string &dir, const std::string &script, const std::vector<std::string> &args, int timeout_ms = 60000);

// Sample encodings of a test WAV file.
enum class wav_enc { u8, s16, s24, s32, f32, f64 };

struct wav_format {
    wav_enc enc = wav_enc::s16;
    int rate = 48000;
    bool extensible = false; // WAVE_FORMAT_EXTENSIBLE, as multichannel and 24-bit recorders write it
};

// The bytes of a WAV file holding channels[c][i] (full scale at -1.0 and 1.0, every channel of the same length). Integers are the
// value times 2^(bits-1), rounded down and clipped, so every sample keeps its sign.
std::string wav_bytes(const wav_format &format, const std::vector<std::vector<double>> &channels);

// A 16-bit PCM WAV file as its header gives it.
struct wav_data {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
};

// Reads a canonical 16-bit PCM WAV file (RIFF, a 16-byte fmt chunk of format 1, then data); empty on anything else, with why set.
wav_data wav_read_s16(const std::string &bytes, std::string *why);

// One text line of ambrel-ltcdump.
struct dump_line {
    uint32_t word = 0;      // the timecode as 0xHHMMSSFF
    std::string timecode;   // as printed
    bool drop_frame = false;
    uint64_t start = 0;
    uint64_t end = 0;
    double time = 0;
    bool reverse = false;
    uint32_t user_bits = 0;
    std::string fps;
};

// The lines of text output; false with why set when a line does not have the documented form.
bool dump_parse(const std::string &text, std::vector<dump_line> *lines, std::string *why);

// The word 0xHHMMSSFF as "HH:MM:SS:FF", or with ';' before the frames for drop-frame.
std::string tc_text(uint32_t word, bool drop_frame);

#endif
