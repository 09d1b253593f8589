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

    // The decoder's fast form of the dictionary, beside prefixTable and
    // suffixTable: each entry's length - 1, first pixel and its pixels in
    // chunks of 8 (the last, partial chunk here; the earlier ones through
    // chunkPrefix). An entry whose prefix chain runs through a code that was
    // not defined when the entry was made (damaged data) is marked
    // kWildEntry and is expanded through prefixTable and suffixTable alone.
    uint16_t lengthMinus1[kMaxCodes];
    uint16_t chunkPrefix[kMaxCodes];
    uint8_t firstPixel[kMaxCodes];
    uint64_t tailChunk[kMaxCodes];
    uint8_t stringScratch[kMaxCodes + 16]; // a string that crosses a row end
};

constexpr uint16_t kWildEntry = 0xFFFF;

extern GifReadContext gifRead;

#endif
