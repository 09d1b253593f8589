// Image data whose strings may stand for near ones: the LZW stream of a
// frame's indices where a pixel may be given another index of a color
// near its own, when that lets the string being matched go on.
#ifndef QV3GIF_LOSSY_LZW_H
#define QV3GIF_LOSSY_LZW_H

#include "growing_array.h"

#include <cstddef>
#include <cstdint>

// What may stand for what: a pixel's index may be replaced by another of
// the palette (`colors` RGB triples; indices past it are black) whose
// color lies within `tolerance` of its own (the distance of red, green
// and blue, squared and added, at most tolerance squared); the transparent
// index (-1: none) stands only for itself.
struct NearColors {
    const uint8_t *palette;
    uint32_t colors;
    int32_t transparent;
    uint32_t tolerance;
    // What shows under each pixel (RGBA, one a pixel, in the indices'
    // order), or null: where it is opaque and within the tolerance of the
    // pixel's color, the transparent index may stand for the pixel too.
    const uint8_t *under;
};

// Appends the image data of `count` indices (rows top first, each below
// 2^minCodeSize, minCodeSize 2 to 8): the minimum code size byte, the
// codes in sub-blocks of up to 255 bytes, the terminator. Each pixel
// takes its own index unless the dictionary holds the string matched so
// far followed by a near one and not by its own: then the nearest of
// those. The index each pixel took goes to `taken` (count bytes). False,
// `out` as it was, without the memory.
bool AppendLossyImageData(GrowingArray<uint8_t> &out, const uint8_t *indices, size_t count,
                          uint8_t minCodeSize, const NearColors &nearby, uint8_t *taken);

#endif
