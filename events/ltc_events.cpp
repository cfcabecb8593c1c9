// The event channel: creation and attachment of the shared segment, the ring push and the wait for the next event.
#include "ltc_events.h"
#include "ltc_broadcast.h"
#include "platform.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the low half of ring[0].time_us");

namespace {

constexpr int project_id = 77;
// The owner-execute bit, meaningless for shared memory, marks a segment whose creator is still initialising it: a creator
// makes it with mode 0700, initialises it and then sets the mode asked for without execute bits.
constexpr mode_t initialising_bit = 0100;
constexpr mode_t creating_mode = 0600 | initialising_bit;
constexpr mode_t reader_mode = 0666; // what ltc_client_events_map gives a segment it creates
// How long a map waits for a live creator to finish, and how often it starts over after removing a segment.
constexpr int64_t creator_wait_ns = 2000000000;
constexpr int max_restarts = 8;
// The longest any call waits for the segment's mutex.
constexpr int64_t lock_wait_ns = 250000000;
// The longest a wait sleeps before it looks again whether its segment was removed from outside.
constexpr int64_t removal_check_ns = 1000000000;

// The attachments this process made through this module, so that a handle leads back to its segment's id.
struct attachment {
    ltc_events *seg;
    int id;
};
constexpr int max_attachments = 64;
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
attachment table[max_attachments];
int table_count = 0;

void table_lock_for_fork()
{
    pthread_mutex_lock(&table_lock);
}

void table_unlock_after_fork()
{
    pthread_mutex_unlock(&table_lock);
}

// A fork while another thread holds the table would leave the child's copy locked for good.
void register_fork_handlers()
{
    pthread_atfork(table_lock_for_fork, table_unlock_after_fork, table_unlock_after_fork);
}

// Records an attachment. false when the table is full.
bool table_add(ltc_events *seg, int id)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, register_fork_handlers);
    pthread_mutex_lock(&table_lock);
    const bool room = table_count < max_attachments;
    if (room)
        table[table_count++] = {seg, id};
    pthread_mutex_unlock(&table_lock);
    return room;
}

// The segment id of an attachment, or -1 when this module did not make it.
int table_id(const ltc_events *seg)
{
    pthread_mutex_lock(&table_lock);
    int id = -1;
    for (int i = 0; i < table_count; ++i)
        if (table[i].seg == seg)
            id = table[i].id;
    pthread_mutex_unlock(&table_lock);
    return id;
}

void table_remove(const ltc_events *seg)
{
    pthread_mutex_lock(&table_lock);
    for (int i = 0; i < table_count; ++i)
        if (table[i].seg == seg) {
            table[i] = table[--table_count];
            break;
        }
    pthread_mutex_unlock(&table_lock);
}

// Whether the segment with this id was marked for removal (ltc_client_events_remove, ipcrm) or is gone.
bool segment_removed(int id)
{
    if (id < 0)
        return false;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return errno == EINVAL || errno == EIDRM;
    return (ds.shm_perm.mode & SHM_DEST) != 0;
}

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

// The result of a lock attempt as this module reports it: 0 (a lock whose owner died is taken over and marked
// consistent), -EBUSY when another thread or process holds it, -ENOTRECOVERABLE when it is damaged.
int lock_result(ltc_events *seg, int rc)
{
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&seg->mutex);
        return 0;
    }
    if (rc == 0)
        return 0;
    return rc == EBUSY || rc == ETIMEDOUT ? -EBUSY : -ENOTRECOVERABLE;
}

// Locks the segment's mutex, waiting at most lock_wait_ns for it.
int lock(ltc_events *seg)
{
    int rc = pthread_mutex_trylock(&seg->mutex);
    if (rc == EBUSY) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const int64_t ns = deadline.tv_nsec + lock_wait_ns;
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
        rc = pthread_mutex_clocklock(&seg->mutex, CLOCK_MONOTONIC, &deadline);
    }
    return lock_result(seg, rc);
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

// What a map asks for: the mode and group of a segment it creates, and whether it maps for the publisher, who uses
// only a segment of its own user or root, replaces anything else it may remove and brings the mode and group of its
// own segment to the ones asked for.
struct map_request {
    mode_t mode;
    bool set_gid;
    gid_t gid;
    bool publisher;
    char *why;
    size_t why_size;
};

void note(const map_request &rq, const char *format, ...) __attribute__((format(printf, 2, 3)));

void note(const map_request &rq, const char *format, ...)
{
    if (rq.why == nullptr || rq.why_size == 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(rq.why, rq.why_size, format, args);
    va_end(args);
}

// Creates the segment at key and initialises it. 0 with the handle stored, -EEXIST when a segment is there, or the
// negated errno of the step that failed (the new segment is removed again then).
int create(key_t key, const map_request &rq, ltc_events **out)
{
    int id = shmget(key, sizeof(ltc_events), IPC_CREAT | IPC_EXCL | creating_mode);
    if (id < 0)
        return -errno;
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        int err = errno;
        shmctl(id, IPC_RMID, nullptr);
        return -err;
    }
    auto *seg = static_cast<ltc_events *>(addr);
    initialise(seg);
    int err = EMFILE;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.mode = rq.mode & 0666;
        if (rq.set_gid)
            ds.shm_perm.gid = rq.gid;
        if (shmctl(id, IPC_SET, &ds) == 0) {
            if (table_add(seg, id)) {
                *out = seg;
                return 0;
            }
        } else {
            err = errno;
        }
    } else {
        err = errno;
    }
    shmdt(addr);
    shmctl(id, IPC_RMID, nullptr);
    return -err;
}

bool process_gone(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH;
}

// A segment that this user or root created and owns.
bool own_segment(const shmid_ds &ds)
{
    const uid_t me = geteuid();
    return (ds.shm_perm.cuid == me || ds.shm_perm.cuid == 0) && (ds.shm_perm.uid == me || ds.shm_perm.uid == 0);
}

// Removes a segment the publisher must not use, when this user may; otherwise refuses it with a message.
// 0 when removed, -EPERM when refused.
int replace_or_refuse(key_t key, int id, const shmid_ds &ds, const char *reason, const map_request &rq)
{
    const auto mode = static_cast<unsigned>(ds.shm_perm.mode & 0777);
    const auto size = static_cast<size_t>(ds.shm_segsz);
    if (shmctl(id, IPC_RMID, nullptr) == 0) {
        note(rq, "removed shared segment key 0x%08x (id %d, owner uid %u, creator uid %u, mode %04o, %zu bytes): it %s",
             static_cast<unsigned>(key), id, ds.shm_perm.uid, ds.shm_perm.cuid, mode, size, reason);
        return 0;
    }
    note(rq,
         "refusing shared segment key 0x%08x (id %d, owner uid %u, creator uid %u, mode %04o, %zu bytes): it %s, and this "
         "user may not remove it (ipcrm -m %d as its owner or root, or use another path)",
         static_cast<unsigned>(key), id, ds.shm_perm.uid, ds.shm_perm.cuid, mode, size, reason, id);
    return -EPERM;
}

// Whether the segment's mutex is one this module made: obtainable within the lock's bound, and recursive.
// nullptr when it is, else what is wrong with it.
const char *mutex_fault(ltc_events *seg)
{
    const int rc = lock(seg);
    if (rc == -EBUSY)
        return "has a mutex that nobody released within 250 ms";
    if (rc != 0)
        return "has a damaged mutex";
    const bool recursive = pthread_mutex_trylock(&seg->mutex) == 0;
    if (recursive)
        unlock(seg);
    unlock(seg);
    return recursive ? nullptr : "has a mutex that this module did not initialise";
}

// Maps the segment at key as rq asks: creates it when absent, else attaches to it once its creator has finished.
// 0 when created, EEXIST when attached, or a negated errno.
int map_key(key_t key, const map_request &rq, ltc_events **out)
{
    const int64_t deadline = platform_mono_ns() + creator_wait_ns;
    for (int restarts = 0;; ++restarts) {
        if (restarts > max_restarts) {
            note(rq, "shared segment key 0x%08x keeps changing; giving up after %d attempts", static_cast<unsigned>(key),
                 restarts);
            return -EAGAIN;
        }
        int rc = create(key, rq, out);
        if (rc != -EEXIST)
            return rc;
        const int id = shmget(key, 0, 0);
        if (id < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile
            return -errno;
        }
        shmid_ds ds{};
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            const int err = errno;
            if (err == EINVAL || err == EIDRM)
                continue;
            note(rq, "shared segment key 0x%08x (id %d) exists, but this user may not inspect it (ipcrm -m %d as its owner or "
                     "root, or use another path)",
                 static_cast<unsigned>(key), id, id);
            return -err;
        }
        if (rq.publisher && !own_segment(ds)) {
            if ((rc = replace_or_refuse(key, id, ds, "was not created by this user or root", rq)) != 0)
                return rc;
            continue;
        }
        if (rq.publisher && ds.shm_segsz != sizeof(ltc_events)) {
            if ((rc = replace_or_refuse(key, id, ds, "has the wrong size", rq)) != 0)
                return rc;
            continue;
        }
        if (ds.shm_segsz < sizeof(ltc_events))
            return -EINVAL;
        if ((ds.shm_perm.mode & initialising_bit) != 0) {
            // Its creator has not finished: wait for it, or start over when it died before it could.
            if (process_gone(ds.shm_cpid)) {
                if (shmctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
                    return -EAGAIN;
                note(rq, "removed shared segment key 0x%08x (id %d): its creator died before it finished it",
                     static_cast<unsigned>(key), id);
                continue;
            }
            if (platform_mono_ns() > deadline) {
                note(rq, "shared segment key 0x%08x (id %d): its creator (pid %d) has not finished it within 2 s",
                     static_cast<unsigned>(key), id, static_cast<int>(ds.shm_cpid));
                return -EAGAIN;
            }
            sleep_ms(1);
            --restarts;
            continue;
        }
        if (rq.publisher && ((ds.shm_perm.mode & 0777) != (rq.mode & 0666) || (rq.set_gid && ds.shm_perm.gid != rq.gid))) {
            ds.shm_perm.mode = rq.mode & 0666;
            if (rq.set_gid)
                ds.shm_perm.gid = rq.gid;
            if (shmctl(id, IPC_SET, &ds) != 0) {
                const int err = errno;
                if (err == EINVAL || err == EIDRM)
                    continue;
                return -err;
            }
        }
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) {
            if (errno == EIDRM)
                continue;
            return -errno;
        }
        auto *seg = static_cast<ltc_events *>(addr);
        if (rq.publisher) {
            if (const char *fault = mutex_fault(seg)) {
                shmdt(addr);
                if ((rc = replace_or_refuse(key, id, ds, fault, rq)) != 0)
                    return -ENOTRECOVERABLE;
                continue;
            }
        }
        if (!table_add(seg, id)) {
            shmdt(addr);
            return -EMFILE;
        }
        *out = seg;
        return EEXIST;
    }
}

// Copies entry 0 under the mutex.
int copy_newest(ltc_events *seg, ltc_event *out)
{
    int rc = lock(seg);
    if (rc != 0)
        return rc;
    std::memcpy(out, &seg->ring[0], sizeof *out);
    unlock(seg);
    return 0;
}

// Moves the ring one place on and writes the event into entry 0, with the mutex held.
void push_locked(ltc_events *seg, const ltc_event &event)
{
    std::memmove(&seg->ring[1], &seg->ring[0], 127 * sizeof(ltc_event));
    std::memcpy(&seg->ring[0], &event, sizeof event);
}

// Wakes this module's waiters and has the condition broadcast, after a push has released the mutex.
void wake_after_push(ltc_events *seg)
{
    // Off this thread while anyone waits on the condition directly: glibc can block that broadcast for good once such a
    // waiter was killed.
    platform_futex_wake(push_word(seg), INT32_MAX, 1);
    ltc_broadcast_cond(seg);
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
    const map_request rq{reader_mode, false, 0, false, nullptr, 0};
    return map_key(key, rq, out);
}

int ltc_client_events_map_publisher(const char *path, int mode, int gid, ltc_events **out, char *why, size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (path == nullptr || out == nullptr || mode < 0 || mode > 0777 || gid < -1)
        return -EINVAL;
    key_t key = ftok(path, project_id);
    if (key == -1)
        return -errno;
    const map_request rq{static_cast<mode_t>(mode), gid != -1, static_cast<gid_t>(gid), true, why, why_size};
    return map_key(key, rq, out);
}

int ltc_client_events_unmap(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    table_remove(seg);
    if (ltc_broadcast_forget(seg))
        shmdt(seg);
    return 0;
}

int ltc_client_events_remove(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    const int id = table_id(seg);
    int rc = -EINVAL;
    if (id >= 0)
        rc = shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -errno;
    // Waiters of this module look at their segment again when woken and find it removed.
    platform_futex_wake(push_word(seg), INT32_MAX, 1);
    ltc_client_events_unmap(seg);
    return rc;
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
    push_locked(seg, copy);
    unlock(seg);
    wake_after_push(seg);
    return 0;
}

int ltc_client_events_try_push(ltc_events *seg, const ltc_event *event)
{
    if (seg == nullptr || event == nullptr)
        return -EINVAL;
    ltc_event copy;
    std::memcpy(&copy, event, sizeof copy);
    int rc = lock_result(seg, pthread_mutex_trylock(&seg->mutex));
    if (rc != 0)
        return rc;
    push_locked(seg, copy);
    unlock(seg);
    wake_after_push(seg);
    return 0;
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
    const int64_t deadline_ns = platform_real_ns() + static_cast<int64_t>(timeout_us) * 1000;
    const int id = table_id(seg);
    if (segment_removed(id))
        return -EIDRM;

    ltc_event seen;
    int rc = copy_newest(seg, &seen);
    if (rc != 0)
        return rc;
    if (timeout_us == 0) {
        *out = seen;
        return -ETIMEDOUT;
    }

    // A push rewrites the word and wakes it; the kernel keeps nothing of a sleeper that is killed. The sleep is cut into
    // slices so that a segment removed from outside, without a wake-up, is noticed too.
    for (;;) {
        const int64_t slice_ns = std::min(deadline_ns, platform_real_ns() + removal_check_ns);
        const timespec slice{static_cast<time_t>(slice_ns / 1000000000), static_cast<long>(slice_ns % 1000000000)};
        rc = platform_futex_wait(push_word(seg), static_cast<uint32_t>(seen.time_us), &slice, 1);
        if (rc == -EINTR)
            continue;
        if (rc == -ETIMEDOUT && slice_ns < deadline_ns) {
            if (segment_removed(id))
                return -EIDRM;
            continue;
        }
        break;
    }
    if (rc != 0 && rc != -EAGAIN && rc != -ETIMEDOUT)
        return rc;
    if (segment_removed(id))
        return -EIDRM;

    ltc_event latest;
    int lrc = copy_newest(seg, &latest);
    if (lrc != 0)
        return lrc;
    // A push that left the word as it was can slip in before the sleep; the record itself still shows it.
    if (rc == -ETIMEDOUT && std::memcmp(&latest, &seen, sizeof seen) != 0)
        rc = 0;
    *out = latest;
    return rc == -ETIMEDOUT ? -ETIMEDOUT : 0;
}
