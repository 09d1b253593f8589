// The pixel work of making an animation's frames as small as they can be:
// screens as shown (RGBA, rows top first, alpha 0 or 255, transparent
// pixels all 0) compared, the rectangle a frame must write, palettes of
// the colours a frame needs (in the order of a palette the caller would
// like kept), and the frame's indices with the pixels that show the same
// as before chosen transparent or not. Without the memory a call says so
// (false, or Ready() false).
#ifndef QV3GIF_SMALLEST_FRAMES_H
#define QV3GIF_SMALLEST_FRAMES_H

#include <cstddef>
#include <cstdint>

#include "frames_buffer.h"

namespace frames {

struct Rect {
    uint32_t left = 0, top = 0, width = 0, height = 0;
    bool Empty() const { return width == 0 || height == 0; }
    bool operator==(const Rect &) const = default;
};
Rect Union(const Rect &a, const Rect &b);

// Two screens of width x height pixels. The bounds of the pixels that
// differ; of those `before` shows and `after` does not (no frame drawn
// over `before` can show them: the screen must be cleared first).
Rect ChangedBounds(const uint8_t *before, const uint8_t *after, uint32_t width, uint32_t height);
Rect UndrawableBounds(const uint8_t *before, const uint8_t *after, uint32_t width, uint32_t height);
// The rectangle back to transparent.
void ClearRect(uint8_t *screen, uint32_t width, const Rect &rect);

// A set of up to 256 24-bit colours (0xRRGGBB), in the order added; past
// 256 it only notes that there were more.
class ColorSet {
  public:
    ColorSet() { ready_ = bits_.Allocate(size_t{1} << 18); }
    bool Ready() const { return ready_; }
    void Add(uint32_t rgb) {
        uint64_t &word = bits_[rgb >> 6];
        const uint64_t bit = uint64_t{1} << (rgb & 63);
        if (word & bit) return;
        if (count_ == 256) {
            overflow_ = true;
            return;
        }
        word |= bit;
        list_[count_++] = rgb;
    }
    bool Has(uint32_t rgb) const { return (bits_[rgb >> 6] >> (rgb & 63)) & 1; }
    const uint32_t *List() const { return list_; }
    uint32_t Count() const { return count_; }
    bool Overflow() const { return overflow_; }
    void Clear();
    // The opaque colours of `rect` of `screen`.
    void AddOpaque(const uint8_t *screen, uint32_t width, const Rect &rect);

  private:
    Buffer<uint64_t> bits_;
    uint32_t list_[256] = {};
    uint32_t count_ = 0;
    bool overflow_ = false, ready_ = false;
};

struct SmallPalette {
    uint8_t rgb[256][3] = {};
    uint32_t colors = 0; // entries written, up to 1 << bits
    uint32_t bits = 1;   // of the table
    int32_t transparent = -1;
    bool real[256] = {}; // entries that hold one of the colours (not a place left over)
};
// A palette of `colors` (at most 256, one fewer with a transparent entry):
// where the entries of `preferred` (preferredColors of them, RGB) can keep
// their places in a table of the fewest entries, they do (so that data
// written for `preferred` still fits), the rest fill the places left;
// else the colours in order. False where they do not fit (more than 256).
bool BuildPalette(const ColorSet &colors, bool withTransparent, const uint8_t *preferred,
                  uint32_t preferredColors, int32_t preferredTransparent, SmallPalette &palette);

// Maps colours to a palette's entries (a table of every 24-bit colour).
class ColorIndex {
  public:
    ColorIndex() { ready_ = index_.Allocate(size_t{1} << 24); }
    bool Ready() const { return ready_; }
    void Set(const SmallPalette &palette);
    uint8_t operator[](uint32_t rgb) const { return index_[rgb]; }

  private:
    Buffer<uint8_t> index_;
    bool ready_ = false;
};

// How a frame writes the pixels that show the same as before.
enum class Unchanged { Opaque, Transparent, Runs };
// The indices of `rect` of `after` drawn over `before` (width x height
// screens): transparent pixels of `after` the palette's transparent
// entry; pixels that change their colour; those that show the same as
// `before` as `how` says (Runs: the entry of the pixel before where that
// is transparent or its own colour, else transparent), needing a
// transparent entry for all but Opaque. Into `indices`, grown where it
// holds fewer than rect's pixels: false without the memory.
bool FrameIndices(const uint8_t *before, const uint8_t *after, uint32_t width, const Rect &rect,
                  const ColorIndex &index, int32_t transparent, Unchanged how,
                  Buffer<uint8_t> &indices);

// Whether a frame of `rect` (inside the screen), its indices and palette
// (indices past it black), drawn over `before` shows `after`.
bool ShowsAfter(const uint8_t *before, const uint8_t *after, uint32_t width, uint32_t height,
                const Rect &rect, const uint8_t *indices, const uint8_t *palette, uint32_t colors,
                int32_t transparent);

inline uint32_t PixelColor(const uint8_t *pixel) {
    return (uint32_t{pixel[0]} << 16) | (uint32_t{pixel[1]} << 8) | pixel[2];
}

} // namespace frames

#endif
