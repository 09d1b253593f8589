/*
 * Encodes palette indices as GIF LZW sub-blocks, one pixel at a time, and checks whether given
 * sub-blocks come out the same when decoded and encoded again. In ReferenceEncode, nextPixel feeds
 * the loop, which extends the current string while the dictionary knows it; otherwise output packs
 * the code into bits, put gathers whole bytes and flush turns them into a sub-block. These lambdas
 * share the code width, the next code and the bit accumulator, so the order of their calls decides
 * the bytes written.
 */
#include "reference_encoder.h"

#include "dib_view.h"
#include "gif_format.h"
#include "reference_decoder.h"

#include <algorithm>
#include <map>

ReferenceStream ReferenceEncode(const Bytes &pixels, int width, int height, int bitCount,
                                bool interlaced, uint32_t firstStep, uint32_t total,
                                bool plainDictionary) {
    ReferenceStream out;
    const int initCodeWidth = (bitCount <= 1 ? 2 : bitCount) + 1;
    int codeWidth = initCodeWidth;
    uint32_t maxCode = (1u << codeWidth) - 1;
    const uint32_t clearCode = 1u << (initCodeWidth - 1), endCode = clearCode + 1;
    uint32_t nextCode = clearCode + 2;
    bool clearPending = false;
    uint32_t accumulator = 0;
    int bitCount2 = 0;
    Bytes packet;
    std::vector<int32_t> keys(5003, -1);
    std::vector<uint16_t> codes(5003, 0);
    std::map<int32_t, uint32_t> plain;
    int32_t pixelsLeft = width * height;
    int column = 0, row = 0, pass = 0;
    uint16_t rowsDone = 0, rowsSeen = 0;
    uint32_t step = firstStep;

    auto flush = [&] {
        if (packet.empty()) return;
        out.subBlocks.push_back(static_cast<uint8_t>(packet.size()));
        out.subBlocks.insert(out.subBlocks.end(), packet.begin(), packet.end());
        packet.clear();
    };
    auto put = [&](uint32_t b) {
        packet.push_back(static_cast<uint8_t>(b));
        if (packet.size() >= 254) flush();
    };
    auto output = [&](uint32_t code) {
        // Fewer than 8 bits are left from the last code, and the new code goes in above them.
        accumulator &= (1u << bitCount2) - 1;
        accumulator = bitCount2 > 0 ? accumulator | (code << bitCount2) : code;
        bitCount2 += codeWidth;
        while (bitCount2 >= 8) {
            put(accumulator & 0xFF);
            accumulator >>= 8;
            bitCount2 -= 8;
        }
        // The width changes only after a code is written: with 3-bit codes, the code written when
        // nextCode has reached 8 still takes 3 bits and the one after it 4.
        if (nextCode > maxCode || clearPending) {
            if (clearPending) {
                codeWidth = initCodeWidth;
                maxCode = (1u << codeWidth) - 1;
                clearPending = false;
            } else {
                ++codeWidth;
                // nextCode stops at 4096, so this limit keeps the width from growing past 12 bits.
                maxCode = codeWidth == 12 ? 4096 : (1u << codeWidth) - 1;
            }
        }
        if (code == endCode) {
            while (bitCount2 > 0) {
                put(accumulator & 0xFF);
                accumulator >>= 8;
                bitCount2 -= 8;
            }
            flush();
        }
    };
    auto nextPixel = [&]() -> uint32_t {
        --pixelsLeft;
        const uint32_t p = pixels[size_t(row) * width + column];
        if (++column == width) {
            ++rowsDone;
            column = 0;
            if (!interlaced) {
                ++row;
            } else {
                row += kInterlacePassStep[pass];
                // Passes that start below the image are skipped: at height 3, row 0 is followed by
                // row 2, then row 1.
                if (pass < 3 && row >= height) {
                    do {
                        ++pass;
                        row = kInterlacePassStart[pass];
                    } while (pass < 3 && row >= height);
                }
            }
        }
        return p;
    };

    uint32_t prefix = nextPixel();
    output(clearCode);
    while (pixelsLeft > 0) {
        // A finished row is reported when another pixel follows, so the last row gets no report: 5
        // rows give 4.
        if (rowsDone != rowsSeen) {
            rowsSeen = rowsDone;
            out.reports.emplace_back(++step, total);
        }
        const uint32_t pixel = nextPixel();
        // The prefix is below 4096, so its 12 bits and the pixel above them make a key unique to
        // the string.
        const int32_t key = static_cast<int32_t>((pixel << 12) + prefix);
        if (plainDictionary) {
            auto found = plain.find(key);
            if (found != plain.end()) {
                prefix = found->second;
                continue;
            }
            output(prefix);
            prefix = pixel;
            if (nextCode < 4096) {
                plain[key] = nextCode++;
            } else {
                plain.clear();
                // Set before the clear code goes out, so that code still has the full width and
                // the next one the initial width.
                clearPending = true;
                nextCode = clearCode + 2;
                output(clearCode);
            }
            continue;
        }
        int32_t slot = static_cast<int32_t>((pixel << 4) ^ prefix);
        if (keys[slot] == key) {
            prefix = codes[slot];
            continue;
        }
        if (keys[slot] >= 0) {
            // From slot 100 the probe is 4903, which leads to 200, 300 and so on. 5003 is prime
            // and at most 4090 strings are held, so a free slot is found.
            const int32_t probe = slot == 0 ? 1 : 5003 - slot;
            bool found = false;
            for (;;) {
                slot -= probe;
                if (slot < 0) slot += 5003;
                if (keys[slot] == key) {
                    found = true;
                    break;
                }
                // Key 0 counts as free here, though not at the first slot.
                if (keys[slot] <= 0) break;
            }
            if (found) {
                prefix = codes[slot];
                continue;
            }
        }
        output(prefix);
        prefix = pixel;
        if (nextCode < 4096) {
            codes[slot] = static_cast<uint16_t>(nextCode++);
            keys[slot] = key;
        } else {
            std::fill(keys.begin(), keys.end(), -1);
            clearPending = true;
            nextCode = clearCode + 2;
            output(clearCode);
        }
    }
    output(prefix);
    output(endCode);
    return out;
}

bool ReferenceWritesAgain(const Bytes &subBlocks, int width, int height, int bitCount,
                          bool interlaced) {
    // The encoder takes a first pixel before it looks at the count.
    if (width == 0 || height == 0) return false;
    // The minimum code size byte, the sub-blocks and their terminator.
    Bytes data(subBlocks.size() + 2, 0);
    data[0] = MinCodeSizeFor(uint32_t(bitCount));
    std::copy(subBlocks.begin(), subBlocks.end(), data.begin() + 1);
    const ReferenceResult decoded =
        ReferenceDecode(data, uint16_t(width), uint16_t(height), bitCount, interlaced);
    if (decoded.result != 1) return false;
    const Bytes pixels = RowIndices(decoded.pixels.data(), width, height, bitCount);
    return ReferenceEncode(pixels, width, height, bitCount, interlaced, 0, uint32_t(height))
               .subBlocks == subBlocks;
}
