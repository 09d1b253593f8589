// The remembered walk of the file walked last.
#include "walk_memory.h"

#include "gif_format.h"
#include "growing_array.h"
#include "read_context.h"

#include <algorithm>

namespace {

uint32_t LoadedFileBytes(GifReadContext &gifRead) {
    return static_cast<uint32_t>(gifRead.dataEnd - static_cast<const uint8_t *>(gifRead.fileStart));
}

bool LoadedFileHasVersion(GifReadContext &gifRead) {
    return gifRead.fileVersion != 0 || gifRead.viewVersion != 0;
}

// The walk of this version, unchecked against its bytes.
const RememberedWalk *WalkOfThisVersion(GifReadContext &gifRead) {
    if (!gifRead.walkMemory.complete || !LoadedFileHasVersion(gifRead) || !gifRead.versionSettled ||
        gifRead.fileVersion != gifRead.walkMemory.fileVersion ||
        gifRead.viewVersion != gifRead.walkMemory.viewVersion ||
        LoadedFileBytes(gifRead) != gifRead.walkMemory.fileBytes)
        return nullptr;
    return &gifRead.walkMemory.walk;
}

} // namespace

const RememberedWalk *RecallWalk(GifReadContext &gifRead, int32_t frameIndex) {
    const RememberedWalk *walk = WalkOfThisVersion(gifRead);
    if (walk == nullptr) return nullptr;
    // The file has the size walked, so every remembered offset lies in it.
    const uint8_t *file = gifRead.fileStart;
    const bool asWalked = file[gifRead.walkMemory.trailerOffset] == kTrailer &&
                          (frameIndex < 0 || static_cast<uint32_t>(frameIndex) >= walk->frames ||
                           file[walk->descriptorOffsets[frameIndex] - 1] == kImageIntroducer);
    if (asWalked) return walk;
    ForgetWalk(gifRead);
    return nullptr;
}

void BeginWalkRecord(GifReadContext &gifRead) {
    gifRead.walkMemory.complete = false;
    gifRead.walkMemory.recordFailed = false;
    gifRead.walkMemory.offsets.Clear();
    gifRead.walkMemory.depths.Clear();
    gifRead.walkMemory.imageDataOffsets.Clear();
    gifRead.walkMemory.subBlockBytes.Clear();
}

void RecordWalkFrame(GifReadContext &gifRead, const uint8_t *descriptor, uint8_t depth,
                     const uint8_t *imageData, uint32_t subBlockBytes) {
    if (gifRead.walkMemory.recordFailed) return;
    // Without memory for the record the walk goes on unremembered.
    gifRead.walkMemory.recordFailed =
        !gifRead.walkMemory.offsets.Push(static_cast<uint32_t>(descriptor - gifRead.fileStart)) ||
        !gifRead.walkMemory.depths.Push(depth) ||
        !gifRead.walkMemory.imageDataOffsets.Push(
            static_cast<uint32_t>(imageData - gifRead.fileStart)) ||
        !gifRead.walkMemory.subBlockBytes.Push(subBlockBytes);
}

void EndWalkRecord(GifReadContext &gifRead, uint16_t formatCode, int32_t result) {
    // A version whose stamps a later write may keep names no bytes for
    // good: its walk is done again next time.
    if (gifRead.walkMemory.recordFailed || !LoadedFileHasVersion(gifRead) ||
        !gifRead.versionSettled)
        return;
    gifRead.walkMemory.fileVersion = gifRead.fileVersion;
    gifRead.walkMemory.viewVersion = gifRead.viewVersion;
    gifRead.walkMemory.fileBytes = LoadedFileBytes(gifRead);
    gifRead.walkMemory.trailerOffset =
        static_cast<uint32_t>(gifRead.cursor - 1 - gifRead.fileStart);
    gifRead.walkMemory.walk = {formatCode,
                               result,
                               static_cast<uint32_t>(gifRead.walkMemory.offsets.size()),
                               gifRead.walkMemory.offsets.data(),
                               gifRead.walkMemory.depths.data(),
                               gifRead.walkMemory.imageDataOffsets.data(),
                               gifRead.walkMemory.subBlockBytes.data()};
    gifRead.walkMemory.nextFrameHint = 0;
    gifRead.walkMemory.complete = true;
}

void ForgetWalk(GifReadContext &gifRead) {
    gifRead.walkMemory.complete = false;
}

bool RememberedSubBlockBytes(GifReadContext &gifRead, const uint8_t *imageData,
                             uint32_t &subBlockBytes) {
    const RememberedWalk *walk = WalkOfThisVersion(gifRead);
    if (walk == nullptr || imageData < gifRead.fileStart || imageData >= gifRead.dataEnd)
        return false;
    const uint32_t offset = static_cast<uint32_t>(imageData - gifRead.fileStart);
    // A run asks frame after frame: the hint finds the frame at once.
    uint32_t frame = gifRead.walkMemory.nextFrameHint;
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
        ForgetWalk(gifRead);
        return false;
    }
    gifRead.walkMemory.nextFrameHint = frame + 1;
    subBlockBytes = remembered;
    return true;
}
