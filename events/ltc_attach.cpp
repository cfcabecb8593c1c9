// The records of the attachments this process made, each with its look at the segment's removal and its broadcaster thread.
#include "ltc_events_private.h"
#include "platform.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <new>

// One attachment's broadcaster thread. Fields under `records_lock`.
struct ltc_broadcaster {
    pthread_t thread{};
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    bool running = false;          // the thread has started
    bool pending = false;          // a broadcast was asked for and has not started
    int64_t busy_since_ns = 0;     // when the broadcast under way started; 0 while none is
    bool closing = false;          // the attachment goes away: end the thread
    bool detach_when_done = false; // ... and detach the segment and free the record once the broadcast under way returns
};

namespace {

// How long the answer of a look at the segment's removal serves ltc_attach_removed without `fresh`.
constexpr int64_t removal_look_ns = 1000000000;

pthread_mutex_t records_lock = PTHREAD_MUTEX_INITIALIZER;
ltc_attachment *records = nullptr; // the live records
int record_count = 0;
// Broadcasters created and not yet running, and the condition that tells when one runs. A push waits for the broadcaster
// it started and a fork for every one: no fork may find a thread half-way through its start, whose allocations (the
// sanitizers' allocator among them) could leave a lock taken in the child for good.
int starting = 0;
pthread_cond_t started = PTHREAD_COND_INITIALIZER;

void unlink_locked(ltc_attachment *gone)
{
    for (ltc_attachment **p = &records; *p != nullptr; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            --record_count;
            return;
        }
}

void free_record(ltc_attachment *a)
{
    if (a->broadcaster != nullptr) {
        pthread_cond_destroy(&a->broadcaster->work);
        delete a->broadcaster;
    }
    delete a;
}

void *broadcaster_main(void *arg)
{
    auto *a = static_cast<ltc_attachment *>(arg);
    pthread_mutex_lock(&records_lock);
    ltc_broadcaster *b = a->broadcaster;
    b->running = true;
    --starting;
    pthread_cond_broadcast(&started);
    for (;;) {
        while (!b->pending && !b->closing)
            pthread_cond_wait(&b->work, &records_lock);
        if (b->closing)
            break;
        b->pending = false;
        b->busy_since_ns = platform_mono_ns();
        pthread_mutex_unlock(&records_lock);

        pthread_cond_broadcast(&a->seg->cond);

        pthread_mutex_lock(&records_lock);
        b->busy_since_ns = 0;
        if (b->detach_when_done) {
            // The attachment was released during the broadcast: this thread was detached and owns what is left.
            pthread_mutex_unlock(&records_lock);
            shmdt(a->seg);
            free_record(a);
            return nullptr;
        }
    }
    pthread_mutex_unlock(&records_lock);
    return nullptr;
}

void lock_for_fork()
{
    pthread_mutex_lock(&records_lock);
    while (starting > 0)
        pthread_cond_wait(&started, &records_lock);
}

void unlock_in_parent()
{
    pthread_mutex_unlock(&records_lock);
}

// The child inherits the mappings but none of the parent's threads: its records go on without broadcasters (the parent's
// broadcaster records stay with the parent).
void reset_in_child()
{
    for (ltc_attachment *a = records; a != nullptr; a = a->next)
        a->broadcaster = nullptr;
    starting = 0;
    pthread_cond_init(&started, nullptr); // a creator that waited on it is not in the child
    pthread_mutex_unlock(&records_lock);
}

void register_fork_handlers()
{
    pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
}

// Whether the segment with this id was marked for removal (ltc_client_events_remove, ipcrm) or is gone.
bool segment_removed(int id)
{
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return errno == EINVAL || errno == EIDRM;
    return (ds.shm_perm.mode & SHM_DEST) != 0;
}

} // namespace

int ltc_attach_add(ltc_events *seg, int id, bool read_only, ltc_attachment **out)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, register_fork_handlers);
    auto *a = new (std::nothrow) ltc_attachment{seg, id, read_only, {0}, {false}, nullptr, nullptr};
    if (a == nullptr)
        return -ENOMEM;
    pthread_mutex_lock(&records_lock);
    const bool room = record_count < ltc_attach_max;
    if (room) {
        a->next = records;
        records = a;
        ++record_count;
    }
    pthread_mutex_unlock(&records_lock);
    if (!room) {
        delete a;
        return -EMFILE;
    }
    *out = a;
    return 0;
}

ltc_attachment *ltc_attach_find(const ltc_events *seg)
{
    pthread_mutex_lock(&records_lock);
    ltc_attachment *a = records;
    while (a != nullptr && a->seg != seg)
        a = a->next;
    pthread_mutex_unlock(&records_lock);
    return a;
}

void ltc_attach_release(ltc_attachment *a)
{
    pthread_mutex_lock(&records_lock);
    unlink_locked(a);
    ltc_broadcaster *b = a->broadcaster;
    if (b == nullptr) {
        pthread_mutex_unlock(&records_lock);
        shmdt(a->seg);
        free_record(a);
        return;
    }
    b->closing = true;
    if (b->busy_since_ns != 0) {
        b->detach_when_done = true;
        pthread_detach(b->thread);
        pthread_mutex_unlock(&records_lock);
        return;
    }
    pthread_cond_signal(&b->work);
    pthread_mutex_unlock(&records_lock);
    pthread_join(b->thread, nullptr);
    shmdt(a->seg);
    free_record(a);
}

bool ltc_attach_removed(ltc_attachment *a, bool fresh)
{
    if (a == nullptr)
        return false;
    if (a->removed.load())
        return true;
    const int64_t now = platform_mono_ns();
    const int64_t last = a->removal_look_ns.load();
    if (!fresh && last != 0 && now - last < removal_look_ns)
        return false;
    a->removal_look_ns.store(now);
    if (!segment_removed(a->id))
        return false;
    a->removed.store(true);
    return true;
}

void ltc_attach_note_removed(int id)
{
    pthread_mutex_lock(&records_lock);
    for (ltc_attachment *a = records; a != nullptr; a = a->next)
        if (a->id == id)
            a->removed.store(true);
    pthread_mutex_unlock(&records_lock);
}

void ltc_attach_broadcast(ltc_attachment *a)
{
    pthread_mutex_lock(&records_lock);
    ltc_broadcaster *b = a->broadcaster;
    if (b == nullptr) {
        b = new (std::nothrow) ltc_broadcaster();
        if (b != nullptr) {
            a->broadcaster = b;
            ++starting;
            if (pthread_create(&b->thread, nullptr, broadcaster_main, a) != 0) {
                --starting;
                a->broadcaster = nullptr;
                delete b;
                b = nullptr;
            }
        }
        while (b != nullptr && !b->running)
            pthread_cond_wait(&started, &records_lock);
    }
    if (b != nullptr) {
        b->pending = true;
        pthread_cond_signal(&b->work);
    }
    pthread_mutex_unlock(&records_lock);
}

int64_t ltc_attach_broadcast_stuck_ns(ltc_attachment *a)
{
    pthread_mutex_lock(&records_lock);
    const int64_t since = a->broadcaster != nullptr ? a->broadcaster->busy_since_ns : 0;
    pthread_mutex_unlock(&records_lock);
    return since != 0 ? platform_mono_ns() - since : 0;
}
