// The LZW decoder of GIF image data and the placement of its rows in the
// DIB.
//
// Codes are read least significant bit first from the data sub-blocks,
// which are read in place in the loaded file: a sub-block is taken whole
// when its length byte is read, and the next one only when a code needs
// bits beyond the current one, so the end of the data and the block
// terminator are met exactly where a byte-by-byte reader would meet them.
//
// Strings are written straight into the row they belong to, back to front
// in chunks of 8 bytes (see GifReadContext). Only strings that run into a row's end
// go through a scratch buffer, and only entries made from damaged data are
// expanded by walking their links into stringStack.
//
// The hot state (bit buffer, code state, row position) lives in locals of
// one call, passed by value to anything that is not inlined, so that the
// compiler keeps it in registers across the pixel stores.
#include "compiler_hints.h"
#include "read.h"
#include "read_context.h"

#include <bit>
#include <cassert>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "chunks are stored little-endian");

namespace {

constexpr uint32_t decodeMasks[13] = {0x000, 0x001, 0x003, 0x007, 0x00F, 0x01F, 0x03F,
                                      0x07F, 0x0FF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

constexpr uint32_t kSpareEntry = kMaxCodes;    // where a full dictionary makes its entries
constexpr uint32_t kEndOfData = kMaxCodes + 1; // read when the data ends inside a sub-block

struct CodeState {
    uint32_t codeWidth;
    uint32_t codeMask; // decodeMasks[codeWidth]
    uint32_t growAt;   // nextCode that needs a look: 2^codeWidth, at 12 bits one past full
    uint32_t clearCode;
    uint32_t nextCode;
    uint64_t bits;       // bits not yet used, the next code's lowest first
    uint32_t bitCount;   // how many of `bits` are valid
    uint32_t codesReady; // codes that `bits` holds for certain, whatever their width
    const uint8_t *blockCursor;
    int32_t blockBytesLeft; // -1 once the block terminator has been met
};

QV3_INLINE void SetCodeWidth(CodeState &state, uint32_t width) {
    state.codeWidth = width;
    state.codeMask = decodeMasks[width];
    state.growAt = width < 12 ? 1u << width : kMaxCodes + 1;
}

// endCode = clearCode + 1 and the first entry clearCode + 2 follow.
QV3_INLINE void ResetDecoder(CodeState &state, uint32_t minCodeSize) {
    SetCodeWidth(state, minCodeSize + 1);
    state.clearCode = 1u << minCodeSize;
    state.nextCode = state.clearCode + 2;
    state.bits = 0;
    state.bitCount = 0;
    state.codesReady = 0;
    state.blockBytesLeft = 0;
    state.blockCursor = nullptr;
}

// No links yet, as in freshly allocated tables. Roots stand for one pixel,
// the code's low 8 bits (with a minimum code size of 9 roots 256 + k give
// pixel k); the clear and end codes for none; no entry is made yet.
// Only the part that the decode before this one wrote is set again (a
// frame of a few hundred pixels writes a few hundred entries, and the
// tables are 20 KB); after a decode that did not end (a fault) all of it.
void StartDictionary(uint32_t clearCode) {
    const uint32_t dirty = gifRead.dictionaryTouched ? gifRead.dictionaryTouched : kMaxCodes + 2;
    gifRead.dictionaryTouched = 0;
    std::memset(gifRead.linkPrefix, 0, dirty * sizeof gifRead.linkPrefix[0]);
    std::memset(gifRead.linkSuffix, 0, dirty * sizeof gifRead.linkSuffix[0]);
    for (uint32_t root = 0; root < clearCode; ++root) {
        gifRead.lengthMinus1[root] = 0;
        gifRead.tailChunk[root] = root & 0xFF;
    }
    gifRead.lengthMinus1[clearCode] = kControlEntry;
    gifRead.lengthMinus1[clearCode + 1] = kControlEntry;
    const uint32_t undefinedEnd = dirty < kMaxCodes ? dirty : kMaxCodes;
    for (uint32_t code = clearCode + 2; code < undefinedEnd; ++code)
        gifRead.lengthMinus1[code] = kUndefinedEntry;
    gifRead.lengthMinus1[kEndOfData] = kControlEntry;
    gifRead.dictionaryHighWater = clearCode + 2;
}

// At the end of a decode: the codes below which its tables may differ
// from the ones StartDictionary makes, for the next decode to set again.
void NoteDictionaryTouched(const CodeState &state) {
    uint32_t touched = state.nextCode + 1; // a full dictionary writes the spare slot
    if (touched < gifRead.dictionaryHighWater) touched = gifRead.dictionaryHighWater;
    gifRead.dictionaryTouched = touched < kMaxCodes + 2 ? touched : kMaxCodes + 2;
}

struct SubBlock {
    const uint8_t *bytes;
    int32_t length; // 0: the block terminator; -1: the data ended first
};

// Reads the next sub-block whole, in place.
QV3_NOINLINE SubBlock NextSubBlock() {
    const int32_t length = ReadStreamByte();
    if (length <= 0) return {nullptr, length};
    // The reader still delivers the bytes up to dataEnd and its one 0.
    if (gifRead.dataEnd + 1 - gifRead.cursor < length) {
        gifRead.cursor = gifRead.dataEnd + 1;
        return {nullptr, -1};
    }
    SubBlock block = {gifRead.cursor, length};
    gifRead.cursor += length;
    return block;
}

// Tops the buffer up with whole bytes of a sub-block that has at least 8
// left. The bits above bitCount then hold the bytes that follow in this
// sub-block, at the places where they will be loaded again, so they need
// no clearing. At least 56 bits: four codes of any width.
//
// The refill in one step: of the 8 bytes loaded, take = (63 - bitCount) / 8
// whole bytes fit above the valid bits, so the count becomes
// bitCount + 8 * take = 56 + bitCount % 8, which is bitCount | 56. It needs
// bitCount < 64, or the shift below would be undefined.
QV3_INLINE void TopUpBits(CodeState &state) {
    assert(state.bitCount < 64);
    uint64_t next;
    std::memcpy(&next, state.blockCursor, 8);
    const uint32_t take = (63 - state.bitCount) >> 3;
    state.bits |= next << state.bitCount;
    state.bitCount |= 56; // + 8 * take
    state.blockCursor += take;
    state.blockBytesLeft -= static_cast<int32_t>(take);
    state.codesReady = 4;
}

// Fills the bit buffer for the codes to come: 0, with codesReady > 0; or
// what ReadCode must return instead: endCode once the data has ended at a
// block terminator (also inside a code), kEndOfData when it ends before a
// sub-block is whole.
QV3_INLINE uint32_t FillBits(CodeState &state) {
    if (QV3_LIKELY(state.blockBytesLeft >= 8)) {
        TopUpBits(state);
        return 0;
    }
    // Near the end of a sub-block: its last bytes, and the next sub-block
    // only once a code needs bits from it.
    for (;;) {
        while (state.blockBytesLeft > 0 && state.bitCount <= 56) {
            state.bits |= static_cast<uint64_t>(*state.blockCursor++) << state.bitCount;
            state.bitCount += 8;
            --state.blockBytesLeft;
        }
        if (state.bitCount >= state.codeWidth) break;
        if (state.blockBytesLeft < 0) return state.clearCode + 1;
        if (state.blockBytesLeft > 0) continue;
        const SubBlock block = NextSubBlock();
        if (block.length < 0) return kEndOfData;
        if (block.length == 0) {
            state.blockBytesLeft = -1;
            return state.clearCode + 1;
        }
        state.blockCursor = block.bytes;
        state.blockBytesLeft = block.length;
        if (block.length >= 8) {
            TopUpBits(state);
            return 0;
        }
    }
    state.codesReady = state.bitCount >= 24 ? state.bitCount / 12 : 1;
    return 0;
}

// The next code (0 to 4095), or what FillBits says instead.
QV3_INLINE uint32_t ReadCode(CodeState &state) {
    if (QV3_UNLIKELY(state.codesReady == 0)) {
        const uint32_t instead = FillBits(state);
        if (instead != 0) return instead;
    }
    --state.codesReady;
    const uint32_t code = static_cast<uint32_t>(state.bits) & state.codeMask;
    state.bits >>= state.codeWidth;
    state.bitCount -= state.codeWidth;
    return code;
}

// The row being collected: straight in the DIB row of an 8-bit DIB while
// that row is untouched, otherwise in the row buffer (see StartRow). Two
// pointers, so that it travels in registers.
struct RowWriter {
    uint8_t *cursor;   // where the next pixel goes
    uintptr_t safeEnd; // just past the row's last pixel, less 7: room for a whole chunk before it
    uint8_t *End() const { return reinterpret_cast<uint8_t *>(safeEnd + 7); }
};

RowWriter WriterFor(uint8_t *row, uint32_t width) {
    return {row, reinterpret_cast<uintptr_t>(row) + width - 7};
}

// What the slow paths need besides the writer.
struct RowShape {
    uint32_t width;
    bool interlaced;
};

uint8_t *DibRow(uint32_t imageRow) {
    assert(imageRow < gifRead.imageHeight);
    return gifRead.dibBits +
           static_cast<size_t>(gifRead.imageHeight - 1u - imageRow) * gifRead.rowStride;
}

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

// Writes `count` pixels into a DIB row, packed to the DIB's depth.
void PackRow(uint8_t *row, const uint8_t *pixels, uint32_t count) {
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

// Places `count` pixels as the row at rowCursor, packed to the DIB's depth,
// and moves the row cursor on in plain or interlaced order.
void PlaceRow(const uint8_t *pixels, uint32_t count, bool interlaced) {
    if (gifRead.rowCursor < gifRead.imageHeight) PackRow(DibRow(gifRead.rowCursor), pixels, count);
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

// Rows are written in place only while they are still untouched (the chunk
// writes may leave zeros after a string, where the row is zero anyway);
// row 0, written again after the last interlace pass, and rows beyond the
// image go through the row buffer.
uint8_t *StartRow() {
    const bool direct = gifRead.dibHeader->biBitCount == 8 &&
                        gifRead.rowCursor < gifRead.imageHeight && gifRead.interlacePass < 4;
    return direct ? DibRow(gifRead.rowCursor) : gifRead.rowBuffer;
}

QV3_NOINLINE RowWriter CompleteRow(RowWriter writer, RowShape shape) {
    PlaceRow(writer.End() - shape.width, shape.width, shape.interlaced);
    return WriterFor(StartRow(), shape.width);
}

// Appends pixels to the rows, completing rows as they fill; an image of
// width 0 has no room in any row and takes nothing.
QV3_NOINLINE RowWriter EmitPixels(RowWriter writer, RowShape shape, const uint8_t *pixels,
                                  uint32_t count) {
    while (count > 0 && shape.width > 0) {
        const uint32_t room = static_cast<uint32_t>(writer.End() - writer.cursor);
        const uint32_t piece = count < room ? count : room;
        std::memcpy(writer.cursor, pixels, piece);
        writer.cursor += piece;
        pixels += piece;
        count -= piece;
        if (writer.cursor == writer.End()) writer = CompleteRow(writer, shape);
    }
    return writer;
}

// Writes the string of a well-formed entry to `out`, back to front, and
// returns its first pixel. Up to 7 bytes after its end are overwritten with
// zeros (a tail chunk's unused bytes are 0).
QV3_INLINE uint8_t WriteChunks(uint8_t *out, uint32_t code, uint32_t lengthMinus1) {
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
QV3_INLINE bool EmitPixel(RowWriter &writer, RowShape shape, uint8_t pixel) {
    if (QV3_LIKELY(reinterpret_cast<uintptr_t>(writer.cursor) < writer.safeEnd + 6)) {
        *writer.cursor++ = pixel;
        return false;
    }
    writer = EmitPixels(writer, shape, &pixel, 1);
    return true;
}

// `first` receives the string's first pixel.
QV3_INLINE bool EmitEntry(RowWriter &writer, RowShape shape, uint32_t code, uint32_t lengthMinus1,
                          uint8_t &first) {
    if (QV3_LIKELY(reinterpret_cast<uintptr_t>(writer.cursor) + lengthMinus1 < writer.safeEnd)) {
        // The chunks' spill past the string's end stays inside the row.
        assert(writer.cursor + (lengthMinus1 | 7) < writer.End());
        first = WriteChunks(writer.cursor, code, lengthMinus1);
        writer.cursor += lengthMinus1 + 1;
        return false;
    }
    first = WriteChunks(gifRead.stringScratch, code, lengthMinus1);
    writer = EmitPixels(writer, shape, gifRead.stringScratch, lengthMinus1 + 1);
    return true;
}

struct Expansion {
    RowWriter writer;
    int32_t first; // the string's first pixel; -1: the chain was too long
};

// Expands a string through the entries' links: the chain of
// `code`, then `lastPixel` when it is not negative. A chain longer than
// stringStack can only come from damaged data, which may also form loops.
QV3_NOINLINE Expansion ExpandChain(RowWriter writer, RowShape shape, uint32_t firstCode,
                                   uint32_t code, int32_t lastPixel) {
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
    return {EmitPixels(writer, shape, gifRead.stringScratch, depth), first};
}

// Entry `entry` = the string of `prefix`, then `pixel`.
QV3_INLINE void AddEntry(uint32_t entry, uint32_t prefix, uint8_t pixel) {
    gifRead.linkPrefix[entry] = static_cast<uint16_t>(prefix);
    gifRead.linkSuffix[entry] = pixel;
    // A prefix that is itself wild, or not yet made since the last clear
    // (a code read beyond nextCode, or the entry being made), makes a wild
    // entry.
    const uint32_t prefixLengthMinus1 = gifRead.lengthMinus1[prefix];
    if (QV3_UNLIKELY(prefixLengthMinus1 >= kUndefinedEntry)) {
        gifRead.lengthMinus1[entry] = kWildEntry;
        gifRead.decodeDamage |= kDamageUndefinedCode;
        return;
    }
    // The new pixel's place in its chunk; at 0 it starts a new chunk.
    const uint32_t lengthMinus1 = prefixLengthMinus1 + 1;
    const uint32_t place = lengthMinus1 & 7;
    const uint64_t keep = place != 0 ? ~uint64_t{0} : 0;
    gifRead.tailChunk[entry] =
        (gifRead.tailChunk[prefix] & keep) | (uint64_t{pixel} << (place * 8));
    gifRead.chunkPrefix[entry] =
        place != 0 ? gifRead.chunkPrefix[prefix] : static_cast<uint16_t>(prefix);
    gifRead.lengthMinus1[entry] = static_cast<uint16_t>(lengthMinus1);
}

// Makes entry nextCode and widens the codes once it reaches 2^codeWidth.
// A full dictionary makes no entries until the next clear code: its
// entries go to the spare slot kMaxCodes, and nextCode stays there.
QV3_INLINE void AdvanceNextCode(CodeState &state) {
    static_assert(kSpareEntry == kMaxCodes && kEndOfData == kMaxCodes + 1);
    ++state.nextCode;
    if (QV3_UNLIKELY(state.nextCode == state.growAt)) {
        if (state.codeWidth < 12)
            SetCodeWidth(state, state.codeWidth + 1);
        else
            state.nextCode = kSpareEntry;
    }
}

QV3_INLINE void GrowDictionary(CodeState &state, uint32_t prefix, uint8_t pixel) {
    AddEntry(state.nextCode, prefix, pixel);
    AdvanceNextCode(state);
}

// The clear code: the bit position is not touched; the entries made since
// the last clear are no longer defined.
void ClearDictionary(CodeState &state, uint32_t minCodeSize) {
    if (state.nextCode + 1 > gifRead.dictionaryHighWater)
        gifRead.dictionaryHighWater = state.nextCode + 1;
    for (uint32_t entry = state.clearCode + 2; entry < state.nextCode; ++entry)
        gifRead.lengthMinus1[entry] = kUndefinedEntry;
    state.nextCode = state.clearCode + 2;
    SetCodeWidth(state, minCodeSize + 1);
}

// The length of a chain of links from `entry`, as the expansion of damaged
// entries walks it, `depth` pixels already counted; its root's pixel goes
// to `first`. 0 when the chain is too long (a loop).
uint32_t ChainLength(uint32_t entry, uint32_t depth, uint32_t firstCode, uint8_t &first) {
    while (entry >= firstCode) {
        if (depth >= kMaxCodes) return 0;
        ++depth;
        entry = gifRead.linkPrefix[entry];
    }
    if (depth >= kMaxCodes) return 0;
    first = static_cast<uint8_t>(entry);
    return depth + 1;
}

// What the decoder carries into the codes after the image's last row.
struct TailState {
    uint32_t attention;
    uint16_t rowsReported;
    uint32_t prevCode;
    uint8_t prevFirst;
    uint32_t pixelsInRow; // of the row being collected, which is in rowBuffer
};
constexpr uint32_t kAwaitingFirstCode = 1, kRowsMayHaveMoved = 2;

// Where a string's pixels come from: a well-formed entry's chunks, or the
// links of a damaged chain (then `lastPixel`, when not negative, ends it).
struct StringSource {
    uint32_t code;
    int32_t lastPixel;
    bool chained;
};

// The pixels from `from` to the end of a string of `length` pixels, in
// stringScratch: pixel i at the returned address + i - from. Only the chunks
// or links from there on are visited.
const uint8_t *StringSuffix(StringSource source, uint32_t firstCode, uint32_t length,
                            uint32_t from) {
    uint8_t *out = gifRead.stringScratch;
    if (!source.chained) {
        const uint32_t firstChunk = from / 8;
        uint32_t code = source.code;
        for (uint32_t chunk = (length - 1) / 8;; --chunk) {
            const uint64_t bytes = gifRead.tailChunk[code];
            std::memcpy(out + 8 * (chunk - firstChunk), &bytes, 8);
            if (chunk == firstChunk) break;
            code = gifRead.chunkPrefix[code];
        }
        return out + (from - 8 * firstChunk);
    }
    // Links give the string back to front.
    uint32_t index = length;
    uint32_t code = source.code;
    if (source.lastPixel >= 0) out[--index - from] = static_cast<uint8_t>(source.lastPixel);
    while (index > from && code >= firstCode) {
        out[--index - from] = gifRead.linkSuffix[code];
        code = gifRead.linkPrefix[code];
    }
    if (index > from) out[--index - from] = static_cast<uint8_t>(code);
    return out;
}

// The codes after the image's last row: in an image without interlacing
// every row they make is dropped; in an interlaced one every row goes to
// image row 0 once the last pass is over, so that only the last whole row
// and the part after it are seen. The decoder therefore counts the pixels of
// each string, for the row count of the progress reports, and, for an
// interlaced image, writes only the pixels that end up in row 0, while the
// dictionary and the checks of damaged data run as for any code. A code
// then costs at most two rows' worth of pixels whatever its string's length.
// `code` has been read and not yet looked at.
QV3_NOINLINE int32_t DecodeTail(CodeState &state, uint32_t code, TailState tail, uint32_t width,
                                bool interlaced, uint32_t minCodeSize, int32_t quiet) {
    const uint32_t firstCode = state.clearCode + 2;
    const uint32_t endCode = state.clearCode + 1;
    uint8_t *const row = gifRead.rowBuffer; // the row being collected
    // The first pixels of the entries made so far, in the order they were
    // made: a well-formed entry's prefix is older than the entry. Not needed
    // when the end code follows the last row, as it most often does.
    if (code != endCode) {
        for (uint32_t entry = firstCode; entry < state.nextCode && entry < kMaxCodes; ++entry) {
            const uint32_t prefix = gifRead.linkPrefix[entry];
            gifRead.firstPixel[entry] =
                prefix < firstCode ? static_cast<uint8_t>(prefix) : gifRead.firstPixel[prefix];
        }
    }
    const auto firstOf = [&](uint32_t entry) {
        return entry < firstCode ? static_cast<uint8_t>(entry) : gifRead.firstPixel[entry];
    };
    const auto grow = [&](uint32_t prefix, uint8_t pixel) {
        const uint32_t entry = state.nextCode;
        GrowDictionary(state, prefix, pixel);
        gifRead.firstPixel[entry] = firstOf(prefix);
    };
    // A string of `length` pixels: rows it completes are counted; of an
    // interlaced image, the last of them is placed, and the pixels after it
    // are collected.
    const auto emit = [&](StringSource source, uint32_t length) {
        const uint32_t start = tail.pixelsInRow, end = start + length;
        if (end < width) {
            if (interlaced)
                std::memcpy(row + start, StringSuffix(source, firstCode, length, 0), length);
            tail.pixelsInRow = end;
            return;
        }
        const uint32_t rowsDone = end / width;
        const uint32_t lastRowEnd = rowsDone * width;
        if (interlaced) {
            const uint32_t lastRowStart = lastRowEnd - width;
            const uint32_t from = lastRowStart > start ? lastRowStart - start : 0;
            const uint8_t *pixels = StringSuffix(source, firstCode, length, from);
            const uint32_t into = start + from - lastRowStart;
            std::memcpy(row + into, pixels, width - into);
            if (gifRead.imageHeight > 0) PackRow(DibRow(0), row, width);
            std::memcpy(row, pixels + (lastRowEnd - start - from), end - lastRowEnd);
        }
        gifRead.rowsEmitted = static_cast<uint16_t>(gifRead.rowsEmitted + rowsDone);
        tail.pixelsInRow = end - lastRowEnd;
        tail.attention |= kRowsMayHaveMoved;
    };

    for (;; code = ReadCode(state)) {
        if (tail.attention & kRowsMayHaveMoved) {
            tail.attention &= ~kRowsMayHaveMoved;
            if (gifRead.rowsEmitted != tail.rowsReported) {
                if (code == endCode) break;
                tail.rowsReported = gifRead.rowsEmitted;
                if (PercentProgress(tail.rowsReported + 1u, gifRead.imageHeight, 0, 100, quiet) ==
                    0) {
                    SetErrorStatus(StatusCancelled);
                    return 0;
                }
            }
        }
        if (tail.attention & kAwaitingFirstCode) {
            if (code == endCode) break;
            if (code == kEndOfData) return 0;
            if (code == state.clearCode) continue;
            if (code >= state.nextCode) code = 0;
            tail.prevCode = code;
            tail.prevFirst = static_cast<uint8_t>(code);
            tail.attention &= ~kAwaitingFirstCode;
            emit({code, -1, false}, 1);
            continue;
        }
        uint8_t first = 0;
        const uint32_t lengthMinus1 = gifRead.lengthMinus1[code];
        if (lengthMinus1 < kUndefinedEntry) {
            first = firstOf(code);
            emit({code, -1, false}, lengthMinus1 + 1);
        } else if (lengthMinus1 == kUndefinedEntry) {
            if (gifRead.lengthMinus1[tail.prevCode] < kUndefinedEntry) {
                first = tail.prevFirst;
                const uint32_t made = state.nextCode;
                grow(tail.prevCode, first);
                emit({made, -1, false}, gifRead.lengthMinus1[made] + 1u);
                tail.prevCode = code;
                continue;
            }
            const uint32_t length = ChainLength(tail.prevCode, 1, firstCode, first);
            if (length == 0) return 0;
            emit({tail.prevCode, tail.prevFirst, true}, length);
        } else if (lengthMinus1 == kWildEntry) {
            const uint32_t length = ChainLength(code, 0, firstCode, first);
            if (length == 0) return 0;
            emit({code, -1, true}, length);
        } else if (code == endCode) {
            break;
        } else if (code == kEndOfData) {
            return 0;
        } else {
            ClearDictionary(state, minCodeSize);
            tail.attention |= kAwaitingFirstCode;
            continue;
        }
        grow(tail.prevCode, first);
        tail.prevCode = code;
        tail.prevFirst = first;
    }
    // The part of a row collected last is placed like any row.
    if (tail.pixelsInRow != 0) PlaceRow(row, tail.pixelsInRow, interlaced);
    return 1;
}

// The codes of an image whose pixels are not wanted, read and counted as a
// decode reads them: the same result, the same progress reports, and row
// counts that move as the rows would complete, but no pixel and no chunk is
// made. A string's length depends only on its chain of prefixes, so the
// dictionary keeps links and lengths alone.
QV3_NOINLINE int32_t CountCodes(CodeState &state, uint32_t width, uint32_t minCodeSize,
                                int32_t quiet, SequenceReports *record) {
    const uint32_t firstCode = state.clearCode + 2;
    const uint32_t endCode = state.clearCode + 1;
    uint16_t *const lengths = gifRead.lengthMinus1;
    uint16_t *const links = gifRead.linkPrefix;
    uint32_t attention = kAwaitingFirstCode;
    uint16_t rowsReported = 0;
    uint32_t prevCode = 0, pixelsInRow = 0;
    const auto grow = [&](uint32_t prefix) {
        const uint32_t entry = state.nextCode;
        links[entry] = static_cast<uint16_t>(prefix);
        const uint32_t prefixLength = lengths[prefix];
        lengths[entry] =
            prefixLength >= kUndefinedEntry ? kWildEntry : static_cast<uint16_t>(prefixLength + 1);
        AdvanceNextCode(state);
    };
    const auto emit = [&](uint32_t count) {
        pixelsInRow += count;
        if (pixelsInRow >= width) {
            const uint32_t rows = pixelsInRow / width;
            gifRead.rowsEmitted = static_cast<uint16_t>(gifRead.rowsEmitted + rows);
            pixelsInRow -= rows * width;
            attention |= kRowsMayHaveMoved;
        }
    };
    for (;;) {
        uint32_t code = ReadCode(state);
        if (QV3_UNLIKELY(attention != 0)) {
            if (attention & kRowsMayHaveMoved) {
                attention &= ~kRowsMayHaveMoved;
                if (gifRead.rowsEmitted != rowsReported) {
                    if (code == endCode) break;
                    rowsReported = gifRead.rowsEmitted;
                    if (record != nullptr) {
                        if (record->recorded < record->recordCapacity)
                            record->record[record->recorded] = rowsReported;
                        ++record->recorded;
                    }
                    if (PercentProgress(rowsReported + 1u, gifRead.imageHeight, 0, 100, quiet) ==
                        0) {
                        SetErrorStatus(StatusCancelled);
                        return 0;
                    }
                }
            }
            if (attention & kAwaitingFirstCode) {
                if (code == endCode) break;
                if (code == kEndOfData) return 0;
                if (code == state.clearCode) continue;
                prevCode = code >= state.nextCode ? 0 : code;
                attention &= ~kAwaitingFirstCode;
                emit(1);
                continue;
            }
        }
        const uint32_t lengthMinus1 = lengths[code];
        uint32_t length;
        if (QV3_LIKELY(lengthMinus1 < kUndefinedEntry)) {
            length = lengthMinus1 + 1;
        } else if (lengthMinus1 == kUndefinedEntry) {
            if (QV3_LIKELY(lengths[prevCode] < kUndefinedEntry)) {
                const uint32_t made = state.nextCode;
                grow(prevCode);
                emit(lengths[made] + 1u);
                prevCode = code;
                continue;
            }
            uint8_t first;
            length = ChainLength(prevCode, 1, firstCode, first);
            if (length == 0) return 0;
        } else if (lengthMinus1 == kWildEntry) {
            uint8_t first;
            length = ChainLength(code, 0, firstCode, first);
            if (length == 0) return 0;
        } else if (code == endCode) {
            break;
        } else if (code == kEndOfData) {
            return 0;
        } else {
            ClearDictionary(state, minCodeSize);
            attention |= kAwaitingFirstCode;
            continue;
        }
        emit(length);
        grow(prevCode);
        prevCode = code;
    }
    // The part of a row collected last counts as a row, as its placement does.
    if (pixelsInRow != 0) ++gifRead.rowsEmitted;
    return 1;
}

int32_t FreeRowBuffer(int32_t result) {
    gifRead.blocks.Release(gifRead.rowBufferBlock);
    return result;
}

} // namespace

namespace {
int32_t DecodeRows(int32_t width, int32_t interlaced, int32_t quiet, bool pixels,
                   SequenceReports *reports);
} // namespace

int32_t DecodeImageData(int32_t width, int32_t interlaced, int32_t quiet, bool pixels,
                        SequenceReports *reports) {
    gifRead.decodeDamage = 0;
    const int32_t decoded = DecodeRows(width, interlaced, quiet, pixels, reports);
    if (gifRead.rowsEmitted < gifRead.imageHeight) gifRead.decodeDamage |= kDamageRowsMissing;
    return decoded;
}

namespace {

// The decode itself; DecodeImageData notes what damage it let pass.
int32_t DecodeRows(int32_t width, int32_t interlaced, int32_t quiet, bool pixels,
                   SequenceReports *reports) {
    gifRead.rowCursor = 0;
    gifRead.rowsEmitted = 0;
    gifRead.interlacePass = 0;
    const int32_t minCodeSize = ReadStreamByte();
    if (minCodeSize < 2 || minCodeSize > 9) return 0;
    CodeState state;
    ResetDecoder(state, static_cast<uint32_t>(minCodeSize));
    StartDictionary(state.clearCode);
    // Every way out of the decode notes how much of the dictionary it used.
    const auto finish = [&state](int32_t result) {
        NoteDictionaryTouched(state);
        return FreeRowBuffer(result);
    };

    const uint32_t rowWidth = static_cast<uint32_t>(width) & 0xFFFF;
    gifRead.rowBuffer =
        static_cast<uint8_t *>(gifRead.blocks.Take(gifRead.rowBufferBlock, rowWidth + 1));
    if (gifRead.rowBuffer == nullptr) {
        NoteFailure(FailureOutOfMemory);
        return 0;
    }

    if (!pixels && rowWidth > 0) {
        // Rows are counted as they complete, the same whatever the order
        // they would be placed in.
        if (reports != nullptr && reports->replay != nullptr) {
            // The reports that counting this very data made before.
            for (uint32_t i = 0; i < reports->replayCount; ++i) {
                if (PercentProgress(reports->replay[i] + 1u, gifRead.imageHeight, 0, 100, quiet) ==
                    0) {
                    SetErrorStatus(StatusCancelled);
                    return finish(0);
                }
            }
            return finish(1);
        }
        const bool recording = reports != nullptr && reports->record != nullptr;
        return finish(CountCodes(state, rowWidth, static_cast<uint32_t>(minCodeSize), quiet,
                                 recording ? reports : nullptr));
    }
    const RowShape shape = {rowWidth, interlaced != 0};
    RowWriter writer = WriterFor(StartRow(), rowWidth);
    // What the next code must be checked for first: a first code (at the
    // start and after every clear code), or rows completed by a slow path,
    // after which a progress report may be due.
    uint32_t attention = kAwaitingFirstCode;
    uint16_t rowsReported = 0;
    uint32_t prevCode = 0;
    uint8_t prevFirst = 0;

    for (;;) {
        uint32_t code = ReadCode(state);
        const uint32_t endCode = state.clearCode + 1;
        if (QV3_UNLIKELY(attention != 0)) {
            if (attention & kRowsMayHaveMoved) {
                // Past the last row (of the last pass), only the row count
                // and row 0 of an interlaced image change any more.
                const bool pastLastRow = shape.interlaced
                                             ? gifRead.interlacePass == 4
                                             : gifRead.rowCursor >= gifRead.imageHeight;
                if (pastLastRow && rowWidth > 0) {
                    const uint8_t *rowStart = writer.End() - rowWidth;
                    const TailState tail = {attention, rowsReported, prevCode, prevFirst,
                                            static_cast<uint32_t>(writer.cursor - rowStart)};
                    return finish(DecodeTail(state, code, tail, rowWidth, shape.interlaced,
                                             static_cast<uint32_t>(minCodeSize), quiet));
                }
                attention &= ~kRowsMayHaveMoved;
                // A report before the next code whenever a row was completed
                // since the last one; none before the end code.
                if (gifRead.rowsEmitted != rowsReported) {
                    if (code == endCode) break;
                    rowsReported = gifRead.rowsEmitted;
                    if (PercentProgress(rowsReported + 1u, gifRead.imageHeight, 0, 100, quiet) ==
                        0) {
                        SetErrorStatus(StatusCancelled);
                        return finish(0);
                    }
                }
            }
            if (attention & kAwaitingFirstCode) {
                if (code == endCode) break;
                if (code == kEndOfData) return finish(0);
                if (code == state.clearCode) continue;
                // The first code makes no entry; one that names no entry yet
                // is taken as 0.
                if (code >= state.nextCode) {
                    code = 0;
                    gifRead.decodeDamage |= kDamageUndefinedCode;
                }
                prevCode = code;
                prevFirst = static_cast<uint8_t>(code);
                attention = EmitPixel(writer, shape, prevFirst) ? kRowsMayHaveMoved : 0;
                continue;
            }
        }

        uint8_t first;
        const uint32_t lengthMinus1 = gifRead.lengthMinus1[code];
        if (QV3_LIKELY(lengthMinus1 < kUndefinedEntry)) {
            // A root or a well-formed entry.
            if (EmitEntry(writer, shape, code, lengthMinus1, first)) attention = kRowsMayHaveMoved;
        } else if (lengthMinus1 == kUndefinedEntry) {
            if (code != state.nextCode) gifRead.decodeDamage |= kDamageUndefinedCode;
            // The entry this code is about to make (or, from damaged data, a
            // code beyond it, which is read the same way): the string of
            // prevCode and its own first pixel.
            if (QV3_LIKELY(gifRead.lengthMinus1[prevCode] < kUndefinedEntry)) {
                // That is the new entry itself, so it is made first and
                // written like any other; the first pixel of a well-formed
                // prevCode is prevFirst.
                first = prevFirst;
                const uint32_t made = state.nextCode;
                GrowDictionary(state, prevCode, first);
                if (EmitEntry(writer, shape, made, gifRead.lengthMinus1[made], first))
                    attention = kRowsMayHaveMoved;
                prevCode = code;
                continue;
            }
            const Expansion expansion =
                ExpandChain(writer, shape, state.clearCode + 2, prevCode, prevFirst);
            if (expansion.first < 0) return finish(0);
            writer = expansion.writer;
            first = static_cast<uint8_t>(expansion.first);
            attention = kRowsMayHaveMoved;
        } else if (lengthMinus1 == kWildEntry) {
            const Expansion expansion = ExpandChain(writer, shape, state.clearCode + 2, code, -1);
            if (expansion.first < 0) return finish(0);
            writer = expansion.writer;
            first = static_cast<uint8_t>(expansion.first);
            attention = kRowsMayHaveMoved;
        } else if (code == endCode) {
            break;
        } else if (code == kEndOfData) {
            return finish(0); // the data ended inside a sub-block
        } else {
            ClearDictionary(state, static_cast<uint32_t>(minCodeSize));
            attention |= kAwaitingFirstCode;
            continue;
        }
        // (prevCode and prevFirst move on with a full dictionary too; until
        // the next clear code nothing reads them.)
        GrowDictionary(state, prevCode, first);
        prevCode = code;
        prevFirst = first;
    }
    // Data that ends before the last row is complete: the part collected so
    // far is placed, the rows after it stay 0.
    const uint8_t *rowStart = writer.End() - rowWidth;
    if (writer.cursor != rowStart)
        PlaceRow(rowStart, static_cast<uint32_t>(writer.cursor - rowStart), shape.interlaced);
    return finish(1);
}

} // namespace
