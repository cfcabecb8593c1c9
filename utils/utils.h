/* Small utility library: bounded strings, paths, directory creation and removal, file loading, disk space. */
#ifndef AMBREL_UTILS_H
#define AMBREL_UTILS_H

/*
 * Owns nothing: free functions without state, callable from any thread (utils_rmdir_r and utils_load_file
 * report failures through log_print with mark 1). Functions that can fail return 0 or the negated errno of
 * the failing call. A buffer allocated for the caller belongs to the caller, who frees it.
 */

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Microseconds from `b` to `a` (negative when `a` is earlier). */
int64_t utils_time_diff_us(const struct timeval *a, const struct timeval *b);

/* Creates `path` and its missing parents with `mode` (the text is cut and restored during the call).
 * 0 when the last directory exists afterwards, also for an empty path; otherwise the negated errno of its
 * creation; -22 for a null path. */
int utils_mkdir_p(char *path, int mode);

/* Removes a directory tree depth first, never following symbolic links; logs each removal. 0; the negated
 * errno of the failed opendir or of the final rmdir; -22 for a null path. An entry whose path would exceed
 * 4095 characters is skipped and logged, so its directory then fails with -39. */
int utils_rmdir_r(const char *path);

/* Loads a whole regular file into a new zero-terminated buffer. 0 with *data and *size set; -2 when it is
 * not a regular file; -12 (and *data null) when the buffer cannot be allocated; the negated errno of stat or
 * open; -22 for a null argument. */
int utils_load_file(const char *path, char **data, int *size);

/* Bytes available to an unprivileged user (f_bsize × f_bavail) and the file system size (f_frsize ×
 * f_blocks). 0, or the negated errno of statvfs (outputs untouched); -22 for a null argument. */
int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total);

/* Rooted copy of `src` (at most 4094 characters taken, so the result has at most 4095) without backslashes, double quotes,
 * "<", ">" and "&", without empty or "." segments, and with each ".." resolved: it takes the segment before it away, and at
 * the root it goes ("/a/../b" gives "/b", "/a/.." and ".." give "/"). A trailing "/" after a kept segment stays. `buf` holds
 * 4096 bytes; when null, a buffer is allocated for the caller (null when that fails). Returns the buffer. */
char *utils_sanitize_path(const char *src, char *buf);

/* Finds `name` in the sub-directories (a list ending with a null pointer) of the running program's own
 * directory and writes the first existing candidate into `out` (`size` bytes); the bare name when none
 * exists. Returns `out`. */
char *utils_find_exe_file(char *out, int size, const char *name, ...);

/* Copies at most size − 1 characters and terminates; returns the number copied. Size 0 writes nothing and
 * returns 0. */
size_t utils_strlcpy(char *dst, const char *src, size_t size);

/* Appends `src` to the string in `dst` within `size` bytes; returns the new length. A destination with no
 * terminator within `size` is left untouched and `size` is returned. */
size_t utils_strlcat(char *dst, const char *src, size_t size);

/* Characters before the terminator, at most `max`. */
size_t utils_strnlen(const char *s, size_t max);

/* Removes every tab, carriage return and line feed in place; returns `s`. */
char *utils_strip_tab_crlf(char *s);

/* Copies `n` bytes one at a time from the first to the last; returns `dst`. */
void *utils_copy_bytes(void *dst, const void *src, size_t n);

/* A text built into the caller's buffer: `size` bytes, `used` characters so far (always terminated), `full` once an
 * append did not fit. */
struct utils_text {
    char *buf;
    size_t size;
    size_t used;
    int full;
};

/* Appends printf-formatted text. An append that does not fit marks the text full and leaves it as it was; a full text
 * takes nothing more. */
void utils_text_printf(struct utils_text *t, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
