/* Compiles the decoder's public header as C11 and reports the layout the C compiler sees. */
#include "ltc_decoder.h"

#include <stddef.h>

size_t decoder_layout_c_value(int which);

size_t decoder_layout_c_value(int which)
{
    switch (which) {
    case 0: return sizeof(ltc_decoder);
    case 1: return offsetof(ltc_decoder, sample_pos);
    case 2: return offsetof(ltc_decoder, frame_bits);
    case 3: return offsetof(ltc_decoder, report);
    case 4: return sizeof(ltc_frame_info);
    case 5: return offsetof(ltc_frame_info, start_pos);
    case 6: return offsetof(ltc_frame_info, end_edge);
    case 7: return offsetof(ltc_frame_info, samples_per_bit);
    default: return 0;
    }
}
