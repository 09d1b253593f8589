// The description of a whole GIF file, block by block, for hosts: the
// screen, the looping count, the comments and each frame with its graphic
// control. Nothing is decoded.
#include "block_walk.h"
#include "gif_format.h"
#include "read.h"
#include "read_context.h"

#include <cstring>

namespace {

// What a walk found: the frames it described, where and how it ended.
struct Described {
    uint64_t frames = 0;
    int32_t end = GifWalkUnreadable;
    GifFileEnd trailer = {};
};

// Each sub-block of the extension whose label was just read, handed to
// `take`, without moving the cursor: the walk passes over the extension
// as every walk does.
template <typename Take> bool ReadExtension(GifReadContext &gifRead, Take take) {
    return ForEachSubBlock(gifRead, gifRead.cursor, take) != nullptr;
}

// The extension whose label was just read, as the walk passes over it:
// a graphic control goes into `frame`, the first looping count and each
// comment to the describer. No memory for a comment ends the walk.
ExtensionRead DescribeExtension(GifReadContext &gifRead, uint8_t label,
                                const GifFileDescriber &describer, GifFrameDescription &frame,
                                bool &loopSeen, Described &met) {
    // A file that ends at an introducer has no label to report. The
    // identifier is copied first: the host's hook runs outside the fault
    // guard, where the file's mapping must not be read.
    const bool labelMet = gifRead.cursor <= gifRead.dataEnd;
    const auto reportExtension = [&](const uint8_t *identifier, uint32_t length) {
        if (describer.extension == nullptr || !labelMet) return;
        uint8_t copy[255];
        if (length > 0) std::memcpy(copy, identifier, length);
        describer.extension(describer.context, label, length > 0 ? copy : nullptr, length);
    };
    if (label != 0xFF) reportExtension(nullptr, 0);
    if (label != 0xF9 && labelMet && describer.block) {
        const uint8_t *terminator =
            ForEachSubBlock(gifRead, gifRead.cursor, [](const uint8_t *, uint32_t) {});
        const uint8_t *start = gifRead.cursor - 2; // the introducer and the label
        if (terminator != nullptr)
            describer.block(describer.context, start,
                            static_cast<uint32_t>(terminator + 1 - start));
    }
    if (label == 0xF9) {
        // Graphic control: size 4, packed, delay, transparent index.
        bool first = true;
        ReadExtension(gifRead, [&](const uint8_t *bytes, uint32_t size) {
            if (first && size >= 4) {
                frame.disposal = static_cast<uint8_t>((bytes[0] >> 2) & 7);
                frame.delay = ReadLittle16(bytes + 1);
                frame.transparent = (bytes[0] & 1) ? bytes[3] : -1;
            }
            first = false;
        });
    } else if (label == 0xFF) {
        // Application: the looping one names itself, then gives the
        // count in its sub-block of id 1.
        int part = 0;
        bool looping = false;
        ReadExtension(gifRead, [&](const uint8_t *bytes, uint32_t size) {
            if (part == 0) {
                looping = size == 11 && (std::memcmp(bytes, "NETSCAPE2.0", 11) == 0 ||
                                         std::memcmp(bytes, "ANIMEXTS1.0", 11) == 0);
                reportExtension(bytes, size);
            } else if (looping && !loopSeen && size >= 3 && bytes[0] == 1) {
                loopSeen = true;
                if (describer.loop) describer.loop(describer.context, ReadLittle16(bytes + 1));
            }
            ++part;
        });
        if (part == 0) reportExtension(nullptr, 0);
    } else if (label == 0xFE && describer.comment) {
        // A comment: its sub-blocks make one text, handed over whole.
        uint32_t length = 0;
        if (!ReadExtension(gifRead, [&](const uint8_t *, uint32_t size) { length += size; }))
            return ExtensionRead::PassOver; // cut short: the walk ends without a trailer
        auto *text = static_cast<uint8_t *>(
            gifRead.blocks.Take(gifRead.commentBlock, length + 1, GMEM_MOVEABLE));
        if (text == nullptr) {
            met.end = GifWalkUnreadable; // no memory for it
            return ExtensionRead::EndWalk;
        }
        uint32_t copied = 0;
        ReadExtension(gifRead, [&](const uint8_t *bytes, uint32_t size) {
            std::memcpy(text + copied, bytes, size);
            copied += size;
        });
        describer.comment(describer.context, text, length);
        gifRead.blocks.Release(gifRead.commentBlock);
    }
    return ExtensionRead::PassOver;
}

// The image descriptor at the cursor into `frame` (`placed` once it is
// read), and the cursor past the frame's table and image data: false when
// the data ends first.
bool PassFrame(GifReadContext &gifRead, uint8_t screenPacked, GifFrameDescription &frame,
               bool &placed) {
    placed = false;
    if (BytesLeft(gifRead) < kImageDescriptorBytes) return false;
    const uint8_t *descriptor = gifRead.cursor;
    frame.left = ReadLittle16(descriptor);
    frame.top = ReadLittle16(descriptor + 2);
    frame.width = ReadLittle16(descriptor + 4);
    frame.height = ReadLittle16(descriptor + 6);
    const uint8_t packed = descriptor[8];
    gifRead.cursor += kImageDescriptorBytes;
    frame.localTable = (packed & kColorTableFlag) != 0;
    frame.interlaced = (packed & kInterlaceFlag) != 0;
    // The DIB that a load makes: its depth, and the entries of the
    // frame's own table.
    frame.bitsPerPixel = LoadedBitCountOf(screenPacked, packed);
    frame.colors = 1u << FrameTableBitsOf(screenPacked, packed);
    placed = true;
    if (frame.localTable) {
        if (BytesLeft(gifRead) < 3u * frame.colors) return false;
        gifRead.cursor += 3u * frame.colors;
    }
    return PassImageData(gifRead);
}

// The loaded file (or the bytes in place), described to `describer`.
void Walk(GifReadContext &gifRead, const GifFileDescriber &describer, Described &met) {
    uint16_t formatCode = 0;
    met.end = GifWalkNotGif;
    if (BytesLeft(gifRead) < kSignatureBytes + kScreenDescriptorBytes ||
        !CheckSignature(gifRead.cursor, formatCode))
        return;
    const uint8_t *screen = gifRead.cursor + kSignatureBytes;
    const uint8_t screenPacked = screen[4];
    const uint32_t globalColors =
        (screenPacked & kColorTableFlag) ? 1u << TableBitsOf(screenPacked) : 0;
    if (describer.screen)
        describer.screen(describer.context, formatCode == 6 ? "GIF87a" : "GIF89a",
                         ReadLittle16(screen), ReadLittle16(screen + 2), globalColors, screen[5]);
    gifRead.cursor += kSignatureBytes + kScreenDescriptorBytes;
    met.end = GifWalkNoTrailer;
    if (BytesLeft(gifRead) < 3 * globalColors) return;
    gifRead.cursor += 3 * globalColors;

    GifFrameDescription frame = {};
    frame.transparent = -1;
    bool loopSeen = false;
    // What the extensions say, read as the walk passes over them.
    const auto readExtension = [&](uint8_t label) {
        return DescribeExtension(gifRead, label, describer, frame, loopSeen, met);
    };
    for (;;) {
        met.end = GifWalkNoTrailer;
        const int32_t introducer = NextImageOrTrailerVisiting(gifRead, readExtension);
        if (introducer < 0) return;
        if (introducer == kTrailer) {
            met.end = GifWalkComplete;
            met.trailer = {static_cast<uint64_t>(gifRead.cursor - 1 - gifRead.fileStart),
                           static_cast<uint64_t>(gifRead.dataEnd - gifRead.fileStart)};
            return;
        }
        // From here on the end of the data cuts this frame.
        met.end = GifWalkCutShort;
        if (bool placed = false; !PassFrame(gifRead, screenPacked, frame, placed)) {
            if (describer.cut) describer.cut(describer.context, frame, placed);
            return;
        }
        if (describer.frame) describer.frame(describer.context, frame);
        ++met.frames;
        frame = {};
        frame.transparent = -1;
    }
}

} // namespace

int32_t DescribeGifFile(GifReadContext &gifRead, const char *path,
                        const GifFileDescriber &describer, uint64_t &frames, GifFileEnd *end) {
    ClearReadHandles(gifRead);
    gifRead.commentBlock = nullptr;
    Described met;
    if (!LoadFileBuffer(gifRead, path) ||
        !RunReadStep(gifRead, [&] { Walk(gifRead, describer, met); }))
        met.end = GifWalkUnreadable;
    if (met.end != GifWalkUnreadable && !LoadedFileUnchanged(gifRead)) met.end = GifWalkUnreadable;
    ReleaseReadBuffers(gifRead);
    frames = met.frames;
    if (end != nullptr) *end = met.end == GifWalkComplete ? met.trailer : GifFileEnd{};
    return met.end;
}

int32_t DescribeGifBytes(GifReadContext &gifRead, const uint8_t *bytes, size_t length,
                         const GifFileDescriber &describer, uint64_t &frames, GifFileEnd *end) {
    ClearReadHandles(gifRead);
    gifRead.commentBlock = nullptr;
    frames = 0;
    if (length > UINT32_MAX - kFileBlockSlack) return GifWalkUnreadable;
    gifRead.fileStart = gifRead.cursor = bytes;
    gifRead.dataEnd = bytes + length;
    gifRead.bytesBorrowed = true;
    Described met;
    if (!RunReadStep(gifRead, [&] { Walk(gifRead, describer, met); })) met.end = GifWalkUnreadable;
    ReleaseReadBuffers(gifRead);
    gifRead.bytesBorrowed = false;
    frames = met.frames;
    if (end != nullptr) *end = met.end == GifWalkComplete ? met.trailer : GifFileEnd{};
    return met.end;
}
