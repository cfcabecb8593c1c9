// The log's one local-time stamp cache: ordinary code fills it with localtime_r, signal handlers read it without a lock.
#include "log_private.h"
#include "platform.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

// One conversion: every second from `base` up to `end` (not included) lies in the same local day with the same UTC offset,
// so its local time is the date `ymd` (year * 10000 + month * 100 + day) at `base_sod` + (second - base) seconds after
// midnight. A negative ymd marks a second that localtime_r could not convert.
struct stamp_value {
    int64_t base;
    int64_t end;
    int64_t ymd;
    int32_t base_sod;
};

// A stamp_value that threads and signal handlers read while one thread may rewrite it: seq is odd during a rewrite.
struct stamp_entry {
    std::atomic<uint32_t> seq{0};
    std::atomic<int64_t> base{0};
    std::atomic<int64_t> end{0};
    std::atomic<int64_t> ymd{0};
    std::atomic<int32_t> base_sod{0};
};

// Two entries: a writer fills the one not published, so a handler that interrupts the writer on its own thread still finds
// a whole entry; `filling` lets one writer at a time in (the others keep their own conversion).
stamp_entry entries[2];
std::atomic<int> published{0};
std::atomic_flag filling = ATOMIC_FLAG_INIT;

// "????-??-?? ??:??:??", escaped so that no "??" pair reads as a trigraph.
constexpr char unknown_date[] = "?\?\?\?-?\?-?\? ?\?:?\?:?\?";

bool read_entry(const stamp_entry &e, stamp_value *v)
{
    uint32_t before = e.seq.load(std::memory_order_acquire);
    if (before & 1)
        return false;
    v->base = e.base.load(std::memory_order_relaxed);
    v->end = e.end.load(std::memory_order_relaxed);
    v->ymd = e.ymd.load(std::memory_order_relaxed);
    v->base_sod = e.base_sod.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return e.seq.load(std::memory_order_relaxed) == before;
}

bool lookup(int64_t sec, stamp_value *v)
{
    int first = published.load(std::memory_order_acquire);
    for (int i = 0; i < 2; ++i)
        if (read_entry(entries[first ^ i], v) && v->base <= sec && sec < v->end)
            return true;
    return false;
}

void publish(const stamp_value &v)
{
    if (filling.test_and_set(std::memory_order_acquire))
        return;
    int next = published.load(std::memory_order_relaxed) ^ 1;
    stamp_entry &e = entries[next];
    uint32_t seq = e.seq.load(std::memory_order_relaxed);
    e.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.base.store(v.base, std::memory_order_relaxed);
    e.end.store(v.end, std::memory_order_relaxed);
    e.ymd.store(v.ymd, std::memory_order_relaxed);
    e.base_sod.store(v.base_sod, std::memory_order_relaxed);
    e.seq.store(seq + 2, std::memory_order_release);
    published.store(next, std::memory_order_release);
    filling.clear(std::memory_order_release);
}

int seconds_of_day(const tm &t)
{
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// Converts sec with localtime_r. The result reaches to local midnight, or to the next full hour when the UTC offset changes
// on this day, or covers this second alone; a reach is taken only when localtime_r agrees at its last second.
stamp_value convert(int64_t sec)
{
    time_t t = static_cast<time_t>(sec);
    tm now{};
    if (localtime_r(&t, &now) == nullptr || now.tm_year + 1900 < 0 || now.tm_year + 1900 > 9999)
        return {sec, sec + 1, -1, 0};
    stamp_value v{sec, sec + 1, (now.tm_year + 1900) * 10000LL + (now.tm_mon + 1) * 100 + now.tm_mday, seconds_of_day(now)};
    const int64_t reaches[] = {sec + 86400 - v.base_sod, sec + 3600 - (now.tm_min * 60 + now.tm_sec)};
    for (int64_t end : reaches) {
        time_t last = static_cast<time_t>(end - 1);
        tm then{};
        if (localtime_r(&last, &then) != nullptr && then.tm_mday == now.tm_mday &&
            seconds_of_day(then) == v.base_sod + (end - 1 - sec)) {
            v.end = end;
            break;
        }
    }
    return v;
}

void put_digits(char *out, int64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i, value /= 10)
        out[i] = static_cast<char>('0' + value % 10);
}

void format(const stamp_value &v, int64_t sec, char *out)
{
    if (v.ymd < 0) {
        std::memcpy(out, unknown_date, sizeof unknown_date);
        return;
    }
    int64_t sod = v.base_sod + (sec - v.base);
    std::memcpy(out, "0000-00-00 00:00:00", log_date_size);
    put_digits(out, v.ymd / 10000, 4);
    put_digits(out + 5, v.ymd / 100 % 100, 2);
    put_digits(out + 8, v.ymd % 100, 2);
    put_digits(out + 11, sod / 3600, 2);
    put_digits(out + 14, sod / 60 % 60, 2);
    put_digits(out + 17, sod % 60, 2);
}

// A signal handler that logs before any ordinary line (or after log_stop) finds the cache filled.
[[maybe_unused]] const bool primed = (log_stamp_refresh(), true);

} // namespace

log_time log_now(void)
{
    int64_t ns = platform_real_ns();
    return {ns / 1000000000, static_cast<int>(ns / 1000000 % 1000)};
}

void log_date_text(int64_t sec, char *out)
{
    stamp_value v;
    if (!lookup(sec, &v)) {
        v = convert(sec);
        publish(v);
    }
    format(v, sec, out);
}

void log_date_text_cached(int64_t sec, char *out)
{
    stamp_value v;
    if (lookup(sec, &v))
        format(v, sec, out);
    else
        std::memcpy(out, unknown_date, sizeof unknown_date);
}

void log_stamp_refresh(void)
{
    stamp_value v = convert(log_now().sec);
    publish(v); // both entries, so that no conversion made under an earlier TZ is left
    publish(v);
}

int log_put_head(char *buf, int mark, const char *date, int ms)
{
    buf[0] = mark == 1 ? '!' : mark == 2 ? '?' : ' ';
    buf[1] = ' ';
    buf[2] = '[';
    std::memcpy(buf + 3, date, log_date_size - 1);
    buf[22] = '.';
    put_digits(buf + 23, ms, 3);
    buf[26] = ']';
    buf[27] = ' ';
    return log_head_size;
}
