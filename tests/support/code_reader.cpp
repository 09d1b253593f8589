/*
 * Turns GIF image data back into values that can be compared. The sub-blocks are found by walking
 * the file's headers and are either joined or rebuilt with their length bytes. Joined bytes can be
 * split into codes by keeping a decoder's count of dictionary entries, without building the
 * dictionary.
 */
#include "code_reader.h"

std::vector<ReadCodeEntry> ReadCodes(const Bytes &data, int minCodeSize) {
    std::vector<ReadCodeEntry> codes;
    const uint32_t clear = 1u << minCodeSize;
    int width = minCodeSize + 1;
    uint32_t next = clear + 2;
    bool first = true;
    uint64_t bits = 0;
    int count = 0;
    size_t at = 0;
    for (;;) {
        while (count < width && at < data.size()) {
            bits |= uint64_t(data[at++]) << count;
            count += 8;
        }
        // Fewer bits than a code are dropped, so data without an end code just stops here.
        if (count < width) break;
        const uint32_t code = bits & ((1u << width) - 1);
        bits >>= width;
        count -= width;
        codes.push_back({code, width});
        if (code == clear + 1) break;
        if (code == clear) {
            width = minCodeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        // The first code after a clear has no predecessor and makes no entry, so `next` must stay.
        if (first) {
            first = false;
            continue;
        }
        if (next < 4096) {
            ++next;
            // With minCodeSize 2, `next` starts at 6 and the third code after a clear brings it to
            // 8, so the fourth is read with 4 bits.
            if (next == (1u << width) && width < 12) ++width;
        }
    }
    return codes;
}

std::pair<std::vector<int>, Bytes> FirstImageData(const Bytes &gif) {
    size_t at = 13;
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    while (at < gif.size() && gif[at] != 0x2C) {
        // extensions: introducer, label, sub-blocks
        at += 2;
        while (gif[at] != 0) at += gif[at] + 1;
        ++at;
    }
    const uint8_t packed = gif[at + 9];
    at += 10;
    if (packed & 0x80) at += 3u << ((packed & 7) + 1);
    ++at; // minimum code size
    std::pair<std::vector<int>, Bytes> result;
    while (at < gif.size() && gif[at] != 0) {
        const int n = gif[at];
        result.first.push_back(n);
        result.second.insert(result.second.end(), gif.begin() + at + 1, gif.begin() + at + 1 + n);
        at += n + 1;
    }
    return result;
}

Bytes FirstImageSubBlocks(const Bytes &gif) {
    auto [sizes, data] = FirstImageData(gif);
    Bytes blocks;
    // `at` has to move by sizes[i] before `i` does.
    for (size_t i = 0, at = 0; i < sizes.size(); at += sizes[i], ++i) {
        blocks.push_back(uint8_t(sizes[i]));
        blocks.insert(blocks.end(), data.begin() + at, data.begin() + at + sizes[i]);
    }
    return blocks;
}
