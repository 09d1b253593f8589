// WebP files, through libwebp: a still image, or a frame of an animation
// as shown, read as RGBA, then made a palette image as any image of more
// colors than a GIF holds is.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>
#include <webp/decode.h>
#include <webp/demux.h>

// Turns a WebP file into a palette DIB, and separately reads the size one declares from its first
// bytes without decoding. ReadWebpFile loads the bytes through ReadWhole, has libwebp parse the
// header, applies the pixel limit, then decodes a still image itself or passes an animation to
// AnimationFrame. Both routes ask for RGBA, hand it to PaletteOrReduced and finish in
// DibFromPaletteImage. DeclaredWebpSize needs no libwebp and leaves width and height untouched
// when it returns false.
bool DeclaredWebpSize(const uint8_t *head, size_t got, uint64_t &width, uint64_t &height) {
    // The furthest byte any branch reads is chunk[17], byte 29 of the file, so 30 bytes cover them
    // all.
    if (got < 30 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
        return false;
    const uint8_t *chunk = head + 12;
    if (std::memcmp(chunk, "VP8X", 4) == 0) { // the canvas, 24 bits less one a side
        // Bytes 7F 02 00 make 0x27F, 639, so the width is 640.
        width = 1 + (uint64_t(chunk[12]) | uint64_t(chunk[13]) << 8 | uint64_t(chunk[14]) << 16);
        height = 1 + (uint64_t(chunk[15]) | uint64_t(chunk[16]) << 8 | uint64_t(chunk[17]) << 16);
        return true;
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0 && chunk[8] == 0x2F) { // 14 bits less one each
        // Both sides share one little-endian word: 0x77C27F holds 0x27F in its low 14 bits, width
        // 640, and 0x1DF in the next 14, height 480.
        const uint32_t bits = Little32(chunk + 9);
        width = 1 + (bits & 0x3FFF);
        height = 1 + (bits >> 14 & 0x3FFF);
        return true;
    }
    if (std::memcmp(chunk, "VP8 ", 4) == 0 && chunk[11] == 0x9D && chunk[12] == 0x01 &&
        chunk[13] == 0x2A) { // after the key frame's start code, 14 bits each
        // Nothing is added here, unlike the two forms above, so a side can come out 0. The mask
        // drops the two scaling bits on top.
        width = Little16(chunk + 14) & 0x3FFF;
        height = Little16(chunk + 16) & 0x3FFF;
        return true;
    }
    return false;
}

namespace {

// The file as far as its RIFF header declares it: memory goes by the
// bytes there are, and a file that says it holds more than it does is cut
// short, which the decoder says.
bool ReadWhole(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    uint8_t head[12] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    // The RIFF size leaves out the first 8 bytes: a field of 100 means 108 in all. Widening before
    // the addition keeps a field near 4 GB from wrapping. A short header gives 0, which fails the
    // next test with `error` left unset.
    uint64_t declared = got == sizeof head ? uint64_t(Little32(head + 4)) + 8 : 0;
    const bool ok = declared >= sizeof head && std::fseek(file, 0, SEEK_END) == 0;
    if (ok) {
        const long size = std::ftell(file);
        // With 1000 bytes on disk, a declared 108 keeps 108 and drops the tail, while a declared 4
        // GB keeps 1000.
        declared = std::min<uint64_t>(declared, size < 0 ? 0 : uint64_t(size));
        std::fseek(file, long(sizeof head), SEEK_SET);
        bytes.resize(size_t(declared));
        std::memcpy(bytes.data(), head, sizeof head);
        const size_t rest =
            std::fread(bytes.data() + sizeof head, 1, bytes.size() - sizeof head, file);
        // Cut to what was really read, so that the decoder never takes zero filler for image data.
        bytes.resize(sizeof head + rest);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) error = std::strerror(errno);
    return ok && !failed;
}

const char *StatusText(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "the WebP data ends before the image does (the file is cut short)";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "the WebP file uses a feature that libwebp does not read";
    default:
        return "damaged WebP data";
    }
}

// Frame `index` of an animation as shown (the canvas after it), made a
// palette image.
HGLOBAL AnimationFrame(const std::vector<uint8_t> &bytes, int32_t index, ColorReduction &how,
                       ImageTransparency &transparency, std::string &error) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        error = "libwebp is not the version the tool was built with";
        return nullptr;
    }
    options.color_mode = MODE_RGBA;
    const WebPData data = {bytes.data(), bytes.size()};
    // Deletes the decoder on every return below. The decoder refers to `bytes` without copying
    // them, and `rgba` will point into its own canvas, so both must last until the palette image
    // is made.
    struct Decoder {
        WebPAnimDecoder *decoder;
        ~Decoder() { WebPAnimDecoderDelete(decoder); }
    } animation{WebPAnimDecoderNew(&data, &options)};
    WebPAnimInfo info;
    if (animation.decoder == nullptr || !WebPAnimDecoderGetInfo(animation.decoder, &info)) {
        error = "damaged or cut WebP animation";
        return nullptr;
    }
    // The cast also catches negative numbers: -1 becomes 4294967295, past any real count.
    if (uint32_t(index) >= info.frame_count) {
        error = "it has no frame " + std::to_string(index) + ": its frames are 0 to " +
                std::to_string(info.frame_count - 1);
        return nullptr;
    }
    uint8_t *rgba = nullptr;
    int timestamp = 0;
    // A frame may cover just part of the canvas or blend with what is there, so the earlier ones
    // must be decoded first: index 2 takes three calls.
    for (int32_t at = 0; at <= index; ++at) {
        if (!WebPAnimDecoderGetNext(animation.decoder, &rgba, &timestamp)) {
            error = "damaged WebP data in frame " + std::to_string(at);
            return nullptr;
        }
    }
    PaletteImage image;
    if (!PaletteOrReduced(rgba, info.canvas_width, info.canvas_height, how, image, transparency,
                          error))
        return nullptr;
    return DibFromPaletteImage(image, error);
}

} // namespace

// `error` should come in empty, since a short header is recognised by ReadWhole leaving it so. For
// a still image `frame` must be 0.
HGLOBAL ReadWebpFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                     ColorReduction &how, std::string &error, int32_t frame) {
    transparency = {};
    try {
        std::vector<uint8_t> bytes;
        if (!ReadWhole(path, bytes, error)) {
            if (error.empty()) error = "the WebP file is cut short in its header";
            return nullptr;
        }
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) {
            error = "libwebp is not the version the tool was built with";
            return nullptr;
        }
        if (const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
            status != VP8_STATUS_OK) {
            error = StatusText(status);
            return nullptr;
        }
        const int width = config.input.width, height = config.input.height;
        // The size the header declares is refused before anything is
        // allocated for its pixels.
        if (std::string refusal = ImageSizeRefusal(uint64_t(width), uint64_t(height), maxPixels);
            !refusal.empty()) {
            error = refusal;
            return nullptr;
        }
        if (config.input.has_animation)
            return AnimationFrame(bytes, frame, how, transparency, error);
        if (frame != 0) {
            error = "--frame picks a frame of an animation, and it is a still WebP image";
            return nullptr;
        }
        config.output.colorspace = MODE_RGBA;
        // Declared before the decode so that libwebp's pixels are released on success, failure or
        // an exception alike, after the palette image has been made from them.
        struct Freer {
            WebPDecBuffer *buffer;
            ~Freer() { WebPFreeDecBuffer(buffer); }
        } freer{&config.output};
        if (const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
            status != VP8_STATUS_OK) {
            error = StatusText(status);
            return nullptr;
        }
        PaletteImage image;
        if (!PaletteOrReduced(config.output.u.RGBA.rgba, uint32_t(width), uint32_t(height), how,
                              image, transparency, error))
            return nullptr;
        return DibFromPaletteImage(image, error);
    } catch (const std::bad_alloc &) {
        // Unwinding has already released the decoder or the pixel buffer by now.
        error = "out of memory";
        return nullptr;
    }
}
