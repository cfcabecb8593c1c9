// The log's source-located lines: "date time.mmm [file:line:func] message", filtered by a level threshold, on the same
// queue as log_print's lines.
#include "log.h"
#include "log_private.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> threshold{20};

// Header and message (its control characters escaped), cut so that the line, its newline and a terminator fit in
// log_line_size bytes; returns its length.
int put_src(char *buf, const char *date, int ms, const char *file, int line, const char *func, const char *format,
            va_list args)
{
    const int limit = log_line_size - 1; // room for the newline
    int n = std::snprintf(buf, limit, "%s.%.3d [%s:%d:%s] ", date, ms, file != nullptr ? file : "", line,
                          func != nullptr ? func : "");
    int len = n < 0 ? 0 : n < limit ? n : limit - 1;
    n = std::vsnprintf(buf + len, static_cast<size_t>(limit - len), format, args);
    if (n > 0)
        len += log_escape_controls(buf + len, n < limit - len ? n : limit - len - 1, limit - len - 1, nullptr);
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

} // namespace

void log_set_level(int level)
{
    threshold.store(level);
}

void log_print_src(int level, const char *file, int line, const char *func, const char *format, ...)
{
    if (level > threshold.load())
        return;
    va_list args;
    va_start(args, format);
    log_vprint_src(level, file, line, func, format, args);
    va_end(args);
}

void log_vprint_src(int, const char *file, int line, const char *func, const char *format, va_list args)
{
    log_time now = log_now();
    char date[log_date_size];
    log_date_text(now.sec, date);
    va_list copy;
    va_copy(copy, args);
    if (char *buf = log_line_lock())
        log_line_queue_unlock(buf, put_src(buf, date, now.ms, file, line, func, format, copy));
    va_end(copy);
}
