// Entry of ambreld: settings, start-up, the capture loop until a stop signal, and an orderly shut-down.
#include <errno.h>
#include <stdio.h>

#include "capture.h"
#include "log.h"
#include "ltc_ctx.h"
#include "proc.h"

ltc_ctx *daemon_ctx = nullptr;

int main(int argc, char **argv)
{
    int capture = 0;
    int result = ltc_ctx_create(&daemon_ctx);
    if (result != 0) {
        // Without a context there are no settings to run with; the status is the result, as for a failed parse.
        fprintf(stderr, "ERROR: ltc_ctx_create failed with code %d\n", result);
        return result;
    }
    daemon_ctx->stop_flag = &stop_requests;

    result = parse_options(daemon_ctx, argc, argv);
    // Relative paths name files in the directory the daemon was started in, also after daemon mode has left it for "/".
    if (result == 0 && ltc_ctx_absolute_paths(daemon_ctx) != 0)
        result = -EINVAL;
    if (result == 0) {
        if (daemon_ctx->demonize && !daemon_ctx->nodemonize) {
            log_set_stderr(0);
            daemonize(); // after a failure the start-up goes on in whichever process remains
        }
        log_set_keep(daemon_ctx->log_keep);
        log_start(daemon_ctx->log_file_name, daemon_ctx->log_rotate_interval);
        log_print(0, "%s", ambreld_banner);
        install_signals();

        capture = ltc_capture_run(daemon_ctx);

        ltc_ctx_destroy(&daemon_ctx);
        log_print(0, "Bye!");
        log_stop();
    }
    ltc_ctx_destroy(&daemon_ctx);
    if (capture < 0)
        return 1; // the capture loop could not start: another daemon publishes on the share, or a setting was refused
    return result == LTC_PARSE_VERSION ? 0 : result;
}
