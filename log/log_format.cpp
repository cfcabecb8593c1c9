// The log's line formatting: the head, the message cut to fit, its control characters escaped, and failure texts.
#include "log_private.h"

#include <cstdio>
#include <cstring>

namespace {

// How many characters the escape of c takes: "\n", "\r" and "\t" two, other control characters four ("\x1b"), the rest
// one (the bytes of UTF-8 sequences included).
int escape_width(unsigned char c)
{
    if (c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c < 0x20 || c == 0x7F ? 4 : 1;
}

// Writes the escape of c ending just before `end`; returns where it begins.
char *put_escape_before(char *end, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    const int width = escape_width(c);
    char *start = end - width;
    if (width == 1) {
        start[0] = static_cast<char>(c);
    } else if (width == 2) {
        start[0] = '\\';
        start[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
        start[0] = '\\';
        start[1] = 'x';
        start[2] = hex[c >> 4];
        start[3] = hex[c & 0xF];
    }
    return start;
}

} // namespace

int log_escape_controls(char *text, int len, int room, bool *cut)
{
    // How much of the text fits once escaped, then the escapes written from the end backwards, in place.
    int kept = 0, width = 0;
    while (kept < len && width + escape_width(static_cast<unsigned char>(text[kept])) <= room)
        width += escape_width(static_cast<unsigned char>(text[kept++]));
    if (cut != nullptr)
        *cut = kept < len;
    char *end = text + width;
    for (int i = kept - 1; i >= 0 && end != text + i + 1; --i)
        end = put_escape_before(end, static_cast<unsigned char>(text[i]));
    return width;
}

int log_put_message(char *buf, int limit, const char *format, va_list args, bool *cut)
{
    const int room = limit - log_head_size; // message and newline
    int n = std::vsnprintf(buf + log_head_size, static_cast<size_t>(room), format, args);
    if (n < 0)
        n = 0;
    const int written = n < room ? n : room - 1;
    bool escape_cut = false;
    const int kept = log_escape_controls(buf + log_head_size, written, room - 1, &escape_cut);
    if (cut != nullptr)
        *cut = written < n || escape_cut;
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
