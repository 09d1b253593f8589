// PNG files, through libpng: packed DIBs written as indexed PNG files, and
// PNG files of any kind read as palette DIBs.
#include "tool.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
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

// The PNG of a packed DIB, in memory: indexed at the DIB's depth, its
// colors, its indices, rows top first.
bool EncodePng(const uint8_t *dib, std::vector<uint8_t> &out, std::string &error) {
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib, sizeof header);
    const uint32_t colors = DibNumColors(&header);
    const uint32_t bits = header.biBitCount;
    if ((bits != 1 && bits != 4 && bits != 8) || colors == 0 || colors > 256 ||
        header.biWidth <= 0 || header.biHeight <= 0) {
        error = "only palette images are written as PNG";
        return false;
    }
    const size_t stride = DibRowBytes(bits, uint64_t(header.biWidth));
    const uint8_t *rows = dib + 40 + 4 * colors;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    png_color palette[256];
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, AppendToVector, NoFlush);
    png_set_IHDR(png, info, uint32_t(header.biWidth), uint32_t(header.biHeight), int(bits),
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    for (uint32_t i = 0; i < colors; ++i) {
        const uint8_t *entry = dib + 40 + 4 * i; // blue, green, red
        palette[i] = {entry[2], entry[1], entry[0]};
    }
    png_set_PLTE(png, info, palette, int(colors));
    png_write_info(png, info);
    // DIB rows are bottom first and already packed as PNG packs them (the
    // leftmost pixel in the high bits).
    for (int32_t y = header.biHeight - 1; y >= 0; --y)
        png_write_row(png, const_cast<png_bytep>(rows + size_t(y) * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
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

bool WritePngFile(const std::string &path, HGLOBAL dib, std::string &error) {
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr || GlobalSize(dib) < sizeof(BITMAPINFOHEADER)) {
        if (bytes != nullptr) GlobalUnlock(dib);
        error = "not a packed DIB";
        return false;
    }
    std::vector<uint8_t> encoded;
    const bool ok = EncodePng(bytes, encoded, error);
    GlobalUnlock(dib);
    return ok && WriteImageFile(path, nullptr, 0, encoded.data(), encoded.size(), error);
}

namespace {

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

} // namespace

HGLOBAL ReadPngFile(const std::string &path, uint64_t maxPixels, PngTransparency &transparency,
                    std::string &error) {
    transparency.present = false;
    FILE *file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    PngRead read;
    read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    read.info = read.png ? png_create_info_struct(read.png) : nullptr;
    std::vector<uint8_t> pixels; // RGBA, or indices for a palette image
    std::vector<uint8_t *> rowPointers;
    uint32_t width = 0, height = 0;
    int colorType = 0;
    std::vector<png_color> palette;
    std::vector<uint8_t> paletteAlpha;
    if (read.info == nullptr || setjmp(png_jmpbuf(read.png))) {
        if (file != stdin) std::fclose(file);
        if (error.empty()) error = "out of memory";
        return nullptr;
    }
    png_init_io(read.png, file);
    png_read_info(read.png, read.info);
    width = png_get_image_width(read.png, read.info);
    height = png_get_image_height(read.png, read.info);
    colorType = png_get_color_type(read.png, read.info);
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        if (file != stdin) std::fclose(file);
        error = "the image is empty or larger than 65535 pixels on a side";
        return nullptr;
    }
    if (maxPixels != 0 && uint64_t(width) * height > maxPixels) {
        if (file != stdin) std::fclose(file);
        error = "the image has " + PixelLimitText(uint64_t(width) * height, maxPixels);
        return nullptr;
    }
    const bool indexed = colorType == PNG_COLOR_TYPE_PALETTE;
    if (indexed) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(read.png, read.info, &entries, &count);
        palette.assign(entries, entries + count);
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        if (png_get_tRNS(read.png, read.info, &alpha, &alphaCount, nullptr) && alpha != nullptr)
            paletteAlpha.assign(alpha, alpha + alphaCount);
        png_set_packing(read.png); // a byte per index
    } else {
        png_set_expand(read.png);
        png_set_strip_16(read.png);
        png_set_gray_to_rgb(read.png);
        png_set_add_alpha(read.png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(read.png);
    png_read_update_info(read.png, read.info);
    const size_t rowBytes = png_get_rowbytes(read.png, read.info);
    pixels.resize(rowBytes * height);
    rowPointers.resize(height);
    for (uint32_t y = 0; y < height; ++y) rowPointers[y] = &pixels[size_t(y) * rowBytes];
    png_read_image(read.png, rowPointers.data());
    png_read_end(read.png, nullptr);
    if (file != stdin) std::fclose(file);

    std::vector<uint8_t> indices(size_t(width) * height);
    if (indexed) {
        // The palette as it is, with its indices; one fully transparent
        // entry becomes the transparent color.
        int transparentEntry = -1;
        for (size_t i = 0; i < paletteAlpha.size() && i < palette.size(); ++i) {
            if (paletteAlpha[i] == 0xFF) continue;
            if (paletteAlpha[i] != 0 || transparentEntry >= 0) {
                error = "the palette has partly transparent entries, or more than one "
                        "transparent entry, which GIF cannot keep";
                return nullptr;
            }
            transparentEntry = int(i);
        }
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = pixels[i];
        if (transparentEntry >= 0) {
            const png_color c = palette[size_t(transparentEntry)];
            for (int i = 0; i < transparentEntry; ++i)
                if (palette[size_t(i)].red == c.red && palette[size_t(i)].green == c.green &&
                    palette[size_t(i)].blue == c.blue) {
                    error = "the transparent palette entry has the color of an earlier one";
                    return nullptr;
                }
            transparency = {true, c.red, c.green, c.blue};
        }
        if (palette.empty()) palette.push_back({0, 0, 0});
        PaletteImage image;
        image.width = width;
        image.height = height;
        image.indices = std::move(indices);
        for (const png_color &c : palette) image.colors.push_back({c.red, c.green, c.blue});
        return DibFromPaletteImage(image, error);
    }
    // Gray, RGB or RGBA: a palette of the colors met.
    PaletteImage image;
    if (!PaletteFromRgba(pixels.data(), width, height, image, transparency, error)) return nullptr;
    return DibFromPaletteImage(image, error);
}
