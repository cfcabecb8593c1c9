/* Timecode labels: the arithmetic of SMPTE timecode words (0xHHMMSSFF, eight BCD digits) at the four frame rates, drop-frame
 * counting included.
 *
 * The one place of the system that knows how labels count: BCD digits, which words are labels at a rate (and why not), the
 * frame of the day a label names and the label of a frame, frames per day, the instant a frame starts, adding frames, rate
 * codes with their names and fractions, what two consecutive labels show about their rate, and the text form of a word.
 * Every function is pure and owns nothing, so any thread may call any of them. Depends on no other module.
 *
 * Rates are the codes of timecode_rates.h. 29.97 (TIMECODE_RATE_29_97) counts drop-frame: 30 labels a second, frames 00 and
 * 01 skipped at the start of every minute except minutes 00, 10, 20, 30, 40 and 50, so that a day holds 2589408 frames of
 * 1001/30000 s. 23.976 and 29.97ndf count 24 and 30 labels a second without skipping, each frame 1001/1000 as long as at 24
 * and 30, so that their label day lasts 86486.4 s.
 */
#ifndef AMBREL_TIMECODE_H
#define AMBREL_TIMECODE_H

#include <stddef.h>
#include <stdint.h>

#include "timecode_rates.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What two consecutive labels show when a second of 30 labels ends at an ordinary second: 30 or 29.97, not yet told apart.
 * Not a rate; only timecode_rate_from_labels gives it. */
#define TIMECODE_RATE_30_COUNT 0x10u

/* Nanoseconds in a day. */
#define TIMECODE_DAY_NS (86400LL * 1000000000LL)

/* The four fields of a word, each its two BCD digits. */
typedef struct timecode_fields {
    int hours, minutes, seconds, frames;
} timecode_fields;

/* ---- BCD ---- */

/* Splits word into its four two-digit fields, whatever their range. 0; -EINVAL for a digit above 9 or a null out (out is then
 * untouched). */
int timecode_split(uint32_t word, timecode_fields *out);

/* The BCD word of four fields, each 0 to 99 (other values are taken modulo 100). */
uint32_t timecode_pack(int hours, int minutes, int seconds, int frames);

/* ---- rates ---- */

/* Labels a second at rate: 24, 25 or 30 (29.97 counts 30); 0 for another code. */
int timecode_labels_per_second(unsigned rate);

/* The frame rate as num / den frames a second: 24/1, 25/1, 30000/1001 or 30/1. 0; -EINVAL for another code or a null
 * pointer (num and den are then untouched). */
int timecode_rate_fraction(unsigned rate, int *num, int *den);

/* The rate that counts labels_per_second labels (24, 25 or 30) with drop-frame counting when drop_frame is not 0 (only 30:
 * TIMECODE_RATE_29_97); TIMECODE_RATE_UNKNOWN for any other pair. */
unsigned timecode_rate_of(int labels_per_second, int drop_frame);

/* The rate a source counting labels at rate runs at, told by its measured speed against that rate's nominal frame rate
 * (ppm): 24 and 23.976 (TIMECODE_RATE_23_976), 30 and 29.97 without drop-frame counting (TIMECODE_RATE_29_97_NDF), one
 * 1000/1001 of the other (-999 ppm), are told apart when the speed lies within 300 ppm of either; rate itself for a speed
 * further from both, and for every other rate (25 and drop-frame 29.97 have no twin). */
unsigned timecode_rate_from_speed(unsigned rate, double speed_ppm);

/* Name of a rate for people: "24", "25", "29.97", "30", "23.976", "29.97ndf" (29.97 frames a second counted without
 * drop-frame); "unknown" for another code. Never null. */
const char *timecode_rate_name(unsigned rate);

/* The rate whose name (as timecode_rate_name gives it) is the first length characters of text; TIMECODE_RATE_UNKNOWN for any
 * other text or a null one. */
unsigned timecode_rate_from_name(const char *text, size_t length);

/* ---- labels ---- */

/* Null when word is a label at rate; otherwise why it is not, in words: "a digit is not a decimal digit", "hours run from 00
 * to 23", "minutes run from 00 to 59", "seconds run from 00 to 59", "frames run from 00 to 23 at 24 fps" (and likewise at 25,
 * and "frames run from 00 to 29 at 30 and 29.97 fps"), "drop-frame counting skips frames 00 and 01 at the start of every minute
 * except each tenth", or "the frame rate is unknown". */
const char *timecode_problem(uint32_t word, unsigned rate);

/* Frames one day holds at rate: 2073600, 2160000, 2589408 (29.97) or 2592000; 0 for another code. */
int64_t timecode_frames_per_day(unsigned rate);

/* The frame of the day that word labels at rate, 00:00:00:00 being frame 0. 0; -EBADMSG for a word that is not a label at
 * rate (timecode_problem says why); -EINVAL for another rate code or a null frame. */
int timecode_frame_of_day(uint32_t word, unsigned rate, int64_t *frame);

/* The label of frame number frame of the day at rate, the number taken modulo the day's frames (so -1 is the last frame of the
 * day). 0; -EINVAL for another rate code or a null word. */
int timecode_label_of_frame(int64_t frame, unsigned rate, uint32_t *word);

/* Adds frames (negative: subtracts) to the label word at rate, wrapping at 24 hours. 0 with *out set; -EBADMSG for a word that
 * is not a label at rate; -EINVAL for another rate code or a null out. */
int timecode_add(uint32_t word, int64_t frames, unsigned rate, uint32_t *out);

/* ---- instants ---- */

/* Nanoseconds from midnight to the start of frame number frame at rate (frame * den / num seconds, rounded to the nearest
 * nanosecond, halves up), for any frame number a day's arithmetic needs (up to some hundred days either way); 0 for another
 * rate code. timecode_frame_start_ns(1, rate) is the length of one frame. */
int64_t timecode_frame_start_ns(int64_t frame, unsigned rate);

/* The frame under way ns nanoseconds after midnight at rate: the last frame whose timecode_frame_start_ns is at or before ns
 * (ns may pass the day's end or lie before midnight; the number is not wrapped). 0 for another rate code. */
int64_t timecode_frame_at_ns(int64_t ns, unsigned rate);

/* What a pair of consecutive labels shows about their rate: TIMECODE_RATE_24 or TIMECODE_RATE_25 when a second ends after
 * frame 23 or 24; at a minute not divisible by ten, TIMECODE_RATE_30 when the minute starts at frame 00 after 29 and
 * TIMECODE_RATE_29_97 when it starts at frame 02; TIMECODE_RATE_30_COUNT for any other second that ends after frame 29;
 * TIMECODE_RATE_UNKNOWN when the pair shows nothing (no second boundary between them, or words that do not follow each
 * other, or that are no labels at 30 labels a second). */
unsigned timecode_rate_from_labels(uint32_t prev, uint32_t cur);

/* ---- text ---- */

/* Writes word as "HH:MM:SS:FF", or "HH:MM:SS;FF" when drop_frame is not 0, into buf (at least 12 bytes): the eight digits as
 * they stand, so that a damaged digit shows as A to F. The number of characters written (11); -EINVAL for a null or short
 * buffer. */
int timecode_format(uint32_t word, int drop_frame, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
