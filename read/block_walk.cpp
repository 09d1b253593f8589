// The walk over a file's blocks (see block_walk.h): passing over
// sub-blocks and extensions, the image descriptor with its color table, and
// the frame as the frame run shows it.
#include "block_walk.h"

#include "walk_memory.h"

#include <cstring>

void SkipSubBlocks(GifReadContext &gifRead) {
    // ReadStreamByte and AdvanceCursor in one loop over the block lengths:
    // the walk to a late frame passes over every sub-block before it.
    // Past the data's last byte there is the one 0, which ends the chain
    // at the limit: it is not read (borrowed bytes have none after them).
    const uint8_t *at = gifRead.cursor;
    const uint8_t *const limit = gifRead.dataEnd + 1;
    while (at < gifRead.dataEnd) {
        const uint32_t size = *at++;
        if (size == 0) {
            gifRead.cursor = at;
            return;
        }
        at = static_cast<uint32_t>(limit - at) > size ? at + size : limit;
    }
    gifRead.cursor = limit;
}

void SkipExtension(GifReadContext &gifRead, int32_t label) {
    switch (label & 0xFF) {
    case 0x01: // plain text
    case 0xF9: // graphic control
    case 0xFF: // application
    {
        int32_t size = ReadStreamByte(gifRead);
        for (int32_t i = 0; i < size; ++i) ReadStreamByte(gifRead);
        SkipSubBlocks(gifRead);
        return;
    }
    case 0xFE: // comment
        SkipSubBlocks(gifRead);
        return;
    default:
        // An unknown label has no known layout: the bytes after it are read
        // as introducers, one by one.
        return;
    }
}

int32_t NextImageOrTrailer(GifReadContext &gifRead) {
    return NextImageOrTrailerVisiting(gifRead, [](uint8_t) { return ExtensionRead::PassOver; });
}

int32_t ReadColorTable(GifReadContext &gifRead, RGBQUAD *table, uint32_t entries) {
    if (BytesLeft(gifRead) < 3 * entries) return 0;
    const uint8_t *file = gifRead.cursor;
    // An entry's red, green and blue with the byte after them, read as one
    // little-endian number, swapped and shifted: blue, green, red and 0, the
    // RGBQUAD's order. The last entry is read alone: the data may end with it.
    for (uint32_t i = 0; i + 1 < entries; ++i, file += 3) {
        uint32_t four;
        std::memcpy(&four, file, 4);
        const uint32_t quad = __builtin_bswap32(four) >> 8;
        std::memcpy(&table[i], &quad, 4);
    }
    if (entries > 0) {
        const RGBQUAD last = {file[2], file[1], file[0], 0};
        table[entries - 1] = last;
        file += 3;
    }
    gifRead.cursor = file;
    return 1;
}

WalkResult ReadImageDescriptor(GifReadContext &gifRead) {
    if (BytesLeft(gifRead) < kImageDescriptorBytes) {
        NoteFailure(gifRead, FailureCutShort, gifRead.frameNumber);
        return WalkFailed;
    }
    gifRead.imageWidth = ReadLittle16(gifRead.cursor + 4);
    gifRead.imageHeight = ReadLittle16(gifRead.cursor + 6);
    gifRead.imagePacked = gifRead.cursor[8];
    gifRead.cursor += kImageDescriptorBytes;
    if ((gifRead.imagePacked & kColorTableFlag) &&
        !ReadColorTable(gifRead, gifRead.localColors, 1u << TableBitsOf(gifRead.imagePacked))) {
        NoteFailure(gifRead, FailureCutShort, gifRead.frameNumber);
        return WalkFailed;
    }
    return WalkImage;
}

WalkResult WalkToImage(GifReadContext &gifRead) {
    const int32_t introducer = NextImageOrTrailer(gifRead);
    if (introducer < 0) {
        NoteFailure(gifRead, FailureNoTrailer);
        return WalkFailed;
    }
    if (introducer == kTrailer) return WalkTrailer;
    return ReadImageDescriptor(gifRead);
}

void SkipImageData(GifReadContext &gifRead, const uint8_t *imageData) {
    gifRead.cursor = imageData;
    AdvanceCursor(gifRead, 1);
    SkipSubBlocks(gifRead);
}

uint32_t SubBlockSpan(GifReadContext &gifRead, const uint8_t *at) {
    const uint8_t *end = ForEachSubBlock(gifRead, at, [](const uint8_t *, uint32_t) {});
    return end != nullptr ? static_cast<uint32_t>(end - at) : 0;
}

SequenceFrame FrameAtCursor(GifReadContext &gifRead) {
    // A remembered span ends at a terminator within the file; what lies
    // before it may differ from the walk's (a writer that moves no stamp),
    // and whoever reads the sub-blocks keeps within the span.
    uint32_t subBlockBytes = 0;
    if (!RememberedSubBlockBytes(gifRead, gifRead.cursor, subBlockBytes))
        subBlockBytes = SubBlockSpan(gifRead, gifRead.cursor + 1);
    return {gifRead.imageWidth,
            gifRead.imageHeight,
            LoadedBitCountOf(gifRead.screenPacked, gifRead.imagePacked),
            (gifRead.imagePacked & kInterlaceFlag) != 0,
            gifRead.cursor[0],
            gifRead.cursor + 1,
            subBlockBytes,
            static_cast<uint64_t>(gifRead.cursor + 1 - gifRead.fileStart)};
}
