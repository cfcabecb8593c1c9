// The daemon context record: creation with its defaults, destruction, the version banner and the usage text.
#include "ltc_ctx.h"
#include "ambrel_version.h"
#include "ltc_events.h"
#include "platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define AMBRELD_BANNER "ambreld-" AMBREL_BANNER_TAIL

const char ambreld_banner[] = AMBRELD_BANNER;

namespace {

// A single array, so sizeof(usage_text) - 1 is its length without the terminator, which
// print_usage writes in one call.
const char usage_text[] =
    AMBRELD_BANNER "\n"
    "Usage:\n"
    "    ambreld [args]\n"
    "Where args:\n"
    "    --share=<PATH>                         Shared memory id\n"
    "    --dev=<STR>                            Audio device name, hw:[0-2]\n"
    "    --channel=<INT>                        Stereo channel id\n"
    "    --demonize                         Become daemon on executing\n"
    "\n"
    "                                       Log file operation\n"
    "    --log-file-name=<STR>\n"
    "    --log-rotate-interval=<INT>\n"
    "\n"
    "    -h, --help                         Show this help and usage\n";

void copy_text(char *dst, const char *src)
{
    // At most LTC_CTX_TEXT_MAX - 1 characters are copied and the result is always terminated, so
    // dst must hold LTC_CTX_TEXT_MAX bytes; a 5000-character source keeps its first 4095.
    size_t n = strnlen(src, LTC_CTX_TEXT_MAX - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Returns 0 or the negated pthread error; once the attribute exists it is destroyed on every path,
// and a failed settype skips the mutex init.
int init_recursive_lock(pthread_mutex_t *lock)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return -rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return -rc;
}

} // namespace

int ltc_ctx_create(ltc_ctx **handle)
{
    if (handle == nullptr)
        return -EINVAL;
    // calloc zeroes the record, so every field not set below starts at 0, empty or null: dev and
    // share empty, channel 0, debug 0, events and stop_flag null.
    auto *ctx = static_cast<ltc_ctx *>(calloc(1, sizeof(ltc_ctx)));
    if (ctx == nullptr)
        return -ENOMEM;
    int rc = init_recursive_lock(&ctx->lock);
    // The record is freed before the handle is written, which keeps the caller's handle untouched
    // on failure.
    if (rc != 0) {
        free(ctx);
        return rc;
    }
    *handle = ctx;
    copy_text(ctx->log_file_name, "ambreld.log");
    // 86400 seconds is one day between log rotations.
    ctx->log_rotate_interval = 86400;
    ctx->channels = 2;
    copy_text(ctx->share, "/Ambrel/runtime/ltc");
    ctx->log_keep = 30;
    ctx->share_mode = 0666;
    ctx->cpu_affinity = -1; // not pinned
    copy_text(ctx->chrony_zone, "UTC");
    // One bit per trusted rate index, the same form parse_rates builds for --chrony-rates.
    ctx->chrony_rates = (1u << LTC_RATE_24) | (1u << LTC_RATE_25) | (1u << LTC_RATE_30);
    return 0;
}

int ltc_ctx_destroy(ltc_ctx **handle)
{
    if (handle == nullptr)
        return -EINVAL;
    ltc_ctx *ctx = *handle;
    *handle = nullptr;
    // The handle was already cleared, so a second destroy of the same handle gets -ENOMEM and
    // frees nothing.
    if (ctx == nullptr)
        return -ENOMEM;
    pthread_mutex_destroy(&ctx->lock);
    free(ctx);
    return 0;
}

void print_usage(void)
{
    // One write keeps the text in one piece next to other writers of stderr; more only finish a short write.
    platform_write_all(STDERR_FILENO, usage_text, sizeof(usage_text) - 1);
}
