// Images of at most 256 colors made from pixels of any kind, as palette
// DIBs: what the PNG and BMP readers give the module.
#include "tool.h"

#include <algorithm>
#include <cstring>

// The module is told only whether to dither: DitherNone becomes 0, any other choice 1.
Qv3GifReduction ReductionOf(const ColorReduction &how) {
    return {how.colors, how.dither == ColorReduction::DitherNone ? 0u : 1u, how.alphaThreshold};
}

// The palette is packed red, green, blue, three bytes an entry. Transparency is handed on as a
// color, not an index, so a transparentEntry of 0 or more must lie inside the palette; a negative
// one means none.
void TakePalette(PaletteImage &image, uint32_t width, uint32_t height, const uint8_t *indices,
                 const uint8_t *palette, uint32_t colors, int32_t transparentEntry,
                 ImageTransparency &transparency) {
    image.width = width;
    image.height = height;
    image.indices.assign(indices, indices + size_t(width) * height);
    image.colors.resize(colors);
    for (uint32_t i = 0; i < colors; ++i)
        image.colors[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    transparency = {};
    if (transparentEntry >= 0) {
        const uint8_t *entry = palette + 3 * transparentEntry;
        transparency = {true, entry[0], entry[1], entry[2]};
    }
}

// Sets how.said only where the pixels had to be changed; with an exact palette it is left as it
// was, which ReadPngFile relies on to tell whether something still has to be said.
bool PaletteOrReduced(const uint8_t *rgba, uint32_t width, uint32_t height, ColorReduction &how,
                      PaletteImage &image, ImageTransparency &transparency, std::string &error) {
    std::vector<uint8_t> indices(size_t(width) * height);
    uint8_t palette[768];
    uint32_t colors = 0, made = 0;
    int32_t transparent = -1;
    const Qv3GifReduction reduction = ReductionOf(how);
    if (Qv3GifReduceRgba(rgba, width, height, &reduction, indices.data(), palette, &colors,
                         &transparent, &made) != Qv3GifFailureNone) {
        error = "out of memory";
        return false;
    }
    TakePalette(image, width, height, indices.data(), palette, colors, transparent, transparency);
    if (made == Qv3GifPaletteExact) return true;
    // Names both the colors asked for and the colors made, since a reduction may end with fewer
    // entries than its limit.
    how.said = made == Qv3GifPaletteReducedAlpha
                   ? "partly transparent pixels: those of alpha below " +
                         std::to_string(how.alphaThreshold) +
                         " made transparent, the rest opaque (--alpha-threshold N)"
                   : "more than " + std::to_string(how.colors) + " colors: reduced to " +
                         std::to_string(image.colors.size()) +
                         (how.dither == ColorReduction::DitherNone
                              ? ""
                              : ", dithered (Floyd-Steinberg; --dither none for none)");
    return true;
}

// On success the DIB is still locked and the result points at its first stored row, the bottom
// one: the caller fills the rows and then unlocks. On failure dib is null and there is nothing to
// free.
uint8_t *NewPaletteDib(HGLOBAL &dib, uint32_t width, uint32_t height, uint32_t bits,
                       const std::vector<std::array<uint8_t, 3>> &colors, std::string &error) {
    const size_t stride = DibRowBytes(bits, width);
    // Header, four bytes a color, then the rows, with no gaps. A 10 by 10 image of 16 colors at 4
    // bits has 5 bytes a row, padded to 8: 40 + 64 + 80 = 184 bytes. The zero fill also sets each
    // color's fourth byte and the row padding.
    dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 4 * colors.size() + stride * height);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) {
        // A null pointer can mean that the allocation failed or only the lock; in the second case
        // the block still has to be freed.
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
    // In a DIB header 0 stands for the full palette of the depth: 16 colors at 4 bits store 0, 3
    // colors store 3.
    header.biClrUsed = colors.size() == (size_t{1} << bits) ? 0 : uint32_t(colors.size());
    std::memcpy(bytes, &header, 40);
    for (size_t i = 0; i < colors.size(); ++i) {
        bytes[40 + 4 * i] = colors[i][2];
        bytes[41 + 4 * i] = colors[i][1];
        bytes[42 + 4 * i] = colors[i][0];
    }
    return bytes + 40 + 4 * colors.size();
}

// The caller owns the returned handle, which is unlocked.
HGLOBAL DibOfIndices(const uint8_t *indices, uint32_t width, uint32_t height,
                     const std::vector<std::array<uint8_t, 3>> &colors, std::string &error) {
    const size_t count = size_t(width) * height;
    uint8_t highest = 0;
    for (size_t i = 0; i < count; ++i) highest = std::max(highest, indices[i]);
    // The depth must hold the highest index as well as the palette, or an index beyond the palette
    // would spill into its neighbor's bits. Two colors with an index of 5 need 6 entries, hence 4
    // bits, though only two colors are stored.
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
            // The left pixel of a pair takes the high four bits: indices 3 and 10 become 0x3A.
            // Or-ing is right only because the rows start as zeros.
            for (uint32_t x = 0; x < width; ++x) out[x / 2] |= uint8_t(in[x] << (x % 2 ? 0 : 4));
        } else {
            // The leftmost of eight pixels takes the top bit: indices 1, 0, 1 become 0xA0.
            for (uint32_t x = 0; x < width; ++x) out[x / 8] |= uint8_t(in[x] << (7 - x % 8));
        }
    }
    GlobalUnlock(dib);
    return dib;
}

HGLOBAL DibFromPaletteImage(const PaletteImage &image, std::string &error) {
    return DibOfIndices(image.indices.data(), image.width, image.height, image.colors, error);
}

// The reverse of DibOfIndices: one byte a pixel, top row first. A DIB of another depth or with a
// negative height (rows stored top first) is refused, and image is then left untouched.
bool PaletteImageOfDib(HGLOBAL dib, PaletteImage &image) {
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) return false;
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    const uint32_t bits = header.biBitCount, colors = DibNumColors(&header);
    const bool taken = (bits == 1 || bits == 4 || bits == 8) && colors >= 1 && colors <= 256 &&
                       header.biWidth > 0 && header.biHeight > 0;
    if (taken) {
        image.width = uint32_t(header.biWidth);
        image.height = uint32_t(header.biHeight);
        image.colors.resize(colors);
        for (uint32_t i = 0; i < colors; ++i) {
            const uint8_t *entry = bytes + 40 + 4 * i; // blue, green, red
            image.colors[i] = {entry[2], entry[1], entry[0]};
        }
        // DIB rows are bottom first, packed at the DIB's depth.
        const uint8_t *rows = bytes + 40 + 4 * size_t{colors};
        const size_t stride = DibRowBytes(bits, image.width);
        const uint32_t mask = (1u << bits) - 1, perByte = 8 / bits;
        image.indices.resize(size_t(image.width) * image.height);
        for (uint32_t y = 0; y < image.height; ++y) {
            const uint8_t *source = rows + size_t(image.height - 1 - y) * stride;
            uint8_t *into = image.indices.data() + size_t(y) * image.width;
            // The shift brings a pixel's bits to the bottom and the mask drops its neighbors: at 4
            // bits, 0x3A gives 3 with a shift of 4, then 10 with a shift of 0.
            for (uint32_t x = 0; x < image.width; ++x)
                into[x] = bits == 8
                              ? source[x]
                              : uint8_t((source[x / perByte] >> (8 - bits - bits * (x % perByte))) &
                                        mask);
        }
    }
    GlobalUnlock(dib);
    return taken;
}

// Where several entries share the color the first one wins, so a transparent color has to be
// unlike every entry before its own. The result is -1 for no match, for more than 8 bits a pixel
// and for a handle that cannot be locked.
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

// An empty result means that the size is accepted. The sides are checked first, which keeps the
// product below 2^32 and so far from overflowing. With a limit of 500000, 1000 by 600 is refused
// as 600000 pixels; a limit of 0 lets any product pass.
std::string ImageSizeRefusal(uint64_t width, uint64_t height, uint64_t maxPixels) {
    if (width < 1 || width > 65535 || height < 1 || height > 65535)
        return "the image is empty or larger than 65535 pixels on a side";
    if (maxPixels != 0 && width * height > maxPixels)
        return "the image has " + PixelLimitText(width * height, maxPixels);
    return "";
}
