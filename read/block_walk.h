// The one walk over a GIF file's blocks between the logical screen and the
// trailer, which the loader, the frame run, its peek and the file
// description share: extensions are passed over (or read by whoever asks),
// stray bytes between blocks are passed over, an image descriptor is read
// only when all of it lies within the file, and sub-blocks are measured only
// up to a terminator that lies within the file.
//
// The survey reads on past the file's end as the information walk always
// has: a descriptor, a color table or a sub-block that runs past it is read
// from the zero bytes after it (AdvanceCursor), and only then is the frame
// found cut short.
#ifndef QV3GIF_BLOCK_WALK_H
#define QV3GIF_BLOCK_WALK_H

#include "gif_format.h"
#include "read.h"
#include "read_context.h"

#include <cstdint>

// The bytes from the cursor to the end of the file.
inline uint32_t BytesLeft(GifReadContext &gifRead) {
    return gifRead.cursor < gifRead.dataEnd
               ? static_cast<uint32_t>(gifRead.dataEnd - gifRead.cursor)
               : 0;
}

// Each sub-block from `at` (a length byte) handed to take(bytes, size), up
// to the terminator: its address, or null when the file ends before it.
template <typename Take>
const uint8_t *ForEachSubBlock(GifReadContext &gifRead, const uint8_t *at, Take take) {
    while (at < gifRead.dataEnd) {
        const uint32_t size = *at;
        if (size == 0) return at;
        if (static_cast<uint32_t>(gifRead.dataEnd - at) <= size) return nullptr;
        take(at + 1, size);
        at += size + 1;
    }
    return nullptr;
}

// The cursor past the image data at it (the minimum code size byte, the
// sub-blocks, the terminator): false when the file ends first.
inline bool PassImageData(GifReadContext &gifRead) {
    if (BytesLeft(gifRead) < 1) return false;
    const uint8_t *terminator =
        ForEachSubBlock(gifRead, gifRead.cursor + 1, [](const uint8_t *, uint32_t) {});
    if (terminator == nullptr) return false;
    gifRead.cursor = terminator + 1;
    return true;
}

// What a reader of extensions did with one: left it to be passed over, read
// it (the cursor after its terminator), or ended the walk.
enum class ExtensionRead { PassOver, Read, EndWalk };

// NextImageOrTrailer, with each extension's label first offered to
// visit(label), the cursor after the label.
template <typename Visit> int32_t NextImageOrTrailerVisiting(GifReadContext &gifRead, Visit visit) {
    for (;;) {
        if (gifRead.cursor >= gifRead.dataEnd) return -1; // no introducer left
        const uint8_t introducer = *gifRead.cursor++;
        if (introducer == kTrailer || introducer == kImageIntroducer) return introducer;
        if (introducer == kExtensionIntroducer) {
            const uint8_t label = gifRead.cursor < gifRead.dataEnd ? *gifRead.cursor : 0;
            AdvanceCursor(gifRead, 1);
            const ExtensionRead read = visit(label);
            if (read == ExtensionRead::EndWalk) return -1;
            if (read == ExtensionRead::PassOver) SkipExtension(gifRead, label);
        }
        // Any other byte between blocks is passed over.
    }
}

enum WalkResult { WalkImage, WalkTrailer, WalkFailed };

// Converts `entries` file entries (red, green, blue) at the cursor into
// RGBQUADs and moves past them: 0 when the data ends inside the table.
int32_t ReadColorTable(GifReadContext &gifRead, RGBQUAD *table, uint32_t entries);

// Reads the image descriptor at the cursor with its local color table,
// leaving the cursor on the frame's minimum code size byte.
WalkResult ReadImageDescriptor(GifReadContext &gifRead);

// Walks to the next image descriptor and reads it.
WalkResult WalkToImage(GifReadContext &gifRead);

// Steps over the image data of the frame whose minimum code size byte is
// at `imageData`.
void SkipImageData(GifReadContext &gifRead, const uint8_t *imageData);

// The sub-blocks from `at` (just after a minimum code size byte) up to
// their terminator, or 0 bytes when the file ends before one.
uint32_t SubBlockSpan(GifReadContext &gifRead, const uint8_t *at);

// The frame just walked to as a caller of the frame run sees it; the
// cursor is at its minimum code size byte, within the file. Its
// sub-blocks are measured once: by the walk of this version of the file,
// where one was made.
SequenceFrame FrameAtCursor(GifReadContext &gifRead);

#endif
