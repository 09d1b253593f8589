// Fuzz target of the encoder: any bytes make a small palette DIB (size,
// depth, interlacing and pixels from the input; pixels of index 0 as often
// as the input likes), which the writer encodes; its image data must be,
// byte for byte, what the plain reference encoder writes for the same
// pixels.
#include "code_reader.h"
#include "qv3gif.h"
#include "reference_encoder.h"
#include "write.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string OutputPath() {
    const char *folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/qv3gif-fuzz-encode-" +
           std::to_string(getpid()) + ".gif";
}

Bytes ReadWhole(const std::string &path) {
    Bytes bytes;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + got);
        std::fclose(file);
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const std::string path = OutputPath();
    const int bits = (int[]){1, 4, 8}[data[0] % 3];
    const int width = 1 + data[1] % 128, height = 1 + data[2] % 96;
    const bool interlaced = data[3] & 1;
    // The rest of the input, repeated, gives the pixels: with few distinct
    // bytes the dictionary fills and clears; a mask keeps them in range.
    const int mask = (1 << bits) - 1;
    const int spread = data[3] >> 1; // 0: any index, else at most spread + 1 of them
    data += 4;
    size -= 4;
    Bytes pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const int value = size ? data[i % size] : 0;
        pixels[i] = uint8_t((spread ? value % (spread + 1) : value) & mask);
    }

    const size_t stride = DibRowBytes(bits, width);
    const int colors = 1 << bits;
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 4 * colors + stride * height);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header = {};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bits);
    std::memcpy(bytes, &header, sizeof header);
    uint8_t *rows = bytes + 40 + 4 * colors;
    for (int y = 0; y < height; ++y) {
        uint8_t *row = rows + size_t(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint8_t p = pixels[size_t(y) * width + x];
            if (bits == 8)
                row[x] = p;
            else if (bits == 4)
                row[x / 2] |= uint8_t(p << (x % 2 ? 0 : 4));
            else
                row[x / 8] |= uint8_t(p << (7 - x % 8));
        }
    }
    GlobalUnlock(dib);

    GifSaveParams params = {path.c_str(), dib, interlaced, 0, 0, 0, 0,
                            WriteSingle,  0,   nullptr,    0, 1};
    if (WriteGifImage(params) != 1) std::abort();
    GlobalFree(dib);
    auto [sizes, joined] = FirstImageData(ReadWhole(path));
    Bytes blocks;
    for (size_t i = 0, at = 0; i < sizes.size(); at += sizes[i], ++i) {
        blocks.push_back(uint8_t(sizes[i]));
        blocks.insert(blocks.end(), joined.begin() + at, joined.begin() + at + sizes[i]);
    }
    const ReferenceStream expected =
        ReferenceEncode(pixels, width, height, bits, interlaced, 0, uint32_t(height));
    if (blocks != expected.subBlocks) std::abort();
    return 0;
}
