/* A reader of the event segment as another program would write it: built by the packaging test against the installed header
 * through pkg-config, it attaches read-only and prints every event the ring holds, oldest first, as "TIMECODE TIME_US". */
#include <ltc_events.h>

#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: segment_reader PATH\n");
        return 2;
    }
    key_t key = ftok(argv[1], 77);
    if (key == -1) {
        perror("ftok");
        return 1;
    }
    int id = shmget(key, sizeof(ltc_events), 0);
    if (id == -1) {
        perror("shmget");
        return 1;
    }
    const ltc_events *seg = shmat(id, NULL, SHM_RDONLY);
    if (seg == (const void *)-1) {
        perror("shmat");
        return 1;
    }
    for (int k = 127; k >= 0; k--) {
        const ltc_event *e = &seg->ring[k];
        if (e->time_us != 0)
            printf("%.8X %lld\n", (unsigned)e->timecode, (long long)e->time_us);
    }
    shmdt(seg);
    return 0;
}
