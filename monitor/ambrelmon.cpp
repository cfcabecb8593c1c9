// ambrelmon: shows the newest timecode of the event channel and each new one as it arrives, until a signal stops it.
#include "ltc_events.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

} // namespace

int main(int argc, char **argv)
{
    install_handlers();
    static const char usage[] = "No arguments, please specify shared memory key\n";
    if (argc != 2) {
        std::fputs(usage, stderr);
        return 1;
    }
    ltc_events *seg = nullptr;
    int rc = ltc_client_events_map(argv[1], &seg);
    if (rc < 0) {
        std::fputs(usage, stderr);
        return 1;
    }
    std::printf("ltc_client_events_map(%s)=%d\n", argv[1], rc);
    std::fflush(stdout);

    ltc_event event{};
    rc = ltc_client_events_wait(seg, &event, 0);
    if (rc == 0 || rc == -ETIMEDOUT) {
        const int32_t age = static_cast<int32_t>(static_cast<uint32_t>(time_now_us() - event.time_us));
        std::printf("Last ltc: %.8X (%d us ago)\n", event.timecode, age);
        std::fflush(stdout);
        while (stop_requested == 0) {
            const int wrc = ltc_client_events_wait(seg, &event, 100000);
            if (wrc == 0) {
                std::fprintf(stderr, "%.8X\r", event.timecode);
                continue;
            }
            std::fputs("--------\r", stderr);
            if (wrc != -ETIMEDOUT) {
                // A wait that fails at once must not turn the loop into a busy one.
                timespec pause{0, 100000000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    ltc_client_events_unmap(seg);
    return 0;
}
