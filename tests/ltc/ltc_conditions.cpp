// Damaged LTC for the robustness tests and benchmark: sources from libltc's encoder, damages, both decoders and the scoring.
#include "ltc_conditions.h"

#include "libltc_ref.h"
#include "ltc_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int oversample = 4;       // high-rate rendering for sub-sample edges
constexpr uint32_t start_word = 0x10005800u; // 10:00:58:00: crosses a minute, where drop-frame counting skips
constexpr size_t block = 64;        // samples per feed, as the capture loop reads them

// One second-order section, direct form I in double precision.
struct biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double step(double x)
    {
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

biquad lowpass2(double fc, double fs, double q)
{
    double k = std::tan(pi * fc / fs), n = 1.0 / (1.0 + k / q + k * k);
    biquad f;
    f.b0 = k * k * n;
    f.b1 = 2 * f.b0;
    f.b2 = f.b0;
    f.a1 = 2 * (k * k - 1) * n;
    f.a2 = (1 - k / q + k * k) * n;
    return f;
}

biquad lowpass1(double fc, double fs)
{
    double k = std::tan(pi * fc / fs);
    biquad f;
    f.b0 = k / (1 + k);
    f.b1 = f.b0;
    f.a1 = (k - 1) / (k + 1);
    return f;
}

biquad highpass1(double fc, double fs)
{
    double k = std::tan(pi * fc / fs);
    biquad f;
    f.b0 = 1 / (1 + k);
    f.b1 = -f.b0;
    f.a1 = (k - 1) / (k + 1);
    return f;
}

double power_of(const std::vector<double> &x)
{
    double s = 0;
    for (double v : x)
        s += v * v;
    return x.empty() ? 0 : s / (double)x.size();
}

// The source as floats at the output rate, peak near 1, and the frames in the order they were encoded with the output positions of
// their ends (where the next frame's first edge falls).
void render_source(const cond_source &src, double fps, int frames, std::mt19937 &gen, std::vector<double> &out,
                   std::vector<cond_frame> &sent, std::vector<double> &ends)
{
    const bool resample = src.subsample || src.wow_depth != 0;
    const int m = resample ? oversample : 1;
    const double enc_rate = m * src.sample_rate / src.speed;
    libltc_encoder *e = libltc_encoder_new(enc_rate, fps, start_word, -1, src.parity);
    if (!e)
        return;
    // libltc writes -3 dBFS by default: scale its output to a peak of 1.
    const double gain = std::pow(10.0, 3.0 / 20.0);
    const double cutoff = std::min(20000.0, 0.42 * src.sample_rate);
    const double hr_rate = m * (double)src.sample_rate;
    biquad bl[2] = {lowpass2(cutoff, hr_rate, 0.54119610), lowpass2(cutoff, hr_rate, 1.3065630)}; // 4th-order Butterworth

    std::vector<float> hr;    // high-rate samples not yet consumed, hr[0] at stream index hr_base
    double hr_base = 0;
    double pos = resample ? std::uniform_real_distribution<double>(0.0, m)(gen) : 0.0; // free-running start offset
    const double wow_phase = std::uniform_real_distribution<double>(0.0, 2 * pi)(gen);
    size_t filtered = 0;
    uint64_t k = 0;
    double encoded = 0;          // high-rate samples encoded so far: the end of the newest frame
    std::vector<double> hr_ends; // high-rate ends of the frames whose output position is not known yet
    std::uniform_int_distribution<uint32_t> user(0, 0xFFFFFFFFu);
    const uint32_t steady_user = src.steady_user_bits ? user(gen) : 0;
    for (int f = 0; f < frames; f++) {
        cond_frame fr{};
        fr.reverse = false;
        const size_t before = hr.size();
        libltc_encoder_next(e, src.steady_user_bits ? steady_user : user(gen), hr, fr.bits);
        sent.push_back(fr);
        encoded += (double)(hr.size() - before);
        if (!resample) {
            for (float v : hr)
                out.push_back(v * gain);
            hr.clear();
            ends.push_back(encoded); // value k stands for the instant k + 0.5: the edge between values lies at the boundary
            continue;
        }
        hr_ends.push_back(encoded);
        for (; filtered < hr.size(); filtered++)
            hr[filtered] = (float)bl[1].step(bl[0].step(hr[filtered] * gain));
        // Output samples whose position lies inside what is rendered, by linear interpolation of the band-limited signal.
        for (;;) {
            double rel = pos - hr_base;
            size_t i = (size_t)rel;
            if (i + 1 >= hr.size())
                break;
            double frac = rel - (double)i;
            out.push_back(hr[i] * (1 - frac) + hr[i + 1] * frac);
            double t = (double)k++ / src.sample_rate;
            const double next = pos + m * (1.0 + src.wow_depth * std::sin(2 * pi * src.wow_hz * t + wow_phase));
            // A frame end between this value's instant (pos) and the next one's lies that far between their positions.
            while (!hr_ends.empty() && hr_ends.front() <= next) {
                ends.push_back((double)(k - 1) + 0.5 + (hr_ends.front() - pos) / (next - pos));
                hr_ends.erase(hr_ends.begin());
            }
            pos = next;
        }
        size_t used = (size_t)(pos - hr_base);
        if (used > 1 && used - 1 < hr.size()) {
            hr.erase(hr.begin(), hr.begin() + (long)(used - 1));
            hr_base += (double)(used - 1);
            filtered -= used - 1;
        }
    }
    libltc_encoder_free(e);
}

} // namespace

const std::vector<cond_case> &cond_table()
{
    using d = cond_damage;
    static const std::vector<cond_case> table = [] {
        std::vector<cond_case> t;
        auto add = [&t](std::string name, cond_source src, std::vector<cond_step> steps) {
            cond_case s;
            s.name = std::move(name);
            s.source = src;
            s.steps = std::move(steps);
            t.push_back(s);
            return &t.back();
        };
        cond_source aligned;
        aligned.subsample = false;
        cond_source free_running; // edges anywhere between samples, drifting through every position
        free_running.speed = 1.0 + 37e-6;
        add("clean, edges on samples", aligned, {});
        add("clean, free-running edges", free_running, {});
        add("level -40 dBFS", free_running, {{d::level_dbfs, -40}});
        add("level -60 dBFS", free_running, {{d::level_dbfs, -60}});
        add("level 1 LSB peak, edges on samples", aligned, {{d::level_lsb, 1}});
        add("level 2 LSB peak", free_running, {{d::level_lsb, 2}});
        for (double snr : {30.0, 20.0, 15.0, 12.0, 9.0}) {
            cond_case *s = add("white noise " + std::to_string((int)snr) + " dB SNR", free_running, {{d::noise_snr, snr}});
            if (snr < 10)
                s->min_right = 0.95;
        }
        add("DC offset 2% of peak", free_running, {{d::dc, 0.02}});
        add("DC offset -40% of peak", free_running, {{d::dc, -0.4}});
        add("high-pass 50 Hz", free_running, {{d::highpass, 50}});
        add("high-pass 300 Hz", free_running, {{d::highpass, 300}});
        add("low-pass 4 kHz", free_running, {{d::lowpass, 4000, 1}});
        add("low-pass 3 kHz, 2nd order", free_running, {{d::lowpass, 3000, 2}});
        add("50 Hz hum -30 dB", free_running, {{d::hum, -30}});
        add("50 Hz hum -12 dB", free_running, {{d::hum, -12}});
        add("hard clipping at 20% of peak", free_running, {{d::clip, 0.2}});
        add("polarity inverted", free_running, {{d::invert}});
        for (double speed : {0.5, 0.9, 0.95, 1.05, 1.1, 2.0}) {
            cond_source s = free_running;
            s.speed = speed;
            char name[40];
            std::snprintf(name, sizeof name, "speed %.2fx", speed);
            add(name, s, {});
        }
        for (double ppm : {-100.0, 100.0}) {
            cond_source s = free_running;
            s.speed = 1.0 + ppm * 1e-6;
            add(ppm > 0 ? "source +100 ppm" : "source -100 ppm", s, {});
        }
        for (int rate : {44100, 96000}) {
            cond_source s = free_running;
            s.sample_rate = rate;
            add(rate == 44100 ? "44.1 kHz material" : "96 kHz material", s, {});
        }
        {
            cond_source s = free_running;
            s.sample_rate = 44100;
            s.speed = 1.1;
            add("44.1 kHz at 1.1x", s, {});
            s.speed = 2.0;
            add("44.1 kHz at 2x", s, {});
            s.sample_rate = 96000;
            s.speed = 0.5;
            add("96 kHz at 0.5x", s, {});
        }
        {
            cond_source s = free_running;
            s.wow_depth = 0.001;
            s.wow_hz = 0.7;
            add("wow 0.1%", s, {});
        }
        add("reverse play", free_running, {{d::reverse}});
        {
            cond_source s = free_running;
            s.speed = 0.8;
            add("reverse play at 0.8x, noise 20 dB", s, {{d::reverse}, {d::noise_snr, 20}});
        }
        add("dropouts 10 ms, noise 40 dB", free_running, {{d::dropouts, 0.5, 10}, {d::noise_snr, 40}});
        add("cable: low-pass 4 kHz, hum -12 dB, 20 dB SNR", free_running,
            {{d::lowpass, 4000, 1}, {d::hum, -12}, {d::noise_snr, 20}});
        {
            cond_source s = free_running;
            s.wow_depth = 0.001;
            s.wow_hz = 1.3;
            add("tape: high-pass 50 Hz, low-pass 5 kHz, wow 0.1%", s, {{d::highpass, 50}, {d::lowpass, 5000, 1}});
        }
        {
            cond_source s = free_running;
            s.parity = false;
            add("no phase-correction bit, 12 dB SNR", s, {{d::noise_snr, 12}});
        }
        // A flip can turn a whole cell into two half cells without breaking the frame, which only the phase-correction bit
        // shows, and now and then it costs the frame after the one it hits.
        cond_case *flips = add("sudden polarity flips every 0.25 s", free_running, {{d::flips, 0.25}});
        flips->wrong_allowed = true;
        flips->min_right = 0.99;
        {
            cond_source s = free_running;
            s.parity = false;
            flips = add("sudden polarity flips, no phase-correction bit", s, {{d::flips, 0.25}});
            flips->wrong_allowed = true;
            flips->min_right = 0.99;
            s.steady_user_bits = true;
            flips = add("flips, no phase-correction bit, steady user bits", s, {{d::flips, 0.25}});
            flips->wrong_allowed = true;
            flips->min_right = 0.99;
        }
        // Lines far from a square wave: hum stronger than the LTC (the line turned down so that nothing clips), a low-pass that
        // passes little more than the fundamental, a high-pass that passes little more than the edges.
        add("60 Hz hum with harmonics +12 dB", free_running,
            {{d::hum_harmonics, 12, 60}, {d::level_dbfs, -6.0 - 20.0 * std::log10(1.0 + std::pow(10.0, 12 / 20.0))}});
        add("low-pass 1.1 kHz, 2nd order", free_running, {{d::lowpass, 1100, 2}});
        add("high-pass 3.3 kHz", free_running, {{d::highpass, 3300}});
        return t;
    }();
    return table;
}

cond_signal cond_render(const cond_case &condition, double fps, double seconds, uint32_t seed)
{
    cond_signal sig;
    sig.sample_rate = condition.source.sample_rate;
    sig.fps = fps;
    std::mt19937 gen(seed);
    const int frames = (int)std::ceil(seconds * fps) + 2;
    std::vector<double> x;
    render_source(condition.source, fps, frames, gen, x, sig.sent, sig.end);
    // Frames whose end the samples stop short of end with the samples; like the first and the last, they are not scored.
    sig.scored.assign(sig.sent.size(), true);
    for (size_t f = 0; f < sig.sent.size(); f++) {
        if (f >= sig.end.size()) {
            sig.end.push_back((double)x.size());
            sig.scored[f] = false;
        }
        sig.begin.push_back(f == 0 ? 0.0 : sig.end[f - 1]);
    }
    if (!sig.scored.empty()) {
        sig.scored.front() = false;
        sig.scored.back() = false;
    }
    const double fs = sig.sample_rate;
    const double margin = 2 * fs / (80 * fps * condition.source.speed); // two bit cells
    auto destroy = [&](double from, double to) {
        for (size_t f = 0; f < sig.sent.size(); f++)
            if (sig.begin[f] - margin < to && sig.end[f] + margin > from)
                sig.scored[f] = false;
    };
    double peak = 32768.0 * std::pow(10.0, -6.0 / 20.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const cond_step &st : condition.steps) {
        switch (st.kind) {
        case cond_damage::level_dbfs:
            peak = 32768.0 * std::pow(10.0, st.a / 20.0);
            break;
        case cond_damage::level_lsb:
            peak = st.a;
            break;
        case cond_damage::noise_snr: {
            double sigma = std::sqrt(power_of(x) / std::pow(10.0, st.a / 10.0));
            for (double &v : x)
                v += sigma * normal(gen);
            break;
        }
        case cond_damage::dc:
            for (double &v : x)
                v += st.a;
            break;
        case cond_damage::highpass: {
            biquad f = highpass1(st.a, fs);
            for (double &v : x)
                v = f.step(v);
            break;
        }
        case cond_damage::lowpass: {
            biquad f = st.b == 2 ? lowpass2(st.a, fs, 0.70710678) : lowpass1(st.a, fs);
            for (double &v : x)
                v = f.step(v);
            break;
        }
        case cond_damage::hum:
        case cond_damage::hum_harmonics: {
            // Harmonic k of the mains at amplitude weight[k] against the fundamental, each with a phase of its own; the sum is
            // scaled so that its peak lies a dB against the signal's.
            static const double buzz[8] = {0, 1, 0.1, 0.5, 0.05, 0.25, 0, 0.125};
            static const double sine[8] = {0, 1};
            const double *weight = st.kind == cond_damage::hum ? sine : buzz;
            const double mains = st.b > 0 ? st.b : 50.0;
            double phase[8] = {};
            for (int k = 1; k < 8; k++)
                phase[k] = weight[k] != 0 ? unit(gen) * 2 * pi : 0; // a pure sine draws one phase
            auto hum_at = [&](double t) {
                double v = 0;
                for (int k = 1; k < 8; k++)
                    v += weight[k] * std::sin(2 * pi * mains * k * t + phase[k]);
                return v;
            };
            double hum_peak = st.kind == cond_damage::hum ? 1.0 : 0.0;
            for (int i = 0; i < 4000 && st.kind != cond_damage::hum; i++) // one period of the mains, finely
                hum_peak = std::max(hum_peak, std::fabs(hum_at(i / (4000.0 * mains))));
            const double amp = std::pow(10.0, st.a / 20.0) / hum_peak;
            for (size_t i = 0; i < x.size(); i++)
                x[i] += amp * hum_at((double)i / fs);
            break;
        }
        case cond_damage::clip:
            for (double &v : x)
                v = std::clamp(v, -st.a, st.a);
            break;
        case cond_damage::invert:
            for (double &v : x)
                v = -v;
            break;
        case cond_damage::flips: {
            double sign = 1;
            size_t next = (size_t)(st.a * fs * (0.5 + unit(gen)));
            for (size_t i = 0; i < x.size(); i++) {
                if (i == next) {
                    sign = -sign;
                    destroy((double)i, (double)i);
                    next += (size_t)(st.a * fs * (0.5 + unit(gen)));
                }
                x[i] *= sign;
            }
            break;
        }
        case cond_damage::dropouts: {
            const size_t every = (size_t)(st.a * fs), len = (size_t)(st.b * 1e-3 * fs);
            for (size_t start = every / 2; start < x.size(); start += every) {
                destroy((double)start, (double)(start + len));
                for (size_t i = start; i < std::min(x.size(), start + len); i++)
                    x[i] = 0;
            }
            break;
        }
        case cond_damage::reverse: {
            std::reverse(x.begin(), x.end());
            std::reverse(sig.sent.begin(), sig.sent.end());
            std::reverse(sig.scored.begin(), sig.scored.end());
            for (cond_frame &f : sig.sent)
                f.reverse = !f.reverse;
            // Played backwards, a frame arrives from its end to its beginning.
            const double total = (double)x.size();
            std::vector<double> begin(sig.end.rbegin(), sig.end.rend()), end(sig.begin.rbegin(), sig.begin.rend());
            for (double &p : begin)
                p = total - p;
            for (double &p : end)
                p = total - p;
            sig.begin = begin;
            sig.end = end;
            break;
        }
        }
    }
    sig.samples.resize(x.size());
    for (size_t i = 0; i < x.size(); i++)
        sig.samples[i] = (int16_t)std::clamp(std::lround(x[i] * peak), -32768L, 32767L);
    return sig;
}

namespace {

struct collector {
    ltc_decoder *d = nullptr;
    std::vector<cond_frame> *frames;
    std::vector<ltc_frame_info> *facts;
};

int collect(uint64_t, uint32_t, void *user)
{
    auto *c = static_cast<collector *>(user);
    ltc_frame_info info;
    if (ltc_decoder_frame_info(c->d, &info) != 0)
        return 0;
    cond_frame f;
    std::memcpy(f.bits, info.frame_bits, 10);
    f.reverse = info.reverse != 0;
    c->frames->push_back(f);
    if (c->facts)
        c->facts->push_back(info);
    return 0;
}

} // namespace

std::vector<cond_frame> cond_decode_ours(const cond_signal &sig, std::vector<ltc_frame_info> *facts)
{
    std::vector<cond_frame> got;
    collector c{nullptr, &got, facts};
    if (ltc_decoder_create(&c.d, sig.sample_rate, 0, collect, &c) != 0)
        return got;
    for (size_t i = 0; i < sig.samples.size(); i += block) {
        size_t n = std::min(block, sig.samples.size() - i);
        ltc_decoder_feed(c.d, sig.samples.data() + i, n * sizeof(int16_t));
    }
    ltc_decoder_destroy(&c.d);
    return got;
}

std::vector<cond_frame> cond_decode_libltc(const cond_signal &sig)
{
    std::vector<cond_frame> got;
    const int samples_per_frame = (int)std::lround(sig.sample_rate / sig.fps);
    for (const libltc_frame &f : libltc_decode(sig.samples.data(), sig.samples.size(), block, samples_per_frame)) {
        cond_frame c;
        std::memcpy(c.bits, f.bits, 10);
        c.bits[8] = 0xFC; // libltc hands the sync word of a reversed frame back byte-swapped; it is no content
        c.bits[9] = 0xBF;
        c.reverse = f.reverse;
        got.push_back(c);
    }
    return got;
}

std::vector<long> cond_match_frames(const cond_signal &sig, const std::vector<cond_frame> &got)
{
    std::vector<long> match;
    const size_t n = sig.sent.size();
    size_t next = 0; // first sent frame that a decoded frame may still match
    for (const cond_frame &f : got) {
        size_t j = next;
        while (j < n && !(sig.sent[j] == f))
            j++;
        if (j == n) {
            match.push_back(-1);
            continue;
        }
        match.push_back((long)j);
        next = j + 1;
    }
    return match;
}

cond_score cond_score_frames(const cond_signal &sig, const std::vector<cond_frame> &got)
{
    cond_score s;
    for (bool b : sig.scored)
        s.scored += b;
    for (long j : cond_match_frames(sig, got)) {
        if (j < 0)
            s.wrong++;
        else if (sig.scored[(size_t)j])
            s.right++;
    }
    s.missed = s.scored - s.right;
    return s;
}
