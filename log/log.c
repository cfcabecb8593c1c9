/* The asynchronous log: line formatting, the ring of pending lines, the writer thread, rotation and signal slots. */
#define _GNU_SOURCE
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

_Static_assert(ATOMIC_INT_LOCK_FREE == 2, "signal handlers need lock-free atomic int");
_Static_assert(ATOMIC_LONG_LOCK_FREE == 2, "signal handlers need lock-free atomic long");

enum {
    LOG_LINE_SIZE = 128032,   /* the shared formatting buffer */
    LOG_LINE_LIMIT = 127990,  /* longest log_print line, newline included */
    LOG_QUEUE_SIZE = 128000,  /* most pending lines */
    LOG_PATH_SIZE = 4096,
    LOG_SIG_SLOTS = 256,
    LOG_SIG_TEXT = 512,       /* message text of one signal line, terminator included */
    LOG_POLLS_BEFORE_IDLE = 100, /* empty 1 ms polls before the writer sleeps until woken */
    LOG_SHORT_LINE = 512,     /* lines up to this size are formatted before the lock is taken */
};

static const char log_overflow_msg[] = "ERROR! message queue OVERFLOW!!!\n";
static const char log_time_format[] = "[%Y-%m-%d %H:%M:%S";
static const char log_ms_format[] = ".%.03d] ";
static const char log_rotate_format[] = "-%Y%m%d_%H%M%S";

/* Guarded by log_mutex: the line buffer, the ring and the stamp cache. log_count is atomic only so that the
 * writer can test for work without the lock before it goes idle. */
/* Adaptive: critical sections are a few hundred nanoseconds, so a short spin beats sleeping in the kernel. */
static pthread_mutex_t log_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
static char log_line[LOG_LINE_SIZE];
static char **log_ring;
static int log_head;
static _Atomic int log_count;
static time_t log_stamp_sec = (time_t)-1;
static char log_stamp_text[32];

static atomic_int log_echo = 1;
static atomic_int log_level = 20;
static atomic_int log_stop_flag;
static atomic_int log_idle;      /* futex word: 1 while the writer sleeps until woken */
static atomic_long log_utc_offset; /* seconds east of UTC, cached by ordinary code for signal lines */

/* Controlling thread only (log_start, log_stop). */
static pthread_t log_thread_handle;
static int log_running;

/* Writer thread only while it runs; log_stop after the join. */
static int64_t log_last_rotation;
static int64_t log_interval;
static char log_path[LOG_PATH_SIZE];

/* Signal slots: FREE -> FILLING (handler) -> READY -> TAKEN (ordinary code or a handler after stop) -> FREE. */
enum { SLOT_FREE, SLOT_FILLING, SLOT_READY, SLOT_TAKEN };
struct log_sig_slot {
    atomic_int state;
    unsigned long seq;
    int mark;
    int len;
    struct timespec ts;
    char text[LOG_SIG_TEXT];
};
static struct log_sig_slot log_sig[LOG_SIG_SLOTS];
static atomic_int log_accepting;     /* 1 while signal lines go to the slots */
static atomic_ulong log_sig_seq;     /* next sequence number to hand out */
static atomic_ulong log_sig_next;    /* next sequence number to move into the queue (under log_mutex) */

/* ---- platform helpers ---- */

static int futex_wait(atomic_int *word, int val, const struct timespec *timeout)
{
    if (syscall(SYS_futex, (int *)word, FUTEX_WAIT_PRIVATE, val, timeout, NULL, 0) < 0)
        return -errno;
    return 0;
}

static void futex_wake(atomic_int *word)
{
    syscall(SYS_futex, (int *)word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

/* Wakes the writer when it sleeps until woken; no system call while it is awake. Async-signal-safe. */
static void log_wake_writer(void)
{
    if (atomic_load(&log_idle) == 1 && atomic_exchange(&log_idle, 0) == 1)
        futex_wake(&log_idle);
}

/* ---- stamps ---- */

static void log_cache_offset(const struct tm *tm)
{
    atomic_store(&log_utc_offset, tm->tm_gmtoff);
}

/* "[YYYY-MM-DD HH:MM:SS" of `sec` in local time, converted once per second (caller holds log_mutex). */
static const char *log_stamp_locked(time_t sec)
{
    if (sec != log_stamp_sec) {
        struct tm tm;
        if (!localtime_r(&sec, &tm))
            memset(&tm, 0, sizeof tm);
        log_cache_offset(&tm);
        if (strftime(log_stamp_text, sizeof log_stamp_text, log_time_format, &tm) == 0)
            log_stamp_text[0] = 0;
        log_stamp_sec = sec;
    }
    return log_stamp_text;
}

/* Caches the current UTC offset for signal lines written straight to stderr. */
/* The same, converted by and for the calling thread, without the lock. */
static const char *log_stamp_local(time_t sec)
{
    static _Thread_local time_t cached_sec = (time_t)-1;
    static _Thread_local char cached[32];
    if (sec != cached_sec) {
        struct tm tm;
        if (!localtime_r(&sec, &tm))
            memset(&tm, 0, sizeof tm);
        log_cache_offset(&tm);
        if (strftime(cached, sizeof cached, log_time_format, &tm) == 0)
            cached[0] = 0;
        cached_sec = sec;
    }
    return cached;
}

__attribute__((constructor)) static void log_refresh_offset(void)
{
    time_t now = time(NULL);
    struct tm tm;
    if (localtime_r(&now, &tm))
        log_cache_offset(&tm);
}

/* Writes mark, blank and stamp into `buf`; returns the length (28). */
static int log_put_head(char *buf, int mark, const char *stamp, long ms)
{
    buf[0] = mark == 1 ? '!' : mark == 2 ? '?' : ' ';
    buf[1] = ' ';
    int len = 2;
    size_t sl = strlen(stamp);
    memcpy(buf + len, stamp, sl);
    len += (int)sl;
    int n = snprintf(buf + len, (size_t)(LOG_LINE_LIMIT - len), log_ms_format, (int)(ms % 1000));
    return len + (n > 0 ? n : 0);
}

/* Appends the formatted message, cut to the line limit, and the newline; returns the line length. */
static int log_put_message(char *buf, int len, const char *format, va_list args)
{
    int room = LOG_LINE_LIMIT - len;
    int n = vsnprintf(buf + len, (size_t)room, format, args);
    if (n > 0)
        len += n < room ? n : room - 1;
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

/* ---- queue (caller holds log_mutex) ---- */

/* Queues `copy` (a heap copy of `line`, or null when none could be made): without a queue the line goes to
 * stderr, and a full queue refuses it with the overflow message. Frees the copy it does not keep. */
static void log_store_locked(const char *line, int len, char *copy)
{
    int count = atomic_load_explicit(&log_count, memory_order_relaxed);
    if (!log_ring || !copy) {
        write_all(2, line, (size_t)len); /* a failed copy is not lost silently */
    } else if (count > LOG_QUEUE_SIZE - 1) {
        write_all(2, log_overflow_msg, sizeof log_overflow_msg - 1);
    } else {
        log_ring[(log_head + count) % LOG_QUEUE_SIZE] = copy;
        atomic_store(&log_count, count + 1);
        return;
    }
    free(copy);
}

static char *log_copy(const char *line, int len)
{
    char *copy = malloc((size_t)len + 1);
    if (copy)
        memcpy(copy, line, (size_t)len + 1);
    return copy;
}

static void log_dispatch_locked(const char *line, int len)
{
    log_store_locked(line, len, log_ring ? log_copy(line, len) : NULL);
}

static char *log_take_locked(void)
{
    if (!log_ring || atomic_load_explicit(&log_count, memory_order_relaxed) == 0)
        return NULL;
    char *line = log_ring[log_head];
    log_ring[log_head] = NULL;
    log_head = (log_head + 1) % LOG_QUEUE_SIZE;
    atomic_fetch_sub(&log_count, 1);
    return line;
}

/* Formats a taken signal slot as a line and dispatches it, then frees the slot. */
static void log_sig_emit_locked(struct log_sig_slot *s)
{
    const char *stamp = log_stamp_locked(s->ts.tv_sec);
    int len = log_put_head(log_line, s->mark, stamp, s->ts.tv_nsec / 1000000);
    memcpy(log_line + len, s->text, (size_t)s->len);
    len += s->len;
    log_line[len++] = '\n';
    log_line[len] = 0;
    log_dispatch_locked(log_line, len);
    atomic_store(&s->state, SLOT_FREE);
}

/* Moves finished signal lines into the queue in the order they were recorded. While the log runs a line
 * waits for every line recorded before it; `all` (after the log stopped accepting) takes every finished
 * line, oldest first. */
static void log_sig_migrate_locked(int all)
{
    for (;;) {
        unsigned long next = atomic_load(&log_sig_next);
        if (!all && atomic_load(&log_sig_seq) == next)
            return;
        struct log_sig_slot *found = NULL;
        for (int i = 0; i < LOG_SIG_SLOTS; i++) {
            struct log_sig_slot *s = &log_sig[i];
            if (atomic_load(&s->state) != SLOT_READY)
                continue;
            long d = (long)(s->seq - next);
            if (all || d < 0) { /* d < 0: a late line of an earlier run of the log */
                if (!found || (long)(s->seq - found->seq) < 0)
                    found = s;
            } else if (d == 0) {
                found = s;
                break;
            }
        }
        if (!found)
            return;
        int expect = SLOT_READY;
        if (!atomic_compare_exchange_strong(&found->state, &expect, SLOT_TAKEN))
            continue; /* its handler took it back after the log stopped */
        if ((long)(found->seq - next) >= 0)
            atomic_store(&log_sig_next, found->seq + 1);
        log_sig_emit_locked(found);
    }
}

/* ---- writer ---- */

static void log_make_parents(const char *path)
{
    char copy[LOG_PATH_SIZE];
    snprintf(copy, sizeof copy, "%s", path);
    for (char *p = strchr(copy, '/'); p; p = strchr(p + 1, '/')) {
        *p = 0;
        mkdir(copy, 0777);
        *p = '/';
    }
}

static void log_write_line(const char *line, size_t len)
{
    if (atomic_load(&log_echo))
        write_all(2, line, len);
    if (!log_path[0])
        return;
    time_t now = time(NULL);
    if (log_last_rotation + log_interval < (int64_t)now) {
        char name[LOG_PATH_SIZE];
        size_t pl = strlen(log_path);
        struct tm tm;
        /* A path without room for the 16-character suffix is not renamed: a cut name could be anything. */
        if (pl + 16 < LOG_PATH_SIZE && localtime_r(&now, &tm)) {
            memcpy(name, log_path, pl);
            if (strftime(name + pl, LOG_PATH_SIZE - pl, log_rotate_format, &tm) > 0)
                rename(log_path, name);
        }
        log_last_rotation = now;
    }
    int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT) {
        log_make_parents(log_path);
        fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return;
    write_all(fd, line, len);
    close(fd);
}

/* Writes every queued line, oldest first; returns how many. Lines are taken in batches so that the writer
 * takes the lock once per batch rather than once per line. */
static int log_flush(void)
{
    enum { BATCH = 64 };
    char *batch[BATCH];
    int n = 0;
    for (;;) {
        if (pthread_mutex_lock(&log_mutex) != 0)
            return n;
        log_sig_migrate_locked(0);
        int got = 0;
        while (got < BATCH && (batch[got] = log_take_locked()) != NULL)
            got++;
        pthread_mutex_unlock(&log_mutex);
        if (got == 0)
            return n;
        for (int i = 0; i < got; i++) {
            log_write_line(batch[i], strlen(batch[i]));
            free(batch[i]);
        }
        n += got;
    }
}

static int log_has_work(void)
{
    return atomic_load(&log_count) > 0 || atomic_load(&log_sig_seq) != atomic_load(&log_sig_next) ||
           atomic_load(&log_stop_flag);
}

static void *log_thread(void *arg)
{
    (void)arg;
    const struct timespec poll = {0, 1000000};
    int empty = 0;
    for (;;) {
        int n = log_flush();
        if (atomic_load(&log_stop_flag)) {
            log_flush();
            return NULL;
        }
        empty = n > 0 ? 0 : empty + 1;
        if (empty < LOG_POLLS_BEFORE_IDLE) {
            futex_wait(&log_idle, 0, &poll);
            continue;
        }
        /* Idle: producers see the flag after their store, or this check sees their line. */
        atomic_store(&log_idle, 1);
        if (!log_has_work())
            futex_wait(&log_idle, 1, NULL);
        atomic_store(&log_idle, 0);
        empty = 0;
    }
}

/* ---- public calls ---- */

int log_start(const char *path, int rotate_interval_s)
{
    if (log_running)
        return -16;
    log_refresh_offset();
    char **ring = calloc(LOG_QUEUE_SIZE, sizeof *ring);
    if (!ring)
        return -12;
    log_interval = rotate_interval_s;
    snprintf(log_path, sizeof log_path, "%s", path ? path : "");
    atomic_store(&log_stop_flag, 0);
    atomic_store(&log_idle, 0);
    int err = pthread_create(&log_thread_handle, NULL, log_thread, NULL);
    if (err != 0) {
        free(ring);
        return -err;
    }
    pthread_mutex_lock(&log_mutex);
    log_head = 0;
    atomic_store(&log_count, 0);
    log_ring = ring;
    atomic_store(&log_sig_next, atomic_load(&log_sig_seq));
    pthread_mutex_unlock(&log_mutex);
    atomic_store(&log_accepting, 1);
    log_running = 1;
    return 0;
}

int log_stop(void)
{
    if (!log_running)
        return -1;
    atomic_store(&log_stop_flag, 1);
    atomic_store(&log_idle, 0);
    futex_wake(&log_idle);
    pthread_join(log_thread_handle, NULL);
    log_running = 0;
    if (pthread_mutex_lock(&log_mutex) != 0)
        return -2;
    atomic_store(&log_accepting, 0);
    log_sig_migrate_locked(1);
    char **ring = log_ring;
    int head = log_head, count = atomic_load(&log_count);
    log_ring = NULL;
    atomic_store(&log_count, 0);
    pthread_mutex_unlock(&log_mutex);
    /* Lines queued while the writer stopped are written here rather than dropped. */
    for (int i = 0; i < count; i++) {
        char *line = ring[(head + i) % LOG_QUEUE_SIZE];
        log_write_line(line, strlen(line));
        free(line);
    }
    free(ring);
    log_refresh_offset();
    return 0;
}

int log_set_stderr(int on)
{
    atomic_store(&log_echo, on);
    return on;
}

static int log_print_short(int mark, const struct timespec *ts, const char *format, va_list args);
static int log_print_long(int mark, const struct timespec *ts_in, const char *format, va_list args);

int log_print(int mark, const char *format, ...)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int r = log_print_short(mark, &ts, format, args);
    va_end(args);
    if (r != 0)
        r = log_print_long(mark, &ts, format, again);
    va_end(again);
    return r;
}

/* A line longer than the short buffer is formatted in the shared line buffer under the lock. */
static int log_print_long(int mark, const struct timespec *ts_in, const char *format, va_list args)
{
    struct timespec ts = *ts_in;
    if (pthread_mutex_lock(&log_mutex) != 0) {
        /* Without the lock the shared buffer is not ours: format into a private one for stderr. */
        char *buf = malloc(LOG_LINE_SIZE);
        if (buf) {
            struct tm tm;
            char stamp[32] = "";
            if (localtime_r(&ts.tv_sec, &tm))
                strftime(stamp, sizeof stamp, log_time_format, &tm);
            int len = log_put_message(buf, log_put_head(buf, mark, stamp, ts.tv_nsec / 1000000), format, args);
            write_all(2, buf, (size_t)len);
            free(buf);
        }
        return 0;
    }
    log_sig_migrate_locked(0);
    int len = log_put_head(log_line, mark, log_stamp_locked(ts.tv_sec), ts.tv_nsec / 1000000);
    len = log_put_message(log_line, len, format, args);
    log_dispatch_locked(log_line, len);
    pthread_mutex_unlock(&log_mutex);
    log_wake_writer();
    return 0;
}

/* A short line is formatted and copied before the lock, which then only guards its place in the queue. */
static int log_print_short(int mark, const struct timespec *ts, const char *format, va_list args)
{
    char buf[LOG_SHORT_LINE];
    int len = log_put_head(buf, mark, log_stamp_local(ts->tv_sec), ts->tv_nsec / 1000000);
    int n = vsnprintf(buf + len, sizeof buf - 1 - (size_t)len, format, args);
    if (n < 0 || n >= (int)sizeof buf - 1 - len)
        return -1;
    len += n;
    buf[len++] = '\n';
    buf[len] = 0;
    char *copy = log_copy(buf, len);
    if (pthread_mutex_lock(&log_mutex) != 0) {
        write_all(2, buf, (size_t)len);
        free(copy);
        return 0;
    }
    log_sig_migrate_locked(0);
    log_store_locked(buf, len, copy);
    pthread_mutex_unlock(&log_mutex);
    log_wake_writer();
    return 0;
}

int64_t time_now_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void log_set_level(int level)
{
    atomic_store(&log_level, level);
}

void log_print_src(int level, const char *file, int line, const char *func, const char *format, ...)
{
    if (level > atomic_load(&log_level))
        return;
    va_list args;
    va_start(args, format);
    log_vprint_src(level, file, line, func, format, args);
    va_end(args);
}

/* Header and message of a source-located line, cut so that line, newline and terminator fit in `buf`. */
static int log_put_src(char *buf, const char *date, long ms, const char *file, int line, const char *func,
                       const char *format, va_list args)
{
    const int limit = LOG_LINE_SIZE - 1; /* room for the newline */
    int n = snprintf(buf, (size_t)limit, "%s.%.3d [%s:%d:%s] ", date, (int)ms, file ? file : "", line,
                     func ? func : "");
    int len = n < 0 ? 0 : n < limit ? n : limit - 1;
    n = vsnprintf(buf + len, (size_t)(limit - len), format, args);
    if (n > 0)
        len += n < limit - len ? n : limit - len - 1;
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

void log_vprint_src(int level, const char *file, int line, const char *func, const char *format, va_list args)
{
    (void)level;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    time_t sec = tv.tv_sec;
    struct tm tm;
    char date[64] = "";
    if (localtime_r(&sec, &tm))
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    va_list copy;
    va_copy(copy, args);
    if (pthread_mutex_lock(&log_mutex) != 0) {
        char *buf = malloc(LOG_LINE_SIZE);
        if (buf) {
            int len = log_put_src(buf, date, tv.tv_usec / 1000, file, line, func, format, copy);
            write_all(2, buf, (size_t)len);
            free(buf);
        }
        va_end(copy);
        return;
    }
    log_sig_migrate_locked(0);
    int len = log_put_src(log_line, date, tv.tv_usec / 1000, file, line, func, format, copy);
    log_dispatch_locked(log_line, len);
    pthread_mutex_unlock(&log_mutex);
    va_end(copy);
    log_wake_writer();
}

int log_pending(void)
{
    return atomic_load(&log_count);
}

/* ---- signal path (async-signal-safe from here on) ---- */

struct sig_out {
    char *p;
    int len, cap;
};

static void sig_putc(struct sig_out *o, char c)
{
    if (o->len < o->cap - 1)
        o->p[o->len++] = c;
}

static void sig_put_padded(struct sig_out *o, const char *s, int n, int width, int left, char pad)
{
    if (!left)
        for (int i = n; i < width; i++)
            sig_putc(o, pad);
    for (int i = 0; i < n; i++)
        sig_putc(o, s[i]);
    if (left)
        for (int i = n; i < width; i++)
            sig_putc(o, ' ');
}

static void sig_put_number(struct sig_out *o, unsigned long long v, int neg, unsigned base, int upper, int width,
                           int prec, int left, int zero)
{
    char digits[24];
    char buf[48];
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    while (v) {
        digits[n++] = set[v % base];
        v /= base;
    }
    int len = 0;
    if (neg)
        buf[len++] = '-';
    int zeros = 0;
    if (prec >= 0) {
        zeros = prec - n;
    } else {
        zeros = n == 0 ? 1 : 0;
        if (zero && !left && width - n - neg > zeros)
            zeros = width - n - neg;
    }
    for (int i = 0; i < zeros && len < (int)sizeof buf - 24; i++)
        buf[len++] = '0';
    while (n)
        buf[len++] = digits[--n];
    sig_put_padded(o, buf, len, width, left, ' ');
}

/* Formats `format` into `out` (terminated, cut to cap − 1 characters); returns the length. */
static int sig_vformat(char *out, int cap, const char *format, va_list args)
{
    struct sig_out o = {out, 0, cap};
    for (const char *f = format; f && *f; f++) {
        if (*f != '%') {
            sig_putc(&o, *f);
            continue;
        }
        const char *start = f++;
        int left = 0, zero = 0, width = 0, prec = -1, lng = 0;
        for (; *f == '-' || *f == '0'; f++)
            *f == '-' ? (left = 1) : (zero = 1);
        for (; *f >= '0' && *f <= '9'; f++)
            width = width * 10 + (*f - '0');
        if (*f == '.') {
            prec = 0;
            for (f++; *f >= '0' && *f <= '9'; f++)
                prec = prec * 10 + (*f - '0');
        }
        for (;; f++) {
            if (*f == 'l')
                lng++;
            else if (*f == 'z')
                lng = 1;
            else if (*f != 'h')
                break;
        }
        switch (*f) {
        case 'd':
        case 'i': {
            long long v = lng >= 2 ? va_arg(args, long long) : lng ? va_arg(args, long) : va_arg(args, int);
            unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            sig_put_number(&o, u, v < 0, 10, 0, width, prec, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = lng >= 2 ? va_arg(args, unsigned long long)
                                   : lng    ? va_arg(args, unsigned long)
                                            : va_arg(args, unsigned);
            sig_put_number(&o, v, 0, *f == 'u' ? 10 : 16, *f == 'X', width, prec, left, zero);
            break;
        }
        case 'p': {
            sig_putc(&o, '0');
            sig_putc(&o, 'x');
            sig_put_number(&o, (uintptr_t)va_arg(args, void *), 0, 16, 0, 0, -1, 0, 0);
            break;
        }
        case 'c': {
            char c = (char)va_arg(args, int);
            sig_put_padded(&o, &c, 1, width, left, ' ');
            break;
        }
        case 's': {
            const char *s = va_arg(args, const char *);
            if (!s)
                s = "(null)";
            int n = 0;
            while (s[n] && (prec < 0 || n < prec))
                n++;
            sig_put_padded(&o, s, n, width, left, ' ');
            break;
        }
        case '%':
            sig_putc(&o, '%');
            break;
        default: /* unsupported: copied as written */
            for (const char *c = start; c <= f && *c; c++)
                sig_putc(&o, *c);
            if (!*f)
                f--;
            break;
        }
    }
    if (cap > 0)
        out[o.len] = 0;
    return o.len;
}

/* Local date and time of `sec` with the cached offset, as "[YYYY-MM-DD HH:MM:SS", without libc's tz code. */
static void sig_stamp(char *out, time_t sec)
{
    long long t = (long long)sec + atomic_load(&log_utc_offset);
    long long days = t / 86400, rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    /* civil date from days since 1970-01-01 */
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    long long y = yoe + era * 400 + (m <= 2);
    char tmp[40];
    struct sig_out o = {tmp, 0, sizeof tmp};
    sig_putc(&o, '[');
    sig_put_number(&o, (unsigned long long)(y < 0 ? 0 : y), 0, 10, 0, 0, 4, 0, 0);
    sig_putc(&o, '-');
    sig_put_number(&o, (unsigned long long)m, 0, 10, 0, 0, 2, 0, 0);
    sig_putc(&o, '-');
    sig_put_number(&o, (unsigned long long)d, 0, 10, 0, 0, 2, 0, 0);
    sig_putc(&o, ' ');
    sig_put_number(&o, (unsigned long long)(rem / 3600), 0, 10, 0, 0, 2, 0, 0);
    sig_putc(&o, ':');
    sig_put_number(&o, (unsigned long long)(rem / 60 % 60), 0, 10, 0, 0, 2, 0, 0);
    sig_putc(&o, ':');
    sig_put_number(&o, (unsigned long long)(rem % 60), 0, 10, 0, 0, 2, 0, 0);
    tmp[o.len] = 0;
    memcpy(out, tmp, (size_t)o.len + 1);
}

/* Writes a whole signal line to stderr with write(2). */
static void sig_write_direct(int mark, const struct timespec *ts, const char *text, int tlen)
{
    char line[LOG_SIG_TEXT + 48];
    char stamp[40];
    sig_stamp(stamp, ts->tv_sec);
    struct sig_out o = {line, 0, sizeof line};
    sig_putc(&o, mark == 1 ? '!' : mark == 2 ? '?' : ' ');
    sig_putc(&o, ' ');
    for (const char *c = stamp; *c; c++)
        sig_putc(&o, *c);
    sig_putc(&o, '.');
    sig_put_number(&o, (unsigned long long)(ts->tv_nsec / 1000000), 0, 10, 0, 0, 3, 0, 0);
    sig_putc(&o, ']');
    sig_putc(&o, ' ');
    for (int i = 0; i < tlen; i++)
        sig_putc(&o, text[i]);
    line[o.len++] = '\n';
    write_all(2, line, (size_t)o.len);
}

int log_print_signal(int mark, const char *format, ...)
{
    int saved = errno;
    va_list args;
    va_start(args, format);
    if (!atomic_load(&log_accepting)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        char text[LOG_SIG_TEXT];
        int len = sig_vformat(text, sizeof text, format, args);
        va_end(args);
        sig_write_direct(mark, &ts, text, len);
        errno = saved;
        return 0;
    }
    struct log_sig_slot *s = NULL;
    for (int i = 0; i < LOG_SIG_SLOTS && !s; i++) {
        int expect = SLOT_FREE;
        if (atomic_load_explicit(&log_sig[i].state, memory_order_relaxed) == SLOT_FREE &&
            atomic_compare_exchange_strong(&log_sig[i].state, &expect, SLOT_FILLING))
            s = &log_sig[i];
    }
    if (!s) {
        va_end(args);
        write_all(2, log_overflow_msg, sizeof log_overflow_msg - 1);
        log_wake_writer();
        errno = saved;
        return -105;
    }
    s->seq = atomic_fetch_add(&log_sig_seq, 1);
    clock_gettime(CLOCK_REALTIME, &s->ts);
    s->mark = mark;
    s->len = sig_vformat(s->text, sizeof s->text, format, args);
    va_end(args);
    atomic_store(&s->state, SLOT_READY);
    if (atomic_load(&log_accepting)) {
        log_wake_writer();
    } else {
        /* The log stopped while this line was being recorded: whoever takes the slot writes it. */
        int expect = SLOT_READY;
        if (atomic_compare_exchange_strong(&s->state, &expect, SLOT_TAKEN)) {
            sig_write_direct(s->mark, &s->ts, s->text, s->len);
            atomic_store(&s->state, SLOT_FREE);
        }
    }
    errno = saved;
    return 0;
}
