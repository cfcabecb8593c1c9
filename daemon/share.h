/* The share's publisher lock and the group of the segment: one ambreld per share, and the group a new segment is given.
 *
 * The lock is an exclusive flock on the key file itself (the --share path), held through an open descriptor for as long as
 * the daemon publishes. The key file is what names the segment (ftok takes its device and inode), so every path that
 * reaches the same segment (a symbolic or hard link, another spelling) reaches the same lock, and reading the file is all
 * the lock needs: no write access to its directory, no lock file to clean up, and the kernel drops the lock when the
 * process dies, however it dies.
 *
 * Owns only the descriptor it hands out; the capture loop's thread calls it.
 */
#ifndef AMBREL_DAEMON_SHARE_H
#define AMBREL_DAEMON_SHARE_H

#include <stddef.h>

/* Opens path and takes the exclusive lock without waiting; the open descriptor is stored in *fd (close-on-exec).
 * 0; -EWOULDBLOCK when another process holds the lock (another daemon publishes on this share); the negated errno of the
 * open (-ENOENT for a missing key file) or of flock otherwise; -EINVAL for a null argument. *fd is -1 on failure. */
int share_lock_take(const char *path, int *fd);

/* Releases the lock and closes *fd, then sets it to -1. Harmless on -1. */
void share_lock_release(int *fd);

/* The group id that text names: a decimal number, or a group name looked up with getgrnam_r; an empty text gives -1
 * (keep the daemon's own group). 0, -ENOENT for an unknown name, -EINVAL for a null argument or a malformed number,
 * another negated errno of the lookup. */
int share_group_resolve(const char *text, int *gid);

#endif
