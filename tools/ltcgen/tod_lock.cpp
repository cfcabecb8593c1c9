// Time-of-day LTC locked to the system clock: runs of frames placed and steered on the stream's instants.
#include "tod_lock.h"

#include "timecode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const int64_t s_ns = 1000000000LL;
const int64_t realign_ns = 1000000;        // a run further than this off the clock ends at its next frame boundary
const double correction_share = 0.005;     // corrections take at most this share of a block's length
const double pace_jump = 0.01;             // a block whose label time moved further than this off its length jumped in it
const int64_t start_tolerance_ns = 100000; // a new run may begin with a frame that starts this much before its boundary
const double pace_span = 256;              // samples over which the pace of the label time is measured

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A frame of the timeline the labels count: its label and the label time at which it begins.
struct due_frame {
    uint32_t word;
    int64_t label_ns;
};

// The first frame that begins at or after label time from_ns; a 29.97 fps day's frames end before midnight, and the next day's
// first frame begins at midnight.
due_frame first_frame_from(const tod_lock *l, int64_t from_ns)
{
    int64_t day = floor_div(from_ns, TIMECODE_DAY_NS);
    const int64_t tod = from_ns - day * TIMECODE_DAY_NS;
    int64_t frame = timecode_frame_at_ns(tod, l->set.rate);
    if (timecode_frame_start_ns(frame, l->set.rate) < tod)
        frame++;
    if (frame >= l->frames_per_day) {
        day++;
        frame = 0;
    }
    due_frame d;
    timecode_label_of_frame(frame, l->set.rate, &d.word);
    d.label_ns = day * TIMECODE_DAY_NS + timecode_frame_start_ns(frame, l->set.rate);
    return d;
}

// The label time due at stream instant x, and the zone's offset then.
int label_at(const tod_lock *l, const audio_clock *card, const wall_clock *system, double x, int64_t *label_ns,
             int32_t *zone_s)
{
    int64_t raw = 0, real = 0;
    int r = audio_clock_time_of(card, x, &raw);
    if (r == 0)
        r = wall_clock_real_at(system, raw, &real);
    if (r < 0)
        return r;
    const int64_t due = real + l->set.output_delay_ns + l->set.offset_ns; // the system time the label denotes
    const int32_t zone = zone_offset(l->set.zone, floor_div(due, s_ns));
    *label_ns = due + (int64_t)zone * s_ns;
    if (zone_s)
        *zone_s = zone;
    return 0;
}

double half_ns(const tod_lock *l)
{
    return l->frame_ns / 160;
}

// The instant at which a frame due at label time first_ns begins, from the label time at_ns due at instant x, and the pace of
// the label time around x (nanoseconds a sample) that carries the difference.
int place_due(const tod_lock *l, const audio_clock *card, const wall_clock *system, double x, int64_t at_ns, int64_t first_ns,
              double *begins, double *pace)
{
    int64_t later = 0;
    int r = label_at(l, card, system, x + pace_span, &later, nullptr);
    if (r < 0)
        return r;
    const double nominal = 1e9 / l->set.sample_rate;
    *pace = (double)(later - at_ns) / pace_span;
    if (!(std::fabs(*pace / nominal - 1) < pace_jump))
        *pace = nominal; // the label time jumps right there: the nominal pace serves until the next block steers
    *begins = x + (double)(first_ns - at_ns) / *pace;
    return 0;
}

// A run from the label word, its first sample `next` and its first frame beginning at instant `begins`, at the pace given.
void make_run(const tod_lock *l, uint32_t word, uint64_t next, double begins, double pace, ltc_gen *g)
{
    // The settings were checked by tod_lock_init: neither call can fail.
    ltc_gen_init(g, l->set.sample_rate, l->fps, l->drop_frame, word, l->set.user_bits, l->set.level_dbfs, l->set.rise_us);
    ltc_gen_place(g, next, begins, half_ns(l) / pace);
}

// The first frame boundary of the run whose edge has not begun at the block that starts at sample `position`.
double next_boundary(const tod_lock *l, uint64_t position)
{
    const double c = ltc_gen_half_at(&l->run, (double)position + l->run.edge_width / 2);
    return 160 * std::ceil(c / 160);
}

// Checks the run's frame boundary at half-cell position b: when the frame due there is not the run's next one (or `force`),
// the next run is made to take over there. 1 when it was, 0 when the run goes on, or a negative error.
int check_boundary(tod_lock *l, const audio_clock *card, const wall_clock *system, double b, uint64_t position, bool force)
{
    const double xb = ltc_gen_time_of(&l->run, b);
    int64_t at = 0;
    int32_t zone = 0;
    int r = label_at(l, card, system, xb, &at, &zone);
    if (r < 0)
        return r;
    l->checked_half = b;
    const int64_t frames = (int64_t)std::llround(b / 160);
    const int64_t expected_ns = l->run_label_ns + (int64_t)std::llround((double)frames * l->frame_ns);
    uint32_t expected_word = 0;
    timecode_add(l->run_word, frames, l->set.rate, &expected_word);
    const due_frame there = first_frame_from(l, expected_ns - start_tolerance_ns);
    const bool jumped = std::llabs(at - expected_ns) > realign_ns;
    if (!force && !jumped && there.word == expected_word && std::llabs(there.label_ns - expected_ns) <= start_tolerance_ns)
        return 0;

    const due_frame first = first_frame_from(l, at - start_tolerance_ns);
    double begins = 0, pace = 0;
    if ((r = place_due(l, card, system, xb, at, first.label_ns, &begins, &pace)) < 0)
        return r;
    // The new run takes over before the transition of the run's boundary edge, or of its own first edge if that is earlier.
    const double from = std::fmin(xb, begins) - l->run.edge_width / 2 - 0.5;
    l->switch_sample = from > (double)position ? (uint64_t)std::ceil(from) : position;
    make_run(l, first.word, l->switch_sample, begins, pace, &l->next);
    tod_news &news = l->next_news;
    news = tod_news{};
    news.why = zone != l->run_zone_s ? TOD_ZONE : jumped || force ? TOD_JUMP : TOD_DAY_END;
    news.word = first.word;
    news.at = begins;
    news.jump_ns = at - expected_ns;
    news.zone_s = zone;
    l->next_label_ns = first.label_ns;
    l->next_word = first.word;
    l->next_zone_s = zone;
    l->pending = 1;
    return 1;
}

// Starts a run at the block that begins at sample `position`: its first frame is the first due after the block's start.
int start_run(tod_lock *l, const audio_clock *card, const wall_clock *system, uint64_t position, tod_news *news)
{
    const double x = (double)position + 0.5 + l->run.edge_width;
    int64_t at = 0;
    int32_t zone = 0;
    int r = label_at(l, card, system, x, &at, &zone);
    if (r < 0)
        return r;
    const due_frame first = first_frame_from(l, at);
    double begins = 0, pace = 0;
    if ((r = place_due(l, card, system, x, at, first.label_ns, &begins, &pace)) < 0)
        return r;
    make_run(l, first.word, position, begins, pace, &l->run);
    l->running = 1;
    l->pending = 0;
    l->run_label_ns = first.label_ns;
    l->run_word = first.word;
    l->run_zone_s = zone;
    l->checked_half = 0;
    news->why = TOD_START;
    news->word = first.word;
    news->at = begins;
    return 0;
}

// Steers the run over the block [position, position + n) onto the label time due at its end, or, when the run lies off the
// clock by more than realign_ns (or the label time jumped within the block), makes the next run take over at its next
// boundary. 0 or a negative error.
int steer(tod_lock *l, const audio_clock *card, const wall_clock *system, uint64_t position, size_t n)
{
    const double x0 = (double)position + 0.5, x1 = x0 + (double)n;
    int64_t at0 = 0, at1 = 0;
    int r = label_at(l, card, system, x0, &at0, nullptr);
    if (r == 0)
        r = label_at(l, card, system, x1, &at1, nullptr);
    if (r < 0)
        return r;
    const double h = half_ns(l);
    const double c0 = ltc_gen_half_at(&l->run, x0);
    const double t0 = (double)(at0 - l->run_label_ns) / h, t1 = (double)(at1 - l->run_label_ns) / h;
    const double moved = t1 - t0, nominal = (double)n * 1e9 / l->set.sample_rate / h;
    const double off = c0 - t0;
    if (!(std::fabs(moved / nominal - 1) < pace_jump) || std::fabs(off) * h > (double)realign_ns) {
        r = check_boundary(l, card, system, next_boundary(l, position), position, true);
        return r < 0 ? r : 0;
    }
    const double most = correction_share * moved;
    const double correction = -off > most ? most : -off < -most ? -most : -off;
    return ltc_gen_steer(&l->run, x1, c0 + moved + correction);
}

} // namespace

int tod_lock_init(tod_lock *l, const tod_settings *settings)
{
    int num = 0, den = 1;
    if (!l || !settings || timecode_rate_fraction(settings->rate, &num, &den) != 0)
        return -EINVAL;
    std::memset(l, 0, sizeof *l);
    l->set = *settings;
    l->frame_ns = 1e9 * den / num;
    l->frames_per_day = timecode_frames_per_day(settings->rate);
    l->fps = timecode_labels_per_second(settings->rate);
    l->drop_frame = settings->rate == TIMECODE_RATE_29_97;
    // The waveform's settings are checked once here, so that no render can fail on them; the run made here is no run yet, but
    // tells the edges' width.
    return ltc_gen_init(&l->run, settings->sample_rate, l->fps, l->drop_frame, 0, settings->user_bits, settings->level_dbfs,
                        settings->rise_us);
}

void tod_lock_restart(tod_lock *l)
{
    if (l) {
        l->running = 0;
        l->pending = 0;
    }
}

int tod_lock_render(tod_lock *l, const audio_clock *card, const wall_clock *system, uint64_t position, int16_t *out, size_t n,
                    size_t stride, tod_news *news)
{
    if (!l || !card || !system || !out || !news || stride == 0)
        return -EINVAL;
    std::memset(news, 0, sizeof *news);
    int r = 0;
    if (!l->running || position != l->expected) {
        r = start_run(l, card, system, position, news);
    } else if (!l->pending) {
        r = steer(l, card, system, position, n);
        // Every frame boundary of the run that the block (and the transition of an edge just after it) reaches is checked.
        for (double b = std::fmax(next_boundary(l, position), l->checked_half + 160);
             r == 0 && !l->pending && ltc_gen_time_of(&l->run, b) < (double)(position + n) + 0.5 + l->run.edge_width;
             b += 160)
            r = check_boundary(l, card, system, b, position, false);
        r = r < 0 ? r : 0;
    }
    if (r < 0)
        return r;
    size_t done = 0;
    if (l->pending && l->switch_sample < position + n) {
        done = (size_t)(l->switch_sample - position);
        ltc_gen_render(&l->run, out, done, stride);
        l->run = l->next;
        l->run_label_ns = l->next_label_ns;
        l->run_word = l->next_word;
        l->run_zone_s = l->next_zone_s;
        l->checked_half = 0;
        l->pending = 0;
        *news = l->next_news;
    }
    ltc_gen_render(&l->run, out + done * stride, n - done, stride);
    l->expected = position + n;
    return 0;
}
