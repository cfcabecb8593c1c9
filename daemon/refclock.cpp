// Reference clock for chrony: time-of-day LTC to SOCK samples; labels, zones, day placement and the agreement rule.
#include "refclock.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"

namespace {

const int64_t ns_per_s = 1000000000LL;
const int64_t s_per_day = 86400;
const char zoneinfo_dir[] = "/usr/share/zoneinfo/";
const char localtime_path[] = "/etc/localtime";
const size_t zone_file_max = 1 << 20; // TZif files are a few kilobytes; anything this large is not one

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floor_mod(int64_t a, int64_t b)
{
    return a - floor_div(a, b) * b;
}

// Frames a labelled second counts (24, 25 or 30), or 0 for a rate code this module does not know.
int frames_per_second(unsigned rate)
{
    switch (rate) {
    case LTC_RATE_24: return 24;
    case LTC_RATE_25: return 25;
    case LTC_RATE_29_97:
    case LTC_RATE_30: return 30;
    default: return 0;
    }
}

// The frame rate as a fraction num / den frames a second.
bool rate_fraction(unsigned rate, int64_t *num, int64_t *den)
{
    switch (rate) {
    case LTC_RATE_24: *num = 24; *den = 1; return true;
    case LTC_RATE_25: *num = 25; *den = 1; return true;
    case LTC_RATE_29_97: *num = 30000; *den = 1001; return true;
    case LTC_RATE_30: *num = 30; *den = 1; return true;
    default: return false;
    }
}

// The four fields of a BCD word; false when a digit is above 9.
struct label {
    int hours, minutes, seconds, frames;
};

bool label_split(uint32_t word, label *l)
{
    for (int shift = 0; shift < 32; shift += 4)
        if (((word >> shift) & 0xF) > 9)
            return false;
    auto field = [word](int shift) { return (int)((word >> (shift + 4)) & 0xF) * 10 + (int)((word >> shift) & 0xF); };
    l->hours = field(24);
    l->minutes = field(16);
    l->seconds = field(8);
    l->frames = field(0);
    return true;
}

bool label_in_range(const label &l, int fps)
{
    return l.hours < 24 && l.minutes < 60 && l.seconds < 60 && l.frames < fps;
}

// ---- civil calendar (proleptic Gregorian, days since 1970-01-01) ----

int64_t days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t year_from_days(int64_t z)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return yoe + era * 400 + (m <= 2);
}

bool is_leap_year(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

} // namespace

// ---- POSIX TZ rules ----

namespace {

// One transition of a daylight-saving rule: the day ("Jn", "n" or "Mm.w.d") and the local time of day in seconds.
struct tz_when {
    char kind; // 'J': day 1-365 without Feb 29; 'D': day 0-365 counting Feb 29; 'M': weekday d of week w of month m
    int day, month, week, weekday;
    int32_t time;
};

struct tz_rule {
    int32_t std_utoff; // seconds east of UTC
    int32_t dst_utoff;
    bool has_dst;
    tz_when start, end;
};

bool parse_number(const char **p, int lo, int hi, int *out)
{
    const char *s = *p;
    if (*s < '0' || *s > '9')
        return false;
    long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        if (v > 100000)
            return false;
        s++;
    }
    if (v < lo || v > hi)
        return false;
    *out = (int)v;
    *p = s;
    return true;
}

// [+|-]hh[:mm[:ss]] with hh up to max_hours; seconds, signed as written.
bool parse_hms(const char **p, int max_hours, int32_t *out)
{
    const char *s = *p;
    int sign = 1;
    if (*s == '+' || *s == '-')
        sign = *s++ == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!parse_number(&s, 0, max_hours, &h))
        return false;
    if (*s == ':') {
        s++;
        if (!parse_number(&s, 0, 59, &m))
            return false;
        if (*s == ':') {
            s++;
            if (!parse_number(&s, 0, 59, &sec))
                return false;
        }
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    *p = s;
    return true;
}

// A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
bool parse_abbreviation(const char **p)
{
    const char *s = *p;
    size_t n = 0;
    if (*s == '<') {
        s++;
        while ((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '+' || *s == '-') {
            s++;
            n++;
        }
        if (*s != '>' || n < 3)
            return false;
        s++;
    } else {
        while ((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z')) {
            s++;
            n++;
        }
        if (n < 3)
            return false;
    }
    *p = s;
    return true;
}

bool parse_when(const char **p, tz_when *w)
{
    const char *s = *p;
    if (*s == 'J') {
        s++;
        w->kind = 'J';
        if (!parse_number(&s, 1, 365, &w->day))
            return false;
    } else if (*s == 'M') {
        s++;
        w->kind = 'M';
        if (!parse_number(&s, 1, 12, &w->month) || *s++ != '.' || !parse_number(&s, 1, 5, &w->week) || *s++ != '.' ||
            !parse_number(&s, 0, 6, &w->weekday))
            return false;
    } else {
        w->kind = 'D';
        if (!parse_number(&s, 0, 365, &w->day))
            return false;
    }
    w->time = 7200;
    if (*s == '/') {
        s++;
        if (!parse_hms(&s, 167, &w->time))
            return false;
    }
    *p = s;
    return true;
}

bool parse_rule(const char *text, tz_rule *r)
{
    const char *s = text;
    int32_t off;
    memset(r, 0, sizeof *r);
    if (!parse_abbreviation(&s) || !parse_hms(&s, 24, &off))
        return false;
    r->std_utoff = -off; // POSIX counts hours west of Greenwich
    if (*s == '\0')
        return true;
    if (!parse_abbreviation(&s))
        return false;
    r->has_dst = true;
    r->dst_utoff = r->std_utoff + 3600;
    if (*s != ',' && *s != '\0') {
        if (!parse_hms(&s, 24, &off))
            return false;
        r->dst_utoff = -off;
    }
    // Daylight time without its transitions would leave the C library's built-in default; tzdata always writes them.
    if (*s++ != ',' || !parse_when(&s, &r->start) || *s++ != ',' || !parse_when(&s, &r->end))
        return false;
    return *s == '\0';
}

// Days since the epoch of the day a transition falls on in year y.
int64_t when_day(const tz_when &w, int64_t y)
{
    int64_t jan1 = days_from_civil(y, 1, 1);
    switch (w.kind) {
    case 'J': return jan1 + w.day - 1 + (is_leap_year(y) && w.day >= 60 ? 1 : 0);
    case 'D': return jan1 + w.day;
    default: {
        int64_t first = days_from_civil(y, w.month, 1);
        int64_t first_weekday = floor_mod(first + 4, 7); // 1970-01-01 was a Thursday
        int64_t day = first + floor_mod(w.weekday - first_weekday, 7) + 7 * (w.week - 1);
        int64_t last = first + days_in_month(y, w.month) - 1;
        while (day > last)
            day -= 7;
        return day;
    }
    }
}

int32_t rule_offset(const tz_rule &r, int64_t t)
{
    if (!r.has_dst)
        return r.std_utoff;
    int64_t y = year_from_days(floor_div(t + r.std_utoff, s_per_day));
    int64_t start = when_day(r.start, y) * s_per_day + r.start.time - r.std_utoff;
    int64_t end = when_day(r.end, y) * s_per_day + r.end.time - r.dst_utoff;
    bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
    return dst ? r.dst_utoff : r.std_utoff;
}

} // namespace

// ---- zones ----

struct refclock_zone {
    size_t count;      // transitions
    int64_t *times;    // ascending, seconds since the epoch
    uint8_t *types;    // type index in force from each transition on
    size_t type_count;
    int32_t *utoffs;   // seconds east of UTC per type
    bool has_rule;     // the footer rule governs times from the last transition on (or all times without transitions)
    tz_rule rule;
};

namespace {

uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int64_t be64(const unsigned char *p)
{
    return (int64_t)((uint64_t)be32(p) << 32 | be32(p + 4));
}

struct tzif_counts {
    uint64_t isut, isstd, leap, time, type, chars;
};

bool tzif_header(const unsigned char *d, size_t n, size_t at, tzif_counts *c)
{
    if (n < at || n - at < 44 || memcmp(d + at, "TZif", 4) != 0)
        return false;
    const unsigned char *p = d + at + 20;
    c->isut = be32(p);
    c->isstd = be32(p + 4);
    c->leap = be32(p + 8);
    c->time = be32(p + 12);
    c->type = be32(p + 16);
    c->chars = be32(p + 20);
    // Generous limits that keep the sizes below far from overflowing.
    return c->time <= 1000000 && c->type >= 1 && c->type <= 256 && c->chars <= 65536 && c->leap <= 100000 &&
           c->isut <= c->type && c->isstd <= c->type;
}

uint64_t tzif_block_size(const tzif_counts &c, uint64_t time_size)
{
    return c.time * time_size + c.time + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
}

void zone_free(refclock_zone *z)
{
    if (!z)
        return;
    free(z->times);
    free(z->types);
    free(z->utoffs);
    free(z);
}

int zone_read_file(const char *path, unsigned char **data, size_t *size, int *err)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct stat st;
    *err = fstat(fd, &st) != 0        ? errno
           : S_ISDIR(st.st_mode)       ? EISDIR
           : !S_ISREG(st.st_mode)      ? EINVAL
           : (size_t)st.st_size > zone_file_max ? EFBIG
                                        : 0;
    if (*err != 0) {
        close(fd);
        return -1;
    }
    unsigned char *buf = (unsigned char *)malloc((size_t)st.st_size + 1);
    if (!buf) {
        close(fd);
        *err = ENOMEM;
        return -1;
    }
    size_t got = 0;
    while (got < (size_t)st.st_size) {
        ssize_t r = read(fd, buf + got, (size_t)st.st_size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *err = r < 0 ? errno : EIO;
            free(buf);
            close(fd);
            return -1;
        }
        got += (size_t)r;
    }
    close(fd);
    *data = buf;
    *size = got;
    return 0;
}

// A zone name is a relative path below the zoneinfo directory: no leading '/', no "." or ".." component, no empty one.
bool zone_name_safe(const char *name)
{
    if (!name[0] || name[0] == '/' || strlen(name) > 255)
        return false;
    const char *p = name;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += len;
        if (*p == '/')
            p++;
        if (end && !*p)
            return false;
    }
    return true;
}

} // namespace

int refclock_zone_from_tzif(refclock_zone **out, const unsigned char *data, size_t size)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    if (!data)
        return -EINVAL;
    tzif_counts c;
    if (!tzif_header(data, size, 0, &c))
        return -EINVAL;
    uint64_t time_size = 4;
    uint64_t at = 44;
    int version = data[4];
    if (version != 0 && (version < '2' || version > '9'))
        return -EINVAL;
    if (version >= '2') {
        // Skip the 32-bit block; the 64-bit header and block follow it.
        uint64_t skip = tzif_block_size(c, 4);
        if (skip > size - at || !tzif_header(data, size, (size_t)(at + skip), &c))
            return -EINVAL;
        at += skip + 44;
        time_size = 8;
    }
    uint64_t block = tzif_block_size(c, time_size);
    if (block > size - at)
        return -EINVAL;
    if (c.leap != 0)
        return -EINVAL; // "right/" zones count leap seconds; system time does not

    auto *z = (refclock_zone *)calloc(1, sizeof(refclock_zone));
    if (!z)
        return -ENOMEM;
    z->count = (size_t)c.time;
    z->type_count = (size_t)c.type;
    z->times = (int64_t *)calloc(z->count ? z->count : 1, sizeof(int64_t));
    z->types = (uint8_t *)calloc(z->count ? z->count : 1, 1);
    z->utoffs = (int32_t *)calloc(z->type_count, sizeof(int32_t));
    if (!z->times || !z->types || !z->utoffs) {
        zone_free(z);
        return -ENOMEM;
    }
    const unsigned char *p = data + at;
    for (size_t i = 0; i < z->count; i++) {
        z->times[i] = time_size == 8 ? be64(p + 8 * i) : (int64_t)(int32_t)be32(p + 4 * i);
        if (i > 0 && z->times[i] <= z->times[i - 1]) {
            zone_free(z);
            return -EINVAL;
        }
    }
    p += z->count * time_size;
    for (size_t i = 0; i < z->count; i++) {
        z->types[i] = p[i];
        if (p[i] >= z->type_count) {
            zone_free(z);
            return -EINVAL;
        }
    }
    p += z->count;
    for (size_t i = 0; i < z->type_count; i++) {
        int32_t utoff = (int32_t)be32(p + 6 * i);
        if (utoff < -25 * 3600 || utoff > 26 * 3600) {
            zone_free(z);
            return -EINVAL;
        }
        z->utoffs[i] = utoff;
    }

    // The footer of version 2 and later: a POSIX rule between newlines, for the times after the table.
    if (version >= '2') {
        uint64_t foot = at + block;
        if (foot >= size || data[foot] != '\n') {
            zone_free(z);
            return -EINVAL;
        }
        const unsigned char *start = data + foot + 1;
        const unsigned char *nl = (const unsigned char *)memchr(start, '\n', size - (size_t)foot - 1);
        if (!nl || nl - start > 255) {
            zone_free(z);
            return -EINVAL;
        }
        if (nl > start) {
            char text[256];
            memcpy(text, start, (size_t)(nl - start));
            text[nl - start] = '\0';
            if (!parse_rule(text, &z->rule)) {
                zone_free(z);
                return -EINVAL;
            }
            z->has_rule = true;
        }
    }
    *out = z;
    return 0;
}

int refclock_zone_from_rule(refclock_zone **out, const char *rule)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    tz_rule r;
    if (!rule || !parse_rule(rule, &r))
        return -EINVAL;
    auto *z = (refclock_zone *)calloc(1, sizeof(refclock_zone));
    if (!z)
        return -ENOMEM;
    z->has_rule = true;
    z->rule = r;
    *out = z;
    return 0;
}

int refclock_zone_load(refclock_zone **out, const char *name)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    if (!name) {
        log_print(1, "refclock: no time zone given");
        return -EINVAL;
    }
    if (strcmp(name, "UTC") == 0)
        return refclock_zone_from_rule(out, "UTC0");

    char path[512];
    bool machine = strcmp(name, "localtime") == 0;
    if (machine) {
        snprintf(path, sizeof path, "%s", localtime_path);
    } else {
        if (!zone_name_safe(name)) {
            log_print(1, "refclock: unknown time zone \"%s\" (a zone is named like Europe/Berlin, or UTC or localtime)", name);
            return -EINVAL;
        }
        snprintf(path, sizeof path, "%s%s", zoneinfo_dir, name);
    }

    unsigned char *data = nullptr;
    size_t size = 0;
    int err = 0;
    if (zone_read_file(path, &data, &size, &err) != 0) {
        if (machine && err == ENOENT) {
            // The C library reads a machine without /etc/localtime as UTC; so does this module.
            log_print(1, "refclock: %s is missing; the machine's time zone is UTC", localtime_path);
            return refclock_zone_from_rule(out, "UTC0");
        }
        if (err == ENOMEM)
            return -ENOMEM;
        if (machine)
            log_print(1, "refclock: cannot read the machine's time zone: open/read %s failed (%s)", path, strerror(err));
        else
            log_print(1, "refclock: unknown time zone \"%s\": open/read %s failed (%s)", name, path, strerror(err));
        return -EINVAL;
    }
    int r = refclock_zone_from_tzif(out, data, size);
    free(data);
    if (r == -EINVAL)
        log_print(1, "refclock: time zone \"%s\": %s is not a TZif zone file this module can use (a \"right/\" zone counting "
                     "leap seconds is refused)", name, path);
    return r;
}

int32_t refclock_zone_offset(const refclock_zone *zone, int64_t utc_s)
{
    if (!zone)
        return 0;
    if (zone->count == 0)
        return zone->has_rule ? rule_offset(zone->rule, utc_s) : zone->utoffs[0];
    if (utc_s < zone->times[0])
        return zone->utoffs[0];
    if (zone->has_rule && utc_s >= zone->times[zone->count - 1])
        return rule_offset(zone->rule, utc_s);
    size_t lo = 0, hi = zone->count; // times[lo] <= utc_s < times[hi]
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        if (zone->times[mid] <= utc_s)
            lo = mid;
        else
            hi = mid;
    }
    return zone->utoffs[zone->types[lo]];
}

int refclock_zone_destroy(refclock_zone **handle)
{
    if (!handle)
        return -EINVAL;
    refclock_zone *z = *handle;
    *handle = nullptr;
    zone_free(z);
    return 0;
}

// ---- labels and rates ----

int64_t refclock_frames_per_day(unsigned rate)
{
    int fps = frames_per_second(rate);
    if (rate == LTC_RATE_29_97)
        return s_per_day * 30 - 2 * (24 * 60 - 24 * 6); // two frames dropped in 1296 of the day's 1440 minutes
    return s_per_day * fps;
}

int64_t refclock_frame_start_ns(int64_t frame, unsigned rate)
{
    int64_t num, den;
    if (!rate_fraction(rate, &num, &den))
        return 0;
    // frame * den / num seconds, rounded to the nearest nanosecond; frame * den * 1e9 stays below 2^63 for a day's frames.
    __int128 scaled = (__int128)frame * den * ns_per_s;
    __int128 q = scaled / num, rem = scaled % num;
    if (rem < 0) {
        q -= 1;
        rem += num;
    }
    return (int64_t)(2 * rem >= num ? q + 1 : q);
}

int refclock_label_frame(uint32_t word, unsigned rate, int64_t *frame)
{
    int fps = frames_per_second(rate);
    label l;
    if (!frame || fps == 0 || !label_split(word, &l) || !label_in_range(l, fps))
        return -EINVAL;
    int64_t counted = ((int64_t)l.hours * 3600 + l.minutes * 60 + l.seconds) * fps + l.frames;
    if (rate == LTC_RATE_29_97) {
        if (l.seconds == 0 && l.frames < 2 && l.minutes % 10 != 0)
            return -EINVAL; // these labels do not exist in drop-frame counting
        int64_t minutes = (int64_t)l.hours * 60 + l.minutes;
        counted -= 2 * (minutes - minutes / 10);
    }
    *frame = counted;
    return 0;
}

const char *refclock_rate_name(unsigned rate)
{
    switch (rate) {
    case LTC_RATE_24: return "24";
    case LTC_RATE_25: return "25";
    case LTC_RATE_29_97: return "29.97";
    case LTC_RATE_30: return "30";
    default: return "unknown";
    }
}

unsigned refclock_rate_from_labels(uint32_t prev, uint32_t cur)
{
    label p, c;
    if (!label_split(prev, &p) || !label_split(cur, &c) || !label_in_range(p, 30) || !label_in_range(c, 30))
        return LTC_RATE_UNKNOWN;
    int64_t p_sec = (int64_t)p.hours * 3600 + p.minutes * 60 + p.seconds;
    int64_t c_sec = (int64_t)c.hours * 3600 + c.minutes * 60 + c.seconds;
    if (floor_mod(c_sec - p_sec, s_per_day) != 1)
        return LTC_RATE_UNKNOWN;
    bool counted_minute = c.seconds == 0 && c.minutes % 10 != 0; // a minute where drop-frame counting skips 00 and 01
    if (c.frames == 0) {
        if (p.frames == 23)
            return LTC_RATE_24;
        if (p.frames == 24)
            return LTC_RATE_25;
        if (p.frames == 29)
            return counted_minute ? LTC_RATE_30 : REFCLOCK_RATE_30_COUNT;
    }
    if (c.frames == 2 && p.frames == 29 && counted_minute)
        return LTC_RATE_29_97;
    return LTC_RATE_UNKNOWN;
}

// ---- day placement and agreement ----

int refclock_place_day(int64_t tod_ns, int64_t system_ns, const refclock_zone *zone, int64_t *utc_ns)
{
    if (!utc_ns)
        return -EINVAL;
    const int64_t half_day_ns = REFCLOCK_DAY_NS / 2;
    int64_t tod = floor_mod(tod_ns, REFCLOCK_DAY_NS);

    // The offsets in force within a day and a half of the system clock: every local day that can hold the nearest instant.
    int32_t offsets[7];
    int n = 0;
    int32_t lowest = INT32_MAX, highest = INT32_MIN;
    for (int k = -3; k <= 3; k++) {
        int32_t o = refclock_zone_offset(zone, floor_div(system_ns + k * half_day_ns, ns_per_s));
        bool seen = false;
        for (int i = 0; i < n; i++)
            seen = seen || offsets[i] == o;
        if (!seen)
            offsets[n++] = o;
        lowest = o < lowest ? o : lowest;
        highest = o > highest ? o : highest;
    }
    // The nearest day puts a time that exists within half a day of local time, so within half a day plus the zone's change of
    // offset in UTC. Farther candidates are other days' instances of a local time that does not exist today.
    const int64_t reach_ns = half_day_ns + (int64_t)(highest - lowest) * ns_per_s;

    bool found = false;
    int64_t best = 0;
    for (int i = 0; i < n; i++) {
        int64_t o_ns = (int64_t)offsets[i] * ns_per_s;
        int64_t local_midnight = floor_div(system_ns + o_ns, REFCLOCK_DAY_NS) * REFCLOCK_DAY_NS;
        for (int d = -1; d <= 1; d++) {
            int64_t candidate = local_midnight + d * REFCLOCK_DAY_NS + tod - o_ns;
            if (refclock_zone_offset(zone, floor_div(candidate, ns_per_s)) != offsets[i])
                continue; // that local time does not read this offset: not a time that exists with it
            int64_t dist = candidate > system_ns ? candidate - system_ns : system_ns - candidate;
            int64_t best_dist = best > system_ns ? best - system_ns : system_ns - best;
            if (!found || dist < best_dist || (dist == best_dist && candidate < best)) {
                best = candidate;
                found = true;
            }
        }
    }
    if (!found || (best > system_ns ? best - system_ns : system_ns - best) > reach_ns)
        return -ERANGE;
    *utc_ns = best;
    return 0;
}

int64_t refclock_tolerance_ns(unsigned rate)
{
    return refclock_frame_start_ns(1, rate) / 8;
}

int refclock_in_step(uint32_t prev_word, int64_t prev_mono_ns, uint32_t word, int64_t mono_ns, unsigned rate)
{
    int64_t prev_frame, frame;
    if (refclock_label_frame(prev_word, rate, &prev_frame) != 0 || refclock_label_frame(word, rate, &frame) != 0)
        return REFCLOCK_BAD_LABEL;
    if ((prev_frame + 1) % refclock_frames_per_day(rate) != frame)
        return REFCLOCK_JUMP;
    int64_t off = mono_ns - prev_mono_ns - refclock_frame_start_ns(1, rate);
    return (off < 0 ? -off : off) > refclock_tolerance_ns(rate) ? REFCLOCK_IRREGULAR : REFCLOCK_AGREE;
}

int refclock_agree(const uint32_t words[3], const int64_t mono_ns[3], unsigned rate)
{
    int v = refclock_in_step(words[0], mono_ns[0], words[1], mono_ns[1], rate);
    if (v == REFCLOCK_AGREE)
        v = refclock_in_step(words[1], mono_ns[1], words[2], mono_ns[2], rate);
    if (v != REFCLOCK_AGREE)
        return v;
    int64_t off = mono_ns[2] - mono_ns[0] - refclock_frame_start_ns(2, rate);
    return (off < 0 ? -off : off) > refclock_tolerance_ns(rate) ? REFCLOCK_IRREGULAR : REFCLOCK_AGREE;
}

void refclock_sample_fill(refclock_sample *sample, int64_t time_us, int64_t offset_ns)
{
    memset(sample, 0, sizeof *sample);
    sample->tv.tv_sec = (time_t)floor_div(time_us, 1000000);
    sample->tv.tv_usec = (suseconds_t)floor_mod(time_us, 1000000);
    sample->offset = (double)offset_ns / 1e9;
    sample->magic = REFCLOCK_SOCK_MAGIC;
}

// ---- the refclock ----

namespace {

// Reasons logged once per refclock, as bits beside the per-rate bits (1u << LTC_RATE_*) of refused rates.
const unsigned logged_no_drop_frame = 1u << 8;   // 29.97 without drop-frame counting
const unsigned logged_drop_frame_30 = 1u << 9;   // drop-frame flag on 30 fps
const unsigned logged_dst_gap = 1u << 10;        // a label inside a daylight-saving gap (reset by the next sample)

const unsigned known_rates = (1u << LTC_RATE_24) | (1u << LTC_RATE_25) | (1u << LTC_RATE_29_97) | (1u << LTC_RATE_30);

} // namespace

struct refclock {
    int fd;
    struct sockaddr_un addr;
    socklen_t addr_len;
    refclock_zone *zone;
    int64_t offset_ns;
    unsigned rates;
    // The newest frames since the last break, oldest first, with the rate each was taken at.
    int held;
    uint32_t words[3];
    int64_t mono_ns[3];
    unsigned frame_rate[3];
    // The previous frame's word whatever happened to it, for learning the rate from labels.
    bool have_prev;
    uint32_t prev_word;
    unsigned learnt_rate; // LTC_RATE_* or REFCLOCK_RATE_30_COUNT learnt from the labels; LTC_RATE_UNKNOWN until then
    bool sending;         // the three newest frames agreed at the last event
    bool ever_sent;
    int send_errno;       // -1 before the first send, 0 after a send that worked, else the errno of the last failure
    unsigned logged;
};

namespace {

void forget_frames(refclock *rc)
{
    rc->held = 0;
}

void remember_frame(refclock *rc, uint32_t word, int64_t mono_ns, unsigned rate)
{
    if (rc->held == 3) {
        for (int i = 0; i < 2; i++) {
            rc->words[i] = rc->words[i + 1];
            rc->mono_ns[i] = rc->mono_ns[i + 1];
            rc->frame_rate[i] = rc->frame_rate[i + 1];
        }
        rc->held = 2;
    }
    rc->words[rc->held] = word;
    rc->mono_ns[rc->held] = mono_ns;
    rc->frame_rate[rc->held] = rate;
    rc->held++;
}

// The rate a frame is read at: the publisher's facts when it gives a rate, else what the labels have shown so far.
// LTC_RATE_UNKNOWN when neither tells; *drop_frame is the frame's drop-frame flag when the facts give it.
unsigned frame_rate_of(refclock *rc, const ltc_event *event, bool *drop_frame_known, bool *drop_frame)
{
    bool facts = (event->reserved[1] & LTC_FACTS_PRESENT) != 0;
    *drop_frame_known = facts;
    *drop_frame = facts && (event->reserved[1] & LTC_FACTS_DROP_FRAME) != 0;
    if (facts && event->reserved[0] != LTC_RATE_UNKNOWN)
        return event->reserved[0];
    if (rc->learnt_rate == REFCLOCK_RATE_30_COUNT && facts)
        return *drop_frame ? LTC_RATE_29_97 : LTC_RATE_30;
    return rc->learnt_rate == REFCLOCK_RATE_30_COUNT ? LTC_RATE_UNKNOWN : rc->learnt_rate;
}

void learn_rate(refclock *rc, uint32_t word)
{
    if (rc->have_prev) {
        unsigned shown = refclock_rate_from_labels(rc->prev_word, word);
        // A second of 30 frames keeps a rate already told apart (30 or 29.97) and otherwise says "30 or 29.97".
        if (shown != LTC_RATE_UNKNOWN &&
            !(shown == REFCLOCK_RATE_30_COUNT && (rc->learnt_rate == LTC_RATE_30 || rc->learnt_rate == LTC_RATE_29_97)))
            rc->learnt_rate = shown;
    }
    rc->prev_word = word;
    rc->have_prev = true;
}

// Logs, once per refclock, why frames at this rate give no samples. false when the rate is refused.
bool rate_usable(refclock *rc, unsigned rate, bool drop_frame_known, bool drop_frame)
{
    if (rate == LTC_RATE_29_97 && drop_frame_known && !drop_frame) {
        if (!(rc->logged & logged_no_drop_frame))
            log_print(1, "refclock: 29.97 fps timecode without drop-frame counting does not follow the time of day; "
                         "no samples for it");
        rc->logged |= logged_no_drop_frame;
        return false;
    }
    if (rate == LTC_RATE_30 && drop_frame) {
        if (!(rc->logged & logged_drop_frame_30))
            log_print(1, "refclock: 30 fps timecode with the drop-frame flag set is inconsistent; no samples for it");
        rc->logged |= logged_drop_frame_30;
        return false;
    }
    if (rc->rates & (1u << rate))
        return true;
    if (!(rc->logged & (1u << rate))) {
        if (rate == LTC_RATE_29_97)
            log_print(1, "refclock: 29.97 fps drop-frame timecode is not real time (its labels gain 3.6 ms an hour on the "
                         "clock); no samples for it unless --chrony-rates names 29.97");
        else
            log_print(1, "refclock: %s fps timecode is not among the trusted rates (--chrony-rates); no samples for it",
                      refclock_rate_name(rate));
    }
    rc->logged |= 1u << rate;
    return false;
}

void send_sample(refclock *rc, const refclock_sample *sample)
{
    ssize_t n = sendto(rc->fd, sample, sizeof *sample, MSG_DONTWAIT | MSG_NOSIGNAL, (const struct sockaddr *)&rc->addr,
                       rc->addr_len);
    int err = n == (ssize_t)sizeof *sample ? 0 : n < 0 ? errno : EMSGSIZE;
    if (err == rc->send_errno)
        return;
    if (err == 0)
        log_print(1, "refclock: chrony takes samples at %s", rc->addr.sun_path);
    else if (err == ENOENT || err == ECONNREFUSED)
        log_print(1, "refclock: chrony is not listening at %s (sendto: %s); samples are dropped until it is",
                  rc->addr.sun_path, strerror(err));
    else if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)
        log_print(1, "refclock: chrony's socket %s is full (sendto: %s); samples are dropped until it takes them again",
                  rc->addr.sun_path, strerror(err));
    else
        log_print(1, "refclock: sendto %s failed (%s); samples are dropped until it works", rc->addr.sun_path, strerror(err));
    rc->send_errno = err;
}

void log_break(const refclock *rc, int verdict, uint32_t word, int64_t mono_ns, unsigned rate)
{
    uint32_t prev = rc->words[rc->held - 1];
    if (verdict == REFCLOCK_IRREGULAR)
        log_print(1, "refclock: frames arrive irregularly (%.8X came %.3f ms after %.8X, %.3f ms expected); samples pause "
                     "until three consecutive frames agree",
                  word, (double)(mono_ns - rc->mono_ns[rc->held - 1]) / 1e6, prev,
                  (double)refclock_frame_start_ns(1, rate) / 1e6);
    else
        log_print(1, "refclock: timecode jumped from %.8X to %.8X; samples pause until three consecutive frames agree", prev,
                  word);
}

} // namespace

int refclock_create(refclock **out, const refclock_settings *settings)
{
    if (!out)
        return -EINVAL;
    *out = nullptr;
    if (!settings) {
        log_print(1, "refclock: no settings");
        return -EINVAL;
    }
    const char *path = settings->sock_path;
    if (!path || !path[0]) {
        log_print(1, "refclock: no socket path for chrony's SOCK reference clock");
        return -EINVAL;
    }
    struct sockaddr_un addr;
    if (path[0] != '/' || strlen(path) >= sizeof addr.sun_path) {
        log_print(1, "refclock: socket path \"%s\" must be absolute and at most %d characters", path,
                  (int)sizeof addr.sun_path - 1);
        return -EINVAL;
    }
    if (!isfinite(settings->offset_s) || fabs(settings->offset_s) > (double)s_per_day) {
        log_print(1, "refclock: offset %g s is not a number of seconds within one day", settings->offset_s);
        return -EINVAL;
    }
    if (settings->rates == 0 || (settings->rates & ~known_rates) != 0) {
        log_print(1, "refclock: trusted rates 0x%X name no known rate or an unknown one", settings->rates);
        return -EINVAL;
    }

    refclock_zone *zone = nullptr;
    int r = refclock_zone_load(&zone, settings->zone);
    if (r < 0)
        return r;
    auto *rc = (refclock *)calloc(1, sizeof(refclock));
    if (!rc) {
        refclock_zone_destroy(&zone);
        return -ENOMEM;
    }
    rc->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (rc->fd < 0) {
        r = -errno;
        log_print(1, "refclock: socket(AF_UNIX, SOCK_DGRAM) failed (%s)", strerror(-r));
        refclock_zone_destroy(&zone);
        free(rc);
        return r;
    }
    memset(&rc->addr, 0, sizeof rc->addr);
    rc->addr.sun_family = AF_UNIX;
    memcpy(rc->addr.sun_path, path, strlen(path) + 1);
    rc->addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1);
    rc->zone = zone;
    rc->offset_ns = llround(settings->offset_s * 1e9);
    rc->rates = settings->rates;
    rc->send_errno = -1;

    char rates[32] = "";
    for (unsigned rate = LTC_RATE_24; rate <= LTC_RATE_30; rate++)
        if (rc->rates & (1u << rate))
            snprintf(rates + strlen(rates), sizeof rates - strlen(rates), "%s%s", rates[0] ? "," : "", refclock_rate_name(rate));
    log_print(0, "refclock: samples for chrony go to %s: LTC time of day in %s, offset %+.6f s, trusted rates %s", path,
              settings->zone, settings->offset_s, rates);
    *out = rc;
    return 0;
}

void refclock_event(refclock *rc, const ltc_event *event)
{
    if (!rc || !event || event->time_us <= 0)
        return;
    learn_rate(rc, event->timecode);
    bool drop_frame_known, drop_frame;
    unsigned rate = frame_rate_of(rc, event, &drop_frame_known, &drop_frame);
    if (rate == LTC_RATE_UNKNOWN || rate > LTC_RATE_30) {
        // Not yet told: keep nothing, the labels teach the rate within a second (a minute for 30 against 29.97).
        forget_frames(rc);
        rc->sending = false;
        return;
    }
    if (!rate_usable(rc, rate, drop_frame_known, drop_frame)) {
        forget_frames(rc);
        rc->sending = false;
        return;
    }

    // A break between the newest frame held and this one: a jump is logged once per loss of agreement.
    if (rc->held > 0) {
        int verdict = rc->frame_rate[rc->held - 1] != rate
                          ? REFCLOCK_JUMP
                          : refclock_in_step(rc->words[rc->held - 1], rc->mono_ns[rc->held - 1], event->timecode,
                                             event->mono_ns, rate);
        if (verdict != REFCLOCK_AGREE) {
            if (rc->sending)
                log_break(rc, verdict, event->timecode, event->mono_ns, rate);
            rc->sending = false;
            forget_frames(rc);
            // A new source may run at another rate: what the labels taught is learnt again from its labels.
            if (verdict == REFCLOCK_JUMP)
                rc->learnt_rate = LTC_RATE_UNKNOWN;
        }
    }
    int64_t frame;
    if (refclock_label_frame(event->timecode, rate, &frame) != 0) {
        forget_frames(rc);
        rc->sending = false;
        return;
    }
    remember_frame(rc, event->timecode, event->mono_ns, rate);
    if (rc->held < 3 || refclock_agree(rc->words, rc->mono_ns, rate) != REFCLOCK_AGREE)
        return;

    // The time of day when this frame's last bit arrived: its label plus one frame, plus the fixed offset.
    int64_t tod = refclock_frame_start_ns(frame + 1, rate) + rc->offset_ns;
    int64_t system_ns = event->time_us * 1000;
    int64_t true_ns;
    if (refclock_place_day(tod, system_ns, rc->zone, &true_ns) != 0) {
        if (!(rc->logged & logged_dst_gap))
            log_print(1, "refclock: %.8X names a local time that does not exist that day (a daylight-saving gap); no "
                         "samples for such labels",
                      event->timecode);
        rc->logged |= logged_dst_gap;
        rc->sending = false;
        return;
    }
    rc->logged &= ~logged_dst_gap;
    if (!rc->sending)
        log_print(1, "refclock: three consecutive frames agree at %.8X (%s fps); samples %s", event->timecode,
                  refclock_rate_name(rate), rc->ever_sent ? "resume" : "start");
    rc->sending = true;
    rc->ever_sent = true;

    refclock_sample sample;
    refclock_sample_fill(&sample, event->time_us, true_ns - system_ns);
    send_sample(rc, &sample);
}

void refclock_offline(refclock *rc)
{
    if (!rc)
        return;
    forget_frames(rc);
    rc->sending = false;
    rc->have_prev = false;
    rc->learnt_rate = LTC_RATE_UNKNOWN;
}

int refclock_destroy(refclock **handle)
{
    if (!handle)
        return -EINVAL;
    refclock *rc = *handle;
    *handle = nullptr;
    if (!rc)
        return 0;
    close(rc->fd);
    refclock_zone_destroy(&rc->zone);
    free(rc);
    return 0;
}
