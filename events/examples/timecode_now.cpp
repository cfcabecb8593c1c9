// Example reader: prints the timecode at this moment, computed from the newest frames that ambreld published.
//
//   c++ -std=c++20 timecode_now.cpp $(pkg-config --cflags --libs ambrel) -o timecode_now
//   ./timecode_now /run/ambrel/ltc
//
// Prints one line: the timecode, how far into that frame this moment lies, and the age of the frame it was computed
// from. Exit status: 0; 1 when the channel cannot be opened or holds no timecode yet.
#include "ltc_client.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 1;
    }
    ltc_client *client = nullptr;
    int rc = ltc_client_open(argv[1], &client);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ltc_client_strerror(rc));
        return 1;
    }
    ltc_client_time now;
    rc = ltc_client_timecode_at(client, time_now_us(), &now);
    ltc_client_close(&client);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ltc_client_strerror(rc));
        return 1;
    }
    char tc[16];
    ltc_client_format(now.timecode, now.drop_frame, tc, sizeof tc);
    std::printf("%s +%.3f frame at %.3f fps (from a frame %lld us old)\n", tc, now.frame_phase, now.fps,
                static_cast<long long>(now.age_us));
    return 0;
}
