/* Compiles the timecode module's header as C11 and calls through it: the label that follows 00:09:59;29 at 29.97, as text. */
#include "timecode.h"

int timecode_c_next_label_text(char *buf, size_t size);

int timecode_c_next_label_text(char *buf, size_t size)
{
    uint32_t word = 0;
    int64_t frame = 0;
    timecode_fields fields;
    if (timecode_add(0x00095929u, 1, TIMECODE_RATE_29_97, &word) != 0 || timecode_frame_of_day(word, TIMECODE_RATE_29_97, &frame) != 0 ||
        timecode_split(word, &fields) != 0 || timecode_pack(fields.hours, fields.minutes, fields.seconds, fields.frames) != word ||
        timecode_problem(word, TIMECODE_RATE_29_97) != NULL || frame != 17982)
        return -1;
    return timecode_format(word, 1, buf, size);
}
