// The reader's state, one context per user (the exports' module-level one,
// each handle's own): the loaded file, the six working tables, the frame
// being loaded, the LZW decoder's code state, the failure record, the walk
// memory and the hooks to the host. Every read operation resets what it
// uses before use.
#ifndef QV3GIF_READ_CONTEXT_H
#define QV3GIF_READ_CONTEXT_H

#include "block_ledger.h"
#include "gif_format.h"
#include "read.h"
#include "walk_memory.h"
#include "fault_guarded.h"
#include "qv3kernel.h"

#include <cstdint>

constexpr uint32_t kFileBlockSlack = 10; // zero bytes after the file's last byte
constexpr uint32_t kReadPieceBytes = 32767;

// How the next load of a file takes its bytes.
enum class FileLoad : uint8_t {
    Kept, // the block kept from the load before when it still stands; else a copy or a view
    Copy, // the same, but never a view: a copy kept or made
    Read, // read into a block of this load's own, nothing kept
};

struct GifReadContext {
    ReadHooks hooks;
    FailureRecord failure;
    WalkMemory walkMemory;

    // The place, delay and graphic control of the frame the run walked to
    // last, for the caller's view of it.
    struct RunFramePlace {
        uint16_t left, top;
        uint16_t delay;
        uint8_t disposal;
        int32_t transparent;
    } runPlace;
    // The frame a step of the run walked to, until it is taken: where its
    // image data begins (null: no frame waits) and the length of its
    // sub-blocks as the step measured them (0: no terminator ends them).
    const uint8_t *waitingImageData;
    uint32_t waitingSpan;

    // The loaded file: N bytes then kFileBlockSlack zero bytes, locked while
    // held. cursor never goes further than dataEnd + 1: every place past
    // dataEnd reads alike (the end of the data).
    HGLOBAL fileBlock;
    // The bytes are the caller's (OpenFrameSequenceBytes, DescribeGifBytes):
    // no block, and no zero bytes after them. Every read stops at dataEnd
    // and takes what lies beyond as zeros.
    bool bytesBorrowed;
    // A last sub-block that runs one byte past the end of the bytes, with
    // that byte as zero.
    uint8_t lastSubBlock[256 + 8];
    const uint8_t *fileStart;
    const uint8_t *cursor;
    const uint8_t *dataEnd;
    // How the next load of a file takes it (set for one load by the caller
    // that asks for it; Kept after every load).
    FileLoad nextLoad;
    // The file block maps the file's pages: reads of it run under the
    // fault guard (a file cut short faults there).
    bool fileMapped;
    // An open frame run keeps the fault guard's handlers installed from its
    // open to its end, rather than around each of its frames.
    bool runHoldsFaultHandlers;
    // The version of the file that a read (not a view) loaded, 0 for a view;
    // for a view, the number of its mapping (DataFileBlockVersion), 0 for a
    // read file.
    uint64_t fileVersion;
    uint64_t viewVersion;
    // Whether that version was settled as the file was loaded
    // (DataFileVersionSettled): only then does it stand for these bytes at
    // a later load, and a walk of them may be remembered.
    bool versionSettled;

    // Within one load export call, the file that the validity check loaded,
    // kept locked for the loader, which reads the same bytes from it instead
    // of loading the file again (see HoldLoadedFile).
    bool holdingFile;
    HGLOBAL heldFileBlock;
    const char *heldPath;
    const uint8_t *heldDataEnd;
    bool heldMapped;

    // The six working tables; each pointer is valid while its handle is not
    // 0. The decoder keeps its dictionary in the tables further down and
    // reads sub-blocks in place, so the suffix and prefix tables and the
    // block buffer are taken for the allocation contract (a load takes six
    // tables, and fails where any of them cannot be had) and never read.
    HGLOBAL stringStackBlock;
    HGLOBAL suffixTableBlock;
    HGLOBAL prefixTableBlock;
    HGLOBAL blockBufferBlock;
    HGLOBAL globalColorsBlock;
    HGLOBAL localColorsBlock;
    // For a copy of a file kept from call to call (settled), the tables are
    // these, set up once for that copy (its DataFileBlockVersion in
    // tablesVersion): zeroed, and the global table converted once
    // (globalColorsReady); the three tables that are never read are not
    // taken for it.
    uint8_t keptStringStack[4096];
    RGBQUAD keptGlobalColors[256];
    RGBQUAD keptLocalColors[256];
    uint64_t tablesVersion;
    bool globalColorsReady;
    uint8_t *stringStack;  // 4096 bytes: damaged chains are expanded on it
    uint8_t *suffixTable;  // 4096 entries; held, not read
    uint16_t *prefixTable; // 4096 entries; held, not read
    uint8_t *blockBuffer;  // 257 bytes; held, not read
    RGBQUAD *globalColors; // 256 entries
    RGBQUAD *localColors;  // 256 entries

    // The frame being loaded, and its number in the file.
    uint64_t frameNumber;
    uint8_t screenPacked; // the logical screen's packed byte
    uint8_t imagePacked;  // the image descriptor's packed byte
    uint16_t imageWidth;
    uint16_t imageHeight;
    BITMAPINFOHEADER *dibHeader;
    uint8_t *dibBits;
    uint32_t rowStride;

    // Every block above and below that the operation holds, to be let go of
    // on every path out.
    BlockLedger<12> blocks;

    HGLOBAL dibBlock;       // the DIB being filled, 0 when none is held
    HGLOBAL commentBlock;   // a comment being described, 0 when none is held
    HGLOBAL rowBufferBlock; // the decoder's row buffer, 0 when none is held
    uint8_t *rowBuffer;
    uint32_t rowBufferBytes; // of the row buffer held
    // The 8 bytes after a DIB row being collected in place, which a
    // string's tail chunk may overwrite until the row is complete; spillAt
    // is 0 when no row holds them.
    uint8_t *spillAt;
    uint64_t spillKept;

    // What the decoder met of damage in the frame it decoded last, and let
    // pass (kDamage... bits; reset by each decode): a first code that names
    // no entry is read as 0, a later one beyond the next entry as that
    // entry, rows the data does not reach are 0.
    uint32_t decodeDamage;

    // Row placement.
    uint32_t rowWidth;     // of the image being decoded
    bool rowsInterlaced;   // placed in the interlaced order
    uint32_t rowCursor;    // image row, from the top, of the next completed row
    uint16_t rowsEmitted;  // rows completed, those beyond the image included
    int32_t interlacePass; // 0 to 3, then 4 after the last pass

    // The decoder's form of the dictionary: for each entry its link (prefix
    // code and suffix pixel: the entry as the format defines it, zero where
    // no entry has been made in this load), its string length - 1 and its
    // pixels in chunks of 8 from the start of the string: the last, partial
    // chunk in tailChunk (unused bytes 0), the earlier ones through
    // chunkPrefix, the entry whose string ends where that chunk begins. An
    // entry whose prefix chain runs through a code that was not defined when
    // the entry was made (damaged data) has lengthMinus1 kWildEntry and is
    // expanded through the links alone. The lengths are a
    // table of their own, small enough to stay in the nearest cache: every
    // string's place in the row waits on one.
    // Two slots more than there are codes: a full dictionary makes its
    // entries in the first, where nothing reads them; the second stands
    // for the end of the data.
    uint16_t linkPrefix[kMaxCodes + 2];
    uint8_t linkSuffix[kMaxCodes + 2];
    uint16_t lengthMinus1[kMaxCodes + 2];
    uint16_t chunkPrefix[kMaxCodes + 2];
    uint64_t tailChunk[kMaxCodes + 2];
    uint8_t stringScratch[kMaxCodes + 16]; // a string that crosses a row end
    uint8_t firstPixel[kMaxCodes + 2];     // of well-formed entries, once no pixel is kept
    // Codes below which the last decode that ended may have left the
    // tables above otherwise than a start makes them (0: unknown, as after
    // a decode that a fault cut short), and the highest entry a clear code
    // ended in the decode running now.
    uint32_t dictionaryTouched;
    uint32_t rootsClearCode; // the clear code whose roots the last start made
    uint32_t dictionaryHighWater;
};

// What a decode met and let pass.
constexpr uint32_t kDamageUndefinedCode = 1; // codes the dictionary did not hold yet
constexpr uint32_t kDamageRowsMissing = 2;   // the data ended before the last row

// Marks in lengthMinus1 for codes that are no well-formed entry.
constexpr uint16_t kUndefinedEntry = 0xFFFD; // not made since the last clear (nextCode and beyond)
constexpr uint16_t kControlEntry = 0xFFFE;   // the clear and end codes, and the end of the data
constexpr uint16_t kWildEntry = 0xFFFF;      // made from damaged data: expanded by its links

inline void SetReadStatus(GifReadContext &gifRead, int32_t status) {
    gifRead.hooks.setStatus(gifRead.hooks.host, status);
}
inline int32_t ReadStatus(GifReadContext &gifRead) {
    return gifRead.hooks.status(gifRead.hooks.host);
}
// A step reported to the host: false when it cancelled (then
// StatusCancelled).
inline bool ReportReadProgress(GifReadContext &gifRead, uint32_t step, uint32_t total,
                               int32_t quiet) {
    if (gifRead.hooks.progress(gifRead.hooks.host, step, total, quiet) != 0) return true;
    SetReadStatus(gifRead, StatusCancelled);
    return false;
}
// `step()` under the fault guard where it reads a mapped file for a
// context that guards, directly otherwise: its result (1 for a step that
// returns nothing), 0 after a fault. Memory of the module's own (a copy,
// a block read, borrowed bytes) cannot fault.
template <class Step> int32_t RunReadStep(GifReadContext &gifRead, Step &&step) {
    return gifRead.hooks.faultGuarded && gifRead.fileMapped ? Guarded(step) : Unguarded(step);
}

#endif
