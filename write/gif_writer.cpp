// The GIF stream writer: the container around one image, in four modes.
//
// Byte layout written (little-endian numbers):
//   header        "GIF89a"                                     modes 0, 1
//   screen        width 2, height 2, packed, 0x00, 0x00        modes 0, 1
//   global table  tableSize x (red, green, blue)               mode 0
//   looping ext.  21 FF 0B "NETSCAPE2.0" 03 01 00 00 00        modes 1, 5
//   graphic ctl.  21 F9 04 packed delay(2) transparent 00       all
//   descriptor    2C left(2) top(2) width(2) height(2) packed  all
//   local table   tableSize x (red, green, blue)               modes 1, 2, 4, 5
//   image data    minimum code size, sub-blocks, 00             all
//   comment       21 FE, sub-blocks of the text and its 0, 00  modes 0, 4, 5
//   trailer       3B                                           all
// Modes 2 and 4 start on the old trailer and finish by widening the
// logical screen to cover the new frame.
#include "gif_format.h"
#include "progress_step.h"
#include "read.h"
#include "write.h"
#include "stream_digest.h"
#include "written_streams.h"
#include "write_context.h"

#include <cstring>
#include <new>

namespace {

// The module's context reports to the companion: its progress window and
// the toolkit-wide status.
bool CompanionProgress(void *, uint32_t step, uint32_t total, int32_t quiet) {
    return ReportProgressStep(step, total, quiet);
}
int32_t CompanionStatus(void *) {
    return GetErrorStatus();
}
void CompanionSetStatus(void *, int32_t status) {
    SetErrorStatus(status);
}

GifWriteContext moduleContext;

} // namespace

GifWriteContext &ModuleWriteContext() {
    moduleContext.hooks = {CompanionProgress, CompanionStatus, CompanionSetStatus, nullptr};
    return moduleContext;
}

GifWriteContext *NewWriteContext(const WriteHooks &hooks) {
    auto *context = new (std::nothrow) GifWriteContext();
    if (context != nullptr) context->hooks = hooks;
    return context;
}

void FreeWriteContext(GifWriteContext *context) {
    delete context;
}

FailureRecord &WriteFailure(GifWriteContext &gifWrite) {
    return gifWrite.failure;
}

void PassOnWriteFailure(GifWriteContext &gifWrite) {
    const FailureRecord &failure = gifWrite.failure;
    if (failure.reason != FailureNone)
        NoteFailure(ModuleFailure(), static_cast<FailureReason>(failure.reason), failure.frame,
                    failure.width, failure.height);
    gifWrite.failure = {};
}

namespace {

struct ColorTableSize {
    int32_t entries;
    uint8_t sizeBits;
};

ColorTableSize TableSizeFor(int32_t colorCount) {
    if (colorCount <= 2) return {2, 0};
    if (colorCount <= 16) return {16, 3};
    return {256, 7};
}

void WriteByte(GifWriteContext &gifWrite, uint8_t value) {
    WriteOutput(gifWrite, &value, 1);
}

void WriteLittle16(GifWriteContext &gifWrite, uint32_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    WriteOutput(gifWrite, bytes, 2);
}

// Each color as red, green, blue; black entries up to tableSize. The table
// goes out in one write.
void WriteColorTable(GifWriteContext &gifWrite, const RGBQUAD *colors, int32_t colorCount,
                     int32_t tableSize) {
    if (tableSize <= 0) return;
    uint8_t table[3 * 256] = {};
    for (int32_t i = 0; i < tableSize && i < colorCount; ++i) {
        table[3 * i] = colors[i].rgbRed;
        table[3 * i + 1] = colors[i].rgbGreen;
        table[3 * i + 2] = colors[i].rgbBlue;
    }
    WriteOutput(gifWrite, table, 3 * tableSize);
}

// The first of `count` entries with this color, or -1.
int32_t FindTransparentIndex(const RGBQUAD *colors, int32_t count, int32_t red, int32_t green,
                             int32_t blue) {
    for (int32_t i = 0; i < count; ++i) {
        if (colors[i].rgbRed == (red & 0xFF) && colors[i].rgbGreen == (green & 0xFF) &&
            colors[i].rgbBlue == (blue & 0xFF))
            return i;
    }
    return -1;
}

// The comment's text and its terminating zero, in sub-blocks of at most
// 255 bytes: one for up to 254 characters, more for a longer text.
void WriteCommentExtension(GifWriteContext &gifWrite, const char *comment, int32_t length) {
    WriteByte(gifWrite, 0x21);
    WriteByte(gifWrite, 0xFE);
    const int32_t total = length + 1;
    for (int32_t done = 0; done < total;) {
        const int32_t piece = total - done < 255 ? total - done : 255;
        WriteByte(gifWrite, static_cast<uint8_t>(piece));
        WriteOutput(gifWrite, comment + done, piece);
        done += piece;
    }
    WriteByte(gifWrite, 0x00);
}

namespace {

// Whether a block of `blockBytes` holds the DIB that `header` describes,
// of a depth the writer takes.
bool DibFitsBlock(const BITMAPINFOHEADER &header, size_t blockBytes) {
    const uint32_t bits = header.biBitCount;
    const int64_t width = header.biWidth, height = header.biHeight;
    const uint32_t colors = DibNumColors(&header);
    if (bits != 1 && bits != 4 && bits != 8) return false;
    if (width < 1 || width > 65535 || height < 1 || height > 65535 || colors > 256) return false;
    const uint64_t stride = DibRowBytes(bits, static_cast<uint64_t>(width));
    const uint64_t needed =
        sizeof(BITMAPINFOHEADER) + 4ull * colors + stride * static_cast<uint64_t>(height);
    return needed <= blockBytes;
}

} // namespace

void ReleaseImageWrite(GifWriteContext &gifWrite, HGLOBAL dib) {
    if (dib != nullptr) GlobalUnlock(dib);
    gifWrite.blocks.ReleaseAll();
}

// Locks the DIB and takes the encoder's three blocks: 1, or 0 with all of
// it undone.
int32_t PrepareImageWrite(GifWriteContext &gifWrite, HGLOBAL dib) {
    const auto *block = static_cast<const uint8_t *>(GlobalLock(dib));
    if (block == nullptr) return 0;
    // The header is taken once, and checked again as taken: the host may
    // have changed it since it was checked.
    std::memcpy(&gifWrite.dibHeader, block, sizeof gifWrite.dibHeader);
    if (!DibFitsBlock(gifWrite.dibHeader, GlobalSize(dib))) {
        GlobalUnlock(dib);
        return 0;
    }
    gifWrite.dibColors = block + sizeof(BITMAPINFOHEADER);
    auto &blocks = gifWrite.blocks;
    const bool taken =
        (gifWrite.classicSlots =
             static_cast<uint8_t *>(blocks.Take(gifWrite.hashKeysBlock, kHashKeysBytes))) &&
        (gifWrite.hashCodes =
             static_cast<uint16_t *>(blocks.Take(gifWrite.hashCodesBlock, kHashCodesBytes))) &&
        (gifWrite.packetBuffer =
             static_cast<uint8_t *>(blocks.Take(gifWrite.packetBlock, kPacketBytes)));
    if (!taken) {
        ReleaseImageWrite(gifWrite, dib);
        return 0;
    }
    return 1;
}

// `dib` null: the encoder's blocks could not be taken.
int32_t FailAndDelete(GifWriteContext &gifWrite, const char *path, HGLOBAL dib) {
    NoteFailure(gifWrite.failure, ReportedStatus(gifWrite) == StatusCancelled ? FailureCancelled
                                  : dib == nullptr                            ? FailureOutOfMemory
                                                                              : FailureCannotWrite);
    gifWrite.pendingBytes = 0;
    if (gifWrite.outputFile != -1) DataFileClose(gifWrite.outputFile);
    gifWrite.outputFile = -1;
    if (gifWrite.outputDeletable) DataFileDelete(path);
    if (dib != nullptr) ReleaseImageWrite(gifWrite, dib);
    return 0;
}

// Hands `count` bytes to the output: the file, or the memory that takes
// its place. False when they could not all go.
bool PutOutput(GifWriteContext &gifWrite, const uint8_t *bytes, int32_t count) {
    if (gifWrite.memoryOutput == nullptr)
        return __hwrite(gifWrite.outputFile, bytes, count) == count;
    if (gifWrite.memoryOutput->Append(bytes, static_cast<size_t>(count))) return true;
    NoteFailure(gifWrite.failure, FailureOutOfMemory); // the first reason of a call stays
    return false;
}

} // namespace

void FlushOutput(GifWriteContext &gifWrite) {
    const int32_t count = static_cast<int32_t>(gifWrite.pendingBytes);
    gifWrite.pendingBytes = 0;
    if (gifWrite.writeFailed || count == 0) return;
    if (!PutOutput(gifWrite, gifWrite.pending, count)) gifWrite.writeFailed = true;
}

void WriteOutput(GifWriteContext &gifWrite, const void *bytes, int32_t count) {
    if (gifWrite.writeFailed || count <= 0) return;
    const auto *from = static_cast<const uint8_t *>(bytes);
    while (count > 0) {
        if (gifWrite.pendingBytes == 0 && static_cast<uint32_t>(count) >= sizeof gifWrite.pending) {
            // Whole queues' worth with nothing waiting: handed to the file
            // as they are.
            const uint32_t whole = static_cast<uint32_t>(count) & ~(sizeof gifWrite.pending - 1);
            if (!PutOutput(gifWrite, from, static_cast<int32_t>(whole))) {
                gifWrite.writeFailed = true;
                return;
            }
            from += whole;
            count -= static_cast<int32_t>(whole);
            continue;
        }
        if (gifWrite.pendingBytes == sizeof gifWrite.pending) FlushOutput(gifWrite);
        const uint32_t room =
            static_cast<uint32_t>(sizeof gifWrite.pending) - gifWrite.pendingBytes;
        const uint32_t piece =
            static_cast<uint32_t>(count) < room ? static_cast<uint32_t>(count) : room;
        std::memcpy(gifWrite.pending + gifWrite.pendingBytes, from, piece);
        gifWrite.pendingBytes += piece;
        from += piece;
        count -= static_cast<int32_t>(piece);
    }
}

int32_t CheckWritableDib(HGLOBAL dib) {
    const size_t blockBytes = GlobalSize(dib);
    if (blockBytes < sizeof(BITMAPINFOHEADER)) return 0;
    const auto *header = static_cast<const BITMAPINFOHEADER *>(GlobalLock(dib));
    if (header == nullptr) return 0;
    BITMAPINFOHEADER copy;
    std::memcpy(&copy, header, sizeof copy);
    GlobalUnlock(dib);
    return DibFitsBlock(copy, blockBytes) ? 1 : 0;
}

namespace {

// The writes of progress reports that encoding an image gives, for an image
// whose stream is copied: one after each row but the last.
int32_t ReportRowsAsEncoded(GifWriteContext &gifWrite, int32_t progressTotal, int32_t quiet) {
    for (uint32_t row = 1; row < gifWrite.imageHeight; ++row) {
        ++gifWrite.progressStep;
        if (!ReportWriteStep(gifWrite, gifWrite.progressStep, static_cast<uint32_t>(progressTotal),
                             quiet))
            return 0;
    }
    return 1;
}

// Opens the output for a frame in `params.mode`: a new file, the one kept
// open, the one at the path, or memory; a frame that goes on an earlier one
// starts over its trailer. False when there is no output (the failure
// noted) or no earlier frame to go on.
bool OpenOutput(GifWriteContext &gifWrite, const GifSaveParams &params, bool startsFile,
                bool reusesKept, bool toMemory) {
    // A file kept open may still have its last bytes waiting, its trailer
    // last: they are written with the next frame's.
    const bool endWaits = reusesKept && gifWrite.pendingBytes > 0;
    if (!endWaits) gifWrite.pendingBytes = 0;
    if (startsFile && gifWrite.outputKept) DataFileClose(gifWrite.keptOutputFile);
    gifWrite.outputKept = false;
    if (reusesKept)
        gifWrite.outputFile = gifWrite.keptOutputFile;
    else if (toMemory)
        gifWrite.outputFile = -1;
    else
        gifWrite.outputFile =
            startsFile ? DataFileCreateOpen(params.path) : DataFileOpen(params.path);
    if (gifWrite.outputFile == -1 && !toMemory) {
        NoteFailure(gifWrite.failure, FailureCannotWrite);
        return false;
    }
    if (!reusesKept)
        gifWrite.outputDeletable = !toMemory && DataFileIsRegular(gifWrite.outputFile) != 0;
    if (endWaits) {
        --gifWrite.pendingBytes; // the trailer
    } else if (!startsFile && toMemory) {
        // The frame goes on over the trailer of the frames before it.
        const size_t held = gifWrite.memoryOutput->size();
        if (held < 13) return false;
        gifWrite.memoryOutput->Shorten(held - 1);
    } else if (!startsFile) {
        __llseek(gifWrite.outputFile, -1, 2);
    }
    return true;
}

// What a frame's headers are written from: the DIB's colors and the
// table that holds them, and whether the frame has a table of its own.
struct FrameColors {
    const RGBQUAD *colors;
    int32_t count;
    ColorTableSize table;
    bool local;    // a table of its own
    bool animated; // a frame of an animation: its delay and disposal written
};

// The header and logical screen of a new file, then the global table of a
// single image or the looping extension of an animation.
void WriteFileStart(GifWriteContext &gifWrite, const GifSaveParams &params,
                    const FrameColors &frame, uint32_t width, uint32_t height) {
    // A table sized to the frame gives the resolution its own bits.
    const uint32_t depth = gifWrite.globalBits != 0 && params.mode != WriteSingle
                               ? gifWrite.globalBits
                           : gifWrite.frameTableBits != 0 ? gifWrite.frameTableBits
                                                          : gifWrite.dibHeader.biBitCount;
    const uint8_t resolution = static_cast<uint8_t>((depth - 1) << 4);
    const bool global = params.mode == WriteSingle || gifWrite.globalBits != 0;
    const uint8_t globalSizeBits = params.mode == WriteSingle ? frame.table.sizeBits
                                   : global ? static_cast<uint8_t>(gifWrite.globalBits - 1)
                                            : frame.table.sizeBits;
    gifWrite.progressStep = 0;
    WriteOutput(gifWrite, "GIF89a", 6);
    WriteLittle16(gifWrite, width);
    WriteLittle16(gifWrite, height);
    WriteByte(gifWrite, static_cast<uint8_t>((global ? 0x80 : 0x00) | resolution | globalSizeBits));
    WriteByte(gifWrite, 0x00);
    WriteByte(gifWrite, 0x00);
    if (params.mode == WriteSingle) {
        WriteColorTable(gifWrite, frame.colors, frame.count, frame.table.entries);
    } else if (global) {
        uint8_t table[3 * 256] = {};
        std::memcpy(table, gifWrite.globalTable, 3 * size_t{gifWrite.globalColors});
        WriteOutput(gifWrite, table, 3 << gifWrite.globalBits);
    }
    if (params.mode != WriteSingle && !gifWrite.noLooping) {
        uint8_t looping[19] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                               'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
        looping[16] = static_cast<uint8_t>(gifWrite.loopCount);
        looping[17] = static_cast<uint8_t>(gifWrite.loopCount >> 8);
        WriteOutput(gifWrite, looping, sizeof looping);
    }
}

// The frame's graphic control, image descriptor and local table.
void WriteFrameHeaders(GifWriteContext &gifWrite, const GifSaveParams &params,
                       const FrameColors &frame) {
    int32_t transparentIndex = -1;
    if (gifWrite.transparentByIndex)
        transparentIndex = gifWrite.frameTransparent;
    else if (params.transparent)
        transparentIndex =
            FindTransparentIndex(frame.colors, frame.count, params.red, params.green, params.blue);

    // Graphic control: no disposal and no delay for a single image; in an
    // animation the frame's delay and its disposal, 1 (keep) when it gives
    // 0, unless the run writes it as given; the transparent flag when there
    // is a transparent index.
    const bool local = frame.local, animated = frame.animated;
    WriteByte(gifWrite, 0x21);
    WriteByte(gifWrite, 0xF9);
    WriteByte(gifWrite, 0x04);
    const uint8_t disposal =
        gifWrite.frameDisposal != 0 || gifWrite.disposalAsGiven ? gifWrite.frameDisposal & 7 : 1;
    WriteByte(gifWrite, static_cast<uint8_t>((animated ? disposal << 2 : 0x00) |
                                             (transparentIndex >= 0 ? 0x01 : 0x00)));
    WriteLittle16(gifWrite, animated ? static_cast<uint32_t>(params.delay) & 0xFFFF : 0);
    WriteByte(gifWrite, static_cast<uint8_t>(transparentIndex >= 0 ? transparentIndex : 0));
    WriteByte(gifWrite, 0x00);

    WriteByte(gifWrite, 0x2C);
    WriteLittle16(gifWrite, gifWrite.frameLeft);
    WriteLittle16(gifWrite, gifWrite.frameTop);
    WriteLittle16(gifWrite, gifWrite.imageWidth);
    WriteLittle16(gifWrite, gifWrite.imageHeight);
    WriteByte(gifWrite, static_cast<uint8_t>((local ? 0x80 | frame.table.sizeBits : 0x00) |
                                             (params.interlaced ? 0x40 : 0x00)));
    if (local) WriteColorTable(gifWrite, frame.colors, frame.count, frame.table.entries);
}

// Widens the logical screen of a file that a frame went on to cover it
// (`right`, `bottom`): the screen in the file, or in a file kept open the
// one its frames made, which is what the file holds. Gives the screen now.
void WidenScreen(GifWriteContext &gifWrite, bool reusesKept, bool toMemory, bool keepsOutput,
                 uint32_t right, uint32_t bottom, uint16_t &screenWidth, uint16_t &screenHeight) {
    uint16_t wasWidth = gifWrite.keptScreenWidth, wasHeight = gifWrite.keptScreenHeight;
    if (!reusesKept) {
        uint8_t screen[4] = {0, 0, 0, 0};
        FlushOutput(gifWrite);
        if (toMemory)
            std::memcpy(screen, gifWrite.memoryOutput->data() + 6, 4);
        else if (__llseek(gifWrite.outputFile, 6, 0), __hread(gifWrite.outputFile, screen, 4) != 4)
            gifWrite.writeFailed = true;
        wasWidth = static_cast<uint16_t>(screen[0] | screen[1] << 8);
        wasHeight = static_cast<uint16_t>(screen[2] | screen[3] << 8);
    }
    screenWidth = static_cast<uint16_t>(right > wasWidth ? right : wasWidth);
    screenHeight = static_cast<uint16_t>(bottom > wasHeight ? bottom : wasHeight);
    if (toMemory) {
        FlushOutput(gifWrite);
        uint8_t *const screen = gifWrite.memoryOutput->data() + 6;
        screen[0] = static_cast<uint8_t>(screenWidth);
        screen[1] = static_cast<uint8_t>(screenWidth >> 8);
        screen[2] = static_cast<uint8_t>(screenHeight);
        screen[3] = static_cast<uint8_t>(screenHeight >> 8);
    } else if (!reusesKept || screenWidth != wasWidth || screenHeight != wasHeight) {
        FlushOutput(gifWrite);
        __llseek(gifWrite.outputFile, 6, 0);
        WriteLittle16(gifWrite, screenWidth);
        WriteLittle16(gifWrite, screenHeight);
        if (keepsOutput) {
            // The next frame goes on at the end.
            FlushOutput(gifWrite);
            __llseek(gifWrite.outputFile, 0, 2);
        }
    }
}

// WriteGifImage, with the image data's sub-blocks copied from `stream`
// (`streamBytes` of them) when it is not null.
int32_t WriteImage(GifWriteContext &gifWrite, const GifSaveParams &params, const uint8_t *stream,
                   uint32_t streamBytes) {
    if (params.dib == nullptr) return 0;
    // A DIB that cannot be written is refused before any file is touched.
    if (!CheckWritableDib(params.dib)) return 0;
    gifWrite.hashKeysBlock = gifWrite.hashCodesBlock = gifWrite.packetBlock = nullptr;
    gifWrite.blocks.Clear();
    gifWrite.writeFailed = false;
    const bool startsFile = params.mode == WriteSingle || (params.mode & WriteFirstFrame) != 0;
    const bool reusesKept = !startsFile && gifWrite.outputKept;
    const bool toMemory = gifWrite.memoryOutput != nullptr;
    if (!OpenOutput(gifWrite, params, startsFile, reusesKept, toMemory)) return 0;
    if (!PrepareImageWrite(gifWrite, params.dib))
        return FailAndDelete(gifWrite, params.path, nullptr);

    const BITMAPINFOHEADER &header = gifWrite.dibHeader;
    const int32_t colorCount = static_cast<int32_t>(DibNumColors(&gifWrite.dibHeader));
    const uint8_t tableBits = gifWrite.frameTableBits;
    const ColorTableSize table =
        tableBits != 0 ? ColorTableSize{1 << tableBits, static_cast<uint8_t>(tableBits - 1)}
                       : TableSizeFor(colorCount);
    const FrameColors frame = {reinterpret_cast<const RGBQUAD *>(gifWrite.dibColors), colorCount,
                               table, params.mode != WriteSingle && !gifWrite.frameUsesGlobal,
                               params.mode != WriteSingle};
    gifWrite.rowStride = static_cast<int32_t>(DibRowBytes(header.biBitCount, header.biWidth));
    gifWrite.dibBits = gifWrite.dibColors + 4 * colorCount;
    gifWrite.imageWidth = static_cast<uint16_t>(header.biWidth);
    gifWrite.imageHeight = static_cast<uint16_t>(header.biHeight);
    // Where the image reaches on the screen, which no screen holds past 65535.
    const uint32_t frameRight = uint32_t{gifWrite.frameLeft} + gifWrite.imageWidth;
    const uint32_t frameBottom = uint32_t{gifWrite.frameTop} + gifWrite.imageHeight;
    if (frameRight > 65535 || frameBottom > 65535)
        return FailAndDelete(gifWrite, params.path, params.dib);
    const int32_t progressTotal =
        params.mode == WriteSingle ? gifWrite.imageHeight : params.progressTotal;

    // The screen a file starts with: the image's reach, or more where it is
    // given.
    const uint32_t startWidth =
        frameRight > gifWrite.leastScreenWidth ? frameRight : gifWrite.leastScreenWidth;
    const uint32_t startHeight =
        frameBottom > gifWrite.leastScreenHeight ? frameBottom : gifWrite.leastScreenHeight;
    if (startsFile) WriteFileStart(gifWrite, params, frame, startWidth, startHeight);
    WriteOutput(gifWrite, gifWrite.blocksBefore, static_cast<int32_t>(gifWrite.blocksBeforeBytes));
    WriteFrameHeaders(gifWrite, params, frame);

    const uint8_t minCodeSize = tableBits != 0 ? static_cast<uint8_t>(tableBits < 2 ? 2 : tableBits)
                                               : MinCodeSizeFor(header.biBitCount);
    WriteByte(gifWrite, minCodeSize);
    gifWrite.initCodeWidth = minCodeSize + 1u;
    // An animation frame's stream is remembered, for appends that carry the
    // frame over later; a copied one already is.
    const bool remembers = stream == nullptr && frame.animated && !gifWrite.forgetStreams;
    const StreamShape shape = {gifWrite.imageWidth, gifWrite.imageHeight, header.biBitCount,
                               params.interlaced != 0};
    StreamDigest digest;
    if (stream != nullptr) {
        if (!ReportRowsAsEncoded(gifWrite, progressTotal, params.quiet))
            return FailAndDelete(gifWrite, params.path, params.dib);
        WriteOutput(gifWrite, stream, static_cast<int32_t>(streamBytes));
    } else {
        gifWrite.streamDigest = remembers ? &digest : nullptr;
        const int32_t encoded =
            EncodeImageData(gifWrite, params.interlaced, progressTotal, params.quiet);
        gifWrite.streamDigest = nullptr;
        if (!encoded) return FailAndDelete(gifWrite, params.path, params.dib);
    }
    WriteByte(gifWrite, 0x00);
    WriteOutput(gifWrite, gifWrite.blocksAfter, static_cast<int32_t>(gifWrite.blocksAfterBytes));

    const int32_t commentLength = lstrlenA(params.comment);
    if ((params.mode == WriteSingle || (params.mode & WriteLastFrame) != 0) && commentLength > 0)
        WriteCommentExtension(gifWrite, params.comment, commentLength);
    WriteByte(gifWrite, 0x3B);

    // A file kept open for the next frame keeps its last bytes waiting, so
    // that the file is written in whole pieces of the queue; any other is
    // complete at the end of the call.
    const bool keepsOutput = gifWrite.keepOutputOpen && !toMemory &&
                             (params.mode == WriteFirstFrame || params.mode == WriteNextFrame);
    uint16_t screenWidth = static_cast<uint16_t>(startWidth);
    uint16_t screenHeight = static_cast<uint16_t>(startHeight);
    if (!startsFile)
        WidenScreen(gifWrite, reusesKept, toMemory, keepsOutput, frameRight, frameBottom,
                    screenWidth, screenHeight);
    // A write that failed on the way (a full disk) fails the call.
    if (!keepsOutput) FlushOutput(gifWrite);
    if (gifWrite.writeFailed) return FailAndDelete(gifWrite, params.path, params.dib);
    if (keepsOutput) {
        gifWrite.outputKept = true;
        gifWrite.keptOutputFile = gifWrite.outputFile;
        gifWrite.keptScreenWidth = screenWidth;
        gifWrite.keptScreenHeight = screenHeight;
    } else if (!toMemory) {
        DataFileClose(gifWrite.outputFile);
    }
    gifWrite.outputFile = -1;
    ReleaseImageWrite(gifWrite, params.dib);
    if (remembers) {
        uint64_t value[2], length = 0;
        digest.Finish(value, length);
        RememberWrittenStream(value, length, shape);
    }
    return 1;
}

} // namespace

bool KeepOutputOpen(GifWriteContext &gifWrite, bool keep) {
    gifWrite.keepOutputOpen = keep;
    if (keep || !gifWrite.outputKept) return true;
    // What still waits goes to the file before it is closed.
    gifWrite.outputFile = gifWrite.keptOutputFile;
    gifWrite.writeFailed = false;
    FlushOutput(gifWrite);
    // On the disk before the caller's last look at the file it replaces:
    // the move after that look then waits for nothing, and the moment in
    // which another writer goes unseen is as short as a rename.
    if (!gifWrite.writeFailed && DataFileIsRegular(gifWrite.keptOutputFile) &&
        !DataFileFlush(gifWrite.keptOutputFile))
        gifWrite.writeFailed = true;
    DataFileClose(gifWrite.keptOutputFile);
    gifWrite.outputFile = -1;
    gifWrite.outputKept = false;
    return !gifWrite.writeFailed;
}

int32_t WriteGifImage(GifWriteContext &gifWrite, const GifSaveParams &params) {
    return WriteImage(gifWrite, params, nullptr, 0);
}

int32_t WriteGifImageCopyingStream(GifWriteContext &gifWrite, const GifSaveParams &params,
                                   const uint8_t *stream, uint32_t streamBytes) {
    return WriteImage(gifWrite, params, stream, streamBytes);
}

HGLOBAL WriteSingleImageToMemory(GifWriteContext &gifWrite, const GifSaveParams &params,
                                 uint32_t &length) {
    GrowingArray<uint8_t> bytes;
    GifSaveParams single = params;
    single.mode = WriteSingle;
    single.path = "";
    gifWrite.memoryOutput = &bytes;
    const int32_t written = WriteGifImage(gifWrite, single);
    gifWrite.memoryOutput = nullptr;
    if (!written) return nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void *into = block != nullptr ? GlobalLock(block) : nullptr;
    if (into == nullptr) {
        if (block != nullptr) GlobalFree(block);
        NoteFailure(gifWrite.failure, FailureOutOfMemory);
        return nullptr;
    }
    std::memcpy(into, bytes.data(), bytes.size());
    GlobalUnlock(block);
    length = static_cast<uint32_t>(bytes.size());
    return block;
}

size_t SingleImageBytes(GifWriteContext &gifWrite, const GifSaveParams &params, uint8_t tableBits) {
    GrowingArray<uint8_t> bytes;
    GifSaveParams single = params;
    single.mode = WriteSingle;
    single.path = "";
    gifWrite.memoryOutput = &bytes;
    gifWrite.frameTableBits = tableBits;
    const int32_t written = WriteGifImage(gifWrite, single);
    gifWrite.frameTableBits = 0;
    gifWrite.memoryOutput = nullptr;
    return written ? bytes.size() : 0;
}

int32_t WriteSingleImageSafely(GifWriteContext &gifWrite, const GifSaveParams &params) {
    if (!CheckWritableDib(params.dib) || params.path == nullptr) return 0;
    char target[QV3_PATH_BYTES] = {};
    const int32_t kind = DataFileTarget(params.path, target, sizeof target);
    if (kind == TargetUnusable) return 0;
    GifSaveParams toFile = params;
    // A device or pipe takes the image as it is written, and is never
    // replaced or deleted.
    if (kind == TargetStream) return WriteGifImage(gifWrite, toFile);
    // A file is written beside the target and moved over it once complete,
    // so that a failure never damages what stood there.
    char beside[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(target, beside, sizeof beside)) {
        NoteFailure(gifWrite.failure, FailureCannotWrite);
        return 0;
    }
    toFile.path = beside;
    if (!WriteGifImage(gifWrite, toFile) || !DataFileCommitReplace(beside, target)) {
        NoteFailure(gifWrite.failure, FailureCannotWrite); // unless the write gave its own reason
        DataFileDelete(beside);
        return 0;
    }
    return 1;
}

int32_t WriteAnimation(GifWriteContext &gifWrite, const char *path, uint32_t frameCount,
                       uint16_t loopCount, const char *comment, AnimationFrameSource next,
                       void *context) {
    if (path == nullptr || next == nullptr || frameCount == 0) return 0;
    // An animation is written beside its target and moved over it once
    // complete; a device or pipe cannot take it, as the screen is widened
    // at the start of the file as frames come.
    char target[QV3_PATH_BYTES] = {};
    if (DataFileTarget(path, target, sizeof target) != TargetMissing &&
        DataFileTarget(path, target, sizeof target) != TargetRegular)
        return 0;
    char beside[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(target, beside, sizeof beside)) {
        NoteFailure(gifWrite.failure, FailureCannotWrite);
        return 0;
    }
    gifWrite.loopCount = loopCount;
    KeepOutputOpen(gifWrite, true);
    int32_t written = 1;
    for (uint32_t index = 0; index < frameCount && written; ++index) {
        AnimationFrame frame = {};
        if (!next(context, index, &frame) || frame.dib == nullptr) {
            written = 0;
            break;
        }
        const int32_t mode = frameCount == 1           ? WriteSingle
                             : index == 0              ? WriteFirstFrame
                             : index + 1 == frameCount ? WriteLastFrame
                                                       : WriteNextFrame;
        const GifSaveParams params = {
            beside,     frame.dib, frame.interlaced, frame.transparent, frame.red, frame.green,
            frame.blue, mode,      frame.delay,      comment,           0,         1};
        if (frame.left < 0 || frame.top < 0 || frame.left > 65535 || frame.top > 65535) {
            written = 0;
            break;
        }
        gifWrite.frameDisposal = static_cast<uint8_t>(frame.disposal);
        gifWrite.frameLeft = static_cast<uint16_t>(frame.left);
        gifWrite.frameTop = static_cast<uint16_t>(frame.top);
        written = WriteGifImage(gifWrite, params);
        gifWrite.frameDisposal = 0;
        gifWrite.frameLeft = gifWrite.frameTop = 0;
    }
    gifWrite.loopCount = 0;
    if (!KeepOutputOpen(gifWrite, false)) written = 0;
    if (!written || !DataFileCommitReplace(beside, target)) {
        NoteFailure(gifWrite.failure, FailureCannotWrite); // unless the write gave its own reason
        DataFileDelete(beside);
        return 0;
    }
    return 1;
}
