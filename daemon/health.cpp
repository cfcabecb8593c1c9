// Health figures of the LTC line, kept by the capture thread and posted once a second for the reporting thread.
#include "health.h"

#include <math.h>
#include <string.h>

#include "timecode.h"

namespace {

const double full_scale = 32768.0;
const double snr_cap_db = 120.0;
const double speed_span_s = 1.0;     // the speed is told once the anchor lies this far back
const double anchor_move_s = 30.0;   // the anchors move on after this long, so the speed follows a drifting source

int64_t floor_mod(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

double dbfs(double ratio)
{
    return ratio > 0 ? 20.0 * log10(ratio) : LTC_HEALTH_SILENCE_DBFS;
}

// Frames the labels advanced from previous to word at rate (counted backwards when reverse): 1 for the next label, the
// count of a gap that the time between the frames accounts for, 0 for a jump, -1 when the labels tell nothing.
int64_t labels_advanced(const health_tally *t, uint32_t word, unsigned rate, bool reverse, int64_t arrival_ns)
{
    int64_t from, to;
    if (timecode_frame_of_day(t->previous_word, rate, &from) != 0 || timecode_frame_of_day(word, rate, &to) != 0)
        return 0;
    const int64_t d = floor_mod(reverse ? from - to : to - from, timecode_frames_per_day(rate));
    if (d == 1)
        return 1;
    int num, den;
    if (d == 0 || timecode_rate_fraction(rate, &num, &den) != 0)
        return 0;
    const double expected = (double)(arrival_ns - t->previous_arrival_ns) * 1e-9 * num / den;
    return fabs((double)d - expected) <= 2.0 + expected / 100.0 ? d : 0;
}

void fit_start(health_fit *f, int64_t count, double end)
{
    memset(f, 0, sizeof *f);
    f->first_count = count;
    f->first_end = end;
    f->n = 1;
}

void fit_add(health_fit *f, int64_t count, double end)
{
    const double x = (double)(count - f->first_count), y = end - f->first_end;
    f->n++;
    f->sx += x;
    f->sy += y;
    f->sxx += x * x;
    f->sxy += x * y;
}

// The slope of the fitted line, card frames per LTC frame. False while the points do not tell one.
bool fit_slope(const health_fit *f, double *slope)
{
    const double n = (double)f->n, d = n * f->sxx - f->sx * f->sx;
    if (f->n < 3 || d <= 0)
        return false;
    *slope = (n * f->sxy - f->sx * f->sy) / d;
    return *slope > 0;
}

} // namespace

void health_tally_init(health_tally *t)
{
    memset(t, 0, sizeof *t);
    t->speed_ppm = NAN;
}

void health_tally_stream(health_tally *t, unsigned card_rate)
{
    t->card_rate = card_rate;
    t->have_end = false;
    t->anchored = false;
    t->stream_frames = 0;
}

void health_tally_frame(health_tally *t, uint32_t word, const ltc_frame_info *info, double end, int64_t arrival_ns,
                        int64_t stamp_us)
{
    t->decoded++;
    if (info && info->fps_code != TIMECODE_RATE_UNKNOWN)
        t->label_rate = info->fps_code;
    const bool reverse = info && info->reverse;
    int64_t advanced = -1;
    if (t->have_previous && t->label_rate != TIMECODE_RATE_UNKNOWN) {
        advanced = labels_advanced(t, word, t->label_rate, reverse, arrival_ns);
        if (advanced > 1)
            t->missed += (uint64_t)(advanced - 1);
        else if (advanced == 0)
            t->jumps++;
    }

    // Within one stream, positions time the frames on the card's clock: intervals of consecutive frames, and the speed over
    // the frames counted since an anchor. A jump starts the count again.
    if (t->card_rate > 0) {
        if (t->have_end && advanced > 0) {
            if (advanced == 1) {
                const double interval = end - t->previous_end;
                t->interval_sum += interval;
                t->interval_squares += interval * interval;
                t->intervals++;
            }
            t->stream_frames += advanced;
        } else {
            t->anchored = false;
        }
        int num, den;
        if (!t->anchored) {
            t->anchored = true;
            t->stream_frames = 0;
            fit_start(&t->older, 0, end);
            fit_start(&t->newer, 0, end);
        } else {
            fit_add(&t->older, t->stream_frames, end);
            fit_add(&t->newer, t->stream_frames, end);
            double slope;
            if (end - t->older.first_end >= speed_span_s * t->card_rate && fit_slope(&t->older, &slope) &&
                timecode_rate_fraction(t->label_rate, &num, &den) == 0) {
                const double nominal = (double)t->card_rate * den / num; // card frames per LTC frame
                t->speed_ppm = (nominal / slope - 1.0) * 1e6;
            }
            if (end - t->newer.first_end >= anchor_move_s * t->card_rate) {
                t->older = t->newer;
                fit_start(&t->newer, t->stream_frames, end);
            }
        }
        t->have_end = true;
        t->previous_end = end;
    }

    t->have_previous = true;
    t->previous_word = word;
    t->previous_arrival_ns = arrival_ns;
    t->word = word;
    t->user_bits = info ? info->user_bits : 0;
    t->drop_frame = info && info->drop_frame;
    t->reverse = reverse;
    t->arrival_ns = arrival_ns;
    t->stamp_us = stamp_us;
}

void health_tally_pushed(health_tally *t, uint32_t word, uint32_t user_bits, uint16_t push_seq)
{
    t->pushed_head = (t->pushed_head + 1) % LTC_HEALTH_USER_BITS_MAX;
    ltc_health_user_bits &u = t->pushed[t->pushed_head];
    memset(&u, 0, sizeof u);
    u.user_bits = user_bits;
    u.timecode = word;
    u.push_seq = push_seq;
    if (t->pushed_count < LTC_HEALTH_USER_BITS_MAX)
        t->pushed_count++;
}

void health_post(health_tally *t, health_board *board, double card_ppm, bool online, bool device_open, uint64_t chrony_samples,
                 int64_t now_ns)
{
    ltc_health r;
    memset(&r, 0, sizeof r);
    r.updated_mono_ns = now_ns;
    r.online = online;
    r.device_open = device_open;
    r.drop_frame = t->drop_frame;
    r.reverse = t->reverse;
    r.timecode = t->word;
    r.user_bits = t->user_bits;
    r.last_frame_us = t->stamp_us;
    r.last_frame_age_us = t->arrival_ns != 0 ? (now_ns - t->arrival_ns) / 1000 : -1;

    r.level_peak_dbfs = r.level_rms_dbfs = r.snr_db = NAN;
    if (t->samples > 0) {
        const double mean_square = (double)t->sum_squares / (double)t->samples;
        const double mean_magnitude = (double)t->sum_magnitudes / (double)t->samples;
        r.level_peak_dbfs = dbfs(t->peak / full_scale);
        r.level_rms_dbfs = dbfs(sqrt(mean_square) / full_scale);
        // LTC is a two-level signal: its magnitude is the level, and what varies about it is noise (and edges).
        const double noise = mean_square - mean_magnitude * mean_magnitude;
        const double snr = noise > 0 ? 10.0 * log10(mean_magnitude * mean_magnitude / noise) : snr_cap_db;
        r.snr_db = snr < snr_cap_db ? snr : snr_cap_db;
    }

    // The rate: 23.976 and 29.97 without drop-frame run 1000/1001 of 24 and 30, which the speed against the system clock
    // shows (the card's own error is a few tens of ppm at most); the speed is then given against that rate's nominal.
    r.rate = (uint8_t)t->label_rate;
    r.ltc_speed_ppm = t->speed_ppm;
    if (!isnan(t->speed_ppm)) {
        const double against_system = isnan(card_ppm) ? t->speed_ppm : ((1 + t->speed_ppm * 1e-6) * (1 + card_ppm * 1e-6) - 1) * 1e6;
        const unsigned rate = timecode_rate_from_speed(t->label_rate, against_system);
        int num, den, label_num, label_den;
        if (rate != t->label_rate && timecode_rate_fraction(rate, &num, &den) == 0 &&
            timecode_rate_fraction(t->label_rate, &label_num, &label_den) == 0)
            r.ltc_speed_ppm = ((1 + t->speed_ppm * 1e-6) * ((double)label_num * den) / ((double)label_den * num) - 1) * 1e6;
        r.rate = (uint8_t)rate;
    }
    r.card_ppm = card_ppm;
    r.jitter_us = NAN;
    if (t->intervals >= 2 && t->card_rate > 0) {
        const double mean = t->interval_sum / (double)t->intervals;
        const double variance = t->interval_squares / (double)t->intervals - mean * mean;
        r.jitter_us = sqrt(variance > 0 ? variance : 0) * 1e6 / t->card_rate;
    }

    r.frames_decoded = t->decoded;
    r.frames_missed = t->missed;
    r.label_jumps = t->jumps;
    r.overruns = t->overruns;
    r.reopens = t->reopens;
    r.read_errors = t->read_errors;
    r.segment_recreations = t->recreations;
    r.chrony_samples = chrony_samples;
    r.user_bits_count = (uint32_t)t->pushed_count;
    for (int k = 0; k < t->pushed_count; k++)
        r.user_bits_newest[k] = t->pushed[(t->pushed_head - k + LTC_HEALTH_USER_BITS_MAX) % LTC_HEALTH_USER_BITS_MAX];
    ltc_health_publish(&board->figures, &r);

    t->peak = 0;
    t->sum_squares = t->sum_magnitudes = t->samples = 0;
    t->interval_sum = t->interval_squares = 0;
    t->intervals = 0;
}
