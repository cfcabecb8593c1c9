// The log's line formatting: the head, the message cut to fit, and failure texts.
#include "log_private.h"

#include <cstdio>
#include <cstring>

int log_put_message(char *buf, int limit, const char *format, va_list args, bool *cut)
{
    const int room = limit - log_head_size; // message and newline
    int n = std::vsnprintf(buf + log_head_size, static_cast<size_t>(room), format, args);
    if (n < 0)
        n = 0;
    const int kept = n < room ? n : room - 1;
    if (cut != nullptr)
        *cut = kept < n;
    buf[log_head_size + kept] = '\n';
    buf[log_head_size + kept + 1] = 0;
    return log_head_size + kept + 1;
}

int log_vformat_line(char *buf, size_t size, int mark, const char *format, va_list args)
{
    const log_time now = log_now();
    char date[log_date_size];
    log_date_text(now.sec, date);
    log_put_head(buf, mark, date, now.ms);
    const int limit = size - 1 < static_cast<size_t>(log_line_limit) ? static_cast<int>(size - 1) : log_line_limit;
    return log_put_message(buf, limit, format, args, nullptr);
}

int log_format_line(char *buf, size_t size, int mark, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int len = log_vformat_line(buf, size, mark, format, args);
    va_end(args);
    return len;
}

const char *log_error_text(char *buf, size_t size, const char *call, int err)
{
    const char *name = strerrorname_np(-err);
    const char *text = strerrordesc_np(-err);
    std::snprintf(buf, size, "%s failed: %s (%s)", call, text != nullptr ? text : "unknown error",
                  name != nullptr ? name : "?");
    return buf;
}
