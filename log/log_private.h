// What the log's source files share with each other; no other module includes it.
#ifndef AMBREL_LOG_PRIVATE_H
#define AMBREL_LOG_PRIVATE_H

/*
 * The files in layers, each using only those below it:
 *   log.cpp                         the queue, the shared line buffer under the log's mutex, the writer thread, start and stop
 *   log_file.cpp, log_signal.cpp    the log file with its rotation and retention; the signal slots, whose finished lines
 *                                   the queue pulls
 *   log_format.cpp, log_output.cpp  formatting of lines; stderr (direct writes and the echo's state), syslog, and the word
 *                                   that wakes the writer
 *   log_stamp.cpp                   the clock and the local-time stamp cache
 * (log_src.cpp, the source-located lines, sits on the queue.) Which thread may call what is said at each declaration:
 * "under the lock" means between log_line_lock and log_line_queue_unlock (or inside them), "writer" means the writer
 * thread, or log_stop after it has joined the writer.
 */

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr int log_line_size = 128032;  // the shared formatting buffer
constexpr int log_line_limit = 127990; // longest log_print line, newline included
constexpr int log_head_size = 28;      // "M [YYYY-MM-DD HH:MM:SS.mmm] "
constexpr int log_date_size = 20;      // "YYYY-MM-DD HH:MM:SS" and its terminator
constexpr int log_signal_text_size = 512; // message text of one signal line, terminator included
constexpr int log_signal_line_size = log_head_size + log_signal_text_size + 1; // a whole signal line and its terminator
constexpr char log_overflow_message[] = "ERROR! message queue OVERFLOW!!!\n";

// ---- log_stamp.cpp ----

/* A wall-clock reading as the seconds and milliseconds of a line's stamp. */
struct log_time {
    int64_t sec;
    int ms;
};

/* Reads the wall clock (platform_real_ns). Async-signal-safe. */
log_time log_now(void);

/* Writes the local date and time of `sec` as "YYYY-MM-DD HH:MM:SS" and a terminator into out, from the stamp cache, and
 * renews the cache with localtime_r when it does not cover `sec`. Ordinary code only (not in a signal handler). */
void log_date_text(int64_t sec, char *out);

/* The same from the cache alone: async-signal-safe. A second the cache does not cover is written as
 * "????-??-?? ??:??:??" (the cache covers the local day of the last ordinary stamp, up to a change of the UTC offset). */
void log_date_text_cached(int64_t sec, char *out);

/* Renews the cache for the current time whatever it holds (at log_start and log_stop, so a changed TZ is seen). Ordinary
 * code only. */
void log_stamp_refresh(void);

/* Writes the 28-character head of a line (mark character, blank, "[", date, ".", milliseconds, "] ") into buf from the
 * date text; returns 28. Async-signal-safe. */
int log_put_head(char *buf, int mark, const char *date, int ms);

// ---- log_format.cpp ----

/* Escapes the control characters (0x01 to 0x1f and 0x7f) of text[0..len) in place: "\n", "\r" and "\t", "\xHH" for the
 * others, so that text from outside (a path, an option value, a zone or device name) can neither end a line nor forge
 * one; the system's messages carry none of their own. The text is cut at a whole character so that it takes at most room
 * characters (the buffer holds room bytes); *cut (when not null) tells whether it was. Returns the new length; writes no
 * terminator. Async-signal-safe. */
int log_escape_controls(char *text, int len, int room, bool *cut);

/* Appends the formatted message after the head at buf[log_head_size], escaped and cut so that the line has at most
 * `limit` characters with its newline, then the newline and a terminator (buf holds limit + 1 bytes); returns the line's
 * length. *cut (when not null) tells whether the message was cut. Ordinary code only. */
int log_put_message(char *buf, int limit, const char *format, va_list args, bool *cut);

/* Formats a whole line (head from the current time, message, newline) into buf of size bytes, cutting the message to fit;
 * returns its length. Ordinary code only. */
int log_vformat_line(char *buf, size_t size, int mark, const char *format, va_list args);
int log_format_line(char *buf, size_t size, int mark, const char *format, ...) __attribute__((format(printf, 4, 5)));

/* "call failed: text (NAME)" for the negated errno err, into buf of size bytes; returns buf. */
const char *log_error_text(char *buf, size_t size, const char *call, int err);

// ---- log_output.cpp ----

/* How long stderr may take to accept one line, echoed or direct. */
constexpr int64_t log_stderr_wait_ns = 100000000;

/* Whether the echo of lines on stderr is on (log_set_stderr, and not turned off for good). Any thread. */
bool log_echo_on(void);

/* Turns the echo off for good, after stderr failed. Writer. */
void log_echo_break(void);

/* Writes text straight to stderr, waiting wait_ns at most for room (0: only what it takes at once), unless a failing
 * stderr has turned the echo off for good: for lines outside a running log and the overflow message. Async-signal-safe. */
void log_stderr_direct(const char *text, size_t len, int64_t wait_ns);

/* Writer: reports a failure of the log itself that the file cannot carry: as a line on stderr while the echo is on, else
 * to syslog with LOG_DAEMON | LOG_ERR. */
void log_report_outside(const char *message);

/* Wakes the writer when it sleeps until woken; no system call while it is awake. Async-signal-safe. */
void log_wake_writer(void);

/* Wakes the writer whatever it does (at stop), and leaves it marked awake (also at start). Controlling thread. */
void log_wake_writer_always(void);

/* Writer: sleeps timeout_ns, woken early only by log_wake_writer_always. */
void log_writer_nap(int64_t timeout_ns);

/* Writer: marks itself idle and, unless has_work() then finds work, sleeps until woken; marked awake on return. */
void log_writer_idle(bool (*has_work)(void));

// ---- log_signal.cpp ----

/* Under the lock: takes the next finished signal line in the order lines were recorded (with `all`, once the log no longer
 * accepts signal lines, every finished line, oldest first), stamped, into line (log_signal_line_size bytes); returns its
 * length, or 0 when none waits. */
int log_signal_pull(char *line, bool all);

/* True when signal lines were recorded that are not yet pulled. Any thread. */
bool log_signal_waiting(void);

/* Lets signal lines go to the slots (on, at log_start, after the queue exists) or straight to stderr (off, at log_stop);
 * switching on skips the sequence numbers of an earlier run. Controlling thread, under the lock. */
void log_signal_accept(bool on);

/* Number of signal lines lost to full slots since the last call. Any thread. */
uint64_t log_signal_take_lost(void);

// ---- log_file.cpp ----

/* Sets the file for a new run of the writer: path (empty: no file) and rotation interval in seconds. Before the writer
 * starts. */
void log_file_begin(const char *path, int rotate_interval_s);

/* Writer: writes one line (newline included) to the file whole or not at all, rotating first when it is due. */
void log_file_write(const char *line, size_t len);

/* Writer: ends a batch of lines: closes the file, so that the next line opens it anew (and recreates it when it was
 * removed or moved away). */
void log_file_batch_end(void);

/* Writer: at the end of a run: closes the file and reports lines still counted as lost. */
void log_file_end(void);

// ---- log.cpp ----

/* Takes the log's lock, moves finished signal lines into the queue ahead of the caller's line, and returns the shared line
 * buffer of log_line_size bytes. When the lock cannot be taken, returns a private buffer of that size instead (null when
 * none can be allocated either), whose line goes to stderr. Any thread but a signal handler. */
char *log_line_lock(void);

/* Queues the line of len characters that the caller formatted into buf, the buffer log_line_lock returned (its newline and
 * terminator included), releases the lock and wakes the writer. Outside a running log the line goes to stderr instead. */
void log_line_queue_unlock(char *buf, int len);

#endif
