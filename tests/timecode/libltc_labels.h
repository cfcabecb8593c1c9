// Timecode counting by libltc, an independent reference for label arithmetic (drop-frame included).
// libltc declares its own ltc_decoder_create, so its header stays inside libltc_labels.cpp.
#ifndef AMBREL_TESTS_LIBLTC_LABELS_H
#define AMBREL_TESTS_LIBLTC_LABELS_H

#include <cstdint>

// The BCD word 0xHHMMSSFF that follows `word` when libltc counts at fps (24, 25 or 30; drop: drop-frame counting at 30),
// by ltc_frame_increment.
uint32_t libltc_next_label(uint32_t word, int fps, bool drop);

// The word that precedes `word` when libltc counts back, by ltc_frame_decrement.
uint32_t libltc_prev_label(uint32_t word, int fps, bool drop);

#endif
