// Where the decoder's strings go: the row being collected, completed rows
// packed to the DIB's depth and placed in plain or interlaced order.
//
// Strings are written straight into the row they belong to, back to front
// in chunks of 8 bytes (see GifReadContext). Only strings that reach a
// row's end go through a scratch buffer, and only entries made from damaged
// data are expanded by walking their links into stringStack.
#ifndef QV3GIF_ROW_PLACEMENT_H
#define QV3GIF_ROW_PLACEMENT_H

#include "compiler_hints.h"
#include "read_context.h"

#include <cassert>
#include <cstring>

// The rows' width and order are gifRead.rowWidth and rowsInterlaced, which
// the slow paths read there: passed along, they cost the hot loop registers.
//
// The row being collected: straight in the DIB row of an 8-bit DIB while
// that row is untouched, otherwise in the row buffer (see StartRow). Two
// pointers, so that it travels in registers. A string's tail chunk may
// write up to 7 bytes past the string, so up to 6 past the row's end:
// the row buffer has room for them, and the 8 bytes after a DIB row are
// kept before the row is collected and put back when it is complete.
struct RowWriter {
    uint8_t *cursor;   // where the next pixel goes
    uintptr_t safeEnd; // the row's last pixel: a string that ends before it completes no row
    uint8_t *End() const { return reinterpret_cast<uint8_t *>(safeEnd + 1); }
};

inline RowWriter WriterFor(uint8_t *row, uint32_t width) {
    return {row, reinterpret_cast<uintptr_t>(row) + width - 1};
}

// The bytes past the row's end that a DIB row collected in place may have
// overwritten, put back.
inline void RestoreSpill(GifReadContext &gifRead) {
    if (gifRead.spillAt == nullptr) return;
    std::memcpy(gifRead.spillAt, &gifRead.spillKept, 8);
    gifRead.spillAt = nullptr;
}

// The DIB's row for image row `imageRow` (DIB rows run bottom up).
uint8_t *DibRow(GifReadContext &gifRead, uint32_t imageRow);

// Writes `count` pixels into a DIB row, packed to the DIB's depth.
void PackRow(GifReadContext &gifRead, uint8_t *row, const uint8_t *pixels, uint32_t count);

// Places `count` pixels as the row at rowCursor, packed to the DIB's depth,
// and moves the row cursor on in plain or interlaced order.
void PlaceRow(GifReadContext &gifRead, const uint8_t *pixels, uint32_t count, bool interlaced);

// Where the next row is collected. Rows are written in place only while
// they are still untouched (the chunk writes may leave zeros after a
// string, where the row is zero anyway); row 0, written again after the
// last interlace pass, rows beyond the image and a row with fewer than 8
// bytes of the DIB after it (the top row, last in memory) go through the
// row buffer.
uint8_t *StartRow(GifReadContext &gifRead);

// Appends pixels to the rows, completing rows as they fill; an image of
// width 0 has no room in any row and takes nothing.
RowWriter EmitPixels(GifReadContext &gifRead, RowWriter writer, const uint8_t *pixels,
                     uint32_t count);

// Writes the string of a well-formed entry to `out`, back to front, and
// returns its first pixel. Up to 7 bytes after its end are overwritten with
// zeros (a tail chunk's unused bytes are 0).
QV3_INLINE uint8_t WriteChunks(GifReadContext &gifRead, uint8_t *out, uint32_t code,
                               uint32_t lengthMinus1) {
    uint32_t offset = lengthMinus1 & ~7u;
    for (;;) {
        const uint64_t chunk = gifRead.tailChunk[code];
        std::memcpy(out + offset, &chunk, 8);
        if (offset == 0) return static_cast<uint8_t>(chunk);
        offset -= 8;
        code = gifRead.chunkPrefix[code];
    }
}

// Both return true when they took the slow path, which may have completed
// rows.
QV3_INLINE bool EmitPixel(GifReadContext &gifRead, RowWriter &writer, uint8_t pixel) {
    if (QV3_LIKELY(reinterpret_cast<uintptr_t>(writer.cursor) < writer.safeEnd)) {
        *writer.cursor++ = pixel;
        return false;
    }
    writer = EmitPixels(gifRead, writer, &pixel, 1);
    return true;
}

// `first` receives the string's first pixel.
QV3_INLINE bool EmitEntry(GifReadContext &gifRead, RowWriter &writer, uint32_t code,
                          uint32_t lengthMinus1, uint8_t &first) {
    if (QV3_LIKELY(reinterpret_cast<uintptr_t>(writer.cursor) + lengthMinus1 < writer.safeEnd)) {
        // The chunks' spill past the string's end stays within 6 bytes of the row's end.
        assert(writer.cursor + (lengthMinus1 | 7) < writer.End() + 6);
        first = WriteChunks(gifRead, writer.cursor, code, lengthMinus1);
        writer.cursor += lengthMinus1 + 1;
        return false;
    }
    first = WriteChunks(gifRead, gifRead.stringScratch, code, lengthMinus1);
    writer = EmitPixels(gifRead, writer, gifRead.stringScratch, lengthMinus1 + 1);
    return true;
}

struct Expansion {
    RowWriter writer;
    int32_t first; // the string's first pixel; -1: the chain was too long
};

// Expands a string through the entries' links: the chain of `code`, then
// `lastPixel` when it is not negative. A chain longer than stringStack can
// only come from damaged data, which may also form loops.
Expansion ExpandChain(GifReadContext &gifRead, RowWriter writer, uint32_t firstCode, uint32_t code,
                      int32_t lastPixel);

#endif
