// The option parser of the daemon context: the command line through getopt_long, and option files that name further option files.
#include "ltc_ctx.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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
const size_t line_size = 4096;

const struct option long_options[] = {
    {"dev", required_argument, nullptr, 137},
    {"channel", required_argument, nullptr, 138},
    {"share", required_argument, nullptr, 139},
    {"channels", required_argument, nullptr, 140},
    {"log-file-name", required_argument, nullptr, 54},
    {"log-rotate-interval", required_argument, nullptr, 55},
    {"demonize", no_argument, nullptr, 100},
    {"nodemonize", no_argument, nullptr, 110},
    {"help", no_argument, nullptr, 104},
    {"realtime-io", no_argument, nullptr, 250},
    {"cpu-affinity", required_argument, nullptr, 249},
    {"debug", no_argument, nullptr, 248},
    {"realtime-cpu", required_argument, nullptr, 247},
    {nullptr, 0, nullptr, 0},
};

void copy_text(char *dst, const char *src)
{
    size_t n = strnlen(src, LTC_CTX_TEXT_MAX - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// atol, keeping the low 32 bits of the result (the conversions are modular in C++20).
int low32_of_atol(const char *s)
{
    return static_cast<int>(static_cast<uint32_t>(atol(s)));
}

// Applies one option code; false for a code that is not an option of the table (getopt_long's '?').
bool apply_option(ltc_ctx *ctx, int code, const char *arg)
{
    switch (code) {
    case 137: copy_text(ctx->dev, arg); return true;
    case 138: ctx->channel = low32_of_atol(arg); return true;
    case 139: copy_text(ctx->share, arg); return true;
    case 140: ctx->channels = low32_of_atol(arg); return true;
    case 54: copy_text(ctx->log_file_name, arg); return true;
    case 55: ctx->log_rotate_interval = atoi(arg); return true;
    case 100: ctx->demonize = 1; return true;
    case 110: ctx->nodemonize = 1; return true;
    case 250: ctx->realtime_io = 1; return true;
    case 249: ctx->cpu_affinity = atoi(arg); return true;
    case 248: ctx->debug++; return true;
    case 247: ctx->realtime_cpu = atoi(arg); return true;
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
        fprintf(stderr, "ERROR: argument '--channels' must be at least 1, not %d\n", ctx->channels);
        return -EINVAL;
    }
    if (ctx->channel < 0 || ctx->channel >= ctx->channels) {
        fprintf(stderr, "ERROR: argument '--channel' must be between 0 and %d for %d channels, not %d\n", ctx->channels - 1,
                ctx->channels, ctx->channel);
        return -EINVAL;
    }
    return 0;
}

// Cuts characters of trim_set from both ends of line, in place; returns the first character kept.
char *trim(char *line)
{
    size_t n = strlen(line);
    while (n > 0 && strchr(trim_set, line[n - 1]) != nullptr)
        line[--n] = '\0';
    return line + strspn(line, trim_set);
}

void free_list(char **list, int count)
{
    for (int i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

// Reads every element of an open option file and applies the list; nothing is applied unless the whole file was read.
int read_and_apply(FILE *f, const char *path, ltc_ctx *ctx, int (*parse)(int, char **, ltc_ctx *))
{
    char *line = static_cast<char *>(malloc(line_size));
    // One entry more than the list can fill keeps it terminated by a null entry, as a command line is.
    char **list = static_cast<char **>(calloc(LTC_OPTS_FILE_MAX_ELEMENTS + 2, sizeof(char *)));
    if (line == nullptr || list == nullptr || (list[0] = strdup(path)) == nullptr) {
        fprintf(stderr, "opts_from_file: out of memory reading [%s]\n", path);
        free(line);
        free(list);
        return -ENOMEM;
    }
    int count = 1;
    int rc = 0;
    for (;;) {
        errno = 0;
        if (fgets(line, static_cast<int>(line_size), f) == nullptr) {
            if (ferror(f)) {
                int err = errno != 0 ? errno : EIO;
                fprintf(stderr, "opts_from_file: failed to read [%s]: %s\n", path, strerror(err));
                rc = -err;
            }
            break;
        }
        const char *element = trim(line);
        if (element[0] == '\0' || element[0] == '#')
            continue;
        if (count > LTC_OPTS_FILE_MAX_ELEMENTS) {
            fprintf(stderr, "opts_from_file: more than %d elements in [%s]\n", LTC_OPTS_FILE_MAX_ELEMENTS, path);
            rc = -E2BIG;
            break;
        }
        list[count] = strdup(element);
        if (list[count] == nullptr) {
            fprintf(stderr, "opts_from_file: out of memory reading [%s]\n", path);
            rc = -ENOMEM;
            break;
        }
        count++;
    }
    free(line);
    if (rc == 0 && count > 1)
        rc = parse(count, list, ctx);
    free_list(list, count);
    return rc;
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
        if (code == 'h') {
            print_usage();
            return -1;
        }
        if (!apply_option(ctx, code, optarg)) {
            fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", argv[optind - 1]);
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
        fprintf(stderr, "ERROR: argument '%s' required\n", "--dev");
        return -EINVAL;
    }
    if (ctx->share[0] == '\0') {
        fprintf(stderr, "ERROR: argument '%s' required\n", "--share");
        return -EINVAL;
    }
    return outermost ? check_channels(ctx) : 0;
}

int opts_from_file(const char *path, ltc_ctx *ctx, int (*parse)(int argc, char **argv, ltc_ctx *ctx))
{
    if (path == nullptr || parse == nullptr)
        return -EINVAL;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        int err = errno;
        fprintf(stderr, "opts_from_file: failed to read [%s]: %s\n", path, strerror(err));
        fclose(f);
        return -err;
    }
    for (reading_file *r = reading_chain; r != nullptr; r = r->outer) {
        if (r->dev == st.st_dev && r->ino == st.st_ino) {
            // Every file from the innermost out to the earlier reading of this one lies on the loop and counts as not read.
            for (reading_file *on_loop = reading_chain; on_loop != r->outer; on_loop = on_loop->outer)
                on_loop->looped = true;
            fprintf(stderr, "opts_from_file: [%s] names itself through the option files being read\n", path);
            fclose(f);
            return -ELOOP;
        }
    }

    reading_file self = {st.st_dev, st.st_ino, false, reading_chain};
    reading_chain = &self;
    int rc = read_and_apply(f, path, ctx, parse);
    reading_chain = self.outer;
    fclose(f);
    return self.looped ? -ELOOP : rc;
}
