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

#include <algorithm>
#include <bit>
#include <cstring>

// Two and four pixels are loaded from a row as one number whose low byte is
// the first pixel.
static_assert(std::endian::native == std::endian::little, "pixels are loaded little-endian");

namespace {

// Codes packed into gifWrite.codeBytes, the first code in the low bits.
struct CodePacker {
    uint64_t bits;  // the bits that do not make a whole byte yet, 0 to 7 of them
    uint32_t count; // how many
    uint8_t *out;   // the byte that holds them

    // Every call stores eight bytes at `out`: codeBytes has room past its
    // limit.
    QV3_INLINE void Put(uint32_t code, uint32_t width) {
        bits |= uint64_t{code} << count;
        count += width;
        std::memcpy(out, &bits, 8);
        out += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    }
};

// The packed bytes as sub-blocks of 254 bytes; at the `end`, the rest too,
// with the last bits in a byte of their own. What is left over moves to
// the front. (By value, so that the loop keeps the packer in registers.)
[[nodiscard]] CodePacker HandOnSubBlocks(CodePacker packer, bool end) {
    if (end && packer.count > 0) ++packer.out;
    uint8_t *const start = gifWrite.codeBytes;
    const uint32_t bytes = static_cast<uint32_t>(packer.out - start);
    uint32_t done = 0;
    while (bytes - done >= kPacketLimit || (end && done < bytes)) {
        const uint32_t length = std::min(bytes - done, kPacketLimit);
        gifWrite.packetBuffer[0] = static_cast<uint8_t>(length);
        std::memcpy(gifWrite.packetBuffer + 1, start + done, length);
        WriteOutput(gifWrite.packetBuffer, static_cast<int32_t>(length + 1));
        done += length;
    }
    std::memmove(start, start + done, bytes - done);
    packer.out = start + (bytes - done);
    return packer;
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

void StartEpoch() {
    if (++gifWrite.pairEpoch > kMaxEpoch) {
        std::memset(gifWrite.pairSteps, 0, sizeof gifWrite.pairSteps);
        std::memset(gifWrite.quadSteps, 0, sizeof gifWrite.quadSteps);
        gifWrite.pairEpoch = 1;
    }
}

int32_t EncodeImageData(int32_t interlaced, int32_t progressTotal, int32_t quiet) {
    const uint32_t initWidth = gifWrite.initCodeWidth;
    const uint32_t clearCode = 1u << (initWidth - 1), endCode = clearCode + 1;
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t height = gifWrite.imageHeight;
    // The code width, and the next code above which a miss widens it (at 12
    // bits: clears the dictionary instead).
    uint32_t codeWidth = initWidth;
    uint32_t widthLimit = 1u << initWidth;
    uint32_t nextCode = clearCode + 2;
    CodePacker packer = {0, 0, gifWrite.codeBytes};
    const uint8_t *const handOnAt = gifWrite.codeBytes + kCodeBytesLimit;

    LzwDictionary dictionary(clearCode, reinterpret_cast<uint8_t *>(gifWrite.hashKeys));
    StepCaches steps;
    dictionary.Clear(nextCode);
    steps.Start();
    RowOrder order = {interlaced != 0, 0, 0};
    const uint8_t *pixels = RowPixels(0);
    uint32_t prefix = pixels[0];
    packer.Put(clearCode, codeWidth);

    // The key of the single lookup before this one when it found its string
    // (not "0 0"), kNoKey otherwise, so that two found lookups in a row can
    // be kept as a pair.
    constexpr uint32_t kNoKey = ~0u;
    uint32_t lastKey = kNoKey;
    uint32_t foundInARow = 0; // lookups since the last new string
    constexpr uint32_t kStepsAfter = 4;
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
        if (foundInARow >= kStepsAfter && column + 1 < width) {
            if (column + 3 < width) {
                uint32_t four;
                std::memcpy(&four, pixels + column, 4);
                if (const uint32_t code = steps.FindQuad(prefix, four)) {
                    prefix = code;
                    column += 4;
                    lastKey = kNoKey;
                    lastPairFound = false;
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
                lastKey = kNoKey; // no single lookup to pair with the next one
                continue;
            }
        }
        lastPairFound = false;
        const uint32_t pixel = pixels[column++];
        const uint32_t key = (pixel << 12) + prefix;
        if (QV3_UNLIKELY(key == 0)) dictionary.BeforeFindingZero(nextCode);
        uint32_t place;
        const uint32_t found = dictionary.Find(prefix, pixel, place);
        if (found != 0) {
            // Pairs are kept, like they are tried, only where strings grow
            // long.
            if (foundInARow >= kStepsAfter - 1 && lastKey != kNoKey)
                steps.KeepPair(lastKey & 0xFFF, lastKey >> 12, pixel, found);
            lastKey = key == 0 ? kNoKey : key;
            ++foundInARow;
            prefix = found;
            continue;
        }
        // A miss: the prefix's code goes out and nextCode becomes the new
        // string.
        dictionary.Insert(place, key, nextCode++);
        packer.Put(prefix, codeWidth);
        foundInARow = 0;
        lastKey = kNoKey;
        prefix = pixel;
        if (QV3_UNLIKELY(nextCode > widthLimit)) {
            if (codeWidth < 12) {
                ++codeWidth;
                widthLimit = codeWidth == 12 ? kMaxCodes : 1u << codeWidth;
            } else {
                // A miss with every code taken: a clear instead of the
                // string, and the dictionary starts again.
                packer.Put(clearCode, codeWidth);
                codeWidth = initWidth;
                widthLimit = 1u << initWidth;
                nextCode = clearCode + 2;
                dictionary.Clear(nextCode);
                steps.Start();
            }
        }
        if (QV3_UNLIKELY(packer.out >= handOnAt)) packer = HandOnSubBlocks(packer, false);
    }
    packer.Put(prefix, codeWidth);
    // The width grows after a code as after any other, before the end code.
    if (nextCode >= widthLimit && codeWidth < 12) ++codeWidth;
    packer.Put(endCode, codeWidth);
    packer = HandOnSubBlocks(packer, true);
    return 1;
}
