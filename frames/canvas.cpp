// Frames as a viewer shows them: each frame drawn on the screen over what
// the frames before it left there, as browsers compose an animation.
#include "frames.h"

#include <algorithm>
#include <cstring>

namespace frames {

bool Canvas::Grow(uint32_t width, uint32_t height) {
    if (width <= width_ && height <= height_) return true;
    const uint32_t wider = std::max(width, width_), taller = std::max(height, height_);
    Buffer<uint8_t> grown;
    if (!grown.Allocate(size_t(wider) * taller * 4)) return false;
    for (uint32_t y = 0; y < height_; ++y)
        std::memcpy(grown.data() + size_t(y) * wider * 4, Row(y), size_t(width_) * 4);
    pixels_.Swap(grown);
    width_ = wider;
    height_ = taller;
    return true;
}

void Canvas::Dispose() {
    if (disposal_ == 2) {
        // The frame's rectangle back to transparent.
        for (uint32_t y = top_; y < bottom_; ++y)
            std::memset(Row(y) + left_ * 4, 0, size_t(right_ - left_) * 4);
    } else if (disposal_ == 3) {
        const size_t rowBytes = size_t(right_ - left_) * 4;
        for (uint32_t y = top_; y < bottom_; ++y)
            std::memcpy(Row(y) + left_ * 4, saved_.data() + size_t(y - top_) * rowBytes, rowBytes);
    }
    // 0 and 1, and the values the format leaves open: the frame stays.
    disposal_ = 0;
    left_ = top_ = right_ = bottom_ = 0;
}

bool Canvas::Draw(const FrameView &frame) {
    Dispose();
    // The rectangle on the screen; what lies outside it is not shown.
    uint32_t left = std::min(frame.left, width_), top = std::min(frame.top, height_);
    uint32_t right = uint32_t(std::min<uint64_t>(uint64_t(frame.left) + frame.width, width_));
    uint32_t bottom = uint32_t(std::min<uint64_t>(uint64_t(frame.top) + frame.height, height_));
    // A frame wholly past the screen's right or bottom edge shows nothing.
    if (left == right || top == bottom) left = right = top = bottom = 0;
    const size_t rowBytes = size_t(right - left) * 4;
    if (frame.disposal == 3) {
        // What was there before, to be put back after the frame.
        if (!saved_.Reserve(rowBytes * (bottom - top))) return false;
        for (uint32_t y = top; y < bottom; ++y)
            std::memcpy(saved_.data() + size_t(y - top) * rowBytes, Row(y) + left * 4, rowBytes);
    }
    left_ = left;
    top_ = top;
    right_ = right;
    bottom_ = bottom;
    disposal_ = frame.disposal;
    // Indices past the table show black, as other decoders show them.
    uint8_t palette[256][4] = {};
    for (uint32_t i = 0; i < 256; ++i) palette[i][3] = 0xFF;
    for (uint32_t i = 0; i < frame.colors && i < 256; ++i)
        std::memcpy(palette[i], frame.palette + 3 * i, 3);
    for (uint32_t y = top; y < bottom; ++y) {
        const uint8_t *source = frame.indices + size_t(y - frame.top) * frame.width;
        uint8_t *into = Row(y);
        for (uint32_t x = left; x < right; ++x) {
            const uint8_t index = source[x - frame.left];
            // A transparent pixel leaves what is under it.
            if (int32_t(index) == frame.transparent) continue;
            std::memcpy(into + 4 * x, palette[index], 4);
        }
    }
    return true;
}

} // namespace frames
