// Frames as a viewer shows them, on the module's canvas: each frame's DIB
// given to it as indices and a palette.
#include "tool.h"

#include <algorithm>
#include <cstring>
#include <new>

// A failure of the canvas call, whatever its cause, surfaces as std::bad_alloc. The Grow call with
// 0, 0 is made for the shown_ it fills in, so that there is a screen to read before the first
// Draw.
FrameComposer::FrameComposer(uint32_t width, uint32_t height) : width_(width), height_(height) {
    if (Qv3GifCanvasNew(width, height, &canvas_) != Qv3GifFailureNone) throw std::bad_alloc();
    Qv3GifCanvasGrow(canvas_, 0, 0, &shown_, nullptr, nullptr);
}

FrameComposer::~FrameComposer() {
    Qv3GifCanvasFree(canvas_);
}

// width_ and height_ come back from the canvas, not from the arguments, so read the members for
// the size after a call.
void FrameComposer::Grow(uint32_t width, uint32_t height) {
    if (Qv3GifCanvasGrow(canvas_, width, height, &shown_, &width_, &height_) != Qv3GifFailureNone)
        throw std::bad_alloc();
}

// A DIB that can't be locked leaves the screen as it was, without an error.
void FrameComposer::Draw(HGLOBAL dib, const Qv3GifFrameDescription &frame) {
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) return;
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    // Capped because palette holds 256 entries of 3 bytes; the offset of the rows below still uses
    // the uncapped count, since the whole color table lies before them.
    const uint32_t colors = std::min<uint32_t>(DibNumColors(&header), 256);
    const uint32_t bits = header.biBitCount;
    uint8_t palette[768];
    for (uint32_t i = 0; i < colors; ++i) {
        const uint8_t *entry = bytes + 40 + 4 * i; // blue, green, red
        palette[3 * i] = entry[2];
        palette[3 * i + 1] = entry[1];
        palette[3 * i + 2] = entry[0];
    }
    // The frame's rows top first, a byte an index; DIB rows are bottom
    // first, packed at the DIB's depth.
    const uint8_t *rows = bytes + 40 + 4 * DibNumColors(&header);
    const size_t stride = DibRowBytes(bits, uint32_t(header.biWidth));
    const uint32_t width = std::min<uint32_t>(frame.width, uint32_t(header.biWidth));
    const uint32_t height = std::min<uint32_t>(frame.height, uint32_t(std::abs(header.biHeight)));
    // Sized by the frame, not the DIB: where the frame is larger, the pixels left over keep index
    // 0.
    indices_.assign(size_t(frame.width) * frame.height, 0);
    // For a depth that divides 8, the leftmost pixel sits in the highest bits. At 4 bits, mask is
    // 15 and perByte 2: x = 0 shifts by 4, x = 1 by 0. At 1 bit, x = 10 is in byte 1, shifted by
    // 5.
    const uint32_t mask = (1u << bits) - 1, perByte = 8 / bits;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *source = rows + size_t(header.biHeight - 1 - y) * stride;
        uint8_t *into = indices_.data() + size_t(y) * frame.width;
        for (uint32_t x = 0; x < width; ++x)
            into[x] =
                bits == 8
                    ? source[x]
                    : uint8_t((source[x / perByte] >> (8 - bits - bits * (x % perByte))) & mask);
    }
    // Unlocked before the canvas call, so that its throw can't leave the DIB locked; indices_ and
    // palette are copies by now.
    GlobalUnlock(dib);
    Qv3GifFrame given = {};
    given.left = frame.left;
    given.top = frame.top;
    given.width = frame.width;
    given.height = frame.height;
    given.indices = indices_.data();
    given.palette = palette;
    given.colors = colors;
    given.transparent = frame.transparent;
    given.disposal = frame.disposal;
    if (Qv3GifCanvasDraw(canvas_, &given, &shown_) != Qv3GifFailureNone) throw std::bad_alloc();
}
