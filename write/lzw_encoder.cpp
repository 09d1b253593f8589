// The LZW encoder of GIF image data and its pixel source.
//
// The code stream is the one of the classic Unix compress program as GIF
// writers have long produced it: a dictionary in an open-addressing hash
// table of 5003 slots with an XOR primary hash and a secondary probe, codes
// from the initial width up to 12 bits, a clear code after every
// 4095 - clearCode data codes, sub-blocks of 254 bytes. Every rule below
// fixes the output bit for bit.
//
// The dictionary is in lzw_dictionary.h, the two- and four-step caches in
// step_caches.h; here are the loop over the pixels and the packing of codes
// into sub-blocks. The state of one image lives in locals of
// EncodeImageData, so that it stays in registers; the pixels are read a row
// at a time straight from the DIB (1- and 4-bit rows are unpacked into
// gifWrite.rowPixels first).
#include "gif_layout.h"
#include "lzw_dictionary.h"
#include "step_caches.h"
#include "write.h"
#include "write_context.h"

#include <bit>
#include <cstring>

// Two and four pixels are loaded from a row as one number whose low byte is
// the first pixel.
static_assert(std::endian::native == std::endian::little, "pixels are loaded little-endian");

#if defined(__GNUC__)
#define QV3_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define QV3_UNLIKELY(x) (x)
#endif

namespace {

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

} // namespace

void StartEpoch() {
    if (++gifWrite.pairEpoch > kMaxEpoch) {
        std::memset(gifWrite.pairSteps, 0, sizeof gifWrite.pairSteps);
        std::memset(gifWrite.quadSteps, 0, sizeof gifWrite.quadSteps);
        std::memset(gifWrite.rootPairs, 0, sizeof gifWrite.rootPairs);
        gifWrite.pairEpoch = 1;
    }
}

namespace {

void ClearBlock(EncoderState &state) {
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

    LzwDictionary dictionary(state.clearCode, reinterpret_cast<uint8_t *>(gifWrite.hashKeys));
    StepCaches steps;
    dictionary.Clear();
    steps.Start();
    RowOrder order = {interlaced != 0, 0, 0};
    const uint8_t *pixels = RowPixels(0);
    uint32_t prefix = pixels[0];
    OutputCode(state, state.clearCode, endCode);

    // The single lookup before this one, when it found its string (not
    // "0 0"): its prefix and pixel, so that two found lookups in a row can
    // be kept as a pair.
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
            if (column + 3 < width) {
                uint32_t four;
                std::memcpy(&four, pixels + column, 4);
                if (const uint32_t code = steps.FindQuad(prefix, four)) {
                    prefix = code;
                    column += 4;
                    lastFound = lastPairFound = false;
                    continue;
                }
            }
            const uint32_t first = pixels[column], second = pixels[column + 1];
            if (const uint32_t code = steps.FindPair(prefix, first, second)) {
                const uint32_t two = first | second << 8;
                if (lastPairFound) steps.KeepQuad(lastPairPrefix, lastPairPixels | two << 16, code);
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
        LzwDictionary::Spot spot;
        if (const uint32_t code = dictionary.Find(prefix, pixel, spot)) {
            if (lastFound && spot.key != 0) steps.KeepPair(lastPrefix, lastPixel, pixel, code);
            lastFound = spot.key != 0;
            ++foundInARow;
            lastPrefix = prefix;
            lastPixel = pixel;
            prefix = code;
            continue;
        }
        lastFound = false;
        foundInARow = 0;
        OutputCode(state, prefix, endCode);
        prefix = pixel;
        if (state.nextCode < kMaxCodes) {
            dictionary.Insert(spot, state.nextCode++);
        } else {
            ClearBlock(state);
            dictionary.Clear();
            steps.Start();
        }
    }
    OutputCode(state, prefix, endCode);
    OutputCode(state, endCode, endCode);
    return 1;
}
