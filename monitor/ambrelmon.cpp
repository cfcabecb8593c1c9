// ambrelmon: shows the newest timecode of the event channel and each new one as it arrives, or with --events one line per
// event with its facts, stamp and interval, until a signal stops it; follows the segment when the daemon replaces it.
#include "ambrel_version.h"
#include "ltc_client.h"
#include "ltc_events.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
    bool version = false;
    const char *path = nullptr;
};

// Options (--events, --version) and the one path. false when the command line has any other shape.
bool parse(int argc, char **argv, settings *out)
{
    int paths = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0)
            out->events = true;
        else if (std::strcmp(argv[i], "--version") == 0)
            out->version = true;
        else if (std::strncmp(argv[i], "--", 2) == 0)
            return false;
        else if (paths++ == 0)
            out->path = argv[i];
    }
    return out->version || paths == 1;
}

// One event as a line: timecode, rate, drop-frame, direction, stamp ("invalid stamp" when it has no date), and the interval
// since the previous push with its deviation from the nominal frame period ("-" where there is no previous push, no rate,
// or stamps whose difference is no interval).
void print_event_line(const ltc_event &e, const ltc_event *previous)
{
    ltc_client_facts facts;
    ltc_client_facts_of(&e, &facts);
    char tc[16];
    ltc_client_format(e.timecode, facts.drop_frame, tc, sizeof tc);
    char rate[16] = "?";
    if (facts.fps_num != 0)
        std::snprintf(rate, sizeof rate, facts.fps_den == 1 ? "%.0f" : "%.2f", static_cast<double>(facts.fps_num) / facts.fps_den);
    const char *drop = !facts.present ? "?" : facts.drop_frame ? "drop-frame" : "non-drop";
    const char *direction = !facts.present ? "?" : facts.reverse ? "reverse" : "forward";
    char when[40];
    if (ltc_client_format_stamp(e.time_us, when, sizeof when) < 0)
        std::snprintf(when, sizeof when, "invalid stamp");
    char interval[32] = "-", deviation[32] = "-";
    int64_t interval_ns = 0;
    if (previous != nullptr && previous->time_us != 0 &&
        LTC_EVENT_SEQ(&e) == static_cast<uint16_t>(LTC_EVENT_SEQ(previous) + 2) &&
        !__builtin_sub_overflow(e.mono_ns, previous->mono_ns, &interval_ns) && interval_ns > 0) {
        const double us = static_cast<double>(interval_ns) / 1000.0;
        std::snprintf(interval, sizeof interval, "%.0f", us);
        if (facts.fps_num != 0)
            std::snprintf(deviation, sizeof deviation, "%+.0f", us - 1e6 * facts.fps_den / facts.fps_num);
    }
    std::printf("%s  %s fps  %s  %s  %s  interval %s us  deviation %s us\n", tc, rate, drop, direction, when, interval,
                deviation);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    install_handlers();
    static const char usage[] = "No arguments, please specify shared memory key\n";
    settings set;
    if (!parse(argc, argv, &set)) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (set.version) {
        std::printf("ambrelmon-" AMBREL_BANNER_TAIL "\n");
        return 0;
    }
    ltc_events *seg = nullptr;
    int rc = ltc_client_events_map(set.path, &seg);
    if (rc < 0) {
        std::fputs(usage, stderr);
        return 1;
    }
    std::printf("ltc_client_events_map(%s)=%d\n", set.path, rc);
    std::fflush(stdout);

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
    // The age is the difference of the stamps taken to 32 bits, as a signed number; the difference is taken without
    // overflow whatever the stamp holds.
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
                print_event_line(event, &previous);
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
