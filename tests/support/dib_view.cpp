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
    uint32_t entries = h.biClrUsed ? h.biClrUsed : 1u << h.biBitCount;
    view.colors.resize(entries);
    std::memcpy(view.colors.data(), bytes + 40, 4 * entries);
    const uint8_t *bits = bytes + 40 + 4 * entries;
    const uint32_t stride = static_cast<uint32_t>(DibRowBytes(h.biBitCount, h.biWidth));
    view.pixels.resize(size_t(h.biWidth) * h.biHeight);
    for (int32_t y = 0; y < h.biHeight; ++y) {
        const uint8_t *row = bits + size_t(h.biHeight - 1 - y) * stride;
        for (int32_t x = 0; x < h.biWidth; ++x) {
            uint8_t v = h.biBitCount == 8   ? row[x]
                        : h.biBitCount == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                            : (row[x / 8] >> (7 - x % 8)) & 1;
            view.pixels[size_t(y) * h.biWidth + x] = v;
        }
    }
    GlobalUnlock(dib);
    return view;
}
