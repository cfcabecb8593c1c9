// The log's signal path: log_print_signal records a handler's line in a preallocated slot without a lock, an allocation,
// stdio or localtime, and the queue pulls the finished lines in the order they were recorded.
#include "log.h"
#include "log_private.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int slot_count = 256;
constexpr int text_size = log_signal_text_size; // message text of one signal line, terminator included

// A slot goes free -> filling (its handler) -> ready -> taken (ordinary code, or its handler after the log stopped) -> free.
enum : int { slot_free, slot_filling, slot_ready, slot_taken };

// The fields besides `state` are written by the handler that holds the slot in `filling` and read by whoever moved it from
// `ready` to `taken`; the state's release and acquire order them.
struct slot {
    std::atomic<int> state{slot_free};
    uint64_t seq;
    int mark;
    int len;
    int64_t sec;
    int ms;
    char text[text_size];
};

slot slots[slot_count];
std::atomic<bool> accepting{false};  // true while signal lines go to the slots
std::atomic<uint64_t> next_seq{0};   // next sequence number to hand out
std::atomic<uint64_t> drain_seq{0};  // next sequence number to move into the queue (under the lock)
std::atomic<uint64_t> lost{0};       // lines that found every slot taken, not yet reported

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "signal handlers need lock-free atomics");

// Formats %d, %s and %% into out (cut to cap - 1 characters, terminated, control characters escaped); from any other
// conversion on, the rest of the format is copied as written. Returns the length.
int format_text(char *out, int cap, const char *format, va_list args)
{
    int len = 0;
    auto put = [&](char c) {
        if (len < cap - 1)
            out[len++] = c;
    };
    const char *f = format != nullptr ? format : "";
    for (; *f; ++f) {
        if (*f != '%') {
            put(*f);
        } else if (f[1] == '%') {
            put('%');
            ++f;
        } else if (f[1] == 's') {
            const char *s = va_arg(args, const char *);
            for (s = s != nullptr ? s : "(null)"; *s; ++s)
                put(*s);
            ++f;
        } else if (f[1] == 'd') {
            int v = va_arg(args, int);
            unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            char digits[10];
            int n = 0;
            do
                digits[n++] = static_cast<char>('0' + u % 10);
            while ((u /= 10) != 0);
            if (v < 0)
                put('-');
            while (n > 0)
                put(digits[--n]);
            ++f;
        } else {
            break;
        }
    }
    for (; *f; ++f)
        put(*f);
    len = log_escape_controls(out, len, cap - 1, nullptr);
    out[len] = 0;
    return len;
}

// Writes a signal line straight to stderr, stamped from the stamp cache.
// Writes the whole line (head from the date text, message, newline, terminator) into line, of log_signal_line_size bytes;
// returns its length.
int put_line(char *line, int mark, const char *date, int ms, const char *text, int len)
{
    int n = log_put_head(line, mark, date, ms);
    std::memcpy(line + n, text, static_cast<size_t>(len));
    n += len;
    line[n++] = '\n';
    line[n] = 0;
    return n;
}

void write_direct(int mark, int64_t sec, int ms, const char *text, int len)
{
    char line[log_signal_line_size];
    char date[log_date_size];
    log_date_text_cached(sec, date);
    log_stderr_direct(line, static_cast<size_t>(put_line(line, mark, date, ms, text, len)), log_stderr_wait_ns);
}

// Stamps a taken slot as a line into line (log_signal_line_size bytes) and frees the slot; returns the line's length.
int take_line(slot &s, char *line)
{
    char date[log_date_size];
    log_date_text(s.sec, date);
    const int n = put_line(line, s.mark, date, s.ms, s.text, s.len);
    s.state.store(slot_free, std::memory_order_release);
    return n;
}

// The ready slot to move next: the one with sequence number `next`; a late line of an earlier run of the log (a smaller
// number) first; with `all`, the oldest ready line. Null when there is none.
slot *next_ready(uint64_t next, bool all)
{
    slot *found = nullptr;
    for (slot &s : slots) {
        if (s.state.load(std::memory_order_acquire) != slot_ready)
            continue;
        bool late = static_cast<int64_t>(s.seq - next) < 0;
        if (late || all) {
            if (found == nullptr || static_cast<int64_t>(s.seq - found->seq) < 0)
                found = &s;
        } else if (s.seq == next && found == nullptr) {
            found = &s;
        }
    }
    return found;
}

} // namespace

int log_print_signal(int mark, const char *format, ...)
{
    int saved_errno = errno;
    log_time now = log_now();
    va_list args;
    va_start(args, format);
    int rc = 0;
    if (!accepting.load()) {
        char text[text_size];
        int len = format_text(text, sizeof text, format, args);
        write_direct(mark, now.sec, now.ms, text, len);
    } else {
        slot *s = nullptr;
        for (slot &candidate : slots) {
            int expected = slot_free;
            if (candidate.state.load(std::memory_order_relaxed) == slot_free &&
                candidate.state.compare_exchange_strong(expected, slot_filling)) {
                s = &candidate;
                break;
            }
        }
        if (s == nullptr) {
            lost.fetch_add(1);
            log_stderr_direct(log_overflow_message, sizeof log_overflow_message - 1, 0);
            log_wake_writer();
            rc = -ENOBUFS;
        } else {
            s->seq = next_seq.fetch_add(1);
            s->mark = mark;
            s->sec = now.sec;
            s->ms = now.ms;
            s->len = format_text(s->text, sizeof s->text, format, args);
            s->state.store(slot_ready, std::memory_order_release);
            int expected = slot_ready;
            if (accepting.load()) {
                log_wake_writer();
            } else if (s->state.compare_exchange_strong(expected, slot_taken)) {
                // The log stopped while this line was being recorded, and nobody took it: it goes to stderr.
                write_direct(s->mark, s->sec, s->ms, s->text, s->len);
                s->state.store(slot_free, std::memory_order_release);
            }
        }
    }
    va_end(args);
    errno = saved_errno;
    return rc;
}

int log_signal_pull(char *line, bool all)
{
    for (;;) {
        uint64_t next = drain_seq.load();
        if (!all && next_seq.load() == next)
            return 0;
        slot *s = next_ready(next, all);
        if (s == nullptr)
            return 0;
        int expected = slot_ready;
        if (!s->state.compare_exchange_strong(expected, slot_taken))
            continue; // its handler took it back after the log stopped
        if (static_cast<int64_t>(s->seq - next) >= 0)
            drain_seq.store(s->seq + 1);
        return take_line(*s, line);
    }
}

bool log_signal_waiting(void)
{
    return next_seq.load() != drain_seq.load();
}

void log_signal_accept(bool on)
{
    if (on)
        drain_seq.store(next_seq.load());
    accepting.store(on);
}

uint64_t log_signal_take_lost(void)
{
    return lost.exchange(0);
}
