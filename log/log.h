/* Process-wide asynchronous log: time-stamped lines queued to one writer thread that appends them to a rotated file. */
#ifndef AMBREL_LOG_H
#define AMBREL_LOG_H

/*
 * What this module owns: the one log of the process (its line buffer, its queue of pending lines, the writer
 * thread, the log file with its rotation by age and the stderr echo), plus the signal slots described below.
 *
 * Threads: log_print, log_print_src, log_vprint_src, log_set_stderr, log_set_level, time_now_ms and
 * log_pending may be called from any thread. log_start and log_stop are called by one controlling thread
 * (the main thread of the daemon), not concurrently with each other. log_print_signal is the only call a
 * signal handler may make.
 *
 * Line layout: mark character ("!" for mark 1, "?" for mark 2, a blank otherwise), a blank,
 * "[YYYY-MM-DD HH:MM:SS.mmm] " in local time, the message, a newline. A line is at most 127990 characters
 * including its newline; source-located lines ("YYYY-MM-DD HH:MM:SS.mmm [file:line:func] message") at most
 * 128031.
 *
 * Queue: a ring of 128000 pending lines under one mutex; storing and taking a line are constant-time. Each
 * queued line is a heap copy owned by the queue until the writer takes it; the writer frees it after writing.
 * A line refused because 128000 lines are pending is lost, and "ERROR! message queue OVERFLOW!!!\n" is
 * written to stderr.
 *
 * Writer: takes lines in the order they were queued and writes each with open-append-close (creating missing
 * parent directories, rotating the file by age) and, while echo is on, to stderr. After the queue runs empty
 * it polls every millisecond for a while, then goes idle on a futex until a producer wakes it. A producer
 * makes the wake-up system call only when it finds the writer idle, so a busy writer costs producers no
 * system call and an idle daemon costs no wake-ups, while a queued line waits about 1 ms at most.
 *
 * Signal safety: a signal handler may interrupt any thread anywhere, including a thread that holds the log
 * mutex, is inside malloc or localtime, or is the writer. So log_print_signal never takes the mutex, never
 * allocates and never calls stdio or localtime. It formats the message with a small async-signal-safe
 * formatter (%d %i %u %x %X %c %s %p %%, with flags "-" and "0", width, precision and the l, ll, z, h
 * length modifiers), reads the clock with clock_gettime, and publishes the message with its time stamp and
 * a sequence number in one of 256 preallocated slots, claimed with a compare-and-swap. Ordinary code (every
 * log_print under the mutex, and the writer before it takes a line) moves finished slots into the queue in
 * sequence order and formats their local-time stamp then, so a signal line keeps its text, mark, stamp and
 * place. The handler wakes an idle writer with the futex call, which is async-signal-safe. Before log_start
 * and after log_stop the handler writes the line straight to stderr with write(2), stamping it with the UTC
 * offset that ordinary code last cached. When every slot is taken the line is lost and the overflow message
 * is written with write(2). A handler that finds the log stopped after publishing takes its own slot back
 * and writes the line to stderr, so no line is stranded.
 */

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the writer thread for the log file `path` (null or empty: no file, stderr echo only), rotated once a
 * line is written more than `rotate_interval_s` seconds after the last rotation. 0; -16 when the log is
 * already running; -12 when the queue cannot be allocated; the negated error of the thread creation. After a
 * failure the log stays stopped and lines go to stderr. */
int log_start(const char *path, int rotate_interval_s);

/* Stops the writer after it has written every line queued so far (lines queued while it stops are written
 * too), and releases the queue. 0; -1 when the log was not running; -2 when the lock failed after the join. */
int log_stop(void);

/* Switches the echo of written lines to stderr on (nonzero) or off; returns the new setting. Any time. */
int log_set_stderr(int on);

/* Formats one line with `mark` and queues it; before log_start and after log_stop writes it to stderr.
 * Returns 0. */
int log_print(int mark, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Wall-clock milliseconds since the epoch. */
int64_t time_now_ms(void);

/* Sets the level threshold of log_print_src (initially 20): a message passes when its level is at most it. */
void log_set_level(int level);

/* Queues a source-located line when `level` is at most the threshold; otherwise does nothing. */
void log_print_src(int level, const char *file, int line, const char *func, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* Queues a source-located line whatever its level. */
void log_vprint_src(int level, const char *file, int line, const char *func, const char *format, va_list args);

/* Async-signal-safe log_print for signal handlers (formats %d %i %u %x %X %c %s %p %% only; a message is cut
 * at 511 characters). 0; -105 when every signal slot was taken and the line was lost (the overflow message is
 * then on stderr). Keeps errno. */
int log_print_signal(int mark, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Number of lines queued and not yet taken by the writer (signal lines not yet moved into the queue are not
 * counted); 0 when the log is not running. For tests and diagnostics. */
int log_pending(void);

#ifdef __cplusplus
}
#endif

#endif
