// Collapsing of repeated log lines: each distinct line once a minute, with the count of its repeats.
#include "repeat.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "log.h"

namespace {

void report(repeat_line *l)
{
    if (l->suppressed > 0)
        log_print(l->mark, "previous line repeated %u times: %s", l->suppressed, l->text);
    l->suppressed = 0;
}

} // namespace

void repeat_init(repeat_filter *f)
{
    if (f)
        memset(f, 0, sizeof *f);
}

int repeat_print(repeat_filter *f, int64_t now_ns, int mark, const char *format, ...)
{
    if (!f || !format)
        return -EINVAL;
    char text[REPEAT_TEXT];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    repeat_line *seen = nullptr;
    for (int i = 0; i < f->count; i++)
        if (f->lines[i].mark == mark && strcmp(f->lines[i].text, text) == 0)
            seen = &f->lines[i];
    if (seen && now_ns - seen->logged_ns < REPEAT_WINDOW_NS) {
        seen->suppressed++;
        return 0;
    }
    if (seen) {
        report(seen); // a minute has passed: the count, then the line again
    } else {
        if (f->count < REPEAT_LINES) {
            seen = &f->lines[f->count++];
        } else {
            seen = &f->lines[f->next];
            f->next = (f->next + 1) % REPEAT_LINES;
            report(seen); // the line it replaces has its count told first
        }
        memcpy(seen->text, text, sizeof text);
        seen->mark = mark;
        seen->suppressed = 0;
    }
    seen->logged_ns = now_ns;
    log_print(mark, "%s", text);
    return 1;
}

void repeat_flush(repeat_filter *f)
{
    if (!f)
        return;
    for (int i = 0; i < f->count; i++)
        report(&f->lines[i]);
    f->count = 0;
    f->next = 0;
}
