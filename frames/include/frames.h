// What turns frames into what a viewer shows, and images into frames:
// the screen composed as browsers compose an animation, colour reduction,
// and the part of the screen that a frame changes. Plain buffers in and
// out (RGBA rows top first, indices with a palette); no state but in the
// objects a caller holds, so calls on objects of their own run on any
// threads at once. Nothing here throws: running out of memory is a false.
#ifndef QV3GIF_FRAMES_LAYER_H
#define QV3GIF_FRAMES_LAYER_H

#include "frames_buffer.h"

#include <cstddef>
#include <cstdint>

namespace frames {

// At most 256 entries; `transparent` is the one that transparent pixels
// took (a color no other entry has), or -1.
struct Palette {
    uint8_t rgb[256][3];
    uint32_t colors = 0;
    int32_t transparent = -1;
};

// One frame as a file holds it: its rectangle, its indices (rows top
// first, `width` a row), its palette of `colors` entries (RGB triples).
struct FrameView {
    uint32_t left, top, width, height;
    const uint8_t *indices;
    const uint8_t *palette;
    uint32_t colors;
    int32_t transparent; // -1: none
    uint8_t disposal;
};

// The screen as a viewer shows it: it starts transparent; a frame's pixels
// are drawn over it at the frame's place, its transparent pixels leaving
// what is under them, and indices past its palette showing black; before
// the next frame is drawn, the frame's disposal applies: 2 clears its
// rectangle to transparent, 3 puts back what was there before it, others
// keep it.
class Canvas {
  public:
    // A larger screen (never a smaller one): what is shown at its top left
    // stays, the rest transparent. False, the screen as it was, without
    // the memory.
    bool Grow(uint32_t width, uint32_t height);
    // The screen set to `rgba` (width x height, rows top first), with no
    // disposal to come. False, the screen as it was, without the memory.
    bool Show(const uint8_t *rgba, uint32_t width, uint32_t height);
    // False, with nothing drawn, without the memory for a disposal 3.
    bool Draw(const FrameView &frame);
    // RGBA pixels (rows without padding) put on the screen as they are, at
    // left, top, inside it: what it shows there from now on.
    void Put(const uint8_t *rgba, uint32_t left, uint32_t top, uint32_t width, uint32_t height);
    const uint8_t *Pixels() const { return pixels_.data(); }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

  private:
    void Dispose();
    uint8_t *Row(uint32_t y) { return pixels_.data() + size_t(y) * width_ * 4; }
    uint32_t width_ = 0, height_ = 0;
    Buffer<uint8_t> pixels_, saved_;
    uint32_t left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
    uint8_t disposal_ = 0;
    // The last palette drawn and its RGBA words: frames of one palette
    // convert it once.
    uint32_t words_[256];
    uint8_t wordsPalette_[256 * 3];
    uint32_t wordsColors_ = 0;
    bool wordsMade_ = false;
};

// How an image of more colors than a GIF holds, or of partial alpha, is
// made a palette image: at most `colors` entries (2 to 256, the
// transparent one included), dithered (Floyd-Steinberg) or not; pixels of
// alpha below `alphaThreshold` are transparent, the rest opaque.
struct Reduction {
    uint32_t colors = 256;
    bool dither = true;
    uint32_t alphaThreshold = 128;
};

// What an exact palette met.
enum class Exact { Made, PartialAlpha, TooManyColors };
// RGBA pixels (rows of `stride` bytes) as indices (`width` a row) and a
// palette of the colors met, in their order; pixels of alpha 0 go to one
// entry of a color no other pixel has. Partial alpha and more than 256
// colors are refused. At least one entry.
Exact ExactPalette(const uint8_t *rgba, size_t stride, uint32_t width, uint32_t height,
                   uint8_t *indices, Palette &palette);
// Reduces RGBA pixels (rows top first, no padding) to a palette as `how`
// says: Wu's bipartition refined by k-means, each pixel the nearest entry,
// with error diffusion when dithered. False without the memory.
bool ReduceColors(const uint8_t *rgba, uint32_t width, uint32_t height, const Reduction &how,
                  uint8_t *indices, Palette &palette);

// What made a palette: the colors themselves, or a reduction because of
// too many of them or of partial alpha.
enum class Made { Exact, ReducedColors, ReducedAlpha };
// Exactly where the colors fit `how.colors` with no partial alpha, else
// reduced. False without the memory.
bool PaletteOrReduced(const uint8_t *rgba, uint32_t width, uint32_t height, const Reduction &how,
                      uint8_t *indices, Palette &palette, Made &made);

// The part of a region that a frame changes, and its pixels.
enum DifferenceFlags : unsigned {
    kFindPart = 1, // the smallest rectangle outside which before and after agree
    kOpaque = 2,   // the part whole, reduced where it must be
};
struct Change {
    uint32_t left = 0, top = 0, width = 0, height = 0; // in the region; 0 x 0: no change
};
// A region of `width` x `height` pixels of two screens, `before` (null:
// transparent) and `after` (RGBA, rows of the strides given). The part is
// the region, or with kFindPart the part that differs (none: 0 x 0, no
// pixels). Its pixels go to `indices` (width a row) and `palette`: with
// kOpaque, `after`'s as PaletteOrReduced makes them; else, of the part
// whole and the part with what shows the same as `before` made
// transparent, the one of fewer runs of one color (the whole where it
// leaves no more) of those whose colors fit `how.colors` exactly, and the
// whole reduced where neither does. False without the memory.
bool Difference(const uint8_t *before, size_t beforeStride, const uint8_t *after,
                size_t afterStride, uint32_t width, uint32_t height, const Reduction &how,
                unsigned flags, uint8_t *indices, Palette &palette, Change &change);

// The bits of the smallest color table that holds `entries` (1 to 256):
// 1 << bits entries, at least 2, a power of two as a GIF table is.
uint8_t SmallestTableBits(uint32_t entries);
// Marks in `used` the entries that `count` indices take, and gives the
// number of entries they need: the highest taken one plus 1 (1 for none).
uint32_t EntriesUsed(const uint8_t *indices, size_t count, bool used[256]);

// One color table for many frames, as a file's global table: the colors
// of their used entries, in the order met, each once, and one entry for
// every frame's transparent pixels (the color of the first frame that had
// them, which no pixel of that frame shows).
class SharedTable {
  public:
    // Adds the colors of the entries of `palette` that `used` marks; false,
    // the table as it was, where they do not fit in 256 entries.
    bool Add(const Palette &palette, const bool used[256]);
    // Where each used entry of `palette` is in the table; false where one
    // is not there.
    bool Map(const Palette &palette, const bool used[256], uint8_t map[256]) const;
    const uint8_t *Rgb() const { return &rgb_[0][0]; }
    uint32_t Colors() const { return colors_; }

  private:
    static constexpr uint32_t kPlaceBits = 10, kPlaces = 1u << kPlaceBits, kUsed = 1u << 24;
    int Find(uint32_t rgb) const;
    void Insert(uint32_t rgb, uint8_t entry);
    uint8_t rgb_[256][3] = {};
    uint32_t colors_ = 0;
    int32_t transparent_ = -1;
    uint32_t keys_[kPlaces] = {};
    uint8_t entries_[kPlaces] = {};
};

} // namespace frames

#endif
