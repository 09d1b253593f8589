// A plain GIF LZW encoder written step by step from the rules this module
// writes by (the compress program's hash table of 5003 slots and its
// probe, the width check, sub-blocks of 254 bytes): the yardstick for the
// fast encoder.
#pragma once

#include "gif_builder.h"

#include <utility>
#include <vector>

struct ReferenceStream {
    Bytes subBlocks;                                    // length bytes and data, no terminator
    std::vector<std::pair<uint32_t, uint32_t>> reports; // (step, total) of each progress report
};

// `pixels`: width x height indices, top row first; rows are read in GIF
// order (interlaced or not). `firstStep`: the progress step before the call.
// With `plainDictionary`, the strings are looked up in a dictionary that
// never loses one (as a plain LZW encoder does), not in the classic table,
// whose entry of "0 0" can be taken over.
ReferenceStream ReferenceEncode(const Bytes &pixels, int width, int height, int bitCount,
                                bool interlaced, uint32_t firstStep, uint32_t total,
                                bool plainDictionary = false);

// Whether the encoder above writes `subBlocks` (length bytes and data, no
// terminator) again for the pixels that the reference decoder reads from
// them as an image of this size, depth and interlacing.
bool ReferenceWritesAgain(const Bytes &subBlocks, int width, int height, int bitCount,
                          bool interlaced);
