// The reader's module-level state: the loaded file, the six working tables,
// the frame being loaded and the LZW decoder's code state. Every read
// operation resets what it uses before use.
#ifndef QV3GIF_READ_CONTEXT_H
#define QV3GIF_READ_CONTEXT_H

#include "qv3kernel.h"

#include <cstdint>

constexpr uint32_t kFileBlockSlack = 10; // zero bytes after the file's last byte
constexpr uint32_t kReadPieceBytes = 32767;
constexpr int kMaxCodes = 4096;

// One dictionary entry. prefix and suffix are the entry as the format
// defines it (the code of its string without the last pixel, and that
// pixel). The rest is the form the decoder writes from: the length of the
// string - 1, its first pixel, and its pixels in chunks of 8 from the start
// of the string: the last, partial chunk in tailChunk (unused bytes 0), the
// earlier ones through chunkPrefix, the entry whose string ends where that
// chunk begins. An entry whose prefix chain runs through a code that was not
// defined when the entry was made (damaged data) has lengthMinus1
// kWildEntry and is expanded through prefix and suffix alone.
struct alignas(16) FastEntry {
    uint64_t tailChunk;
    uint16_t lengthMinus1;
    uint16_t chunkPrefix;
    uint16_t prefix;
    uint8_t suffix;
    uint8_t firstPixel;
};
static_assert(sizeof(FastEntry) == 16);

struct GifReadContext {
    // The loaded file: N bytes then kFileBlockSlack zero bytes, locked while
    // held. cursor never goes further than dataEnd + 1: every place past
    // dataEnd reads alike (the end of the data).
    HGLOBAL fileBlock;
    const uint8_t *cursor;
    const uint8_t *dataEnd;

    // The six working tables; each pointer is valid while its handle is not 0.
    HGLOBAL stringStackBlock;
    HGLOBAL suffixTableBlock;
    HGLOBAL prefixTableBlock;
    HGLOBAL blockBufferBlock;
    HGLOBAL globalColorsBlock;
    HGLOBAL localColorsBlock;
    uint8_t *stringStack;  // 4096 bytes
    uint8_t *suffixTable;  // 4096 entries
    uint16_t *prefixTable; // 4096 entries
    uint8_t *blockBuffer;  // 257 bytes
    RGBQUAD *globalColors; // 256 entries
    RGBQUAD *localColors;  // 256 entries

    // The frame being loaded.
    uint16_t imageWidth;
    uint16_t imageHeight;
    BITMAPINFOHEADER *dibHeader;
    uint8_t *dibBits;
    uint32_t rowStride;

    HGLOBAL dibBlock;       // the DIB being filled, 0 when none is held
    HGLOBAL rowBufferBlock; // the decoder's row buffer, 0 when none is held
    uint8_t *rowBuffer;

    // Row placement.
    uint32_t rowCursor;    // image row, from the top, of the next completed row
    uint16_t rowsEmitted;  // rows completed, those beyond the image included
    int32_t interlacePass; // 0 to 3, then 4 after the last pass

    // The decoder's dictionary (see FastEntry); it takes the place of
    // prefixTable and suffixTable, which stay allocated as the working
    // tables of a load.
    FastEntry fastEntries[kMaxCodes];
    uint8_t stringScratch[kMaxCodes + 16]; // a string that crosses a row end
};

constexpr uint16_t kWildEntry = 0xFFFF;
constexpr uint16_t kControlEntry = 0xFFFE; // the clear and end codes, which stand for no pixels

extern GifReadContext gifRead;

#endif
