// Reads the pixels and colors out of a packed DIB that a load returned.
#pragma once

#include "qv3kernel.h"

#include <cstdint>
#include <vector>

struct DibView {
    BITMAPINFOHEADER header{};
    std::vector<RGBQUAD> colors;
    std::vector<uint8_t> pixels; // width x height indices, top row first
    std::vector<uint8_t> raw;    // the whole block
};

// Unpacks the DIB behind `dib` (locking and unlocking it).
DibView ViewDib(HGLOBAL dib);
// The indices of a DIB's pixel rows (bottom row first, 1, 4 or 8 bits per
// pixel, rows padded to 4 bytes), top row first.
std::vector<uint8_t> RowIndices(const uint8_t *rows, int width, int height, int bitCount);
