// Shared futex wait and wake through the raw system call, with errors turned into negated errno values.
#include "ltc_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

int ltc_futex_wait_until(const uint32_t *word, uint32_t expected, const struct timespec *deadline)
{
    if (word == nullptr)
        return -EINVAL;
    // FUTEX_WAIT_BITSET takes an absolute deadline; FUTEX_CLOCK_REALTIME measures it on the wall clock.
    long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, expected, deadline, nullptr,
                      FUTEX_BITSET_MATCH_ANY);
    return rc == -1 ? -errno : 0;
}

int ltc_futex_wake_all(uint32_t *word)
{
    if (word == nullptr)
        return -EINVAL;
    long rc = syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return rc == -1 ? -errno : static_cast<int>(rc);
}
