// A list of a well-formed GIF file's blocks, for a writer that keeps some
// of them as they are: each extension's bytes with the number of images
// before it, and each image's descriptor and data. Only a file whose every
// block ends within it, with nothing between blocks and a trailer at the
// end of its blocks, is listed.
#ifndef QV3GIF_BLOCK_LIST_H
#define QV3GIF_BLOCK_LIST_H

#include <cstddef>
#include <cstdint>

#include "growing_array.h"

struct ListedExtension {
    uint8_t label;
    const uint8_t *bytes; // from the introducer to the terminator, both in
    size_t length;
    uint32_t imagesBefore;
};

struct ListedImage {
    uint16_t left, top, width, height;
    bool interlaced;
    const uint8_t *data; // the minimum code size byte to the terminator, both in
    size_t dataLength;
};

struct GifBlockList {
    bool gif89a = false;
    uint16_t screenWidth = 0, screenHeight = 0;
    uint8_t aspect = 0;
    GrowingArray<ListedExtension> extensions;
    GrowingArray<ListedImage> images;
};

enum class Listed { Whole, NotWhole, NoMemory };
// NotWhole for a file that is not well formed as above (the list is then
// partial).
Listed ListGifBlocks(const uint8_t *bytes, size_t length, GifBlockList &list);

#endif
