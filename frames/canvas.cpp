// Frames as a viewer shows them: each frame drawn on the screen over what
// the frames before it left there, as browsers compose an animation.
#include "frames.h"

#include <algorithm>
#include <cstring>

namespace frames {

void Canvas::Put(const uint8_t *rgba, uint32_t left, uint32_t top, uint32_t width,
                 uint32_t height) {
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(Row(top + y) + size_t(left) * 4, rgba + size_t(y) * width * 4,
                    size_t(width) * 4);
}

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

bool Canvas::Show(const uint8_t *rgba, uint32_t width, uint32_t height) {
    const size_t bytes = size_t(width) * height * 4;
    if (!pixels_.Reserve(bytes)) return false;
    if (bytes != 0) std::memcpy(pixels_.data(), rgba, bytes);
    width_ = width;
    height_ = height;
    disposal_ = 0;
    left_ = top_ = right_ = bottom_ = 0;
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

namespace {

// The pixel's word, or what is under it where its index is the transparent
// one (whose word is 0).
inline void Keyed(uint8_t *into, uint8_t index, uint8_t transparent, const uint32_t *words) {
    const uint32_t keep = 0u - uint32_t(index == transparent);
    uint32_t under;
    std::memcpy(&under, into, 4);
    const uint32_t word = (under & keep) | words[index];
    std::memcpy(into, &word, 4);
}

// A row of a frame with a transparent index, eight indices at a time: all
// transparent, none (a straight lookup), or some (a select for each).
void KeyedRow(uint8_t *into, const uint8_t *source, size_t width, uint8_t transparent,
              const uint32_t *words) {
    const uint64_t ones = 0x0101010101010101u, highs = ones * 0x80, key = ones * transparent;
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t group;
        std::memcpy(&group, source + x, 8);
        const uint64_t differ = group ^ key; // a zero byte: a transparent index
        if (differ == 0) continue;
        // No byte of `differ` is zero: none is transparent.
        if (((differ - ones) & ~differ & highs) == 0) {
            for (size_t i = x; i < x + 8; ++i) std::memcpy(into + 4 * i, &words[source[i]], 4);
        } else {
            for (size_t i = x; i < x + 8; ++i) Keyed(into + 4 * i, source[i], transparent, words);
        }
    }
    for (; x < width; ++x) Keyed(into + 4 * x, source[x], transparent, words);
}

} // namespace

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
    // The palette as RGBA words, converted again only when it changes;
    // indices past it show black, as other decoders show them.
    const uint32_t colors = std::min<uint32_t>(frame.colors, 256);
    if (!wordsMade_ || colors != wordsColors_ ||
        (colors != 0 && std::memcmp(frame.palette, wordsPalette_, size_t(colors) * 3) != 0)) {
        const uint8_t black[4] = {0, 0, 0, 0xFF};
        for (uint32_t i = 0; i < colors; ++i) {
            const uint8_t rgba[4] = {frame.palette[3 * i], frame.palette[3 * i + 1],
                                     frame.palette[3 * i + 2], 0xFF};
            std::memcpy(&words_[i], rgba, 4);
        }
        for (uint32_t i = colors; i < 256; ++i) std::memcpy(&words_[i], black, 4);
        if (colors != 0) std::memcpy(wordsPalette_, frame.palette, size_t(colors) * 3);
        wordsColors_ = colors;
        wordsMade_ = true;
    }
    uint32_t *const words = words_;
    const size_t width = right - left;
    if (width == 0 || top == bottom) return true; // nothing of it on the screen
    const uint8_t *source =
        frame.indices + size_t(top - frame.top) * frame.width + (left - frame.left);
    if (frame.transparent < 0 || frame.transparent > 255) {
        for (uint32_t y = top; y < bottom; ++y, source += frame.width) {
            uint8_t *into = Row(y) + size_t(left) * 4;
            for (size_t x = 0; x < width; ++x) std::memcpy(into + 4 * x, &words[source[x]], 4);
        }
        return true;
    }
    // A transparent pixel leaves what is under it: its word is kept (the
    // index's word is 0 while this frame is drawn).
    const uint8_t transparent = uint8_t(frame.transparent);
    const uint32_t opaque = words[transparent];
    words[transparent] = 0;
    for (uint32_t y = top; y < bottom; ++y, source += frame.width) {
        uint8_t *into = Row(y) + size_t(left) * 4;
        KeyedRow(into, source, width, transparent, words);
    }
    words[transparent] = opaque;
    return true;
}

} // namespace frames
