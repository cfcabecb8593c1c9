/* Frame-rate codes of timecode labels: the numbers that event records carry in their facts (LTC_RATE_* of ltc_events.h) and
 * the decoder reports (LTC_FPS_* of ltc_decoder.h). Part of the timecode module (timecode.h); this header holds only the codes,
 * so that the client library's installed headers can name them without the module's functions.
 */
#ifndef AMBREL_TIMECODE_RATES_H
#define AMBREL_TIMECODE_RATES_H

#define TIMECODE_RATE_UNKNOWN 0
#define TIMECODE_RATE_24 1
#define TIMECODE_RATE_25 2
#define TIMECODE_RATE_29_97 3 /* 30000/1001 frames a second, drop-frame counting */
#define TIMECODE_RATE_30 4
#define TIMECODE_RATE_23_976 5    /* 24000/1001 frames a second, 24 labels a second */
#define TIMECODE_RATE_29_97_NDF 6 /* 30000/1001 frames a second, 30 labels a second without drop-frame counting */

#endif
