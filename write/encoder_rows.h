// What the two encoders share of an image's rows: where a row of the DIB
// is, the order in which they take the rows (top to bottom, or the four
// interlace passes) and the report of a row done.
#ifndef QV3GIF_ENCODER_ROWS_H
#define QV3GIF_ENCODER_ROWS_H

#include "gif_format.h"
#include "write_context.h"

#include <cstddef>
#include <cstdint>

// The DIB's bytes of image row `row` (from the top; the DIB's rows are
// stored bottom row first).
inline const uint8_t *SourceDibRow(const GifWriteContext &gifWrite, uint32_t row) {
    return gifWrite.dibBits +
           static_cast<size_t>(gifWrite.dibHeader.biHeight - 1 - static_cast<int32_t>(row)) *
               static_cast<size_t>(gifWrite.rowStride);
}

// Rows in GIF order, where a pass without rows is skipped.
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

// A row encoded, reported as the next progress step; false when the host
// cancelled.
inline bool ReportRowEncoded(GifWriteContext &gifWrite, int32_t progressTotal, int32_t quiet) {
    ++gifWrite.progressStep;
    return ReportWriteStep(gifWrite, gifWrite.progressStep, static_cast<uint32_t>(progressTotal),
                           quiet);
}

#endif
