/*
 * Decodes GIF image data, from the minimum code size byte on, into bottom-up DIB rows, written
 * plainly so that other code can be checked against it. Bytes pass from the Reader through
 * sub-blocks to codes, and each code's string goes pixel by pixel into a row that is placed when
 * full. The result is 1 when an end code or terminator is reached, and 0 for bad data or a cancel,
 * with the rows placed so far kept.
 */
#include "reference_decoder.h"
#include "qv3com.h"

#include "gif_format.h"

namespace {

struct Reader {
    const Bytes &data;
    size_t at = 0;
    int Next() {
        if (at < data.size()) return data[at++];
        // One zero is supplied past the end, so data that lacks only its terminator still ends
        // normally.
        if (at == data.size()) {
            ++at;
            return 0;
        }
        return -1;
    }
};

} // namespace

ReferenceResult ReferenceDecode(const Bytes &data, uint16_t width, uint16_t height, int bitCount,
                                bool interlaced, int cancelAt) {
    ReferenceResult out{0, {}, {}};
    const uint32_t stride = static_cast<uint32_t>(DibRowBytes(bitCount, width));
    out.pixels.assign(size_t(stride) * height, 0);
    Reader reader{data};
    int m = reader.Next();
    if (m < 2 || m > 9) return out;
    int clear = 1 << m, end = clear + 1, firstCode = clear + 2, nextCode = firstCode;
    int codeWidth = m + 1, codeLimit = 1 << codeWidth;
    int blockLeft = 0, bitsLeft = 0;
    uint8_t current = 0;
    Bytes block;
    size_t blockAt = 0;
    std::vector<uint16_t> prefix(4096, 0);
    Bytes suffix(4096, 0), stack;
    Bytes row;
    uint32_t rowCursor = 0, pass = 0;
    uint16_t rowsEmitted = 0, rowsReported = 0;

    auto placeRow = [&](const Bytes &pixels) {
        // Rows beyond the image are dropped but still counted in `rowsEmitted`.
        if (rowCursor < height) {
            uint8_t *dst = out.pixels.data() + size_t(height - 1 - rowCursor) * stride;
            size_t count = pixels.size();
            if (bitCount == 1) {
                // |= only sets bits, so the bytes this row covers are cleared first.
                for (size_t i = 0; i < (count + 7) / 8; ++i) dst[i] = 0;
                for (size_t i = 0; i < count; ++i) dst[i / 8] |= (pixels[i] & 1) << (7 - i % 8);
            } else if (bitCount == 4) {
                for (size_t i = 0; i < (count + 1) / 2; ++i) dst[i] = 0;
                for (size_t i = 0; i < count; ++i)
                    dst[i / 2] |= (pixels[i] & 15) << (i % 2 ? 0 : 4);
            } else {
                for (size_t i = 0; i < count; ++i) dst[i] = pixels[i];
            }
        }
        if (!interlaced) {
            ++rowCursor;
        } else {
            rowCursor += kInterlacePassStep[pass];
            if (rowCursor >= height) {
                // Small images have passes without rows: with the standard starts 0, 4, 2, 1 and a
                // height of 2, the cursor goes from row 0 straight to row 1.
                do {
                    if (pass < 4) ++pass;
                    rowCursor = kInterlacePassStart[pass];
                } while (pass <= 3 && rowCursor >= height);
            }
        }
        ++rowsEmitted;
    };
    auto emit = [&](uint8_t pixel) {
        // A row of width 0 would never count as full and would grow without end.
        if (width == 0) return;
        row.push_back(pixel);
        if (row.size() == width) {
            placeRow(row);
            row.clear();
        }
    };
    // 1: a byte in `current`; 0: terminator; -1: end of the data.
    auto takeByte = [&]() -> int {
        if (blockLeft == 0) {
            int n = reader.Next();
            if (n < 0) return -1;
            if (n == 0) {
                // -1 marks the terminator as seen, and readCode then gives `end` without reading
                // further.
                blockLeft = -1;
                return 0;
            }
            block.clear();
            for (int i = 0; i < n; ++i) {
                int b = reader.Next();
                if (b < 0) return -1;
                block.push_back(uint8_t(b));
            }
            blockAt = 0;
            blockLeft = n;
        }
        current = block[blockAt++];
        --blockLeft;
        return 1;
    };
    auto readCode = [&]() -> int {
        if (blockLeft == -1) return end;
        if (bitsLeft == 0) {
            int t = takeByte();
            if (t <= 0) return t == 0 ? end : -1;
            bitsLeft = 8;
        }
        // Codes fill bytes from the low bit up, so the unread bits are the high ones. A 9-bit code
        // starting on a fresh byte takes two bytes and leaves bitsLeft at 7.
        uint32_t value = current >> (8 - bitsLeft);
        int have = bitsLeft;
        while (have < codeWidth) {
            int t = takeByte();
            if (t <= 0) return t == 0 ? end : -1;
            value |= uint32_t(current) << have;
            have += 8;
        }
        bitsLeft = have - codeWidth;
        return int(value & ((1u << codeWidth) - 1));
    };

    bool awaiting = true;
    int prevCode = 0;
    uint8_t prevFirst = 0;
    for (;;) {
        int code = readCode();
        if (code == end) break;
        // Runs before the test for exhausted data, so rows finished by the previous code are still
        // reported. A code that finishes several rows makes one report, and rows finished just
        // before the end code make none.
        if (rowsEmitted != rowsReported) {
            rowsReported = rowsEmitted;
            out.reports.emplace_back(rowsEmitted + 1u, height);
            if (cancelAt != 0 && int(out.reports.size()) == cancelAt) return out;
        }
        if (code < 0) return out;
        if (code == clear) {
            nextCode = firstCode;
            codeWidth = m + 1;
            codeLimit = 1 << codeWidth;
            awaiting = true;
            continue;
        }
        if (awaiting) {
            // Only literals are known right after a clear, so anything higher is read as 0.
            if (code >= nextCode) code = 0;
            emit(uint8_t(code));
            prevCode = code;
            prevFirst = uint8_t(code);
            awaiting = false;
            continue;
        }
        stack.clear();
        int c = code;
        // A code not yet in the table stands for the previous string plus its own first pixel.
        // That pixel is pushed first because the stack is emitted in reverse.
        if (code >= nextCode) {
            stack.push_back(prevFirst);
            c = prevCode;
        }
        while (c >= firstCode) {
            // A damaged stream can make an entry its own prefix: with m = 2, code 7 read while
            // nextCode is 6 becomes prevCode, and the next code then stores 7 as the prefix of
            // entry 7.
            if (stack.size() >= 4096) return out; // a chain too long for the stack: damaged
            stack.push_back(suffix[c]);
            c = prefix[c];
        }
        if (stack.size() >= 4096) return out;
        uint8_t first = uint8_t(c);
        stack.push_back(first);
        // Fails only at 4096 entries; the table then stays as it is until a clear code.
        if (nextCode < codeLimit) {
            suffix[nextCode] = first;
            prefix[nextCode] = uint16_t(prevCode);
            ++nextCode;
            prevCode = code;
            prevFirst = first;
            if (nextCode >= codeLimit && codeWidth < 12) {
                codeLimit *= 2;
                ++codeWidth;
            }
        }
        while (!stack.empty()) {
            emit(stack.back());
            stack.pop_back();
        }
    }
    // An unfinished last row is placed as far as it goes; its remaining pixels keep the zeros set
    // at the start.
    if (!row.empty()) placeRow(row);
    out.result = 1;
    return out;
}
