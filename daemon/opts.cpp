// The option parser of the daemon context: the command line through getopt_long, and option files that name further option files.
#include "ltc_ctx.h"
#include "ltc_events.h"
#include "timecode.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One option file being read. The chain runs from the innermost file out to the one named on the command line; a file met again
// on it is a loop of files naming each other.
struct reading_file {
    dev_t dev;
    ino_t ino;
    bool looped;           // the file lies on a loop that was cut further in
    reading_file *outer;
};

reading_file *reading_chain = nullptr;

const char trim_set[] = "\n\t\r ";
// A line holds at most 4095 characters before its line break; the buffer also takes the break and one character more, so a
// longer line shows as a read without its break.
const size_t line_max = LTC_CTX_TEXT_MAX - 1;
const size_t line_size = line_max + 3;

const struct option long_options[] = {
    {"dev", required_argument, nullptr, LTC_OPT_DEV},
    {"channel", required_argument, nullptr, LTC_OPT_CHANNEL},
    {"share", required_argument, nullptr, LTC_OPT_SHARE},
    {"channels", required_argument, nullptr, LTC_OPT_CHANNELS},
    {"log-file-name", required_argument, nullptr, LTC_OPT_LOG_FILE_NAME},
    {"log-rotate-interval", required_argument, nullptr, LTC_OPT_LOG_ROTATE_INTERVAL},
    {"demonize", no_argument, nullptr, LTC_OPT_DEMONIZE},
    {"nodemonize", no_argument, nullptr, LTC_OPT_NODEMONIZE},
    {"help", no_argument, nullptr, LTC_OPT_HELP},
    {"realtime-io", no_argument, nullptr, LTC_OPT_REALTIME_IO},
    {"cpu-affinity", required_argument, nullptr, LTC_OPT_CPU_AFFINITY},
    {"debug", no_argument, nullptr, LTC_OPT_DEBUG},
    {"realtime-cpu", required_argument, nullptr, LTC_OPT_REALTIME_CPU},
    {"version", no_argument, nullptr, LTC_OPT_VERSION},
    {"log-keep", required_argument, nullptr, LTC_OPT_LOG_KEEP},
    {"input-delay-us", required_argument, nullptr, LTC_OPT_INPUT_DELAY_US},
    {"share-mode", required_argument, nullptr, LTC_OPT_SHARE_MODE},
    {"share-group", required_argument, nullptr, LTC_OPT_SHARE_GROUP},
    {"chrony-sock", required_argument, nullptr, LTC_OPT_CHRONY_SOCK},
    {"chrony-zone", required_argument, nullptr, LTC_OPT_CHRONY_ZONE},
    {"chrony-offset", required_argument, nullptr, LTC_OPT_CHRONY_OFFSET},
    {"chrony-rates", required_argument, nullptr, LTC_OPT_CHRONY_RATES},
    {"metrics-file", required_argument, nullptr, LTC_OPT_METRICS_FILE},
    {nullptr, 0, nullptr, 0},
};

void copy_text(char *dst, const char *src)
{
    size_t n = strnlen(src, LTC_CTX_TEXT_MAX - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The long name of an option code, for messages.
const char *option_name(int code)
{
    for (const struct option *o = long_options; o->name != nullptr; o++)
        if (o->val == code)
            return o->name;
    return "?";
}

// True when text is blanks, an optional sign and digits, and nothing else: what atoi and atol take whole.
bool whole_number(const char *text)
{
    const char *p = text + std::strspn(text, " \t\n\v\f\r");
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    return *p == '\0';
}

// The original numeric options convert as atoi or atol do and never fail; a value they do not take whole is still taken, with
// a warning naming the option and the number stored.
void warn_unless_number(int code, const char *arg, long long taken)
{
    if (!whole_number(arg))
        std::fprintf(stderr, "WARNING: argument '--%s' value '%s' is not a whole number; taken as %lld\n", option_name(code), arg,
                     taken);
}

// atol, keeping the low 32 bits of the result (the conversions are modular in C++20).
int low32_of_atol(int code, const char *s)
{
    const int v = static_cast<int>(static_cast<uint32_t>(atol(s)));
    warn_unless_number(code, s, v);
    return v;
}

int checked_atoi(int code, const char *s)
{
    const int v = atoi(s);
    warn_unless_number(code, s, v);
    return v;
}

// The newer options are strict: a value outside its form is an incorrect argument, reported with what was expected.
bool bad_value(int code, const char *arg, const char *expected, bool *refused)
{
    *refused = true;
    std::fprintf(stderr, "ERROR: argument '--%s' needs %s, not '%s'\n", option_name(code), expected, arg);
    return false;
}

bool parse_long(const char *arg, long min, long max, int base, long *out)
{
    if (arg[0] == '\0' || std::strspn(arg, " \t") != 0)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(arg, &end, base);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// "24,25,29.97,30" or any non-empty subset, in any order, into a mask of (1 << LTC_RATE_*).
bool parse_rates(const char *arg, unsigned *out)
{
    unsigned mask = 0;
    const char *p = arg;
    for (;;) {
        size_t n = std::strcspn(p, ",");
        const unsigned rate = timecode_rate_from_name(p, n);
        if (rate == LTC_RATE_UNKNOWN)
            return false;
        mask |= 1u << rate;
        if (p[n] == '\0')
            break;
        p += n + 1;
    }
    *out = mask;
    return true;
}

// Applies one option code; false for a code that is not an option of the table (getopt_long's '?'), or for a value refused
// with its own message.
bool apply_option(ltc_ctx *ctx, int code, const char *arg, bool *refused)
{
    long v = 0;
    switch (code) {
    case LTC_OPT_DEV: copy_text(ctx->dev, arg); return true;
    case LTC_OPT_CHANNEL: ctx->channel = low32_of_atol(code, arg); return true;
    case LTC_OPT_SHARE: copy_text(ctx->share, arg); return true;
    case LTC_OPT_CHANNELS: ctx->channels = low32_of_atol(code, arg); return true;
    case LTC_OPT_LOG_FILE_NAME: copy_text(ctx->log_file_name, arg); return true;
    case LTC_OPT_LOG_ROTATE_INTERVAL: ctx->log_rotate_interval = checked_atoi(code, arg); return true;
    case LTC_OPT_DEMONIZE: ctx->demonize = 1; return true;
    case LTC_OPT_NODEMONIZE: ctx->nodemonize = 1; return true;
    case LTC_OPT_REALTIME_IO: ctx->realtime_io = 1; return true;
    case LTC_OPT_CPU_AFFINITY: ctx->cpu_affinity = checked_atoi(code, arg); return true;
    case LTC_OPT_DEBUG: ctx->debug++; return true;
    case LTC_OPT_REALTIME_CPU: ctx->realtime_cpu = checked_atoi(code, arg); return true;
    case LTC_OPT_LOG_KEEP:
        if (!parse_long(arg, 0, 100000, 10, &v))
            return bad_value(code, arg, "a count from 0 (keep all) to 100000", refused);
        ctx->log_keep = static_cast<int>(v);
        return true;
    case LTC_OPT_INPUT_DELAY_US:
        if (!parse_long(arg, 0, 1000000, 10, &v))
            return bad_value(code, arg, "microseconds from 0 to 1000000", refused);
        ctx->input_delay_us = static_cast<int>(v);
        return true;
    case LTC_OPT_SHARE_MODE:
        if (!parse_long(arg, 0, 0777, 8, &v))
            return bad_value(code, arg, "an octal mode from 0 to 0777, such as 0660", refused);
        ctx->share_mode = static_cast<int>(v);
        return true;
    case LTC_OPT_SHARE_GROUP: copy_text(ctx->share_group, arg); return true;
    case LTC_OPT_CHRONY_SOCK: copy_text(ctx->chrony_sock, arg); return true;
    case LTC_OPT_METRICS_FILE: copy_text(ctx->metrics_file, arg); return true;
    case LTC_OPT_CHRONY_ZONE:
        if (arg[0] == '\0')
            return bad_value(code, arg, "UTC, localtime or a time zone name", refused);
        copy_text(ctx->chrony_zone, arg);
        return true;
    case LTC_OPT_CHRONY_OFFSET: {
        char *end = nullptr;
        errno = 0;
        double d = std::strtod(arg, &end);
        if (arg[0] == '\0' || errno != 0 || *end != '\0' || !(d >= -86400.0 && d <= 86400.0))
            return bad_value(code, arg, "seconds from -86400 to 86400", refused);
        ctx->chrony_offset_s = d;
        return true;
    }
    case LTC_OPT_CHRONY_RATES:
        if (!parse_rates(arg, &ctx->chrony_rates))
            return bad_value(code, arg, "a comma-separated list of the rates 24, 25, 29.97 and 30", refused);
        return true;
    default: return false;
    }
}

int parse_adapter(int argc, char **argv, ltc_ctx *ctx)
{
    return parse_options(ctx, argc, argv);
}

// The capture loop indexes each interleaved frame with these, so they are checked once on the final settings.
int check_channels(const ltc_ctx *ctx)
{
    if (ctx->channels < 1) {
        std::fprintf(stderr, "ERROR: argument '--channels' must be at least 1, not %d\n", ctx->channels);
        return -EINVAL;
    }
    if (ctx->channel < 0 || ctx->channel >= ctx->channels) {
        std::fprintf(stderr, "ERROR: argument '--channel' must be between 0 and %d for %d channels, not %d\n",
                     ctx->channels - 1, ctx->channels, ctx->channel);
        return -EINVAL;
    }
    return 0;
}

// Cuts characters of trim_set from both ends of line, in place; returns the first character kept.
char *trim(char *line)
{
    size_t n = std::strlen(line);
    while (n > 0 && std::strchr(trim_set, line[n - 1]) != nullptr)
        line[--n] = '\0';
    return line + std::strspn(line, trim_set);
}

void free_list(char **list, int count)
{
    for (int i = 0; i < count; i++)
        std::free(list[i]);
    std::free(list);
}

// Reads every element of an open option file and applies the list; nothing is applied unless the whole file was read.
int read_and_apply(FILE *f, const char *path, ltc_ctx *ctx, int (*parse)(int, char **, ltc_ctx *))
{
    char *line = static_cast<char *>(std::malloc(line_size));
    // One entry more than the list can fill keeps it terminated by a null entry, as a command line is.
    char **list = static_cast<char **>(std::calloc(LTC_OPTS_FILE_MAX_ELEMENTS + 2, sizeof(char *)));
    if (line == nullptr || list == nullptr || (list[0] = strdup(path)) == nullptr) {
        std::fprintf(stderr, "opts_from_file: out of memory reading [%s]\n", path);
        std::free(line);
        std::free(list);
        return -ENOMEM;
    }
    int count = 1;
    int rc = 0;
    for (long number = 1;; number++) {
        errno = 0;
        if (std::fgets(line, static_cast<int>(line_size), f) == nullptr) {
            if (std::ferror(f)) {
                int err = errno != 0 ? errno : EIO;
                std::fprintf(stderr, "opts_from_file: failed to read [%s]: %s\n", path, std::strerror(err));
                rc = -err;
            }
            break;
        }
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            length--;
        if (length > 0 && line[length - 1] == '\r')
            length--; // a Windows line break
        if (length > line_max) {
            // Splitting it would apply its tail as an element of its own.
            std::fprintf(stderr, "opts_from_file: line %ld of [%s] is longer than %zu characters\n", number, path, line_max);
            rc = -EOVERFLOW;
            break;
        }
        const char *element = trim(line);
        if (element[0] == '\0' || element[0] == '#')
            continue;
        if (count > LTC_OPTS_FILE_MAX_ELEMENTS) {
            std::fprintf(stderr, "opts_from_file: more than %d elements in [%s]\n", LTC_OPTS_FILE_MAX_ELEMENTS, path);
            rc = -E2BIG;
            break;
        }
        list[count] = strdup(element);
        if (list[count] == nullptr) {
            std::fprintf(stderr, "opts_from_file: out of memory reading [%s]\n", path);
            rc = -ENOMEM;
            break;
        }
        count++;
    }
    std::free(line);
    if (rc == 0 && count > 1)
        rc = parse(count, list, ctx);
    free_list(list, count);
    return rc;
}

int not_a_regular_file(const char *path, mode_t mode)
{
    if (S_ISDIR(mode)) {
        std::fprintf(stderr, "opts_from_file: failed to read [%s]: %s\n", path, std::strerror(EISDIR));
        return -EISDIR;
    }
    std::fprintf(stderr, "opts_from_file: failed to read [%s]: not a regular file\n", path);
    return -ENODEV;
}

} // namespace

int parse_options(ltc_ctx *ctx, int argc, char **argv)
{
    if (ctx == nullptr || argv == nullptr || argc < 1)
        return -EINVAL;
    // Option files run this parser again; only the run that no option file started checks the final settings.
    const bool outermost = reading_chain == nullptr;

    optind = 0;
    opterr = 0;
    optopt = 0;
    for (;;) {
        int code = getopt_long(argc, argv, "h", long_options, nullptr);
        if (code == -1)
            break;
        if (code == LTC_OPT_HELP) {
            print_usage();
            return -1;
        }
        if (code == LTC_OPT_VERSION) {
            std::printf("%s\n", ambreld_banner);
            std::fflush(stdout);
            return LTC_PARSE_VERSION;
        }
        bool refused = false;
        if (!apply_option(ctx, code, optarg, &refused)) {
            if (!refused)
                std::fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", argv[optind - 1]);
            print_usage();
            return -1;
        }
    }

    // The inner parses of the option files reset optind, so the walk keeps its own position.
    const int first_file = optind;
    for (int i = first_file; i < argc; i++) {
        if (opts_from_file(argv[i], ctx, parse_adapter) == 0)
            copy_text(ctx->opts_file, argv[i]);
    }

    if (ctx->dev[0] == '\0') {
        std::fprintf(stderr, "ERROR: argument '%s' required\n", "--dev");
        return -EINVAL;
    }
    if (ctx->share[0] == '\0') {
        std::fprintf(stderr, "ERROR: argument '%s' required\n", "--share");
        return -EINVAL;
    }
    return outermost ? check_channels(ctx) : 0;
}

int opts_from_file(const char *path, ltc_ctx *ctx, int (*parse)(int argc, char **argv, ltc_ctx *ctx))
{
    if (path == nullptr || parse == nullptr)
        return -EINVAL;
    // Only a regular file is read: a FIFO or a device would block or never end. The type is checked before the file is opened,
    // and the file opened (without waiting for a writer) is checked again to be the one that was looked at.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return not_a_regular_file(path, st.st_mode);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        std::fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
        return 1;
    }
    if (fstat(fd, &st) != 0) {
        int err = errno;
        std::fprintf(stderr, "opts_from_file: failed to read [%s]: %s\n", path, std::strerror(err));
        std::fclose(f);
        return -err;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fclose(f);
        return not_a_regular_file(path, st.st_mode);
    }
    for (reading_file *r = reading_chain; r != nullptr; r = r->outer) {
        if (r->dev == st.st_dev && r->ino == st.st_ino) {
            // Every file from the innermost out to the earlier reading of this one lies on the loop and counts as not read.
            for (reading_file *on_loop = reading_chain; on_loop != r->outer; on_loop = on_loop->outer)
                on_loop->looped = true;
            std::fprintf(stderr, "opts_from_file: [%s] names itself through the option files being read\n", path);
            std::fclose(f);
            return -ELOOP;
        }
    }

    reading_file self = {st.st_dev, st.st_ino, false, reading_chain};
    reading_chain = &self;
    int rc = read_and_apply(f, path, ctx, parse);
    reading_chain = self.outer;
    std::fclose(f);
    return self.looped ? -ELOOP : rc;
}

int ltc_ctx_absolute_paths(ltc_ctx *ctx)
{
    if (ctx == nullptr)
        return -EINVAL;
    const struct {
        char *field;
        const char *option;
    } paths[] = {
        {ctx->share, "--share"},
        {ctx->log_file_name, "--log-file-name"},
        {ctx->chrony_sock, "--chrony-sock"},
        {ctx->metrics_file, "--metrics-file"},
        {ctx->opts_file, "the option file"},
    };
    char cwd[PATH_MAX];
    bool have_cwd = false;
    char joined[sizeof paths / sizeof paths[0]][LTC_CTX_TEXT_MAX];
    for (size_t i = 0; i < sizeof paths / sizeof paths[0]; i++) {
        const char *path = paths[i].field;
        if (path[0] == '\0' || path[0] == '/') {
            copy_text(joined[i], path);
            continue;
        }
        if (!have_cwd) {
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                const int err = errno;
                std::fprintf(stderr, "ERROR: cannot name the working directory to make [%s] absolute: %s\n", path,
                             std::strerror(err));
                return -err;
            }
            have_cwd = true;
        }
        const int n = std::snprintf(joined[i], sizeof joined[i], "%s%s%s", cwd, std::strcmp(cwd, "/") == 0 ? "" : "/", path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof joined[i]) {
            std::fprintf(stderr, "ERROR: the path of %s is longer than %d characters once joined to the start directory [%s]\n",
                         paths[i].option, LTC_CTX_TEXT_MAX - 1, cwd);
            return -EINVAL;
        }
    }
    for (size_t i = 0; i < sizeof paths / sizeof paths[0]; i++)
        copy_text(paths[i].field, joined[i]);
    return 0;
}
