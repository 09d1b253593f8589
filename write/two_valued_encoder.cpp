// The LZW encoder of images whose pixels are all 0 or 1: black and white
// scans, line art, dithered bitmaps, what most 1-bit DIBs hold. It gives
// the code stream of the general loop (lzw_encoder.cpp) bit for bit.
//
// The strings of such images run long (a dithered photograph averages some
// 15 pixels a code), and with two pixel values the dictionary is small
// enough to be indexed by code: the string after a code and a pixel is one
// load from 16 KB, with no key to compare, and the string after a code and
// four pixels one load from 128 KB. A string is entered in the tables of
// two, three and four pixels when it is made, where it is that much longer
// than a string: the shorter one leads to it through its last pixels. So a
// string is walked four pixels at a time, and where the four are not found
// its end is three loads that do not wait for each other. The rows are read as
// bits, the first pixel lowest: a 1-bit DIB's a row at a time, a 4- or
// 8-bit one's all at once, packed in the same pass that checks its pixels.
//
// The one rule of the classic table that a plain dictionary lacks (a later
// string may take the place of "0 0" and so remove it, lzw_dictionary.h)
// is kept: the step from code 0 by pixel 0 is never entered in the
// four-pixel table, and is taken a pixel at a time, after the classic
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

// Image row `row` (from the top) of a 1-bit DIB as bits, the first pixel
// lowest, into `out`.
void ReverseRowBits(const GifWriteContext &gifWrite, uint32_t row, uint8_t *out) {
    const uint8_t *line = SourceDibRow(gifWrite, row);
    const uint32_t bytes = (gifWrite.imageWidth + 7) / 8;
    for (uint32_t at = 0; at < bytes; ++at) out[at] = kReversedBits[line[at]];
}

// Image row `row` of a 4- or 8-bit DIB as bits into `out`, the first
// pixel lowest; false when a pixel of the row is neither 0 nor 1.
bool PackRowBits(const GifWriteContext &gifWrite, uint32_t row, uint8_t *out) {
    const uint8_t *line = SourceDibRow(gifWrite, row);
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t bytes = (width + 7) / 8;
    uint32_t any = 0;
    if (gifWrite.dibHeader.biBitCount == 4) {
        // The low nibble of an odd width's last byte is no pixel.
        for (uint32_t at = 0; at < width / 2; ++at) any |= line[at];
        if (width % 2 != 0) any |= line[width / 2] & 0xF0;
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
        return (any & 0xEE) == 0;
    }
    uint32_t column = 0;
#if defined(__SSE2__)
    // The low bit of each of 16 pixels moved to its top, and the tops
    // gathered; the pixels or-ed together for the check.
    __m128i seen = _mm_setzero_si128();
    for (; column + 16 <= width; column += 16) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + column));
        seen = _mm_or_si128(seen, pixels);
        const auto mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_slli_epi16(pixels, 7)));
        std::memcpy(out + column / 8, &mask, 2);
    }
    const __m128i high = _mm_and_si128(seen, _mm_set1_epi8(static_cast<char>(0xFE)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
    std::memset(out + column / 8, 0, bytes - column / 8);
    for (; column < width; ++column) {
        any |= line[column];
        out[column / 8] |= static_cast<uint8_t>((line[column] & 1) << (column % 8));
    }
    return (any & 0xFE) == 0;
}

// The largest image of 4 or 8 bits whose rows are packed as bits at once.
constexpr size_t kMostPackedBytes = size_t{64} << 20;

int32_t EncodeTwoValued(GifWriteContext &gifWrite, int32_t interlaced, int32_t progressTotal,
                        int32_t quiet, const uint8_t *packed);

} // namespace

int32_t EncodeIfTwoValued(GifWriteContext &gifWrite, int32_t interlaced, int32_t progressTotal,
                          int32_t quiet, bool &taken) {
    taken = false;
    const uint16_t bitCount = gifWrite.dibHeader.biBitCount;
    if (bitCount == 1) {
        taken = true;
        return EncodeTwoValued(gifWrite, interlaced, progressTotal, quiet, nullptr);
    }
    if (bitCount != 4 && bitCount != 8) return 0;
    // A 4- or 8-bit image is packed whole as it is checked, in one pass
    // over its pixels, and encoded from the bits; it is given up at the
    // first row that holds another pixel.
    const size_t rowBytes = (size_t{gifWrite.imageWidth} + 7) / 8;
    const size_t bytes = rowBytes * gifWrite.imageHeight + 8;
    // Most images show another pixel in their first row: no block for them.
    if (bytes > kMostPackedBytes || !PackRowBits(gifWrite, 0, gifWrite.rowPixels)) return 0;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    auto *bits = block != nullptr ? static_cast<uint8_t *>(GlobalLock(block)) : nullptr;
    bool twoValued = bits != nullptr;
    for (uint32_t row = 0; twoValued && row < gifWrite.imageHeight; ++row)
        twoValued = PackRowBits(gifWrite, row, bits + row * rowBytes);
    int32_t result = 0;
    if (twoValued) {
        std::memset(bits + bytes - 8, 0, 8);
        taken = true;
        result = EncodeTwoValued(gifWrite, interlaced, progressTotal, quiet, bits);
    }
    if (block != nullptr) {
        GlobalUnlock(block);
        GlobalFree(block);
    }
    return result;
}

namespace {

// The rows from `packed` (each (width + 7) / 8 bytes, 8 zero bytes after
// the last), or of a 1-bit DIB where it is null.
int32_t EncodeTwoValued(GifWriteContext &gifWrite, int32_t interlaced, int32_t progressTotal,
                        int32_t quiet, const uint8_t *packed) {
    const uint32_t clearCode = 1u << (gifWrite.initCodeWidth - 1);
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t height = gifWrite.imageHeight;
    uint16_t *const afterPixel = gifWrite.afterPixel;
    uint16_t *const afterTwo = gifWrite.afterTwoPixels;
    uint16_t *const afterThree = gifWrite.afterThreePixels;
    uint16_t *const afterFour = gifWrite.afterFourPixels;
    auto *const lineage = gifWrite.lineage;
    CodeWriter writer(gifWrite, gifWrite.initCodeWidth);
    static_assert(kCodeListLength >= kMaxCodes, "a list holds the codes between two clears");
    uint16_t *const list = gifWrite.codeList;
    uint16_t *listed = list;
    ClassicZeroWatch classic(gifWrite);
    uint32_t nextCode = clearCode + 2;

    const auto Clear = [&] {
        std::memset(afterPixel, 0, sizeof gifWrite.afterPixel);
        std::memset(afterTwo, 0, sizeof gifWrite.afterTwoPixels);
        std::memset(afterThree, 0, sizeof gifWrite.afterThreePixels);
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
        // Two, three and four pixels up are from.up[0], [1] and [2]. The
        // tables of two and three pixels are not read from "0 0", and the
        // one of four never holds a step that starts with it.
        if (from.length >= 2)
            afterTwo[4 * from.up[0] + (lastFour >> 2)] = static_cast<uint16_t>(nextCode);
        if (from.length >= 3)
            afterThree[8 * from.up[1] + (lastFour >> 1)] = static_cast<uint16_t>(nextCode);
        if (from.length >= 4 && (from.up[2] | (lastFour & 1)) != 0)
            afterFour[16 * from.up[2] + lastFour] = static_cast<uint16_t>(nextCode << 4);
        ++nextCode;
    };

    Clear();
    *listed++ = static_cast<uint16_t>(clearCode);
    const size_t rowBytes = (size_t{width} + 7) / 8;
    // The bits of a row, and at least 8 bytes from any pixel's byte.
    const auto RowBits = [&](uint32_t row) -> const uint8_t * {
        if (packed != nullptr) return packed + row * rowBytes;
        ReverseRowBits(gifWrite, row, gifWrite.rowPixels);
        std::memset(gifWrite.rowPixels + rowBytes, 0, 8);
        return gifWrite.rowPixels;
    };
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
        // The string as its row of the four-pixel table, 16 times its
        // code, which is what that table holds: a step of four is then a
        // load and nothing else.
        uint32_t row = prefix << 4;
        for (; column + 4 <= width;) {
            uint64_t ahead;
            std::memcpy(&ahead, bits + column / 8, 8);
            ahead >>= column % 8;
            const uint16_t *fours = afterFour + (ahead & 15);
#if defined(__GNUC__)
            asm("" : "+r"(fours)); // the row added by the load (see lzw_dictionary.h)
#endif
            if (const uint32_t next = fours[row]) {
                row = next;
                column += 4;
                continue;
            }
            // The strings one, two and three pixels on, each one load from
            // the string, none waiting for another.
            prefix = row >> 4;
            uint32_t once = afterPixel[2 * prefix + (ahead & 1)];
            uint32_t twice = afterTwo[4 * prefix + (ahead & 3)];
            uint32_t thrice = afterThree[8 * prefix + (ahead & 7)];
            // From "0 0" the tables of two, three and four pixels are not
            // read (the four-pixel one holds nothing from it): it is taken
            // a pixel at a time, after the classic table's watch was asked,
            // and the four may all be found.
            const bool zeroZero = (prefix | (ahead & 1)) == 0;
            if (QV3_UNLIKELY(zeroZero)) {
                classic.BeforeFindingZero(nextCode, ForgetZero);
                once = afterPixel[0];
                twice = afterPixel[2 * once + (ahead >> 1 & 1)];
                thrice = afterPixel[2 * twice + (ahead >> 2 & 1)];
                if (once != 0 && twice != 0 && thrice != 0) {
                    row = thrice << 4;
                    column += 3;
                    continue;
                }
                twice = once != 0 ? twice : 0;
                thrice = twice != 0 ? thrice : 0;
            }
            // Each string's shorter ones were made before it.
            const uint32_t found = (once != 0) + (twice != 0) + (thrice != 0);
            const uint32_t reached[4] = {prefix, once, twice, thrice};
            *listed++ = static_cast<uint16_t>(reached[found]);
            const uint32_t pixel = ahead >> found & 1;
            Make(reached[found], pixel);
            row = pixel << 4;
            column += found + 1;
            if (QV3_UNLIKELY(nextCode > kMaxCodes)) StartAgain();
        }
        prefix = row >> 4;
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
        if (!ReportRowEncoded(gifWrite, progressTotal, quiet)) return 0;
        bits = RowBits(order.Next(height));
        column = 0;
    }
    writer.Write(list, static_cast<uint32_t>(listed - list));
    writer.Finish(prefix);
    return 1;
}

} // namespace
