// Images of at most 256 colors made from RGBA pixels exactly, and the
// choice between that and a reduction.
#include "frames.h"

#include <cstring>

namespace frames {
namespace {

// The colors of an image as they are met, each with its entry: at most 257
// (one more than a palette holds, to tell that there are too many), in an
// open-addressing table of four times as many places.
class ColorEntries {
  public:
    // The entry of `rgb`, a new one if it is new; -1 once there are 257.
    int Entry(uint32_t rgb) {
        const uint32_t key = rgb | kUsed;
        uint32_t place = (rgb * 0x9E3779B1u) >> (32 - kPlaceBits);
        while (keys_[place] != 0 && keys_[place] != key) place = (place + 1) & (kPlaces - 1);
        if (keys_[place] == 0) {
            if (count_ == 257) return -1;
            keys_[place] = key;
            entries_[place] = uint16_t(count_++);
        }
        return entries_[place];
    }
    bool Has(uint32_t rgb) const {
        uint32_t place = (rgb * 0x9E3779B1u) >> (32 - kPlaceBits);
        while (keys_[place] != 0) {
            if (keys_[place] == (rgb | kUsed)) return true;
            place = (place + 1) & (kPlaces - 1);
        }
        return false;
    }
    uint32_t Count() const { return count_; }

  private:
    static constexpr uint32_t kUsed = 1u << 24, kPlaceBits = 10, kPlaces = 1u << kPlaceBits;
    uint32_t keys_[kPlaces] = {};
    uint16_t entries_[kPlaces] = {};
    uint32_t count_ = 0;
};

bool PartialAt(const uint8_t *pixel) {
    return pixel[3] != 0xFF && pixel[3] != 0;
}

} // namespace

Exact ExactPalette(const uint8_t *rgba, size_t stride, uint32_t width, uint32_t height,
                   uint8_t *indices, Palette &palette) {
    palette.colors = 0;
    palette.transparent = -1;
    ColorEntries seen;
    bool anyTransparent = false, tooMany = false;
    uint32_t lastColor = ~0u; // a run of one color asks the table once
    int lastEntry = 0;
    for (uint32_t y = 0; y < height && !tooMany; ++y) {
        const uint8_t *row = rgba + y * stride;
        uint8_t *out = indices + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *p = row + 4 * x;
            out[x] = 0;
            if (PartialAt(p)) return Exact::PartialAlpha;
            if (p[3] == 0) {
                anyTransparent = true;
                continue;
            }
            const uint32_t color = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            if (color != lastColor) {
                lastEntry = seen.Entry(color);
                lastColor = color;
                if (lastEntry < 0) {
                    tooMany = true;
                    break;
                }
                if (uint32_t(lastEntry) == palette.colors) {
                    std::memcpy(palette.rgb[palette.colors], p, 3);
                    ++palette.colors;
                }
            }
            out[x] = uint8_t(lastEntry);
        }
    }
    if (tooMany) {
        // Partial alpha, if any, is the reason given.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (PartialAt(rgba + y * stride + 4 * x)) return Exact::PartialAlpha;
        return Exact::TooManyColors;
    }
    if (seen.Count() + (anyTransparent ? 1 : 0) > 256) return Exact::TooManyColors;
    if (anyTransparent) {
        // One entry of a color that no opaque pixel has.
        uint32_t unused = 0;
        while (seen.Has(unused)) ++unused;
        const uint8_t entry = uint8_t(palette.colors++);
        palette.rgb[entry][0] = uint8_t(unused >> 16);
        palette.rgb[entry][1] = uint8_t(unused >> 8);
        palette.rgb[entry][2] = uint8_t(unused);
        palette.transparent = entry;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (rgba[y * stride + 4 * x + 3] == 0) indices[size_t(y) * width + x] = entry;
    }
    if (palette.colors == 0) {
        std::memset(palette.rgb[0], 0, 3);
        palette.colors = 1;
    }
    return Exact::Made;
}

bool PaletteOrReduced(const uint8_t *rgba, uint32_t width, uint32_t height, const Reduction &how,
                      uint8_t *indices, Palette &palette, Made &made) {
    const Exact exact = ExactPalette(rgba, size_t(width) * 4, width, height, indices, palette);
    made = Made::Exact;
    if (exact == Exact::Made && palette.colors <= how.colors) return true;
    made = exact == Exact::PartialAlpha ? Made::ReducedAlpha : Made::ReducedColors;
    return ReduceColors(rgba, width, height, how, indices, palette);
}

} // namespace frames
