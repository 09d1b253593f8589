// The encoder's loop over the pixels, which lists the codes (see
// lzw_encoder.cpp), as a template of its dictionary: LzwDictionary for any
// image, DirectDictionary for pixels below 64 (a 4-bit DIB, or an 8-bit
// one that holds no others), each instantiated in a file of its own so that
// neither moves the other's code.
#ifndef QV3GIF_ENCODER_LOOP_H
#define QV3GIF_ENCODER_LOOP_H

#include "code_writer.h"
#include "compiler_hints.h"
#include "encoder_rows.h"
#include "lzw_dictionary.h"
#include "step_caches.h"
#include "write_context.h"

#include <bit>
#include <cstdint>
#include <cstring>

// Two and four pixels are loaded from a row as one number whose low byte is
// the first pixel.
static_assert(std::endian::native == std::endian::little, "pixels are loaded little-endian");

// The pixels of image row `row` (from the top), one per byte.
const uint8_t *EncoderRowPixels(GifWriteContext &gifWrite, uint32_t row);

// Whether every pixel of the image is below 64 (with the columns that
// DirectDictionary needs for them in the context's directColumns), and the loop
// with DirectDictionary for such an image (direct_encoder.cpp).
bool PixelsBelowSixtyFour(GifWriteContext &gifWrite);
int32_t EncodeWithDirectDictionary(GifWriteContext &gifWrite, int32_t interlaced,
                                   int32_t progressTotal, int32_t quiet);

// The loop over the pixels with the dictionary of type Dictionary
// (LzwDictionary, or DirectDictionary for pixels below 64).
template <class Dictionary>
QV3_INLINE int32_t EncodePixels(GifWriteContext &gifWrite, int32_t interlaced,
                                int32_t progressTotal, int32_t quiet) {
    const uint32_t clearCode = 1u << (gifWrite.initCodeWidth - 1);
    const uint32_t width = gifWrite.imageWidth;
    const uint32_t height = gifWrite.imageHeight;
    uint32_t nextCode = clearCode + 2;
    CodeWriter writer(gifWrite, gifWrite.initCodeWidth);
    // The codes go to a list, packed a dictionary's worth at a time: the
    // list is written at each clear, so it never holds more than
    // kCodeListLength codes.
    static_assert(kCodeListLength >= kMaxCodes, "a list holds the codes between two clears");
    uint16_t *const list = gifWrite.codeList;
    uint16_t *listed = list;
    uint32_t codesMade = 0; // by the lists written so far

    Dictionary dictionary(gifWrite, clearCode);
    StepCaches steps(gifWrite);
    dictionary.Clear(nextCode);
    steps.Start();
    RowOrder order = {interlaced != 0, 0, 0};
    const uint8_t *pixels = EncoderRowPixels(gifWrite, 0);
    uint32_t prefix = pixels[0];
    *listed++ = static_cast<uint16_t>(clearCode);
    const auto WriteList = [&] {
        writer.Write(list, static_cast<uint32_t>(listed - list));
        codesMade += static_cast<uint32_t>(listed - list);
        listed = list;
    };
    const auto StartAgain = [&] {
        *listed++ = static_cast<uint16_t>(clearCode);
        WriteList();
        nextCode = clearCode + 2;
        dictionary.Clear(nextCode);
        steps.Start();
    };

    // One lookup and its consequences, for rows of short strings. Whether
    // it finds its string follows no pattern there that a branch predictor
    // could learn, so the work of a miss is done either way, masked to
    // nothing after a find. Gives the code found, or 0.
    const auto step = [&](uint32_t pixel) QV3_INLINE_LAMBDA {
        const uint32_t key = (pixel << 12) + prefix;
        if (QV3_UNLIKELY(key == 0)) dictionary.BeforeFindingZero(nextCode);
        uint32_t place;
        const uint32_t entry = dictionary.FindEntry(prefix, pixel, place);
        const uint32_t found = entry & 0xFFF;
        const uint32_t missed = 0u - static_cast<uint32_t>(entry == 0); // all ones on a miss
        dictionary.InsertOrKeep(place, key, found | (nextCode & missed), nextCode);
        *listed = static_cast<uint16_t>(prefix);
        listed -= static_cast<int32_t>(missed); // one on a miss
        nextCode -= missed;
        prefix = entry == 0 ? pixel : found; // asks the load, not the mask
        if (QV3_UNLIKELY(nextCode > kMaxCodes)) StartAgain();
        return found;
    };
    // The same where strings grow long and finds are the rule.
    const auto stepOften = [&](uint32_t pixel) QV3_INLINE_LAMBDA {
        const uint32_t key = (pixel << 12) + prefix;
        if (QV3_UNLIKELY(key == 0)) dictionary.BeforeFindingZero(nextCode);
        uint32_t place;
        const uint32_t found = dictionary.Find(prefix, pixel, place);
        if (QV3_LIKELY(found != 0)) {
            prefix = found;
            return found;
        }
        // A miss: the prefix's code goes out and nextCode becomes the new
        // string (unless every code is taken: then a clear instead).
        dictionary.Insert(place, key, nextCode++);
        *listed++ = static_cast<uint16_t>(prefix);
        prefix = pixel;
        if (QV3_UNLIKELY(nextCode > kMaxCodes)) StartAgain();
        return 0u;
    };

    // Where strings grow long, as in the flat areas of an image, the step
    // caches take two or four pixels at a time. Where every few pixels make
    // a new string, as in a photograph, they would cost more than they
    // save. So each row is coded as the one before it suggests: with the
    // caches when that row's strings were longer than kLongString pixels
    // on average, else with single steps only. Within a row, the caches are
    // tried after kStepsAfter finds in a row. Single steps come in two
    // kinds: without a branch on the find where finds and misses mix, and
    // with one where the row before found less than one string in
    // kSeldomFoundOf lookups (noise, where nearly every pixel makes a new
    // string): the predictor then learns the miss, and a lookup does not
    // wait for the one before it.
    constexpr uint32_t kLongString = 6;
    constexpr uint32_t kStepsAfter = 4;
    // With four colours or fewer the caches' steps from a single pixel are
    // few and soon known: they are tried at once after a new string.
    const uint32_t stepsAfter = clearCode <= 4 ? 1 : kStepsAfter;
    constexpr uint32_t kSeldomFoundOf = 8;
    bool withSteps = true;
    bool seldomFound = false;
    uint32_t foundInARow = 0; // single finds since the last new string
    // The pair step before this one, when it was found: two of them in a
    // row are kept as one step of four.
    bool lastPairFound = false;
    uint32_t lastPairPrefix = 0, lastPairPixels = 0;
    uint32_t column = 1;
    for (uint32_t rowsDone = 0;;) {
        const uint32_t codesBefore = codesMade + static_cast<uint32_t>(listed - list);
        if (seldomFound) {
            // The place of the lookup after the next one, if both miss.
            for (; column + 2 < width; ++column) {
                dictionary.Prefetch(pixels[column + 1], pixels[column + 2]);
                stepOften(pixels[column]);
            }
            for (; column < width; ++column) stepOften(pixels[column]);
            foundInARow = 0;
            lastPairFound = false;
        } else if (!withSteps) {
            // After a miss the prefix is this pixel: the place of the next
            // lookup is known now.
            for (; column + 1 < width; ++column) {
                dictionary.Prefetch(pixels[column], pixels[column + 1]);
                step(pixels[column]);
            }
            if (column < width) step(pixels[column++]);
            foundInARow = 0;
            lastPairFound = false;
        }
        while (column < width) {
            if (foundInARow < stepsAfter) {
                const uint32_t found = stepOften(pixels[column++]);
                foundInARow = found != 0 ? foundInARow + 1 : 0;
                continue;
            }
            if (column + 3 < width) {
                uint32_t four;
                std::memcpy(&four, pixels + column, 4);
                if (const uint32_t code = steps.FindQuad(prefix, four)) {
                    prefix = code;
                    column += 4;
                    lastPairFound = false;
                    continue;
                }
            }
            if (column + 1 < width) {
                const uint32_t first = pixels[column], second = pixels[column + 1];
                const uint32_t two = first | second << 8;
                if (const uint32_t code = steps.FindPair(prefix, first, second)) {
                    if (lastPairFound)
                        steps.KeepQuad(lastPairPrefix, lastPairPixels | two << 16, code);
                    lastPairFound = true;
                    lastPairPrefix = prefix;
                    lastPairPixels = two;
                    prefix = code;
                    column += 2;
                    continue;
                }
                // Two single steps, kept as a pair when both find their
                // strings (but not "0 0", which may be lost).
                lastPairFound = false;
                const uint32_t start = prefix;
                const uint32_t once = stepOften(first);
                if (once == 0) {
                    foundInARow = 0;
                    ++column;
                    continue;
                }
                const uint32_t twice = stepOften(second);
                column += 2;
                if (twice == 0) {
                    foundInARow = 0;
                    continue;
                }
                if ((first | start) != 0) steps.KeepPair(start, first, second, twice);
                continue;
            }
            lastPairFound = false;
            const uint32_t found = stepOften(pixels[column++]);
            if (found == 0) foundInARow = 0;
        }
        // A row is complete: the next pixel starts a new one, after a
        // progress report. The last row's completion is not reported.
        if (++rowsDone == height) break;
        const uint32_t codes = codesMade + static_cast<uint32_t>(listed - list) - codesBefore;
        withSteps = codes * kLongString < width;
        seldomFound = codes * kSeldomFoundOf > width * (kSeldomFoundOf - 1);
        if (!ReportRowEncoded(gifWrite, progressTotal, quiet)) return 0;
        pixels = EncoderRowPixels(gifWrite, order.Next(height));
        column = 0;
    }
    writer.Write(list, static_cast<uint32_t>(listed - list));
    writer.Finish(prefix);
    return 1;
}

#endif
