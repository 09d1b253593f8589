// The description of a whole GIF file, block by block, for hosts: the
// screen, the looping count, the comments and each frame with its graphic
// control. Nothing is decoded.
#include "gif_format.h"
#include "read.h"
#include "read_context.h"

#include <cstring>

namespace {

struct DescribeCall {
    const char *path;
    const GifFileDescriber *describer;
    uint64_t frames;
    int32_t end;
};

uint32_t Remaining() {
    return gifRead.cursor < gifRead.dataEnd
               ? static_cast<uint32_t>(gifRead.dataEnd - gifRead.cursor)
               : 0;
}

// The sub-blocks at the cursor, each handed to `take`; false when the data
// ends before their terminator.
template <typename Take> bool ReadSubBlocks(Take take) {
    for (;;) {
        if (Remaining() < 1) return false;
        const uint32_t size = *gifRead.cursor++;
        if (size == 0) return true;
        if (Remaining() < size) return false;
        take(gifRead.cursor, size);
        gifRead.cursor += size;
    }
}

int32_t Walk(void *context) {
    auto &call = *static_cast<DescribeCall *>(context);
    const GifFileDescriber &describer = *call.describer;
    call.end = GifWalkUnreadable;
    if (!LoadFileBuffer(call.path)) return 1;
    uint16_t formatCode = 0;
    call.end = GifWalkNotGif;
    if (Remaining() < kSignatureBytes + kScreenDescriptorBytes ||
        !CheckSignature(gifRead.cursor, formatCode))
        return 1;
    const uint8_t *screen = gifRead.cursor + kSignatureBytes;
    const uint8_t screenPacked = screen[4];
    const uint32_t globalColors =
        (screenPacked & kColorTableFlag) ? 1u << TableBitsOf(screenPacked) : 0;
    if (describer.screen)
        describer.screen(describer.context, formatCode == 6 ? "GIF87a" : "GIF89a",
                         ReadLittle16(screen), ReadLittle16(screen + 2), globalColors, screen[5]);
    gifRead.cursor += kSignatureBytes + kScreenDescriptorBytes;
    call.end = GifWalkNoTrailer;
    if (Remaining() < 3 * globalColors) return 1;
    gifRead.cursor += 3 * globalColors;

    GifFrameDescription frame = {};
    frame.transparent = -1;
    bool loopSeen = false;
    for (;;) {
        call.end = GifWalkNoTrailer;
        if (Remaining() < 1) return 1;
        const uint8_t introducer = *gifRead.cursor++;
        if (introducer == kTrailer) {
            call.end = GifWalkComplete;
            return 1;
        }
        if (introducer == kExtensionIntroducer) {
            if (Remaining() < 1) return 1;
            const uint8_t label = *gifRead.cursor++;
            if (label == 0xF9) {
                // Graphic control: size 4, packed, delay, transparent index.
                bool first = true;
                if (!ReadSubBlocks([&](const uint8_t *bytes, uint32_t size) {
                        if (first && size >= 4) {
                            frame.disposal = static_cast<uint8_t>((bytes[0] >> 2) & 7);
                            frame.delay = ReadLittle16(bytes + 1);
                            frame.transparent = (bytes[0] & 1) ? bytes[3] : -1;
                        }
                        first = false;
                    }))
                    return 1;
            } else if (label == 0xFF) {
                // Application: the looping one names itself, then gives the
                // count in its sub-block of id 1.
                int part = 0;
                bool looping = false;
                if (!ReadSubBlocks([&](const uint8_t *bytes, uint32_t size) {
                        if (part == 0)
                            looping = size == 11 && (std::memcmp(bytes, "NETSCAPE2.0", 11) == 0 ||
                                                     std::memcmp(bytes, "ANIMEXTS1.0", 11) == 0);
                        else if (looping && !loopSeen && size >= 3 && bytes[0] == 1) {
                            loopSeen = true;
                            if (describer.loop)
                                describer.loop(describer.context, ReadLittle16(bytes + 1));
                        }
                        ++part;
                    }))
                    return 1;
            } else if (label == 0xFE) {
                // A comment: its sub-blocks make one text, handed over whole.
                const uint8_t *const start = gifRead.cursor;
                uint32_t length = 0;
                if (!ReadSubBlocks([&](const uint8_t *, uint32_t size) { length += size; }))
                    return 1;
                if (describer.comment) {
                    auto *text = static_cast<uint8_t *>(
                        gifRead.blocks.Take(gifRead.commentBlock, length + 1, GMEM_MOVEABLE));
                    if (text == nullptr) {
                        call.end = GifWalkUnreadable; // no memory for it
                        return 1;
                    }
                    const uint8_t *const after = gifRead.cursor;
                    gifRead.cursor = start;
                    uint32_t copied = 0;
                    ReadSubBlocks([&](const uint8_t *bytes, uint32_t size) {
                        std::memcpy(text + copied, bytes, size);
                        copied += size;
                    });
                    gifRead.cursor = after;
                    describer.comment(describer.context, text, length);
                    gifRead.blocks.Release(gifRead.commentBlock);
                }
            } else {
                SkipExtension(label);
            }
            continue;
        }
        if (introducer != kImageIntroducer) continue; // stray bytes are passed over
        // From here on the end of the data cuts this frame.
        call.end = GifWalkCutShort;
        if (Remaining() < kImageDescriptorBytes) return 1;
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
        if (frame.localTable) {
            if (Remaining() < 3u * frame.colors) return 1;
            gifRead.cursor += 3u * frame.colors;
        }
        if (Remaining() < 1) return 1;
        ++gifRead.cursor; // minimum code size
        if (!ReadSubBlocks([](const uint8_t *, uint32_t) {})) return 1;
        if (describer.frame) describer.frame(describer.context, frame);
        ++call.frames;
        frame = {};
        frame.transparent = -1;
    }
}

} // namespace

int32_t DescribeGifFile(const char *path, const GifFileDescriber &describer, uint64_t &frames) {
    ClearReadHandles();
    gifRead.commentBlock = nullptr;
    DescribeCall call = {path, &describer, 0, GifWalkUnreadable};
    if (!RunFaultGuarded(Walk, &call)) call.end = GifWalkUnreadable;
    if (call.end != GifWalkUnreadable && !LoadedFileUnchanged()) call.end = GifWalkUnreadable;
    ReleaseReadBuffers();
    frames = call.frames;
    return call.end;
}
