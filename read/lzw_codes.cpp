// The code reader's and the dictionary's steps that are not on the hot path.
#include "lzw_codes.h"

SubBlock NextSubBlock(GifReadContext &gifRead) {
    const int32_t length = ReadStreamByte(gifRead);
    if (length <= 0) return {nullptr, length};
    // The reader still delivers the bytes up to dataEnd and its one 0.
    if (gifRead.dataEnd + 1 - gifRead.cursor < length) {
        gifRead.cursor = gifRead.dataEnd + 1;
        return {nullptr, -1};
    }
    SubBlock block = {gifRead.cursor, length};
    if (gifRead.dataEnd - gifRead.cursor < length) {
        // It ends with that 0, which borrowed bytes do not have: a copy of
        // it with the 0.
        const auto bytes = static_cast<size_t>(length - 1);
        std::memcpy(gifRead.lastSubBlock, gifRead.cursor, bytes);
        gifRead.lastSubBlock[bytes] = 0;
        block.bytes = gifRead.lastSubBlock;
    }
    gifRead.cursor += length;
    return block;
}

void StartDictionary(GifReadContext &gifRead, uint32_t clearCode) {
    const uint32_t dirty = gifRead.dictionaryTouched ? gifRead.dictionaryTouched : kMaxCodes + 2;
    // A decode writes entries from the first code after the end code on:
    // the roots that the last start made for this clear code are still
    // there, unless that decode never ended (a fault).
    const uint32_t from =
        gifRead.dictionaryTouched != 0 && gifRead.rootsClearCode == clearCode ? clearCode : 0;
    gifRead.dictionaryTouched = 0;
    gifRead.rootsClearCode = clearCode;
    if (dirty > from) {
        std::memset(gifRead.linkPrefix + from, 0, (dirty - from) * sizeof gifRead.linkPrefix[0]);
        std::memset(gifRead.linkSuffix + from, 0, (dirty - from) * sizeof gifRead.linkSuffix[0]);
    }
    for (uint32_t root = from; root < clearCode; ++root) {
        gifRead.lengthMinus1[root] = 0;
        gifRead.tailChunk[root] = root & 0xFF;
    }
    gifRead.lengthMinus1[clearCode] = kControlEntry;
    gifRead.lengthMinus1[clearCode + 1] = kControlEntry;
    const uint32_t undefinedEnd = dirty < kMaxCodes ? dirty : kMaxCodes;
    for (uint32_t code = clearCode + 2; code < undefinedEnd; ++code)
        gifRead.lengthMinus1[code] = kUndefinedEntry;
    gifRead.lengthMinus1[kEndOfData] = kControlEntry;
    gifRead.dictionaryHighWater = clearCode + 2;
}

uint32_t ChainLength(GifReadContext &gifRead, uint32_t entry, uint32_t depth, uint32_t firstCode,
                     uint8_t &first) {
    while (entry >= firstCode) {
        if (depth >= kMaxCodes) return 0;
        ++depth;
        entry = gifRead.linkPrefix[entry];
    }
    if (depth >= kMaxCodes) return 0;
    first = static_cast<uint8_t>(entry);
    return depth + 1;
}
