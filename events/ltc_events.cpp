// The event channel: the segment's creation, attachment and removal, pushes under its mutex, lock-free copies and waits.
#include "ltc_events.h"
#include "ltc_events_private.h"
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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the push number is read as the high half of the futex word");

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
// The longest a copy of the ring waits for a push under way to finish. The reader fuzz harness builds it shorter, so that
// it can make millions of calls on rings whose push never ends.
#ifndef LTC_EVENTS_PUSH_WAIT_NS
#define LTC_EVENTS_PUSH_WAIT_NS 20000000
#endif
constexpr int64_t push_wait_ns = LTC_EVENTS_PUSH_WAIT_NS;
// How often a copy looks again at a push under way between its naps of 50 us.
constexpr int spins_per_nap = 64;
// The longest a wait sleeps before it looks again whether its segment was removed from outside.
constexpr int64_t removal_check_ns = 1000000000;

void sleep_ns(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

void sleep_ms(long ms)
{
    sleep_ns(ms * 1000000);
}

// The push number of an entry: the high half of the 32-bit word at its reserved bytes, little-endian.
uint16_t *seq_of(ltc_event *e)
{
    return reinterpret_cast<uint16_t *>(&e->reserved[2]);
}

// The word that every push changes and wakes: entry 0's four reserved bytes (frame facts and push number).
uint32_t *push_word(ltc_events *seg)
{
    return reinterpret_cast<uint32_t *>(&seg->ring[0].reserved[0]);
}

uint16_t load_seq(ltc_events *seg)
{
    return __atomic_load_n(seq_of(&seg->ring[0]), __ATOMIC_ACQUIRE);
}

// Copies the n newest entries, checked against a push under way by entry 0's push number, as a sequence lock: even
// while the entries are complete, odd while a push changes the ring. Takes no lock and writes nothing, so it works on
// read-only attachments and no reader can hold up the publisher. An odd number that stays on a removed segment is
// the publisher's final mark: the entries are complete and copied as they are. 0, or -EBUSY when a push did not finish
// within push_wait_ns (a publisher stopped in the middle of one, or damaged bytes).
int copy_ring(ltc_events *seg, ltc_attachment *a, ltc_event *out, int n)
{
    int64_t give_up = 0;
    for (int attempt = 0;; ++attempt) {
        const uint16_t before = load_seq(seg);
        if ((before & 1) == 0) {
            std::memcpy(out, seg->ring, static_cast<size_t>(n) * sizeof(ltc_event));
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(seq_of(&seg->ring[0]), __ATOMIC_RELAXED) == before)
                return 0;
        }
        // A push takes about a microsecond: spin a little, then sleep in short steps up to the bound, spinning a little
        // after each, so that a publisher pushing back to back still leaves a copy its short gaps between pushes.
        if (attempt % spins_per_nap != 0 || attempt == 0) {
            platform_cpu_relax();
            continue;
        }
        if (attempt == spins_per_nap && (before & 1) != 0 && ltc_attach_removed(a, true)) {
            std::memcpy(out, seg->ring, static_cast<size_t>(n) * sizeof(ltc_event));
            *seq_of(&out[0]) = static_cast<uint16_t>(before & ~1u);
            return 0;
        }
        const int64_t now = platform_mono_ns();
        if (give_up == 0)
            give_up = now + push_wait_ns;
        else if (now > give_up)
            return -EBUSY;
        sleep_ns(std::min<int64_t>(50000, give_up - now));
    }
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


// What a map asks for. A creating map makes the segment when absent, with `mode` and, when set_gid, the group gid. A
// publisher's map uses only a segment of its own user or root, replaces anything else that it may remove, and brings
// the mode and group of its own segment to the ones asked for.
struct map_request {
    bool create;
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
    ltc_events_initialise(seg);
    int err = 0;
    shmid_ds ds{};
    ltc_attachment *attached = nullptr;
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.mode = rq.mode & 0666;
        if (rq.set_gid)
            ds.shm_perm.gid = rq.gid;
        if (shmctl(id, IPC_SET, &ds) == 0) {
            if ((err = -ltc_attach_add(seg, id, false, &attached)) == 0) {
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

// Maps the segment at key as rq asks: creates it when absent (if rq.create), else attaches to it once its creator has
// finished; an attachment is read-only when this user may only read the segment (not for the publisher).
// 0 when created, EEXIST when attached, or a negated errno (-ENXIO when absent and not to be created).
int map_key(key_t key, const map_request &rq, ltc_events **out)
{
    const int64_t deadline = platform_mono_ns() + creator_wait_ns;
    for (int restarts = 0;; ++restarts) {
        if (restarts > max_restarts) {
            note(rq, "shared segment key 0x%08x keeps changing; giving up after %d attempts", static_cast<unsigned>(key),
                 restarts);
            return -EAGAIN;
        }
        int rc = rq.create ? create(key, rq, out) : -EEXIST;
        if (rc != -EEXIST)
            return rc;
        const int id = shmget(key, 0, 0);
        if (id < 0) {
            if (errno != ENOENT)
                return -errno;
            if (!rq.create)
                return -ENXIO;
            continue; // removed meanwhile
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
        bool read_only = false;
        void *addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1) && errno == EACCES && !rq.publisher) {
            read_only = true;
            addr = shmat(id, nullptr, SHM_RDONLY);
        }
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
        ltc_attachment *attached = nullptr;
        if ((rc = ltc_attach_add(seg, id, read_only, &attached)) != 0) {
            shmdt(addr);
            return rc;
        }
        *out = seg;
        return EEXIST;
    }
}

int map_path(const char *path, const map_request &rq, ltc_events **out)
{
    const key_t key = ftok(path, project_id);
    if (key == -1)
        return -errno;
    return map_key(key, rq, out);
}

// Moves the ring one place on and writes the event into entry 0, with the mutex held. Entry 0's push number is odd
// from before the move until the new entry is complete, and then the next even number; every other entry keeps the
// number it was pushed with. A push after one that died half-way goes on from the number it was writing.
void push_locked(ltc_events *seg, const ltc_event &event)
{
    uint16_t *seq = seq_of(&seg->ring[0]);
    const auto base = static_cast<uint16_t>((__atomic_load_n(seq, __ATOMIC_RELAXED) + 1) & ~1u);
    __atomic_store_n(seq, static_cast<uint16_t>(base + 1), __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memmove(&seg->ring[1], &seg->ring[0], 127 * sizeof(ltc_event));
    *seq_of(&seg->ring[1]) = base;
    ltc_event &e = seg->ring[0];
    e.time_us = event.time_us;
    e.timecode = event.timecode;
    e.reserved[0] = event.reserved[0];
    e.reserved[1] = event.reserved[1];
    e.mono_ns = event.mono_ns;
    __atomic_store_n(seq, static_cast<uint16_t>(base + 2), __ATOMIC_RELEASE);
}

// Takes the mutex (waiting up to its bound, or not at all), pushes, releases it, wakes this module's waiters and has
// the condition broadcast off this thread (for a handle this module made). Whether the segment was removed is looked at
// only after the readers are woken, so that the look costs them no latency, and at most once a second.
int push(ltc_events *seg, const ltc_event *event, bool wait_for_lock)
{
    if (seg == nullptr || event == nullptr)
        return -EINVAL;
    ltc_attachment *a = ltc_attach_find(seg);
    if (a != nullptr && a->read_only)
        return -EPERM;
    ltc_event copy;
    std::memcpy(&copy, event, sizeof copy); // the caller's record may itself sit in the ring
    int rc = wait_for_lock ? lock(seg) : lock_result(seg, pthread_mutex_trylock(&seg->mutex));
    if (rc != 0)
        return rc;
    push_locked(seg, copy);
    unlock(seg);
    platform_futex_wake(push_word(seg), INT32_MAX, 1);
    if (a == nullptr)
        return 0;
    ltc_attach_broadcast(a);
    return ltc_attach_removed(a, false) ? -EIDRM : 0;
}

timespec to_timespec(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Sleeps until entry 0's push number is even and differs from `seen`, or until the CLOCK_REALTIME deadline (nanoseconds).
// 0 when it differs (at once if it already does), -ETIMEDOUT, -EIDRM when the segment was removed, -EINTR when a signal
// interrupted the sleep (only if stop_on_signal), or another negated errno of the futex wait.
int sleep_until_push(ltc_events *seg, ltc_attachment *a, uint16_t seen, int64_t deadline_ns, bool stop_on_signal)
{
    int idle_wakes = 0;
    for (;;) {
        const uint32_t word = __atomic_load_n(push_word(seg), __ATOMIC_ACQUIRE);
        const auto seq = static_cast<uint16_t>(word >> 16);
        if (seq != seen && (seq & 1) == 0)
            return 0;
        // An odd number stays for good once the publisher removed the segment: look at it then.
        if ((seq & 1) != 0 && ltc_attach_removed(a, true))
            return -EIDRM;
        const int64_t now = platform_real_ns();
        if (now >= deadline_ns)
            return ltc_attach_removed(a, true) ? -EIDRM : -ETIMEDOUT;
        // The sleep is cut into slices so that a segment removed from outside, without a wake-up, is noticed too.
        const int64_t slice_ns = std::min(deadline_ns, now + removal_check_ns);
        const timespec slice = to_timespec(slice_ns);
        const int rc = platform_futex_wait(push_word(seg), word, &slice, 1);
        if (rc == -EINTR && stop_on_signal)
            return -EINTR;
        if (rc == -ETIMEDOUT && slice_ns < deadline_ns && ltc_attach_removed(a, true))
            return -EIDRM;
        if (rc != 0 && rc != -EAGAIN && rc != -ETIMEDOUT && rc != -EINTR)
            return rc;
        // A writer that keeps changing the word without pushing (another of its bytes, odd numbers, or wake-ups of its
        // own) cannot make this loop spin: after a few wake-ups that brought no push, it looks once a millisecond at most.
        timespec pause{0, 1000000};
        if ((rc == 0 || rc == -EAGAIN) && ++idle_wakes > 4 && nanosleep(&pause, nullptr) != 0 && errno == EINTR &&
            stop_on_signal)
            return -EINTR;
    }
}

} // namespace

void ltc_events_initialise(ltc_events *seg)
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
    return map_path(path, map_request{true, reader_mode, false, 0, false, nullptr, 0}, out);
}

int ltc_client_events_attach(const char *path, ltc_events **out)
{
    if (path == nullptr || out == nullptr)
        return -EINVAL;
    const int rc = map_path(path, map_request{false, reader_mode, false, 0, false, nullptr, 0}, out);
    return rc == EEXIST ? 0 : rc;
}

int ltc_client_events_map_publisher(const char *path, int mode, int gid, ltc_events **out, char *why, size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (path == nullptr || out == nullptr || mode < 0 || mode > 0777 || gid < -1)
        return -EINVAL;
    const map_request rq{true, static_cast<mode_t>(mode), gid != -1, static_cast<gid_t>(gid), true, why, why_size};
    return map_path(path, rq, out);
}

int ltc_client_events_unmap(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    if (ltc_attachment *a = ltc_attach_find(seg))
        ltc_attach_release(a);
    else
        shmdt(seg);
    return 0;
}

int ltc_client_events_remove(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    const ltc_attachment *a = ltc_attach_find(seg);
    int rc = -EINVAL;
    if (a != nullptr) {
        rc = shmctl(a->id, IPC_RMID, nullptr) == 0 ? 0 : -errno;
        if (rc == 0)
            ltc_attach_note_removed(a->id);
        if (rc == 0 && !a->read_only) {
            // An odd push number that stays: every waiter of this module, woken or about to sleep, looks at the segment
            // and finds it removed.
            uint16_t *seq = seq_of(&seg->ring[0]);
            __atomic_store_n(seq, static_cast<uint16_t>(__atomic_load_n(seq, __ATOMIC_RELAXED) | 1), __ATOMIC_RELEASE);
        }
    }
    platform_futex_wake(push_word(seg), INT32_MAX, 1);
    ltc_client_events_unmap(seg);
    return rc;
}

int ltc_client_events_push(ltc_events *seg, const ltc_event *event)
{
    return push(seg, event, true);
}

int ltc_client_events_try_push(ltc_events *seg, const ltc_event *event)
{
    return push(seg, event, false);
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
    rc = ltc_client_events_push(seg, event);
    ltc_client_events_unmap(seg);
    return rc;
}

int ltc_events_read_at(ltc_attachment *a, ltc_events *seg, ltc_event *out, int n)
{
    if (seg == nullptr || out == nullptr || n < 1 || n > 128)
        return -EINVAL;
    return copy_ring(seg, a, out, n);
}

int ltc_client_events_read(ltc_events *seg, ltc_event *out, int n)
{
    return ltc_events_read_at(ltc_attach_find(seg), seg, out, n);
}

int ltc_events_sleep_at(ltc_attachment *a, ltc_events *seg, uint16_t seen, int32_t timeout_us)
{
    if (seg == nullptr || timeout_us < 0)
        return -EINVAL;
    const int64_t deadline_ns = platform_real_ns() + static_cast<int64_t>(timeout_us) * 1000;
    return sleep_until_push(seg, a, seen, deadline_ns, true);
}

int ltc_client_events_sleep(ltc_events *seg, uint16_t seen, int32_t timeout_us)
{
    return ltc_events_sleep_at(ltc_attach_find(seg), seg, seen, timeout_us);
}

int ltc_client_events_wait(ltc_events *seg, ltc_event *out, int32_t timeout_us)
{
    if (seg == nullptr || out == nullptr || timeout_us < 0)
        return -EINVAL;
    const int64_t deadline_ns = platform_real_ns() + static_cast<int64_t>(timeout_us) * 1000;
    ltc_attachment *a = ltc_attach_find(seg);
    if (ltc_attach_removed(a, true))
        return -EIDRM;
    const uint16_t seen = load_seq(seg);
    if (timeout_us > 0) {
        const int rc = sleep_until_push(seg, a, seen, deadline_ns, false);
        if (rc != 0 && rc != -ETIMEDOUT)
            return rc;
    }
    ltc_event latest;
    const int rc = copy_ring(seg, a, &latest, 1);
    if (rc != 0)
        return rc;
    *out = latest;
    if (timeout_us == 0)
        return -ETIMEDOUT;
    // Woken means a push happened since the call began (also one under way then, or one that slipped in at the deadline).
    const bool pushed = (seen & 1) != 0 || *seq_of(&latest) != seen;
    return pushed ? 0 : -ETIMEDOUT;
}

int ltc_events_check_at(ltc_attachment *a)
{
    if (ltc_attach_removed(a, true))
        return -EIDRM;
    return a != nullptr && ltc_attach_broadcast_stuck_ns(a) > 1000000000 ? -ETIME : 0;
}

int ltc_client_events_check(ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    return ltc_events_check_at(ltc_attach_find(seg));
}

int ltc_client_events_read_only(const ltc_events *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    const ltc_attachment *a = ltc_attach_find(seg);
    return a != nullptr && a->read_only ? 1 : 0;
}
