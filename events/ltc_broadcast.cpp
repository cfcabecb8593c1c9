// The per-process broadcaster thread that broadcasts the segments' condition variables for pushes.
#include "ltc_broadcast.h"

#include <pthread.h>
#include <sys/shm.h>

#include <new>

namespace {

constexpr int max_pending = 16; // segments with a broadcast pending at once; more fall back to the caller's thread

struct broadcaster {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    bool started = false;
    ltc_events *pending[max_pending] = {};
    int pending_count = 0;
    ltc_events *busy = nullptr;        // the segment being broadcast right now
    bool detach_busy = false;          // its attachment was released meanwhile: detach it afterwards
};

broadcaster state;

bool has_direct_waiters(ltc_events *seg)
{
#ifdef __GLIBC__
    // The C library counts registered waiters in __wrefs above its three flag bits and skips a broadcast without them.
    return (__atomic_load_n(&seg->cond.__data.__wrefs, __ATOMIC_RELAXED) >> 3) != 0;
#else
    (void)seg;
    return true;
#endif
}

void *broadcaster_main(void *)
{
    pthread_mutex_lock(&state.lock);
    for (;;) {
        while (state.pending_count == 0)
            pthread_cond_wait(&state.work, &state.lock);
        ltc_events *seg = state.pending[0];
        for (int i = 1; i < state.pending_count; i++)
            state.pending[i - 1] = state.pending[i];
        state.pending_count--;
        state.busy = seg;
        state.detach_busy = false;
        pthread_mutex_unlock(&state.lock);

        pthread_cond_broadcast(&seg->cond);

        pthread_mutex_lock(&state.lock);
        if (state.detach_busy)
            shmdt(seg);
        state.busy = nullptr;
    }
    return nullptr;
}

// After fork the child has no broadcaster thread and a copy of the state of the moment: start from nothing.
void reset_in_child()
{
    new (&state) broadcaster();
}

void register_fork_handler()
{
    pthread_atfork(nullptr, nullptr, reset_in_child);
}

// Starts the broadcaster with the lock held. true when it runs.
bool start_locked()
{
    if (state.started)
        return true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    state.started = pthread_create(&thread, &attr, broadcaster_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return state.started;
}

} // namespace

void ltc_broadcast_cond(ltc_events *seg)
{
    if (!has_direct_waiters(seg))
        return;
    static pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
    pthread_once(&fork_handler_once, register_fork_handler);

    pthread_mutex_lock(&state.lock);
    bool queued = false;
    if (start_locked()) {
        queued = true;
        bool already = false;
        for (int i = 0; i < state.pending_count; i++)
            already = already || state.pending[i] == seg;
        if (!already && state.pending_count < max_pending)
            state.pending[state.pending_count++] = seg;
        else if (!already)
            queued = false;
        pthread_cond_signal(&state.work);
    }
    pthread_mutex_unlock(&state.lock);
    if (!queued)
        pthread_cond_broadcast(&seg->cond);
}

int ltc_broadcast_forget(ltc_events *seg)
{
    pthread_mutex_lock(&state.lock);
    int kept = 0;
    for (int i = 0; i < state.pending_count; i++)
        if (state.pending[i] != seg)
            state.pending[kept++] = state.pending[i];
    state.pending_count = kept;
    int detach_now = 1;
    if (state.busy == seg) {
        state.detach_busy = true;
        detach_now = 0;
    }
    pthread_mutex_unlock(&state.lock);
    return detach_now;
}
