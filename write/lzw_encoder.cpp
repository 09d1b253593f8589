// The LZW encoder of GIF image data and its pixel source.
//
// The code stream is the one of the classic Unix compress program as GIF
// writers have long produced it: a dictionary in an open-addressing hash
// table of 5003 slots with an XOR primary hash and a secondary probe, codes
// from the initial width up to 12 bits, a clear code after every
// 4095 - clearCode data codes, sub-blocks of 254 bytes. Every rule below
// fixes the output bit for bit.
//
// The state of one image lives in locals of EncodeImageData, so that it
// stays in registers; the pixels are read a row at a time straight from
// the DIB (1- and 4-bit rows are unpacked into gifWrite.rowPixels first).
#include "gif_layout.h"
#include "write.h"
#include "write_context.h"

#include <bit>
#include <cstring>

// Two and four pixels are loaded from a row as one number whose low byte is
// the first pixel.
static_assert(std::endian::native == std::endian::little, "pixels are loaded little-endian");

#if defined(__GNUC__)
#define QV3_INLINE inline __attribute__((always_inline))
#define QV3_LIKELY(x) __builtin_expect(!!(x), 1)
#define QV3_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define QV3_INLINE inline
#define QV3_LIKELY(x) (x)
#define QV3_UNLIKELY(x) (x)
#endif

namespace {

constexpr uint32_t kHashShift = 4; // 8 less the doublings that take 5003 to 65536 or more

struct EncoderState {
    uint32_t codeWidth;
    uint32_t maxCode; // 2^codeWidth - 1, or 4096 at 12 bits so that the width stops there
    uint32_t clearCode;
    uint32_t nextCode;
    bool clearPending; // a clear code is going out: the width check returns to the start
    uint32_t bitAccumulator;
    uint32_t bitCount; // 0 to 7 between codes
    uint32_t packetCount;
    uint8_t *packet;
};

// The dictionary's slots. Each holds a string's key, (pixel << 12) +
// prefix code, in its low 20 bits and the string's code above them, in the
// block of the check table; the code table is not needed. Codes stored are
// at least clearCode + 2, so a slot of 0 is empty, and a key of 0 (pixel 0
// after prefix 0) is told from an empty slot by its code. Only the keys
// decide the order of probing and where an entry goes, so the code stream
// is the one of separate key and code tables.
constexpr uint32_t kEmptySlot = 0;
constexpr uint32_t KeyOf(uint32_t slot) {
    return slot & 0xFFFFF;
}
constexpr uint32_t CodeOf(uint32_t slot) {
    return slot >> 20;
}
constexpr uint32_t MakeSlot(uint32_t key, uint32_t code) {
    return code << 20 | key;
}
// Whether the slot holds `key` (one test: an empty slot has no code).
QV3_INLINE bool IsKey(uint32_t slot, uint32_t key) {
    return (((slot ^ key) & 0xFFFFF) == 0) & (slot != kEmptySlot);
}

// Empties every slot.
void ResetHashTable(int32_t entries) {
    std::memset(gifWrite.hashKeys, 0, sizeof(int32_t) * static_cast<size_t>(entries));
}

void FlushPacket(EncoderState &state) {
    if (state.packetCount == 0) return;
    const uint8_t length = static_cast<uint8_t>(state.packetCount);
    WriteOutput(&length, 1);
    WriteOutput(state.packet, static_cast<int32_t>(state.packetCount));
    state.packetCount = 0;
}

QV3_INLINE void PutPacketByte(EncoderState &state, uint32_t value) {
    state.packet[state.packetCount++] = static_cast<uint8_t>(value);
    if (QV3_UNLIKELY(state.packetCount >= kPacketLimit)) FlushPacket(state);
}

QV3_INLINE void OutputCode(EncoderState &state, uint32_t code, uint32_t endCode) {
    // The bits above bitCount are always 0 here (only whole bytes leave the
    // accumulator, shifted out to the right), so the code is simply added
    // above them.
    state.bitAccumulator |= code << state.bitCount;
    state.bitCount += state.codeWidth;
    // The whole bytes, at most two (7 bits left over + 12), go to the packet
    // at once; the packet has room for two more bytes at any count below
    // 254, and bytes past the 254th start the next sub-block.
    const uint16_t low = static_cast<uint16_t>(state.bitAccumulator);
    std::memcpy(state.packet + state.packetCount, &low, 2);
    const uint32_t whole = state.bitCount >> 3;
    state.packetCount += whole;
    state.bitAccumulator >>= 8 * whole;
    state.bitCount &= 7;
    if (QV3_UNLIKELY(state.packetCount >= kPacketLimit)) {
        const uint32_t over = state.packetCount - kPacketLimit;
        state.packetCount = kPacketLimit;
        FlushPacket(state);
        if (over != 0) state.packet[0] = state.packet[kPacketLimit];
        state.packetCount = over;
    }
    // The width check, with nextCode as it is before the caller makes the
    // new entry.
    if (QV3_UNLIKELY(state.nextCode > state.maxCode || state.clearPending)) {
        if (state.clearPending) {
            state.codeWidth = gifWrite.initCodeWidth;
            state.maxCode = (1u << state.codeWidth) - 1;
            state.clearPending = false;
        } else {
            ++state.codeWidth;
            state.maxCode = state.codeWidth == 12 ? kMaxCodes : (1u << state.codeWidth) - 1;
        }
    }
    if (QV3_UNLIKELY(code == endCode)) {
        // At most 7 bits are left: one last byte, zeros above them.
        if (state.bitCount > 0) PutPacketByte(state, state.bitAccumulator & 0xFF);
        state.bitAccumulator = 0;
        state.bitCount = 0;
        FlushPacket(state);
    }
}

// Two steps at once. Once the dictionary knows a string, the lookup of its
// key gives the same code until the next clear: entries are only ever added
// to empty slots or over the entry of key 0, so the slots that a known key's
// probe passes never change. Only key 0 itself can be lost. So the result
// of two lookups that both found their key, neither of them key 0, can be
// kept for the epoch (the dictionary between two clears) and used again,
// one lookup for two pixels where the image repeats itself.
constexpr uint32_t kEpochShift = 40;
constexpr uint32_t kMaxEpoch = (1u << 20) - 1;

QV3_INLINE uint32_t PairIndex(uint32_t prefix, uint32_t first, uint32_t second) {
    return (prefix ^ (first << 4) ^ (second << 1) ^ (second << 9)) & 4095;
}

QV3_INLINE uint32_t QuadIndex(uint32_t prefix, uint32_t pixels) {
    return (prefix ^ (pixels * 0x9E3779B1u >> 20)) & 4095;
}

// The tags: a quad's is the epoch above the 12-bit prefix code. A pair's
// packs the epoch, the prefix code (bits 16 to 27) and its two pixels (8 to
// 15, 0 to 7) into one number, which goes above the pair's 12-bit code in
// its entry of pairSteps, so that one comparison checks all of them.
QV3_INLINE uint64_t QuadTag(uint32_t prefix) {
    return (uint64_t{gifWrite.pairEpoch} << 12) | prefix;
}

QV3_INLINE uint64_t PairTag(uint32_t prefix, uint32_t first, uint32_t second) {
    return (uint64_t{gifWrite.pairEpoch} << (kEpochShift - 12)) | (prefix << 16) | (first << 8) |
           second;
}

// A new epoch: every pair kept so far is out of date.
void StartEpoch() {
    if (++gifWrite.pairEpoch > kMaxEpoch) {
        std::memset(gifWrite.pairSteps, 0, sizeof gifWrite.pairSteps);
        std::memset(gifWrite.quadSteps, 0, sizeof gifWrite.quadSteps);
        std::memset(gifWrite.rootPairs, 0, sizeof gifWrite.rootPairs);
        gifWrite.pairEpoch = 1;
    }
}

void ClearBlock(EncoderState &state) {
    StartEpoch();
    state.clearPending = true;
    state.nextCode = state.clearCode + 2;
    OutputCode(state, state.clearCode, state.clearCode + 1);
}

// The pixels of image row `row` (from the top), one per byte.
const uint8_t *RowPixels(uint32_t row) {
    const uint8_t *line = gifWrite.dibBits + static_cast<size_t>(gifWrite.dibHeader->biHeight - 1 -
                                                                 static_cast<int32_t>(row)) *
                                                 static_cast<size_t>(gifWrite.rowStride);
    const uint32_t width = gifWrite.imageWidth;
    switch (gifWrite.dibHeader->biBitCount) {
    case 1:
        for (uint32_t column = 0; column < width; ++column)
            gifWrite.rowPixels[column] = (line[column / 8] >> (7 - column % 8)) & 1;
        return gifWrite.rowPixels;
    case 4:
        for (uint32_t column = 0; column < width; ++column)
            gifWrite.rowPixels[column] =
                column % 2 ? line[column / 2] & 0x0F : line[column / 2] >> 4;
        return gifWrite.rowPixels;
    default:
        return line;
    }
}

// Rows in GIF order: top to bottom, or the four interlace passes, where a
// pass without rows is skipped.
struct RowOrder {
    bool interlaced;
    uint32_t pass;
    uint32_t row;
    uint32_t Next(uint32_t height) {
        if (!interlaced) return ++row;
        row += kInterlacePassStep[pass];
        while (row >= height && pass < 3) row = kInterlacePassStart[++pass];
        return row;
    }
};

// Where a lookup of `key` ends in a classic table that holds neither `key`
// nor any entry of key 0: the first empty slot on its probe.
int32_t ClassicMissSlot(const uint32_t *slots, uint32_t key) {
    int32_t slot = static_cast<int32_t>(((key >> 12) << kHashShift) ^ (key & 0xFFF));
    if (slots[slot] == kEmptySlot) return slot;
    const int32_t step = slot == 0 ? 1 : kHashTableSize - slot;
    do {
        slot -= step;
        // The wrap without a branch: slot >> 31 is all ones exactly when
        // the slot went below 0, and then the table size is added.
        slot += (slot >> 31) & kHashTableSize;
    } while (KeyOf(slots[slot]) != 0);
    return slot;
}

// The dictionary before a string of key 0 is made. Where a string sits in
// the classic table matters only through the entry of key 0, which a later
// entry can take the place of; until there is one, a lookup there finds a
// string exactly when the table holds it. So until then two structures of
// our own do the lookups: strings of a root and a pixel, most of them in a
// photograph, by their place in a table of 65536, and the others in a
// well-spread hash table. The classic table is built from the codes made so
// far, in their order, when a string of key 0 is made, and used from then
// on to the next clear.
constexpr uint32_t kQuickMask = (1u << 14) - 1;

QV3_INLINE uint32_t QuickPlace(uint32_t key) {
    return (key * 0x9E3779B1u) >> 18;
}

void ClearQuickTable() {
    for (uint32_t i = 0; i < gifWrite.quickUsed; ++i)
        gifWrite.quickSlots[gifWrite.quickPlaces[i]] = kEmptySlot;
    gifWrite.quickUsed = 0;
}

void BuildClassicTable(uint32_t *slots, uint32_t firstCode, uint32_t nextCode) {
    ResetHashTable(kHashTableSize);
    for (uint32_t code = firstCode; code < nextCode; ++code) {
        const uint32_t key = gifWrite.keyOfCode[code];
        slots[ClassicMissSlot(slots, key)] = MakeSlot(key, code);
    }
}

} // namespace

int32_t EncodeImageData(int32_t interlaced, int32_t progressTotal, int32_t quiet) {
    EncoderState state;
    state.codeWidth = gifWrite.initCodeWidth;
    state.maxCode = (1u << state.codeWidth) - 1;
    state.clearCode = 1u << (gifWrite.initCodeWidth - 1);
    state.nextCode = state.clearCode + 2;
    state.clearPending = false;
    state.bitAccumulator = 0;
    state.bitCount = 0;
    state.packetCount = 0;
    state.packet = gifWrite.packetBuffer;
    const uint32_t endCode = state.clearCode + 1;
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t height = gifWrite.imageHeight;
    uint32_t *const slots = reinterpret_cast<uint32_t *>(gifWrite.hashKeys);

    RowOrder order = {interlaced != 0, 0, 0};
    const uint8_t *pixels = RowPixels(0);
    uint32_t prefix = pixels[0];
    // (The classic table is emptied when it is built; a cancelled image may
    // have left places taken in the quick one.)
    StartEpoch();
    ClearQuickTable();
    bool classic = false; // a string of key 0 was made since the last clear
    uint32_t *const quick = gifWrite.quickSlots;
    uint32_t *const rootPairs = gifWrite.rootPairs;
    OutputCode(state, state.clearCode, endCode);

    uint64_t *const pairs = gifWrite.pairSteps;
    // The single lookup before this one, when it found its key: its prefix
    // and pixel, so that two found lookups in a row can be kept as a pair.
    bool lastFound = false;
    uint32_t foundInARow = 0; // lookups since the last new string
    uint32_t lastPrefix = 0, lastPixel = 0;
    // The pair step before this one, when it was found: two of them in a
    // row are kept as one step of four.
    bool lastPairFound = false;
    uint32_t lastPairPrefix = 0, lastPairPixels = 0;
    uint32_t column = 1;
    for (uint32_t rowsDone = 0;;) {
        if (column == width) {
            // A row is complete: the next pixel starts a new one, after a
            // progress report. The last row's completion is not reported.
            if (++rowsDone == height) break;
            ++gifWrite.progressStep;
            if (PercentProgress(gifWrite.progressStep, static_cast<uint32_t>(progressTotal), 0, 100,
                                quiet) == 0) {
                SetErrorStatus(StatusCancelled);
                return 0;
            }
            pixels = RowPixels(order.Next(height));
            column = 0;
        }
        // Pairs are tried only once lookups keep finding their strings, as
        // in the flat areas of an image; where every few pixels make a new
        // string, they would cost more than they save.
        if (foundInARow >= 2 && column + 1 < width) {
            // Four steps, where two pairs in a row were found before.
            if (column + 3 < width) {
                uint32_t four;
                std::memcpy(&four, pixels + column, 4);
                const auto &quad = gifWrite.quadSteps[QuadIndex(prefix, four)];
                if (quad.tag == QuadTag(prefix) && quad.pixels == four) {
                    prefix = quad.code;
                    column += 4;
                    lastFound = lastPairFound = false;
                    continue;
                }
            }
            const uint32_t first = pixels[column], second = pixels[column + 1];
            const uint64_t pair = pairs[PairIndex(prefix, first, second)];
            if ((pair >> 12) == PairTag(prefix, first, second)) {
                const uint32_t code = static_cast<uint32_t>(pair) & 0xFFF;
                const uint32_t two = first | second << 8;
                if (lastPairFound) {
                    auto &quad =
                        gifWrite.quadSteps[QuadIndex(lastPairPrefix, lastPairPixels | two << 16)];
                    quad.tag = QuadTag(lastPairPrefix);
                    quad.pixels = lastPairPixels | two << 16;
                    quad.code = code;
                }
                lastPairFound = true;
                lastPairPrefix = prefix;
                lastPairPixels = two;
                prefix = code;
                column += 2;
                lastFound = false; // no single lookup to pair with the next one
                continue;
            }
        }
        lastPairFound = false;
        const uint32_t pixel = pixels[column++];
        const uint32_t key = (pixel << 12) + prefix;
        const uint32_t epochTag = gifWrite.pairEpoch << 12;
        uint32_t entry = 0, place = 0, code = 0;
        int32_t slot = 0;
        bool found;
        if (QV3_LIKELY(!classic)) {
            if (prefix < state.clearCode) {
                place = prefix << 8 | pixel;
                entry = rootPairs[place];
                found = (entry & ~0xFFFu) == epochTag;
                code = entry & 0xFFF;
            } else {
                place = QuickPlace(key);
                entry = quick[place];
                while (entry != kEmptySlot && KeyOf(entry) != key) {
                    place = (place + 1) & kQuickMask;
                    entry = quick[place];
                }
                found = entry != kEmptySlot;
                code = CodeOf(entry);
            }
        } else {
            slot = static_cast<int32_t>((pixel << kHashShift) ^ prefix);
            entry = slots[slot];
            if (!IsKey(entry, key) && entry != kEmptySlot) {
                // Another string holds the slot. While probing, an entry
                // whose key is exactly 0 (pixel 0 after prefix 0) ends the
                // search as an empty slot does, and a new entry goes over it.
                const int32_t step = slot == 0 ? 1 : kHashTableSize - slot;
                do {
                    slot -= step;
                    slot += (slot >> 31) & kHashTableSize;
                    entry = slots[slot];
                } while (!IsKey(entry, key) && KeyOf(entry) != 0);
            }
            found = IsKey(entry, key);
            code = CodeOf(entry);
        }
        if (found) {
            if (lastFound && key != 0)
                pairs[PairIndex(lastPrefix, lastPixel, pixel)] =
                    (PairTag(lastPrefix, lastPixel, pixel) << 12) | code;
            lastFound = key != 0;
            ++foundInARow;
            lastPrefix = prefix;
            lastPixel = pixel;
            prefix = code;
            continue;
        }
        lastFound = false;
        foundInARow = 0;
        OutputCode(state, prefix, endCode);
        const uint32_t madePrefix = prefix;
        prefix = pixel;
        if (state.nextCode < kMaxCodes) {
            if (QV3_LIKELY(!classic && key != 0)) {
                if (madePrefix < state.clearCode) {
                    rootPairs[place] = epochTag | state.nextCode;
                } else {
                    quick[place] = MakeSlot(key, state.nextCode);
                    gifWrite.quickPlaces[gifWrite.quickUsed++] = static_cast<uint16_t>(place);
                }
                gifWrite.keyOfCode[state.nextCode] = key;
            } else {
                if (!classic) {
                    BuildClassicTable(slots, state.clearCode + 2, state.nextCode);
                    classic = true;
                    slot = ClassicMissSlot(slots, key);
                }
                slots[slot] = MakeSlot(key, state.nextCode);
            }
            ++state.nextCode;
        } else {
            ClearBlock(state);
            ClearQuickTable();
            classic = false;
        }
    }
    OutputCode(state, prefix, endCode);
    OutputCode(state, endCode, endCode);
    return 1;
}
