/* Compiles the channel's public headers (events, health record) as C11 and reports the layout the C compiler sees. */
#include "ltc_events.h"
#include "ltc_health.h"

#include <stddef.h>

/* Each assert stops the C build when the C compiler lays out the shared segment or health record
   at another size or offset than the ones written here. */
_Static_assert(sizeof(ltc_events) == 3160, "segment size seen from C");
_Static_assert(offsetof(ltc_events, cond) == 3112, "condition offset seen from C");
_Static_assert(sizeof(ltc_health) == 696, "health record size seen from C");

/* Declared ahead of its definition so the non-static function has a prototype; other code can ask
   for one value by index. */
size_t layout_c_value(int which);

size_t layout_c_value(int which)
{
    /* Indexes 0 to 11 each give one size or offset as the C compiler computes it; any other index
       returns 0. */
    switch (which) {
    case 0: return sizeof(ltc_event);
    case 1: return offsetof(ltc_event, timecode);
    case 2: return offsetof(ltc_event, reserved);
    case 3: return offsetof(ltc_event, mono_ns);
    case 4: return sizeof(ltc_events);
    case 5: return offsetof(ltc_events, mutex);
    case 6: return offsetof(ltc_events, cond);
    case 7: return sizeof(ltc_health);
    case 8: return offsetof(ltc_health, level_peak_dbfs);
    case 9: return offsetof(ltc_health, chrony_samples);
    case 10: return offsetof(ltc_health, user_bits_newest);
    case 11: return sizeof(ltc_health_user_bits);
    default: return 0;
    }
}
