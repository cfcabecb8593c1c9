// The broadcaster threads that broadcast the segments' condition variables for pushes, one per attachment that pushed.
#include "ltc_broadcast.h"
#include "platform.h"

#include <pthread.h>
#include <sys/shm.h>

#include <new>

namespace {

// One attachment's broadcaster. Fields under `lock`.
struct broadcaster {
    ltc_events *seg = nullptr;
    pthread_t thread{};
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    bool pending = false;         // a broadcast was asked for and has not started
    int64_t busy_since_ns = 0;    // when the broadcast under way started; 0 while none is
    bool closing = false;         // the attachment goes away: end the thread
    bool detach_when_done = false; // ... and detach it once the broadcast under way returns
    broadcaster *next = nullptr;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
broadcaster *all = nullptr; // the broadcasters of live attachments

broadcaster *find_locked(const ltc_events *seg)
{
    for (broadcaster *b = all; b != nullptr; b = b->next)
        if (b->seg == seg)
            return b;
    return nullptr;
}

void unlink_locked(broadcaster *gone)
{
    for (broadcaster **p = &all; *p != nullptr; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            return;
        }
}

void *broadcaster_main(void *arg)
{
    auto *b = static_cast<broadcaster *>(arg);
    pthread_mutex_lock(&lock);
    for (;;) {
        while (!b->pending && !b->closing)
            pthread_cond_wait(&b->work, &lock);
        if (b->closing)
            break;
        b->pending = false;
        b->busy_since_ns = platform_mono_ns();
        pthread_mutex_unlock(&lock);

        pthread_cond_broadcast(&b->seg->cond);

        pthread_mutex_lock(&lock);
        b->busy_since_ns = 0;
        if (b->detach_when_done) {
            // The attachment was released during the broadcast: this thread was detached and owns what is left.
            pthread_mutex_unlock(&lock);
            shmdt(b->seg);
            pthread_cond_destroy(&b->work);
            delete b;
            return nullptr;
        }
    }
    pthread_mutex_unlock(&lock);
    return nullptr;
}

void lock_for_fork()
{
    pthread_mutex_lock(&lock);
}

void unlock_in_parent()
{
    pthread_mutex_unlock(&lock);
}

// The child has none of the parent's threads: it starts with no broadcasters (the parent's records stay with the parent).
void reset_in_child()
{
    all = nullptr;
    pthread_mutex_unlock(&lock);
}

void register_fork_handlers()
{
    pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
}

} // namespace

void ltc_broadcast_cond(ltc_events *seg)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, register_fork_handlers);

    pthread_mutex_lock(&lock);
    broadcaster *b = find_locked(seg);
    if (b == nullptr) {
        b = new (std::nothrow) broadcaster();
        if (b != nullptr) {
            b->seg = seg;
            if (pthread_create(&b->thread, nullptr, broadcaster_main, b) == 0) {
                b->next = all;
                all = b;
            } else {
                delete b;
                b = nullptr;
            }
        }
    }
    if (b != nullptr) {
        b->pending = true;
        pthread_cond_signal(&b->work);
    }
    pthread_mutex_unlock(&lock);
}

int ltc_broadcast_forget(ltc_events *seg)
{
    pthread_mutex_lock(&lock);
    broadcaster *b = find_locked(seg);
    if (b == nullptr) {
        pthread_mutex_unlock(&lock);
        return 1;
    }
    unlink_locked(b);
    b->closing = true;
    if (b->busy_since_ns != 0) {
        b->detach_when_done = true;
        pthread_detach(b->thread);
        pthread_mutex_unlock(&lock);
        return 0;
    }
    pthread_cond_signal(&b->work);
    pthread_mutex_unlock(&lock);
    pthread_join(b->thread, nullptr);
    pthread_cond_destroy(&b->work);
    delete b;
    return 1;
}

int64_t ltc_broadcast_stuck_ns(ltc_events *seg)
{
    pthread_mutex_lock(&lock);
    const broadcaster *b = find_locked(seg);
    const int64_t since = b != nullptr ? b->busy_since_ns : 0;
    pthread_mutex_unlock(&lock);
    return since != 0 ? platform_mono_ns() - since : 0;
}
