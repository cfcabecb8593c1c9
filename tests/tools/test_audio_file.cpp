// Tests of ambrel-ltcdump's reading path in process: the exact 16-bit value of every encoding, channel selection across block
// boundaries, raw input that arrives in pieces, the results for refused files, and the printed line of one frame.
#include "audio_file.h"
#include "ltc_dump.h"
#include "tempdir_test.h"
#include "test_support.h"
#include "tool_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

class AudioFile : public ts_tempdir_test<> {
protected:

    // Reads the whole selected channel, max samples at a time.
    std::vector<int16_t> read_all(audio_file *f, size_t max)
    {
        std::vector<int16_t> out, block(max);
        for (;;) {
            size_t got = 0;
            char why[128];
            EXPECT_EQ(audio_file_read(f, block.data(), max, &got, why, sizeof why), 0) << why;
            if (got == 0)
                break;
            EXPECT_LE(got, max);
            out.insert(out.end(), block.begin(), block.begin() + (long)got);
        }
        return out;
    }
};

// What a sample of value x (full scale 1.0) reads as: the encoding's own integer, brought to 16 bits by dropping low bits (8-bit
// samples gain them), so the sign always survives.
int16_t expected_s16(wav_enc enc, double x)
{
    auto clip = [](double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; };
    switch (enc) {
    case wav_enc::u8:
        return (int16_t)(clip(std::floor(x * 128), -128, 127) * 256);
    case wav_enc::s16:
        return (int16_t)clip(std::floor(x * 32768), -32768, 32767);
    case wav_enc::s24:
        return (int16_t)std::floor(clip(std::floor(x * 8388608), -8388608, 8388607) / 256);
    case wav_enc::s32:
        return (int16_t)std::floor(clip(std::floor(x * 2147483648.0), -2147483648.0, 2147483647.0) / 65536);
    case wav_enc::f32:
        return (int16_t)clip(std::floor((double)(float)x * 32768), -32768, 32767);
    default:
        return (int16_t)clip(std::floor(x * 32768), -32768, 32767);
    }
}

TEST_F(AudioFile, EveryEncodingReadsAsItsExact16BitValue)
{
    // Levels that expose a missing or wrong scale, sign handling near zero and clipping at full scale.
    const std::vector<double> levels = {0.5, -0.5, 0.25, -0.3, 0.999, -1.0, 1e-6, -1e-6, 1e-3, -1e-3, 0.0, 0.7071};
    const wav_enc encodings[] = {wav_enc::u8, wav_enc::s16, wav_enc::s24, wav_enc::s32, wav_enc::f32, wav_enc::f64};
    for (wav_enc enc : encodings) {
        for (bool extensible : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "encoding " << (int)enc << (extensible ? " extensible" : ""));
            // Three channels: the levels on channel 1, their negatives and a constant on the others; long enough for several blocks.
            std::vector<std::vector<double>> ch(3);
            for (size_t i = 0; i < 10000; i++) {
                const double x = levels[i % levels.size()];
                ch[0].push_back(0.125);
                ch[1].push_back(x);
                ch[2].push_back(-x);
            }
            const std::string path = dir + "/enc.wav";
            ASSERT_EQ(ts_file_write(path, wav_bytes({enc, 44100, extensible}, ch)), 0);
            audio_file_request request{path.c_str(), 0, 0, 0, 1};
            audio_file *f = nullptr;
            char why[256];
            ASSERT_EQ(audio_file_open(&f, &request, why, sizeof why), 0) << why;
            const audio_file_info *info = audio_file_get_info(f);
            EXPECT_EQ(info->rate, 44100);
            EXPECT_EQ(info->channels, 3);
            EXPECT_EQ(info->frames, 10000);
            EXPECT_STREQ(info->warning, "");
            const std::vector<int16_t> got = read_all(f, 777);
            ASSERT_EQ(got.size(), 10000u);
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i], expected_s16(enc, levels[i % levels.size()])) << "sample " << i << ", level " << levels[i % levels.size()];
            EXPECT_EQ(audio_file_samples_read(f), 10000u);
            EXPECT_EQ(audio_file_trailing_bytes(f), 0u);
            EXPECT_EQ(audio_file_close(&f), 0);
            EXPECT_EQ(f, nullptr);
        }
    }
}

// Raw input through a FIFO, written in pieces of 3 bytes that split samples and frames: every frame arrives whole, in order, and
// the last incomplete frame is counted as trailing bytes.
TEST_F(AudioFile, RawInputArrivingInPiecesKeepsItsFrames)
{
    const std::string fifo = dir + "/pipe.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string bytes;
    for (int i = 0; i < 9000; i++)
        for (int c = 0; c < 2; c++) {
            const uint16_t v = (uint16_t)(c == 1 ? i * 7 - 30000 : 0x1234);
            bytes.push_back((char)(v & 0xFF));
            bytes.push_back((char)(v >> 8));
        }
    bytes += "abc"; // three bytes of a frame that never completes
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        for (size_t at = 0; at < bytes.size(); at += 3) {
            ssize_t n = write(fd, bytes.data() + at, std::min<size_t>(3, bytes.size() - at));
            if (n <= 0)
                break;
        }
        close(fd);
    });
    audio_file_request request{fifo.c_str(), 1, 48000, 2, 1};
    audio_file *f = nullptr;
    char why[256];
    ASSERT_EQ(audio_file_open(&f, &request, why, sizeof why), 0) << why;
    EXPECT_EQ(audio_file_get_info(f)->frames, -1); // not known in advance
    const std::vector<int16_t> got = read_all(f, 500);
    writer.join();
    ASSERT_EQ(got.size(), 9000u);
    for (int i = 0; i < 9000; i++)
        ASSERT_EQ(got[(size_t)i], (int16_t)(uint16_t)(i * 7 - 30000)) << i;
    EXPECT_EQ(audio_file_trailing_bytes(f), 3u);
    audio_file_close(&f);
}

// Refused files give the documented result, no reader and a reason.
TEST_F(AudioFile, RefusedFilesGiveTheirResult)
{
    const std::string good = wav_bytes({}, {std::vector<double>(100, 0.25), std::vector<double>(100, -0.25)});
    std::string tag55 = good;
    tag55[20] = 0x55;
    ASSERT_EQ(ts_file_write(dir + "/empty.wav", ""), 0);
    ASSERT_EQ(ts_file_write(dir + "/cut.wav", good.substr(0, 30)), 0);
    ASSERT_EQ(ts_file_write(dir + "/text.wav", "not a sound file, just some words in a row\n"), 0);
    ASSERT_EQ(ts_file_write(dir + "/tag55.wav", tag55), 0);
    ASSERT_EQ(ts_file_write(dir + "/stereo.wav", good), 0);
    ASSERT_EQ(ts_file_write(dir + "/nodata.wav", good.substr(0, 44)), 0);
    ASSERT_EQ(ts_file_write(dir + "/one.raw", "x"), 0);
    struct {
        const char *name;
        int raw;
        int channels;
        int channel;
        int result;
    } cases[] = {
        {"missing.wav", 0, 0, 0, -ENOENT}, {".", 0, 0, 0, -EISDIR},       {"empty.wav", 0, 0, 0, -ENODATA},
        {"cut.wav", 0, 0, 0, -EPROTO},     {"text.wav", 0, 0, 0, -EPROTO}, {"tag55.wav", 0, 0, 0, -ENOTSUP},
        {"stereo.wav", 0, 0, 2, -ERANGE},  {"nodata.wav", 0, 0, 0, -ENODATA}, {"one.raw", 1, 1, 0, -ENODATA},
        {"stereo.wav", 1, 2, 2, -ERANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        audio_file_request request{path.c_str(), c.raw, 48000, c.channels, c.channel};
        audio_file *f = reinterpret_cast<audio_file *>(&request); // must be cleared
        char why[256] = "unchanged";
        EXPECT_EQ(audio_file_open(&f, &request, why, sizeof why), c.result);
        EXPECT_EQ(f, nullptr);
        EXPECT_NE(std::string(why), "unchanged");
        EXPECT_NE(std::string(why), "");
    }
    EXPECT_EQ(audio_file_open(nullptr, nullptr, nullptr, 0), -EINVAL);
    audio_file *none = nullptr;
    EXPECT_EQ(audio_file_close(&none), 0);
    EXPECT_EQ(audio_file_close(nullptr), -EINVAL);
}

ltc_frame_info frame_facts(uint32_t timecode, uint32_t user_bits, int reverse, int drop_frame, int color_frame, int fps_code,
                           uint64_t start_pos, uint64_t end_pos, double end_edge)
{
    ltc_frame_info i;
    std::memset(&i, 0, sizeof i);
    i.timecode = timecode;
    i.user_bits = user_bits;
    i.reverse = (uint8_t)reverse;
    i.drop_frame = (uint8_t)drop_frame;
    i.color_frame = (uint8_t)color_frame;
    i.fps_code = (uint8_t)fps_code;
    i.start_pos = start_pos;
    i.end_pos = end_pos;
    i.end_edge = end_edge;
    return i;
}

// The line of one frame, in both forms, for the facts the decoder can give: a damaged digit shows as it arrived.
TEST(LtcDumpLine, PrintsEveryFact)
{
    struct {
        ltc_frame_info info;
        const char *text;
        const char *json;
    } cases[] = {
        {frame_facts(0x01020304u, 0x89ABCDEFu, 0, 0, 0, LTC_FPS_25, 1921, 3841, 3839.5),
         "01:02:03:04 1920 3839 0.079990 forward 89ABCDEF 25",
         "{\"timecode\":\"01:02:03:04\",\"drop_frame\":false,\"color_frame\":false,\"start\":1920,\"end\":3839,\"time\":0.079990,"
         "\"reverse\":false,\"user_bits\":\"89ABCDEF\",\"fps\":25}"},
        {frame_facts(0x0009592Au, 0, 1, 1, 1, LTC_FPS_29_97, 100000000001ull, 100000001602ull, 100000001600.5),
         "00:09:59;2A 100000000000 100000001600 2083333.366677 reverse 00000000 29.97",
         "{\"timecode\":\"00:09:59;2A\",\"drop_frame\":true,\"color_frame\":true,\"start\":100000000000,\"end\":100000001600,"
         "\"time\":2083333.366677,\"reverse\":true,\"user_bits\":\"00000000\",\"fps\":29.97}"},
        {frame_facts(0x23595923u, 0xFFFFFFFFu, 0, 0, 0, LTC_FPS_UNKNOWN, 1, 2001, 2000.0),
         "23:59:59:23 0 1999 0.041667 forward FFFFFFFF -",
         "{\"timecode\":\"23:59:59:23\",\"drop_frame\":false,\"color_frame\":false,\"start\":0,\"end\":1999,\"time\":0.041667,"
         "\"reverse\":false,\"user_bits\":\"FFFFFFFF\",\"fps\":null}"},
    };
    for (const auto &c : cases) {
        char line[LTC_DUMP_LINE_MAX];
        ASSERT_GT(ltc_dump_format_line(&c.info, 48000, LTC_DUMP_TEXT, line, sizeof line), 0);
        EXPECT_STREQ(line, c.text);
        ASSERT_GT(ltc_dump_format_line(&c.info, 48000, LTC_DUMP_JSON, line, sizeof line), 0);
        EXPECT_STREQ(line, c.json);
    }
    char small[8];
    EXPECT_EQ(ltc_dump_format_line(&cases[0].info, 48000, LTC_DUMP_TEXT, small, sizeof small), -EINVAL);
}

} // namespace
