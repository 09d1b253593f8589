// A GIF file's blocks as spans of its bytes, for an edit that writes the
// blocks it changes and copies every other byte as it stands.
#ifndef QV3GIF_BLOCK_MAP_H
#define QV3GIF_BLOCK_MAP_H

#include "growing_array.h"

#include <cstddef>
#include <cstdint>

struct GifReadContext;

enum class GifBlockKind : uint8_t {
    Control,   // a graphic control extension
    Looping,   // an application extension NETSCAPE2.0 or ANIMEXTS1.0
    Comment,   // a comment extension
    Extension, // any other extension
    Image,     // an image descriptor, its local table and its image data
};

// One block: `bytes` from `at` up to the next block, the stray bytes
// before it (which the walk passes over) included; its introducer lies at
// `introducer`.
struct GifBlock {
    uint32_t at, bytes;
    uint32_t introducer;
    GifBlockKind kind;
};

// The header, logical screen and global table (headBytes from the file's
// first byte), the blocks in file order, and the trailer at trailerAt
// (what follows it is the rest of the file).
struct GifBlockMap {
    uint32_t headBytes = 0;
    uint32_t trailerAt = 0;
    uint32_t images = 0;
    GrowingArray<GifBlock> blocks;
};

// Maps the caller's bytes, read in place, as every walk of the module
// reads them: a GifWalkEnd (read.h). GifWalkComplete only for a file that
// reaches its trailer; GifWalkUnreadable also without memory for the map.
int32_t MapGifBlocks(GifReadContext &gifRead, const uint8_t *bytes, size_t length,
                     GifBlockMap &map);

#endif
