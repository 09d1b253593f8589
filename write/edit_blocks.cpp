// The few blocks an edit writes itself; everything else it copies.
#include "edit_blocks.h"

#include "gif_format.h"

// Builds three kinds of GIF extension block, graphic control, looping and comment, as bytes at the
// end of the caller's array. The functions share no state and need no order of calls; each gives
// false when the array does not take its bytes. The first two fill a fixed block and append it at
// once, while a comment grows piece by piece and is cut off again on failure.
bool AppendGraphicControl(GrowingArray<uint8_t> &out, uint16_t delay, uint8_t disposal,
                          int32_t transparent, const uint8_t *original) {
    // Of the original's packed byte: the reserved bits and user input.
    const uint8_t kept = original != nullptr ? uint8_t(original[3] & 0xE2) : 0;
    // Disposal 2 with a transparent index and nothing kept gives 2 << 2 | 1 = 9; index 0 counts as
    // transparent, a negative one as none.
    const uint8_t packed = uint8_t(kept | (disposal & 7) << 2 | (transparent >= 0 ? 1 : 0));
    const uint8_t block[8] = {kExtensionIntroducer,
                              0xF9,
                              4,
                              packed,
                              uint8_t(delay & 0xFF),
                              uint8_t(delay >> 8),
                              uint8_t(transparent >= 0 ? transparent : 0),
                              0};
    return out.Append(block, sizeof block);
}

bool AppendLoopingExtension(GrowingArray<uint8_t> &out, uint16_t loopCount) {
    const uint8_t block[19] = {kExtensionIntroducer,
                               0xFF,
                               11,
                               'N',
                               'E',
                               'T',
                               'S',
                               'C',
                               'A',
                               'P',
                               'E',
                               '2',
                               '.',
                               '0',
                               3,
                               1,
                               uint8_t(loopCount & 0xFF),
                               uint8_t(loopCount >> 8),
                               0};
    return out.Append(block, sizeof block);
}

bool AppendComment(GrowingArray<uint8_t> &out, const uint8_t *text, size_t length) {
    const size_t before = out.size();
    const uint8_t start[2] = {kExtensionIntroducer, 0xFE};
    bool held = out.Append(start, 2);
    // A sub-block's size is one byte, so 600 bytes go out as 255, 255 and 90; an empty text adds
    // no sub-block, only the closing zero.
    for (size_t at = 0; held && at < length; at += 255) {
        const uint8_t size = uint8_t(length - at < 255 ? length - at : 255);
        held = out.Push(size) && out.Append(text + at, size);
    }
    if (held && out.Push(0)) return true;
    // Drops a partly written comment, so the array ends where it did before the call.
    out.Shorten(before);
    return false;
}
