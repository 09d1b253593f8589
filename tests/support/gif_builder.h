// Builds GIF byte streams for tests, block by block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct GifBuilder {
    Bytes bytes;

    GifBuilder &Raw(std::initializer_list<uint8_t> data);
    GifBuilder &Raw(const Bytes &data);
    GifBuilder &Header(const char *signature = "GIF89a");
    // Screen descriptor; a global table of 2^((packed & 7) + 1) entries
    // follows when bit 7 of `packed` is set, filled with `colors` (then gray).
    GifBuilder &Screen(uint16_t width, uint16_t height, uint8_t packed, const Bytes &colors = {});
    GifBuilder &Descriptor(uint16_t width, uint16_t height, uint8_t packed, uint16_t left = 0,
                           uint16_t top = 0, const Bytes &colors = {});
    // Image data: minimum code size, `data` cut into sub-blocks of at most
    // `blockSize` bytes, and a terminator.
    GifBuilder &ImageData(uint8_t minCodeSize, const Bytes &data, int blockSize = 255);
    // A descriptor and image data encoding `pixels` with minimum code size
    // `minCodeSize`.
    GifBuilder &Image(uint16_t width, uint16_t height, uint8_t packed, const Bytes &pixels,
                      uint8_t minCodeSize, const Bytes &localColors = {});
    GifBuilder &Extension(uint8_t label, const std::vector<Bytes> &subBlocks);
    GifBuilder &Trailer();
};

// Packs codes least significant bit first, each of its given width.
struct CodePacker {
    Bytes bytes;
    uint32_t bits = 0;
    int count = 0;
    void Put(uint32_t code, int width);
    Bytes Finish();
};

// An LZW code stream for `pixels`: clear, codes, end; the dictionary is
// cleared when full.
Bytes EncodeLzw(const Bytes &pixels, int minCodeSize);
