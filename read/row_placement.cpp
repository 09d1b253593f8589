// Row placement: packing to the DIB's depth, the interlaced row order, and
// the slow paths of strings that cross a row's end.
#include "row_placement.h"

#include "gif_format.h"

uint8_t *DibRow(GifReadContext &gifRead, uint32_t imageRow) {
    assert(imageRow < gifRead.imageHeight);
    return gifRead.dibBits +
           static_cast<size_t>(gifRead.imageHeight - 1u - imageRow) * gifRead.rowStride;
}

namespace {

// Eight pixels (one per byte, the first lowest) as one byte of a 1-bit row,
// the first pixel in its top bit: the multiplier moves byte k's low bit to
// bit 63 - k, and no two of its products meet in the top byte.
QV3_INLINE uint8_t PackEightBits(const uint8_t *pixels) {
    uint64_t eight;
    std::memcpy(&eight, pixels, 8);
    return static_cast<uint8_t>(((eight & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}

// Eight pixels as four bytes of a 4-bit row, the first pixel in the high
// nibble: pairs are joined in each 16-bit lane, then the lanes' low bytes
// are moved together.
QV3_INLINE void PackEightNibbles(uint8_t *row, const uint8_t *pixels) {
    uint64_t eight;
    std::memcpy(&eight, pixels, 8);
    eight &= 0x0F0F0F0F0F0F0F0Full;
    uint64_t packed = ((eight << 4) | (eight >> 8)) & 0x00FF00FF00FF00FFull;
    packed = (packed | (packed >> 8)) & 0x0000FFFF0000FFFFull;
    const uint32_t four = static_cast<uint32_t>(packed | (packed >> 16));
    std::memcpy(row, &four, 4);
}

QV3_NOINLINE RowWriter CompleteRow(GifReadContext &gifRead, RowWriter writer) {
    const uint32_t width = gifRead.rowWidth;
    RestoreSpill(gifRead);
    PlaceRow(gifRead, writer.End() - width, width, gifRead.rowsInterlaced);
    return WriterFor(StartRow(gifRead), width);
}

} // namespace

void PackRow(GifReadContext &gifRead, uint8_t *row, const uint8_t *pixels, uint32_t count) {
    const uint32_t whole = count & ~7u; // pixels packed eight at a time
    switch (gifRead.dibHeader->biBitCount) {
    case 1:
        for (uint32_t i = 0; i < whole; i += 8) row[i / 8] = PackEightBits(pixels + i);
        for (uint32_t i = whole; i < count; i += 8) {
            uint32_t byte = 0;
            const uint32_t end = count - i < 8 ? count - i : 8;
            for (uint32_t bit = 0; bit < end; ++bit) byte |= (pixels[i + bit] & 1u) << (7 - bit);
            row[i / 8] = static_cast<uint8_t>(byte);
        }
        break;
    case 4:
        for (uint32_t i = 0; i < whole; i += 8) PackEightNibbles(row + i / 2, pixels + i);
        for (uint32_t i = whole; i < count; i += 2) {
            uint32_t byte = (pixels[i] & 0x0Fu) << 4;
            if (i + 1 < count) byte |= pixels[i + 1] & 0x0Fu;
            row[i / 2] = static_cast<uint8_t>(byte);
        }
        break;
    default:
        if (pixels != row) std::memcpy(row, pixels, count);
        break;
    }
}

void PlaceRow(GifReadContext &gifRead, const uint8_t *pixels, uint32_t count, bool interlaced) {
    if (gifRead.rowCursor < gifRead.imageHeight)
        PackRow(gifRead, DibRow(gifRead, gifRead.rowCursor), pixels, count);
    // The cursor is wider than a row number and never wraps: rows beyond
    // the height of a plain image stay beyond it, also at 65535 rows.
    if (!interlaced) {
        if (gifRead.rowCursor < gifRead.imageHeight) ++gifRead.rowCursor;
    } else {
        gifRead.rowCursor += kInterlacePassStep[gifRead.interlacePass];
        if (gifRead.rowCursor >= gifRead.imageHeight) {
            // Passes without rows are skipped; after the last pass every
            // row goes to row 0.
            do {
                if (gifRead.interlacePass < 4) ++gifRead.interlacePass;
                gifRead.rowCursor = kInterlacePassStart[gifRead.interlacePass];
            } while (gifRead.interlacePass <= 3 && gifRead.rowCursor >= gifRead.imageHeight);
        }
    }
    ++gifRead.rowsEmitted;
}

uint8_t *StartRow(GifReadContext &gifRead) {
    assert(gifRead.spillAt == nullptr);
    if (gifRead.dibHeader->biBitCount != 8 || gifRead.rowCursor >= gifRead.imageHeight ||
        gifRead.interlacePass >= 4)
        return gifRead.rowBuffer;
    // In place where the 8 bytes after the row are still the DIB's (not
    // after the top row, the last in memory).
    uint8_t *const row = DibRow(gifRead, gifRead.rowCursor);
    uint8_t *const after = row + gifRead.rowWidth;
    if (after + 8 > gifRead.dibBits + size_t(gifRead.imageHeight) * gifRead.rowStride)
        return gifRead.rowBuffer;
    std::memcpy(&gifRead.spillKept, after, 8);
    gifRead.spillAt = after;
    return row;
}

RowWriter EmitPixels(GifReadContext &gifRead, RowWriter writer, const uint8_t *pixels,
                     uint32_t count) {
    while (count > 0 && gifRead.rowWidth > 0) {
        const uint32_t room = static_cast<uint32_t>(writer.End() - writer.cursor);
        const uint32_t piece = count < room ? count : room;
        std::memcpy(writer.cursor, pixels, piece);
        writer.cursor += piece;
        pixels += piece;
        count -= piece;
        if (writer.cursor == writer.End()) writer = CompleteRow(gifRead, writer);
    }
    return writer;
}

Expansion ExpandChain(GifReadContext &gifRead, RowWriter writer, uint32_t firstCode, uint32_t code,
                      int32_t lastPixel) {
    uint32_t depth = 0;
    if (lastPixel >= 0) gifRead.stringStack[depth++] = static_cast<uint8_t>(lastPixel);
    while (code >= firstCode) {
        if (depth >= kMaxCodes) return {writer, -1};
        gifRead.stringStack[depth++] = gifRead.linkSuffix[code];
        code = gifRead.linkPrefix[code];
    }
    if (depth >= kMaxCodes) return {writer, -1};
    const uint8_t first = static_cast<uint8_t>(code);
    gifRead.stringStack[depth++] = first;
    for (uint32_t i = 0; i < depth; ++i)
        gifRead.stringScratch[i] = gifRead.stringStack[depth - 1 - i];
    return {EmitPixels(gifRead, writer, gifRead.stringScratch, depth), first};
}
