/*
 * Copies a packed DIB out of its global memory block, so that the result outlives the lock. The
 * header gives the number of colors, which gives where the rows start; the rows are then turned
 * top first and widened to one byte per pixel.
 */
#include "dib_view.h"
#include "qv3com.h"

#include <cstring>

DibView ViewDib(HGLOBAL dib) {
    DibView view;
    const size_t size = GlobalSize(dib);
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr || size < sizeof(BITMAPINFOHEADER)) return view;
    view.raw.assign(bytes, bytes + size);
    std::memcpy(&view.header, bytes, sizeof view.header);
    const BITMAPINFOHEADER &h = view.header;
    // biClrUsed 0 means a full table: at 4 bits that is 16 entries, so the rows begin at 40 + 64 =
    // 104.
    uint32_t entries = h.biClrUsed ? h.biClrUsed : 1u << h.biBitCount;
    view.colors.resize(entries);
    std::memcpy(view.colors.data(), bytes + 40, 4 * entries);
    view.pixels = RowIndices(bytes + 40 + 4 * entries, h.biWidth, h.biHeight, h.biBitCount);
    GlobalUnlock(dib);
    return view;
}

// Depths other than 8 and 4 are read as 1 bit, highest bit first: x = 10 is bit 5 of byte 1.
std::vector<uint8_t> RowIndices(const uint8_t *rows, int width, int height, int bitCount) {
    const size_t stride =
        DibRowBytes(static_cast<uint32_t>(bitCount), static_cast<uint32_t>(width));
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = rows + size_t(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * width + x] = bitCount == 8   ? row[x]
                                            : bitCount == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                            : (row[x / 8] >> (7 - x % 8)) & 1;
    }
    return pixels;
}
