// JPEG files, through libjpeg-turbo: read as RGB, then made a palette
// image as any image of more colors than a GIF holds is.
#include "tool.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace {

// libjpeg reports errors through a callback that must not return: it
// jumps back to the reader with the library's own words kept.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
    bool cut;
};

[[noreturn]] void OnJpegError(j_common_ptr jpeg) {
    auto *errors = reinterpret_cast<JpegErrors *>(jpeg->err);
    errors->manager.format_message(jpeg, errors->message);
    std::longjmp(errors->back, 1);
}

// A warning is let pass, except that the data ends before the image does:
// libjpeg would fill the rest with gray, and a cut file is refused.
void OnJpegMessage(j_common_ptr jpeg, int level) {
    auto *errors = reinterpret_cast<JpegErrors *>(jpeg->err);
    if (level < 0 && errors->manager.msg_code == JWRN_JPEG_EOF) {
        errors->cut = true;
        std::longjmp(errors->back, 1);
    }
}

// The decompressor, its file and the pixels, freed however the read ends.
struct JpegRead {
    jpeg_decompress_struct jpeg = {};
    bool created = false;
    FILE *file = nullptr;
    uint8_t *rgba = nullptr;
    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&jpeg);
        if (file != nullptr) std::fclose(file);
        std::free(rgba);
    }
};

// The orientation that an Exif block (an APP1 marker's data) gives its
// image, 1 to 8; 1 (as stored) without one or where it is damaged.
uint32_t ExifOrientation(const uint8_t *data, size_t length) {
    if (length < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const uint8_t *tiff = data + 6;
    const size_t size = length - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    const auto read16 = [&](size_t at) {
        return uint32_t(little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1]);
    };
    const auto read32 = [&](size_t at) {
        return little ? read16(at) | read16(at + 2) << 16 : read16(at) << 16 | read16(at + 2);
    };
    const size_t directory = read32(4);
    if (directory > size - 2) return 1;
    const size_t entries = read16(directory);
    for (size_t i = 0; i < entries; ++i) {
        const size_t entry = directory + 2 + 12 * i;
        if (entry + 12 > size) break;
        // Tag 0x0112, one SHORT, its value in the entry's first two bytes.
        if (read16(entry) == 0x0112 && read16(entry + 2) == 3) {
            const uint32_t orientation = read16(entry + 8);
            return orientation >= 1 && orientation <= 8 ? orientation : 1;
        }
    }
    return 1;
}

// RGBA pixels turned upright as an Exif orientation says (2 to 8: the
// mirrors and quarter turns that viewers apply); `width` and `height`
// become the upright image's.
bool Upright(uint32_t orientation, uint8_t *&rgba, uint32_t &width, uint32_t &height) {
    if (orientation == 1) return true;
    const bool turned = orientation >= 5;
    const uint32_t w = turned ? height : width, h = turned ? width : height;
    auto *upright = static_cast<uint8_t *>(std::malloc(size_t(w) * h * 4));
    if (upright == nullptr) return false;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t rx = width - 1 - x, ry = height - 1 - y;
            uint32_t tx = x, ty = y;
            switch (orientation) {
            case 2:
                tx = rx;
                break;
            case 3:
                tx = rx, ty = ry;
                break;
            case 4:
                ty = ry;
                break;
            case 5:
                tx = y, ty = x;
                break;
            case 6:
                tx = ry, ty = x;
                break;
            case 7:
                tx = ry, ty = rx;
                break;
            default:
                tx = y, ty = rx;
                break; // 8
            }
            std::memcpy(upright + (size_t(ty) * w + tx) * 4, rgba + (size_t(y) * width + x) * 4, 4);
        }
    std::free(rgba);
    rgba = upright;
    width = w;
    height = h;
    return true;
}

} // namespace

HGLOBAL ReadJpegFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                     ColorReduction &how, std::string &error) {
    transparency = {};
    JpegRead read;
    JpegErrors errors = {};
    read.file = std::fopen(path.c_str(), "rb");
    if (read.file == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    read.jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = OnJpegError;
    errors.manager.emit_message = OnJpegMessage;
    // Nothing that lives past the jump is made after it is set: the
    // decompressor and the pixels belong to `read`, which the return frees.
    if (setjmp(errors.back)) {
        error = errors.cut ? "the JPEG data ends before the image does (the file is cut short)"
                           : std::string("the JPEG data cannot be read: ") + errors.message;
        return nullptr;
    }
    jpeg_create_decompress(&read.jpeg);
    read.created = true;
    jpeg_stdio_src(&read.jpeg, read.file);
    jpeg_save_markers(&read.jpeg, JPEG_APP0 + 1, 0xFFFF); // Exif
    jpeg_read_header(&read.jpeg, TRUE);
    uint32_t width = read.jpeg.image_width, height = read.jpeg.image_height;
    // The size the header declares is refused before anything is
    // allocated for its pixels.
    if (std::string refusal = ImageSizeRefusal(width, height, maxPixels); !refusal.empty()) {
        error = refusal;
        return nullptr;
    }
    // CMYK and YCCK come out as CMYK, stored inverted as Adobe writes it;
    // every other kind as RGBA.
    const bool cmyk =
        read.jpeg.jpeg_color_space == JCS_CMYK || read.jpeg.jpeg_color_space == JCS_YCCK;
    read.jpeg.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&read.jpeg);
    const size_t stride = size_t(width) * 4;
    // Zero pages until a row is written: a file that declares a large image
    // and holds little costs little.
    read.rgba = static_cast<uint8_t *>(std::calloc(stride, height));
    if (read.rgba == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    while (read.jpeg.output_scanline < height) {
        JSAMPROW row = read.rgba + size_t(read.jpeg.output_scanline) * stride;
        jpeg_read_scanlines(&read.jpeg, &row, 1);
    }
    uint32_t orientation = 1;
    for (jpeg_saved_marker_ptr marker = read.jpeg.marker_list;
         marker != nullptr && orientation == 1; marker = marker->next)
        orientation = ExifOrientation(marker->data, marker->data_length);
    jpeg_finish_decompress(&read.jpeg);
    if (cmyk) {
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            uint8_t *pixel = read.rgba + 4 * i;
            const uint32_t k = pixel[3];
            for (int c = 0; c < 3; ++c) pixel[c] = uint8_t((pixel[c] * k + 127) / 255);
            pixel[3] = 255;
        }
    }
    // Upright, as viewers and browsers show a photo whose Exif block says
    // how the camera was held.
    if (!Upright(orientation, read.rgba, width, height)) {
        error = "out of memory";
        return nullptr;
    }
    try {
        PaletteImage image;
        if (!PaletteOrReduced(read.rgba, width, height, how, image, transparency, error))
            return nullptr;
        return DibFromPaletteImage(image, error);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return nullptr;
    }
}
