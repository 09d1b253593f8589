// The frame loader: walks to the chosen frame, builds the DIB header and
// color table, and has the decoder fill the rows. A frame sequence keeps
// the loaded file for a run over all frames of one file, so that loading
// every frame in turn reads the file once.
#include "block_walk.h"
#include "gif_format.h"
#include "read.h"
#include "read_context.h"
#include "walk_memory.h"

#include <cassert>
#include <cstring>

namespace {

// The place and graphic control of the frame the run walked to last, for
// the caller's view of it.
struct RunFramePlace {
    uint16_t left, top;
    uint8_t disposal;
    int32_t transparent;
} runPlace = {0, 0, 0, -1};

// Loads the file and the working tables, checks the signature and reads the
// logical screen with its global color table: 1, or 0 with nothing held.
int32_t OpenFrameStream(const char *path) {
    if (!LoadFileBuffer(path)) return 0;
    uint16_t formatCode = 0;
    if (!AllocReadTables()) {
        NoteFailure(FailureOutOfMemory);
        ReleaseReadBuffers();
        return 0;
    }
    if (BytesLeft() < kSignatureBytes + kScreenDescriptorBytes ||
        !CheckSignature(gifRead.cursor, formatCode)) {
        NoteFailure(FailureNotGif);
        ReleaseReadBuffers();
        return 0;
    }
    gifRead.frameNumber = 0;
    gifRead.screenPacked = gifRead.cursor[kSignatureBytes + 4];
    gifRead.cursor += kSignatureBytes + kScreenDescriptorBytes;
    if ((gifRead.screenPacked & kColorTableFlag) &&
        !ReadColorTable(gifRead.globalColors, 1u << TableBitsOf(gifRead.screenPacked))) {
        NoteFailure(FailureNoTrailer);
        ReleaseReadBuffers();
        return 0;
    }
    return 1;
}

// Builds the DIB of the frame just walked to and decodes it: its handle,
// unlocked, or 0 with the DIB freed. The file and tables stay held.
// `passedOver` is set when the caller chose to pass over the frame,
// `salvaged` when it asked for what there is of a damaged frame and got it.
// `span` receives the length of the frame's sub-blocks where `wanted` was
// asked (0: not known).
HGLOBAL DecodeFrame(int32_t quiet, SequencePixelsWanted wanted, void *context, bool &passedOver,
                    SequenceReports *given = nullptr, bool *salvaged = nullptr,
                    uint32_t *span = nullptr) {
    const uint8_t packed = gifRead.imagePacked;
    const bool hasLocalTable = (packed & kColorTableFlag) != 0;
    const uint32_t paletteEntries = 1u << FrameTableBitsOf(gifRead.screenPacked, packed);
    const uint16_t bitCount = LoadedBitCountOf(gifRead.screenPacked, packed);
    // Width and height are at most 65535, so the stride is at most 65536 and
    // the whole block stays below 2^32 bytes; it is still computed wide.
    const uint32_t rowStride = static_cast<uint32_t>(DibRowBytes(bitCount, gifRead.imageWidth));
    const uint64_t pixelBytes = uint64_t{gifRead.imageHeight} * rowStride;
    const uint64_t dibBytes = sizeof(BITMAPINFOHEADER) + 4ull * paletteEntries + pixelBytes;
    if (dibBytes > UINT32_MAX) {
        NoteFailure(FailureTooLarge, gifRead.frameNumber);
        return nullptr;
    }

    int32_t wish = SequenceDecode;
    SequenceReports own;
    SequenceReports &reports = given != nullptr ? *given : own;
    if (wanted != nullptr && gifRead.cursor < gifRead.dataEnd) {
        SequenceFrame frame = FrameAtCursor();
        frame.left = runPlace.left;
        frame.top = runPlace.top;
        frame.disposal = runPlace.disposal;
        frame.transparent = runPlace.transparent;
        if (span != nullptr) *span = frame.subBlockBytes;
        wish = wanted(frame, reports, context);
    }
    if (wish == SequencePassOver) {
        passedOver = true;
        return nullptr;
    }
    const bool pixels = wish != SequenceCountOnly && wish != SequenceReportsKnown;
    // Pixels that nobody reads need no zeroing.
    const UINT flags = wish == SequenceReportsKnown ? GMEM_MOVEABLE : GMEM_MOVEABLE | GMEM_ZEROINIT;
    auto *dib = static_cast<uint8_t *>(
        gifRead.blocks.Take(gifRead.dibBlock, static_cast<SIZE_T>(dibBytes), flags));
    if (dib == nullptr) {
        NoteFailure(FailureOutOfMemory);
        return nullptr;
    }
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = gifRead.imageWidth;
    header.biHeight = gifRead.imageHeight;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<uint32_t>(pixelBytes);
    header.biClrUsed = paletteEntries == (1u << bitCount) ? 0 : paletteEntries;
    std::memcpy(dib, &header, sizeof header);
    std::memcpy(dib + sizeof header, hasLocalTable ? gifRead.localColors : gifRead.globalColors,
                4 * paletteEntries);
    gifRead.dibHeader = reinterpret_cast<BITMAPINFOHEADER *>(dib);
    gifRead.dibBits = dib + sizeof header + 4 * paletteEntries;
    gifRead.rowStride = rowStride;

    if (wish == SequenceReportsKnown) {
        // The caller makes the reports.
        gifRead.decodeDamage = 0;
    } else if (!DecodeImageData(gifRead.imageWidth, (packed & kInterlaceFlag) != 0, quiet, pixels,
                                pixels ? nullptr : &reports)) {
        if (GetErrorStatus() == StatusCancelled)
            NoteFailure(FailureCancelled);
        else if (gifRead.imageWidth == 0 || gifRead.imageHeight == 0)
            NoteFailure(FailureNoPixels, gifRead.frameNumber, gifRead.imageWidth,
                        gifRead.imageHeight);
        else
            NoteFailure(FailureDamaged, gifRead.frameNumber);
        // A cancel is never salvaged; damaged data is, when asked for.
        if (wish != SequenceSalvage || salvaged == nullptr || GetErrorStatus() == StatusCancelled) {
            gifRead.blocks.Release(gifRead.dibBlock);
            return nullptr;
        }
        *salvaged = true;
    }
    // The DIB goes to the caller, unlocked.
    return gifRead.blocks.HandOver(gifRead.dibBlock);
}

struct LoadCall {
    const char *path;
    int32_t frameIndex;
    int32_t quiet;
    HGLOBAL dib;
};

void DecodeChosenFrame(LoadCall &call) {
    bool passedOver = false;
    call.dib = DecodeFrame(call.quiet, nullptr, nullptr, passedOver);
    // Pixels of a file that changed as they were read are refused.
    if (call.dib != nullptr && !LoadedFileUnchanged()) {
        GlobalFree(call.dib);
        call.dib = nullptr;
    }
}

int32_t LoadFrame(void *context) {
    auto &call = *static_cast<LoadCall *>(context);
    if (!OpenFrameStream(call.path)) return 0;
    if (const RememberedWalk *walk = RecallWalk(call.frameIndex)) {
        // This version of the file was walked to its trailer: every frame's
        // descriptor and table lie within it, and the frame's place is known.
        if (call.frameIndex >= 0 && static_cast<uint32_t>(call.frameIndex) < walk->frames) {
            gifRead.cursor = gifRead.fileStart + walk->descriptorOffsets[call.frameIndex];
            gifRead.frameNumber = static_cast<uint32_t>(call.frameIndex);
            if (ReadImageDescriptor() == WalkImage) DecodeChosenFrame(call);
        } else {
            NoteFailure(FailureNoSuchFrame, walk->frames);
        }
        ReleaseReadBuffers();
        return call.dib != nullptr;
    }
    // Frames count over image descriptors only; a negative index never
    // matches, and one past the last runs into the trailer.
    for (;; ++gifRead.frameNumber) {
        const WalkResult walk = WalkToImage();
        if (walk == WalkTrailer) NoteFailure(FailureNoSuchFrame, gifRead.frameNumber);
        if (walk != WalkImage) break;
        if (gifRead.frameNumber == static_cast<uint64_t>(call.frameIndex)) {
            DecodeChosenFrame(call);
            break;
        }
        SkipImageData(gifRead.cursor);
    }
    ReleaseReadBuffers();
    return call.dib != nullptr;
}

// After a fault or at the end of a frame run: whatever the load held at
// that moment.
void DropEverything() {
    ReleaseReadBuffers();
    EndFrameRunHold();
}

void ClearLoadHandles() {
    ClearReadHandles();
    gifRead.dibBlock = nullptr;
    gifRead.rowBufferBlock = nullptr;
}

struct SequenceCall {
    int32_t quiet;
    HGLOBAL dib;
    WalkResult walk;
    SequencePixelsWanted wanted;
    void *context;
    bool passedOver;
    SequenceReports *reports;
    bool salvaged;
};

int32_t NextFrame(void *context) {
    auto &call = *static_cast<SequenceCall *>(context);
    // The walk to the next image, as WalkToImage walks, with the frame's
    // graphic control and place kept on the way.
    runPlace = {0, 0, 0, -1};
    const int32_t introducer = NextImageOrTrailerVisiting([](uint8_t label) {
        if (label == 0xF9) {
            bool first = true;
            ForEachSubBlock(gifRead.cursor, [&first](const uint8_t *bytes, uint32_t size) {
                if (first && size >= 4) {
                    runPlace.disposal = static_cast<uint8_t>((bytes[0] >> 2) & 7);
                    runPlace.transparent = (bytes[0] & 1) ? bytes[3] : -1;
                }
                first = false;
            });
        }
        return ExtensionRead::PassOver;
    });
    if (introducer < 0) NoteFailure(FailureNoTrailer);
    if (introducer > 0 && introducer != kTrailer && BytesLeft() >= 4) {
        runPlace.left = ReadLittle16(gifRead.cursor);
        runPlace.top = ReadLittle16(gifRead.cursor + 2);
    }
    call.walk = introducer < 0           ? WalkFailed
                : introducer == kTrailer ? WalkTrailer
                                         : ReadImageDescriptor();
    if (call.walk != WalkImage) return 1;
    const uint8_t *imageData = gifRead.cursor;
    const uint64_t frameNumber = gifRead.frameNumber;
    uint32_t span = 0;
    call.dib = DecodeFrame(call.quiet, call.wanted, call.context, call.passedOver, call.reports,
                           &call.salvaged, &span);
    // Past the terminator that ends the frame's sub-blocks: where they were
    // measured, without walking them again.
    if (span != 0)
        gifRead.cursor = imageData + 1 + span + 1;
    else
        SkipImageData(imageData);
    gifRead.frameNumber = frameNumber + 1;
    return 1;
}

} // namespace

uint32_t LastDecodeDamage() {
    return gifRead.decodeDamage;
}

HGLOBAL LoadGifFrame(const char *path, int32_t frameIndex, int32_t quiet) {
    ClearLoadHandles();
    LoadCall call = {path, frameIndex, quiet, nullptr};
    if (RunFaultGuarded(LoadFrame, &call)) return call.dib;
    NoteFailure(FailureFault); // unless a reason came first
    DropEverything();
    return nullptr;
}

int32_t OpenFrameSequence(const char *path) {
    ClearLoadHandles();
    struct OpenCall {
        const char *path;
    } call = {path};
    const int32_t opened = RunFaultGuarded(
        [](void *context) { return OpenFrameStream(static_cast<OpenCall *>(context)->path); },
        &call);
    if (!opened) {
        DropEverything();
        return 0;
    }
    HoldFaultHandlers();
    gifRead.runHoldsFaultHandlers = true;
    return 1;
}

int32_t OpenFrameSequenceCopy(const char *path, uint64_t &version) {
    gifRead.readPrivately = true; // for the load of the run that opens now
    const int32_t opened = OpenFrameSequence(path);
    version = opened ? gifRead.fileVersion : 0;
    return opened;
}

HGLOBAL NextSequenceFrame(int32_t quiet, int32_t &ended, SequencePixelsWanted wanted, void *context,
                          SequenceReports *reports) {
    SequenceCall call = {quiet, nullptr, WalkFailed, wanted, context, false, reports, false};
    ended = 0;
    if (gifRead.fileBlock == nullptr) {
        NoteFailure(FailureBadCall); // no run is open
        return nullptr;
    }
    if (!RunFaultGuarded(NextFrame, &call)) {
        NoteFailure(FailureFault);
        DropEverything();
        return nullptr;
    }
    if (call.walk == WalkTrailer && !LoadedFileUnchanged()) {
        // The run read a file that changed under it: its frames are no one
        // version of the file.
        DropEverything();
        return nullptr;
    }
    ended = call.walk == WalkTrailer ? 1 : call.passedOver ? 2 : call.salvaged ? 3 : 0;
    return call.dib;
}

void CloseFrameSequence() {
    DropEverything();
}

uint32_t PeekSequenceFrames(SequenceFrame *frames, uint32_t limit) {
    if (gifRead.fileBlock == nullptr || frames == nullptr) return 0;
    // The walk moves the cursor and reads each frame's descriptor and
    // colors: all of it is put back afterwards.
    const uint8_t *const cursor = gifRead.cursor;
    const uint16_t width = gifRead.imageWidth, height = gifRead.imageHeight;
    const uint8_t packed = gifRead.imagePacked;
    RGBQUAD colors[256];
    std::memcpy(colors, gifRead.localColors, sizeof colors);
    struct PeekCall {
        SequenceFrame *frames;
        uint32_t limit, count;
    } call = {frames, limit, 0};
    RunFaultGuarded(
        [](void *context) -> int32_t {
            auto &peek = *static_cast<PeekCall *>(context);
            while (peek.count < peek.limit && WalkToImage() == WalkImage &&
                   gifRead.cursor < gifRead.dataEnd) {
                const uint8_t *imageData = gifRead.cursor;
                const SequenceFrame frame = FrameAtCursor();
                peek.frames[peek.count++] = frame;
                // Past the terminator that ends the frame's span, without
                // walking its sub-blocks again; with none, as the run does.
                if (frame.subBlockBytes != 0)
                    gifRead.cursor = frame.subBlocks + frame.subBlockBytes + 1;
                else
                    SkipImageData(imageData);
            }
            return 1;
        },
        &call);
    gifRead.cursor = cursor;
    gifRead.imageWidth = width;
    gifRead.imageHeight = height;
    gifRead.imagePacked = packed;
    std::memcpy(gifRead.localColors, colors, sizeof colors);
    return call.count;
}
