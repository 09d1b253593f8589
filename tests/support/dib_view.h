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
