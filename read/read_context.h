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

    // Row placement.
    uint16_t rowCursor;
    uint16_t rowsEmitted;
    int32_t interlacePass;
};

extern GifReadContext gifRead;

#endif
