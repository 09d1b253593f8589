// The remembered walk of the file walked last.
#include "walk_memory.h"

#include "growing_array.h"
#include "read_context.h"

#include <algorithm>

namespace {

struct WalkMemory {
    // The loaded file that the walk read: its versions and size. A read
    // file has a version of its own (device, inode, size and times); a
    // view has the number of its mapping, which a changed file never
    // keeps.
    uint64_t fileVersion = 0, viewVersion = 0;
    uint32_t fileBytes = 0;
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

} // namespace

const RememberedWalk *RecallWalk() {
    if (!memory.complete || !LoadedFileHasVersion() || gifRead.fileVersion != memory.fileVersion ||
        gifRead.viewVersion != memory.viewVersion || LoadedFileBytes() != memory.fileBytes)
        return nullptr;
    return &memory.walk;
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
    if (memory.recordFailed || !LoadedFileHasVersion()) return;
    memory.fileVersion = gifRead.fileVersion;
    memory.viewVersion = gifRead.viewVersion;
    memory.fileBytes = LoadedFileBytes();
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
    const RememberedWalk *walk = RecallWalk();
    if (walk == nullptr || imageData < gifRead.fileStart) return false;
    const uint32_t offset = static_cast<uint32_t>(imageData - gifRead.fileStart);
    // A run asks frame after frame: the hint finds the frame at once.
    uint32_t frame = memory.nextFrameHint;
    if (frame >= walk->frames || walk->imageDataOffsets[frame] != offset) {
        const uint32_t *begin = walk->imageDataOffsets, *end = begin + walk->frames;
        const uint32_t *found = std::lower_bound(begin, end, offset);
        if (found == end || *found != offset) return false;
        frame = static_cast<uint32_t>(found - begin);
    }
    memory.nextFrameHint = frame + 1;
    subBlockBytes = walk->subBlockBytes[frame];
    return true;
}
