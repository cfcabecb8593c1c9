// The utility library: bounded strings, path cleaning, directory trees, whole-file loading, disk space.
#include "utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "platform.h"

namespace {

// Bytes of each path buffer here: child paths in utils_rmdir_r, the sanitized path and the program
// directory (plus one byte).
constexpr size_t path_size = 4096;

// Removes every character of `chars` from s in place.
void remove_chars(char *s, const char *chars)
{
    // Compaction with two pointers. *r is never the terminator inside the loop, so strchr matches
    // only the listed characters.
    char *w = s;
    for (const char *r = s; *r; ++r)
        if (std::strchr(chars, *r) == nullptr)
            *w++ = *r;
    *w = 0;
}

// Rewrites the rooted path s in place segment by segment: empty and "." segments go, ".." takes the segment before it away
// (and stays at the root when there is none). A trailing "/" after a kept segment is kept.
void resolve_segments(char *s)
{
    size_t len = std::strlen(s);
    // The trailing slash is noted before the rewrite, because the loop drops empty segments.
    // Example: "/a/b/" keeps its final '/'. Requiring len > 1 keeps "/" alone from counting.
    bool dir_slash = len > 1 && s[len - 1] == '/';
    size_t w = 0; // s[0, w) is the result so far: empty or "/seg/seg"
    size_t r = 0;
    while (r < len) {
        // Runs of slashes are skipped, so "//" produces an empty segment that is then dropped.
        while (r < len && s[r] == '/')
            ++r;
        size_t start = r;
        while (r < len && s[r] != '/')
            ++r;
        size_t n = r - start;
        // Empty and "." segments leave the result unchanged.
        if (n == 0 || (n == 1 && s[start] == '.'))
            continue;
        if (n == 2 && s[start] == '.' && s[start + 1] == '.') {
            // w moves back over the last kept segment and then over its '/'. At the root w is
            // already 0, so ".." stays there. Example: "/a/b" (w = 4) becomes "/a" (w = 2).
            while (w > 0 && s[w - 1] != '/')
                --w;
            if (w > 0)
                --w; // the "/" before the removed segment
            continue;
        }
        // Each kept segment is written as "/seg". Trace: "/x/./../y" keeps "/x", skips ".", drops
        // back to empty at "..", then writes "/y".
        s[w++] = '/';
        std::memmove(s + w, s + start, n); // the result never outgrows what has been read: w <= start
        w += n;
    }
    // An empty result becomes "/": "/a/.." ends with w = 0 and yields "/".
    if (w == 0 || dir_slash)
        s[w++] = '/';
    s[w] = 0;
}

} // namespace

int64_t utils_time_diff_us(const struct timeval *a, const struct timeval *b)
{
    return (static_cast<int64_t>(a->tv_sec) - static_cast<int64_t>(b->tv_sec)) * 1000000 +
           (static_cast<int64_t>(a->tv_usec) - static_cast<int64_t>(b->tv_usec));
}

int utils_mkdir_p(char *path, int mode)
{
    // The whole job is handed to platform_mkdir_p, with path and mode passed through unchanged.
    return platform_mkdir_p(path, mode);
}

int utils_rmdir_r(const char *path)
{
    if (path == nullptr)
        return -EINVAL;
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        int err = errno;
        log_print(1, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", path, -err, strerror(err));
        return -err;
    }
    char child[path_size];
    while (const dirent *e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        int n = std::snprintf(child, sizeof child, "%s/%s", path, e->d_name);
        // snprintf returns the length it wanted. A value of sizeof child or more means the path
        // was cut short.
        if (n < 0 || n >= static_cast<int>(sizeof child)) {
            // A cut path could name another file: leave the entry.
            log_print(1, "utils_rmdir_r: path too long (%s/%s), errno=%d (%s)", path, e->d_name, -ENAMETOOLONG,
                      strerror(ENAMETOOLONG));
            continue;
        }
        struct stat st;
        // lstat keeps symbolic links from being followed; a link to a directory is removed as a
        // file.
        if (lstat(child, &st) != 0) {
            log_print(1, "utils_rmdir_r: stat(%s) failed, errno=%d", child, -errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The recursive result is ignored. Anything left below makes the rmdir of this
            // directory fail.
            utils_rmdir_r(child);
        } else if (std::remove(child) != 0) {
            int err = errno;
            log_print(1, "utils_rmdir_r: remove(%s) failed, errno=%d (%s)", child, -err, strerror(err));
        } else {
            log_print(1, "utils_rmdir_r: remove(%s)", child);
        }
    }
    // The stream is closed before rmdir removes the directory it was reading.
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
    if (path == nullptr || data == nullptr || size == nullptr)
        return -EINVAL;
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        log_print(1, "utils_load_file: stat(%s) failed, r=%d: %s", path, err, strerror(err));
        return -err;
    }
    // Directories, devices and other non-regular files are refused before any open.
    if (!S_ISREG(st.st_mode))
        return -ENOENT;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        int err = -errno;
        log_print(1, "utils_load_file: failed to open '%s'", path);
        return err;
    }
    size_t bytes = static_cast<size_t>(st.st_size);
    // calloc zero-fills bytes + 1, so the buffer is terminated even after a short read. An empty
    // file gives a one-byte "" buffer.
    char *buf = static_cast<char *>(std::calloc(bytes + 1, 1));
    if (buf == nullptr) {
        std::fclose(f);
        *data = nullptr;
        return -ENOMEM;
    }
    size_t got = bytes > 0 ? std::fread(buf, 1, bytes, f) : 0;
    (void)got; // a short read leaves the rest zero
    std::fclose(f);
    *data = buf;
    *size = static_cast<int>(st.st_size);
    return 0;
}

int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total)
{
    if (path == nullptr || avail == nullptr || total == nullptr)
        return -EINVAL;
    struct statvfs64 vfs;
    if (statvfs64(path, &vfs) != 0)
        return -errno;
    *avail = static_cast<uint64_t>(vfs.f_bsize) * vfs.f_bavail;
    *total = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks;
    return 0;
}

char *utils_sanitize_path(const char *src, char *buf)
{
    if (buf == nullptr) {
        buf = static_cast<char *>(std::malloc(path_size));
        if (buf == nullptr)
            return nullptr;
    }
    // At most 4094 characters are copied, leaving room for the leading '/' inserted below plus the
    // terminator.
    utils_strlcpy(buf, src != nullptr ? src : "", path_size - 1);
    if (buf[0] != '/') {
        std::memmove(buf + 1, buf, std::strlen(buf) + 1);
        buf[0] = '/';
    }
    // Markup goes first, so that a segment it hid (".&.") is seen for what it is.
    remove_chars(buf, "\\\"<>&");
    // Resolution runs after the characters are removed, so ".&." first turns into ".." and is then
    // resolved as one.
    resolve_segments(buf);
    return buf;
}

char *utils_find_exe_file(char *out, int size, const char *name, ...)
{
    if (out == nullptr || size <= 0 || name == nullptr)
        return out;
    char dir[path_size + 1] = {};
    // readlink does not terminate its result. dir is zero-initialized and one byte larger than
    // readlink may fill.
    if (readlink("/proc/self/exe", dir, path_size) < 0)
        dir[0] = 0;
    // The path is cut after its last '/', keeping the program's directory with its slash. Without
    // a '/', candidates become relative "sub/name".
    char *slash = std::strrchr(dir, '/');
    if (slash != nullptr)
        slash[1] = 0;
    else
        dir[0] = 0;
    va_list args;
    va_start(args, name);
    // The list ends at a null pointer. The first candidate that stat finds is returned in out.
    while (const char *sub = va_arg(args, const char *)) {
        std::snprintf(out, static_cast<size_t>(size), "%s%s/%s", dir, sub, name);
        struct stat st;
        if (stat(out, &st) == 0) {
            va_end(args);
            return out;
        }
    }
    va_end(args);
    // When no candidate exists, out holds the bare name.
    utils_strlcpy(out, name, static_cast<size_t>(size));
    return out;
}

size_t utils_strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

void *utils_copy_bytes(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dst;
}

void utils_text_printf(utils_text *t, const char *format, ...)
{
    // A full text, a missing buffer or used >= size takes nothing, which also keeps size − used
    // positive below.
    if (t == nullptr || t->buf == nullptr || t->full || t->used >= t->size)
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf writes at most size − used bytes, terminator included, and returns the length the
    // whole append needed.
    const int n = std::vsnprintf(t->buf + t->used, t->size - t->used, format, args);
    va_end(args);
    // n equal to the room means the terminator would not fit. Example: size 8, used 5, appending
    // "abc" gives n = 3 ≥ 3, so the text is marked full. Writing '\0' at used then cuts the
    // partial append off, keeping the first 5 characters.
    if (n < 0 || static_cast<size_t>(n) >= t->size - t->used) {
        t->full = 1;
        t->buf[t->used] = '\0';
    } else {
        t->used += static_cast<size_t>(n);
    }
}

size_t utils_strlcpy(char *dst, const char *src, size_t size)
{
    if (dst == nullptr || src == nullptr || size == 0)
        return 0;
    size_t n = utils_strnlen(src, size - 1);
    utils_copy_bytes(dst, src, n);
    dst[n] = 0;
    return n;
}

size_t utils_strlcat(char *dst, const char *src, size_t size)
{
    if (dst == nullptr || src == nullptr)
        return 0;
    // Reading is bounded by size, so a destination with no terminator is never read past size
    // bytes.
    size_t used = utils_strnlen(dst, size);
    if (used >= size) // no terminator within size (or size 0): leave it
        return used;
    size_t room = size - used - 1;
    if (room == 0)
        return used;
    size_t n = utils_strnlen(src, room);
    // The copy goes to the old terminator's position, and a new terminator is written after it.
    utils_copy_bytes(dst + used, src, n);
    dst[used + n] = 0;
    return used + n;
}

char *utils_strip_tab_crlf(char *s)
{
    if (s != nullptr)
        remove_chars(s, "\t\r\n");
    return s;
}
