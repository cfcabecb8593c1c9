// ambrel-ltcgen: writes SMPTE linear timecode as a WAV file, a raw file or a raw stream on standard output, or plays it through
// an ALSA device, time-of-day LTC locked to the system clock included.
#include "gen_out.h"
#include "log.h"
#include "ltc_gen.h"
#include "play_out.h"
#include "timecode.h"
#include "ambrel_version.h"
#include "tool_cli.h"
#include "zone.h"

#include <getopt.h>
#include <csignal>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>


namespace {

// Prefix of every message on standard error, and with AMBREL_BANNER_TAIL the text that --version
// prints and the first line of the play log.
const char program[] = "ambrel-ltcgen";

// Exit statuses.
constexpr int exit_done = 0;
constexpr int exit_failed = 1; // the output could not be written in full (or a signal stopped it)
constexpr int exit_usage = 2;  // a bad command line

// Printed as it stands on standard output by -h and --help; the limits it names are the ones
// parse_args and check_device_settings enforce.
const char usage_text[] =
    "Usage: ambrel-ltcgen --fps=RATE --start=HH:MM:SS:FF --duration=SECONDS --output=FILE [OPTIONS]\n"
    "       ambrel-ltcgen --fps=RATE --time-of-day --device=PCM [OPTIONS]\n"
    "       ambrel-ltcgen --fps=RATE --start=HH:MM:SS:FF [--duration=SECONDS] --device=PCM [OPTIONS]\n"
    "Writes SMPTE linear timecode (LTC) as 16-bit audio, or plays it through an ALSA device.\n"
    "\n"
    "  --fps=RATE        24, 25, 29.97 (drop-frame counting), 30, 23.976 or 29.97ndf (without drop-frame)\n"
    "  --start=TIMECODE  first frame, HH:MM:SS:FF (HH:MM:SS;FF is accepted at 29.97)\n"
    "  --duration=SECS   length in seconds, rounded up to whole frames (a device plays until stopped without it)\n"
    "  --output=FILE     FILE.wav (16-bit PCM WAV), FILE.raw (raw S16_LE) or - (raw S16_LE on standard output)\n"
    "  --device=PCM      play through the ALSA playback device PCM until a stop signal, instead of --output\n"
    "  --time-of-day     with --device: the time of day of the system clock, each frame's first edge leaving the\n"
    "                    output at the instant its label denotes, locked to the clock (instead of --start)\n"
    "  --zone=ZONE       the zone the labels read the time of day in: UTC (the default), localtime or a name such as\n"
    "                    Europe/Berlin\n"
    "  --offset=SECS     the labels run this many seconds ahead of the clock (negative: behind; default 0)\n"
    "  --output-delay-us=US  the converter's delay after the device's output position, 0 to 1000000 (default 0): the\n"
    "                    frames leave the device this much early\n"
    "  --period=FRAMES   with --device: frames a period, 16 to 16384 (default 256)\n"
    "  --buffer=FRAMES   with --device: frames of the buffer, at least two periods (default 2048)\n"
    "  --realtime-cpu=N  with --device: SCHED_FIFO priority 1 to 99 of the output thread\n"
    "  --cpu-affinity=N  with --device: the CPU the output thread runs on\n"
    "  --realtime-io     with --device: lock the program's memory against paging\n"
    "  --level=DBFS      peak level, -90 to 0 dBFS (default -6)\n"
    "  --rate=HZ         sample rate, 8000 to 384000 (default 48000)\n"
    "  --channels=N      channel count, 1 to 64 (default 1); the other channels are silent\n"
    "  --channel=K       channel that carries the LTC, counted from 0 (default 0)\n"
    "  --user-bits=HEX   the eight user-bit groups as up to 8 hex digits, group 8 first (default 0)\n"
    "  --rise-time=US    10%-90% rise time of every edge in microseconds, 0 to 100 (default 25); 0 gives square edges\n"
    "  --realtime        write no faster than real time (for a pipe into a player)\n"
    "  -h, --help        show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "Examples: ambrel-ltcgen --fps=25 --start=10:00:00:00 --duration=3600 --output=test.wav\n"
    "          ambrel-ltcgen --fps=25 --time-of-day --zone=Europe/Berlin --device=hw:1,0\n"
    "\n"
    "Exit status: 0 when the output was written in full (a device: played until stopped or to its end), 1 when\n"
    "writing failed or a signal stopped it (an incomplete file is removed), 2 on a bad command line.\n";

// Codes start at 256 so that none can equal 'h', ':' or '?', the values getopt_long returns for
// the short option and for its errors.
enum option_code {
    opt_fps = 256,
    opt_start,
    opt_duration,
    opt_output,
    opt_level,
    opt_rate,
    opt_channels,
    opt_channel,
    opt_user_bits,
    opt_rise_time,
    opt_realtime,
    opt_version,
    opt_device,
    opt_time_of_day,
    opt_zone,
    opt_offset,
    opt_output_delay,
    opt_period,
    opt_buffer,
    opt_realtime_cpu,
    opt_cpu_affinity,
    opt_realtime_io,
};

// getopt_long stops at the all-null entry; each other entry returns its option_code, and --help
// returns 'h' so that it shares a case with -h.
const option long_options[] = {
    {"fps", required_argument, nullptr, opt_fps},
    {"start", required_argument, nullptr, opt_start},
    {"duration", required_argument, nullptr, opt_duration},
    {"output", required_argument, nullptr, opt_output},
    {"level", required_argument, nullptr, opt_level},
    {"rate", required_argument, nullptr, opt_rate},
    {"channels", required_argument, nullptr, opt_channels},
    {"channel", required_argument, nullptr, opt_channel},
    {"user-bits", required_argument, nullptr, opt_user_bits},
    {"rise-time", required_argument, nullptr, opt_rise_time},
    {"realtime", no_argument, nullptr, opt_realtime},
    {"device", required_argument, nullptr, opt_device},
    {"time-of-day", no_argument, nullptr, opt_time_of_day},
    {"zone", required_argument, nullptr, opt_zone},
    {"offset", required_argument, nullptr, opt_offset},
    {"output-delay-us", required_argument, nullptr, opt_output_delay},
    {"period", required_argument, nullptr, opt_period},
    {"buffer", required_argument, nullptr, opt_buffer},
    {"realtime-cpu", required_argument, nullptr, opt_realtime_cpu},
    {"cpu-affinity", required_argument, nullptr, opt_cpu_affinity},
    {"realtime-io", no_argument, nullptr, opt_realtime_io},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Longest --duration: about 115 days, far beyond any use, and small enough for exact sample arithmetic in doubles.
constexpr double duration_max = 1e7;

// The defaults here also act as markers: check_device_settings takes a period of 256, a buffer of
// 2048, a priority of 0, an affinity of -1 and an offset of 0 to mean "not given", so changing a
// default means changing that check too.
struct settings {
    unsigned fps_code = TIMECODE_RATE_UNKNOWN; // --fps as a rate code of timecode.h
    // Non-null once --start was seen; it is quoted back in messages and forbids --start with
    // --time-of-day. With --time-of-day, start stays 0.
    const char *start_text = nullptr;
    uint32_t start = 0;
    // True when --start used ';' before the frames field, which parse_args allows only with
    // --fps=29.97.
    bool start_semicolon = false;
    // 0 means not given: generate needs it, while a device then plays until stopped.
    double duration = 0;
    const char *output = nullptr;
    double level = -6.0;
    int rate = 48000;
    int channels = 1;
    // Checked against channels only after all options are read, since --channel may come before
    // --channels.
    int channel = 0;
    uint32_t user_bits = 0;
    double rise_us = 25.0;
    bool realtime = false;
    const char *device = nullptr;
    bool time_of_day = false;
    const char *zone = nullptr;
    double offset_s = 0;
    int output_delay_us = 0;
    int period = 256;
    int buffer = 2048;
    int realtime_cpu = 0;
    int cpu_affinity = -1;
    bool realtime_io = false;
};

// The number of the last stop signal, 0 while none came; generate polls it between blocks and play
// hands its address to play_run.
volatile sig_atomic_t stop_signal = 0;

// Only stores the number, which is all a handler may safely do here; the loops that read
// stop_signal do the stopping.
void on_stop_signal(int sig)
{
    stop_signal = sig;
}

// Stop signals cut a blocked write or wait short (no restart) and are then seen by the loop; a closed pipe and a file size limit
// become write errors with a message rather than a silent death.
void install_signals()
{
    // Value-initialization leaves sa_flags at 0, so SA_RESTART is absent and a blocked write
    // returns EINTR.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // A failed sigaction is reported but not fatal: that signal then keeps its default action and
    // ends the program without cleanup.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0)
            std::fprintf(stderr, "%s: sigaction(%d) failed: %s\n", program, sig, std::strerror(errno));
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// True and *out set only when the whole text is a finite number within [lo, hi]; on any failure
// *out is left as it was, so the default stays. For example "1.5s" fails at the trailing 's', and
// "1e999" fails through ERANGE.
bool parse_double(const char *text, double lo, double hi, double *out)
{
    // strtod converts nothing from an empty text and leaves end at its terminator, so without this
    // test an empty value would pass as 0.
    if (*text == '\0')
        return false;
    char *end = nullptr;
    // Cleared first so that only an ERANGE from this call is seen.
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "HH:MM:SS:FF" or "HH:MM:SS;FF", two digits a field, into a BCD word.
bool parse_timecode(const char *text, uint32_t *word, bool *semicolon)
{
    // Eleven characters: four two-digit fields and three separators.
    if (std::strlen(text) != 11)
        return false;
    uint32_t w = 0;
    for (int field = 0; field < 4; field++) {
        // Each field starts three characters after the one before; the third character of the last
        // field is the terminator, which is never tested.
        const char *p = text + 3 * field;
        if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
            return false;
        // Two digits make one BCD byte, hours first: "10:20:30:04" gives 0x10203004. The digits
        // are not checked against field limits here; timecode_problem in parse_args does that once
        // --fps is known.
        w = (w << 8) | static_cast<uint32_t>((p[0] - '0') << 4 | (p[1] - '0'));
        // Only the separator after the seconds, text[8], may be ';'.
        if (field < 3 && p[2] != ':' && !(field == 2 && p[2] == ';'))
            return false;
    }
    *word = w;
    *semicolon = text[8] == ';';
    return true;
}

// Accepts an optional 0x or 0X, then 1 to 8 hex digits. The strspn test rules out signs, spaces
// and other characters that strtoul would accept or skip, and 8 digits always fit 32 bits, so
// strtoul cannot overflow: "0x1A" gives 0x1A, while "0x" alone is rejected.
bool parse_user_bits(const char *text, uint32_t *out)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    const size_t n = std::strlen(text);
    if (n == 0 || n > 8 || std::strspn(text, "0123456789abcdefABCDEF") != n)
        return false;
    *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

// The settings that belong to a device, or to time of day, in the right company. 0, or the exit status to end with.
int check_device_settings(const settings *s)
{
    // Since "given" is judged by the defaults, an explicit --period=256 or --buffer=2048 without
    // --device passes unnoticed.
    const bool device_only = s->period != 256 || s->buffer != 2048 || s->realtime_cpu != 0 || s->cpu_affinity >= 0 ||
                             s->realtime_io;
    // Likewise, an explicit --offset=0 counts as no offset.
    const bool tod_only = s->zone != nullptr || s->offset_s != 0;
    if (s->device == nullptr) {
        if (s->time_of_day || device_only)
            return tool_usage_error(program, exit_usage, "--time-of-day, --period, --buffer and the real-time options need --device");
        if (tod_only)
            return tool_usage_error(program, exit_usage, "--zone and --offset need --time-of-day");
        return 0;
    }
    // From here on a device is given.
    if (s->output != nullptr)
        return tool_usage_error(program, exit_usage, "--device and --output exclude each other");
    if (s->realtime)
        return tool_usage_error(program, exit_usage, "--realtime is for --output: a device keeps its own pace");
    // --buffer alone accepts 32, so with a larger period this test is what enforces two periods:
    // --period=1024 needs --buffer of at least 2048.
    if (s->buffer < 2 * s->period)
        return tool_usage_error(program, exit_usage, "--buffer=%d must hold at least two periods of --period=%d", s->buffer, s->period);
    // duration > 0 is the sign that --duration was given, since parse_args accepts only values
    // above 0.
    if (s->time_of_day && (s->start_text != nullptr || s->duration > 0))
        return tool_usage_error(program, exit_usage, "--time-of-day takes its labels from the clock and runs until stopped: no --start or --duration");
    if (!s->time_of_day && tod_only)
        return tool_usage_error(program, exit_usage, "--zone and --offset need --time-of-day");
    return 0;
}

// 0 to go on, or the exit status to end with (*done set after --help and --version).
int parse_args(int argc, char **argv, settings *s, bool *done)
{
    *done = false;
    // opterr = 0 silences getopt's own messages, and the leading ':' of the option string makes a
    // missing value return ':' instead of '?', so both cases get the program's own wording.
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
        switch (code) {
        case opt_fps:
            // Stays TIMECODE_RATE_UNKNOWN on a bad name, which ends parsing at once; a missing
            // --fps is caught after the loop.
            s->fps_code = timecode_rate_from_name(optarg, std::strlen(optarg));
            if (s->fps_code == TIMECODE_RATE_UNKNOWN)
                return tool_usage_error(program, exit_usage, "--fps takes 24, 25, 29.97, 30, 23.976 or 29.97ndf, not '%s'", optarg);
            break;
        case opt_start:
            s->start_text = optarg;
            // Only the form is checked here; whether the label exists at the rate waits for the
            // end, because --fps may come later.
            if (!parse_timecode(optarg, &s->start, &s->start_semicolon))
                return tool_usage_error(program, exit_usage, "--start takes a timecode HH:MM:SS:FF (HH:MM:SS;FF for drop-frame), not '%s'", optarg);
            break;
        case opt_duration:
            // parse_double accepts 0, and the second test rejects it, so the accepted range is
            // above 0 and up to duration_max.
            if (!parse_double(optarg, 0.0, duration_max, &s->duration) || s->duration <= 0)
                return tool_usage_error(program, exit_usage, "--duration takes a number of seconds above 0 and up to %.0f, not '%s'", duration_max, optarg);
            break;
        case opt_output:
            s->output = optarg;
            break;
        case opt_level:
            if (!parse_double(optarg, -90.0, 0.0, &s->level))
                return tool_usage_error(program, exit_usage, "--level takes a peak level from -90 to 0 dBFS, not '%s'", optarg);
            break;
        case opt_rate:
            if (!tool_parse_int(optarg, 8000, 384000, &s->rate))
                return tool_usage_error(program, exit_usage, "--rate takes a sample rate from 8000 to 384000 Hz, not '%s'", optarg);
            break;
        case opt_channels:
            if (!tool_parse_int(optarg, 1, 64, &s->channels))
                return tool_usage_error(program, exit_usage, "--channels takes a channel count from 1 to 64, not '%s'", optarg);
            break;
        case opt_channel:
            if (!tool_parse_int(optarg, 0, 63, &s->channel))
                return tool_usage_error(program, exit_usage, "--channel takes a channel number from 0 to 63, not '%s'", optarg);
            break;
        case opt_user_bits:
            if (!parse_user_bits(optarg, &s->user_bits))
                return tool_usage_error(program, exit_usage, "--user-bits takes up to 8 hexadecimal digits, not '%s'", optarg);
            break;
        case opt_rise_time:
            if (!parse_double(optarg, 0.0, LTC_GEN_RISE_US_MAX, &s->rise_us))
                return tool_usage_error(program, exit_usage, "--rise-time takes microseconds from 0 to %.0f, not '%s'", LTC_GEN_RISE_US_MAX, optarg);
            break;
        case opt_realtime:
            s->realtime = true;
            break;
        case opt_device:
            s->device = optarg;
            break;
        case opt_time_of_day:
            s->time_of_day = true;
            break;
        case opt_zone:
            // Only an empty value is refused here; play refuses a name that zone_load cannot use.
            if (*optarg == '\0')
                return tool_usage_error(program, exit_usage, "--zone takes UTC, localtime or a zone name such as Europe/Berlin");
            s->zone = optarg;
            break;
        case opt_offset:
            if (!parse_double(optarg, -86400.0, 86400.0, &s->offset_s))
                return tool_usage_error(program, exit_usage, "--offset takes seconds from -86400 to 86400, not '%s'", optarg);
            break;
        case opt_output_delay:
            if (!tool_parse_int(optarg, 0, 1000000, &s->output_delay_us))
                return tool_usage_error(program, exit_usage, "--output-delay-us takes microseconds from 0 to 1000000, not '%s'", optarg);
            break;
        case opt_period:
            if (!tool_parse_int(optarg, 16, 16384, &s->period))
                return tool_usage_error(program, exit_usage, "--period takes frames from 16 to 16384, not '%s'", optarg);
            break;
        case opt_buffer:
            // The lower limit 32 is two periods of the smallest period, 16.
            if (!tool_parse_int(optarg, 32, 1048576, &s->buffer))
                return tool_usage_error(program, exit_usage, "--buffer takes frames from 32 to 1048576, not '%s'", optarg);
            break;
        case opt_realtime_cpu:
            if (!tool_parse_int(optarg, 1, 99, &s->realtime_cpu))
                return tool_usage_error(program, exit_usage, "--realtime-cpu takes a priority from 1 to 99, not '%s'", optarg);
            break;
        case opt_cpu_affinity:
            if (!tool_parse_int(optarg, 0, 4095, &s->cpu_affinity))
                return tool_usage_error(program, exit_usage, "--cpu-affinity takes a CPU number from 0, not '%s'", optarg);
            break;
        case opt_realtime_io:
            s->realtime_io = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            *done = true;
            return exit_done;
        case opt_version:
            std::printf("%s-%s\n", program, AMBREL_BANNER_TAIL);
            *done = true;
            return exit_done;
        // argv[optind - 1] is the option that lacked its value.
        case ':':
            return tool_usage_error(program, exit_usage, "option %s needs a value", argv[optind - 1]);
        default:
            return tool_usage_error(program, exit_usage, "unknown option '%s'", argv[optind - 1]);
        }
    }
    // Anything left over is a plain argument, which this program never takes.
    if (optind < argc)
        return tool_usage_error(program, exit_usage, "unexpected argument '%s' (every setting is an option, such as --output=FILE)", argv[optind]);
    // --fps is required first because the --start and drop-frame checks below depend on the rate
    // code.
    if (s->fps_code == TIMECODE_RATE_UNKNOWN)
        return tool_usage_error(program, exit_usage, "--fps is missing");
    if (int status = check_device_settings(s))
        return status;
    if (s->start_text == nullptr && !s->time_of_day)
        return tool_usage_error(program, exit_usage, "--start is missing");
    if (s->duration <= 0 && s->device == nullptr)
        return tool_usage_error(program, exit_usage, "--duration is missing");
    if (s->output == nullptr && s->device == nullptr)
        return tool_usage_error(program, exit_usage, "--output is missing");
    // A ';' at 23.976, 25 or 29.97ndf would suggest drop-frame counting where none runs.
    if (s->start_semicolon && s->fps_code != TIMECODE_RATE_29_97)
        return tool_usage_error(program, exit_usage, "--start=%s marks drop-frame counting, which runs at --fps=29.97 only", s->start_text);
    // Also applied under --time-of-day, where start is still 0.
    if (const char *problem = timecode_problem(s->start, s->fps_code))
        return tool_usage_error(program, exit_usage, "--start=%s is no timecode at --fps=%s: %s", s->start_text,
                                timecode_rate_name(s->fps_code), problem);
    if (s->channel >= s->channels)
        return tool_usage_error(program, exit_usage, "--channel=%d is beyond the %d channel%s of --channels (channels count from 0)", s->channel, s->channels,
                           s->channels == 1 ? "" : "s");
    return 0;
}

// Plays through the device until a stop signal (or, from --start, to the end of --duration). The lines of the run go to the
// log on standard error.
int play(const settings &s)
{
    // Fields not set below stay zero, among them frames in time-of-day mode.
    play_request rq{};
    rq.device = s.device;
    rq.rate = s.rate;
    rq.channels = s.channels;
    rq.channel = s.channel;
    rq.period = (unsigned)s.period;
    rq.buffer = (unsigned)s.buffer;
    // The label count, 24, 25 or 30, drives counting; drop_frame marks only the 29.97 code, so
    // 29.97ndf counts 30 labels without drops.
    rq.fps = timecode_labels_per_second(s.fps_code);
    rq.drop_frame = s.fps_code == TIMECODE_RATE_29_97;
    rq.start = s.start;
    rq.user_bits = s.user_bits;
    rq.level_dbfs = s.level;
    rq.rise_us = s.rise_us;
    rq.realtime_priority = s.realtime_cpu;
    rq.cpu = s.cpu_affinity;
    rq.lock_memory = s.realtime_io;
    rq.stop = &stop_signal;
    if (!s.time_of_day) {
        int num = 0, den = 1;
        timecode_rate_fraction(s.fps_code, &num, &den);
        // Whole frames, rounded up; the 1e-9 keeps an exact multiple from gaining a frame through
        // rounding error. 0.5 s at 30000/1001 gives 14.985, so 15 frames; 0 frames means play
        // until stopped.
        rq.frames = s.duration > 0 ? static_cast<uint64_t>(std::ceil(s.duration * num / den - 1e-9)) : 0;
    }
    zone_rules *zone = nullptr;
    // The zone is loaded only for time of day, and without --zone it is UTC; a failure ends with
    // the command-line status before any device is opened.
    if (s.time_of_day && zone_load(&zone, s.zone ? s.zone : "UTC", nullptr) < 0) {
        std::fprintf(stderr, "%s: --zone=%s cannot be used\n", program, s.zone ? s.zone : "UTC");
        return exit_usage;
    }
    rq.time_of_day = s.time_of_day ? 1 : 0;
    // The offset and output delay are handed over in nanoseconds: --offset=1.5 gives 1500000000
    // and --output-delay-us=250 gives 250000.
    rq.tod = tod_settings{s.fps_code, zone, std::llround(s.offset_s * 1e9), (int64_t)s.output_delay_us * 1000, s.rate,
                          s.user_bits, s.level, s.rise_us};
    // Installed only now, so a stop signal that arrives during the checks and the zone load ends
    // the program by its default action.
    install_signals();
    log_start(nullptr, 0);
    log_print(0, "%s-%s", program, AMBREL_BANNER_TAIL);
    if (s.time_of_day)
        log_print(0, "time of day in %s, %s fps, labels %+.3f s ahead of the clock, output delay %d us", s.zone ? s.zone : "UTC",
                  timecode_rate_name(s.fps_code), s.offset_s, s.output_delay_us);
    // A negative result means the device refused its settings and gives status 2; any other
    // result, a stop by signal included, gives 0.
    const int r = play_run(&rq);
    if (r < 0)
        log_print(1, "the device output refused its settings (%s)", std::strerror(-r));
    else if (stop_signal != 0)
        log_print(0, "stopped by signal %d", static_cast<int>(stop_signal));
    log_stop();
    zone_destroy(&zone);
    return r < 0 ? exit_usage : exit_done;
}

int generate(const settings &s)
{
    // Left uninitialized because ltc_gen_init clears and fills it, and on failure it is not used.
    ltc_gen g;
    int num = 0, den = 1;
    const int drop_frame = s.fps_code == TIMECODE_RATE_29_97;
    if (timecode_rate_fraction(s.fps_code, &num, &den) != 0 ||
        ltc_gen_init(&g, s.rate, timecode_labels_per_second(s.fps_code), drop_frame, s.start, s.user_bits, s.level,
                     s.rise_us) != 0) {
        std::fprintf(stderr, "%s: ltc_gen_init refused the settings\n", program);
        return exit_usage;
    }
    const double frame_rate = static_cast<double>(num) / den;
    // 23.976 and 29.97ndf count 24 and 30 labels a second at 1000/1001 of their speed: the cells are that much longer.
    g.half_cell = s.rate / (160.0 * frame_rate);
    // Whole frames: a duration that ends inside a frame takes the whole of it.
    const uint64_t frames = static_cast<uint64_t>(std::ceil(s.duration * frame_rate - 1e-9));
    // The total includes the closing edge after the last frame; the WAV header announces exactly
    // this many frames, and gen_out_close treats fewer as incomplete.
    const uint64_t total = ltc_gen_samples_for(&g, frames);
    // Used only in messages.
    const char *name = std::strcmp(s.output, "-") == 0 ? "standard output" : s.output;

    install_signals();
    char why[256];
    gen_out *out = nullptr;
    gen_out_request request{s.output, s.rate, s.channels, total, s.realtime ? 1 : 0};
    int rc = gen_out_open(&out, &request, why, sizeof why);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, why);
        // A bad request, a terminal on standard output or a WAV file too large are command-line
        // faults and give status 2; any other open failure gives 1.
        return rc == -EINVAL || rc == -ENOTTY || rc == -EFBIG ? exit_usage : exit_failed;
    }
    // Blocks of 10 ms: small enough for smooth real-time pacing, large enough for efficient writes.
    const size_t block = static_cast<size_t>(s.rate / 100);
    // Zeroed once: ltc_gen_render writes only one slot of each frame, so the other channels keep
    // their zeros through every block.
    std::vector<int16_t> buf(block * static_cast<size_t>(s.channels), 0);
    uint64_t done = 0;
    while (done < total && rc == 0) {
        // Polled once per block, so a stop takes effect within about 10 ms of output, or as soon
        // as a blocked write returns.
        if (stop_signal != 0) {
            rc = -EINTR;
            break;
        }
        // Only the last block may be shorter than block.
        const size_t n = total - done < block ? static_cast<size_t>(total - done) : block;
        // Starting at the LTC channel's slot with a stride of the channel count fills one sample
        // of each interleaved frame.
        ltc_gen_render(&g, buf.data() + s.channel, n, static_cast<size_t>(s.channels));
        // A signal other than a stop request (none is caught, but a stopped and continued process may see one) only retries.
        do
            rc = gen_out_write(out, buf.data(), n, why, sizeof why);
        while (rc == -EINTR && stop_signal == 0);
        // done counts only frames written in full, which is what the stop message and the
        // completeness at close rely on.
        if (rc == 0)
            done += n;
    }
    // After the retry loop, -EINTR remains only when a stop signal came, either through the break
    // above or through an interrupted write.
    if (rc == -EINTR)
        std::fprintf(stderr, "%s: %s: stopped by signal %d after %.3f of %.3f seconds\n", program, name,
                     static_cast<int>(stop_signal),
                     static_cast<double>(done) / s.rate, static_cast<double>(total) / s.rate);
    else if (rc != 0)
        std::fprintf(stderr, "%s: writing %s failed: %s\n", program, name, why);
    // The file is complete only when no error occurred; otherwise gen_out_close removes a regular
    // file and returns -EIO, so a failed run prints a second message about the file and exits 1
    // here.
    const int close_rc = gen_out_close(&out, rc == 0, why, sizeof why);
    if (close_rc != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, why);
        return exit_failed;
    }
    // Reached only when the close succeeded, which on a failed write cannot happen, so this is 0
    // in practice.
    return rc == 0 ? exit_done : exit_failed;
}

} // namespace

int main(int argc, char **argv)
{
    settings s;
    bool done = false;
    int status = parse_args(argc, argv, &s, &done);
    // Help and version text sits in stdout's buffer; flushing here turns a failed write, such as
    // to a closed pipe, into status 1 and a message instead of silent loss.
    if (done && std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: writing to standard output failed: %s\n", program, std::strerror(errno));
        return exit_failed;
    }
    // status is 0 after --help and --version, so done alone ends the program.
    if (status != 0 || done)
        return status;
    // check_device_settings has already made --device and --output exclude each other, so exactly
    // one of the two paths applies.
    return s.device != nullptr ? play(s) : generate(s);
}
