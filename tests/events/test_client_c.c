/* The client library used from C, as a third-party C program links it (the shared library): open, the ordered stream,
 * the newest events, the timecode at an instant, formatting. Prints each failed check; the exit status is their count. */
#include "ltc_client.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

static int failures;

#define CHECK(cond)                                                                                                   \
    do {                                                                                                              \
        if (!(cond)) {                                                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                 \
            failures++;                                                                                               \
        }                                                                                                             \
    } while (0)

/* An event with frame facts, its raw-clock stamp the same instant as its wall-clock one. */
static ltc_event make_event(uint32_t word, int64_t time_us, uint8_t rate, uint8_t flags)
{
    ltc_event e;
    memset(&e, 0, sizeof e);
    e.time_us = time_us;
    e.timecode = word;
    e.reserved[0] = rate;
    e.reserved[1] = (uint8_t)(flags | LTC_FACTS_PRESENT);
    e.mono_ns = time_mono_ns() - (time_now_us() - time_us) * 1000;
    return e;
}

int main(void)
{
    char dir[] = "/tmp/ltc_client_c_XXXXXX";
    if (mkdtemp(dir) == NULL)
        return 100;
    char key[64], missing[64];
    snprintf(key, sizeof key, "%s/key", dir);
    snprintf(missing, sizeof missing, "%s/missing", dir);
    close(open(key, O_CREAT | O_WRONLY, 0644));

    ltc_client *client = NULL;
    CHECK(ltc_client_open(missing, &client) == -ENOENT);
    CHECK(ltc_client_open(key, &client) == -ENXIO);
    CHECK(client == NULL);

    ltc_events *pub = NULL;
    CHECK(ltc_client_events_map_publisher(key, 0666, -1, &pub, NULL, 0) == 0);
    if (pub == NULL)
        return 101;
    CHECK(ltc_client_open(key, &client) == 0);
    if (client == NULL)
        return 102;

    /* 29.97 drop-frame events 1001/30 ms apart, from 00:00:59;27 over the minute. */
    const int64_t t0 = time_now_us() - 5000000; /* a few seconds ago */
    const uint32_t words[] = {0x00005927, 0x00005928, 0x00005929, 0x00010002};
    for (int i = 0; i < 4; i++) {
        ltc_event e = make_event(words[i], t0 + (int64_t)i * 33367, LTC_RATE_29_97, LTC_FACTS_DROP_FRAME);
        CHECK(ltc_client_events_push(pub, &e) == 0);
    }
    for (int i = 0; i < 4; i++) {
        ltc_event e;
        CHECK(ltc_client_next(client, &e, 0) == 0);
        CHECK(e.timecode == words[i]);
    }
    ltc_event none;
    CHECK(ltc_client_next(client, &none, 0) == -ETIMEDOUT);

    ltc_event newest[8];
    CHECK(ltc_client_newest(client, newest, 8) == 4);
    CHECK(newest[0].timecode == 0x00010002 && newest[3].timecode == 0x00005927);

    ltc_client_time at;
    CHECK(ltc_client_timecode_at(client, t0 + 2 * 33367, &at) == 0); /* at the stamp of 00:00:59;29 */
    CHECK(at.timecode == 0x00010002);
    CHECK(at.drop_frame == 1 && at.rate_from_facts == 1);
    char text[16];
    CHECK(ltc_client_format(at.timecode, at.drop_frame, text, sizeof text) == 11);
    CHECK(strcmp(text, "00:01:00;02") == 0);

    ltc_client_stats st;
    CHECK(ltc_client_stats_of(client, &st) == 0);
    CHECK(st.delivered == 4 && st.lost == 0 && st.reopened == 0 && st.read_only == 0);

    ltc_client_close(&client);
    CHECK(client == NULL);
    ltc_client_close(&client);
    CHECK(ltc_client_events_remove(pub) == 0);
    unlink(key);
    rmdir(dir);
    if (failures == 0)
        printf("all checks passed\n");
    return failures;
}
