// A reader of the client library for tests: prints what each ltc_client_next call returns, until SIGINT or SIGTERM.
//
//   next_reader PATH
//
// One line per call that returned an event: "event WORD TIME_US MONO_NS FACTS SEQ" (hexadecimal word, decimal stamps,
// the four reserved bytes in hexadecimal); one line per other result: "rc N". Each wait is 200 ms at most. Exit status:
// 0 after a signal, 1 when the channel cannot be opened.
#include "ltc_client.h"

#include <csignal>
#include <cstdio>
#include <initializer_list>

static volatile std::sig_atomic_t stop_requested = 0;

int main(int argc, char **argv)
{
    ltc_client *client = nullptr;
    const int rc = argc == 2 ? ltc_client_open(argv[1], &client) : -EINVAL;
    if (rc != 0) {
        std::fprintf(stderr, "usage: next_reader PATH (%s)\n", ltc_client_strerror(rc));
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = [](int) { stop_requested = 1; }; // no SA_RESTART: a wait under way returns -EINTR
    for (int sig : {SIGINT, SIGTERM})
        sigaction(sig, &sa, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (stop_requested == 0) {
        ltc_event e;
        const int r = ltc_client_next(client, &e, 200000);
        if (r == 0)
            std::printf("event %08X %lld %lld %02X%02X%02X%02X\n", e.timecode, static_cast<long long>(e.time_us),
                        static_cast<long long>(e.mono_ns), e.reserved[0], e.reserved[1], e.reserved[2], e.reserved[3]);
        else
            std::printf("rc %d\n", r);
    }
    ltc_client_close(&client);
    return 0;
}
