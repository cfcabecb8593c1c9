/* Real-time settings of a thread that keeps pace with a sound card (ambreld's capture thread, the generator's output thread):
 * SCHED_FIFO priority, a pinned CPU, memory locked against page faults and the timer slack of its waits.
 *
 * The one module that touches scheduling, CPU affinity and memory locking. Each call is made by that thread for itself, once
 * at the start of its loop, and logs what it obtained, or a warning naming the refused call and the reason, with the thread
 * named as the caller names it ("capture thread"); the program goes on without whatever the system refuses. Owns nothing.
 */
#ifndef AMBREL_REALTIME_REALTIME_H
#define AMBREL_REALTIME_REALTIME_H

/* Gives the calling thread SCHED_FIFO at priority (1 to 99). 0, -EINVAL for a priority outside 1..99, or the negated
 * error of pthread_setschedparam (-EPERM when neither CAP_SYS_NICE nor RLIMIT_RTPRIO allows it). Logs either way. */
int realtime_set_priority(const char *thread, int priority);

/* Pins the calling thread to cpu. 0, -EINVAL for a CPU that does not exist or is not allowed, or the negated error of
 * pthread_setaffinity_np. Logs either way. */
int realtime_pin_cpu(const char *thread, int cpu);

/* Locks all current and future pages of the process in memory (mlockall). 0, or the negated error of mlockall (-ENOMEM
 * when RLIMIT_MEMLOCK is too small, -EPERM without the right). Logs either way. */
int realtime_lock_memory(void);

/* Lets the calling thread's timed waits end within ns nanoseconds of their deadline, instead of the 50 us by which the kernel
 * may otherwise delay them to group wake-ups (PR_SET_TIMERSLACK). 0, -EINVAL for ns below 1, or the negated error of prctl.
 * Logs either way. */
int realtime_timer_slack(const char *thread, long ns);

/* The settings a loop that keeps pace with a card takes at its start, each call above in turn: timer slack of 1 us (its waits
 * must end when they aim to), memory locked when lock_memory is not 0, the CPU when cpu is 0 or more, SCHED_FIFO at priority
 * when it is not 0. Each is logged; whatever the system refuses, the thread goes on without. */
void realtime_setup(const char *thread, int priority, int cpu, int lock_memory);

#endif
