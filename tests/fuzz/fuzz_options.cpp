// Fuzzes the option parser and option files: any command line and any option file content must parse without a fault.
#include "ltc_ctx.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string work_dir;

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char templ[] = "/tmp/ambrel-fuzz-options-XXXXXX";
    check(mkdtemp(templ) != nullptr);
    work_dir = templ;
    check(chdir(templ) == 0); // relative option-file names land here
    unsetenv("POSIXLY_CORRECT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input is one option file ("f" in the work directory) and, up to its first zero byte, a command line whose
    // elements are separated by newlines. Paths into /proc, /sys and /dev are left out: reading those is not the parser's.
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find("/proc") != std::string::npos || text.find("/sys") != std::string::npos || text.find("/dev") != std::string::npos)
        return 0;
    size_t zero = text.find('\0');
    std::string command = text.substr(0, zero);
    std::string file = zero == std::string::npos ? std::string() : text.substr(zero + 1);
    int fd = open("f", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0);
    check(write(fd, file.data(), file.size()) == (ssize_t)file.size());
    close(fd);

    std::vector<std::string> words = {"ambreld"};
    size_t start = 0;
    while (start <= command.size() && words.size() < 64) {
        size_t end = command.find('\n', start);
        if (end == std::string::npos)
            end = command.size();
        words.push_back(command.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    ltc_ctx *ctx = nullptr;
    check(ltc_ctx_create(&ctx) == 0);
    int rc = parse_options(ctx, (int)words.size(), argv.data());
    check(rc == 0 || rc == -1 || rc == -22 || rc == LTC_PARSE_VERSION);
    // Whatever happened, every text setting is still a terminated string within its field.
    for (const char *field : {ctx->dev, ctx->share, ctx->log_file_name, ctx->opts_file, ctx->share_group, ctx->chrony_sock,
                              ctx->chrony_zone})
        check(strnlen(field, LTC_CTX_TEXT_MAX) < LTC_CTX_TEXT_MAX);
    check(rc != 0 || (ctx->dev[0] != '\0' && ctx->share[0] != '\0' && ctx->channels >= 1 && ctx->channel >= 0 &&
                      ctx->channel < ctx->channels));
    check(ltc_ctx_destroy(&ctx) == 0);
    return 0;
}
