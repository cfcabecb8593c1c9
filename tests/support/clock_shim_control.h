/* The control file of the clock shim (clock_shim.cpp): the offset of the shimmed system clock at a moment of
 * CLOCK_MONOTONIC_RAW and its change per nanosecond from then on. The writer makes seq odd while it writes. */
#ifndef AMBREL_CLOCK_SHIM_CONTROL_H
#define AMBREL_CLOCK_SHIM_CONTROL_H

#include <cstdint>

struct clock_shim_control {
    uint32_t seq;
    uint32_t pad;
    int64_t offset_ns;
    int64_t since_raw_ns;
    double slew;
};

#endif
