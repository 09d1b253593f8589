// The encoder's loop for pixels that are all below 64 (a 4-bit DIB, or an
// 8-bit one that holds no others): the dictionary is a table indexed by
// code and pixel (DirectDictionary in lzw_dictionary.h), the stream the
// same bit for bit.
#include "encoder_loop.h"

// Whether every pixel is below 64: always in a 4-bit DIB, and in an 8-bit
// one whose rows say so (most images tell at their first row that they
// are not). The table's columns are 16, 32 or 64, as few as the pixels
// need: fewer to empty at each clear, and fewer to hold in the cache.
bool PixelsBelowSixtyFour(GifWriteContext &gifWrite) {
    const uint16_t bits = gifWrite.dibHeader.biBitCount;
    gifWrite.directColumns = 16;
    if (bits != 8) return bits == 4;
    const uint32_t width = gifWrite.imageWidth;
    uint8_t seen = 0;
    for (uint32_t row = 0; row < gifWrite.imageHeight; ++row) {
        const uint8_t *line = SourceDibRow(gifWrite, row);
        for (uint32_t column = 0; column < width; ++column) seen |= line[column];
        if (seen >= 64) return false;
    }
    gifWrite.directColumns = seen >= 32 ? 64 : seen >= 16 ? 32 : 16;
    return true;
}

int32_t EncodeWithDirectDictionary(GifWriteContext &gifWrite, int32_t interlaced,
                                   int32_t progressTotal, int32_t quiet) {
    return EncodePixels<DirectDictionary>(gifWrite, interlaced, progressTotal, quiet);
}
