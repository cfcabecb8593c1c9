/* Time zones: the rules that relate a local time of day, as timecode carries it, to UTC. The reference clock for chrony reads
 * the LTC's labels in a zone; the generator writes labels in one.
 *
 * Owns the zone records it makes, each holding the rules of one zone from the system's zone database (tzdata), read and
 * answered by cctz. Zones are named by the operator (--chrony-zone, --zone); this module refuses names that could reach outside the
 * database and zones that count leap seconds, whose clock is not the system's. It never touches the process's TZ
 * environment, so other threads may convert local time meanwhile. Loading logs its refusals; the lookups are pure, so any
 * thread may call them on a zone it holds.
 */
#ifndef AMBREL_ZONE_ZONE_H
#define AMBREL_ZONE_ZONE_H

#include <cstdint>

typedef struct zone_rules zone_rules;

/* Loads the rules of a zone: "UTC" (no file), "localtime" (/etc/localtime, UTC when it is missing, as the C library reads it)
 * or a name under /usr/share/zoneinfo such as "Europe/Berlin". 0; -EINVAL for a null, empty or unsafe name (absolute, "." or
 * "..", an empty component), a zone that cannot be read, a file that is not a zone file, or a zone that counts leap seconds
 * ("right/..."), each logged with the reason (after topic and a colon, such as "refclock: ", unless topic is null); -ENOMEM.
 * On failure *out is null (when out is not null). */
int zone_load(zone_rules **out, const char *name, const char *topic);

/* Seconds east of UTC in force at utc_s (seconds since the epoch). A null zone is UTC: 0. */
int32_t zone_offset(const zone_rules *zone, int64_t utc_s);

/* The instants (UTC seconds since the epoch) at which the zone's clocks read local_s, a local date and time given as the
 * seconds from 1970-01-01 00:00:00 local time: none when it falls into a gap (clocks going forward), two when it happens twice
 * (clocks going back), earlier first, else one. Stores them in utc_s and gives their number, 0 to 2. A null zone is UTC. */
int zone_instants(const zone_rules *zone, int64_t local_s, int64_t utc_s[2]);

/* Clears the handle and frees the zone. 0, also for an empty handle; -EINVAL for a null handle address. */
int zone_destroy(zone_rules **handle);

#endif
