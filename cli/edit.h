// `qv3gif edit`: what it is asked to do, and the RGBA work of the edits
// that go through the frames as shown.
#ifndef QV3GIF_EDIT_COMMAND_H
#define QV3GIF_EDIT_COMMAND_H

#include "tool.h"

#include <cstdint>
#include <string>
#include <vector>

// An RGBA image, rows top first, no padding.
struct RgbaImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// What is done to each frame as shown, in this order: cropped, flipped,
// rotated clockwise, resized.
struct PixelEdits {
    bool crop = false;
    uint32_t cropLeft = 0, cropTop = 0, cropWidth = 0, cropHeight = 0;
    bool flipHorizontal = false, flipVertical = false;
    uint32_t rotate = 0; // 0, 90, 180 or 270
    bool resize = false;
    uint32_t resizeWidth = 0, resizeHeight = 0; // 0: from the other, keeping the aspect
    bool linearLight = true;                    // resize averaging linear light, else sRGB values
    bool colorsGiven = false;                   // --colors or --dither: encode again
    bool Any() const {
        return crop || flipHorizontal || flipVertical || rotate != 0 || resize || colorsGiven;
    }
};

// The size the edits give a screen of width x height: false with the
// reason where nothing of it would be left.
bool EditedSize(const PixelEdits &edits, uint32_t width, uint32_t height, uint32_t &outWidth,
                uint32_t &outHeight, std::string &error);
// The edits applied to one screen.
RgbaImage EditPixels(const PixelEdits &edits, RgbaImage image);
// Area averaging: every pixel of the new size the mean of the part of
// the image it covers, weighted by how much of each pixel it covers, in
// linear light or in sRGB values; colors weighted by alpha.
RgbaImage Resize(const RgbaImage &image, uint32_t width, uint32_t height, bool linearLight);

// The frames of the source to be written, in order, with their delays
// (-1: the source's), the loop count (-2: the source's, -1: none) and the
// comments.
struct EditPlan {
    std::vector<uint32_t> frames;
    std::vector<int32_t> delays;
    int32_t loop = -2;
    bool dropComments = false;
    std::vector<std::string> comments;
    ColorReduction reduction;
};

// The source's frames as shown, edited and encoded again: the new file's
// bytes, or false with the reason in `error`.
bool EncodeEditedFrames(const std::vector<uint8_t> &source, const EditPlan &plan,
                        const PixelEdits &edits, uint64_t maxPixels, std::vector<uint8_t> &out,
                        std::string &error);

#endif
