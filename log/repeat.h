/* Collapsing of repeated log lines: a line already logged within the last minute is counted instead of logged again.
 *
 * A device that fails over and over repeats the same few lines (opening, configuring, the failure) at every attempt. The
 * filter logs each distinct line once and counts its repeats; a repeat that comes a minute or more after the line was last
 * logged reports the count ("previous line repeated N times: ...") and logs the line again. The caller flushes the counts
 * when the situation changes (a pass that captured well, the end of the run). Lines longer than REPEAT_TEXT - 1
 * characters are compared on their beginning.
 *
 * Owns only the caller's repeat_filter record (fixed size); one thread (the loop that keeps a device going) uses it; lines go to log_print.
 */
#ifndef AMBREL_LOG_REPEAT_H
#define AMBREL_LOG_REPEAT_H

#include <stdint.h>

#define REPEAT_LINES 32
#define REPEAT_TEXT 1024
#define REPEAT_WINDOW_NS 60000000000LL

struct repeat_line {
    char text[REPEAT_TEXT];
    int mark;
    int64_t logged_ns;    /* CLOCK_MONOTONIC of the last time it was logged */
    unsigned suppressed;  /* repeats counted since then */
};

struct repeat_filter {
    struct repeat_line lines[REPEAT_LINES];
    int count;            /* lines held */
    int next;             /* slot that the next new line replaces once all are held */
};

/* Empties the filter. */
void repeat_init(struct repeat_filter *f);

/* Logs the line with mark through log_print, or counts it when the same line (mark and text) was logged less than a minute
 * before now_ns (CLOCK_MONOTONIC). 1 when logged, 0 when counted, -EINVAL for a null filter or format. */
int repeat_print(struct repeat_filter *f, int64_t now_ns, int mark, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Reports every pending count and forgets every line, so each is logged again the next time it comes. */
void repeat_flush(struct repeat_filter *f);

#endif
