// PNG files, through libpng: packed DIBs written as indexed PNG files, and
// PNG files of any kind read as palette DIBs.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <new>
#include <vector>

namespace {

// libpng reports errors by longjmp; the message is kept for the caller.
void OnPngError(png_structp png, png_const_charp message) {
    auto *error = static_cast<std::string *>(png_get_error_ptr(png));
    if (error != nullptr) *error = message;
    png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void NoFlush(png_structp) {}

// The highest index that a row of `bits` per pixel holds.
uint32_t HighestIndex(const uint8_t *row, uint32_t width, uint32_t bits) {
    uint32_t highest = 0;
    if (bits == 8) {
        for (uint32_t x = 0; x < width; ++x) highest = std::max<uint32_t>(highest, row[x]);
        return highest;
    }
    const uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x)
        highest = std::max(highest,
                           uint32_t(row[x / perByte] >> (8 - bits - bits * (x % perByte))) & mask);
    return highest;
}

// Writes the PNG that `write` sets up, into `out`; false with libpng's
// reason in `error`.
template <typename Write>
bool EncodeWith(std::vector<uint8_t> &out, std::string &error, const Write &write) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, AppendToVector, NoFlush);
    write(png, info);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The PNG of a packed DIB, in memory: indexed at the DIB's depth, its
// colors (as many entries as its highest index needs, the missing ones
// black), its indices, rows top first; the transparent index and the place
// on the screen as tRNS and oFFs.
bool EncodePng(const uint8_t *dib, const PngPlace &place, std::vector<uint8_t> &out,
               std::string &error) {
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib, sizeof header);
    const uint32_t colors = DibNumColors(&header);
    const uint32_t bits = header.biBitCount;
    if ((bits != 1 && bits != 4 && bits != 8) || colors == 0 || colors > 256 ||
        header.biWidth <= 0 || header.biHeight <= 0) {
        error = "only palette images are written as PNG";
        return false;
    }
    const uint32_t width = uint32_t(header.biWidth), height = uint32_t(header.biHeight);
    const size_t stride = DibRowBytes(bits, width);
    const uint8_t *rows = dib + 40 + 4 * colors;
    uint32_t entries = colors;
    for (uint32_t y = 0; y < height && entries < (1u << bits); ++y)
        entries = std::max(entries, HighestIndex(rows + size_t(y) * stride, width, bits) + 1);
    png_color palette[256] = {};
    for (uint32_t i = 0; i < colors; ++i) {
        const uint8_t *entry = dib + 40 + 4 * i; // blue, green, red
        palette[i] = {entry[2], entry[1], entry[0]};
    }
    png_byte alpha[256];
    std::memset(alpha, 0xFF, sizeof alpha);
    const bool transparent = place.transparent >= 0 && place.transparent < int32_t(entries);
    if (transparent) alpha[place.transparent] = 0;
    return EncodeWith(out, error, [&](png_structp png, png_infop info) {
        png_set_IHDR(png, info, width, height, int(bits), PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, palette, int(entries));
        if (transparent) png_set_tRNS(png, info, alpha, place.transparent + 1, nullptr);
        if (place.left != 0 || place.top != 0)
            png_set_oFFs(png, info, place.left, place.top, PNG_OFFSET_PIXEL);
        png_write_info(png, info);
        // DIB rows are bottom first and already packed as PNG packs them
        // (the leftmost pixel in the high bits).
        for (int32_t y = int32_t(height) - 1; y >= 0; --y)
            png_write_row(png, const_cast<png_bytep>(rows + size_t(y) * stride));
    });
}

} // namespace

bool IsPngFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    png_byte head[8] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return got == sizeof head && png_sig_cmp(head, 0, sizeof head) == 0;
}

bool WritePngFile(const std::string &path, HGLOBAL dib, const PngPlace &place, std::string &error) {
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr || GlobalSize(dib) < sizeof(BITMAPINFOHEADER)) {
        if (bytes != nullptr) GlobalUnlock(dib);
        error = "not a packed DIB";
        return false;
    }
    std::vector<uint8_t> encoded;
    const bool ok = EncodePng(bytes, place, encoded, error);
    GlobalUnlock(dib);
    return ok && WriteImageFile(path, nullptr, 0, encoded.data(), encoded.size(), error);
}

namespace {

// The pixels of an RGBA image as indices into one palette of at most 256
// entries (all fully transparent pixels one entry), or false when it needs
// more.
bool IndexRgba(const uint8_t *rgba, size_t pixels, std::vector<uint8_t> &indices,
               std::vector<uint32_t> &palette) {
    constexpr uint32_t kSlots = 1024;
    uint32_t keys[kSlots];
    uint8_t entries[kSlots];
    std::memset(keys, 0, sizeof keys);
    indices.resize(pixels);
    palette.clear();
    uint32_t last = 0, lastEntry = 0;
    bool any = false;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t color;
        std::memcpy(&color, rgba + 4 * i, 4);
        if ((color >> 24) == 0) color = 0; // every transparent pixel alike
        if (any && color == last) {
            indices[i] = uint8_t(lastEntry);
            continue;
        }
        uint32_t slot = (color * 0x9E3779B1u) >> 22;
        while (keys[slot] != 0 && keys[slot] != color + 1) slot = (slot + 1) & (kSlots - 1);
        if (keys[slot] == 0) {
            if (palette.size() == 256) return false;
            keys[slot] = color + 1;
            entries[slot] = uint8_t(palette.size());
            palette.push_back(color);
        }
        indices[i] = entries[slot];
        last = color;
        lastEntry = entries[slot];
        any = true;
    }
    return true;
}

} // namespace

bool WriteRgbaPngFile(const std::string &path, const uint8_t *rgba, uint32_t width, uint32_t height,
                      std::string &error) {
    // Frames as shown are many and large: an indexed PNG where one palette
    // holds every color, rows unfiltered and a fast level of compression,
    // which composed frames (flat areas repeated from frame to frame) lose
    // little by.
    std::vector<uint8_t> indices;
    std::vector<uint32_t> palette;
    const bool indexed = IndexRgba(rgba, size_t(width) * height, indices, palette);
    std::vector<uint8_t> encoded;
    const bool ok = EncodeWith(encoded, error, [&](png_structp png, png_infop info) {
        png_set_IHDR(png, info, width, height, 8,
                     indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (indexed) {
            png_color colors[256];
            png_byte alpha[256];
            int opaqueFrom = 0; // tRNS up to the last entry that is not opaque
            for (size_t i = 0; i < palette.size(); ++i) {
                const uint32_t c = palette[i]; // red, green, blue, alpha in memory order
                colors[i] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
                alpha[i] = uint8_t(c >> 24);
                if (alpha[i] != 0xFF) opaqueFrom = int(i) + 1;
            }
            png_set_PLTE(png, info, colors, int(palette.size()));
            if (opaqueFrom > 0) png_set_tRNS(png, info, alpha, opaqueFrom, nullptr);
        }
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_level(png, 1);
        png_write_info(png, info);
        for (uint32_t y = 0; y < height; ++y)
            png_write_row(png, const_cast<png_bytep>(indexed ? &indices[size_t(y) * width]
                                                             : rgba + size_t(y) * width * 4));
    });
    return ok && WriteImageFile(path, nullptr, 0, encoded.data(), encoded.size(), error);
}

namespace {

// A PNG file as libpng is given it: the signature and the chunks that the
// reading uses (the critical ones and tRNS) as they are; every other chunk
// is passed over unread, whatever length it declares, where libpng would
// take memory for it first (2 GB for a text chunk that declares so, even in
// a file of a few bytes). A chunk that is given declares at most what
// such a chunk holds, or image data, which libpng reads in pieces.
struct ChunkFilter {
    FILE *file = nullptr;
    uint8_t header[8] = {}; // a chunk's length and type, being given
    size_t headerLeft = 0;
    uint64_t left = 8; // bytes of the signature, or of the chunk's data and CRC, to give
};

constexpr uint32_t kMostChunkBytes = 1 << 16; // PLTE holds 768

[[noreturn]] void CutShort(png_structp png, FILE *file) {
    png_error(png, std::ferror(file) ? std::strerror(errno) : "the file is cut short");
}

void ReadChunks(png_structp png, png_bytep data, png_size_t length) {
    auto &filter = *static_cast<ChunkFilter *>(png_get_io_ptr(png));
    while (length > 0) {
        if (filter.headerLeft > 0) {
            const size_t n = std::min(length, filter.headerLeft);
            std::memcpy(data, filter.header + 8 - filter.headerLeft, n);
            filter.headerLeft -= n;
            data += n;
            length -= n;
            continue;
        }
        if (filter.left > 0) {
            const size_t n =
                std::fread(data, 1, size_t(std::min<uint64_t>(length, filter.left)), filter.file);
            if (n == 0) CutShort(png, filter.file);
            filter.left -= n;
            data += n;
            length -= n;
            continue;
        }
        uint8_t header[8];
        if (std::fread(header, 1, 8, filter.file) != 8) CutShort(png, filter.file);
        const uint32_t declared = Big32(header);
        const bool critical = (header[4] & 0x20) == 0;
        const bool imageData = std::memcmp(header + 4, "IDAT", 4) == 0;
        if (!critical && std::memcmp(header + 4, "tRNS", 4) != 0) {
            if (::fseeko(filter.file, off_t(declared) + 4, SEEK_CUR) != 0)
                CutShort(png, filter.file);
            continue;
        }
        if (!imageData && declared > kMostChunkBytes) {
            char message[80]; // copied by the error handler before it jumps
            std::snprintf(message, sizeof message, "its %.4s chunk declares %u bytes",
                          reinterpret_cast<const char *>(header + 4), declared);
            png_error(png, message);
        }
        std::memcpy(filter.header, header, 8);
        filter.headerLeft = 8;
        filter.left = uint64_t(declared) + 4;
    }
}

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE *file = nullptr;
    ChunkFilter chunks;
    uint8_t *indices = nullptr;  // a byte a pixel, rows top first
    uint8_t *image = nullptr;    // an interlaced image's decoded rows
    bool anyTransparent = false; // a pixel of alpha 0 was met
    ~PngRead() {
        png_destroy_read_struct(&png, &info, nullptr);
        if (file != nullptr) std::fclose(file);
        std::free(indices);
        std::free(image);
    }
};

// The distinct colors of an image as its rows come, at the samples' own
// precision (a 16-bit color is its 16-bit value), up to 256 and one more.
class ColorCounter {
  public:
    static constexpr uint32_t kMost = 256;
    // The entry of `color`, a new one where it was not met; -1 once there
    // would be more than kMost.
    int Entry(uint64_t color) {
        uint32_t slot = uint32_t((color * 0x9E3779B97F4A7C15ull) >> 54); // 1024 slots
        for (;; slot = (slot + 1) & (kSlots - 1)) {
            if (keys_[slot] == color + 1) return entries_[slot];
            if (keys_[slot] != 0) continue;
            if (colors_.size() == kMost) return -1;
            keys_[slot] = color + 1;
            entries_[slot] = uint8_t(colors_.size());
            colors_.push_back(color);
            return entries_[slot];
        }
    }
    const std::vector<uint64_t> &Colors() const { return colors_; }

  private:
    static constexpr uint32_t kSlots = 1024;
    uint64_t keys_[kSlots] = {};
    uint8_t entries_[kSlots] = {};
    std::vector<uint64_t> colors_;
};

const char *const kTooManyColors =
    "the image has more than 256 colors (with the transparent entry), and GIF has 256 at most: "
    "reduce them first, for example with pngquant 256 or ImageMagick's -colors 256";

uint8_t To8Bits(uint32_t sample, int depth) {
    return depth == 16 ? uint8_t((sample * 255u + 32767u) / 65535u) : uint8_t(sample);
}

// Maps one decoded row of RGBA samples (8 or 16 bits each, 16-bit ones big
// endian) to palette entries; pixels of alpha 0 go to `transparentEntry`,
// marked 256 until the end. False with the reason in `error`.
bool MapRow(const uint8_t *row, uint32_t width, int depth, ColorCounter &counter, uint16_t *entries,
            bool &anyTransparent, std::string &error) {
    const uint32_t opaque = depth == 16 ? 0xFFFF : 0xFF;
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t sample[4];
        for (int c = 0; c < 4; ++c)
            sample[c] = depth == 16 ? uint32_t(row[8 * x + 2 * c]) << 8 | row[8 * x + 2 * c + 1]
                                    : row[4 * x + c];
        if (sample[3] == 0) {
            anyTransparent = true;
            entries[x] = 256;
            continue;
        }
        if (sample[3] != opaque) {
            error = "the image has partly transparent pixels, which GIF cannot keep";
            return false;
        }
        const int entry =
            counter.Entry(uint64_t(sample[0]) << 32 | uint64_t(sample[1]) << 16 | sample[2]);
        if (entry < 0 || counter.Colors().size() + (anyTransparent ? 1 : 0) > ColorCounter::kMost) {
            error = kTooManyColors;
            return false;
        }
        entries[x] = uint16_t(entry);
    }
    return true;
}

// The palette of a palette PNG as it is; one fully transparent entry
// becomes the transparent color. Null with the reason in `error`.
HGLOBAL IndexedDib(const PngRead &read, uint32_t width, uint32_t height,
                   PngTransparency &transparency, std::string &error) {
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(read.png, read.info, &entries, &count);
    std::vector<png_color> palette(entries, entries + count);
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (!png_get_tRNS(read.png, read.info, &alpha, &alphaCount, nullptr) || alpha == nullptr)
        alphaCount = 0;
    int transparentEntry = -1;
    for (int i = 0; i < alphaCount && i < count; ++i) {
        if (alpha[i] == 0xFF) continue;
        if (alpha[i] != 0 || transparentEntry >= 0) {
            error = "the palette has partly transparent entries, or more than one "
                    "transparent entry, which GIF cannot keep";
            return nullptr;
        }
        transparentEntry = i;
    }
    if (transparentEntry >= 0) {
        // The writer finds the transparent entry by its color, the first
        // entry of that color. A transparent entry whose color an opaque
        // entry has too (GIF frames often have one) gets a color that no
        // other entry has: it is never seen.
        const auto rgb = [](const png_color &c) {
            return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
        };
        const auto taken = [&](uint32_t color) {
            for (size_t i = 0; i < palette.size(); ++i)
                if (int(i) != transparentEntry && rgb(palette[i]) == color) return true;
            return false;
        };
        png_color &c = palette[size_t(transparentEntry)];
        if (taken(rgb(c))) {
            uint32_t unused = 0;
            while (taken(unused)) ++unused;
            c = {uint8_t(unused >> 16), uint8_t(unused >> 8), uint8_t(unused)};
        }
        transparency = {true, c.red, c.green, c.blue};
    }
    if (palette.empty()) palette.push_back({0, 0, 0});
    std::vector<std::array<uint8_t, 3>> colors;
    for (const png_color &c : palette) colors.push_back({c.red, c.green, c.blue});
    return DibOfIndices(read.indices, width, height, colors, error);
}

// Gray, RGB or RGBA: a palette of the colors met, and one entry, of a color
// no opaque entry has, for the pixels of alpha 0.
HGLOBAL TrueColorDib(const PngRead &read, uint32_t width, uint32_t height, int depth,
                     const ColorCounter &counter, bool anyTransparent,
                     PngTransparency &transparency, std::string &error) {
    if (counter.Colors().size() + (anyTransparent ? 1 : 0) > ColorCounter::kMost) {
        error = kTooManyColors;
        return nullptr;
    }
    std::vector<std::array<uint8_t, 3>> colors;
    std::vector<uint32_t> used;
    for (uint64_t color : counter.Colors()) {
        colors.push_back({To8Bits(uint32_t(color >> 32) & 0xFFFF, depth),
                          To8Bits(uint32_t(color >> 16) & 0xFFFF, depth),
                          To8Bits(uint32_t(color) & 0xFFFF, depth)});
        used.push_back(uint32_t(colors.back()[0]) << 16 | uint32_t(colors.back()[1]) << 8 |
                       colors.back()[2]);
    }
    if (anyTransparent) {
        std::sort(used.begin(), used.end());
        uint32_t unused = 0;
        while (std::binary_search(used.begin(), used.end(), unused)) ++unused;
        const uint8_t entry = uint8_t(colors.size());
        colors.push_back({uint8_t(unused >> 16), uint8_t(unused >> 8), uint8_t(unused)});
        transparency = {true, colors.back()[0], colors.back()[1], colors.back()[2]};
        // The rows marked the transparent pixels with the last entry + 1.
        const size_t count = size_t(width) * height;
        for (size_t i = 0; i < count; ++i)
            if (read.indices[i] == 0xFF && entry != 0xFF) read.indices[i] = entry;
    }
    if (colors.empty()) colors.push_back({0, 0, 0});
    return DibOfIndices(read.indices, width, height, colors, error);
}

// `rgba`: every image read as 8-bit RGBA and reduced as `how` says, for an
// image that the exact reading found to need it.
HGLOBAL ReadPng(const std::string &path, uint64_t maxPixels, PngTransparency &transparency,
                bool rgba, ColorReduction &how, std::string &error, bool &needsReduction) {
    needsReduction = false;
    transparency.present = false;
    PngRead read;
    read.file = std::fopen(path.c_str(), "rb");
    if (read.file == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    read.info = read.png ? png_create_info_struct(read.png) : nullptr;
    ColorCounter counter;
    std::vector<uint8_t> row;
    std::vector<uint16_t> entries;
    // Everything that lives past a longjmp of libpng's is made before it,
    // and what changes after it lives in memory (`read`).
    if (read.info == nullptr || setjmp(png_jmpbuf(read.png))) {
        if (error.empty()) error = "out of memory";
        return nullptr;
    }
    read.chunks.file = read.file;
    png_set_read_fn(read.png, &read.chunks, ReadChunks);
    png_read_info(read.png, read.info);
    const uint32_t width = png_get_image_width(read.png, read.info);
    const uint32_t height = png_get_image_height(read.png, read.info);
    if (std::string refusal = ImageSizeRefusal(width, height, maxPixels); !refusal.empty()) {
        error = refusal;
        return nullptr;
    }
    const bool indexed = !rgba && png_get_color_type(read.png, read.info) == PNG_COLOR_TYPE_PALETTE;
    const int depth = !rgba && png_get_bit_depth(read.png, read.info) == 16 ? 16 : 8;
    if (rgba) {
        png_set_expand(read.png);
        png_set_scale_16(read.png);
        png_set_gray_to_rgb(read.png);
        png_set_add_alpha(read.png, 0xFF, PNG_FILLER_AFTER);
    } else if (indexed) {
        png_set_packing(read.png); // a byte per index
    } else {
        // Samples as they are, 8 or 16 bits: a 16-bit color is its 16-bit
        // value, never two colors made one.
        png_set_expand(read.png);
        png_set_gray_to_rgb(read.png);
        png_set_add_alpha(read.png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(read.png);
    png_read_update_info(read.png, read.info);
    const size_t rowBytes = png_get_rowbytes(read.png, read.info);
    // Memory for the pixels is taken as they come: the pages of these
    // blocks are the system's zero pages until a row is written to them,
    // so a file that declares a large image and holds little costs little.
    read.indices = static_cast<uint8_t *>(std::calloc(size_t(width) * height, 1));
    if (passes > 1 || rgba) read.image = static_cast<uint8_t *>(std::calloc(rowBytes, height));
    if (read.indices == nullptr || ((passes > 1 || rgba) && read.image == nullptr)) {
        error = "out of memory";
        return nullptr;
    }
    row.resize(rowBytes);
    entries.resize(width);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t *into = passes > 1 || rgba ? read.image + size_t(y) * rowBytes : row.data();
            png_read_row(read.png, into, nullptr);
            if (pass + 1 < passes || rgba) continue;
            uint8_t *indices = read.indices + size_t(y) * width;
            if (indexed) {
                std::memcpy(indices, into, width);
                continue;
            }
            if (!MapRow(into, width, depth, counter, entries.data(), read.anyTransparent, error)) {
                // More colors than a GIF holds, or partial alpha: read again
                // to be reduced.
                needsReduction = true;
                return nullptr;
            }
            // 256 (alpha 0) is written as 0xFF and told apart at the end.
            for (uint32_t x = 0; x < width; ++x)
                indices[x] = uint8_t(entries[x] == 256 ? 0xFF : entries[x]);
        }
    png_read_end(read.png, nullptr);
    if (rgba) {
        PaletteImage image;
        if (!PaletteOrReduced(read.image, width, height, how, image, transparency, error))
            return nullptr;
        return DibFromPaletteImage(image, error);
    }
    if (indexed) {
        HGLOBAL dib = IndexedDib(read, width, height, transparency, error);
        needsReduction = dib == nullptr && error.find("partly transparent") != std::string::npos;
        return dib;
    }
    if (counter.Colors().size() + (read.anyTransparent ? 1 : 0) > how.colors) {
        needsReduction = true;
        return nullptr;
    }
    return TrueColorDib(read, width, height, depth, counter, read.anyTransparent, transparency,
                        error);
}

} // namespace

HGLOBAL ReadPngFile(const std::string &path, uint64_t maxPixels, PngTransparency &transparency,
                    ColorReduction &how, std::string &error) {
    try {
        bool needsReduction = false;
        HGLOBAL dib = ReadPng(path, maxPixels, transparency, false, how, error, needsReduction);
        if (dib != nullptr || !needsReduction) return dib;
        // Read again as 8-bit RGBA, to be reduced. What the exact reading
        // met is what is said, also where the 8-bit colors happen to fit.
        const bool partial = error.find("partly transparent") != std::string::npos;
        error.clear();
        transparency = {};
        dib = ReadPng(path, maxPixels, transparency, true, how, error, needsReduction);
        if (dib != nullptr && how.said.empty())
            how.said = partial ? "partly transparent pixels: those of alpha below " +
                                     std::to_string(how.alphaThreshold) +
                                     " made transparent, the rest opaque (--alpha-threshold N)"
                               : "more than " + std::to_string(how.colors) +
                                     " colors at its samples' precision: reduced to 8 bits a "
                                     "sample";
        return dib;
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return nullptr;
    }
}
