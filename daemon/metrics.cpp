// The health figures as Prometheus text, replaced atomically in a file for node_exporter's textfile collector.
#include "metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"
#include "timecode.h"
#include "utils.h"

namespace {

// A label value with backslash, double quote and newline escaped, as the format asks.
void escape_label(const char *text, char *out, size_t size)
{
    // The loop runs only while used + 3 < size, leaving room for an escaped pair and the
    // terminator; with size 1024 at most 1022 characters are written, and the rest of text is
    // dropped.
    size_t used = 0;
    for (; *text != '\0' && used + 3 < size; text++) {
        if (*text == '\\' || *text == '"' || *text == '\n') {
            out[used++] = '\\';
            // A newline becomes backslash and 'n'; a backslash or double quote is kept with a
            // backslash before it.
            out[used++] = *text == '\n' ? 'n' : *text;
        } else {
            out[used++] = *text;
        }
    }
    out[used] = '\0';
}

void metric(utils_text *o, const char *name, const char *type, const char *help, const char *labels, double value)
{
    // Each figure gets its own HELP and TYPE lines and then one sample carrying the shared label
    // set.
    utils_text_printf(o, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    // NaN is written as the word NaN; other values use ten significant digits, so 30000/1001
    // prints as 29.97002997.
    if (isnan(value))
        utils_text_printf(o, "%s{%s} NaN\n", name, labels);
    else
        utils_text_printf(o, "%s{%s} %.10g\n", name, labels, value);
}

} // namespace

int metrics_format(const ltc_health *h, const char *share, char *buf, size_t size)
{
    if (h == nullptr || share == nullptr || buf == nullptr || size == 0)
        return -EINVAL;
    char escaped[1024];
    escape_label(share, escaped, sizeof escaped);
    char labels[1100];
    // 'share=""' adds 9 characters to at most 1022 escaped ones, so the 1100-byte labels buffer is
    // never cut.
    snprintf(labels, sizeof labels, "share=\"%s\"", escaped);
    buf[0] = '\0';
    utils_text o{buf, size, 0, 0};
    int num = 0, den = 1;
    // A rate that timecode_rate_fraction cannot turn into num/den reads NaN; for 30000/1001 the
    // gauge shows about 29.97.
    const double fps = timecode_rate_fraction(h->rate, &num, &den) == 0 ? (double)num / den : NAN;
    // A negative age means no frame has been seen, reported as NaN rather than a number.
    const double age = h->last_frame_age_us >= 0 ? (double)h->last_frame_age_us / 1e6 : NAN;
    metric(&o, "ambrel_online", "gauge", "1 while LTC is present (a frame within the last 100 ms).", labels, h->online);
    metric(&o, "ambrel_device_open", "gauge", "1 while the capture device is open.", labels, h->device_open);
    metric(&o, "ambrel_frame_rate_fps", "gauge", "Frame rate of the LTC (23.976 and 29.97 non-drop told apart by speed).", labels, fps);
    metric(&o, "ambrel_drop_frame", "gauge", "1 when the newest frame has the drop-frame flag.", labels, h->drop_frame);
    metric(&o, "ambrel_reverse", "gauge", "1 when the newest frame arrived played backwards.", labels, h->reverse);
    metric(&o, "ambrel_level_peak_dbfs", "gauge", "Peak level of the LTC channel over the last second.", labels, h->level_peak_dbfs);
    metric(&o, "ambrel_level_rms_dbfs", "gauge", "RMS level of the LTC channel over the last second (a full-scale square wave reads 0).",
           labels, h->level_rms_dbfs);
    metric(&o, "ambrel_snr_db", "gauge", "Estimated signal-to-noise ratio of the LTC channel.", labels, h->snr_db);
    metric(&o, "ambrel_ltc_speed_ppm", "gauge", "Frame rate of the LTC against the sound card, from its nominal.", labels, h->ltc_speed_ppm);
    metric(&o, "ambrel_card_speed_ppm", "gauge", "Sample rate of the sound card against the system clock, from its nominal.", labels,
           h->card_ppm);
    // Jitter arrives in microseconds and is scaled to seconds, so 250 becomes 0.00025; NaN passes
    // through unchanged.
    metric(&o, "ambrel_frame_jitter_seconds", "gauge", "Standard deviation of the frame intervals over the last second.", labels,
           isnan(h->jitter_us) ? NAN : h->jitter_us / 1e6);
    metric(&o, "ambrel_last_frame_age_seconds", "gauge", "Time since the newest frame ended at the input.", labels, age);
    // Counters are sent as doubles, which hold every whole count exactly up to 2^53.
    metric(&o, "ambrel_frames_decoded_total", "counter", "Frames decoded.", labels, (double)h->frames_decoded);
    metric(&o, "ambrel_frames_missed_total", "counter", "Frames missing from the count (gaps in the labels).", labels,
           (double)h->frames_missed);
    metric(&o, "ambrel_label_jumps_total", "counter", "Labels that do not follow on from the one before.", labels, (double)h->label_jumps);
    metric(&o, "ambrel_overruns_total", "counter", "Capture overruns.", labels, (double)h->overruns);
    metric(&o, "ambrel_reopens_total", "counter", "Openings of the capture device after the first.", labels, (double)h->reopens);
    metric(&o, "ambrel_read_errors_total", "counter", "Failed reads and waits on the capture device.", labels, (double)h->read_errors);
    metric(&o, "ambrel_segment_recreations_total", "counter", "Event segments removed and made afresh.", labels,
           (double)h->segment_recreations);
    metric(&o, "ambrel_chrony_samples_total", "counter", "Samples sent to chrony.", labels, (double)h->chrony_samples);
    // A full buffer makes the whole result fail, so a caller never writes a cut-off exposition.
    return o.full ? -ENOSPC : (int)o.used;
}

int metrics_write_file(const char *path, const ltc_health *h, const char *share)
{
    if (path == nullptr)
        return -EINVAL;
    char text[8192];
    int n = metrics_format(h, share, text, sizeof text);
    if (n < 0)
        return n;
    char temporary[4200];
    // The temporary name is path plus ".<pid>.tmp" in the same directory, so rename stays within
    // one file system; a name that would not fit fails before anything is created.
    if (snprintf(temporary, sizeof temporary, "%s.%d.tmp", path, (int)getpid()) >= (int)sizeof temporary)
        return -ENAMETOOLONG;
    // O_TRUNC empties a leftover temporary of the same name; the 0644 mode is still reduced by the
    // umask.
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    int r = platform_write_all(fd, text, (size_t)n);
    // A close error is reported only when the write succeeded, so the first failure's errno is the
    // one returned.
    if (close(fd) != 0 && r == 0)
        r = -errno;
    // The rename happens only after a complete write and close; on any failure the temporary is
    // unlinked and the old file at path is left as it was.
    if (r == 0 && rename(temporary, path) != 0)
        r = -errno;
    if (r != 0)
        unlink(temporary);
    return r;
}
