/* Process control of ambreld: detaching as a daemon, the stop signals and the counter they raise.
 *
 * Owns the process-wide stop counter. daemonize and install_signals are called by the main thread during start-up only; the handlers
 * run on whichever thread the kernel picks and touch nothing but the counter and the log's signal-safe entry.
 */
#ifndef AMBREL_DAEMON_PROC_H
#define AMBREL_DAEMON_PROC_H

#include <atomic>

/* Number of stop signals (SIGINT, SIGTERM, SIGHUP, SIGALRM) received since start; raised by the handlers, never reset. */
extern std::atomic<int> stop_requests;
static_assert(std::atomic<int>::is_always_lock_free, "the stop counter is raised from signal handlers");

/* Detaches from the terminal: fork (the parent exits with status 0 and never returns), umask 022, setsid, chdir to "/", standard
 * descriptors onto /dev/null. 0 in the detached child; 1 after a failure, which it has reported on stderr. */
int daemonize(void);

/* Installs sighandler for SIGINT, SIGTERM, SIGHUP and SIGALRM and sighandler_ignore for SIGPIPE, in that order, persistent and
 * with interrupted system calls restarted. */
void install_signals(void);

/* Logs "sighandler: [pid] catched sig" with mark 1, then raises stop_requests. Async-signal-safe. */
void sighandler(int sig);

/* Logs "sighandler_ignore: [pid] catched sig" with mark 1 for the first SIGPIPE only and does nothing else, so a write to a
 * broken pipe fails in the writing call instead of ending the process. Async-signal-safe. */
void sighandler_ignore(int sig);

#endif
