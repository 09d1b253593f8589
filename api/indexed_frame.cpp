// An indexed frame of the host's (Qv3GifFrame) as the writer takes it.
#include "indexed_frame.h"

#include <cstring>

// Vets a host's indexed frame and lays out an accepted one as a movable global block: header,
// color table, then pixel rows. The DIB builder repeats none of the checks, so a frame must pass
// them first: its bit depth and pixel packing rely on the color limit and on indices below it.
bool IndexedFrameTaken(const Qv3GifFrame &frame, uint32_t screenWidth, uint32_t screenHeight) {
    if (frame.indices == nullptr || frame.palette == nullptr || frame.colors < 1 ||
        frame.colors > 256 || frame.width == 0 || frame.height == 0 || frame.disposal > 7 ||
        frame.interlaced > 1 || frame.transparent < -1 ||
        frame.transparent >= static_cast<int32_t>(frame.colors))
        return false;
    const uint32_t right = uint32_t{frame.left} + frame.width;
    const uint32_t bottom = uint32_t{frame.top} + frame.height;
    // Left 65000 with width 600 ends at 65600 and is refused.
    if (right > 65535 || bottom > 65535) return false;
    if (screenWidth != 0 && (right > screenWidth || bottom > screenHeight)) return false;
    const size_t pixels = size_t{frame.width} * frame.height;
    uint8_t most = 0;
    for (size_t i = 0; i < pixels; ++i) most = frame.indices[i] > most ? frame.indices[i] : most;
    return most < frame.colors;
}

HGLOBAL IndexedFrameDib(const Qv3GifFrame &frame) {
    // Five colors take 4 bits, though the table still holds only five entries.
    const uint16_t bits = frame.colors <= 2 ? 1 : frame.colors <= 16 ? 4 : 8;
    const uint64_t stride = DibRowBytes(bits, frame.width);
    const size_t bytes = sizeof(BITMAPINFOHEADER) + 4 * size_t{frame.colors} +
                         static_cast<size_t>(stride) * frame.height;
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE, bytes);
    auto *block = dib != nullptr ? static_cast<uint8_t *>(GlobalLock(dib)) : nullptr;
    if (block == nullptr) {
        if (dib != nullptr) GlobalFree(dib);
        return nullptr;
    }
    // The packing below ORs pixels into place, so the rows must start at zero; row padding and the
    // reserved color bytes stay zero too.
    std::memset(block, 0, bytes);
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = frame.width;
    header.biHeight = frame.height;
    header.biPlanes = 1;
    header.biBitCount = bits;
    // A zero here would mean a full table of 2^bits entries, and readers would look for the rows
    // too far on.
    header.biClrUsed = frame.colors;
    std::memcpy(block, &header, sizeof header);
    auto *colors = reinterpret_cast<RGBQUAD *>(block + sizeof header);
    for (uint32_t i = 0; i < frame.colors; ++i) {
        colors[i].rgbRed = frame.palette[3 * i];
        colors[i].rgbGreen = frame.palette[3 * i + 1];
        colors[i].rgbBlue = frame.palette[3 * i + 2];
    }
    uint8_t *const rows = block + sizeof header + 4 * size_t{frame.colors};
    for (uint32_t row = 0; row < frame.height; ++row) {
        const uint8_t *from = frame.indices + size_t{row} * frame.width;
        // With height 3, row 0 lands two strides in and row 2 at the start.
        uint8_t *to = rows + static_cast<size_t>(stride) * (frame.height - 1 - row);
        if (bits == 8) {
            std::memcpy(to, from, frame.width);
        } else {
            const uint32_t perByte = 8 / bits;
            // The leftmost pixel takes the high bits: at 4 bits the shifts are 4, 0; at 1 bit they
            // run 7 down to 0.
            for (uint32_t x = 0; x < frame.width; ++x)
                to[x / perByte] |=
                    static_cast<uint8_t>(from[x] << (8 - bits - bits * (x % perByte)));
        }
    }
    GlobalUnlock(dib);
    return dib;
}
