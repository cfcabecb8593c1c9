// The event channel: creation and attachment of the shared segment, the ring push and the wait for the next event.
#include "ltc_events.h"
#include "ltc_broadcast.h"
#include "platform.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the low half of ring[0].time_us");

namespace {

constexpr int project_id = 77;
// A segment keeps this mode while its creator initialises it; readers and writers attach only once it is 0666.
constexpr mode_t initialising_mode = 0644;
constexpr mode_t ready_mode = 0666;
// How long a map waits for a live creator to finish, and how often it starts over after removing a dead one's segment.
constexpr int64_t creator_wait_ns = 2000000000;
constexpr int max_restarts = 8;

void sleep_ms(long ms)
{
    timespec ts{0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

// The word every push rewrites: the low 32 bits of entry 0's time_us.
uint32_t *push_word(ltc_events *seg)
{
    return reinterpret_cast<uint32_t *>(&seg->ring[0].time_us);
}

// Locks the segment's mutex; a lock whose owner died is taken over and marked consistent.
// Readers woken together by one push all want the mutex for a 24-byte copy: a short spin spares them a sleep each.
int lock(ltc_events *seg)
{
    int rc = EBUSY;
    for (int spin = 0; spin < 200 && rc == EBUSY; ++spin) {
        rc = pthread_mutex_trylock(&seg->mutex);
        if (rc == EBUSY)
            __builtin_ia32_pause();
    }
    if (rc == EBUSY)
        rc = pthread_mutex_lock(&seg->mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&seg->mutex);
        rc = 0;
    }
    return -rc;
}

void unlock(ltc_events *seg)
{
    pthread_mutex_unlock(&seg->mutex);
}

void initialise(ltc_events *seg)
{
    std::memset(seg, 0, sizeof *seg);
    pthread_mutexattr_t mattr;
    pthread_mutexattr_init(&mattr);
    pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&seg->mutex, &mattr);
    pthread_mutexattr_destroy(&mattr);
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&seg->cond, &cattr);
    pthread_condattr_destroy(&cattr);
}

// Creates, initialises and opens the segment to everyone. Undoes the creation on failure.
int create(int id, ltc_events **out)
{
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        int err = errno;
        shmctl(id, IPC_RMID, nullptr);
        return -err;
    }
    auto *seg = static_cast<ltc_events *>(addr);
    initialise(seg);
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.mode = ready_mode;
        if (shmctl(id, IPC_SET, &ds) == 0) {
            *out = seg;
            return 0;
        }
    }
    int err = errno;
    shmdt(addr);
    shmctl(id, IPC_RMID, nullptr);
    return -err;
}

bool process_gone(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

int64_t time_now_us(void)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t time_mono_ns(void)
{
    return platform_mono_raw_ns();
}

int ltc_client_events_map(const char *path, ltc_events **out)
{
    if (path == nullptr || out == nullptr)
        return -EINVAL;
    key_t key = ftok(path, project_id);
    if (key == -1)
        return -errno;

    const int64_t deadline = platform_mono_ns() + creator_wait_ns;
    int restarts = 0;
    for (;;) {
        int id = shmget(key, sizeof(ltc_events), IPC_CREAT | IPC_EXCL | initialising_mode);
        if (id >= 0)
            return create(id, out);
        if (errno != EEXIST)
            return -errno;

        // The segment exists: wait while its creator initialises it, start over if that creator died.
        bool start_over = false;
        for (;;) {
            id = shmget(key, sizeof(ltc_events), 0);
            if (id < 0) {
                if (errno != ENOENT)
                    return -errno;
                start_over = true; // removed meanwhile
                break;
            }
            shmid_ds ds{};
            if (shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & 0777) != initialising_mode)
                break;
            if (process_gone(ds.shm_cpid)) {
                shmctl(id, IPC_RMID, nullptr);
                start_over = true;
                break;
            }
            if (platform_mono_ns() > deadline)
                return -EAGAIN;
            sleep_ms(1);
        }
        if (start_over) {
            if (++restarts > max_restarts)
                return -EAGAIN;
            continue;
        }

        id = shmget(key, sizeof(ltc_events), ready_mode);
        if (id < 0) {
            if (errno == ENOENT && ++restarts <= max_restarts)
                continue;
            return -errno;
        }
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1))
            return -errno;
        *out = static_cast<ltc_events *>(addr);
        return EEXIST;
    }
}

int ltc_client_events_unmap(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    if (ltc_broadcast_forget(seg))
        shmdt(seg);
    return 0;
}

int ltc_client_events_push(ltc_events *seg, const ltc_event *event)
{
    if (seg == nullptr || event == nullptr)
        return -EINVAL;
    ltc_event copy;
    std::memcpy(&copy, event, sizeof copy); // the caller's record may itself sit in the ring
    int rc = lock(seg);
    if (rc != 0)
        return rc;
    std::memmove(&seg->ring[1], &seg->ring[0], 127 * sizeof(ltc_event));
    std::memcpy(&seg->ring[0], &copy, sizeof copy);
    unlock(seg);
    // Outside the mutex, and off this thread while anyone waits on the condition directly: glibc can block that broadcast
    // for good once such a waiter was killed.
    platform_futex_wake(push_word(seg), INT32_MAX, 1);
    ltc_broadcast_cond(seg);
    return 0;
}

int ltc_client_events_try_push(ltc_events *seg, const ltc_event *event)
{
    if (seg == nullptr || event == nullptr)
        return -EINVAL;
    ltc_event copy;
    std::memcpy(&copy, event, sizeof copy);
    int rc = pthread_mutex_trylock(&seg->mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&seg->mutex);
        rc = 0;
    }
    if (rc != 0)
        return -rc;
    std::memmove(&seg->ring[1], &seg->ring[0], 127 * sizeof(ltc_event));
    std::memcpy(&seg->ring[0], &copy, sizeof copy);
    unlock(seg);
    platform_futex_wake(push_word(seg), INT32_MAX, 1);
    ltc_broadcast_cond(seg);
    return 0;
}

// First versions of the publisher's calls: the ownership checks and the removal are still to come.
int ltc_client_events_map_publisher(const char *path, int mode, int gid, ltc_events **out, char *why, size_t why_size)
{
    (void)mode;
    (void)gid;
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    return ltc_client_events_map(path, out);
}

int ltc_client_events_remove(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    ltc_client_events_unmap(seg);
    return -ENOSYS;
}

int ltc_client_events_publish(const char *path, const ltc_event *event)
{
    if (path == nullptr || event == nullptr)
        return -EINVAL;
    ltc_events *seg = nullptr;
    int rc = ltc_client_events_map(path, &seg);
    if (rc != EEXIST) {
        if (rc == 0)
            ltc_client_events_unmap(seg);
        return -ENOENT;
    }
    ltc_client_events_push(seg, event);
    ltc_client_events_unmap(seg);
    return 0;
}

int ltc_client_events_wait(ltc_events *seg, ltc_event *out, int32_t timeout_us)
{
    if (seg == nullptr || out == nullptr || timeout_us < 0)
        return -EINVAL;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nsec = now.tv_nsec + static_cast<int64_t>(timeout_us) * 1000;
    const timespec deadline{static_cast<time_t>(now.tv_sec + nsec / 1000000000), static_cast<long>(nsec % 1000000000)};

    ltc_event seen;
    int rc = lock(seg);
    if (rc != 0)
        return rc;
    std::memcpy(&seen, &seg->ring[0], sizeof seen);
    unlock(seg);
    if (timeout_us == 0) {
        *out = seen;
        return -ETIMEDOUT;
    }

    // A push rewrites the word and wakes it; the kernel keeps nothing of a sleeper that is killed.
    do
        rc = platform_futex_wait(push_word(seg), static_cast<uint32_t>(seen.time_us), &deadline, 1);
    while (rc == -EINTR);
    if (rc != 0 && rc != -EAGAIN && rc != -ETIMEDOUT)
        return rc;

    ltc_event latest;
    int lrc = lock(seg);
    if (lrc != 0)
        return lrc;
    std::memcpy(&latest, &seg->ring[0], sizeof latest);
    unlock(seg);
    // A push that left the word as it was can slip in before the sleep; the record itself still shows it.
    if (rc == -ETIMEDOUT && std::memcmp(&latest, &seen, sizeof seen) != 0)
        rc = 0;
    *out = latest;
    return rc == -ETIMEDOUT ? -ETIMEDOUT : 0;
}
