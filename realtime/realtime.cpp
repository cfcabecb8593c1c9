// Real-time settings of a thread that keeps pace with a sound card: scheduling policy, CPU affinity, locked memory and timer slack, each logged.
#include "realtime.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "log.h"

// Checks the priority against both 1..99 and the range the system reports for SCHED_FIFO, so an
// out-of-range value is logged and refused before the thread is changed.
int realtime_set_priority(const char *thread, int priority)
{
    int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    if (priority < 1 || priority > 99 || priority < lo || priority > hi) {
        log_print(1, "WARNING: real-time priority %d is outside 1 to 99; the %s keeps its normal priority", priority, thread);
        return -EINVAL;
    }
    struct sched_param sp = {};
    sp.sched_priority = priority;
    // pthread_setschedparam returns the error number itself and does not set errno, hence
    // strerror(r) and -r; EPERM, for example, comes back as -EPERM.
    int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (r != 0) {
        log_print(1, "WARNING: pthread_setschedparam(SCHED_FIFO, %d) failed (%s); the %s keeps its normal priority", priority,
                  strerror(r), thread);
        return -r;
    }
    log_print(0, "%s runs with SCHED_FIFO priority %d", thread, priority);
    return 0;
}

int realtime_pin_cpu(const char *thread, int cpu)
{
    // CPU_SET with an index at or past CPU_SETSIZE would fall outside the set, so such numbers
    // stop here; whether an in-range CPU exists is left to the kernel.
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        log_print(1, "WARNING: CPU %d does not exist; the %s is not pinned", cpu, thread);
        return -EINVAL;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    int r = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (r != 0) {
        log_print(1, "WARNING: pthread_setaffinity_np(CPU %d) failed (%s); the %s is not pinned", cpu, strerror(r), thread);
        return -r;
    }
    log_print(0, "%s pinned to CPU %d", thread, cpu);
    return 0;
}

int realtime_lock_memory(void)
{
    // MCL_FUTURE extends the lock to pages mapped later, such as new thread stacks, so later
    // growth does not page-fault either.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        // errno is saved before strerror and log_print run, since those calls may change it.
        int err = errno;
        log_print(1, "WARNING: mlockall(MCL_CURRENT | MCL_FUTURE) failed (%s); memory stays pageable", strerror(err));
        return -err;
    }
    log_print(0, "daemon memory locked (mlockall)");
    return 0;
}

int realtime_timer_slack(const char *thread, long ns)
{
    // A slack of 0 asks prctl to restore the default, so values below 1 are refused here without a
    // log line.
    if (ns < 1)
        return -EINVAL;
    if (prctl(PR_SET_TIMERSLACK, (unsigned long)ns, 0, 0, 0) < 0) {
        int e = errno;
        log_print(1, "WARNING: prctl(PR_SET_TIMERSLACK, %ld) failed (%s); the %s's waits may end up to 50 us late", ns,
                  strerror(e), thread);
        return -e;
    }
    log_print(0, "%s's waits end within %ld ns of their deadline", thread, ns);
    return 0;
}

void realtime_setup(const char *thread, int priority, int cpu, int lock_memory)
{
    // The steps do not depend on each other, so a refusal leaves the later ones to run; results
    // are dropped because each call has already logged its outcome.
    realtime_timer_slack(thread, 1000);
    if (lock_memory)
        realtime_lock_memory();
    if (cpu >= 0)
        realtime_pin_cpu(thread, cpu);
    if (priority != 0)
        realtime_set_priority(thread, priority);
}
