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
// in chunks of 8 bytes (see GifReadContext). Only strings that run into a
// row's end go through a scratch buffer, and only entries made from damaged
// data are expanded by walking prefixTable / suffixTable.
#include "read.h"
#include "read_context.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "chunks are stored little-endian");

namespace {

constexpr uint32_t decodeMasks[13] = {0x000, 0x001, 0x003, 0x007, 0x00F, 0x01F, 0x03F,
                                      0x07F, 0x0FF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// The code state. It lives in locals of the decoding call rather than in
// gifRead so that the compiler keeps it in registers across pixel stores.
struct CodeState {
    uint32_t codeWidth;
    uint32_t codeLimit;
    uint32_t clearCode;
    uint32_t endCode;
    uint32_t firstCode;
    uint32_t nextCode;
    uint64_t bits;     // bits not yet used, the next code's lowest first
    uint32_t bitCount; // how many of `bits` are valid
    const uint8_t *blockCursor;
    int32_t blockBytesLeft; // -1 once the block terminator has been met
};

// Where the pixels of the row being collected go: straight into the DIB row
// of an 8-bit DIB (see StartRow), otherwise into the row buffer.
struct RowWriter {
    uint8_t *out;
    uint32_t pos;  // pixels collected in this row
    uint32_t left; // pixels still missing from this row
    uint32_t width;
    bool interlaced;
};

void ResetDecoder(CodeState &state, uint32_t minCodeSize) {
    state.codeWidth = minCodeSize + 1;
    state.codeLimit = 1u << (minCodeSize + 1);
    state.clearCode = 1u << minCodeSize;
    state.endCode = state.clearCode + 1;
    state.firstCode = state.nextCode = state.clearCode + 2;
    state.bits = 0;
    state.bitCount = 0;
    state.blockBytesLeft = 0;
    state.blockCursor = nullptr;
    // Roots stand for one pixel, the code's low 8 bits (with a minimum code
    // size of 9 roots 256 + k give pixel k).
    for (uint32_t root = 0; root < state.clearCode; ++root) {
        gifRead.lengthMinus1[root] = 0;
        gifRead.firstPixel[root] = static_cast<uint8_t>(root);
        gifRead.tailChunk[root] = root & 0xFF;
    }
}

// Makes at least codeWidth bits available: 1; 0 at the block terminator
// (which stays met); -1 when the data ends first.
int32_t FillBits(CodeState &state) {
    if (state.blockBytesLeft < 0) return 0;
    for (;;) {
        if (state.blockBytesLeft >= 8) {
            uint64_t next;
            std::memcpy(&next, state.blockCursor, 8);
            const uint32_t take = (63 - state.bitCount) >> 3;
            state.bits |= next << state.bitCount;
            state.bitCount += take * 8;
            state.bits &= ~uint64_t{0} >> (64 - state.bitCount);
            state.blockCursor += take;
            state.blockBytesLeft -= static_cast<int32_t>(take);
            return 1;
        }
        while (state.blockBytesLeft > 0 && state.bitCount <= 56) {
            state.bits |= static_cast<uint64_t>(*state.blockCursor++) << state.bitCount;
            state.bitCount += 8;
            --state.blockBytesLeft;
        }
        if (state.bitCount >= state.codeWidth) return 1;
        // The sub-block is used up: the next one is read whole.
        const int32_t length = ReadStreamByte();
        if (length < 0) return -1;
        if (length == 0) {
            state.blockBytesLeft = -1;
            return 0;
        }
        // The reader still delivers the bytes up to dataEnd and its one 0.
        if (gifRead.dataEnd + 1 - gifRead.cursor < length) {
            gifRead.cursor = gifRead.dataEnd + 1;
            return -1;
        }
        state.blockCursor = gifRead.cursor;
        state.blockBytesLeft = length;
        gifRead.cursor += length;
    }
}

// The next code; endCode once the data has ended at a block terminator
// (also inside a code); -1 when the data ends before a sub-block is whole.
inline int32_t ReadCode(CodeState &state) {
    if (state.bitCount < state.codeWidth) {
        const int32_t filled = FillBits(state);
        if (filled <= 0) return filled == 0 ? static_cast<int32_t>(state.endCode) : -1;
    }
    const uint32_t code = static_cast<uint32_t>(state.bits) & decodeMasks[state.codeWidth];
    state.bits >>= state.codeWidth;
    state.bitCount -= state.codeWidth;
    return static_cast<int32_t>(code);
}

uint8_t *DibRow(uint32_t imageRow) {
    return gifRead.dibBits +
           static_cast<size_t>(gifRead.imageHeight - 1u - imageRow) * gifRead.rowStride;
}

// Places `count` pixels as the row at rowCursor, packed to the DIB's depth,
// and moves the row cursor on in plain or interlaced order.
void PlaceRow(const uint8_t *pixels, uint32_t count, bool interlaced) {
    if (gifRead.rowCursor < gifRead.imageHeight) {
        uint8_t *row = DibRow(gifRead.rowCursor);
        switch (gifRead.dibHeader->biBitCount) {
        case 1:
            for (uint32_t i = 0; i < count; i += 8) {
                uint32_t byte = 0;
                const uint32_t end = count - i < 8 ? count - i : 8;
                for (uint32_t bit = 0; bit < end; ++bit)
                    byte |= (pixels[i + bit] & 1u) << (7 - bit);
                row[i / 8] = static_cast<uint8_t>(byte);
            }
            break;
        case 4:
            for (uint32_t i = 0; i < count; i += 2) {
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
    // The cursor is wider than a row number and never wraps: rows beyond
    // the height of a plain image stay beyond it, also at 65535 rows.
    if (!interlaced) {
        if (gifRead.rowCursor < gifRead.imageHeight) ++gifRead.rowCursor;
    } else {
        static constexpr uint32_t passStart[5] = {0, 4, 2, 1, 0};
        static constexpr uint32_t passStep[5] = {8, 8, 4, 2, 0};
        gifRead.rowCursor += passStep[gifRead.interlacePass];
        if (gifRead.rowCursor >= gifRead.imageHeight) {
            // Passes without rows are skipped; after the last pass every
            // row goes to row 0.
            do {
                if (gifRead.interlacePass < 4) ++gifRead.interlacePass;
                gifRead.rowCursor = passStart[gifRead.interlacePass];
            } while (gifRead.interlacePass <= 3 && gifRead.rowCursor >= gifRead.imageHeight);
        }
    }
    ++gifRead.rowsEmitted;
}

// Rows are written in place only while they are still untouched (the
// chunk writes may leave zeros after a string, where the row is zero
// anyway); row 0, written again after the last interlace pass, and rows
// beyond the image go through the row buffer.
void StartRow(RowWriter &writer) {
    const bool direct = gifRead.dibHeader->biBitCount == 8 &&
                        gifRead.rowCursor < gifRead.imageHeight && gifRead.interlacePass < 4;
    writer.out = direct ? DibRow(gifRead.rowCursor) : gifRead.rowBuffer;
    writer.pos = 0;
    writer.left = writer.width;
}

void CompleteRow(RowWriter &writer) {
    PlaceRow(writer.out, writer.pos, writer.interlaced);
    StartRow(writer);
}

inline void EmitPixel(RowWriter &writer, uint8_t pixel) {
    if (writer.left == 0) return; // width 0: no row ever has room
    writer.out[writer.pos++] = pixel;
    if (--writer.left == 0) CompleteRow(writer);
}

void EmitPixels(RowWriter &writer, const uint8_t *pixels, uint32_t count) {
    while (count > 0 && writer.width > 0) {
        const uint32_t piece = count < writer.left ? count : writer.left;
        std::memcpy(writer.out + writer.pos, pixels, piece);
        writer.pos += piece;
        writer.left -= piece;
        pixels += piece;
        count -= piece;
        if (writer.left == 0) CompleteRow(writer);
    }
}

// Writes the string of a well-formed entry to `out`, back to front; up to 7
// bytes after its end are overwritten with zeros (a tail chunk's unused
// bytes are 0).
inline void WriteChunks(uint8_t *out, uint32_t code) {
    uint32_t offset = gifRead.lengthMinus1[code] & ~7u;
    for (;;) {
        std::memcpy(out + offset, &gifRead.tailChunk[code], 8);
        if (offset == 0) return;
        offset -= 8;
        code = gifRead.chunkPrefix[code];
    }
}

inline void EmitEntry(RowWriter &writer, uint32_t code) {
    const uint32_t length = gifRead.lengthMinus1[code] + 1u;
    if (length == 1) {
        EmitPixel(writer, static_cast<uint8_t>(gifRead.tailChunk[code]));
    } else if (length + 7 <= writer.left) {
        WriteChunks(writer.out + writer.pos, code);
        writer.pos += length;
        writer.left -= length;
    } else {
        WriteChunks(gifRead.stringScratch, code);
        EmitPixels(writer, gifRead.stringScratch, length);
    }
}

// Expands a string through prefixTable and suffixTable: `lastPixel` (when
// not negative) then the chain of `code`. A chain longer than stringStack
// can only come from damaged data, which may also form loops: 0.
int32_t ExpandChain(RowWriter &writer, const CodeState &state, uint32_t code, int32_t lastPixel,
                    uint8_t &first) {
    uint32_t depth = 0;
    if (lastPixel >= 0) gifRead.stringStack[depth++] = static_cast<uint8_t>(lastPixel);
    while (code >= state.firstCode) {
        if (depth >= kMaxCodes) return 0;
        gifRead.stringStack[depth++] = gifRead.suffixTable[code];
        code = gifRead.prefixTable[code];
    }
    if (depth >= kMaxCodes) return 0;
    first = static_cast<uint8_t>(code);
    gifRead.stringStack[depth++] = first;
    for (uint32_t i = 0; i < depth; ++i)
        gifRead.stringScratch[i] = gifRead.stringStack[depth - 1 - i];
    EmitPixels(writer, gifRead.stringScratch, depth);
    return 1;
}

// Entry `entry` = the string of `prefix`, then `pixel`.
inline void AddEntry(uint32_t entry, uint32_t prefix, uint8_t pixel) {
    gifRead.prefixTable[entry] = static_cast<uint16_t>(prefix);
    gifRead.suffixTable[entry] = pixel;
    const uint32_t prefixLengthMinus1 = gifRead.lengthMinus1[prefix];
    if (prefix >= entry || prefixLengthMinus1 == kWildEntry) {
        gifRead.lengthMinus1[entry] = kWildEntry;
        return;
    }
    gifRead.lengthMinus1[entry] = static_cast<uint16_t>(prefixLengthMinus1 + 1);
    gifRead.firstPixel[entry] = gifRead.firstPixel[prefix];
    const uint32_t tailBytes = (prefixLengthMinus1 & 7) + 1;
    if (tailBytes == 8) {
        gifRead.tailChunk[entry] = pixel;
        gifRead.chunkPrefix[entry] = static_cast<uint16_t>(prefix);
    } else {
        gifRead.tailChunk[entry] = gifRead.tailChunk[prefix] | (uint64_t{pixel} << (8 * tailBytes));
        gifRead.chunkPrefix[entry] = gifRead.chunkPrefix[prefix];
    }
}

int32_t FreeRowBuffer(int32_t result) {
    GlobalUnlock(gifRead.rowBufferBlock);
    GlobalFree(gifRead.rowBufferBlock);
    gifRead.rowBufferBlock = nullptr;
    return result;
}

} // namespace

int32_t DecodeImageData(int32_t width, int32_t interlaced, int32_t quiet) {
    gifRead.rowCursor = 0;
    gifRead.rowsEmitted = 0;
    gifRead.interlacePass = 0;
    const int32_t minCodeSize = ReadStreamByte();
    if (minCodeSize < 2 || minCodeSize > 9) return 0;
    CodeState state;
    ResetDecoder(state, static_cast<uint32_t>(minCodeSize));

    const uint32_t rowWidth = static_cast<uint32_t>(width) & 0xFFFF;
    gifRead.rowBufferBlock = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, rowWidth + 1);
    if (gifRead.rowBufferBlock == nullptr) return 0;
    gifRead.rowBuffer = static_cast<uint8_t *>(GlobalLock(gifRead.rowBufferBlock));
    if (gifRead.rowBuffer == nullptr) {
        GlobalFree(gifRead.rowBufferBlock);
        gifRead.rowBufferBlock = nullptr;
        return 0;
    }

    RowWriter writer;
    writer.width = rowWidth;
    writer.interlaced = interlaced != 0;
    StartRow(writer);
    uint16_t rowsReported = 0;
    bool awaitingFirstCode = true;
    uint32_t prevCode = 0;
    uint8_t prevFirst = 0;

    for (;;) {
        int32_t read = ReadCode(state);
        if (read == static_cast<int32_t>(state.endCode)) break;
        if (gifRead.rowsEmitted != rowsReported) {
            rowsReported = gifRead.rowsEmitted;
            if (PercentProgress(rowsReported + 1u, gifRead.imageHeight, 0, 100, quiet) == 0) {
                SetErrorStatus(StatusCancelled);
                return FreeRowBuffer(0);
            }
        }
        if (read < 0) return FreeRowBuffer(0);
        uint32_t code = static_cast<uint32_t>(read);
        if (code == state.clearCode) {
            state.nextCode = state.firstCode;
            state.codeWidth = static_cast<uint32_t>(minCodeSize) + 1;
            state.codeLimit = 1u << state.codeWidth;
            awaitingFirstCode = true;
            continue;
        }
        if (awaitingFirstCode) {
            // A first code that names no entry yet is taken as 0.
            if (code >= state.nextCode) code = 0;
            prevCode = code;
            prevFirst = static_cast<uint8_t>(code);
            EmitPixel(writer, prevFirst);
            awaitingFirstCode = false;
            continue;
        }

        uint8_t first;
        if (code < state.nextCode) {
            if (gifRead.lengthMinus1[code] != kWildEntry) {
                first = gifRead.firstPixel[code];
                EmitEntry(writer, code);
            } else if (!ExpandChain(writer, state, code, -1, first)) {
                return FreeRowBuffer(0);
            }
        } else if (prevCode < state.nextCode && gifRead.lengthMinus1[prevCode] != kWildEntry) {
            // The entry this code is about to create (or, from damaged data,
            // a code beyond it, which is read the same way): the string of
            // prevCode and its own first pixel. That is the new entry, so it
            // is made first and written like any other.
            first = gifRead.firstPixel[prevCode];
            AddEntry(state.nextCode, prevCode, first);
            EmitEntry(writer, state.nextCode);
            ++state.nextCode;
            prevCode = code;
            prevFirst = first;
            if (state.nextCode >= state.codeLimit && state.codeWidth < 12) {
                state.codeLimit <<= 1;
                ++state.codeWidth;
            }
            continue;
        } else if (!ExpandChain(writer, state, prevCode, prevFirst, first)) {
            return FreeRowBuffer(0);
        }
        // A full dictionary takes no entries until the next clear code.
        if (state.nextCode < state.codeLimit) {
            AddEntry(state.nextCode, prevCode, first);
            ++state.nextCode;
            prevCode = code;
            prevFirst = first;
            if (state.nextCode >= state.codeLimit && state.codeWidth < 12) {
                state.codeLimit <<= 1;
                ++state.codeWidth;
            }
        }
    }
    // Data that ends before the last row is complete: the part collected
    // so far is placed, the rows after it stay 0.
    if (writer.left != writer.width) PlaceRow(writer.out, writer.pos, writer.interlaced);
    return FreeRowBuffer(1);
}
