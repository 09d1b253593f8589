// What the information walk learned of a file: where each frame's image
// descriptor lies and the depth the walk had reached there. A host that
// loads frame after frame of one file asks for the whole-file walk on
// every load; while the file is the very version walked, the walk's
// answers come from here, and the loader goes straight to its frame.
#ifndef QV3GIF_WALK_MEMORY_H
#define QV3GIF_WALK_MEMORY_H

#include "growing_array.h"

#include <cstdint>

struct GifReadContext;

struct RememberedWalk {
    uint16_t formatCode;
    int32_t result; // the walk's result: the sum of the frames' heights
    uint32_t frames;
    const uint32_t *descriptorOffsets; // of each frame, from the file's first byte
    const uint8_t *depths;             // the walk's depth at each frame
    // Of each frame's image data: where its minimum code size byte lies,
    // and the bytes of its sub-blocks up to their terminator (0 when no
    // terminator ends them within the file).
    const uint32_t *imageDataOffsets;
    const uint32_t *subBlockBytes;
};

// What a context remembers of the walk of the file it walked last.
struct WalkMemory {
    // The loaded file that the walk read: its versions and size. A read
    // file has a version of its own (device, inode, size and times); a
    // view has the number of its mapping, which a view handed out again
    // keeps only while those are the same. Either stands for the bytes
    // only once settled (GifReadContext::versionSettled).
    uint64_t fileVersion = 0, viewVersion = 0;
    uint32_t fileBytes = 0;
    uint32_t trailerOffset = 0;
    bool complete = false;
    RememberedWalk walk = {};
    GrowingArray<uint32_t> offsets;
    GrowingArray<uint8_t> depths;
    GrowingArray<uint32_t> imageDataOffsets, subBlockBytes;
    uint32_t nextFrameHint = 0; // the frame after the one asked for last
    bool recordFailed = false;
};

// The walk remembered for the file loaded now (the same version of the
// same file, by the loaded block's version, settled when it was walked and
// now), or null. Where the caller goes next is checked against the bytes:
// the trailer where the walk met it and, for a frame `frameIndex` of the
// walk, its image introducer; bytes that differ (a writer that moves no
// stamp) forget the walk, and the caller walks the file again.
const RememberedWalk *RecallWalk(GifReadContext &gifRead, int32_t frameIndex);

// A walk of the loaded file as it goes: begun, each frame in order, and
// ended at the trailer (the cursor just past it); a walk that does not end,
// or of a version that was not settled, is not remembered.
void BeginWalkRecord(GifReadContext &gifRead);
void RecordWalkFrame(GifReadContext &gifRead, const uint8_t *descriptor, uint8_t depth,
                     const uint8_t *imageData, uint32_t subBlockBytes);
void EndWalkRecord(GifReadContext &gifRead, uint16_t formatCode, int32_t result);
// For a walk whose file turned out to change as it was read.
void ForgetWalk(GifReadContext &gifRead);

// The sub-block bytes of the image data whose minimum code size byte is at
// `imageData` in the loaded file, as the remembered walk of this version
// measured them; false when no remembered frame starts there, or when no
// terminator lies where they end (then the walk is forgotten). The bytes
// between are not walked: whoever reads them keeps within them.
bool RememberedSubBlockBytes(GifReadContext &gifRead, const uint8_t *imageData,
                             uint32_t &subBlockBytes);

#endif
