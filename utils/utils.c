/* The utility library: bounded strings, path cleaning, directory trees, whole-file loading, disk space. */
#define _GNU_SOURCE
#include "utils.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "log.h"

/* Bytes of each path buffer here: child paths in utils_rmdir_r, the sanitized path and the program
   directory. */
enum { UTILS_PATH_SIZE = 4096 };

int64_t utils_time_diff_us(const struct timeval *a, const struct timeval *b)
{
    /* Both fields are widened to int64_t before the multiply, so the seconds difference cannot
       overflow. Example: a = {5, 100}, b = {4, 900000} gives 1000000 − 899900 = 100100. */
    return ((int64_t)a->tv_sec - (int64_t)b->tv_sec) * 1000000 + ((int64_t)a->tv_usec - (int64_t)b->tv_usec);
}

int utils_mkdir_p(char *path, int mode)
{
    if (!path)
        return -22;
    if (!path[0])
        return 0;
    /* The walk starts at the second character, so a leading '/' is never cut into an empty name.
       Each later '/' briefly ends the string so that prefix is created: "a/b/c" makes "a", then
       "a/b", then the whole path below. Results of these intermediate mkdir calls are not looked
       at. */
    for (char *p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(path, (mode_t)mode);
        *p = '/';
    }
    /* EEXIST counts as success, so a tree that already exists gives 0. */
    if (mkdir(path, (mode_t)mode) == 0 || errno == EEXIST)
        return 0;
    return -errno;
}

int utils_rmdir_r(const char *path)
{
    if (!path)
        return -22;
    DIR *dir = opendir(path);
    if (!dir) {
        int err = errno;
        log_print(1, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", path, -err, strerror(err));
        return -err;
    }
    struct dirent *e;
    char child[UTILS_PATH_SIZE];
    while ((e = readdir(dir)) != NULL) {
        /* Skipping "." and ".." keeps the recursion from climbing back into this directory or its
           parent. */
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        int n = snprintf(child, sizeof child, "%s/%s", path, e->d_name);
        if (n < 0 || n >= (int)sizeof child) {
            /* A cut path could name another file: leave the entry. */
            log_print(1, "utils_rmdir_r: path too long (%s/%s), errno=%d (%s)", path, e->d_name, -ENAMETOOLONG,
                      strerror(ENAMETOOLONG));
            continue;
        }
        struct stat st;
        /* lstat reports a symbolic link as a link, not as the directory it points to. Such a link
           is therefore removed itself by remove() and never descended into. */
        if (lstat(child, &st) != 0) {
            log_print(1, "utils_rmdir_r: stat(%s) failed, errno=%d", child, -errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            /* The recursive result is ignored. A subdirectory left behind shows up as the rmdir of
               this directory failing below. */
            utils_rmdir_r(child);
        } else if (remove(child) != 0) {
            int err = errno;
            log_print(1, "utils_rmdir_r: remove(%s) failed, errno=%d (%s)", child, -err, strerror(err));
        } else {
            log_print(1, "utils_rmdir_r: remove(%s)", child);
        }
    }
    /* The stream is closed before rmdir removes the directory it was reading. */
    closedir(dir);
    if (rmdir(path) != 0) {
        int err = errno;
        log_print(1, "utils_rmdir_r: rmdir(%s) failed, errno=%d (%s)", path, -err, strerror(err));
        return -err;
    }
    log_print(1, "utils_rmdir_r: rmdir(%s)", path);
    return 0;
}

int utils_load_file(const char *path, char **data, int *size)
{
    if (!path || !data || !size)
        return -22;
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        log_print(1, "utils_load_file: stat(%s) failed, r=%d: %s", path, err, strerror(err));
        return -err;
    }
    /* Directories, devices and other non-regular files are refused before any open. */
    if (!S_ISREG(st.st_mode))
        return -2;
    FILE *f = fopen(path, "rb");
    if (!f) {
        int err = -errno;
        log_print(1, "utils_load_file: failed to open '%s'", path);
        return err;
    }
    /* One byte more than the file size, for the terminator. */
    char *buf = malloc((size_t)st.st_size + 1);
    if (!buf) {
        fclose(f);
        *data = NULL;
        return -12;
    }
    /* Zeroing the buffer first terminates it even when fewer bytes are read. An empty file gives a
       one-byte "" buffer. */
    memset(buf, 0, (size_t)st.st_size + 1);
    /* fread is skipped for an empty file. Its result is otherwise not used, and *size below still
       reports the stat size. */
    if (st.st_size > 0 && fread(buf, 1, (size_t)st.st_size, f) < (size_t)st.st_size) {
        /* a short read leaves the rest zero */
    }
    fclose(f);
    *data = buf;
    *size = (int)st.st_size;
    return 0;
}

int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total)
{
    if (!path || !avail || !total)
        return -22;
    struct statvfs64 vfs;
    if (statvfs64(path, &vfs) != 0)
        return -errno;
    *avail = (uint64_t)vfs.f_bsize * vfs.f_bavail;
    *total = (uint64_t)vfs.f_frsize * vfs.f_blocks;
    return 0;
}

/* Replaces every occurrence of `pat` by `rep` (not longer), searching from the start after each one;
 * returns nonzero when something changed. */
static int utils_replace_all(char *s, const char *pat, const char *rep)
{
    size_t pl = strlen(pat), rl = strlen(rep);
    int changed = 0;
    char *hit;
    /* Each search restarts at the beginning, so an occurrence created by a replacement is also
       caught. */
    while ((hit = strstr(s, pat)) != NULL) {
        /* The tail after the match, terminator included, moves left by pl − rl. rep is never
           longer, so the string never grows. Example: "a//b" with "//" → "/" moves "b\0" to hit+1,
           giving "a/b". */
        memmove(hit + rl, hit + pl, strlen(hit + pl) + 1);
        memcpy(hit, rep, rl);
        changed = 1;
    }
    return changed;
}

char *utils_sanitize_path(const char *src, char *buf)
{
    /* Pairs are applied in order, pass after pass, until a whole pass changes nothing. Example:
       "a/./b" becomes "/a/./b" once the '/' is added, then "/./" → "/" gives "/a/b". */
    static const char *const table[][2] = {
        {"/../", "/"}, {"/./", "/"}, {"\\", ""}, {"\"", ""}, {"<", ""}, {">", ""}, {"&", ""}, {"//", "/"},
    };
    /* With no buffer given, one is allocated, and the caller must free it. */
    if (!buf) {
        buf = malloc(UTILS_PATH_SIZE);
        if (!buf)
            return NULL;
    }
    /* At most 4094 characters are copied, leaving room for the '/' that may be inserted below plus
       the terminator. */
    utils_strlcpy(buf, src ? src : "", UTILS_PATH_SIZE - 1);
    if (buf[0] != '/') {
        /* The whole string, terminator included, moves one byte right to make room for the leading
           '/'. */
        memmove(buf + 1, buf, strlen(buf) + 1);
        buf[0] = '/';
    }
    int changed;
    do {
        changed = 0;
        for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
            changed |= utils_replace_all(buf, table[i][0], table[i][1]);
    } while (changed);
    return buf;
}

char *utils_find_exe_file(char *out, int size, const char *name, ...)
{
    if (!out || size <= 0 || !name)
        return out;
    char dir[UTILS_PATH_SIZE + 1];
    memset(dir, 0, sizeof dir);
    /* readlink does not terminate its result. dir is zeroed and one byte larger than readlink may
       fill, so the text always stays terminated. */
    if (readlink("/proc/self/exe", dir, UTILS_PATH_SIZE) < 0)
        dir[0] = 0;
    /* The path is cut just after its last '/': "/opt/x/bin/prog" becomes "/opt/x/bin/". Without a
       '/', dir is empty and each candidate is relative. */
    char *slash = strrchr(dir, '/');
    if (slash)
        slash[1] = 0;
    else
        dir[0] = 0;
    va_list args;
    va_start(args, name);
    const char *sub;
    /* The variadic list ends at a null pointer. Each candidate is dir + sub + "/" + name, and the
       first one that stat finds is returned. */
    while ((sub = va_arg(args, const char *)) != NULL) {
        snprintf(out, (size_t)size, "%s%s/%s", dir, sub, name);
        struct stat st;
        if (stat(out, &st) == 0) {
            va_end(args);
            return out;
        }
    }
    va_end(args);
    /* When no candidate exists, out holds the bare name. */
    utils_strlcpy(out, name, (size_t)size);
    return out;
}

size_t utils_strnlen(const char *s, size_t max)
{
    size_t n = 0;
    /* Reading stops at max, so s need not be terminated within its first max bytes. */
    while (n < max && s[n])
        n++;
    return n;
}

void *utils_copy_bytes(void *dst, const void *src, size_t n)
{
    unsigned char *d = dst;
    const unsigned char *s = src;
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
    return dst;
}

size_t utils_strlcpy(char *dst, const char *src, size_t size)
{
    if (!dst || !src || size == 0)
        return 0;
    /* The bound of size − 1 keeps a byte for the terminator: "hello" with size 4 gives "hel" and
       returns 3. */
    size_t n = utils_strnlen(src, size - 1);
    utils_copy_bytes(dst, src, n);
    dst[n] = 0;
    return n;
}

size_t utils_strlcat(char *dst, const char *src, size_t size)
{
    if (!dst || !src)
        return 0;
    size_t used = utils_strnlen(dst, size);
    if (used >= size) /* no terminator within size (or size 0): leave it */
        return used;
    /* room excludes the terminator. Example: size 8 holding "abc" leaves room 4, so appending
       "defgh" gives "abcdefg" and returns 7. */
    size_t room = size - used - 1;
    if (room == 0)
        return used;
    size_t n = utils_strnlen(src, room);
    utils_copy_bytes(dst + used, src, n);
    dst[used + n] = 0;
    return used + n;
}

char *utils_strip_tab_crlf(char *s)
{
    if (!s)
        return s;
    /* Compaction with two pointers: r visits every character, w writes only those kept, then the
       string is terminated at w. */
    char *w = s;
    for (const char *r = s; *r; r++)
        if (*r != '\t' && *r != '\r' && *r != '\n')
            *w++ = *r;
    *w = 0;
    return s;
}
