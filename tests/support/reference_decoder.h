// A plain decoder of GIF image data, written step by step from the rules
// of the format as this module reads it: a byte reader, codes taken byte by
// byte, a string stack, rows placed one at a time. Slow, and the yardstick
// for the fast decoder on damaged data.
#pragma once

#include "gif_builder.h"

#include <utility>
#include <vector>

struct ReferenceResult {
    int result;                                         // 1 or 0
    Bytes pixels;                                       // DIB pixel area, bottom row first
    std::vector<std::pair<uint32_t, uint32_t>> reports; // (step, total) of each progress report
};

// `data` holds the bytes from the minimum code size byte to the end of the
// file; the reader then gives one 0 and the end. `cancelAt`: the report
// (counted from 1) at which the user cancels, or 0.
ReferenceResult ReferenceDecode(const Bytes &data, uint16_t width, uint16_t height, int bitCount,
                                bool interlaced, int cancelAt = 0);
