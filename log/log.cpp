// The asynchronous log: log_print, the queue of pending lines, the writer thread with its echo on stderr, start and stop.
#include "log.h"
#include "log_private.h"
#include "platform.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int queue_size = 128000;        // most pending lines
constexpr int short_line = 512;           // lines up to this size are formatted before the lock is taken
constexpr int batch_size = 64;            // lines the writer takes per lock
constexpr int polls_before_idle = 100;    // empty 1 ms polls before the writer sleeps until woken
constexpr int64_t poll_ns = 1000000;
constexpr int echo_timeouts_to_off = 3;   // echoes in a row that stderr did not take in time
constexpr int64_t stop_echo_ns = 500000000; // the echo's share of log_stop

// Guarded by queue_mutex: the shared line buffer and the ring. `count` is atomic so that the writer can look for work, and
// log_pending count, without the lock.
// Adaptive: critical sections are a few hundred nanoseconds, so a short spin beats sleeping in the kernel.
pthread_mutex_t queue_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
char line_buffer[log_line_size];
char **ring;
int head;
std::atomic<int> count{0};

std::atomic<bool> stop_requested{false};
std::atomic<uint64_t> refused{0};     // lines the full queue refused, not yet reported

// Controlling thread only.
pthread_t writer_thread;
bool running;

// Writer only: the echo's state.
struct {
    uint64_t dropped;      // lines stderr did not take in time, not yet reported
    int timeouts_in_row;
    bool torn;             // the last echo stopped inside its line
    int64_t stop_deadline; // once stopping: when the echo's time runs out (0: not stopping)
} echo;

char *copy_line(const char *line, int len)
{
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (copy != nullptr)
        std::memcpy(copy, line, static_cast<size_t>(len) + 1);
    return copy;
}

// Under the lock: stores `copy` (a heap copy of line, or null to have one made) at the end of the queue. Outside a running
// log the line goes to stderr; a full queue refuses it with the overflow message; a copy that cannot be made sends the
// line to stderr rather than losing it silently. Frees a copy it does not keep.
void queue_locked(const char *line, int len, char *copy)
{
    int n = count.load(std::memory_order_relaxed);
    if (ring == nullptr) {
        log_stderr_direct(line, static_cast<size_t>(len), log_stderr_wait_ns);
    } else if (n >= queue_size) {
        refused.fetch_add(1);
        log_stderr_direct(log_overflow_message, sizeof log_overflow_message - 1, 0);
    } else if (copy == nullptr && (copy = copy_line(line, len)) == nullptr) {
        log_stderr_direct(line, static_cast<size_t>(len), 0);
    } else {
        ring[(head + n) % queue_size] = copy;
        count.store(n + 1); // sequentially consistent with the idle flag, so that a sleeping writer is always woken
        return;
    }
    std::free(copy);
}

// Under the lock: moves finished signal lines into the queue, in the order they were recorded (with `all`, every
// finished one).
void drain_signal_lines_locked(bool all)
{
    char line[log_signal_line_size];
    for (int len; (len = log_signal_pull(line, all)) > 0;)
        queue_locked(line, len, nullptr);
}

char *take_locked()
{
    if (ring == nullptr || count.load(std::memory_order_relaxed) == 0)
        return nullptr;
    char *line = ring[head];
    ring[head] = nullptr;
    head = (head + 1) % queue_size;
    count.fetch_sub(1);
    return line;
}

void unlock_and_wake()
{
    pthread_mutex_unlock(&queue_mutex);
    log_wake_writer();
}

// ---- writer ----

void note(bool echo_too, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Turns the echo off for good after a failure, with a line in the file that says why.
void echo_off(const char *why)
{
    log_echo_break();
    if (echo.dropped > 0)
        note(false, "log: echo to stderr turned off: %s; %llu lines were not echoed", why,
             static_cast<unsigned long long>(echo.dropped));
    else
        note(false, "log: echo to stderr turned off: %s", why);
    echo.dropped = 0;
}

void report_dropped_echoes()
{
    if (echo.dropped == 0)
        return;
    note(false, "log: %llu lines were not echoed: stderr did not take them in time",
         static_cast<unsigned long long>(echo.dropped));
    echo.dropped = 0;
}

// Echoes one line on stderr within its time: about 100 ms, and no more than is left of the echo's share of a stop.
void echo_line(const char *line, size_t len)
{
    if (!log_echo_on())
        return;
    int64_t now = platform_mono_ns();
    if (echo.stop_deadline == 0 && stop_requested.load())
        echo.stop_deadline = now + stop_echo_ns;
    int64_t deadline = now + log_stderr_wait_ns;
    if (echo.stop_deadline != 0 && deadline > echo.stop_deadline)
        deadline = echo.stop_deadline;
    int rc = 0;
    if (echo.torn && (rc = platform_write_all_until(2, "\n", 1, deadline, nullptr)) == 0)
        echo.torn = false;
    size_t done = 0;
    if (rc == 0)
        rc = platform_write_all_until(2, line, len, deadline, &done);
    if (rc == 0) {
        echo.timeouts_in_row = 0;
        if (echo.stop_deadline == 0)
            report_dropped_echoes();
        return;
    }
    ++echo.dropped;
    echo.torn = echo.torn || done > 0;
    char why[160];
    if (rc != -ETIMEDOUT) {
        echo_off(log_error_text(why, sizeof why, "write", rc));
    } else if (echo.stop_deadline == 0 && ++echo.timeouts_in_row >= echo_timeouts_to_off) {
        std::snprintf(why, sizeof why, "it took no line within 100 ms %d times in a row (poll: ETIMEDOUT)",
                      echo_timeouts_to_off);
        echo_off(why);
    }
}

void write_line(const char *line, size_t len)
{
    echo_line(line, len);
    log_file_write(line, len);
}

// Writes a line of the log's own to the file, and also to stderr when echo_too.
void note(bool echo_too, const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int len = log_vformat_line(line, sizeof line, 1, format, args);
    va_end(args);
    if (echo_too)
        echo_line(line, static_cast<size_t>(len));
    log_file_write(line, static_cast<size_t>(len));
}

void report_losses()
{
    if (uint64_t n = refused.exchange(0))
        note(true, "log: %llu lines lost: the queue was full (%d lines pending)", static_cast<unsigned long long>(n),
             queue_size);
    if (uint64_t n = log_signal_take_lost())
        note(true, "log: %llu lines of signal handlers lost: every slot was taken", static_cast<unsigned long long>(n));
}

// Writes every queued line, oldest first, in batches taken under one lock each; returns how many.
int flush()
{
    int total = 0;
    for (;;) {
        char *batch[batch_size];
        int got = 0;
        if (pthread_mutex_lock(&queue_mutex) != 0)
            break;
        drain_signal_lines_locked(false);
        while (got < batch_size && (batch[got] = take_locked()) != nullptr)
            ++got;
        pthread_mutex_unlock(&queue_mutex);
        for (int i = 0; i < got; ++i) {
            write_line(batch[i], std::strlen(batch[i]));
            std::free(batch[i]);
        }
        total += got;
        report_losses();
        log_file_batch_end();
        if (got == 0)
            break;
    }
    return total;
}

bool has_work()
{
    return count.load() > 0 || log_signal_waiting() || refused.load() > 0 || stop_requested.load();
}

void *writer_main(void *)
{
    // A broken pipe on stderr is a failed echo write, reported in the file; it must not raise a signal on every line.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int empty_polls = 0;
    for (;;) {
        bool stopping = stop_requested.load();
        int n = flush();
        if (stopping)
            return nullptr; // that flush took every line queued before the stop
        empty_polls = n > 0 ? 0 : empty_polls + 1;
        if (empty_polls < polls_before_idle) {
            log_writer_nap(poll_ns);
            continue;
        }
        log_writer_idle(has_work);
        empty_polls = 0;
    }
}

} // namespace

// ---- shared with the other files of the log ----

char *log_line_lock(void)
{
    if (pthread_mutex_lock(&queue_mutex) == 0) {
        drain_signal_lines_locked(false);
        return line_buffer;
    }
    // Without the lock the shared buffer is not ours: a private one carries the line to stderr.
    return static_cast<char *>(std::malloc(log_line_size));
}

void log_line_queue_unlock(char *buf, int len)
{
    if (buf != line_buffer) {
        log_stderr_direct(buf, static_cast<size_t>(len), log_stderr_wait_ns);
        std::free(buf);
        return;
    }
    queue_locked(line_buffer, len, nullptr);
    unlock_and_wake();
}

// ---- public calls ----

int log_start(const char *path, int rotate_interval_s)
{
    if (running)
        return -EBUSY;
    auto **lines = static_cast<char **>(std::calloc(queue_size, sizeof(char *)));
    if (lines == nullptr)
        return -ENOMEM;
    log_stamp_refresh();
    log_file_begin(path != nullptr ? path : "", rotate_interval_s);
    stop_requested.store(false);
    log_wake_writer_always();
    echo.dropped = 0; // `torn` stays: a line the last run left unfinished on stderr is ended first
    echo.timeouts_in_row = 0;
    echo.stop_deadline = 0;
    int err = pthread_create(&writer_thread, nullptr, writer_main, nullptr);
    if (err != 0) {
        std::free(lines);
        return -err;
    }
    pthread_mutex_lock(&queue_mutex);
    head = 0;
    count.store(0);
    ring = lines;
    log_signal_accept(true);
    pthread_mutex_unlock(&queue_mutex);
    running = true;
    return 0;
}

int log_stop(void)
{
    if (!running)
        return -1;
    stop_requested.store(true);
    log_wake_writer_always();
    pthread_join(writer_thread, nullptr);
    running = false;
    if (pthread_mutex_lock(&queue_mutex) != 0)
        return -2;
    log_signal_accept(false);
    drain_signal_lines_locked(true);
    char **lines = ring;
    int first = head, n = count.load();
    ring = nullptr;
    count.store(0);
    pthread_mutex_unlock(&queue_mutex);
    // Lines queued while the writer stopped are written here rather than dropped.
    for (int i = 0; i < n; ++i) {
        char *line = lines[(first + i) % queue_size];
        write_line(line, std::strlen(line));
        std::free(line);
    }
    std::free(lines);
    report_losses();
    report_dropped_echoes();
    log_file_end();
    log_stamp_refresh();
    return 0;
}

int log_print(int mark, const char *format, ...)
{
    log_time now = log_now();
    char date[log_date_size];
    log_date_text(now.sec, date);
    va_list args;
    va_start(args, format);

    // A short line is formatted and copied before the lock, which then only guards its place in the queue.
    char buf[short_line];
    log_put_head(buf, mark, date, now.ms);
    va_list first;
    va_copy(first, args);
    bool cut = false;
    int len = log_put_message(buf, short_line - 1, format, first, &cut);
    va_end(first);
    if (!cut) {
        char *copy = copy_line(buf, len);
        if (pthread_mutex_lock(&queue_mutex) != 0) {
            std::free(copy);
            log_stderr_direct(buf, static_cast<size_t>(len), log_stderr_wait_ns);
        } else {
            drain_signal_lines_locked(false);
            queue_locked(buf, len, copy);
            unlock_and_wake();
        }
        va_end(args);
        return 0;
    }

    // A longer line is formatted in the shared line buffer under the lock.
    if (char *line = log_line_lock()) {
        log_put_head(line, mark, date, now.ms);
        log_line_queue_unlock(line, log_put_message(line, log_line_limit, format, args, nullptr));
    }
    va_end(args);
    return 0;
}

int64_t time_now_ms(void)
{
    return platform_real_ns() / 1000000;
}

int log_pending(void)
{
    return count.load();
}
