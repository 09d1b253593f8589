// The blocks an edit writes anew into a file whose other bytes it copies:
// a graphic control, a looping extension, a comment. Each is appended to
// `out`; false, `out` as it was, without the memory.
#ifndef QV3GIF_EDIT_BLOCKS_H
#define QV3GIF_EDIT_BLOCKS_H

#include "growing_array.h"

#include <cstddef>
#include <cstdint>

// A graphic control with this delay, disposal (0 to 7) and transparent
// index (-1: none). `original` (its 8 bytes, or null) gives the bits it
// keeps: the user input flag and the reserved ones.
bool AppendGraphicControl(GrowingArray<uint8_t> &out, uint16_t delay, uint8_t disposal,
                          int32_t transparent, const uint8_t *original);

// NETSCAPE2.0 with `loopCount` (0: for ever).
bool AppendLoopingExtension(GrowingArray<uint8_t> &out, uint16_t loopCount);

// A comment of `length` bytes, in sub-blocks of up to 255 (none for an
// empty one).
bool AppendComment(GrowingArray<uint8_t> &out, const uint8_t *text, size_t length);

#endif
