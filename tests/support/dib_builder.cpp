/*
 * Packs one-byte pixel indices into a DIB laid out as header, color table and bottom-up rows in
 * one movable block. The block is locked only while it is filled, and its handle is returned
 * unlocked.
 */
#include "dib_builder.h"
#include "qv3com.h"

#include <cstring>

HGLOBAL MakeDib(int width, int height, int bits, const Bytes &pixels,
                const std::vector<std::array<uint8_t, 3>> &colors) {
    const size_t stride = DibRowBytes(bits, width);
    const size_t size = 40 + 4 * colors.size() + stride * size_t(height);
    // The zero fill is needed: rows of 1 and 4 bits are built with |=, and the row padding and
    // each color's fourth byte are not written below.
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header = {};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bits);
    header.biSizeImage = static_cast<uint32_t>(stride * height);
    // 0 stands for a full table, such as 256 colors at 8 bits.
    header.biClrUsed = colors.size() == (1u << bits) ? 0 : static_cast<uint32_t>(colors.size());
    std::memcpy(bytes, &header, 40);
    for (size_t i = 0; i < colors.size(); ++i) {
        bytes[40 + 4 * i] = colors[i][2];
        bytes[40 + 4 * i + 1] = colors[i][1];
        bytes[40 + 4 * i + 2] = colors[i][0];
    }
    uint8_t *rows = bytes + 40 + 4 * colors.size();
    for (int y = 0; y < height; ++y) {
        uint8_t *row = rows + size_t(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint8_t p = pixels[size_t(y) * width + x];
            if (bits == 8)
                row[x] = p;
            else if (bits == 4)
                row[x / 2] |= static_cast<uint8_t>((p & 15) << (x % 2 ? 0 : 4));
            else
                row[x / 8] |= static_cast<uint8_t>((p & 1) << (7 - x % 8));
        }
    }
    GlobalUnlock(dib);
    return dib;
}
