// The part of the screen that a frame changes, made a frame: the smallest
// rectangle outside which the screen before and after it agree, and its
// pixels whole or with what shows the same made transparent, whichever
// leaves fewer runs of one color, which is what LZW's bytes follow.
#include "frames.h"

#include <algorithm>
#include <cstring>

namespace frames {
namespace {

// Row `y` of a region's `width` pixels; a null screen is transparent.
void RowOf(const uint8_t *screen, size_t stride, uint32_t y, uint32_t left, uint32_t width,
           uint8_t *into) {
    if (screen == nullptr)
        std::memset(into, 0, size_t(width) * 4);
    else
        std::memcpy(into, screen + y * stride + size_t(left) * 4, size_t(width) * 4);
}

// Runs of one color along a row of `w` pixels, all transparent pixels one
// color.
uint64_t RowRuns(const uint8_t *row, uint32_t w) {
    uint64_t runs = 0;
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t *pixel = row + 4 * x;
        const bool same =
            x > 0 && (pixel[3] == 0 && pixel[-1] == 0   ? true
                      : pixel[3] != 0 && pixel[-1] != 0 ? std::memcmp(pixel, pixel - 4, 3) == 0
                                                        : false);
        runs += same ? 0 : 1;
    }
    return runs;
}

} // namespace

bool Difference(const uint8_t *before, size_t beforeStride, const uint8_t *after,
                size_t afterStride, uint32_t width, uint32_t height, const Reduction &how,
                unsigned flags, uint8_t *indices, Palette &palette, Change &change) {
    change = {0, 0, width, height};
    Buffer<uint8_t> row;
    if (!row.Allocate(size_t(width) * 4)) return false;
    if (flags & kFindPart) {
        uint32_t left = width, top = height, right = 0, bottom = 0;
        for (uint32_t y = 0; y < height; ++y) {
            RowOf(before, beforeStride, y, 0, width, row.data());
            const uint8_t *line = after + y * afterStride;
            if (std::memcmp(row.data(), line, size_t(width) * 4) == 0) continue;
            uint32_t first = 0, last = width;
            while (std::memcmp(&row[4 * first], line + 4 * first, 4) == 0) ++first;
            while (std::memcmp(&row[4 * (last - 1)], line + 4 * (last - 1), 4) == 0) --last;
            left = std::min(left, first);
            right = std::max(right, last);
            top = std::min(top, y);
            bottom = y + 1;
        }
        if (right <= left) {
            change = {};
            return true;
        }
        change = {left, top, right - left, bottom - top};
    }
    const uint32_t w = change.width, h = change.height;
    // The part whole, and with what shows the same as before transparent.
    Buffer<uint8_t> whole, sparse;
    if (!whole.Allocate(size_t(w) * h * 4)) return false;
    for (uint32_t y = 0; y < h; ++y)
        RowOf(after, afterStride, change.top + y, change.left, w, &whole[size_t(y) * w * 4]);
    if (flags & kOpaque) {
        Made made;
        return PaletteOrReduced(whole.data(), w, h, how, indices, palette, made);
    }
    if (!sparse.Allocate(size_t(w) * h * 4)) return false;
    uint64_t wholeRuns = 0, sparseRuns = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *shown = &whole[size_t(y) * w * 4];
        uint8_t *into = &sparse[size_t(y) * w * 4];
        std::memcpy(into, shown, size_t(w) * 4);
        RowOf(before, beforeStride, change.top + y, change.left, w, row.data());
        for (uint32_t x = 0; x < w; ++x)
            if (std::memcmp(into + 4 * x, &row[4 * x], 4) == 0) into[4 * x + 3] = 0;
        wholeRuns += RowRuns(shown, w);
        sparseRuns += RowRuns(into, w);
    }
    const auto exactly = [&](const Buffer<uint8_t> &part) {
        return ExactPalette(part.data(), size_t(w) * 4, w, h, indices, palette) == Exact::Made &&
               palette.colors <= how.colors;
    };
    // The whole part where it leaves no more runs and its colors fit, else
    // the sparse one where its colors fit, else the whole reduced.
    if (wholeRuns <= sparseRuns && exactly(whole)) return true;
    if (exactly(sparse)) return true;
    Made made;
    return PaletteOrReduced(whole.data(), w, h, how, indices, palette, made);
}

} // namespace frames
