// The log file: opened per batch without following a link, lines written whole or not at all, lost lines counted and
// reported, rotation that never replaces a copy, and the removal of the oldest rotated copies.
#include "log.h"
#include "log_private.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t path_size = 4096;
constexpr mode_t file_mode = 0644;
constexpr int dir_mode = 0755;
constexpr char rotate_format[] = "-%Y%m%d_%H%M%S";
constexpr char suffix_shape[] = "-########_######"; // '#' a digit
constexpr size_t suffix_length = sizeof suffix_shape - 1;
constexpr int max_counter = 9999; // a taken name gets ".1" up to this

std::atomic<int> keep{30};

// Writer only.
char path[path_size];
int64_t interval;
int64_t last_rotation; // not reset by a new run: the first line after the process started rotates
int fd = -1;           // open during a batch
uint64_t lost;         // lines that could not be written since the last one that could
bool reported;         // the failure that began the losses has been reported
char failure[256];     // what failed first, for the line that reports the losses
char notes[2048];      // lines about rotation and retention, written ahead of the next line
bool rotation_reported; // the rotation's failure has been noted; cleared by a rotation that works

// Adds a line of the log's own to the notes that go into the file ahead of the next line (while there is room for them).
void add_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void add_note(const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    size_t used = std::strlen(notes);
    if (sizeof notes - used > 256)
        log_format_line(notes + used, sizeof notes - used, 1, "%s", message);
}

// Counts a lost line; the first failure after a line that could be written is reported outside the file.
void lose_line(const char *why)
{
    ++lost;
    if (reported)
        return;
    reported = true;
    std::snprintf(failure, sizeof failure, "%s", why);
    char message[path_size + 512];
    std::snprintf(message, sizeof message,
                  "log: cannot write the log file %s: %s; its lines are counted as lost until it can be written", path,
                  why);
    log_report_outside(message);
}

void close_file()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Creates the missing parent directories of the log file. 0, or the negated errno of the last creation.
int make_parents()
{
    char dir[path_size];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr || slash == dir)
        return 0;
    *slash = 0;
    return platform_mkdir_p(dir, dir_mode);
}

// Opens the log file for appending, creating it (and its parent directories) when missing; refuses a symbolic link in its
// place and anything but a regular file or a device. On failure says why in `why`.
bool open_file(char *why, size_t size)
{
    // O_NONBLOCK: a FIFO in the file's place must not hold the writer in open(2).
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int f = open(path, flags, file_mode);
    int err = f < 0 ? errno : 0;
    const char *call = "open";
    if (err == ENOENT) {
        if (int made = make_parents()) {
            err = -made;
            call = "mkdir";
        } else {
            f = open(path, flags, file_mode);
            err = f < 0 ? errno : 0;
        }
    }
    if (f < 0) {
        struct stat st;
        if (err == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            std::snprintf(why, size, "a symbolic link is in its place, and it is not written through (open: ELOOP)");
        else
            log_error_text(why, size, call, -err);
        return false;
    }
    struct stat st;
    if (fstat(f, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(f);
        std::snprintf(why, size, "it is neither a regular file nor a device");
        return false;
    }
    fd = f;
    return true;
}

// Appends a whole line or nothing: the part of a line that a failing write left (a full disk) is cut off again. 0, or the
// write's negated errno.
int append_whole(const char *line, size_t len)
{
    size_t done = 0;
    int rc = platform_write_all_until(fd, line, len, -1, &done);
    off_t end = rc != 0 && done > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (end >= static_cast<off_t>(done)) {
        int cut = ftruncate(fd, end - static_cast<off_t>(done));
        (void)cut; // when even that fails, the torn part stays: nothing more can be done about it here
    }
    return rc;
}

// Renames from to `to` unless `to` exists. 0 or a negated errno (-EEXIST when the name is taken).
int rename_noreplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -errno;
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
    if (link(from, to) != 0)
        return -errno;
    unlink(from);
    return 0;
}

// True when name is the log's own name `base` followed by a rotation suffix: "-YYYYmmdd_HHMMSS", then "" or ".N".
bool is_rotated_copy(const char *name, const char *base, size_t base_len)
{
    if (std::strncmp(name, base, base_len) != 0)
        return false;
    const char *s = name + base_len;
    for (size_t i = 0; i < suffix_length; ++i)
        if (suffix_shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != suffix_shape[i])
            return false;
    s += suffix_length;
    if (*s == 0)
        return true;
    if (*s != '.' || s[1] < '1' || s[1] > '9')
        return false;
    for (++s; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// Whether the copy with suffix a is older than the one with suffix b: by time, then by counter ("" before ".1" before ".10").
bool older(const char *a, const char *b)
{
    int by_time = std::strncmp(a, b, suffix_length);
    if (by_time != 0)
        return by_time < 0;
    size_t la = std::strlen(a + suffix_length), lb = std::strlen(b + suffix_length);
    return la != lb ? la < lb : std::strcmp(a + suffix_length, b + suffix_length) < 0;
}

// Removes the oldest rotated copies of the log beyond the kept count; only regular files named as copies count.
void remove_old_copies()
{
    int kept = keep.load();
    if (kept <= 0)
        return;
    char dir[path_size];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    const char *base = slash != nullptr ? slash + 1 : dir;
    const char *dir_name = slash == nullptr ? "." : slash == dir ? "/" : dir;
    if (slash != nullptr && slash != dir)
        *slash = 0;
    size_t base_len = std::strlen(base);
    DIR *d = opendir(dir_name);
    if (d == nullptr) {
        char why[160];
        add_note("log: cannot remove old copies in %s: %s", dir_name, log_error_text(why, sizeof why, "opendir", -errno));
        return;
    }
    for (;;) {
        int copies = 0;
        char oldest[NAME_MAX + 1] = "";
        rewinddir(d);
        while (const dirent *e = readdir(d)) {
            struct stat st;
            if (!is_rotated_copy(e->d_name, base, base_len) ||
                fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            ++copies;
            if (oldest[0] == 0 || older(e->d_name + base_len, oldest + base_len))
                std::snprintf(oldest, sizeof oldest, "%s", e->d_name);
        }
        if (copies <= kept)
            break;
        if (unlinkat(dirfd(d), oldest, 0) != 0) {
            char why[160];
            add_note("log: cannot remove the old copy %s: %s", oldest, log_error_text(why, sizeof why, "unlink", -errno));
            break;
        }
    }
    closedir(d);
}

// Moves the log file to its rotated name, never over an existing copy, then removes the oldest copies. Only a regular
// file is moved; a path with no room for the suffix keeps its file (a cut name could be anything).
void rotate(int64_t now)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    size_t len = std::strlen(path);
    char name[path_size];
    time_t t = static_cast<time_t>(now);
    tm local{};
    if (len + suffix_length >= sizeof name || localtime_r(&t, &local) == nullptr)
        return;
    std::memcpy(name, path, len);
    std::strftime(name + len, sizeof name - len, rotate_format, &local);
    close_file();
    int rc = rename_noreplace(path, name);
    char *counter = name + len + suffix_length;
    size_t room = sizeof name - len - suffix_length;
    for (int n = 1; rc == -EEXIST && n <= max_counter; ++n) {
        if (static_cast<size_t>(std::snprintf(counter, room, ".%d", n)) >= room)
            break;
        rc = rename_noreplace(path, name);
    }
    if (rc == 0) {
        rotation_reported = false;
        remove_old_copies();
    } else if (!rotation_reported) {
        rotation_reported = true;
        char why[160];
        add_note("log: cannot rotate %s, it grows on: %s", path, log_error_text(why, sizeof why, "rename", rc));
    }
}

} // namespace

int log_set_keep(int count)
{
    if (count < 0)
        return -EINVAL;
    keep.store(count);
    return 0;
}

void log_file_begin(const char *file, int rotate_interval_s)
{
    std::snprintf(path, sizeof path, "%s", file);
    interval = rotate_interval_s < 0 ? 0 : rotate_interval_s;
    fd = -1;
    lost = 0;
    reported = false;
    notes[0] = 0;
    rotation_reported = false;
}

void log_file_write(const char *line, size_t len)
{
    if (path[0] == 0)
        return;
    int64_t now = log_now().sec;
    if (last_rotation + interval < now) {
        rotate(now);
        last_rotation = now;
    }
    char why[256];
    if (fd < 0 && !open_file(why, sizeof why)) {
        lose_line(why);
        return;
    }
    // The report of earlier losses and the notes go ahead of the line, and are undone with it when it cannot be written:
    // a file that has room for them alone does not fill with reports.
    off_t start = lost > 0 || notes[0] != 0 ? lseek(fd, 0, SEEK_END) : -1;
    int rc = 0;
    if (lost > 0) {
        char resume[512];
        int n = log_format_line(resume, sizeof resume, 1, "log: %llu lines lost while the log file could not be written (%s)",
                                static_cast<unsigned long long>(lost), failure);
        rc = append_whole(resume, static_cast<size_t>(n));
    }
    if (rc == 0 && notes[0] != 0)
        rc = append_whole(notes, std::strlen(notes));
    if (rc == 0)
        rc = append_whole(line, len);
    if (rc != 0) {
        if (start >= 0) {
            int cut = ftruncate(fd, start);
            (void)cut; // as in append_whole
        }
        lose_line(log_error_text(why, sizeof why, "write", rc));
        close_file();
        return;
    }
    lost = 0;
    reported = false;
    notes[0] = 0;
}

void log_file_batch_end(void)
{
    close_file();
}

void log_file_end(void)
{
    close_file();
    if (lost > 0) {
        char message[path_size + 512];
        std::snprintf(message, sizeof message, "log: %llu lines could not be written to the log file %s (%s)",
                      static_cast<unsigned long long>(lost), path, failure);
        log_report_outside(message);
    }
    lost = 0;
    reported = false;
}
