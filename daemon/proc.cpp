// Process control of ambreld: fork into the background, the stop signals and their handlers.
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

std::atomic<int> stop_requests{0};

int daemonize(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "ERROR: 'fork' failed with code %d\n", (int)pid);
        return 1;
    }
    if (pid > 0)
        _exit(0);

    // Files 0644 and directories 0755 unless a caller asks for less: nobody else may rewrite the log.
    umask(022);
    int r = setsid();
    if (r < 0) {
        fprintf(stderr, "ERROR: 'setid' failed with code %d\n", r);
        return 1;
    }
    r = chdir("/");
    if (r < 0) {
        fprintf(stderr, "ERROR: Unable to change root directory. 'chdir' failed with code %d\n", r);
        return 1;
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    return 0;
}

void sighandler(int sig)
{
    log_print_signal(1, "sighandler: [%d] catched %d", (int)getpid(), sig);
    stop_requests.fetch_add(1);
}

void sighandler_ignore(int sig)
{
    // Only the first broken pipe is logged: when stderr is the broken pipe, each logged line would raise the next one.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log_print_signal(1, "sighandler_ignore: [%d] catched %d", (int)getpid(), sig);
}

void install_signals(void)
{
    static const struct {
        int sig;
        void (*handler)(int);
    } table[] = {
        {SIGINT, sighandler}, {SIGTERM, sighandler}, {SIGPIPE, sighandler_ignore}, {SIGHUP, sighandler}, {SIGALRM, sighandler},
    };
    for (const auto &entry : table) {
        struct sigaction sa = {};
        sa.sa_handler = entry.handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART; // persistent; the signal itself stays blocked while its handler runs
        sigaction(entry.sig, &sa, nullptr);
    }
}
