// Process-wide asynchronous log: time-stamped lines queued to one writer thread that appends them to a rotated file.
#ifndef AMBREL_LOG_H
#define AMBREL_LOG_H

/*
 * What this module owns: the one log of the process: its line buffer, its queue of pending lines, the writer thread, the log
 * file with its rotation and retention, the echo of lines on stderr, the signal slots and the local-time stamp cache.
 *
 * Threads: log_print, log_print_src, log_vprint_src, log_set_stderr, log_set_level, log_set_keep, time_now_ms and
 * log_pending may be called from any thread. log_start and log_stop are called by one controlling thread (the main thread
 * of the daemon), not concurrently with each other. log_print_signal is the only call a signal handler may make.
 *
 * Line layout: mark character ("!" for mark 1, "?" for mark 2, a blank otherwise), a blank, "[YYYY-MM-DD HH:MM:SS.mmm] " in
 * local time, the message, a newline. A line is at most 127990 characters including its newline; source-located lines
 * ("YYYY-MM-DD HH:MM:SS.mmm [file:line:func] message") at most 128031. The system's messages carry no control characters
 * of their own; those of text from outside (option values, paths, zone and device names) are escaped in every kind of
 * line, as "\n", "\r", "\t" or "\xHH", so that no such text can end a line or forge one.
 *
 * Queue: a ring of 128000 pending lines under one mutex. Each queued line is a heap copy owned by the queue until the writer
 * takes it; the writer frees it after writing. A line refused because 128000 lines are pending is lost:
 * "ERROR! message queue OVERFLOW!!!\n" goes to stderr, and the writer later logs how many lines the full queue refused.
 *
 * Writer: takes lines in the order they were queued. It polls every millisecond for a while after the queue runs empty,
 * then sleeps until a producer wakes it (a producer makes that system call only when it finds the writer asleep).
 *
 * Echo: while echo is on, each line also goes to stderr, and stderr gets about 100 ms to take it; a line it does not take
 * in time loses its echo (counted, and reported in the file). A failed write, or three such timeouts in a row, turn the
 * echo off for good, with one line in the file naming the failing call and its error. The writer never receives SIGPIPE.
 *
 * File: opened without following a symbolic link in its place and only when it is a regular file (or a device such as
 * /dev/null), created 0644 in missing parent directories created 0755; a file removed or moved away is recreated by the
 * next line. A line is written whole or not at all. While the file cannot be written its lines are counted as lost; the
 * first failure is reported on stderr while echo is on, else to syslog (LOG_DAEMON | LOG_ERR), and once writing resumes
 * a line in the file says how many lines were lost.
 *
 * Rotation: at the first line written more than the interval after the last rotation (a negative interval counts as 0,
 * so at most one rotation a second; the first line after the process started always rotates), the file is renamed to
 * path-YYYYmmdd_HHMMSS in local time, or path-YYYYmmdd_HHMMSS.N when that name is taken: no copy is ever replaced. Then
 * the oldest rotated copies beyond the kept count are removed; only regular files named path-YYYYmmdd_HHMMSS[.N] count.
 *
 * Signal safety: log_print_signal never takes the mutex, never allocates and never calls stdio or localtime. It records
 * its line with the clock reading and a sequence number in one of 256 preallocated slots; ordinary code (every producer
 * under the mutex, and the writer) moves finished slots into the queue in sequence order and stamps them then, so a signal
 * line keeps its place, text, mark and time stamp in the file. Before log_start and after log_stop the handler writes the
 * line straight to stderr, stamped from the stamp cache that ordinary code keeps. When every slot is taken the line is
 * lost and the overflow message goes to stderr.
 */

#include <cstdarg>
#include <cstdint>

/* Starts the writer thread for the log file `path` (null or empty: no file, stderr echo only; cut to 4095 characters),
 * rotated once a line is written more than `rotate_interval_s` seconds after the last rotation. 0; -EBUSY when the log is
 * already running; -ENOMEM when the queue cannot be allocated; the negated error of the thread creation. After a failure
 * the log stays stopped and lines go to stderr. */
int log_start(const char *path, int rotate_interval_s);

/* Stops the writer after it has written every line queued so far to the file (lines queued while it stops are written
 * too) and releases the queue; returns within about a second whatever stderr does (the echo gets half a second at most).
 * 0; -1 when the log was not running; -2 when the lock failed after the join. */
int log_stop(void);

/* Switches the echo of written lines to stderr on (nonzero) or off; returns the new setting, which stays 0 once a failing
 * stderr has turned the echo off for good. Any time. */
int log_set_stderr(int on);

/* Sets how many rotated copies of the log file are kept (initially 30): after each rotation the oldest beyond that count
 * are removed; 0 keeps all. Read at each rotation, so it may be called any time, usually before log_start. 0, or -EINVAL
 * for a negative count (the setting is then unchanged). */
int log_set_keep(int count);

/* Formats one line with `mark` and queues it; before log_start and after log_stop writes it to stderr. Returns 0. */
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

/* Async-signal-safe log_print for signal handlers. The format knows %d (an int, no flags or width), %s and %% only; from
 * any other conversion on, the rest of the format is copied as written. A message is cut at 511 characters. 0; -ENOBUFS when every signal slot was taken and
 * the line was lost (the overflow message is then on stderr). Keeps errno. */
int log_print_signal(int mark, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Number of lines queued and not yet taken by the writer (signal lines not yet moved into the queue are not counted); 0
 * when the log is not running. For tests and diagnostics. */
int log_pending(void);

#endif
