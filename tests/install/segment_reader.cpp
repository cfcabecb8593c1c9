// A reader of the event segment as another program would write it: built by the packaging test against the installed header
// through pkg-config, it attaches read-only and prints every event the ring holds, oldest first, as "TIMECODE TIME_US".
#include <ltc_events.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: segment_reader PATH\n");
        return 2;
    }
    const key_t key = ftok(argv[1], 77);
    if (key == -1) {
        std::perror("ftok");
        return 1;
    }
    const int id = shmget(key, sizeof(ltc_events), 0);
    if (id == -1) {
        std::perror("shmget");
        return 1;
    }
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) {
        std::perror("shmat");
        return 1;
    }
    const ltc_events *seg = static_cast<const ltc_events *>(at);
    for (int k = 127; k >= 0; k--) {
        const ltc_event &e = seg->ring[k];
        if (e.time_us != 0)
            std::printf("%.8X %lld\n", static_cast<unsigned>(e.timecode), static_cast<long long>(e.time_us));
    }
    shmdt(at);
    return 0;
}
