// Images of at most 256 colors made from pixels of any kind, as palette
// DIBs: what the PNG and BMP readers give the module.
#include "tool.h"

#include <algorithm>
#include <cstring>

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

} // namespace

bool PaletteFromRgba(const uint8_t *rgba, uint32_t width, uint32_t height, PaletteImage &image,
                     ImageTransparency &transparency, std::string &error) {
    const size_t count = size_t(width) * height;
    image.width = width;
    image.height = height;
    image.indices.assign(count, 0);
    image.colors.clear();
    transparency.present = false;
    ColorEntries seen;
    bool anyTransparent = false;
    uint32_t lastColor = ~0u; // a run of one color asks the table once
    int lastEntry = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *p = rgba + 4 * i;
        if (p[3] != 0xFF && p[3] != 0) {
            error = "the image has partly transparent pixels, which GIF cannot keep";
            return false;
        }
        if (p[3] == 0) {
            anyTransparent = true;
            continue;
        }
        const uint32_t color = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        if (color != lastColor) {
            lastEntry = seen.Entry(color);
            lastColor = color;
            if (lastEntry < 0) {
                // Too many colors; partial alpha, if any, is the reason given.
                for (size_t j = i; j < count; ++j)
                    if (rgba[4 * j + 3] != 0xFF && rgba[4 * j + 3] != 0) {
                        error = "the image has partly transparent pixels, which GIF cannot keep";
                        return false;
                    }
                break;
            }
            if (size_t(lastEntry) == image.colors.size())
                image.colors.push_back({p[0], p[1], p[2]});
        }
        image.indices[i] = uint8_t(lastEntry);
    }
    if (seen.Count() + (anyTransparent ? 1 : 0) > 256) {
        error = "the image has more than 256 colors (with the transparent entry, if any), and GIF "
                "has 256 at most: reduce them first, for example with pngquant 256 or "
                "ImageMagick's -colors 256";
        return false;
    }
    if (anyTransparent) {
        // One entry of a color that no opaque pixel has.
        uint32_t unused = 0;
        while (seen.Has(unused)) ++unused;
        const uint8_t entry = uint8_t(image.colors.size());
        image.colors.push_back({uint8_t(unused >> 16), uint8_t(unused >> 8), uint8_t(unused)});
        for (size_t i = 0; i < count; ++i)
            if (rgba[4 * i + 3] == 0) image.indices[i] = entry;
        transparency = {true, uint8_t(unused >> 16), uint8_t(unused >> 8), uint8_t(unused)};
    }
    if (image.colors.empty()) image.colors.push_back({0, 0, 0});
    return true;
}

int ReductionOption(std::string_view name, const std::string_view *value, ColorReduction &how,
                    std::string &error) {
    int32_t number = 0;
    if (name == "--colors") {
        if (value == nullptr || !ParseInt32(*value, number) || number < 2 || number > 256)
            error = "--colors takes the most colors of the palette, 2 to 256";
        how.colors = uint32_t(number);
    } else if (name == "--dither") {
        if (value != nullptr && *value == "none")
            how.dither = ColorReduction::DitherNone;
        else if (value != nullptr && *value == "floyd-steinberg")
            how.dither = ColorReduction::DitherFloydSteinberg;
        else
            error = "--dither takes none or floyd-steinberg";
    } else if (name == "--alpha-threshold") {
        if (value == nullptr || !ParseInt32(*value, number) || number < 0 || number > 256)
            error = "--alpha-threshold takes the alpha, 0 to 256, below which a pixel is "
                    "transparent";
        how.alphaThreshold = uint32_t(number);
    } else {
        return 0;
    }
    return error.empty() ? 1 : -1;
}

bool PaletteOrReduced(const uint8_t *rgba, uint32_t width, uint32_t height, ColorReduction &how,
                      PaletteImage &image, ImageTransparency &transparency, std::string &error) {
    if (PaletteFromRgba(rgba, width, height, image, transparency, error) &&
        image.colors.size() <= how.colors)
        return true;
    const bool partial = error.find("partly transparent") != std::string::npos;
    error.clear();
    ReduceColors(rgba, width, height, how, image, transparency);
    how.said = partial ? "partly transparent pixels: those of alpha below " +
                             std::to_string(how.alphaThreshold) +
                             " made transparent, the rest opaque (--alpha-threshold N)"
                       : "more than " + std::to_string(how.colors) + " colors: reduced to " +
                             std::to_string(image.colors.size()) +
                             (how.dither == ColorReduction::DitherNone
                                  ? ""
                                  : ", dithered (Floyd-Steinberg; --dither none for none)");
    return true;
}

uint8_t *NewPaletteDib(HGLOBAL &dib, uint32_t width, uint32_t height, uint32_t bits,
                       const std::vector<std::array<uint8_t, 3>> &colors, std::string &error) {
    const size_t stride = DibRowBytes(bits, width);
    dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 4 * colors.size() + stride * height);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) {
        if (dib != nullptr) GlobalFree(dib);
        dib = nullptr;
        error = "out of memory";
        return nullptr;
    }
    BITMAPINFOHEADER header = {};
    header.biSize = 40;
    header.biWidth = int32_t(width);
    header.biHeight = int32_t(height);
    header.biPlanes = 1;
    header.biBitCount = uint16_t(bits);
    header.biSizeImage = uint32_t(stride * height);
    header.biClrUsed = colors.size() == (size_t{1} << bits) ? 0 : uint32_t(colors.size());
    std::memcpy(bytes, &header, 40);
    for (size_t i = 0; i < colors.size(); ++i) {
        bytes[40 + 4 * i] = colors[i][2];
        bytes[41 + 4 * i] = colors[i][1];
        bytes[42 + 4 * i] = colors[i][0];
    }
    return bytes + 40 + 4 * colors.size();
}

HGLOBAL DibOfIndices(const uint8_t *indices, uint32_t width, uint32_t height,
                     const std::vector<std::array<uint8_t, 3>> &colors, std::string &error) {
    const size_t count = size_t(width) * height;
    uint8_t highest = 0;
    for (size_t i = 0; i < count; ++i) highest = std::max(highest, indices[i]);
    const size_t entries = std::max(colors.size(), size_t{highest} + 1);
    const uint32_t bits = entries <= 2 ? 1 : entries <= 16 ? 4 : 8;
    HGLOBAL dib = nullptr;
    uint8_t *rows = NewPaletteDib(dib, width, height, bits, colors, error);
    if (rows == nullptr) return nullptr;
    const size_t stride = DibRowBytes(bits, width);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *out = rows + size_t(height - 1 - y) * stride; // the rows are zeros
        const uint8_t *in = indices + size_t(y) * width;
        if (bits == 8) {
            std::memcpy(out, in, width);
        } else if (bits == 4) {
            for (uint32_t x = 0; x < width; ++x) out[x / 2] |= uint8_t(in[x] << (x % 2 ? 0 : 4));
        } else {
            for (uint32_t x = 0; x < width; ++x) out[x / 8] |= uint8_t(in[x] << (7 - x % 8));
        }
    }
    GlobalUnlock(dib);
    return dib;
}

HGLOBAL DibFromPaletteImage(const PaletteImage &image, std::string &error) {
    return DibOfIndices(image.indices.data(), image.width, image.height, image.colors, error);
}

int32_t PaletteIndexOf(HGLOBAL dib, int32_t red, int32_t green, int32_t blue) {
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) return -1;
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    const uint32_t colors = header.biBitCount <= 8 ? DibNumColors(&header) : 0;
    int32_t index = -1;
    for (uint32_t i = 0; i < colors && index < 0; ++i) {
        const uint8_t *entry = bytes + 40 + 4 * i; // blue, green, red
        if (entry[2] == red && entry[1] == green && entry[0] == blue)
            index = static_cast<int32_t>(i);
    }
    GlobalUnlock(dib);
    return index;
}

std::string PixelLimitText(uint64_t pixels, uint64_t limit) {
    return std::to_string(pixels) + " pixels, more than the limit of " + std::to_string(limit) +
           " (--max-pixels N changes it; 0: no limit)";
}
