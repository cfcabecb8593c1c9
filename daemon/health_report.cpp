// The health reporting thread: the companion segment, systemd's status and watchdog, and the metrics file.
#include "health_report.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "log.h"
#include "ltc_events.h"
#include "metrics.h"
#include "notify.h"
#include "timecode.h"

struct health_report {
    pthread_t thread;
    pthread_mutex_t lock;       // guards stop, with wake: the thread sleeps on wake until its next report or a stop
    pthread_cond_t wake;
    bool stop;
    health_board *board;
    char share[4096];
    int share_mode;
    int share_gid;
    char metrics_file[4096];
    ltc_health *segment;        // the companion segment, null until mapped
    int64_t next_map_ns;        // the next attempt after a failed map
    int map_error;              // the last failure logged, so that it is logged once
    int metrics_error;
    uint64_t turns_seen;        // the capture loop's turns at the previous watchdog ping
};

namespace {

const int64_t report_ns = 1000000000;  // the thread reports this often
const int64_t map_retry_ns = 3000000000LL;

void copy_text(char *to, size_t size, const char *from)
{
    snprintf(to, size, "%s", from != nullptr ? from : "");
}

void publish_segment(health_report *h, const ltc_health *record, int64_t now)
{
    if (h->segment == nullptr) {
        if (now < h->next_map_ns)
            return;
        const int r = ltc_health_map_publisher(h->share, h->share_mode, h->share_gid, &h->segment);
        if (r < 0) {
            h->segment = nullptr;
            h->next_map_ns = now + map_retry_ns;
            if (r != h->map_error)
                log_print(1, "health: cannot map the health record beside [%s] (%s); retrying every 3 s", h->share, strerror(-r));
            h->map_error = r;
            return;
        }
        if (h->map_error != 0)
            log_print(1, "health: the health record beside [%s] is mapped", h->share);
        h->map_error = 0;
    }
    ltc_health_publish(h->segment, record);
}

void write_metrics(health_report *h, const ltc_health *record)
{
    const int r = metrics_write_file(h->metrics_file, record, h->share);
    if (r != 0 && r != h->metrics_error)
        log_print(1, "health: cannot write the metrics file [%s] (%s); trying again every %d s", h->metrics_file, strerror(-r),
                  HEALTH_METRICS_INTERVAL_S);
    else if (r == 0 && h->metrics_error != 0)
        log_print(1, "health: the metrics file [%s] is written again", h->metrics_file);
    h->metrics_error = r;
}

// One report: the board's figures brought up to now, published; systemd told; the watchdog pinged when the capture loop has
// turned since the last report.
void report(health_report *h, int64_t now, bool metrics_due)
{
    const uint64_t turns = h->board->loop_turns.load(std::memory_order_relaxed);
    const bool progress = turns != h->turns_seen;
    h->turns_seen = turns;
    ltc_health record;
    if (ltc_health_read(&h->board->figures, &record) == 0) {
        record.pid = (uint32_t)getpid();
        // The newest frame's arrival as the capture thread left it, which may be newer than the posted figures.
        const int64_t arrival = h->board->arrival_ns.load(std::memory_order_relaxed);
        if (arrival != 0)
            record.last_frame_age_us = (now - arrival) / 1000;
        record.updated_mono_ns = now;
        record.updated_us = time_now_us();
        publish_segment(h, &record, now);
        if (notify_wanted()) {
            char status[256] = "STATUS=";
            health_status_text(&record, status + 7, sizeof status - 7);
            notify_send(status);
        }
        if (metrics_due && h->metrics_file[0] != '\0')
            write_metrics(h, &record);
    }
    if (progress && notify_wanted())
        notify_send("WATCHDOG=1");
}

void *run(void *arg)
{
    health_report *h = static_cast<health_report *>(arg);
    // Reports a second apart on CLOCK_MONOTONIC, the clock the condition waits on; between them the thread sleeps.
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int reports = 0;
    pthread_mutex_lock(&h->lock);
    while (!h->stop) {
        next.tv_sec += report_ns / 1000000000;
        while (!h->stop && pthread_cond_timedwait(&h->wake, &h->lock, &next) != ETIMEDOUT)
            ;
        if (h->stop)
            break;
        pthread_mutex_unlock(&h->lock);
        report(h, time_mono_ns(), reports % HEALTH_METRICS_INTERVAL_S == 0);
        reports++;
        // After a long hold-up (a suspended machine), the next report comes a second from now, not in a burst.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1)
            next = now;
        pthread_mutex_lock(&h->lock);
    }
    pthread_mutex_unlock(&h->lock);
    return nullptr;
}

} // namespace

void health_status_text(const ltc_health *h, char *buf, size_t size)
{
    char tc[16];
    timecode_format(h->timecode, h->drop_frame, tc, sizeof tc);
    char level[32] = "level -";
    if (!isnan(h->level_peak_dbfs))
        snprintf(level, sizeof level, "level %.1f dBFS", h->level_peak_dbfs);
    const char *rate = h->rate != TIMECODE_RATE_UNKNOWN ? timecode_rate_name(h->rate) : "?";
    if (h->online)
        snprintf(buf, size, "%s %s fps, locked, %s, %llu frames lost", tc, rate, level, (unsigned long long)h->frames_missed);
    else if (h->last_frame_age_us >= 0)
        snprintf(buf, size, "no lock (last %s %s fps, %.0f s ago), %s, %llu frames lost", tc, rate,
                 (double)h->last_frame_age_us / 1e6, level, (unsigned long long)h->frames_missed);
    else
        snprintf(buf, size, "no lock (no LTC yet), %s", level);
}

int health_report_start(health_report **out, const health_report_settings *settings, health_board *board)
{
    if (out == nullptr || settings == nullptr || settings->share == nullptr || board == nullptr)
        return -EINVAL;
    health_report *h = new (std::nothrow) health_report();
    if (h == nullptr)
        return -ENOMEM;
    h->board = board;
    copy_text(h->share, sizeof h->share, settings->share);
    copy_text(h->metrics_file, sizeof h->metrics_file, settings->metrics_file);
    h->share_mode = settings->share_mode;
    h->share_gid = settings->share_gid;
    h->turns_seen = board->loop_turns.load();
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&h->lock, nullptr);
    pthread_cond_init(&h->wake, &attr);
    pthread_condattr_destroy(&attr);
    const int r = pthread_create(&h->thread, nullptr, run, h);
    if (r != 0) {
        pthread_cond_destroy(&h->wake);
        pthread_mutex_destroy(&h->lock);
        delete h;
        return -r;
    }
    *out = h;
    return 0;
}

void health_report_stop(health_report **handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    health_report *h = *handle;
    *handle = nullptr;
    pthread_mutex_lock(&h->lock);
    h->stop = true;
    pthread_cond_signal(&h->wake);
    pthread_mutex_unlock(&h->lock);
    pthread_join(h->thread, nullptr);
    pthread_cond_destroy(&h->wake);
    pthread_mutex_destroy(&h->lock);
    if (h->segment != nullptr)
        ltc_health_detach(h->segment);
    delete h;
}
