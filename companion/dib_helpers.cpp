// Descriptions of packed DIBs.
#include "qv3com.h"

#include <cstring>

extern "C" {

// Derives sizes from a DIB's header alone, without checking that the pixels are present. An 8-bit
// header with biClrUsed 0 has 256 colors, a 24-bit one 0.
uint32_t WINAPI DibNumColors(const BITMAPINFOHEADER *header) {
    if (header == nullptr) return 0;
    if (header->biClrUsed != 0) return header->biClrUsed;
    if (header->biBitCount >= 1 && header->biBitCount <= 8) return 1u << header->biBitCount;
    return 0;
}

ImageInfo WINAPI GetImageKind(HGLOBAL dib) {
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    if (GlobalSize(dib) < sizeof(BITMAPINFOHEADER)) return info;
    const auto *header = static_cast<const BITMAPINFOHEADER *>(GlobalLock(dib));
    if (header == nullptr) return info;
    info.bitsPerPixel = static_cast<int16_t>(header->biBitCount);
    info.width = header->biWidth;
    info.height = header->biHeight;
    const int64_t rowBytes =
        header->biWidth < 0
            ? -1
            : static_cast<int64_t>(DibRowBytes(header->biBitCount, uint64_t(header->biWidth)));
    // A negative height marks a top-down DIB; 64 bits let even INT32_MIN be negated.
    int64_t rows =
        header->biHeight < 0 ? -static_cast<int64_t>(header->biHeight) : header->biHeight;
    if (rowBytes >= 0 && rowBytes <= INT32_MAX) {
        info.rowBytes = static_cast<int32_t>(rowBytes);
        // 24 bits, width 10 and height -5 give 32-byte rows and 160 bytes; a larger product than
        // fits leaves 0.
        if (rows * rowBytes <= UINT32_MAX) info.imageBytes = static_cast<uint32_t>(rows * rowBytes);
    }
    GlobalUnlock(dib);
    return info;
}

} // extern "C"
