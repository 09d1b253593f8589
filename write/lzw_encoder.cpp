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
// step_caches.h, the packing of codes into sub-blocks in code_writer.h,
// the loop over the pixels, which lists the codes, in encoder_loop.h. The
// state of one image lives in locals of the loop, so that it stays in registers;
// the pixels are read a row at a time straight from the DIB (1- and 4-bit
// rows are unpacked into the context's rowPixels first).

#include "encoder_loop.h"
#include "gif_format.h"
#include "write.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The eight pixels of a byte of a 1-bit row, the top bit first, as the
// bytes of one number (the first pixel lowest).
constexpr auto kEightPixelsOf = [] {
    std::array<uint64_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte)
        for (uint32_t bit = 0; bit < 8; ++bit)
            table[byte] |= uint64_t{(byte >> (7 - bit)) & 1} << (8 * bit);
    return table;
}();

} // namespace

const uint8_t *EncoderRowPixels(GifWriteContext &gifWrite, uint32_t row) {
    const uint8_t *line = SourceDibRow(gifWrite, row);
    const uint32_t width = gifWrite.imageWidth;
    uint8_t *const out = gifWrite.rowPixels;
    switch (gifWrite.dibHeader.biBitCount) {
    case 1:
        // A byte at a time: its eight pixels from a table.
        for (uint32_t column = 0; column < width; column += 8)
            std::memcpy(out + column, &kEightPixelsOf[line[column / 8]], 8);
        return out;
    case 4: {
        // Sixteen bytes at a time where the processor has the registers:
        // each byte's high nibble, then its low one, interleaved.
        uint32_t column = 0;
#if defined(__SSE2__)
        const __m128i nibble = _mm_set1_epi8(0x0F);
        for (; column + 32 <= width; column += 32) {
            const __m128i packed =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + column / 2));
            const __m128i low = _mm_and_si128(packed, nibble);
            const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), nibble);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + column),
                             _mm_unpacklo_epi8(high, low));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + column + 16),
                             _mm_unpackhi_epi8(high, low));
        }
#endif
        // Then a byte at a time.
        for (; column < width; column += 2) {
            const uint8_t pair = line[column / 2];
            out[column] = pair >> 4;
            out[column + 1] = pair & 0x0F;
        }
        return out;
    }
    default:
        return line;
    }
}

void StartEpoch(GifWriteContext &gifWrite) {
    if (++gifWrite.pairEpoch > kMaxEpoch) {
        std::memset(gifWrite.pairSteps, 0, sizeof gifWrite.pairSteps);
        gifWrite.pairEpoch = 1;
    }
    // Quads keep only the epoch's low byte.
    if (gifWrite.pairEpoch % 256 <= 1)
        std::memset(gifWrite.quadSteps, 0, sizeof gifWrite.quadSteps);
}

// On a boundary of 64 bytes: where its loop falls otherwise moves with the
// code before it, and noise took 5 % longer for a change that added a call.
QV3_ALIGNED_64 int32_t EncodeImageData(GifWriteContext &gifWrite, int32_t interlaced,
                                       int32_t progressTotal, int32_t quiet) {
    bool twoValued = false;
    const int32_t twoValuedResult =
        EncodeIfTwoValued(gifWrite, interlaced, progressTotal, quiet, twoValued);
    if (twoValued) return twoValuedResult;
    if (PixelsBelowSixtyFour(gifWrite))
        return EncodeWithDirectDictionary(gifWrite, interlaced, progressTotal, quiet);
    return EncodePixels<LzwDictionary>(gifWrite, interlaced, progressTotal, quiet);
}
