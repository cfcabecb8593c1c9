// Command-line and message helpers of the file tools: usage errors, whole numbers, reasons for the caller.
#include "tool_cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The message is written in three parts: the program name as a prefix, the caller's formatted
// text, then the hint to run with --help. Status comes back unchanged, so a caller can end with
// return tool_usage_error(...).
int tool_usage_error(const char *program, int status, const char *format, ...)
{
    std::fprintf(stderr, "%s: ", program);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fprintf(stderr, "\nTry '%s --help'.\n", program);
    return status;
}

bool tool_has_ending(const char *path, const char *ending)
{
    const size_t n = std::strlen(path), k = std::strlen(ending);
    // The strict n > k makes a path that is only the ending, such as ".raw" itself, give false.
    // The k-byte comparison starts at the last k bytes of path.
    return n > k && strcasecmp(path + n - k, ending) == 0;
}

bool tool_parse_int(const char *text, long lo, long hi, int *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    // strtol reports an out-of-range value only through ERANGE, so errno is cleared first.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // The *end test rejects trailing text such as "12x". The range test runs on the long, before
    // narrowing to int.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

void tool_say(char *why, size_t why_size, const char *format, ...)
{
    if (why == nullptr || why_size == 0)
        return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(why, why_size, format, ap);
    va_end(ap);
}
