/* The daemon's health reporting thread: once a second it takes the figures the capture thread posted on the health board,
 * publishes them in the companion segment beside the event segment (ltc_health.h), tells systemd the status and, while the
 * capture loop makes progress, pings its watchdog; every few seconds it writes the metrics file (--metrics-file).
 *
 * Owns the thread, its mapping of the companion segment and the record it fills. It reads the board (sequence lock, atomics)
 * and never touches the capture thread's state otherwise. health_report_start and health_report_stop are called by the
 * capture thread.
 */
#ifndef AMBREL_DAEMON_HEALTH_REPORT_H
#define AMBREL_DAEMON_HEALTH_REPORT_H

#include "health.h"

typedef struct health_report health_report;

typedef struct health_report_settings {
    const char *share;        /* the share path: the companion segment sits at its key */
    int share_mode;           /* permission bits of the companion segment, as the event segment's */
    int share_gid;            /* its group, -1 for the daemon's */
    const char *metrics_file; /* Prometheus text file to replace every few seconds; null or empty: none */
} health_report_settings;

/* The seconds between two writes of the metrics file. */
#define HEALTH_METRICS_INTERVAL_S 5

/* Starts the reporting thread on board (which must outlive it) and stores it through out. 0; -22 for a null argument;
 * -12; the negated error of the thread's creation. */
int health_report_start(health_report **out, const health_report_settings *settings, health_board *board);

/* Stops the thread, unmaps the companion segment (it stays, with its last record, for readers to see the time of the last
 * update) and clears the handle. Harmless on an empty handle. */
void health_report_stop(health_report **handle);

/* The STATUS= text for systemd: timecode, rate, lock, level and lost frames, into buf (size bytes, terminated). */
void health_status_text(const ltc_health *h, char *buf, size_t size);

#endif
