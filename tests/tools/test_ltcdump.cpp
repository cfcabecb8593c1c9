// Tests of ambrel-ltcdump, run as a process on files written by libltc's encoder: every frame compared with what was encoded and
// with libltc's decoder on the same samples, the WAV encodings and channel layouts, raw input, JSON output and refused input.
#include "libltc_ref.h"
#include "tempdir_test.h"
#include "test_support.h"
#include "tool_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace {

const std::string dump_path = LTCDUMP_PATH;

std::vector<int16_t> to_s16(const std::vector<double> &x)
{
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        const double v = std::floor(x[i] * 32768.0);
        out[i] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return out;
}

std::string s16_bytes(const std::vector<int16_t> &interleaved)
{
    std::string b;
    for (int16_t s : interleaved) {
        b.push_back((char)(uint8_t)((uint16_t)s & 0xFF));
        b.push_back((char)(uint8_t)((uint16_t)s >> 8));
    }
    return b;
}

// How the decoded lines of one file compare with the frames that were encoded into it.
struct score {
    int right = 0;
    int missed = 0;
    int wrong = 0;
    std::string problems; // the first few, for the failure message
};

// What a file holds: `frames` frames of samples_per_frame samples from sample 0, the words `words`, the user bits, the drop-frame
// flag; played backwards when reversed (the file is then the time reversal of that signal, total samples long).
struct expectation {
    const std::vector<uint32_t> *words = nullptr;
    double samples_per_frame = 0;
    uint32_t user_bits = 0;
    bool drop_frame = false;
    bool reversed = false;
    uint64_t total = 0;
    int rate = 48000;
    // Frames that must be decoded: all but the first (no edge opens it when the file starts on it) and the last (no edge
    // closes it).
    size_t first_required() const { return 1; }
    size_t last_required() const { return words->size() - 2; }
};

void note(score *s, const std::string &text)
{
    if (s->wrong + s->missed <= 5)
        s->problems += text + "\n";
}

// Matches each line to the encoded frame at its position and checks its word, flags, user bits and positions (within tol samples).
score compare(const std::vector<dump_line> &lines, const expectation &e, double tol = 3.0)
{
    score s;
    std::set<size_t> seen;
    for (const dump_line &d : lines) {
        // Where frame k lies in the file, as its first and last sample.
        const double spf = e.samples_per_frame;
        const double k_real = e.reversed ? ((double)e.total - (double)d.start) / spf - 1.0 : (double)d.start / spf;
        const long k = std::lround(k_real);
        if (k < 0 || (size_t)k >= e.words->size()) {
            s.wrong++;
            note(&s, "a frame at sample " + std::to_string(d.start) + " where none was encoded: " + d.timecode);
            continue;
        }
        const double start = e.reversed ? (double)e.total - (double)(k + 1) * spf : (double)k * spf;
        const double end = start + spf - 1;
        std::string why;
        if (d.word != (*e.words)[(size_t)k])
            why = "timecode " + d.timecode + " instead of " + tc_text((*e.words)[(size_t)k], e.drop_frame);
        else if (d.drop_frame != e.drop_frame)
            why = "drop-frame flag wrong";
        else if (d.user_bits != e.user_bits)
            why = "user bits wrong";
        else if (d.reverse != e.reversed)
            why = "direction wrong";
        else if (std::fabs((double)d.start - start) > tol || std::fabs((double)d.end - end) > tol)
            why = "positions " + std::to_string(d.start) + ".." + std::to_string(d.end) + " instead of about " +
                  std::to_string(start) + ".." + std::to_string(end);
        else if (std::fabs(d.time * e.rate - ((double)d.end + 1)) > 1.01)
            why = "time " + std::to_string(d.time) + " is not the end of sample " + std::to_string(d.end);
        else if (!seen.insert((size_t)k).second)
            why = "reported twice";
        if (!why.empty()) {
            s.wrong++;
            note(&s, "frame " + std::to_string(k) + ": " + why);
        } else {
            s.right++;
        }
    }
    // Frames follow each other without a gap: the sample after one frame's last is the next frame's first.
    for (size_t i = 1; i < lines.size(); i++)
        if (lines[i].start != lines[i - 1].end + 1 && std::fabs((double)lines[i].start - (double)lines[i - 1].start - e.samples_per_frame) < 4) {
            s.wrong++;
            note(&s, "frame at " + std::to_string(lines[i].start) + " does not follow the previous one, which ends at " +
                         std::to_string(lines[i - 1].end));
        }
    for (size_t k = e.first_required(); k <= e.last_required(); k++)
        if (!seen.count(k)) {
            s.missed++;
            note(&s, "frame " + std::to_string(k) + " missed");
        }
    return s;
}

// Every libltc frame in the required range is in the lines too, with the same word and nearly the same positions.
void expect_agrees_with_libltc(const std::vector<dump_line> &lines, const std::vector<libltc_frame> &ref, const expectation &e)
{
    std::map<long, const dump_line *> by_frame;
    for (const dump_line &d : lines)
        by_frame[std::lround((double)d.start / e.samples_per_frame)] = &d;
    size_t compared = 0;
    for (const libltc_frame &f : ref) {
        const long k = std::lround((double)f.start / e.samples_per_frame);
        if (k < (long)e.first_required() || k > (long)e.last_required())
            continue;
        auto it = by_frame.find(k);
        ASSERT_NE(it, by_frame.end()) << "libltc decoded frame " << k << " (" << tc_text(f.word, f.drop_frame) << "), we did not";
        EXPECT_EQ(it->second->word, f.word) << "frame " << k;
        EXPECT_EQ(it->second->user_bits, f.user_bits) << "frame " << k;
        EXPECT_EQ(it->second->drop_frame, f.drop_frame) << "frame " << k;
        EXPECT_LE(std::llabs((long long)it->second->start - (long long)f.start), 3) << "frame " << k;
        EXPECT_LE(std::llabs((long long)it->second->end - (long long)f.end), 3) << "frame " << k;
        compared++;
    }
    EXPECT_GE(compared + 2, e.last_required() - e.first_required() + 1) << "libltc itself missed frames of a clean file";
}

struct rate_case {
    const char *name;
    libltc_rate rate;
    uint32_t start;
    const char *fps; // as the tool prints it once the decoder knows the rate
};

const rate_case every_rate[] = {
    {"24", libltc_rate::fps24, 0x00595920u, "24"},
    {"25", libltc_rate::fps25, 0x23595920u, "25"},
    {"29.97", libltc_rate::fps2997, 0x00005920u, "29.97"},
    {"30", libltc_rate::fps30, 0x12345620u, "30"},
};

class LtcdumpFiles : public ts_tempdir_test<> {
protected:

    std::string put(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(ts_file_write(path, bytes), 0);
        return path;
    }

    tool_result dump(std::vector<std::string> args, const std::string &stdin_path = "")
    {
        args.insert(args.begin(), dump_path);
        return tool_run(dir, args, stdin_path);
    }

    // Runs the tool on path and parses its text lines.
    std::vector<dump_line> dump_lines(const std::vector<std::string> &args, tool_result *r = nullptr)
    {
        tool_result res = dump(args);
        std::vector<dump_line> lines;
        std::string why;
        EXPECT_TRUE(dump_parse(res.out, &lines, &why)) << why;
        if (r)
            *r = res;
        return lines;
    }
};

// Every frame of a libltc-encoded WAV file at each frame rate, from 48000 Hz mono 16-bit, across an hour, midnight or a drop-frame
// minute: the right timecode, flags, user bits and positions, and the same frames as libltc's decoder finds on the same samples.
TEST_F(LtcdumpFiles, DecodesLibltcFilesAtEveryFrameRate)
{
    for (const rate_case &c : every_rate) {
        SCOPED_TRACE(c.name);
        const uint32_t user = 0x8A5C3E71u;
        const libltc_signal enc = libltc_encode_signal(48000, c.rate, c.start, 60, user, -3.0);
        ASSERT_EQ(enc.words.size(), 60u);
        const std::vector<int16_t> s16 = to_s16(enc.samples);
        const std::string path = put("ltc.wav", wav_bytes({}, {enc.samples}));
        tool_result r;
        const std::vector<dump_line> lines = dump_lines({path}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        expectation e{&enc.words, enc.samples_per_frame, user, c.rate == libltc_rate::fps2997};
        const score s = compare(lines, e);
        EXPECT_EQ(s.wrong, 0) << s.problems;
        EXPECT_EQ(s.missed, 0) << s.problems;
        expect_agrees_with_libltc(lines, libltc_decode(s16.data(), s16.size(), 1024, (int)std::lround(enc.samples_per_frame)), e);
        for (const dump_line &d : lines)
            EXPECT_TRUE(d.fps == "-" || d.fps == c.fps) << "frame rate " << d.fps << " reported at " << d.timecode;
    }
}

// Each WAV encoding the tool reads, mono and with the LTC on one channel of several. The other channels carry a different LTC, so
// reading a wrong channel or mixing channels shows as wrong frames; the level of -10 dBFS (peaks near 0.32) shows a float reader
// that forgets to scale.
TEST_F(LtcdumpFiles, ReadsEveryWavEncodingAndChannel)
{
    struct {
        const char *name;
        wav_format format;
        int channels;
        int channel;
    } cases[] = {
        {"16-bit mono", {wav_enc::s16, 48000, false}, 1, 0},
        {"8-bit unsigned mono", {wav_enc::u8, 48000, false}, 1, 0},
        {"24-bit mono", {wav_enc::s24, 48000, false}, 1, 0},
        {"32-bit mono", {wav_enc::s32, 48000, false}, 1, 0},
        {"32-bit float mono", {wav_enc::f32, 48000, false}, 1, 0},
        {"64-bit float mono", {wav_enc::f64, 48000, false}, 1, 0},
        {"16-bit stereo, channel 1", {wav_enc::s16, 48000, false}, 2, 1},
        {"24-bit extensible stereo, channel 1", {wav_enc::s24, 48000, true}, 2, 1},
        {"32-bit float stereo, channel 1", {wav_enc::f32, 48000, false}, 2, 1},
        {"32-bit float extensible, 4 channels, channel 3", {wav_enc::f32, 48000, true}, 4, 3},
        {"16-bit stereo at 44100 Hz, channel 1", {wav_enc::s16, 44100, false}, 2, 1},
        {"24-bit mono at 44100 Hz", {wav_enc::s24, 44100, false}, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t user = 0x01234567u;
        const libltc_signal enc = libltc_encode_signal(c.format.rate, libltc_rate::fps25, 0x10000000u, 40, user, -10.0);
        const libltc_signal other = libltc_encode_signal(c.format.rate, libltc_rate::fps25, 0x20202000u, 40, 0xFEDCBA98u, -10.0);
        std::vector<std::vector<double>> chans((size_t)c.channels, other.samples);
        chans[(size_t)c.channel] = enc.samples;
        const std::string path = put("enc.wav", wav_bytes(c.format, chans));
        std::vector<std::string> args = {path};
        if (c.channel != 0)
            args.insert(args.begin(), "--channel=" + std::to_string(c.channel));
        tool_result r;
        const std::vector<dump_line> lines = dump_lines(args, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        expectation e{&enc.words, enc.samples_per_frame, user, false};
        e.rate = c.format.rate;
        const score s = compare(lines, e);
        EXPECT_EQ(s.wrong, 0) << s.problems;
        EXPECT_EQ(s.missed, 0) << s.problems;
    }
}

// Raw input: a .raw file with --rate and --channels, standard input through a pipe, and a last incomplete sample frame, which is
// reported and dropped.
TEST_F(LtcdumpFiles, ReadsRawFilesAndStandardInput)
{
    const uint32_t user = 0x00C0FFEEu;
    const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps30, 0x01000000u, 40, user, -3.0);
    const libltc_signal other = libltc_encode_signal(48000, libltc_rate::fps30, 0x05000000u, 40, 0, -3.0);
    const std::vector<int16_t> a = to_s16(enc.samples), b = to_s16(other.samples);
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < a.size(); i++) {
        stereo.push_back(b[i]);
        stereo.push_back(a[i]);
    }
    expectation e{&enc.words, enc.samples_per_frame, user, false};

    const std::string raw = put("two.RAW", s16_bytes(stereo));
    tool_result r;
    std::vector<dump_line> lines = dump_lines({"--rate=48000", "--channels=2", "--channel=1", raw}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    score s = compare(lines, e);
    EXPECT_EQ(s.wrong, 0) << s.problems;
    EXPECT_EQ(s.missed, 0) << s.problems;

    // The same bytes plus one odd byte, through a pipe (so the tool cannot know the length in advance).
    put("odd.bin", s16_bytes(stereo) + "x");
    r = tool_sh(dir, "cat \"$1/odd.bin\" | \"$2\" --channels=2 --channel=1 -", {dir, dump_path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string why;
    ASSERT_TRUE(dump_parse(r.out, &lines, &why)) << why;
    s = compare(lines, e);
    EXPECT_EQ(s.wrong, 0) << s.problems;
    EXPECT_EQ(s.missed, 0) << s.problems;
    EXPECT_NE(r.err.find("ignored 1 bytes at its end"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
}

// A file under /proc reports a size of 0 whatever it holds: the tool reads it to its end. Here it is the command line of a
// sleeping process, one argument of raw LTC samples as a square wave of +-10000, whose bytes are never zero; the process's
// second argument and the separators follow the samples.
TEST_F(LtcdumpFiles, ReadsAFileToItsEndWhateverSizeItReports)
{
    const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps25, 0x10000000u, 25, 0, -3.0);
    std::vector<int16_t> square;
    for (double x : enc.samples)
        square.push_back(x < 0 ? -10000 : 10000);
    const std::string samples = s16_bytes(square);
    ASSERT_EQ(samples.find('\0'), std::string::npos);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        char seconds[] = "60";
        char *const argv[] = {const_cast<char *>(samples.c_str()), seconds, nullptr};
        execv("/bin/sleep", argv);
        _exit(127);
    }
    ASSERT_GT(sleeper, 0);
    const std::string cmdline = "/proc/" + std::to_string(sleeper) + "/cmdline";
    ASSERT_EQ(ts_wait_until([&] {
                  std::string text;
                  return ts_file_read(cmdline, &text) == 0 && text.size() > samples.size();
              }, 10000), 0) << "the process did not start";
    struct stat st{};
    ASSERT_EQ(stat(cmdline.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the reported size is not the content";

    // As raw standard input: every frame.
    tool_result r = dump({"--rate=48000", "-"}, cmdline);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<dump_line> lines;
    std::string why;
    ASSERT_TRUE(dump_parse(r.out, &lines, &why)) << why;
    std::vector<uint32_t> words;
    for (const dump_line &l : lines)
        words.push_back(l.word);
    EXPECT_EQ(words, std::vector<uint32_t>(enc.words.begin(), enc.words.begin() + static_cast<long>(words.size())));
    EXPECT_GE(words.size(), enc.words.size() - 1) << r.out;

    // As a sound file: what it is, not "empty".
    r = dump({cmdline});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a WAV file"), std::string::npos) << r.err;
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

// Drop-frame counting as it was computed by hand: 00:00:59;29 is followed by 00:01:00;02, and minute 10 keeps its frames 00 and 01.
TEST_F(LtcdumpFiles, PrintsDropFrameTimecodesAcrossMinutes)
{
    struct {
        uint32_t start;
        std::vector<std::string> want; // frames 1 to 6 of the file
    } cases[] = {
        {0x00005927u, {"00:00:59;28", "00:00:59;29", "00:01:00;02", "00:01:00;03", "00:01:00;04", "00:01:00;05"}},
        {0x00095926u, {"00:09:59;27", "00:09:59;28", "00:09:59;29", "00:10:00;00", "00:10:00;01", "00:10:00;02"}},
        {0x01195928u, {"01:19:59;29", "01:20:00;00", "01:20:00;01", "01:20:00;02", "01:20:00;03", "01:20:00;04"}},
    };
    for (const auto &c : cases) {
        const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps2997, c.start, 8, 0, -3.0);
        const std::string path = put("df.wav", wav_bytes({}, {enc.samples}));
        tool_result r;
        const std::vector<dump_line> lines = dump_lines({path}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        for (const dump_line &d : lines)
            if (d.start > enc.samples_per_frame / 2 && got.size() < c.want.size())
                got.push_back(d.timecode);
        EXPECT_EQ(got, c.want) << tc_text(c.start, true);
    }
}

// --json prints one object per line that a JSON parser reads, with the documented fields, and says the same as the text lines.
TEST_F(LtcdumpFiles, JsonLinesParseAndMatchTheTextLines)
{
    const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps2997, 0x00005920u, 30, 0xA1B2C3D4u, -3.0);
    const std::string path = put("json.wav", wav_bytes({}, {enc.samples}));
    const tool_result text = dump({path});
    ASSERT_EQ(text.status, 0) << text.err;
    const tool_result json = dump({"--json", path});
    ASSERT_EQ(json.status, 0) << json.err;
    put("json.txt", json.out);
    // Each line: exactly the documented fields with their types, rewritten in the text layout.
    const char *check = R"PY(
import json, sys
fields = {"timecode": str, "drop_frame": bool, "color_frame": bool, "start": int, "end": int, "time": (int, float),
          "reverse": bool, "user_bits": str, "fps": (int, float, type(None))}
for line in open(sys.argv[1]):
    o = json.loads(line)
    assert set(o) == set(fields), sorted(o)
    for k, t in fields.items():
        assert isinstance(o[k], t) and not (t is int and isinstance(o[k], bool)), (k, o[k])
    assert o["drop_frame"] == (o["timecode"][8] == ";"), o
    fps = "-" if o["fps"] is None else ("%g" % o["fps"])
    print("%s %d %d %.6f %s %s %s" % (o["timecode"], o["start"], o["end"], o["time"],
          "reverse" if o["reverse"] else "forward", o["user_bits"], fps))
)PY";
    const tool_result py = tool_run(dir, {"/usr/bin/python3", "-c", check, dir + "/json.txt"});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, text.out);
    EXPECT_GT(std::count(text.out.begin(), text.out.end(), '\n'), 20);
}

// Input that cannot be read ends with status 2 and one message that names the file and the reason; nothing on standard output.
TEST_F(LtcdumpFiles, RefusesUnreadableInputWithAClearMessage)
{
    const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps25, 0, 10, 0, -3.0);
    const std::string good = wav_bytes({}, {enc.samples, enc.samples});
    std::string mp3 = wav_bytes({}, {enc.samples});
    mp3[20] = 0x55; // format tag: MPEG layer 3
    std::string avi = good;
    avi.replace(8, 4, "AVI ");
    ASSERT_EQ(mkdir((dir + "/adir.wav").c_str(), 0755), 0);
    struct {
        const char *name;
        std::string bytes; // written unless the case is about a missing file or a directory
        std::vector<std::string> options;
        const char *reason;
    } cases[] = {
        {"missing.wav", "", {}, "cannot open it: No such file or directory"},
        {"adir.wav", "", {}, "it is a directory"},
        {"empty.wav", "", {}, "empty"},
        {"empty.raw", "", {}, "empty"},
        {"cut-in-riff.wav", good.substr(0, 10), {}, "truncated header"},
        {"cut-in-fmt.wav", good.substr(0, 24), {}, "truncated header"},
        {"cut-before-data.wav", good.substr(0, 36), {}, "truncated header"},
        {"text.wav", "this is a text file and not a WAV file at all\n", {}, "not a WAV file"},
        {"video.wav", avi, {}, "not a WAV file: a RIFF file of type 'AVI '"},
        {"mp3.wav", mp3, {}, "unsupported format: WAV format tag 0x0055"},
        {"no-samples.wav", good.substr(0, 44), {}, "empty"},
        {"stereo.wav", good, {"--channel=2"}, "channel 2 is beyond its 2 channels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        if (std::string(c.name) != "missing.wav" && std::string(c.name) != "adir.wav")
            put(c.name, c.bytes);
        std::vector<std::string> args = c.options;
        args.push_back(path);
        const tool_result r = dump(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A readable file without LTC is not an error but a distinct status; a data chunk cut short is decoded as far as it goes, with a
// warning.
TEST_F(LtcdumpFiles, ReportsFilesWithoutLtcAndCutShortData)
{
    const std::string silence = put("silence.wav", wav_bytes({}, {std::vector<double>(48000, 0.0)}));
    tool_result r = dump({silence});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(silence + ": no LTC frame found in 48000 samples"), std::string::npos) << r.err;

    const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps25, 0x02000000u, 40, 0, -3.0);
    const std::string whole = wav_bytes({}, {enc.samples});
    const size_t kept = 44 + 2 * (size_t)(20 * enc.samples_per_frame);
    const std::string cut = put("cut.wav", whole.substr(0, kept));
    std::vector<dump_line> lines = dump_lines({cut}, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: " + cut + ": its data chunk announces"), std::string::npos) << r.err;
    std::vector<uint32_t> first20(enc.words.begin(), enc.words.begin() + 20);
    expectation e{&first20, enc.samples_per_frame, 0, false};
    const score s = compare(lines, e);
    EXPECT_EQ(s.wrong, 0) << s.problems;
    EXPECT_EQ(s.missed, 0) << s.problems;
}

TEST_F(LtcdumpFiles, CommandLine)
{
    const std::string wav = put("x.wav", wav_bytes({}, {std::vector<double>(100, 0.0)}));
    struct {
        std::vector<std::string> args;
        int status;
        const char *out; // expected at the start of stdout
        const char *err; // expected somewhere in stderr
    } cases[] = {
        {{"--help"}, 0, "Usage: ambrel-ltcdump [OPTIONS] FILE\n", ""},
        {{"-h"}, 0, "Usage: ambrel-ltcdump", ""},
        {{"--version"}, 0, "ambrel-ltcdump-v", ""},
        {{}, 2, "", "no input file given"},
        {{wav, wav}, 2, "", "one input file only"},
        {{"--channel=-1", wav}, 2, "", "--channel takes a channel number"},
        {{"--channel=one", wav}, 2, "", "--channel takes a channel number"},
        {{"--rate=0", "-"}, 2, "", "--rate takes a sample rate"},
        {{"--channels=0", "-"}, 2, "", "--channels takes a channel count"},
        {{"--rate=44100", wav}, 2, "", "--rate and --channels describe raw input"},
        {{"--channels=2", "--channel=2", "-"}, 2, "", "--channel=2 is beyond the 2 channels of raw input"},
        {{"--frobnicate", wav}, 2, "", "unknown option '--frobnicate'"},
        {{"--channel"}, 2, "", "option --channel needs a value"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const tool_result r = dump(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.compare(0, std::strlen(c.out), c.out), 0) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Try 'ambrel-ltcdump --help'."), std::string::npos) << r.err;
        }
    }
}

// A failed write of the lines (here a full disk) is an error with a message, not a silent truncated listing.
TEST_F(LtcdumpFiles, ReportsAFailedWrite)
{
    const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps25, 0, 30, 0, -3.0);
    const std::string path = put("ltc.wav", wav_bytes({}, {enc.samples}));
    const tool_result r = tool_sh(dir, "exec \"$1\" \"$2\" > /dev/full", {dump_path, path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("writing to standard output failed: No space left on device"), std::string::npos) << r.err;
}

// Whether the decoder reports frame rates: the decoder that tracks the signal's speed does, and it also decodes reverse play and
// sample rates whose cells fall outside the fixed 48000 Hz windows of the first decoder.
bool decoder_tracks_speed(const std::string &dir)
{
    static int known = -1;
    if (known < 0) {
        const libltc_signal enc = libltc_encode_signal(48000, libltc_rate::fps25, 0, 50, 0, -3.0);
        const std::string path = dir + "/probe.wav";
        ts_file_write(path, wav_bytes({}, {enc.samples}));
        const tool_result r = tool_run(dir, {dump_path, path});
        std::vector<dump_line> lines;
        std::string why;
        known = 0;
        if (dump_parse(r.out, &lines, &why))
            for (const dump_line &d : lines)
                known |= d.fps != "-";
    }
    return known == 1;
}

// Expectations for the decoder that tracks the signal: they run once it reports frame rates and must then pass in full.
class LtcdumpTrackingDecoder : public LtcdumpFiles {
protected:
    void SetUp() override
    {
        LtcdumpFiles::SetUp();
        if (!decoder_tracks_speed(dir))
            GTEST_SKIP() << "this decoder reports no frame rate (fixed 48000 Hz windows, forward play only); reverse play and "
                            "other sample rates are checked once the tracking decoder is in";
    }
};

// Played backwards: every frame, in falling order, marked reverse, with its positions in the file.
TEST_F(LtcdumpTrackingDecoder, DecodesReversePlay)
{
    for (const rate_case &c : every_rate) {
        SCOPED_TRACE(c.name);
        const libltc_signal enc = libltc_encode_signal(48000, c.rate, c.start, 60, 0x13572468u, -3.0);
        std::vector<double> back(enc.samples.rbegin(), enc.samples.rend());
        const std::string path = put("back.wav", wav_bytes({}, {back}));
        tool_result r;
        const std::vector<dump_line> lines = dump_lines({path}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        expectation e{&enc.words, enc.samples_per_frame, 0x13572468u, c.rate == libltc_rate::fps2997};
        e.reversed = true;
        e.total = back.size();
        const score s = compare(lines, e);
        EXPECT_EQ(s.wrong, 0) << s.problems;
        EXPECT_EQ(s.missed, 0) << s.problems;
        for (size_t i = 1; i < lines.size(); i++)
            EXPECT_GT(lines[i].start, lines[i - 1].start);
    }
}

// 44100 and 96000 Hz at every frame rate, with the frame rate reported right (or not yet known), never wrong.
TEST_F(LtcdumpTrackingDecoder, DecodesOtherSampleRatesAndNamesTheFrameRate)
{
    for (int rate : {44100, 96000}) {
        for (const rate_case &c : every_rate) {
            SCOPED_TRACE(::testing::Message() << c.name << " fps at " << rate << " Hz");
            const libltc_signal enc = libltc_encode_signal(rate, c.rate, c.start, 60, 0, -3.0);
            const std::string path = put("rate.wav", wav_bytes({wav_enc::s16, rate, false}, {enc.samples}));
            tool_result r;
            const std::vector<dump_line> lines = dump_lines({path}, &r);
            EXPECT_EQ(r.status, 0) << r.err;
            expectation e{&enc.words, enc.samples_per_frame, 0, c.rate == libltc_rate::fps2997};
            e.rate = rate;
            const score s = compare(lines, e, 3.0 * rate / 48000);
            EXPECT_EQ(s.wrong, 0) << s.problems;
            EXPECT_EQ(s.missed, 0) << s.problems;
            for (const dump_line &d : lines)
                EXPECT_TRUE(d.fps == "-" || d.fps == c.fps) << "frame rate " << d.fps << " reported at " << d.timecode;
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().fps, c.fps) << "the rate is still unknown after 2 seconds";
        }
    }
}

} // namespace
