// The information walk: from the header to the trailer, without decoding.
#include "gif_format.h"
#include "read.h"
#include "read_context.h"
#include "walk_memory.h"

#include <cstring>

namespace {

int32_t ReleaseAndReturn(GifReadContext &gifRead, int32_t result) {
    ReleaseReadBuffers(gifRead);
    return result;
}

// Frame `frameIndex`'s fields of the walk's description, from its image
// descriptor and the depth the walk had reached by it.
void DescribeFrame(ImageInfo &info, const uint8_t *descriptor, int32_t depth) {
    const int32_t width = ReadLittle16(descriptor + 4);
    const int32_t height = ReadLittle16(descriptor + 6);
    const int32_t rowBytes = static_cast<int32_t>(DibRowBytes(depth, width));
    info.bitsPerPixel = static_cast<int16_t>(depth);
    info.width = width;
    info.height = height;
    info.rowBytes = rowBytes;
    info.imageBytes = static_cast<uint32_t>(height) * static_cast<uint32_t>(rowBytes);
    info.interlaced = (descriptor[8] & kInterlaceFlag) ? 1 : 0;
}

// The description as the walk makes it, in the module's own memory, and
// which of its fields the walk set: only those go to the caller's record.
struct Described {
    ImageInfo info = {};
    bool format = false, frame = false, total = false;
};

// The walk's answer as an earlier walk of this very version of the file
// gave it.
int32_t AnswerFromMemory(GifReadContext &gifRead, int32_t asked, Described &described,
                         const RememberedWalk &walk) {
    ImageInfo &info = described.info;
    info.formatCode = walk.formatCode;
    described.format = true;
    const uint32_t frameIndex = asked < 0 ? 0u : static_cast<uint32_t>(asked);
    if (frameIndex < walk.frames) {
        DescribeFrame(info, gifRead.fileStart + walk.descriptorOffsets[frameIndex],
                      walk.depths[frameIndex]);
        described.frame = true;
    }
    info.frameTotal = static_cast<uint16_t>(walk.frames);
    described.total = true;
    SetReadStatus(gifRead, StatusOk);
    return ReleaseAndReturn(gifRead, walk.result);
}

// The walk of the loaded file.
int32_t WalkBlocks(GifReadContext &gifRead, int32_t asked, Described &described) {
    if (const RememberedWalk *walk = RecallWalk(gifRead, asked < 0 ? 0 : asked))
        return AnswerFromMemory(gifRead, asked, described, *walk);
    ImageInfo &info = described.info;
    BeginWalkRecord(gifRead);
    uint32_t totalHeight = 0; // wraps as a 32-bit sum; the result is read as signed

    uint16_t formatCode = 0;
    if (!CheckSignature(gifRead.cursor, formatCode)) {
        NoteFailure(gifRead, FailureNotGif);
        return ReleaseAndReturn(gifRead, 0);
    }
    info.formatCode = formatCode;
    described.format = true;
    // The signature was accepted, so the file has at least 6 bytes and the
    // screen descriptor lies within the block's zero padding at worst.
    const uint8_t screenPacked = gifRead.cursor[kSignatureBytes + 4];
    AdvanceCursor(gifRead, kSignatureBytes + kScreenDescriptorBytes);
    const int32_t globalBits = TableBitsOf(screenPacked);
    int32_t depth = ColorResolutionOf(screenPacked);
    if (screenPacked & kColorTableFlag) AdvanceCursor(gifRead, 3u << globalBits);

    const int32_t frameIndex = asked < 0 ? 0 : asked;
    int32_t frameCounter = 0;
    for (;;) {
        const int32_t introducer = NextImageOrTrailer(gifRead);
        if (introducer < 0) {
            NoteFailure(gifRead, FailureNoTrailer); // unless a frame was cut short before
            return ReleaseAndReturn(gifRead, 0);
        }
        if (introducer == kTrailer) {
            info.frameTotal = static_cast<uint16_t>(frameCounter);
            described.total = true;
            SetReadStatus(gifRead, StatusOk);
            EndWalkRecord(gifRead, formatCode, static_cast<int32_t>(totalHeight));
            return ReleaseAndReturn(gifRead, static_cast<int32_t>(totalHeight));
        }
        {
            // An image descriptor.
            // The introducer lay before dataEnd, so the 9 bytes end inside
            // the zero padding at worst.
            const uint8_t *descriptor = gifRead.cursor;
            const int32_t height = ReadLittle16(descriptor + 6);
            const uint8_t packed = descriptor[8];
            AdvanceCursor(gifRead, kImageDescriptorBytes);
            const bool hasLocalTable = (packed & kColorTableFlag) != 0;
            if (hasLocalTable) AdvanceCursor(gifRead, 3u << TableBitsOf(packed));
            const int32_t tableBits = hasLocalTable ? TableBitsOf(packed) : globalBits;
            // The depth grows over all frames up to the one described (the
            // loader uses the frame's own): the two differ on purpose.
            if (tableBits > depth) depth = tableBits;
            if (frameCounter == frameIndex) {
                DescribeFrame(info, descriptor, depth);
                described.frame = true;
            }
            ++frameCounter;
            totalHeight += static_cast<uint32_t>(height);
            const uint8_t *imageData = gifRead.cursor;
            AdvanceCursor(gifRead, 1); // LZW minimum code size
            SkipSubBlocks(gifRead);
            // Ended by a terminator within the file, the walk stops at most
            // at the file's end; past it, the data ran out first.
            const uint32_t subBlockBytes =
                gifRead.cursor <= gifRead.dataEnd && imageData < gifRead.dataEnd
                    ? static_cast<uint32_t>(gifRead.cursor - 1 - (imageData + 1))
                    : 0;
            RecordWalkFrame(gifRead, descriptor, static_cast<uint8_t>(depth), imageData,
                            subBlockBytes);
            // Past the file's end the frame was cut short: its descriptor, its
            // colors or its image data.
            if (gifRead.cursor > gifRead.dataEnd)
                NoteFailure(gifRead, FailureCutShort, static_cast<uint32_t>(frameCounter - 1));
        }
    }
}

} // namespace

int32_t CheckSignature(const uint8_t *bytes, uint16_t &formatCode) {
    char signature[kSignatureBytes + 1];
    std::memcpy(signature, bytes, kSignatureBytes);
    signature[kSignatureBytes] = '\0';
    if (lstrcmpA(signature, "GIF87a") == 0) {
        formatCode = 6;
        return 1;
    }
    if (lstrcmpA(signature, "GIF89a") == 0) {
        formatCode = 7;
        return 1;
    }
    return 0;
}

int32_t SurveyGifFile(GifReadContext &gifRead, const char *path, int32_t frameIndex,
                      ImageInfo *info) {
    SetReadStatus(gifRead, StatusFailed);
    ClearReadHandles(gifRead);
    // The caller's record gets the fields the walk set. It is the host's
    // memory: written under the fault guard for a context that guards, in
    // the walk's own guard where the walk has one.
    Described described;
    bool delivered = info == nullptr;
    const auto deliver = [&] {
        if (described.format) info->formatCode = described.info.formatCode;
        if (described.frame) {
            info->bitsPerPixel = described.info.bitsPerPixel;
            info->width = described.info.width;
            info->height = described.info.height;
            info->rowBytes = described.info.rowBytes;
            info->imageBytes = described.info.imageBytes;
            info->interlaced = described.info.interlaced;
        }
        if (described.total) info->frameTotal = described.info.frameTotal;
        delivered = true;
    };
    int32_t result = 0;
    if (LoadFileBuffer(gifRead, path)) {
        const bool oneGuard = !delivered && gifRead.hooks.faultGuarded && gifRead.fileMapped;
        result = RunReadStep(gifRead, [&] {
            const int32_t walked = WalkBlocks(gifRead, frameIndex, described);
            if (oneGuard) deliver();
            return walked;
        });
    }
    if (result == 0 && ReadStatus(gifRead) != StatusOk)
        NoteFailure(gifRead, FailureFault); // unless noted
    // Within the load export's hold the loader asks of the same block once
    // it has read it all.
    if (result > 0 && !gifRead.holdingFile && !LoadedFileUnchanged(gifRead)) {
        ForgetWalk(gifRead);
        result = 0;
        SetReadStatus(gifRead, StatusFailed);
    }
    // After a fault the walk ended wherever it was: free what it held.
    ReleaseReadBuffers(gifRead);
    if (!delivered && (described.format || described.frame || described.total) &&
        !(gifRead.hooks.faultGuarded ? Guarded(deliver) : Unguarded(deliver))) {
        NoteFailure(gifRead, FailureFault);
        SetReadStatus(gifRead, StatusFailed);
        return 0;
    }
    return result;
}
