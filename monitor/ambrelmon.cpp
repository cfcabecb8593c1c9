// ambrelmon: shows the newest timecode of the event channel and each new one as it arrives, or with --events one line per
// event with its facts, stamp and interval (or one JSON object with --json) and a line for each outage, until a signal stops
// it; follows the segment when the daemon replaces it.
#include "ambrel_version.h"
#include "ltc_client.h"
#include "ltc_events.h"
#include "status.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t broken_pipe_seen = 0;

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGALRM};

// Appends the decimal digits of value; safe inside a signal handler.
char *put_int(char *p, long value)
{
    if (value < 0) {
        *p++ = '-';
        value = -value;
    }
    char digits[24];
    int n = 0;
    do
        digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

char *put_text(char *p, const char *text)
{
    while (*text != '\0')
        *p++ = *text++;
    return p;
}

void sighandler(int sig)
{
    const int saved_errno = errno;
    stop_requested = 1;
    // When stderr is a pipe without a reader, our own message raises SIGPIPE again: report only the first one.
    if (sig == SIGPIPE) {
        if (broken_pipe_seen) {
            errno = saved_errno;
            return;
        }
        broken_pipe_seen = 1;
    }
    char line[80];
    char *p = put_text(line, "sighandler: [");
    p = put_int(p, getpid());
    p = put_text(p, "] catched ");
    p = put_int(p, sig);
    *p++ = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(p - line));
    (void)ignored;
    errno = saved_errno;
}

// Installs the handler (persistent, restarting interrupted calls) and unblocks the signals it serves.
void install_handlers()
{
    struct sigaction sa{};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : handled_signals) {
        if (sigaction(sig, &sa, nullptr) != 0)
            std::fprintf(stderr, "sigaction(%d) failed: errno %d\n", sig, errno);
        sigaddset(&set, sig);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

struct settings {
    bool events = false;  // one line per event on stdout instead of the overwritten display on stderr
    bool status = false;  // the daemon's health record, a screen a second
    bool json = false;    // with events or status: one JSON object per line
    bool help = false;
    bool version = false;
    const char *path = nullptr;
    const char *unknown = nullptr; // the first option that is none of ours
    int paths = 0;
};

const char usage_text[] =
    "Usage:\n"
    "    ambrelmon [--events [--json]] PATH\n"
    "    ambrelmon --status [--json] PATH\n"
    "    ambrelmon --help | --version\n"
    "Shows the LTC timecode that ambreld publishes in the shared segment named by PATH, the path of the daemon's\n"
    "--share option (the service's is /run/ambrel/ltc): the newest timecode once, then each new one as it arrives,\n"
    "until a signal stops it.\n"
    "    --events     one line per event on standard output: timecode, rate, drop-frame, direction, stamp,\n"
    "                 interval since the previous event and its deviation from nominal; and a line for each\n"
    "                 outage (a gap of more than 100 ms between events): how long it lasted and the frames it missed\n"
    "    --status     the daemon's health record, one screen refreshed every second: timecode, rate, lock, level\n"
    "                 meter, signal-to-noise, speeds, jitter, frames decoded and missed, failures, user bits\n"
    "    --json       with --events: one JSON object per event or outage a line; with --status: one a second\n"
    "    --help       show this text\n"
    "    --version    show the version\n";

// Options and the one path. Any shape is stored; main judges it.
void parse(int argc, char **argv, settings *out)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0)
            out->events = true;
        else if (std::strcmp(argv[i], "--json") == 0)
            out->json = true;
        else if (std::strcmp(argv[i], "--status") == 0)
            out->status = true;
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            out->help = true;
        else if (std::strcmp(argv[i], "--version") == 0)
            out->version = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0' && out->unknown == nullptr)
            out->unknown = argv[i];
        else if (out->paths++ == 0)
            out->path = argv[i];
    }
}

// The daemon counts LTC as lost after this long without a frame; a longer gap between two events is an outage.
constexpr int64_t outage_ns = 100000000;

// What tells one event from the one before it: the interval between their raw stamps when they are consecutive pushes
// with stamps whose difference is an interval.
struct gap {
    bool known = false;
    int64_t ns = 0;
    bool have_nominal = false;
    double nominal_us = 0; // the frame period at the newer event's rate
};

gap gap_between(const ltc_event &e, const ltc_event *previous, const ltc_client_facts &facts)
{
    gap g;
    if (previous != nullptr && previous->time_us != 0 &&
        LTC_EVENT_SEQ(&e) == static_cast<uint16_t>(LTC_EVENT_SEQ(previous) + 2) &&
        !__builtin_sub_overflow(e.mono_ns, previous->mono_ns, &g.ns) && g.ns > 0)
        g.known = true;
    if (facts.fps_num != 0) {
        g.have_nominal = true;
        g.nominal_us = 1e6 * facts.fps_den / facts.fps_num;
    }
    return g;
}

// The outage before an event, when the gap exceeds the daemon's limit: its length and the frames that did not come in it
// at the nominal rate (the periods it spans less the one that ended it; -1 when the rate is unknown).
bool outage_of(const gap &g, double *seconds, long *frames_missed)
{
    if (!g.known || g.ns <= outage_ns)
        return false;
    *seconds = static_cast<double>(g.ns) / 1e9;
    *frames_missed = -1;
    if (g.have_nominal) {
        const long periods = std::lround(static_cast<double>(g.ns) / 1000.0 / g.nominal_us);
        *frames_missed = periods > 1 ? periods - 1 : 0;
    }
    return true;
}

void print_outage(const settings &set, double seconds, long frames_missed, const char *resumed_at)
{
    if (set.json) {
        char count[24] = "null";
        if (frames_missed >= 0)
            std::snprintf(count, sizeof count, "%ld", frames_missed);
        std::printf("{\"type\":\"outage\",\"seconds\":%.6f,\"frames_missed\":%s,\"resumed_at\":\"%s\"}\n", seconds, count,
                    resumed_at);
    } else if (frames_missed >= 0) {
        std::printf("outage: no event for %.3f s (%ld frames missed); events resume at %s\n", seconds, frames_missed,
                    resumed_at);
    } else {
        std::printf("outage: no event for %.3f s (frames unknown: no rate); events resume at %s\n", seconds, resumed_at);
    }
}

// One event as a line: timecode, rate, drop-frame, direction, stamp ("invalid stamp" when it has no date), and the interval
// since the previous push with its deviation from the nominal frame period ("-" where there is no previous push, no rate,
// or stamps whose difference is no interval). An outage line comes before it when the gap says so. With --json the same
// facts as one object; the JSON has null where the text has "-" or "?".
void print_event_line(const settings &set, const ltc_event &e, const ltc_event *previous)
{
    ltc_client_facts facts;
    ltc_client_facts_of(&e, &facts);
    char tc[16];
    ltc_client_format(e.timecode, facts.drop_frame, tc, sizeof tc);
    const gap g = gap_between(e, previous, facts);
    double outage_s = 0;
    long frames_missed = 0;
    if (outage_of(g, &outage_s, &frames_missed))
        print_outage(set, outage_s, frames_missed, tc);
    char when[40];
    const bool dated = ltc_client_format_stamp(e.time_us, when, sizeof when) >= 0;
    // What is not known reads "?" (the rate) or "-" (the interval) in text, and null in JSON.
    char rate[16], interval[32], deviation[32];
    std::snprintf(rate, sizeof rate, "%s", set.json ? "null" : "?");
    std::snprintf(interval, sizeof interval, "%s", set.json ? "null" : "-");
    std::snprintf(deviation, sizeof deviation, "%s", interval);
    if (facts.fps_num != 0)
        std::snprintf(rate, sizeof rate, facts.fps_den == 1 ? "%.0f" : "%.2f", static_cast<double>(facts.fps_num) / facts.fps_den);
    if (g.known) {
        const double interval_us = static_cast<double>(g.ns) / 1000.0;
        std::snprintf(interval, sizeof interval, "%.0f", interval_us);
        if (g.have_nominal)
            std::snprintf(deviation, sizeof deviation, set.json ? "%.0f" : "%+.0f", interval_us - g.nominal_us);
    }
    if (set.json) {
        char stamp[48] = "null";
        if (dated)
            std::snprintf(stamp, sizeof stamp, "\"%s\"", when);
        auto flag = [&](int value) { return !facts.present ? "null" : value ? "true" : "false"; };
        std::printf("{\"type\":\"event\",\"timecode\":\"%s\",\"word\":\"%.8X\",\"fps\":%s,\"drop_frame\":%s,"
                    "\"color_frame\":%s,\"reverse\":%s,\"time_us\":%lld,\"mono_ns\":%lld,\"stamp\":%s,\"interval_us\":%s,"
                    "\"deviation_us\":%s}\n",
                    tc, e.timecode, rate, flag(facts.drop_frame), flag(facts.color_frame), flag(facts.reverse),
                    static_cast<long long>(e.time_us), static_cast<long long>(e.mono_ns), stamp, interval, deviation);
    } else {
        const char *drop = !facts.present ? "?" : facts.drop_frame ? "drop-frame" : "non-drop";
        const char *direction = !facts.present ? "?" : facts.reverse ? "reverse" : "forward";
        std::printf("%s  %s fps  %s  %s  %s  interval %s us  deviation %s us\n", tc, rate, drop, direction,
                    dated ? when : "invalid stamp", interval, deviation);
    }
    std::fflush(stdout);
}

// The first reading: the newest event's word and its age. The age is the difference of the stamps taken to 32 bits, as a
// signed number; the difference is taken without overflow whatever the stamp holds.
void print_last_line(const ltc_event &event)
{
    char when[40];
    if (event.time_us == 0)
        std::printf("Last ltc: %.8X (no frame yet)\n", event.timecode);
    else if (ltc_client_format_stamp(event.time_us, when, sizeof when) < 0)
        std::printf("Last ltc: %.8X (invalid stamp)\n", event.timecode);
    else
        std::printf("Last ltc: %.8X (%d us ago)\n", event.timecode,
                    static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(time_now_us()) -
                                                               static_cast<uint64_t>(event.time_us))));
    std::fflush(stdout);
}

// Why the segment of path cannot be mapped, and what to do, on stderr.
void report_map_failure(const char *path, int rc)
{
    if (rc == -ENOENT)
        std::fprintf(stderr,
                     "ambrelmon: %s does not exist. Give the path that ambreld's --share names (the service's is "
                     "/run/ambrel/ltc); to start before the daemon, create it first: touch %s\n",
                     path, path);
    else
        std::fprintf(stderr, "ambrelmon: cannot map the segment of %s: %s\n", path, ltc_client_strerror(rc));
}

} // namespace

int main(int argc, char **argv)
{
    install_handlers();
    static const char usage[] = "No arguments, please specify shared memory key\n";
    settings set;
    parse(argc, argv, &set);
    if (set.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (set.unknown != nullptr) {
        std::fprintf(stderr, "ambrelmon: unknown option %s; see ambrelmon --help\n", set.unknown);
        return 1;
    }
    if (set.version) {
        std::printf("ambrelmon-" AMBREL_BANNER_TAIL "\n");
        return 0;
    }
    if (set.json && !set.events && !set.status) {
        std::fputs("ambrelmon: --json goes with --events or --status; see ambrelmon --help\n", stderr);
        return 1;
    }
    if (set.events && set.status) {
        std::fputs("ambrelmon: --events and --status show different things; choose one (see ambrelmon --help)\n", stderr);
        return 1;
    }
    if (set.paths != 1) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (set.status)
        return status_run(set.path, set.json, &stop_requested);
    ltc_events *seg = nullptr;
    int rc = ltc_client_events_map(set.path, &seg);
    if (rc < 0) {
        report_map_failure(set.path, rc);
        return 1;
    }
    // With --json standard output holds JSON objects only.
    if (!set.json) {
        std::printf("ltc_client_events_map(%s)=%d\n", set.path, rc);
        std::fflush(stdout);
    }

    // The client library reads the stream from here on: each event once and in order, and the new segment after a
    // removal. It takes its place before the first reading, so that nothing pushed in between is missed.
    ltc_client *client = nullptr;
    if (ltc_client_adopt(set.path, seg, &client) != 0) {
        ltc_client_events_unmap(seg);
        return 0;
    }
    ltc_event event{};
    rc = ltc_client_events_wait(seg, &event, 0);
    if (rc != 0 && rc != -ETIMEDOUT) {
        ltc_client_close(&client);
        return 0;
    }
    if (!set.json)
        print_last_line(event);

    ltc_event previous = event;
    uint64_t reopened = 0;
    int reported = 0; // the failure last told on stderr with --events, until the next event
    while (stop_requested == 0) {
        rc = ltc_client_next(client, &event, 100000);
        ltc_client_stats stats{};
        ltc_client_stats_of(client, &stats);
        if (stats.reopened != reopened) {
            reopened = stats.reopened;
            std::fprintf(stderr, "ambrelmon: the segment of %s was removed; mapped the new one\n", set.path);
        }
        if (rc == -EINTR)
            continue;
        if (rc == 0) {
            if (set.events) {
                print_event_line(set, event, &previous);
            } else {
                // Show the newest: take what else has come, a ring's worth at most.
                for (int more = 0; more < 128 && stop_requested == 0 && ltc_client_next(client, &event, 0) == 0; ++more)
                    ;
                std::fprintf(stderr, "%.8X\r", event.timecode);
            }
            previous = event;
            reported = 0;
            continue;
        }
        if (!set.events) {
            std::fputs("--------\r", stderr);
        } else if (rc != -ETIMEDOUT && rc != reported) {
            // A damaged or jammed segment is told once, not at every wait, until events come again.
            std::fprintf(stderr, "ambrelmon: %s\n", ltc_client_strerror(rc));
            reported = rc;
        }
        if (rc != -ETIMEDOUT) {
            // A wait that fails at once must not turn the loop into a busy one.
            timespec pause{0, 100000000};
            nanosleep(&pause, nullptr);
        }
    }
    ltc_client_close(&client);
    return 0;
}
