/* systemd's notification protocol, spoken directly: one datagram per message to the socket named by $NOTIFY_SOCKET (a path,
 * or an abstract name written with a leading '@').
 *
 * Owns nothing between calls: each call opens a datagram socket, sends, and closes it, so any thread may call it. The
 * daemon sends READY=1 from the capture thread once, and STATUS= and WATCHDOG=1 from the reporting thread.
 */
#ifndef AMBREL_DAEMON_NOTIFY_H
#define AMBREL_DAEMON_NOTIFY_H

/* Whether $NOTIFY_SOCKET names a socket: the daemon runs under a service manager that listens. */
bool notify_wanted(void);

/* Sends text (one or more "NAME=VALUE" lines) as one datagram. 0 when sent; 1 when $NOTIFY_SOCKET is not set (nothing to
 * do); -22 for a null text or a socket name that is empty or too long; the negated errno of socket or sendmsg. Never blocks. */
int notify_send(const char *text);

#endif
