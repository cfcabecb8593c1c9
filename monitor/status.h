/* ambrelmon --status: the daemon's health record, shown as one screen refreshed every second, or with --json as one JSON
 * object a line, a second apart.
 *
 * Owns the client it opens for the run. Runs on ambrelmon's one thread until *stop is set (by its signal handler).
 */
#ifndef AMBREL_MONITOR_STATUS_H
#define AMBREL_MONITOR_STATUS_H

#include <signal.h>
#include <stddef.h>

#include "ltc_health.h"

/* Shows the health of the share at path until *stop is set. 0 after a stop; 1 when the event channel cannot be opened (the
 * reason on stderr). */
int status_run(const char *path, bool json, volatile sig_atomic_t *stop);

/* One JSON object (no line break) for a health record read with result rc (0, or a failure of ltc_client_health, given as
 * "error"), into buf. The number of characters written, or -28 (ENOSPC) when buf is too small (4096 bytes is enough). */
int status_json(const ltc_health *h, int rc, char *buf, size_t size);

#endif
