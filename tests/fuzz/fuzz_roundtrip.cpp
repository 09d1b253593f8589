// Fuzz target of the writing side: any bytes make a small palette DIB
// (size, depth, interlacing, colors and pixels from the input), which is
// written as a GIF file and loaded back. The pixels must come back as they
// went in, and nothing may stay held.
#include "fuzz_limits.h"
#include "qv3gif.h"
#include "read.h"
#include "write.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const std::string path = FuzzOutputPath("fuzz-roundtrip");
    const int bits = (int[]){1, 4, 8}[data[0] % 3];
    const int width = 1 + data[1] % 96, height = 1 + data[2] % 64;
    const bool interlaced = data[3] & 1;
    const int colors = 1 + (data[3] >> 1) % (1 << bits);
    data += 4;
    size -= 4;
    const size_t stride = DibRowBytes(bits, width);
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 4 * colors + stride * height);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header = {};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bits);
    header.biClrUsed = colors == (1 << bits) ? 0 : static_cast<uint32_t>(colors);
    std::memcpy(bytes, &header, sizeof header);
    uint8_t *rows = bytes + 40 + 4 * colors;
    for (size_t i = 0; i < stride * height; ++i) rows[i] = size ? data[i % size] : 0;
    GlobalUnlock(dib);

    const int32_t before = CountGlobalBlocks();
    GifSaveParams params = {path.c_str(), dib, interlaced, 0, 0, 0, 0,
                            WriteSingle,  0,   "fuzz",     0, 1};
    if (WriteGifImage(ModuleWriteContext(), params) != 1) std::abort();
    HGLOBAL back = LoadGifFrame(ModuleReadContext(), path.c_str(), 0, 1);
    if (back == nullptr) std::abort();
    // The rows' used bits must match; the bits past the last pixel of a row
    // are not part of the image.
    const auto *loaded = static_cast<const uint8_t *>(GlobalLock(back));
    BITMAPINFOHEADER loadedHeader;
    std::memcpy(&loadedHeader, loaded, sizeof loadedHeader);
    if (loadedHeader.biWidth != width || loadedHeader.biHeight != height) std::abort();
    const uint32_t loadedColors =
        loadedHeader.biClrUsed ? loadedHeader.biClrUsed : 1u << loadedHeader.biBitCount;
    const uint8_t *loadedRows = loaded + 40 + 4 * loadedColors;
    const size_t loadedStride = DibRowBytes(loadedHeader.biBitCount, width);
    bytes = static_cast<uint8_t *>(GlobalLock(dib));
    rows = bytes + 40 + 4 * colors;
    auto pixelOf = [](const uint8_t *row, int x, int depth) -> int {
        return depth == 8   ? row[x]
               : depth == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                            : (row[x / 8] >> (7 - x % 8)) & 1;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (pixelOf(rows + y * stride, x, bits) !=
                pixelOf(loadedRows + y * loadedStride, x, loadedHeader.biBitCount))
                std::abort();
    GlobalUnlock(dib);
    GlobalUnlock(back);
    GlobalFree(back);
    GlobalFree(dib);
    if (CountGlobalBlocks() != before - 1) std::abort();
    return 0;
}
