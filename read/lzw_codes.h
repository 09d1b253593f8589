// The decoder's code reader and dictionary: codes read least significant
// bit first from the data sub-blocks in place, and the entries they make.
//
// A sub-block is taken whole when its length byte is read, and the next one
// only when a code needs bits beyond the current one, so the end of the
// data and the block terminator are met exactly where a byte-by-byte reader
// would meet them. The state lives in one struct that the decode keeps in
// locals, so that the compiler holds it in registers.
#ifndef QV3GIF_LZW_CODES_H
#define QV3GIF_LZW_CODES_H

#include "compiler_hints.h"
#include "read.h"
#include "read_context.h"

#include <cassert>
#include <cstring>

inline constexpr uint32_t kDecodeMasks[13] = {0x000, 0x001, 0x003, 0x007, 0x00F, 0x01F, 0x03F,
                                              0x07F, 0x0FF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

constexpr uint32_t kSpareEntry = kMaxCodes;    // where a full dictionary makes its entries
constexpr uint32_t kEndOfData = kMaxCodes + 1; // read when the data ends inside a sub-block

struct CodeState {
    uint32_t codeWidth;
    uint32_t codeMask; // kDecodeMasks[codeWidth]
    uint32_t growAt;   // nextCode that needs a look: 2^codeWidth, at 12 bits one past full
    uint32_t clearCode;
    uint32_t nextCode;
    uint64_t bits;     // bits not yet used, the next code's lowest first
    uint32_t bitCount; // how many of `bits` are valid
    const uint8_t *blockCursor;
    int32_t blockBytesLeft; // -1 once the block terminator has been met
};

QV3_INLINE void SetCodeWidth(CodeState &state, uint32_t width) {
    state.codeWidth = width;
    state.codeMask = kDecodeMasks[width];
    state.growAt = width < 12 ? 1u << width : kMaxCodes + 1;
}

// endCode = clearCode + 1 and the first entry clearCode + 2 follow.
QV3_INLINE void ResetDecoder(CodeState &state, uint32_t minCodeSize) {
    SetCodeWidth(state, minCodeSize + 1);
    state.clearCode = 1u << minCodeSize;
    state.nextCode = state.clearCode + 2;
    state.bits = 0;
    state.bitCount = 0;
    state.blockBytesLeft = 0;
    state.blockCursor = nullptr;
}

struct SubBlock {
    const uint8_t *bytes;
    int32_t length; // 0: the block terminator; -1: the data ended first
};

// Reads the next sub-block whole, in place.
SubBlock NextSubBlock(GifReadContext &gifRead);

// Tops the buffer up with whole bytes of a sub-block that has at least 8
// left. The bits above bitCount then hold the bytes that follow in this
// sub-block, at the places where they will be loaded again, so they need
// no clearing. At least 56 bits: four codes of any width.
//
// This is the branch-free refill of fast Huffman and LZ decoders (as
// described by Fabian Giesen, "Reading bits in far too many ways"): of the 8
// bytes loaded, take = (63 - bitCount) / 8 whole bytes fit above the valid
// bits, so the count becomes bitCount + 8 * take = 56 + bitCount % 8, which
// is bitCount | 56. It needs bitCount < 64, or the shift would be undefined.
QV3_INLINE void TopUpBits(CodeState &state) {
    assert(state.bitCount < 64);
    uint64_t next;
    std::memcpy(&next, state.blockCursor, 8);
    const uint32_t take = (63 - state.bitCount) >> 3;
    state.bits |= next << state.bitCount;
    state.bitCount |= 56; // + 8 * take
    state.blockCursor += take;
    state.blockBytesLeft -= static_cast<int32_t>(take);
}

// Fills the bit buffer for the codes to come: 0, with a code's bits in it; or
// what ReadCode must return instead: endCode once the data has ended at a
// block terminator (also inside a code), kEndOfData when it ends before a
// sub-block is whole.
QV3_INLINE uint32_t FillBits(GifReadContext &gifRead, CodeState &state) {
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
        const SubBlock block = NextSubBlock(gifRead);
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
    return 0;
}

// The next code (0 to 4095), or what FillBits says instead.
QV3_INLINE uint32_t ReadCode(GifReadContext &gifRead, CodeState &state) {
    if (QV3_UNLIKELY(state.bitCount < state.codeWidth)) {
        const uint32_t instead = FillBits(gifRead, state);
        if (instead != 0) return instead;
    }
    const uint32_t code = static_cast<uint32_t>(state.bits) & state.codeMask;
    state.bits >>= state.codeWidth;
    state.bitCount -= state.codeWidth;
    return code;
}

// No links yet, as in freshly allocated tables. Roots stand for one pixel,
// the code's low 8 bits (with a minimum code size of 9 roots 256 + k give
// pixel k); the clear and end codes for none; no entry is made yet.
// Only the part that the decode before this one wrote is set again (a
// frame of a few hundred pixels writes a few hundred entries, and the
// tables are 20 KB); after a decode that did not end (a fault) all of it.
void StartDictionary(GifReadContext &gifRead, uint32_t clearCode);

// At the end of a decode: the codes below which its tables may differ
// from the ones StartDictionary makes, for the next decode to set again.
QV3_INLINE void NoteDictionaryTouched(GifReadContext &gifRead, const CodeState &state) {
    uint32_t touched = state.nextCode + 1; // a full dictionary writes the spare slot
    if (touched < gifRead.dictionaryHighWater) touched = gifRead.dictionaryHighWater;
    gifRead.dictionaryTouched = touched < kMaxCodes + 2 ? touched : kMaxCodes + 2;
}

// The clear code: the bit position is not touched; the entries made since
// the last clear are no longer defined. Inlined, as everything that takes
// the code state, so that the state never leaves the registers.
QV3_INLINE void ClearDictionary(GifReadContext &gifRead, CodeState &state, uint32_t minCodeSize) {
    if (state.nextCode + 1 > gifRead.dictionaryHighWater)
        gifRead.dictionaryHighWater = state.nextCode + 1;
    for (uint32_t entry = state.clearCode + 2; entry < state.nextCode; ++entry)
        gifRead.lengthMinus1[entry] = kUndefinedEntry;
    state.nextCode = state.clearCode + 2;
    SetCodeWidth(state, minCodeSize + 1);
}

// Entry `entry` = the string of `prefix`, then `pixel`: its link, its
// length and its chunks.
QV3_INLINE void AddEntry(GifReadContext &gifRead, uint32_t entry, uint32_t prefix, uint8_t pixel) {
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

// Entry `entry` with its link and length alone, for a decode that keeps no
// pixels: a string's length depends only on its chain of prefixes.
QV3_INLINE void AddLengthOnlyEntry(GifReadContext &gifRead, uint32_t entry, uint32_t prefix) {
    gifRead.linkPrefix[entry] = static_cast<uint16_t>(prefix);
    const uint32_t prefixLengthMinus1 = gifRead.lengthMinus1[prefix];
    gifRead.lengthMinus1[entry] = prefixLengthMinus1 >= kUndefinedEntry
                                      ? kWildEntry
                                      : static_cast<uint16_t>(prefixLengthMinus1 + 1);
}

// Moves nextCode on past the entry just made and widens the codes once it
// reaches 2^codeWidth. A full dictionary makes no entries until the next
// clear code: its entries go to the spare slot kMaxCodes, and nextCode
// stays there.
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

// The length of a chain of links from `entry`, as the expansion of damaged
// entries walks it, `depth` pixels already counted; its root's pixel goes
// to `first`. 0 when the chain is too long (a loop).
uint32_t ChainLength(GifReadContext &gifRead, uint32_t entry, uint32_t depth, uint32_t firstCode,
                     uint8_t &first);

#endif
