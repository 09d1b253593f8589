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

// Takes the working tables, checks the signature of the loaded file (or the
// bytes in place) and reads the logical screen with its global color
// table: 1, or 0 with nothing held.
int32_t OpenFrameStream(GifReadContext &gifRead) {
    uint16_t formatCode = 0;
    if (!AllocReadTables(gifRead)) {
        NoteFailure(gifRead, FailureOutOfMemory);
        ReleaseReadBuffers(gifRead);
        return 0;
    }
    if (BytesLeft(gifRead) < kSignatureBytes + kScreenDescriptorBytes ||
        !CheckSignature(gifRead.cursor, formatCode)) {
        NoteFailure(gifRead, FailureNotGif);
        ReleaseReadBuffers(gifRead);
        return 0;
    }
    gifRead.frameNumber = 0;
    gifRead.screenPacked = gifRead.cursor[kSignatureBytes + 4];
    gifRead.cursor += kSignatureBytes + kScreenDescriptorBytes;
    if (gifRead.screenPacked & kColorTableFlag) {
        const uint32_t entries = 1u << TableBitsOf(gifRead.screenPacked);
        // Converted at an earlier call where the tables are the kept file's.
        if (gifRead.globalColors == gifRead.keptGlobalColors && gifRead.globalColorsReady) {
            gifRead.cursor += 3 * entries;
        } else if (!ReadColorTable(gifRead, gifRead.globalColors, entries)) {
            NoteFailure(gifRead, FailureNoTrailer);
            ReleaseReadBuffers(gifRead);
            return 0;
        } else {
            gifRead.globalColorsReady = gifRead.globalColors == gifRead.keptGlobalColors;
        }
    }
    return 1;
}

// Whether the DIB of the frame just walked to stays below 2^32 bytes.
// Width and height are at most 65535, so the stride is at most 65536; the
// size is still computed wide.
bool FitsDib(const GifReadContext &gifRead) {
    const uint32_t paletteEntries = 1u
                                    << FrameTableBitsOf(gifRead.screenPacked, gifRead.imagePacked);
    const uint16_t bitCount = LoadedBitCountOf(gifRead.screenPacked, gifRead.imagePacked);
    const uint64_t pixelBytes =
        uint64_t{gifRead.imageHeight} * DibRowBytes(bitCount, gifRead.imageWidth);
    return sizeof(BITMAPINFOHEADER) + 4ull * paletteEntries + pixelBytes <= UINT32_MAX;
}

// Builds the DIB of the frame just walked to, as `made` says: its handle,
// unlocked, or 0 with the DIB freed (and 0 for a frame passed over, with
// `passedOver` set). The file and tables stay held. `salvaged` is set
// when damaged data gave what there is of the frame.
HGLOBAL MakeFrame(GifReadContext &gifRead, int32_t quiet, RunFrameMade made,
                  SequenceReports *record, bool &passedOver, bool *salvaged = nullptr) {
    if (!FitsDib(gifRead)) {
        NoteFailure(gifRead, FailureTooLarge, gifRead.frameNumber);
        return nullptr;
    }
    if (made == RunFrameMade::PassedOver) {
        passedOver = true;
        return nullptr;
    }
    const uint8_t packed = gifRead.imagePacked;
    const bool hasLocalTable = (packed & kColorTableFlag) != 0;
    const uint32_t paletteEntries = 1u << FrameTableBitsOf(gifRead.screenPacked, packed);
    const uint16_t bitCount = LoadedBitCountOf(gifRead.screenPacked, packed);
    const uint32_t rowStride = static_cast<uint32_t>(DibRowBytes(bitCount, gifRead.imageWidth));
    const uint64_t pixelBytes = uint64_t{gifRead.imageHeight} * rowStride;
    const uint64_t dibBytes = sizeof(BITMAPINFOHEADER) + 4ull * paletteEntries + pixelBytes;

    SequenceReports none;
    SequenceReports &reports = record != nullptr ? *record : none;
    const bool pixels = made != RunFrameMade::Counted && made != RunFrameMade::Described;
    // Pixels that nobody reads need no zeroing.
    const UINT flags =
        made == RunFrameMade::Described ? GMEM_MOVEABLE : GMEM_MOVEABLE | GMEM_ZEROINIT;
    auto *dib = static_cast<uint8_t *>(
        gifRead.blocks.Take(gifRead.dibBlock, static_cast<SIZE_T>(dibBytes), flags));
    if (dib == nullptr) {
        NoteFailure(gifRead, FailureOutOfMemory);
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

    if (made == RunFrameMade::Described) {
        // The data is not read: no damage is known, and no report is made.
        gifRead.decodeDamage = 0;
    } else if (!DecodeImageData(gifRead, gifRead.imageWidth, (packed & kInterlaceFlag) != 0, quiet,
                                pixels, pixels ? nullptr : &reports)) {
        if (ReadStatus(gifRead) == StatusCancelled)
            NoteFailure(gifRead, FailureCancelled);
        else if (gifRead.imageWidth == 0 || gifRead.imageHeight == 0)
            NoteFailure(gifRead, FailureNoPixels, gifRead.frameNumber, gifRead.imageWidth,
                        gifRead.imageHeight);
        else
            NoteFailure(gifRead, FailureDamaged, gifRead.frameNumber);
        // A cancel is never salvaged; damaged data is, when asked for.
        if (made != RunFrameMade::Salvaged || salvaged == nullptr ||
            ReadStatus(gifRead) == StatusCancelled) {
            gifRead.blocks.Release(gifRead.dibBlock);
            return nullptr;
        }
        *salvaged = true;
    }
    // The DIB goes to the caller, unlocked.
    return gifRead.blocks.HandOver(gifRead.dibBlock);
}

// The frame at the cursor, decoded into `dib` (null on failure).
void DecodeChosenFrame(GifReadContext &gifRead, int32_t quiet, HGLOBAL &dib) {
    bool passedOver = false;
    dib = MakeFrame(gifRead, quiet, RunFrameMade::Decoded, nullptr, passedOver);
    // Pixels of a file that changed as they were read are refused.
    if (dib != nullptr && !LoadedFileUnchanged(gifRead)) {
        GlobalFree(dib);
        dib = nullptr;
    }
}

// Frame `frameIndex` of the file at `path` into `dib`: whether it came.
bool LoadFrame(GifReadContext &gifRead, int32_t frameIndex, int32_t quiet, HGLOBAL &dib) {
    if (!OpenFrameStream(gifRead)) return false;
    if (const RememberedWalk *walk = RecallWalk(gifRead, frameIndex)) {
        // This version of the file was walked to its trailer: every frame's
        // descriptor and table lie within it, and the frame's place is known.
        if (frameIndex >= 0 && static_cast<uint32_t>(frameIndex) < walk->frames) {
            gifRead.cursor = gifRead.fileStart + walk->descriptorOffsets[frameIndex];
            gifRead.frameNumber = static_cast<uint32_t>(frameIndex);
            if (ReadImageDescriptor(gifRead) == WalkImage) DecodeChosenFrame(gifRead, quiet, dib);
        } else {
            NoteFailure(gifRead, FailureNoSuchFrame, walk->frames);
        }
        ReleaseReadBuffers(gifRead);
        return dib != nullptr;
    }
    // Frames count over image descriptors only; a negative index never
    // matches, and one past the last runs into the trailer.
    for (;; ++gifRead.frameNumber) {
        const WalkResult walk = WalkToImage(gifRead);
        if (walk == WalkTrailer) NoteFailure(gifRead, FailureNoSuchFrame, gifRead.frameNumber);
        if (walk != WalkImage) break;
        if (gifRead.frameNumber == static_cast<uint64_t>(frameIndex)) {
            DecodeChosenFrame(gifRead, quiet, dib);
            break;
        }
        SkipImageData(gifRead, gifRead.cursor);
    }
    ReleaseReadBuffers(gifRead);
    return dib != nullptr;
}

// After a fault or at the end of a frame run: whatever the load held at
// that moment.
void DropEverything(GifReadContext &gifRead) {
    gifRead.bytesBorrowed = false;
    gifRead.waitingImageData = nullptr;
    ReleaseReadBuffers(gifRead);
    EndFrameRunHold(gifRead);
}

void ClearLoadHandles(GifReadContext &gifRead) {
    ClearReadHandles(gifRead);
    gifRead.waitingImageData = nullptr;
    gifRead.dibBlock = nullptr;
    gifRead.rowBufferBlock = nullptr;
}

// The walk to the run's next image, as WalkToImage walks, with the
// frame's graphic control and place kept on the way.
WalkResult WalkToRunFrame(GifReadContext &gifRead) {
    gifRead.runPlace = {0, 0, 0, 0, -1};
    const int32_t introducer = NextImageOrTrailerVisiting(gifRead, [&gifRead](uint8_t label) {
        if (label == 0xF9) {
            bool first = true;
            ForEachSubBlock(
                gifRead, gifRead.cursor, [&first, &gifRead](const uint8_t *bytes, uint32_t size) {
                    if (first && size >= 4) {
                        gifRead.runPlace.disposal = static_cast<uint8_t>((bytes[0] >> 2) & 7);
                        gifRead.runPlace.delay = ReadLittle16(bytes + 1);
                        gifRead.runPlace.transparent = (bytes[0] & 1) ? bytes[3] : -1;
                    }
                    first = false;
                });
        }
        return ExtensionRead::PassOver;
    });
    if (introducer < 0) NoteFailure(gifRead, FailureNoTrailer);
    if (introducer > 0 && introducer != kTrailer && BytesLeft(gifRead) >= 4) {
        gifRead.runPlace.left = ReadLittle16(gifRead.cursor);
        gifRead.runPlace.top = ReadLittle16(gifRead.cursor + 2);
    }
    return introducer < 0           ? WalkFailed
           : introducer == kTrailer ? WalkTrailer
                                    : ReadImageDescriptor(gifRead);
}

// What the frame run met at a step.
struct RunStep {
    HGLOBAL dib = nullptr;
    WalkResult walk = WalkFailed;
    bool passedOver = false;
    bool salvaged = false;
};

// Makes the frame whose image data begins at `imageData` and moves the run
// past it: past the terminator that ends its sub-blocks, where they were
// measured (`span`, 0: not), without walking them again.
void MakeAndPass(GifReadContext &gifRead, int32_t quiet, RunFrameMade made, SequenceReports *record,
                 const uint8_t *imageData, uint32_t span, RunStep &met) {
    const uint64_t frameNumber = gifRead.frameNumber;
    met.dib = MakeFrame(gifRead, quiet, made, record, met.passedOver, &met.salvaged);
    if (span != 0)
        gifRead.cursor = imageData + 1 + span + 1;
    else
        SkipImageData(gifRead, imageData);
    gifRead.frameNumber = frameNumber + 1;
}

// The walk to the next frame, which then waits with its facts in `frame`.
// A frame with nothing to tell of its data (too large for a DIB, or data
// that lies past the end) is made at once as a decode makes it, and fails.
void StepToFrame(GifReadContext &gifRead, SequenceFrame &frame, RunStep &met) {
    met.walk = WalkToRunFrame(gifRead);
    if (met.walk != WalkImage) return;
    if (!FitsDib(gifRead) || gifRead.cursor >= gifRead.dataEnd) {
        MakeAndPass(gifRead, 0, RunFrameMade::Decoded, nullptr, gifRead.cursor, 0, met);
        return;
    }
    frame = FrameAtCursor(gifRead);
    frame.left = gifRead.runPlace.left;
    frame.top = gifRead.runPlace.top;
    frame.disposal = gifRead.runPlace.disposal;
    frame.transparent = gifRead.runPlace.transparent;
    gifRead.waitingImageData = gifRead.cursor;
    gifRead.waitingSpan = frame.subBlockBytes;
}

// Whether a frame run is open; a call on none is noted as a bad call.
bool RunIsOpen(GifReadContext &gifRead) {
    if (gifRead.fileBlock != nullptr || gifRead.bytesBorrowed) return true;
    NoteFailure(gifRead, FailureBadCall);
    return false;
}

// Whether no frame stepped to waits for its take; a call that would walk
// on past one is noted as a bad call.
bool NoFrameWaits(GifReadContext &gifRead) {
    if (gifRead.waitingImageData == nullptr) return true;
    NoteFailure(gifRead, FailureBadCall);
    return false;
}

// A step of the run, under the fault guard where its file needs one: false
// after a fault, with everything let go.
template <class Step> bool RunStepGuarded(GifReadContext &gifRead, Step &&step) {
    if (RunReadStep(gifRead, step)) return true;
    NoteFailure(gifRead, FailureFault);
    DropEverything(gifRead);
    return false;
}

// After a step's walk: false, with everything let go, where it reached the
// trailer of a file that changed under the run (its frames are no one
// version of the file).
bool TrailerOfOneVersion(GifReadContext &gifRead, const RunStep &met) {
    if (met.walk != WalkTrailer || LoadedFileUnchanged(gifRead)) return true;
    DropEverything(gifRead);
    return false;
}

} // namespace

uint32_t LastDecodeDamage(GifReadContext &gifRead) {
    return gifRead.decodeDamage;
}

HGLOBAL LoadGifFrame(GifReadContext &gifRead, const char *path, int32_t frameIndex, int32_t quiet) {
    ClearLoadHandles(gifRead);
    if (!LoadFileBuffer(gifRead, path)) return nullptr; // holding nothing
    HGLOBAL dib = nullptr;
    if (RunReadStep(gifRead, [&] { return LoadFrame(gifRead, frameIndex, quiet, dib); }))
        return dib;
    NoteFailure(gifRead, FailureFault); // unless a reason came first
    DropEverything(gifRead);
    return nullptr;
}

int32_t OpenFrameSequence(GifReadContext &gifRead, const char *path) {
    ClearLoadHandles(gifRead);
    // A run reads memory of its own, kept for the next run or load: its
    // frames then need no guard, and a file cut short under it cannot fault.
    if (gifRead.nextLoad == FileLoad::Kept) gifRead.nextLoad = FileLoad::Copy;
    if (!LoadFileBuffer(gifRead, path)) return 0; // holding nothing
    const int32_t opened = RunReadStep(gifRead, [&] { return OpenFrameStream(gifRead); });
    if (!opened) {
        DropEverything(gifRead);
        return 0;
    }
    if (gifRead.hooks.faultGuarded && gifRead.fileMapped) {
        HoldFaultHandlers();
        gifRead.runHoldsFaultHandlers = true;
    }
    return 1;
}

int32_t OpenFrameSequenceCopy(GifReadContext &gifRead, const char *path, uint64_t &version) {
    gifRead.nextLoad = FileLoad::Read; // for the load of the run that opens now
    const int32_t opened = OpenFrameSequence(gifRead, path);
    version = opened ? gifRead.fileVersion : 0;
    return opened;
}

HGLOBAL NextSequenceFrame(GifReadContext &gifRead, int32_t quiet, int32_t &ended) {
    RunStep met;
    ended = 0;
    if (!RunIsOpen(gifRead) || !NoFrameWaits(gifRead)) return nullptr;
    if (!RunStepGuarded(gifRead, [&] {
            met.walk = WalkToRunFrame(gifRead);
            if (met.walk == WalkImage)
                MakeAndPass(gifRead, quiet, RunFrameMade::Decoded, nullptr, gifRead.cursor, 0, met);
        }))
        return nullptr;
    if (!TrailerOfOneVersion(gifRead, met)) return nullptr;
    ended = met.walk == WalkTrailer ? 1 : 0;
    return met.dib;
}

int32_t StepFrameSequence(GifReadContext &gifRead, SequenceFrame &frame, int32_t &ended) {
    RunStep met;
    ended = 0;
    if (!RunIsOpen(gifRead) || !NoFrameWaits(gifRead)) return 0;
    if (!RunStepGuarded(gifRead, [&] { StepToFrame(gifRead, frame, met); })) return 0;
    if (!TrailerOfOneVersion(gifRead, met)) return 0;
    ended = met.walk == WalkTrailer ? 1 : 0;
    return gifRead.waitingImageData != nullptr ? 1 : 0;
}

HGLOBAL TakeSequenceFrame(GifReadContext &gifRead, int32_t quiet, RunFrameMade made, int32_t &ended,
                          SequenceReports *record) {
    RunStep met;
    ended = 0;
    if (!RunIsOpen(gifRead)) return nullptr;
    const uint8_t *imageData = gifRead.waitingImageData;
    if (imageData == nullptr) {
        NoteFailure(gifRead, FailureBadCall); // no frame was stepped to
        return nullptr;
    }
    gifRead.waitingImageData = nullptr;
    if (!RunStepGuarded(gifRead, [&] {
            MakeAndPass(gifRead, quiet, made, record, imageData, gifRead.waitingSpan, met);
        }))
        return nullptr;
    ended = met.passedOver ? 2 : met.salvaged ? 3 : 0;
    return met.dib;
}

int32_t OpenFrameSequenceBytes(GifReadContext &gifRead, const uint8_t *bytes, size_t length) {
    ClearLoadHandles(gifRead);
    if (length > UINT32_MAX - kFileBlockSlack) {
        NoteFailure(gifRead, FailureTooLarge);
        return 0;
    }
    gifRead.fileVersion = gifRead.viewVersion = 0;
    gifRead.versionSettled = false;
    gifRead.fileMapped = false;
    gifRead.fileStart = gifRead.cursor = bytes;
    gifRead.dataEnd = bytes + length;
    gifRead.bytesBorrowed = true;
    if (!OpenFrameStream(gifRead)) {
        DropEverything(gifRead);
        return 0;
    }
    return 1;
}

RunFrame LastRunFrame(GifReadContext &gifRead) {
    const auto &place = gifRead.runPlace;
    return {place.left,         place.top,
            gifRead.imageWidth, gifRead.imageHeight,
            place.delay,        place.disposal,
            place.transparent,  (gifRead.imagePacked & kInterlaceFlag) != 0};
}

void CloseFrameSequence(GifReadContext &gifRead) {
    DropEverything(gifRead);
}

uint32_t PeekSequenceFrames(GifReadContext &gifRead, SequenceFrame *frames, uint32_t limit) {
    if (gifRead.fileBlock == nullptr || frames == nullptr) return 0;
    // The walk moves the cursor and reads each frame's descriptor and
    // colors: all of it is put back afterwards.
    const uint8_t *const cursor = gifRead.cursor;
    const uint16_t width = gifRead.imageWidth, height = gifRead.imageHeight;
    const uint8_t packed = gifRead.imagePacked;
    RGBQUAD colors[256];
    std::memcpy(colors, gifRead.localColors, sizeof colors);
    uint32_t count = 0;
    RunReadStep(gifRead, [&] {
        while (count < limit && WalkToImage(gifRead) == WalkImage &&
               gifRead.cursor < gifRead.dataEnd) {
            const uint8_t *imageData = gifRead.cursor;
            const SequenceFrame frame = FrameAtCursor(gifRead);
            frames[count++] = frame;
            // Past the terminator that ends the frame's span, without
            // walking its sub-blocks again; with none, as the run does.
            if (frame.subBlockBytes != 0)
                gifRead.cursor = frame.subBlocks + frame.subBlockBytes + 1;
            else
                SkipImageData(gifRead, imageData);
        }
    });
    gifRead.cursor = cursor;
    gifRead.imageWidth = width;
    gifRead.imageHeight = height;
    gifRead.imagePacked = packed;
    std::memcpy(gifRead.localColors, colors, sizeof colors);
    return count;
}
