// Example reader: prints every timecode frame that ambreld publishes, with its stamp, until interrupted.
//
//   c++ -std=c++20 print_frames.cpp $(pkg-config --cflags --libs ambrel) -o print_frames
//   ./print_frames /run/ambrel/ltc [count]
//
// Each line: the timecode, the frame rate and the wall-clock moment the frame's last bit arrived ("invalid stamp" for a stamp
// that has no date). With a count it stops after that many frames. SIGINT or SIGTERM ends it within a second. Exit status:
// 0, or 1 when the channel cannot be opened.
#include "ltc_client.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int)
{
    stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s PATH [COUNT]\n", argv[0]);
        return 1;
    }
    long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
    struct sigaction sa = {};
    sa.sa_handler = on_signal; // no SA_RESTART: the wait returns -EINTR and the loop looks at the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    ltc_client *client = nullptr;
    int rc = ltc_client_open(argv[1], &client);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ltc_client_strerror(rc));
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (!stop && count != 0) {
        ltc_event e;
        rc = ltc_client_next(client, &e, 1000000);
        if (rc == -ETIMEDOUT || rc == -EINTR)
            continue;
        if (rc != 0) {
            std::fprintf(stderr, "%s\n", ltc_client_strerror(rc));
            continue;
        }
        ltc_client_facts facts;
        ltc_client_facts_of(&e, &facts);
        char tc[16];
        ltc_client_format(e.timecode, facts.drop_frame, tc, sizeof tc);
        char when[32];
        if (ltc_client_format_stamp(e.time_us, when, sizeof when) < 0)
            std::snprintf(when, sizeof when, "invalid stamp");
        if (facts.fps_num != 0)
            std::printf("%s %.2f fps %s\n", tc, static_cast<double>(facts.fps_num) / facts.fps_den, when);
        else
            std::printf("%s ? fps %s\n", tc, when);
        if (count > 0)
            count--;
    }
    ltc_client_close(&client);
    return 0;
}
