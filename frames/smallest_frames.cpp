// The pixel work of smallest_frames.h.
#include "smallest_frames.h"

#include <algorithm>
#include <cstring>

namespace frames {

namespace {

// The copy through memcpy reads four bytes from an address of any alignment. Words are only
// compared for equality, so the machine's byte order does not matter.
uint32_t Word(const uint8_t *pixel) {
    uint32_t word;
    std::memcpy(&word, pixel, 4);
    return word;
}

bool Opaque(const uint8_t *pixel) {
    return pixel[3] != 0;
}

// The bounds of the pixels for which differs(before, after) holds.
template <typename Differs>
Rect BoundsWhere(const uint8_t *before, const uint8_t *after, uint32_t width, uint32_t height,
                 Differs differs) {
    const size_t rowBytes = size_t(width) * 4;
    uint32_t left = width, right = 0, top = height, bottom = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *b = before + y * rowBytes, *a = after + y * rowBytes;
        if (std::memcmp(b, a, rowBytes) == 0) continue; // no pixel of it differs at all
        // A row whose bytes differ may still hold no pixel that `differs` accepts, such as a mere
        // change of colour when UndrawableBounds asks. Then x reaches width and the row must not
        // widen the bounds.
        uint32_t x = 0;
        while (x < width && !differs(b + x * 4, a + x * 4)) ++x;
        if (x == width) continue;
        top = std::min(top, y);
        bottom = y + 1;
        left = std::min(left, x);
        // `last` is one past the last match and stops at x + 1, since pixel x is known to match.
        // Matches at 3 and 7 give x = 3 and last = 8, a width of 5.
        uint32_t last = width;
        while (last > x + 1 && !differs(b + (last - 1) * 4, a + (last - 1) * 4)) --last;
        right = std::max(right, last);
    }
    // With no match left is still width and right still 0, so the subtraction below would wrap
    // around.
    if (top == height) return {};
    return {left, top, right - left, bottom - top};
}

} // namespace

// An empty rectangle is passed over, or its 0, 0 corner would pull the result to the screen's
// origin. {2,3,4,5} with {5,1,2,2} gives right 7 and bottom 8, so {2,1,5,7}.
Rect Union(const Rect &a, const Rect &b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    const uint32_t left = std::min(a.left, b.left), top = std::min(a.top, b.top);
    const uint32_t right = std::max(a.left + a.width, b.left + b.width);
    const uint32_t bottom = std::max(a.top + a.height, b.top + b.height);
    return {left, top, right - left, bottom - top};
}

// Comparing whole words is enough because transparent pixels are all 0: two of them never count as
// a change.
Rect ChangedBounds(const uint8_t *before, const uint8_t *after, uint32_t width, uint32_t height) {
    return BoundsWhere(before, after, width, height,
                       [](const uint8_t *b, const uint8_t *a) { return Word(b) != Word(a); });
}

Rect UndrawableBounds(const uint8_t *before, const uint8_t *after, uint32_t width,
                      uint32_t height) {
    return BoundsWhere(before, after, width, height,
                       [](const uint8_t *b, const uint8_t *a) { return Opaque(b) && !Opaque(a); });
}

void ClearRect(uint8_t *screen, uint32_t width, const Rect &rect) {
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y)
        std::memset(screen + (size_t(y) * width + rect.left) * 4, 0, size_t(rect.width) * 4);
}

void ColorSet::Clear() {
    if (overflow_) {
        std::memset(bits_.data(), 0, bits_.size() * sizeof(uint64_t));
    } else {
        // Clearing the whole word is right, as each bit set in it belongs to a listed colour that
        // goes too. It costs at most 256 writes instead of wiping 2 MiB.
        for (uint32_t i = 0; i < count_; ++i) bits_[list_[i] >> 6] = 0;
    }
    count_ = 0;
    overflow_ = false;
}

void ColorSet::AddOpaque(const uint8_t *screen, uint32_t width, const Rect &rect) {
    // No 24-bit colour has this value, so the first opaque pixel is always added. After that a run
    // of one colour costs a single Add, even across transparent pixels and row ends.
    uint32_t last = 0xFFFFFFFF;
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        const uint8_t *pixel = screen + (size_t(y) * width + rect.left) * 4;
        for (uint32_t x = 0; x < rect.width; ++x, pixel += 4) {
            if (!Opaque(pixel)) continue;
            const uint32_t rgb = PixelColor(pixel);
            if (rgb != last) Add(rgb);
            last = rgb;
        }
    }
}

bool BuildPalette(const ColorSet &colors, bool withTransparent, const uint8_t *preferred,
                  uint32_t preferredColors, int32_t preferredTransparent, SmallPalette &palette) {
    ColorSet placed;
    const uint32_t need = colors.Count() + (withTransparent ? 1 : 0);
    if (colors.Overflow() || need > 256 || !placed.Ready()) return false;
    palette = SmallPalette{};
    // The smallest table is 2 entries. Five colours and a transparent entry need 6, so bits
    // becomes 3 and the size 8.
    uint32_t bits = 1;
    while ((1u << bits) < need) ++bits;
    const uint32_t size = 1u << bits;
    palette.bits = bits;
    palette.colors = size;
    auto put = [&](uint32_t slot, uint32_t rgb) {
        palette.rgb[slot][0] = static_cast<uint8_t>(rgb >> 16);
        palette.rgb[slot][1] = static_cast<uint8_t>(rgb >> 8);
        palette.rgb[slot][2] = static_cast<uint8_t>(rgb);
        palette.real[slot] = true;
    };
    // The preferred places first, each colour at its first one.
    const uint32_t keep = std::min(preferredColors, size);
    // Only places inside the new table can be kept: with a size of 4, a colour preferred at entry
    // 6 goes to a hole later.
    for (uint32_t slot = 0; slot < keep; ++slot) {
        const uint8_t *entry = preferred + size_t{3} * slot;
        const uint32_t rgb = (uint32_t{entry[0]} << 16) | (uint32_t{entry[1]} << 8) | entry[2];
        if (!colors.Has(rgb) || placed.Has(rgb)) continue;
        // The preferred transparent place is left free for the transparent entry; a colour found
        // there may still keep a later duplicate place.
        if (withTransparent && static_cast<int32_t>(slot) == preferredTransparent) continue;
        placed.Add(rgb);
        put(slot, rgb);
    }
    uint32_t hole = 0;
    auto nextHole = [&] {
        while (hole < size &&
               (palette.real[hole] || static_cast<int32_t>(hole) == palette.transparent))
            ++hole;
        return hole;
    };
    // The transparent entry is settled before the remaining colours, so that nextHole steps over
    // it.
    if (withTransparent) {
        if (preferredTransparent >= 0 && static_cast<uint32_t>(preferredTransparent) < size &&
            !palette.real[preferredTransparent])
            palette.transparent = preferredTransparent;
        else
            palette.transparent = static_cast<int32_t>(nextHole());
    }
    // Holes cannot run out here, because size is at least need, which counts the transparent
    // entry.
    for (uint32_t i = 0; i < colors.Count(); ++i) {
        const uint32_t rgb = colors.List()[i];
        if (placed.Has(rgb)) continue;
        put(nextHole(), rgb);
    }
    return true;
}

// Places left over are black but not real, and must be skipped or they could take over the entry
// of a real black. Entries of earlier palettes are not wiped, so only colours of the current
// palette may be looked up.
void ColorIndex::Set(const SmallPalette &palette) {
    for (uint32_t slot = palette.colors; slot-- > 0;)
        if (palette.real[slot]) index_[PixelColor(palette.rgb[slot])] = static_cast<uint8_t>(slot);
}

bool FrameIndices(const uint8_t *before, const uint8_t *after, uint32_t width, const Rect &rect,
                  const ColorIndex &index, int32_t transparent, Unchanged how,
                  Buffer<uint8_t> &indices) {
    // A larger buffer is kept as it is, so indices.size() may exceed the pixels written here.
    if (!indices.Reserve(size_t(rect.width) * rect.height)) return false;
    uint8_t *out = indices.data();
    const uint8_t clear = static_cast<uint8_t>(transparent < 0 ? 0 : transparent);
    uint8_t previous = clear;
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        const size_t at = (size_t(y) * width + rect.left) * 4;
        const uint8_t *a = after + at, *b = before + at;
        for (uint32_t x = 0; x < rect.width; ++x, a += 4, b += 4) {
            uint8_t symbol;
            if (!Opaque(a)) {
                symbol = clear;
            } else if (Word(a) != Word(b) || how == Unchanged::Opaque) {
                symbol = index[PixelColor(a)];
            } else if (how == Unchanged::Transparent) {
                symbol = clear;
            } else {
                // With transparent 7, a changed pixel of entry 5 followed by unchanged ones of
                // entries 5, 2 and 5 gives 5, 5, 7, 7: once a run turns transparent it stays so
                // until a pixel changes. `previous` carries on from row to row, as the indices are
                // one stream.
                const uint8_t own = index[PixelColor(a)];
                symbol = previous == own ? own : clear;
            }
            *out++ = previous = symbol;
        }
    }
    return true;
}

// Only pixels inside `rect` are compared, so it must cover all that changed for the answer to hold
// for the whole screen.
bool ShowsAfter(const uint8_t *before, const uint8_t *after, uint32_t width, uint32_t height,
                const Rect &rect, const uint8_t *indices, const uint8_t *palette, uint32_t colors,
                int32_t transparent) {
    if (rect.left + rect.width > width || rect.top + rect.height > height) return false;
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        const size_t at = (size_t(y) * width + rect.left) * 4;
        const uint8_t *a = after + at, *b = before + at;
        for (uint32_t x = 0; x < rect.width; ++x, a += 4, b += 4) {
            const uint32_t symbol = *indices++;
            // Tested before the palette is read, so the transparent entry may lie past `colors`.
            // With transparent -1 no symbol matches and each one draws a colour.
            if (static_cast<int32_t>(symbol) == transparent) {
                if (Word(a) != Word(b)) return false;
                continue;
            }
            // A drawn entry is always opaque, so it can never show a transparent pixel.
            if (!Opaque(a)) return false;
            const uint32_t rgb = symbol < colors ? (uint32_t{palette[3 * symbol]} << 16) |
                                                       (uint32_t{palette[3 * symbol + 1]} << 8) |
                                                       palette[3 * symbol + 2]
                                                 : 0;
            if (PixelColor(a) != rgb) return false;
        }
    }
    return true;
}

} // namespace frames
