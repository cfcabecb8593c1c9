/* The health figures in the Prometheus text exposition format, written to a file that node_exporter's textfile collector
 * reads (--metrics-file).
 *
 * Owns nothing between calls; any thread may call it (the daemon's reporting thread does, every few seconds). The file is
 * replaced atomically: written in full under a temporary name in the same directory, then renamed over the old one, so a
 * reader never sees half a file.
 */
#ifndef AMBREL_DAEMON_METRICS_H
#define AMBREL_DAEMON_METRICS_H

#include <stddef.h>

#include "ltc_health.h"

/* Writes the figures of h for the share path share into buf (size bytes, terminated). The number of characters written, or
 * -ENOSPC when buf is too small (4096 bytes is enough), -EINVAL for a null argument. */
int metrics_format(const ltc_health *h, const char *share, char *buf, size_t size);

/* Replaces the file at path with the figures of h. 0, or the negated errno of the failing call (the temporary file is
 * removed after a failure). */
int metrics_write_file(const char *path, const ltc_health *h, const char *share);

#endif
