// ambrel-ltcdump: decodes the LTC of one channel of an audio file and prints one line per frame.
#include "audio_file.h"
#include "ltc_dump.h"
#include "ambrel_version.h"
#include "tool_cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// Prefixes every message the tool writes to standard error, and the version line.
const char program[] = "ambrel-ltcdump";

// Exit statuses.
constexpr int exit_frames = 0;   // at least one frame decoded
// Kept apart from exit_error so a script can tell input without timecode from a failure; dump
// picks it only after a clean read and write.
constexpr int exit_no_frame = 1; // the input was read to its end without a frame
constexpr int exit_error = 2;    // bad usage, unreadable input or a failed write

const char usage_text[] =
    "Usage: ambrel-ltcdump [OPTIONS] FILE\n"
    "Decodes SMPTE linear timecode (LTC) from one channel of an audio file and prints one line per frame.\n"
    "\n"
    "FILE is a WAV file (8 to 32-bit integer or float samples, any rate and channel count; other formats that\n"
    "libsndfile reads work too). A name ending in .raw, or - for standard input, is raw signed 16-bit\n"
    "little-endian interleaved audio.\n"
    "\n"
    "  --channel=N    channel that carries the LTC, counted from 0 (default 0)\n"
    "  --json         print one JSON object per frame instead of a text line\n"
    "  --rate=HZ      sample rate of raw input (default 48000)\n"
    "  --channels=N   channel count of raw input (default 1)\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Each text line reads: TIMECODE START END TIME DIRECTION USER_BITS FPS\n"
    "  TIMECODE   HH:MM:SS:FF, or HH:MM:SS;FF when the drop-frame flag is set\n"
    "  START END  the frame's first and last sample, counted from 0 in the file's sample frames\n"
    "  TIME       seconds from the start of the file to the frame's end\n"
    "  DIRECTION  forward or reverse\n"
    "  USER_BITS  the eight user-bit groups as 8 hex digits, group 8 first\n"
    "  FPS        24, 25, 29.97 or 30 as the decoder recognised it, - while it cannot tell\n"
    "\n"
    "Exit status: 0 when frames were decoded, 1 when the input held no LTC frame, 2 on an error.\n";

// Long-only options get codes from 256 up, beyond any character value, so they never collide with
// the 'h' that -h and --help return or with the ':' and '?' that getopt_long returns for errors.
enum option_code { opt_channel = 256, opt_json, opt_rate, opt_channels, opt_version };

const option long_options[] = {
    {"channel", required_argument, nullptr, opt_channel}, {"json", no_argument, nullptr, opt_json},
    {"rate", required_argument, nullptr, opt_rate},       {"channels", required_argument, nullptr, opt_channels},
    {"help", no_argument, nullptr, 'h'},                  {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The values start at the defaults the usage text names; rate_given and channels_given record
// whether --rate or --channels appeared, which the values alone cannot show when the user repeats
// a default such as --rate=48000.
struct settings {
    int channel = 0;
    bool json = false;
    int rate = 48000;
    int channels = 1;
    bool rate_given = false;
    bool channels_given = false;
    const char *path = nullptr;
};

// 0 to go on, or the exit status to end with.
int parse_args(int argc, char **argv, settings *s, bool *done)
{
    *done = false;
    // With opterr cleared and the option string starting with ':', getopt_long prints nothing
    // itself and returns ':' for a missing value and '?' for an unknown option, so each gets its
    // own message below.
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
        switch (code) {
        case opt_channel:
            // Only fixed ranges are checked here; whether the channel exists is known later, from
            // --channels for raw input or from the file's header.
            if (!tool_parse_int(optarg, 0, 1023, &s->channel))
                return tool_usage_error(program, exit_error, "--channel takes a channel number from 0 to 1023, not '%s'", optarg);
            break;
        case opt_json:
            s->json = true;
            break;
        case opt_rate:
            if (!tool_parse_int(optarg, 1, 10000000, &s->rate))
                return tool_usage_error(program, exit_error, "--rate takes a sample rate in Hz from 1 to 10000000, not '%s'", optarg);
            s->rate_given = true;
            break;
        case opt_channels:
            if (!tool_parse_int(optarg, 1, 1024, &s->channels))
                return tool_usage_error(program, exit_error, "--channels takes a channel count from 1 to 1024, not '%s'", optarg);
            s->channels_given = true;
            break;
        // Help and version set done with status 0, so main stops without reading any input and
        // only checks that standard output took the text.
        case 'h':
            std::fputs(usage_text, stdout);
            *done = true;
            return exit_frames;
        case opt_version:
            std::printf("%s-%s\n", program, AMBREL_BANNER_TAIL);
            *done = true;
            return exit_frames;
        case ':':
            return tool_usage_error(program, exit_error, "option %s needs a value", argv[optind - 1]);
        default:
            return tool_usage_error(program, exit_error, "unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind >= argc)
        return tool_usage_error(program, exit_error, "no input file given");
    if (optind + 1 < argc)
        return tool_usage_error(program, exit_error, "one input file only, but '%s' follows it", argv[optind + 1]);
    s->path = argv[optind];
    return 0;
}

// Reads the whole input through the decoder. The exit status.
int dump(const settings &s)
{
    // Raw or not is decided from the name alone, before anything is opened.
    const bool raw = audio_file_is_raw_name(s.path);
    const char *name = std::strcmp(s.path, "-") == 0 ? "standard input" : s.path;
    // Refused rather than ignored, since a sound file takes its rate and channel count from its
    // header; --channel alone stays allowed and audio_file_open checks it against the header.
    if (!raw && (s.rate_given || s.channels_given))
        return tool_usage_error(program, exit_error, "--rate and --channels describe raw input; %s is read as a sound file with its own header "
                           "(name it .raw to read it raw)",
                           name);
    // For raw input the channel count is known before opening, so the check happens here with a
    // message naming --channels: --channel=2 with --channels=2 fails, the channels being 0 and 1.
    if (raw && s.channel >= s.channels)
        return tool_usage_error(program, exit_error, "--channel=%d is beyond the %d channel%s of raw input (see --channels; channels count from 0)", s.channel,
                           s.channels, s.channels == 1 ? "" : "s");
    // Set before anything is written to standard output, as setvbuf requires.
    if (std::strcmp(s.path, "-") == 0)
        setvbuf(stdout, nullptr, _IOLBF, 0); // lines of a live stream appear as they are decoded

    audio_file_request request{s.path, raw, s.rate, s.channels, s.channel};
    char why[256];
    audio_file *in = nullptr;
    if (audio_file_open(&in, &request, why, sizeof why) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, why);
        return exit_error;
    }
    const audio_file_info *info = audio_file_get_info(in);
    // A warning such as a cut-short data chunk is reported, but reading goes on.
    if (info->warning[0] != '\0')
        std::fprintf(stderr, "%s: warning: %s: %s\n", program, name, info->warning);

    ltc_dump *d = nullptr;
    // The decoder runs at the rate in info: the --rate value for raw input, the header's rate for
    // a sound file.
    int rc = ltc_dump_create(&d, info->rate, s.json ? LTC_DUMP_JSON : LTC_DUMP_TEXT, stdout);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s: cannot decode at %d Hz: ltc_dump_create failed: %s\n", program, name, info->rate,
                     std::strerror(-rc));
        audio_file_close(&in);
        return exit_error;
    }
    int status = exit_frames;
    rc = ltc_dump_run(d, in, why, sizeof why);
    // A write error recorded by the dump comes first; fflush runs only after a clean run and
    // catches lines still held in stdout's buffer, whose failure the earlier fwrite calls could
    // not show.
    int write_errno = ltc_dump_write_error(d);
    if (rc == 0 && std::fflush(stdout) != 0)
        write_errno = errno;
    // Checked before rc because a failed write also makes ltc_dump_run return nonzero, and why
    // then holds no message for it.
    if (write_errno != 0) {
        std::fprintf(stderr, "%s: writing to standard output failed: %s\n", program, std::strerror(write_errno));
        status = exit_error;
    } else if (rc != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, why);
        status = exit_error;
    }
    const uint64_t samples = audio_file_samples_read(in);
    // This warning and the checks below apply only after a run without error.
    if (status == exit_frames && audio_file_trailing_bytes(in) != 0)
        std::fprintf(stderr, "%s: warning: %s: ignored %zu bytes at its end that make up no whole sample frame\n", program, name,
                     audio_file_trailing_bytes(in));
    // No samples at all is an error rather than status 1; it catches input that proves empty only
    // when read to its end, such as raw standard input, whose length is unknown when it is opened.
    if (status == exit_frames && samples == 0) {
        std::fprintf(stderr, "%s: %s: empty: it holds no samples\n", program, name);
        status = exit_error;
    } else if (status == exit_frames && ltc_dump_frames(d) == 0) {
        std::fprintf(stderr, "%s: %s: no LTC frame found in %llu samples of channel %d at %d Hz (%s)\n", program, name,
                     (unsigned long long)samples, s.channel, info->rate, info->format);
        status = exit_no_frame;
    }
    ltc_dump_destroy(&d);
    audio_file_close(&in);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    settings s;
    bool done = false;
    int status = parse_args(argc, argv, &s, &done);
    if (status != 0 || done) {
        // After help or version, a failed flush of that text turns status 0 into exit_error, since
        // the text never reached its reader.
        if (done && std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: writing to standard output failed: %s\n", program, std::strerror(errno));
            return exit_error;
        }
        return status;
    }
    return dump(s);
}
