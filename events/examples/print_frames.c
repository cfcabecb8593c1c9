/* Example reader: prints every timecode frame that ambreld publishes, with its stamp, until interrupted.
 *
 *   cc print_frames.c $(pkg-config --cflags --libs ambrel) -o print_frames
 *   ./print_frames /run/ambrel/ltc [count]
 *
 * Each line: the timecode, the frame rate and the wall-clock moment the frame's last bit arrived. With a count it stops
 * after that many frames. Exit status: 0, or 1 when the channel cannot be opened.
 */
#include "ltc_client.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s PATH [COUNT]\n", argv[0]);
        return 1;
    }
    long count = argc == 3 ? strtol(argv[2], NULL, 10) : -1;
    struct sigaction sa = {0};
    sa.sa_handler = on_signal; /* no SA_RESTART: the wait returns -EINTR and the loop looks at the flag */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    ltc_client *client = NULL;
    int rc = ltc_client_open(argv[1], &client);
    if (rc != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], ltc_client_strerror(rc));
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (!stop && count != 0) {
        ltc_event e;
        rc = ltc_client_next(client, &e, 1000000);
        if (rc == -ETIMEDOUT || rc == -EINTR)
            continue;
        if (rc != 0) {
            fprintf(stderr, "%s\n", ltc_client_strerror(rc));
            continue;
        }
        ltc_client_facts facts;
        ltc_client_facts_of(&e, &facts);
        char tc[16];
        ltc_client_format(e.timecode, facts.drop_frame, tc, sizeof tc);
        time_t seconds = (time_t)(e.time_us / 1000000);
        struct tm local;
        localtime_r(&seconds, &local);
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        if (facts.fps_num != 0)
            printf("%s %.2f fps %s.%06lld\n", tc, (double)facts.fps_num / facts.fps_den, when,
                   (long long)(e.time_us % 1000000));
        else
            printf("%s ? fps %s.%06lld\n", tc, when, (long long)(e.time_us % 1000000));
        if (count > 0)
            count--;
    }
    ltc_client_close(&client);
    return 0;
}
