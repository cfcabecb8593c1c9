// The share's publisher lock (flock on the key file) and the lookup of the segment's group.
#include "share.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

int share_lock_take(const char *path, int *fd)
{
    // The null-fd check comes first so that every later failure, including a null path, can leave
    // *fd at -1.
    if (!fd)
        return -EINVAL;
    *fd = -1;
    if (!path)
        return -EINVAL;
    int d = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (d < 0)
        return -errno;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of blocking.
    if (flock(d, LOCK_EX | LOCK_NB) < 0) {
        // errno is saved before close, which could overwrite it.
        int err = errno;
        close(d);
        return -err;
    }
    *fd = d;
    return 0;
}

void share_lock_release(int *fd)
{
    if (fd && *fd >= 0) {
        close(*fd); // closing the last descriptor of the open file drops the lock
        *fd = -1;
    }
}

int share_group_resolve(const char *text, int *gid)
{
    if (!text || !gid)
        return -EINVAL;
    if (text[0] == '\0') {
        *gid = -1;
        return 0;
    }
    // A leading digit selects the numeric form, so "12x" fails as malformed rather than being
    // looked up as a name.
    if (text[0] >= '0' && text[0] <= '9') {
        char *end = nullptr;
        errno = 0;
        long v = strtol(text, &end, 10);
        if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffffL)
            return -EINVAL;
        *gid = (int)v;
        return 0;
    }
    // sysconf gives -1 when there is no hint, hence the 1024-byte default.
    long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? (size_t)hint : 1024);
    for (;;) {
        struct group grp, *found = nullptr;
        int r = getgrnam_r(text, &grp, buf.data(), buf.size(), &found);
        // ERANGE doubles the buffer; once it reaches 1 MiB the error is returned as -ERANGE.
        if (r == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (r != 0)
            return -r;
        if (!found)
            return -ENOENT;
        *gid = (int)found->gr_gid;
        return 0;
    }
}
