// The log's ways out of the process besides its file: stderr, written directly or as the echo, and syslog; and the word
// that wakes the writer.
#include "log.h"
#include "log_private.h"
#include "platform.h"

#include <syslog.h>

#include <atomic>

namespace {

std::atomic<int> echo_on{1};
std::atomic<bool> echo_broken{false}; // a failing stderr turned the echo off for good

// 1 while the writer sleeps until woken.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t idle_word;

std::atomic_ref<uint32_t> idle()
{
    return std::atomic_ref<uint32_t>(idle_word);
}

} // namespace

int log_set_stderr(int on)
{
    const int value = echo_broken.load() ? 0 : on;
    echo_on.store(value);
    return value;
}

bool log_echo_on(void)
{
    return echo_on.load(std::memory_order_relaxed) != 0;
}

void log_echo_break(void)
{
    echo_on.store(0);
    echo_broken.store(true);
}

void log_stderr_direct(const char *text, size_t len, int64_t wait_ns)
{
    if (!echo_broken.load())
        platform_write_all_until(2, text, len, platform_mono_ns() + wait_ns, nullptr);
}

void log_report_outside(const char *message)
{
    if (echo_on.load()) {
        char line[5120]; // a message names the log's path, of up to 4095 characters
        const int len = log_format_line(line, sizeof line, 1, "%s", message);
        if (platform_write_all_until(2, line, static_cast<size_t>(len), platform_mono_ns() + log_stderr_wait_ns,
                                     nullptr) == 0)
            return;
    }
    syslog(LOG_DAEMON | LOG_ERR, "%s", message);
}

void log_wake_writer(void)
{
    if (idle().load() == 1 && idle().exchange(0) == 1)
        platform_futex_wake(&idle_word, 1, 0);
}

void log_wake_writer_always(void)
{
    idle().store(0);
    platform_futex_wake(&idle_word, 1, 0);
}

void log_writer_nap(int64_t timeout_ns)
{
    platform_futex_wait_for(&idle_word, 0, timeout_ns, 0);
}

void log_writer_idle(bool (*has_work)(void))
{
    // A producer sees the flag after its store, or this check sees its line.
    idle().store(1);
    if (!has_work())
        platform_futex_wait_for(&idle_word, 1, -1, 0);
    idle().store(0);
}
