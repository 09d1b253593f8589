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
                           : std::string("damaged JPEG data: ") + errors.message;
        return nullptr;
    }
    jpeg_create_decompress(&read.jpeg);
    read.created = true;
    jpeg_stdio_src(&read.jpeg, read.file);
    jpeg_read_header(&read.jpeg, TRUE);
    const uint32_t width = read.jpeg.image_width, height = read.jpeg.image_height;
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
    jpeg_finish_decompress(&read.jpeg);
    if (cmyk) {
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            uint8_t *pixel = read.rgba + 4 * i;
            const uint32_t k = pixel[3];
            for (int c = 0; c < 3; ++c) pixel[c] = uint8_t((pixel[c] * k + 127) / 255);
            pixel[3] = 255;
        }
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
