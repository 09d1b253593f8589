// The remembered walk of the file walked last.
#include "walk_memory.h"

#include "gif_format.h"
#include "growing_array.h"
#include "read_context.h"

#include <algorithm>

namespace {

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
WalkMemory memory;

uint32_t LoadedFileBytes() {
    return static_cast<uint32_t>(gifRead.dataEnd - static_cast<const uint8_t *>(gifRead.fileStart));
}

bool LoadedFileHasVersion() {
    return gifRead.fileVersion != 0 || gifRead.viewVersion != 0;
}

// The walk of this version, unchecked against its bytes.
const RememberedWalk *WalkOfThisVersion() {
    if (!memory.complete || !LoadedFileHasVersion() || !gifRead.versionSettled ||
        gifRead.fileVersion != memory.fileVersion || gifRead.viewVersion != memory.viewVersion ||
        LoadedFileBytes() != memory.fileBytes)
        return nullptr;
    return &memory.walk;
}

} // namespace

const RememberedWalk *RecallWalk(int32_t frameIndex) {
    const RememberedWalk *walk = WalkOfThisVersion();
    if (walk == nullptr) return nullptr;
    // The file has the size walked, so every remembered offset lies in it.
    const uint8_t *file = gifRead.fileStart;
    const bool asWalked = file[memory.trailerOffset] == kTrailer &&
                          (frameIndex < 0 || static_cast<uint32_t>(frameIndex) >= walk->frames ||
                           file[walk->descriptorOffsets[frameIndex] - 1] == kImageIntroducer);
    if (asWalked) return walk;
    ForgetWalk();
    return nullptr;
}

void BeginWalkRecord() {
    memory.complete = false;
    memory.recordFailed = false;
    memory.offsets.Clear();
    memory.depths.Clear();
    memory.imageDataOffsets.Clear();
    memory.subBlockBytes.Clear();
}

void RecordWalkFrame(const uint8_t *descriptor, uint8_t depth, const uint8_t *imageData,
                     uint32_t subBlockBytes) {
    if (memory.recordFailed) return;
    // Without memory for the record the walk goes on unremembered.
    memory.recordFailed =
        !memory.offsets.Push(static_cast<uint32_t>(descriptor - gifRead.fileStart)) ||
        !memory.depths.Push(depth) ||
        !memory.imageDataOffsets.Push(static_cast<uint32_t>(imageData - gifRead.fileStart)) ||
        !memory.subBlockBytes.Push(subBlockBytes);
}

void EndWalkRecord(uint16_t formatCode, int32_t result) {
    // A version whose stamps a later write may keep names no bytes for
    // good: its walk is done again next time.
    if (memory.recordFailed || !LoadedFileHasVersion() || !gifRead.versionSettled) return;
    memory.fileVersion = gifRead.fileVersion;
    memory.viewVersion = gifRead.viewVersion;
    memory.fileBytes = LoadedFileBytes();
    memory.trailerOffset = static_cast<uint32_t>(gifRead.cursor - 1 - gifRead.fileStart);
    memory.walk = {formatCode,
                   result,
                   static_cast<uint32_t>(memory.offsets.size()),
                   memory.offsets.data(),
                   memory.depths.data(),
                   memory.imageDataOffsets.data(),
                   memory.subBlockBytes.data()};
    memory.nextFrameHint = 0;
    memory.complete = true;
}

void ForgetWalk() {
    memory.complete = false;
}

bool RememberedSubBlockBytes(const uint8_t *imageData, uint32_t &subBlockBytes) {
    const RememberedWalk *walk = WalkOfThisVersion();
    if (walk == nullptr || imageData < gifRead.fileStart || imageData >= gifRead.dataEnd)
        return false;
    const uint32_t offset = static_cast<uint32_t>(imageData - gifRead.fileStart);
    // A run asks frame after frame: the hint finds the frame at once.
    uint32_t frame = memory.nextFrameHint;
    if (frame >= walk->frames || walk->imageDataOffsets[frame] != offset) {
        const uint32_t *begin = walk->imageDataOffsets, *end = begin + walk->frames;
        const uint32_t *found = std::lower_bound(begin, end, offset);
        if (found == end || *found != offset) return false;
        frame = static_cast<uint32_t>(found - begin);
    }
    // Measured to a terminator within the file: it must still be there.
    const uint32_t remembered = walk->subBlockBytes[frame];
    if (remembered != 0 &&
        (static_cast<uint64_t>(gifRead.dataEnd - imageData) <= 1ull + remembered ||
         imageData[1 + remembered] != 0)) {
        ForgetWalk();
        return false;
    }
    memory.nextFrameHint = frame + 1;
    subBlockBytes = remembered;
    return true;
}
