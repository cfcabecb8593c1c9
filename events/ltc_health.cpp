// The health record's companion segment: made by the publisher beside the event segment, written under a sequence lock,
// copied consistently by readers that never write.
#include "ltc_health.h"
#include "platform.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// A reader that still finds a write under way, or the sequence number changing, after this long
// since its first look returns -EBUSY rather than spinning on.
constexpr int64_t busy_limit_ns = 20000000; // a write under way longer than this is reported, not waited out
constexpr int create_tries = 3;

// Views the plain seq field as an atomic so that publisher and readers share one sequence lock;
// readers only load through it, so the const_cast never leads to a write into a read-only mapping.
std::atomic<uint32_t> *seq_of(const ltc_health *seg)
{
    return reinterpret_cast<std::atomic<uint32_t> *>(const_cast<uint32_t *>(&seg->seq));
}

// Whether the segment at id may serve this publisher: made by this user (or root) and large enough.
bool usable(int id)
{
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return false;
    const uid_t me = geteuid();
    return (ds.shm_perm.cuid == me || ds.shm_perm.cuid == 0) && ds.shm_perm.uid == me && ds.shm_segsz >= LTC_HEALTH_SEGMENT_SIZE;
}

} // namespace

int ltc_health_map_publisher(const char *path, int mode, int gid, ltc_health **out)
{
    if (path == nullptr || out == nullptr || mode < 0 || mode > 0777 || gid < -1)
        return -EINVAL;
    const key_t key = ftok(path, LTC_HEALTH_PROJECT_ID);
    if (key == -1)
        return -errno;
    int id = -1;
    // Each round first tries an exclusive create; on EEXIST it looks up the existing segment and
    // keeps it when usable, or removes it and tries again. Example: a foreign segment is removed
    // in round one and round two creates a fresh one.
    for (int attempt = 0; attempt < create_tries && id < 0; attempt++) {
        id = shmget(key, LTC_HEALTH_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0 || errno != EEXIST)
            break;
        id = shmget(key, 0, 0);
        if (id >= 0 && !usable(id)) {
            // Somebody else's segment, or one of an older size: made afresh, so that nobody can plant figures at the key.
            if (shmctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
                return -errno;
            id = -1;
        }
    }
    // After the rounds run out, the errno the last call left is returned, with -EAGAIN only when
    // that is zero.
    if (id < 0)
        return errno != 0 ? -errno : -EAGAIN;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return -errno;
    // Applied to a reused segment as well, so the mode and group given now always win; & 0666
    // drops the execute bits.
    ds.shm_perm.mode = static_cast<unsigned short>(mode & 0666);
    if (gid != -1)
        ds.shm_perm.gid = static_cast<gid_t>(gid);
    if (shmctl(id, IPC_SET, &ds) != 0)
        return -errno;
    void *at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1))
        return -errno;
    *out = static_cast<ltc_health *>(at);
    return 0;
}

int ltc_health_publish(ltc_health *seg, const ltc_health *record)
{
    if (seg == nullptr || record == nullptr)
        return -EINVAL;
    std::atomic<uint32_t> *seq = seq_of(seg);
    // Always odd, even when a publisher died mid-write: seq 4 gives 5 then 6, and a stale 5 gives
    // 7 then 8.
    const uint32_t writing = (seq->load(std::memory_order_relaxed) + 1u) | 1u; // the next odd number: a write under way
    seq->store(writing, std::memory_order_relaxed);
    // Orders the odd store before the data writes, so a reader that copies new data will see seq
    // changed.
    std::atomic_thread_fence(std::memory_order_release);
    ltc_health copy = *record;
    copy.magic = LTC_HEALTH_MAGIC;
    copy.version = LTC_HEALTH_VERSION;
    copy.size = static_cast<uint16_t>(sizeof(ltc_health));
    // Everything but the sequence number itself.
    std::memcpy(seg, &copy, offsetof(ltc_health, seq));
    std::memcpy(reinterpret_cast<char *>(seg) + offsetof(ltc_health, pid), reinterpret_cast<const char *>(&copy) + offsetof(ltc_health, pid),
                sizeof(ltc_health) - offsetof(ltc_health, pid));
    std::atomic_thread_fence(std::memory_order_release);
    seq->store(writing + 1u, std::memory_order_release);
    return 0;
}

int ltc_health_attach(const char *path, const ltc_health **out)
{
    if (path == nullptr || out == nullptr)
        return -EINVAL;
    const key_t key = ftok(path, LTC_HEALTH_PROJECT_ID);
    if (key == -1)
        return -errno;
    const int id = shmget(key, 0, 0);
    if (id < 0)
        return errno == ENOENT ? -ENXIO : -errno;
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1))
        return -errno;
    shmid_ds ds{};
    // Too small for even a version 1 record, so the segment is detached again.
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(ltc_health)) {
        shmdt(at);
        return -ENXIO;
    }
    *out = static_cast<const ltc_health *>(at);
    return 0;
}

int ltc_health_read(const ltc_health *seg, ltc_health *out)
{
    if (seg == nullptr || out == nullptr)
        return -EINVAL;
    const std::atomic<uint32_t> *seq = seq_of(seg);
    const int64_t started = platform_mono_ns();
    for (;;) {
        const uint32_t before = seq->load(std::memory_order_acquire);
        // An odd number means a write is under way; the re-read after the copy equals `before`
        // only when no write overlapped it.
        if ((before & 1u) == 0) {
            ltc_health copy;
            std::memcpy(&copy, seg, sizeof copy);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq->load(std::memory_order_relaxed) == before) {
                // An all-zero, never published segment fails the magic check; a record must reach
                // at least the user bits array.
                if (copy.magic != LTC_HEALTH_MAGIC || copy.size < offsetof(ltc_health, user_bits_newest))
                    return -ENODATA;
                // An older, smaller publisher's record: with size 184, bytes 184 to 695 are
                // zeroed.
                if (copy.size < sizeof copy)
                    std::memset(reinterpret_cast<char *>(&copy) + copy.size, 0, sizeof copy - copy.size);
                // Clamped so a caller may index user_bits_newest by the count.
                if (copy.user_bits_count > LTC_HEALTH_USER_BITS_MAX)
                    copy.user_bits_count = LTC_HEALTH_USER_BITS_MAX;
                *out = copy;
                return 0;
            }
        }
        if (platform_mono_ns() - started > busy_limit_ns)
            return -EBUSY;
        platform_cpu_relax();
    }
}

int ltc_health_detach(const ltc_health *seg)
{
    if (seg == nullptr)
        return -EINVAL;
    // Its result is not checked: any non-null handle gives 0.
    shmdt(seg);
    return 0;
}
