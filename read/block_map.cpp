// The blocks of a GIF file as spans of its bytes, walked as the module's
// other walks walk them (NextImageOrTrailerVisiting): the edits copy what
// they keep from these spans.
#include "block_map.h"
#include "block_walk.h"
#include "gif_format.h"
#include "read.h"
#include "read_context.h"

#include <cstring>

namespace {

GifBlockKind KindOf(GifReadContext &gifRead, uint8_t label) {
    if (label == 0xF9) return GifBlockKind::Control;
    if (label == 0xFE) return GifBlockKind::Comment;
    const uint8_t *at = gifRead.cursor;
    if (label == 0xFF && BytesLeft(gifRead) > 11 && at[0] == 11 &&
        (std::memcmp(at + 1, "NETSCAPE2.0", 11) == 0 ||
         std::memcmp(at + 1, "ANIMEXTS1.0", 11) == 0))
        return GifBlockKind::Looping;
    return GifBlockKind::Extension;
}

// Whether the decoder reads the extension of `label` as sub-blocks.
bool KnownLabel(uint8_t label) {
    return label == 0x01 || label == 0xF9 || label == 0xFE || label == 0xFF;
}

// The cursor past the image descriptor at it, its local table and its
// image data: false when the file ends first.
bool PassImage(GifReadContext &gifRead) {
    if (BytesLeft(gifRead) < kImageDescriptorBytes) return false;
    const uint8_t packed = gifRead.cursor[8];
    gifRead.cursor += kImageDescriptorBytes;
    if (packed & kColorTableFlag) {
        const uint32_t tableBytes = 3u << TableBitsOf(packed);
        if (BytesLeft(gifRead) < tableBytes) return false;
        gifRead.cursor += tableBytes;
    }
    return PassImageData(gifRead);
}

int32_t Map(GifReadContext &gifRead, GifBlockMap &map) {
    uint16_t formatCode = 0;
    if (BytesLeft(gifRead) < kSignatureBytes + kScreenDescriptorBytes ||
        !CheckSignature(gifRead.cursor, formatCode))
        return GifWalkNotGif;
    const uint8_t screenPacked = gifRead.cursor[kSignatureBytes + 4];
    const uint32_t globalBytes =
        (screenPacked & kColorTableFlag) ? 3u << TableBitsOf(screenPacked) : 0;
    gifRead.cursor += kSignatureBytes + kScreenDescriptorBytes;
    if (BytesLeft(gifRead) < globalBytes) return GifWalkNoTrailer;
    gifRead.cursor += globalBytes;
    map.headBytes = uint32_t(gifRead.cursor - gifRead.fileStart);

    const auto offset = [&](const uint8_t *at) { return uint32_t(at - gifRead.fileStart); };
    uint32_t blockStart = map.headBytes;
    bool noMemory = false;
    const auto record = [&](const uint8_t *introducer, GifBlockKind kind) {
        const uint32_t end = offset(gifRead.cursor);
        noMemory |= !map.blocks.Push({blockStart, end - blockStart, offset(introducer), kind});
        blockStart = end;
    };
    for (;;) {
        bool cut = false;
        const int32_t introducer = NextImageOrTrailerVisiting(gifRead, [&](uint8_t label) {
            // An unknown label's bytes are introducers to the decoder: they
            // go with the block that follows them, as bytes between blocks.
            if (!KnownLabel(label)) return ExtensionRead::PassOver;
            const uint8_t *at = gifRead.cursor - 2;
            const GifBlockKind kind = KindOf(gifRead, label);
            // The decoder reads the first block of a plain text, graphic
            // control or application extension as its header, of 0 bytes
            // as well: sub-blocks follow it even then.
            const uint8_t *from = gifRead.cursor;
            if (label != 0xFE && BytesLeft(gifRead) > 0 && *from == 0) ++from;
            const uint8_t *terminator =
                ForEachSubBlock(gifRead, from, [](const uint8_t *, uint32_t) {});
            if (terminator == nullptr) {
                cut = true;
                return ExtensionRead::EndWalk;
            }
            gifRead.cursor = terminator + 1;
            record(at, kind);
            return noMemory ? ExtensionRead::EndWalk : ExtensionRead::Read;
        });
        if (noMemory) return GifWalkUnreadable;
        if (introducer < 0 || cut) return GifWalkNoTrailer;
        if (introducer == kTrailer) {
            map.trailerAt = offset(gifRead.cursor - 1);
            return GifWalkComplete;
        }
        const uint8_t *at = gifRead.cursor - 1;
        if (!PassImage(gifRead)) return GifWalkCutShort;
        record(at, GifBlockKind::Image);
        if (noMemory) return GifWalkUnreadable;
        ++map.images;
    }
}

} // namespace

int32_t MapGifBlocks(GifReadContext &gifRead, const uint8_t *bytes, size_t length,
                     GifBlockMap &map) {
    map.blocks.Clear();
    map.headBytes = map.trailerAt = map.images = 0;
    if (length > UINT32_MAX - kFileBlockSlack) return GifWalkUnreadable;
    ClearReadHandles(gifRead);
    gifRead.fileStart = gifRead.cursor = bytes;
    gifRead.dataEnd = bytes + length;
    gifRead.bytesBorrowed = true;
    int32_t end = GifWalkUnreadable;
    if (!RunReadStep(gifRead, [&] { end = Map(gifRead, map); })) end = GifWalkUnreadable;
    ReleaseReadBuffers(gifRead);
    gifRead.bytesBorrowed = false;
    return end;
}
