// The state of one writer: the output file, the source DIB and
// the encoder's tables and code state. Every write resets the output, the
// blocks and the dictionary before use. Two things carry over between calls
// on purpose: progressStep, which runs on over the frames of one file
// (modes 2 and 4 continue the count that mode 1 began), and the step caches
// (pairSteps, quadSteps), whose entries are tagged with a dictionary epoch
// that no later image reuses (the quads with its low byte, their table
// emptied whenever that byte comes round), so that a stale entry is never
// taken and changes no result. (The memory of the streams this process
// wrote, for the append's fast path, carries over too: copied_streams/.)
#ifndef QV3GIF_WRITE_CONTEXT_H
#define QV3GIF_WRITE_CONTEXT_H

#include "block_ledger.h"
#include "classic_table.h"
#include "growing_array.h"
#include "qv3kernel.h"
#include "read.h"
#include "write.h"

#include <cstdint>

constexpr int32_t kHashTableSize = kClassicSlots; // the classic compress program's table
constexpr uint32_t kHashKeysBytes = 4 * kHashTableSize;
constexpr uint32_t kHashCodesBytes = 2 * kHashTableSize;
constexpr uint32_t kPacketBytes = 257;
constexpr uint32_t kPacketLimit = 254; // data bytes per sub-block
constexpr uint32_t kCodeBytesLimit = 16 * 1024;
constexpr uint32_t kCodeListLength = 4096;
constexpr uint32_t kStringPlaceBits = 15;
// A string's first place is its prefix code plus a hash of its pixel.
constexpr uint32_t kStringPlaces = (1u << kStringPlaceBits) + 4096;

struct GifWriteContext {
    // Whom the write reports its steps to and asks about a cancel.
    WriteHooks hooks;
    // Why the last write failed: the first reason noted.
    FailureRecord failure;
    // Container part.
    int32_t outputFile; // -1: no file
    // The DIB's header as it was when the write took the DIB: the block is
    // the host's memory, and a header that changed under the write must
    // not move its rows outside the block.
    BITMAPINFOHEADER dibHeader;
    const uint8_t *dibColors; // the block's color table
    const uint8_t *dibBits;   // the pixel rows, bottom row first
    int32_t rowStride;
    uint16_t imageWidth;
    uint16_t imageHeight;
    HGLOBAL hashKeysBlock;
    HGLOBAL hashCodesBlock;
    HGLOBAL packetBlock;
    BlockLedger<3> blocks; // the three above while a write holds them
    // The classic table's two blocks, taken at their classic sizes (5003
    // keys of 4 bytes, 5003 codes of 2), so that a write takes the memory it
    // always took and fails where it always failed when there is none. The
    // dictionary keeps one byte a slot, in the keys' block, to say which
    // slots are taken; the codes' block is held and not read: the codes live
    // in the dictionary's own tables.
    uint8_t *classicSlots;
    uint16_t *hashCodes;
    uint8_t *packetBuffer;
    // Set by the first write to the output file that fails; every later
    // write is then skipped and the call fails.
    bool writeFailed;
    bool outputDeletable; // a regular file, removed after a failure; a device never is
    // Where a single image written into memory goes instead of a file
    // (null: to the output file).
    GrowingArray<uint8_t> *memoryOutput;
    // While frames are written one after another into one file (an
    // append's rebuild, an animation): whether it stays open from one frame
    // to the next, the open file (outputKept), and the logical screen as
    // the frames so far widened it, so that a frame costs its own writes
    // alone, not an open, a read of the screen and a close.
    bool keepOutputOpen;
    bool outputKept;
    int32_t keptOutputFile;
    uint16_t keptScreenWidth, keptScreenHeight;
    // While an animation frame's image data is encoded: its digest, which
    // each sub-block goes into as the code writer cuts it (see
    // stream_digest.h); null otherwise.
    class StreamDigest *streamDigest;
    // Bytes on their way to the output file. Handing every field and every
    // sub-block to the file on its own costs a system call for each few
    // bytes; they are gathered here and written in large pieces instead,
    // from the start of a page to the start of a page of the file: the
    // system copies whole aligned pages many times faster.
    uint32_t pendingBytes;
    alignas(4096) uint8_t pending[1 << 16];
    // The count the looping extension of an animation's first frame gives
    // (0: for ever); set for one animation by WriteAnimation, else 0.
    uint16_t loopCount;
    // The disposal an animation frame's graphic control gives (0: the
    // usual 1, keep); set for one frame by WriteAnimation, else 0.
    uint8_t frameDisposal;
    // The place of an animation frame on the screen; set for one frame by
    // WriteAnimation, else 0 (every other write puts its image at 0,0).
    uint16_t frameLeft, frameTop;
    // Set by an AnimationStream for its whole run, else 0: the disposal
    // written as frameDisposal gives it (0 too), the looping extension
    // left out, the screen at least this large, and streams not
    // remembered (only the module's own appends look them up).
    bool disposalAsGiven;
    bool noLooping;
    bool forgetStreams;
    uint16_t leastScreenWidth, leastScreenHeight;
    // Set for one frame by an AnimationStream (-1: none), in place of the
    // index of the transparent color: the index as given.
    bool transparentByIndex;
    int32_t frameTransparent;
    // Set for one frame by an AnimationStream, else 0: the frame's table
    // of 1 << frameTableBits entries (0: 2, 16 or 256 for the DIB's colors)
    // and codes as narrow as that table allows; a frame of the file's
    // global table writes none of its own.
    uint8_t frameTableBits;
    bool frameUsesGlobal;
    // Set by an AnimationStream for its whole run: the global table that
    // an animation's file starts with (globalBits 0: none), its
    // globalColors entries as red, green, blue.
    const uint8_t *globalTable;
    uint32_t globalColors;
    uint8_t globalBits;
    // Set for one frame by an AnimationStream, else null: extension blocks
    // written as they are before the frame's graphic control, and, of the
    // last frame, after its image data (before the comment).
    const uint8_t *blocksBefore, *blocksAfter;
    uint32_t blocksBeforeBytes, blocksAfterBytes;

    // Encoder part.
    uint32_t initCodeWidth;
    uint32_t progressStep;    // runs on over all frames of one file
    uint8_t rowPixels[65536]; // one row of a 1- or 4-bit DIB, a pixel per byte
    // Two steps of the dictionary at once (see step_caches.h), valid for
    // the dictionary of one epoch: each entry holds the epoch, the prefix
    // code and two pixels, and the code of the string they make.
    uint64_t pairSteps[4096];
    // Four steps at once, from two pairs: the four pixels, the prefix code,
    // the code they lead to and the epoch's low byte in one number.
    uint64_t quadSteps[4096 + 4096]; // a hash of 12 bits plus a prefix code
    uint32_t pairEpoch;
    // The dictionary (see lzw_dictionary.h): the key and code of the string
    // at each place of its hash table, and the key of every code made (one
    // more for the code past the last, which the loop may store before a
    // clear).
    uint32_t stringAt[kStringPlaces];
    uint32_t keyOfCode[4097];
    // The dictionary of an image of the pixels 0 and 1 alone (see
    // two_valued_encoder.cpp), indexed by code: the code after one, two and
    // three pixels, 16 times the code after four (0: none), and each code's
    // ancestors.
    uint16_t afterPixel[2 * 4096];
    uint16_t afterTwoPixels[4 * 4096];
    uint16_t afterThreePixels[8 * 4096];
    uint16_t afterFourPixels[16 * 4096];
    struct StringLineage {
        uint16_t up[3];    // the codes one, two and three pixels shorter
        uint8_t lastThree; // its last three pixels, the last in bit 2
        uint8_t length;    // in pixels, 5 for any longer
    } lineage[4097];
    // The dictionary of an image of pixels below 64 (see DirectDictionary
    // in lzw_dictionary.h): the code after each code and pixel (0: none),
    // for each pixel a column of every code and the one past the last; the
    // first directColumns columns are in use. There is a column for every
    // value of a byte: the rows are the host's memory, read again as they
    // are coded, and a host that writes them meanwhile gets a wrong image,
    // never a store outside the table. (Columns never used cost no memory.)
    uint16_t codeAfter[256 * 4097];
    uint32_t directColumns;
    // The codes of the encoder's loop, waiting to be packed, and the packed
    // bytes, cut into sub-blocks whenever kCodeBytesLimit is passed (with
    // room for a whole list of codes of 12 bits past it).
    uint16_t codeList[kCodeListLength + 4];
    uint8_t codeBytes[kCodeBytesLimit + kCodeListLength * 3 / 2 + 64];
};

// Queues `count` bytes for the output file unless an earlier write failed.
void WriteOutput(GifWriteContext &gifWrite, const void *bytes, int32_t count);
// Writes what is queued; before a seek, a read and the close.
void FlushOutput(GifWriteContext &gifWrite);

// A step of a long write, reported through the context's hooks: false
// when the host cancelled.
inline bool ReportWriteStep(GifWriteContext &gifWrite, uint32_t step, uint32_t total,
                            int32_t quiet) {
    return gifWrite.hooks.progress(gifWrite.hooks.context, step, total, quiet);
}
// The status of the running write, as its hooks say.
inline int32_t ReportedStatus(const GifWriteContext &gifWrite) {
    return gifWrite.hooks.status(gifWrite.hooks.context);
}

#endif
