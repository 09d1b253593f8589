// Frames as a viewer shows them: each frame drawn on the screen over what
// the frames before it left there, as browsers compose an animation.
#include "tool.h"

#include <algorithm>
#include <cstring>

FrameComposer::FrameComposer(uint32_t width, uint32_t height)
    : width_(width), height_(height), canvas_(size_t(width) * height * 4, 0) {}

void FrameComposer::Grow(uint32_t width, uint32_t height) {
    if (width <= width_ && height <= height_) return;
    const uint32_t wider = std::max(width, width_), taller = std::max(height, height_);
    std::vector<uint8_t> grown(size_t(wider) * taller * 4, 0);
    for (uint32_t y = 0; y < height_; ++y)
        std::memcpy(&grown[size_t(y) * wider * 4], Row(y), size_t(width_) * 4);
    canvas_.swap(grown);
    width_ = wider;
    height_ = taller;
}

void FrameComposer::Draw(HGLOBAL dib, const Qv3GifFrameDescription &frame) {
    // The rectangle on the screen; what lies outside it is not shown.
    left_ = std::min<uint32_t>(frame.left, width_);
    top_ = std::min<uint32_t>(frame.top, height_);
    right_ = std::min<uint32_t>(uint32_t(frame.left) + frame.width, width_);
    bottom_ = std::min<uint32_t>(uint32_t(frame.top) + frame.height, height_);
    disposal_ = frame.disposal;
    // A frame wholly past the screen's right or bottom edge shows nothing.
    if (left_ == right_ || top_ == bottom_) left_ = right_ = top_ = bottom_ = 0;
    const size_t rowBytes = size_t(right_ - left_) * 4;
    if (disposal_ == 3) {
        // What was there before, to be put back after the frame.
        saved_.resize(rowBytes * (bottom_ - top_));
        for (uint32_t y = top_; y < bottom_; ++y)
            std::memcpy(saved_.data() + size_t(y - top_) * rowBytes, Row(y) + left_ * 4, rowBytes);
    }
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) return;
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    const uint32_t colors = DibNumColors(&header), bits = header.biBitCount;
    // Indices past the table show black, as other decoders show them.
    uint8_t palette[256][4] = {};
    for (uint32_t i = 0; i < 256; ++i) palette[i][3] = 0xFF;
    for (uint32_t i = 0; i < colors && i < 256; ++i) {
        const uint8_t *entry = bytes + 40 + 4 * i; // blue, green, red
        palette[i][0] = entry[2];
        palette[i][1] = entry[1];
        palette[i][2] = entry[0];
    }
    const uint8_t *rows = bytes + 40 + 4 * colors;
    const size_t stride = DibRowBytes(bits, uint32_t(header.biWidth));
    const int32_t transparent = frame.transparent;
    const uint32_t mask = (1u << bits) - 1, perByte = 8 / bits;
    for (uint32_t y = top_; y < bottom_; ++y) {
        // DIB rows are bottom first.
        const uint8_t *source = rows + size_t(header.biHeight - 1 - (y - frame.top)) * stride;
        uint8_t *into = Row(y);
        for (uint32_t x = left_; x < right_; ++x) {
            const uint32_t column = x - frame.left;
            const uint32_t index =
                bits == 8
                    ? source[column]
                    : (source[column / perByte] >> (8 - bits - bits * (column % perByte))) & mask;
            // A transparent pixel leaves what is under it.
            if (int32_t(index) == transparent) continue;
            std::memcpy(into + 4 * x, palette[index], 4);
        }
    }
    GlobalUnlock(dib);
}

void FrameComposer::Dispose() {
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
