/* What a simulated playback device played and when: its record (every played frame) and its trace (the time map), read back
 * so that a test can find each edge in the audio and the moment it left the output, on CLOCK_MONOTONIC_RAW and on the system
 * clock as the playing process read it.
 *
 * Owns only the caller's ts_played record. Pure functions on it after ts_played_read.
 */
#ifndef AMBREL_SIM_PLAYED_H
#define AMBREL_SIM_PLAYED_H

#include <cstdint>
#include <string>
#include <vector>

/* One line of the trace. */
struct ts_played_line {
    char kind;        /* 'S' start, 'P' position, 'U' underrun, 'E' stop */
    int stream;       /* counted from 1 */
    uint64_t index;   /* frame of the record */
    int64_t raw_ns;   /* the moment that frame played (for U and E: would have played) */
    int64_t now_raw;  /* P only: when the line was written, CLOCK_MONOTONIC_RAW ... */
    int64_t now_real; /* ... and CLOCK_REALTIME as the playing process read it then */
};

struct ts_played {
    unsigned channels = 0;
    std::vector<int16_t> samples;       /* interleaved, channels per frame */
    std::vector<ts_played_line> lines;  /* in file order */
};

/* Reads a record of `channels` interleaved channels and its trace. 0, or a negated errno (-EBADMSG for a malformed trace). */
int ts_played_read(const std::string &record, const std::string &trace, unsigned channels, ts_played *out);

/* Channel `channel` of the record. */
std::vector<int16_t> ts_played_channel(const ts_played &p, unsigned channel);

/* The moment (CLOCK_MONOTONIC_RAW) at which record position x (fractional frames: frame k covers [k, k + 1)) left the
 * output: interpolated between the trace's points of the same stream. False when x lies outside every stream's span. */
bool ts_played_raw_at(const ts_played &p, double x, int64_t *raw_ns);

/* The system clock as the playing process read it at raw_ns, interpolated between the readings on either side. False when
 * raw_ns lies outside the readings, or the clock jumped between them (its offset from CLOCK_MONOTONIC_RAW moved by more than
 * 50 us and 1000 ppm of the time between). */
bool ts_played_real_at(const ts_played &p, int64_t raw_ns, int64_t *real_ns);

/* Number of underruns in the trace. */
int ts_played_underruns(const ts_played &p);

/* The instant (UTC nanoseconds since the epoch) that the label `word` at timecode rate `rate` denotes when labels read the
 * time of day in zone (a TZ name for the C library, such as "UTC" or "Europe/Berlin") and run offset_ns ahead of the clock:
 * the moment, nearest to near_ns, at which the zone's clocks plus the offset read the label's time of day. The C library's
 * own time-zone conversion, so it is independent of the zone module. False for a word that is no label at the rate. */
bool ts_label_instant(uint32_t word, unsigned rate, const std::string &zone, int64_t offset_ns, int64_t near_ns,
                      int64_t *utc_ns);

/* The edge of a signal that swings between two levels of opposite sign nearest to sample `around` within `span` samples
 * either side: where it crosses zero, interpolated between the samples on either side (sample i stands for the instant
 * i + 0.5, so a crossing between samples i - 1 and i lies between i - 0.5 and i + 0.5). False when there is none. */
bool ts_crossing_near(const std::vector<int16_t> &mono, int64_t around, int span, double *x);

/* The first edge of a frame that a decoder found between samples first and last (its own idea of the frame's first and last
 * sample), about samples_per_frame long: the crossing near its first sample, when the crossing one frame before the edge
 * after its last sample agrees with it to within 2 samples. A decoder may misplace the start of a frame that follows a gap,
 * or the end of one that precedes a gap, by a bit cell; such a frame gives false. */
bool ts_frame_first_edge(const std::vector<int16_t> &mono, int64_t first, int64_t last, double samples_per_frame, double *x);

#endif
