// ambrelmon --status: the health record as a screen refreshed every second, or as JSON lines.
#include "status.h"

#include "ltc_client.h"
#include "timecode.h"
#include "utils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int meter_width = 40;
constexpr double meter_floor_dbfs = -60.0;

// A figure as JSON: null when it is not known.
void put_number(utils_text *o, const char *name, double value, const char *format = "%.3f")
{
    // Each figure is written with a leading comma, so the object must already hold a first member;
    // NaN and infinities, which JSON cannot carry, become null.
    utils_text_printf(o, ",\"%s\":", name);
    if (std::isnan(value) || std::isinf(value))
        utils_text_printf(o, "null");
    else
        utils_text_printf(o, format, value);
}

const char *rate_name(unsigned rate)
{
    // nullptr for an unknown rate, which the screen shows as "?" and the JSON as null.
    return rate != TIMECODE_RATE_UNKNOWN ? timecode_rate_name(rate) : nullptr;
}

// The level meter: '#' up to the peak, from -60 dBFS to full scale.
void meter(double dbfs, char *out)
{
    // Rounded to the nearest cell: a peak of -12 dBFS gives 48 / 60 * 40 + 0.5 = 32.5, so 32
    // cells; NaN or a peak at or below -60 dBFS leaves the bar empty.
    int filled = 0;
    if (!std::isnan(dbfs) && dbfs > meter_floor_dbfs)
        filled = static_cast<int>((dbfs - meter_floor_dbfs) / -meter_floor_dbfs * meter_width + 0.5);
    // A peak above full scale is clipped: +3 dBFS would give 42 cells, cut to 40.
    filled = filled > meter_width ? meter_width : filled;
    for (int i = 0; i < meter_width; ++i)
        out[i] = i < filled ? '#' : '-';
    // out must hold meter_width + 1 characters for the terminator.
    out[meter_width] = '\0';
}

// One row of the screen: the label padded to 26 columns, then the value and its unit, or "-" alone
// when the value is NaN.
void figure(utils_text *o, const char *label, double value, const char *unit, const char *format = "%.1f")
{
    utils_text_printf(o, "  %-26s ", label);
    if (std::isnan(value))
        utils_text_printf(o, "-\n");
    else {
        utils_text_printf(o, format, value);
        utils_text_printf(o, " %s\n", unit);
    }
}

void show_screen(const char *path, const ltc_health &h, int rc)
{
    // The screen is built in this buffer and written with one fwrite at the end, so the clearing
    // and the new text go out together.
    char text[4096];
    utils_text o{text, sizeof text, 0, 0};
    utils_text_printf(&o, "\033[H\033[2J"); // the screen from the top, cleared
    utils_text_printf(&o, "ambrelmon --status %s\n\n", path);
    // A stale record is still shown in full under a STALE line; any other failure shows only its
    // message.
    if (rc != 0 && rc != -ESTALE) {
        utils_text_printf(&o, "  %s\n", ltc_client_strerror(rc));
    } else {
        if (rc == -ESTALE)
            utils_text_printf(&o, "  STALE: %s\n\n", ltc_client_strerror(rc));
        char tc[16] = "--:--:--:--";
        // A negative age means no frame has been decoded yet, so the dashes stay.
        if (h.last_frame_age_us >= 0)
            timecode_format(h.timecode, h.drop_frame, tc, sizeof tc);
        const char *rate = rate_name(h.rate);
        utils_text_printf(&o, "  %s   %s fps   %s   %s\n\n", tc, rate ? rate : "?", h.online ? "LOCKED" : "NO LOCK",
            h.reverse ? "reverse" : "forward");
        char bar[meter_width + 1];
        meter(h.level_peak_dbfs, bar);
        utils_text_printf(&o, "  level [%s] ", bar);
        if (std::isnan(h.level_peak_dbfs))
            utils_text_printf(&o, "-\n\n");
        else
            utils_text_printf(&o, "%.1f dBFS peak, %.1f dBFS RMS\n\n", h.level_peak_dbfs, h.level_rms_dbfs);
        figure(&o, "signal-to-noise", h.snr_db, "dB");
        figure(&o, "LTC speed against card", h.ltc_speed_ppm, "ppm");
        figure(&o, "card against system clock", h.card_ppm, "ppm");
        figure(&o, "frame jitter", h.jitter_us, "us");
        // The age goes from microseconds to milliseconds; a negative age becomes NaN so the row
        // reads "-".
        figure(&o, "since the last frame", h.last_frame_age_us >= 0 ? h.last_frame_age_us / 1e3 : NAN, "ms", "%.0f");
        utils_text_printf(&o, "  %-26s %08X\n", "user bits", h.user_bits);
        utils_text_printf(&o, "  %-26s %s\n", "capture device", h.device_open ? "open" : "closed");
        utils_text_printf(&o, "\n  frames decoded %llu   missed %llu   label jumps %llu\n", static_cast<unsigned long long>(h.frames_decoded),
            static_cast<unsigned long long>(h.frames_missed), static_cast<unsigned long long>(h.label_jumps));
        utils_text_printf(&o, "  overruns %llu   reopens %llu   read errors %llu   segment recreations %llu   chrony samples %llu\n",
            static_cast<unsigned long long>(h.overruns), static_cast<unsigned long long>(h.reopens),
            static_cast<unsigned long long>(h.read_errors), static_cast<unsigned long long>(h.segment_recreations),
            static_cast<unsigned long long>(h.chrony_samples));
    }
    std::fwrite(text, 1, o.used, stdout);
    std::fflush(stdout);
}

} // namespace

int status_json(const ltc_health *h, int rc, char *buf, size_t size)
{
    // A missing record or buffer, or a zero size, gives -EINVAL and writes nothing.
    if (h == nullptr || buf == nullptr || size == 0)
        return -EINVAL;
    buf[0] = '\0';
    utils_text o{buf, size, 0, 0};
    // time_us always opens the object, which lets every later member start with a comma.
    utils_text_printf(&o, "{\"time_us\":%lld", static_cast<long long>(h->updated_us));
    // Any failure other than -ESTALE yields only time_us and error; a stale record is written in
    // full with stale set to true.
    if (rc != 0 && rc != -ESTALE) {
        utils_text_printf(&o, ",\"error\":\"%s\"}", ltc_client_strerror(rc));
        return o.full ? -ENOSPC : static_cast<int>(o.used);
    }
    utils_text_printf(&o, ",\"stale\":%s", rc == -ESTALE ? "true" : "false");
    char tc[16];
    timecode_format(h->timecode, h->drop_frame, tc, sizeof tc);
    // The timecode is only printed once a frame has been seen, matching the screen's dashes.
    if (h->last_frame_age_us >= 0)
        utils_text_printf(&o, ",\"timecode\":\"%s\"", tc);
    else
        utils_text_printf(&o, ",\"timecode\":null");
    const char *rate = rate_name(h->rate);
    int num = 0, den = 1;
    // fps is the rate's exact fraction, e.g. 30000/1001 prints as 29.970030; a rate with no
    // fraction reads null like an unknown one.
    if (rate != nullptr && timecode_rate_fraction(h->rate, &num, &den) == 0)
        utils_text_printf(&o, ",\"rate\":\"%s\",\"fps\":%.6f", rate, static_cast<double>(num) / den);
    else
        utils_text_printf(&o, ",\"rate\":null,\"fps\":null");
    utils_text_printf(&o, ",\"online\":%s,\"drop_frame\":%s,\"reverse\":%s,\"device_open\":%s", h->online ? "true" : "false",
        h->drop_frame ? "true" : "false", h->reverse ? "true" : "false", h->device_open ? "true" : "false");
    put_number(&o, "level_peak_dbfs", h->level_peak_dbfs);
    put_number(&o, "level_rms_dbfs", h->level_rms_dbfs);
    put_number(&o, "snr_db", h->snr_db);
    put_number(&o, "ltc_speed_ppm", h->ltc_speed_ppm);
    put_number(&o, "card_ppm", h->card_ppm);
    put_number(&o, "jitter_us", h->jitter_us);
    if (h->last_frame_age_us >= 0)
        utils_text_printf(&o, ",\"last_frame_age_us\":%lld", static_cast<long long>(h->last_frame_age_us));
    else
        utils_text_printf(&o, ",\"last_frame_age_us\":null");
    utils_text_printf(&o, ",\"frames_decoded\":%llu,\"frames_missed\":%llu,\"label_jumps\":%llu,\"overruns\":%llu,\"reopens\":%llu",
        static_cast<unsigned long long>(h->frames_decoded), static_cast<unsigned long long>(h->frames_missed),
        static_cast<unsigned long long>(h->label_jumps), static_cast<unsigned long long>(h->overruns),
        static_cast<unsigned long long>(h->reopens));
    utils_text_printf(&o, ",\"read_errors\":%llu,\"segment_recreations\":%llu,\"chrony_samples\":%llu",
        static_cast<unsigned long long>(h->read_errors), static_cast<unsigned long long>(h->segment_recreations),
        static_cast<unsigned long long>(h->chrony_samples));
    utils_text_printf(&o, ",\"user_bits\":\"%08X\",\"user_bits_newest\":[", h->user_bits);
    // At most LTC_HEALTH_USER_BITS_MAX entries are written even if user_bits_count says more; only
    // the first has no leading comma.
    for (uint32_t k = 0; k < h->user_bits_count && k < LTC_HEALTH_USER_BITS_MAX; ++k)
        utils_text_printf(&o, "%s{\"push\":%u,\"timecode\":\"%08X\",\"user_bits\":\"%08X\"}", k ? "," : "",
            static_cast<unsigned>(h->user_bits_newest[k].push_seq), h->user_bits_newest[k].timecode,
            h->user_bits_newest[k].user_bits);
    utils_text_printf(&o, "]}");
    // A buffer that filled up gives -ENOSPC rather than a length.
    return o.full ? -ENOSPC : static_cast<int>(o.used);
}

int status_run(const char *path, bool json, volatile sig_atomic_t *stop)
{
    ltc_client *client = nullptr;
    // The client is opened once for the whole run and closed only after the loop ends.
    const int rc = ltc_client_open(path, &client);
    if (rc != 0) {
        std::fprintf(stderr, "ambrelmon: %s: %s\n", path, ltc_client_strerror(rc));
        return 1;
    }
    timespec next;
    // The ticks are absolute deadlines on the monotonic clock one second apart, so the time spent
    // drawing does not add drift and a step of the wall clock does not move them.
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (*stop == 0) {
        ltc_health h{};
        const int r = ltc_client_health(client, &h);
        if (json) {
            char line[8192];
            // Only a positive length is printed; a line that failed is skipped, though stdout is
            // still flushed.
            if (status_json(&h, r, line, sizeof line) > 0)
                std::printf("%s\n", line);
            std::fflush(stdout);
        } else {
            show_screen(path, h, r);
        }
        next.tv_sec += 1;
        // clock_nanosleep returns the error number itself rather than setting errno; an
        // interrupted sleep goes back to the same deadline unless *stop has been set meanwhile.
        while (*stop == 0 && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
            ;
    }
    ltc_client_close(&client);
    return 0;
}
