// The LZW encoder of images whose pixels are all 0 or 1: black and white
// scans, line art, dithered bitmaps, what most 1-bit DIBs hold. It gives
// the code stream of the general loop (lzw_encoder.cpp) bit for bit.
//
// The strings of such images run long (a dithered photograph averages some
// 15 pixels a code), and with two pixel values the dictionary is small
// enough to be indexed by code: the string after a code and a pixel is one
// load from 16 KB, with no key to compare, and the string after a code and
// four pixels one load from 128 KB. A string of five pixels or more is
// entered in the four-pixel table when it is made: the string four pixels
// shorter leads to it through its last four pixels. The rows are read as
// bits, the first pixel lowest.
//
// The one rule of the classic table that a plain dictionary lacks (a later
// string may take the place of "0 0" and so remove it, lzw_dictionary.h)
// is kept: the step from code 0 by pixel 0 is never entered in the
// four-pixel table, so it is taken a pixel at a time, after the classic
// table's watch was asked; and removing "0 0" is clearing its one entry.

#include "code_writer.h"
#include "gif_format.h"
#include "lzw_dictionary.h"
#include "encoder_rows.h"
#include "write.h"
#include "write_context.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A byte of a 1-bit row (its first pixel in the top bit) with its first
// pixel in the low bit.
constexpr auto kReversedBits = [] {
    std::array<uint8_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte)
        for (uint32_t bit = 0; bit < 8; ++bit)
            if (byte & (0x80 >> bit)) table[byte] |= static_cast<uint8_t>(1 << bit);
    return table;
}();

// The pixels of image row `row` as bits, the first pixel lowest, followed
// by 8 bytes of zeros, so that 8 bytes can be loaded from any pixel's byte.
const uint8_t *RowBits(uint32_t row) {
    const uint8_t *line = SourceDibRow(row);
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t bytes = (width + 7) / 8;
    uint8_t *const out = gifWrite.rowPixels;
    switch (gifWrite.dibHeader->biBitCount) {
    case 1:
        for (uint32_t at = 0; at < bytes; ++at) out[at] = kReversedBits[line[at]];
        break;
    case 4:
        // Four bytes of two pixels for each byte of bits: a 4-bit row's
        // stride is a whole number of such groups.
        for (uint32_t at = 0; at < bytes; ++at) {
            uint32_t bits = 0;
            for (uint32_t pair = 0; pair < 4; ++pair) {
                const uint32_t both = line[4 * at + pair];
                bits |= ((both >> 4 & 1) | (both & 1) << 1) << (2 * pair);
            }
            out[at] = static_cast<uint8_t>(bits);
        }
        break;
    default: {
        uint32_t column = 0;
#if defined(__SSE2__)
        // The low bit of each of 16 pixels moved to its top, and the tops
        // gathered.
        for (; column + 16 <= width; column += 16) {
            const __m128i pixels =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + column));
            const auto mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_slli_epi16(pixels, 7)));
            std::memcpy(out + column / 8, &mask, 2);
        }
#endif
        std::memset(out + column / 8, 0, bytes - column / 8);
        for (; column < width; ++column)
            out[column / 8] |= static_cast<uint8_t>((line[column] & 1) << (column % 8));
    }
    }
    std::memset(out + bytes, 0, 8);
    return out;
}

} // namespace

bool AllPixelsZeroOrOne() {
    const uint32_t width = gifWrite.imageWidth;
    switch (gifWrite.dibHeader->biBitCount) {
    case 1:
        return true;
    case 4:
        for (uint32_t row = 0; row < gifWrite.imageHeight; ++row) {
            const uint8_t *line = SourceDibRow(row);
            uint32_t any = 0;
            for (uint32_t at = 0; at < width / 2; ++at) any |= line[at];
            if (width % 2 != 0) any |= line[width / 2] & 0xF0;
            if ((any & 0xEE) != 0) return false;
        }
        return true;
    case 8:
        for (uint32_t row = 0; row < gifWrite.imageHeight; ++row) {
            const uint8_t *line = SourceDibRow(row);
            uint32_t any = 0;
            for (uint32_t at = 0; at < width; ++at) any |= line[at];
            if ((any & 0xFE) != 0) return false;
        }
        return true;
    default:
        return false;
    }
}

int32_t EncodeTwoValuedImageData(int32_t interlaced, int32_t progressTotal, int32_t quiet) {
    const uint32_t clearCode = 1u << (gifWrite.initCodeWidth - 1);
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t height = gifWrite.imageHeight;
    uint16_t *const afterPixel = gifWrite.afterPixel;
    uint16_t *const afterFour = gifWrite.afterFourPixels;
    auto *const lineage = gifWrite.lineage;
    CodeWriter writer(gifWrite.initCodeWidth);
    static_assert(kCodeListLength >= kMaxCodes, "a list holds the codes between two clears");
    uint16_t *const list = gifWrite.codeList;
    uint16_t *listed = list;
    ClassicZeroWatch classic(gifWrite.classicSlots);
    uint32_t nextCode = clearCode + 2;

    const auto Clear = [&] {
        std::memset(afterPixel, 0, sizeof gifWrite.afterPixel);
        std::memset(afterFour, 0, sizeof gifWrite.afterFourPixels);
        for (uint8_t pixel = 0; pixel < 2; ++pixel) lineage[pixel] = {{}, uint8_t(pixel << 2), 1};
        classic.Clear(nextCode);
    };
    const auto ForgetZero = [&](uint32_t zeroCode) {
        if (afterPixel[0] == zeroCode) afterPixel[0] = 0;
    };
    // The string `prefix` then `pixel` made, with nextCode.
    const auto Make = [&](uint32_t prefix, uint32_t pixel) QV3_INLINE_LAMBDA {
        afterPixel[2 * prefix + pixel] = static_cast<uint16_t>(nextCode);
        gifWrite.keyOfCode[nextCode] = (pixel << 12) + prefix;
        const auto from = lineage[prefix];
        const uint32_t lastFour = from.lastThree | pixel << 3;
        lineage[nextCode] = {{static_cast<uint16_t>(prefix), from.up[0], from.up[1]},
                             static_cast<uint8_t>(lastFour >> 1),
                             static_cast<uint8_t>(std::min(from.length + 1, 5))};
        // Four pixels up is from.up[2]; never "0 0" as its first step.
        if (from.length >= 4 && (from.up[2] | (lastFour & 1)) != 0)
            afterFour[16 * from.up[2] + lastFour] = static_cast<uint16_t>(nextCode);
        ++nextCode;
    };

    Clear();
    *listed++ = static_cast<uint16_t>(clearCode);
    RowOrder order = {interlaced != 0, 0, 0};
    const uint8_t *bits = RowBits(0);
    uint32_t prefix = bits[0] & 1;
    uint32_t column = 1;
    const auto StartAgain = [&] {
        *listed++ = static_cast<uint16_t>(clearCode);
        writer.Write(list, static_cast<uint32_t>(listed - list));
        listed = list;
        nextCode = clearCode + 2;
        Clear();
    };
    for (uint32_t rowsDone = 0;;) {
        // Four pixels at a time while the string goes on. Where it ends
        // within the four, it ends after one of their first three steps
        // (or the fourth's table would have it). Where that is follows no
        // pattern that a branch predictor could learn, so the three
        // lookups are made one after the other without a branch on their
        // results: the string ends where the chain of finds first breaks.
        for (; column + 4 <= width;) {
            uint64_t ahead;
            std::memcpy(&ahead, bits + column / 8, 8);
            ahead >>= column % 8;
            if (const uint32_t code = afterFour[16 * prefix + (ahead & 15)]) {
                prefix = code;
                column += 4;
                continue;
            }
            const uint32_t first = ahead & 1;
            // Only from "0 0" may the four all be found without a
            // four-pixel entry.
            const bool zeroZero = (prefix | first) == 0;
            if (QV3_UNLIKELY(zeroZero)) classic.BeforeFindingZero(nextCode, ForgetZero);
            const uint32_t once = afterPixel[2 * prefix + first];
            const uint32_t twice = afterPixel[2 * once + (ahead >> 1 & 1)];
            const uint32_t thrice = afterPixel[2 * twice + (ahead >> 2 & 1)];
            const uint32_t found =
                (once != 0) + (once != 0 && twice != 0) + (once != 0 && twice != 0 && thrice != 0);
            if (QV3_UNLIKELY(found == 3 && zeroZero)) {
                prefix = thrice;
                column += 3;
                continue;
            }
            const uint32_t reached[4] = {prefix, once, twice, thrice};
            *listed++ = static_cast<uint16_t>(reached[found]);
            const uint32_t pixel = ahead >> found & 1;
            Make(reached[found], pixel);
            prefix = pixel;
            column += found + 1;
            if (QV3_UNLIKELY(nextCode > kMaxCodes)) StartAgain();
        }
        // The row's last pixels one at a time.
        while (column < width) {
            const uint32_t pixel = bits[column / 8] >> (column % 8) & 1;
            ++column;
            if (QV3_UNLIKELY((prefix | pixel) == 0))
                classic.BeforeFindingZero(nextCode, ForgetZero);
            if (const uint32_t code = afterPixel[2 * prefix + pixel]) {
                prefix = code;
                continue;
            }
            *listed++ = static_cast<uint16_t>(prefix);
            Make(prefix, pixel);
            prefix = pixel;
            if (QV3_UNLIKELY(nextCode > kMaxCodes)) StartAgain();
        }
        // A row is complete: the next pixel starts a new one, after a
        // progress report. The last row's completion is not reported.
        if (++rowsDone == height) break;
        if (!ReportRowEncoded(progressTotal, quiet)) return 0;
        bits = RowBits(order.Next(height));
        column = 0;
    }
    writer.Write(list, static_cast<uint32_t>(listed - list));
    writer.Finish(prefix);
    return 1;
}
