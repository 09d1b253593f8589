// Movable global memory blocks kept in a table of slots. A handle encodes a
// slot number and the slot's generation, so that a stale handle (its block
// freed, the slot reused) or a made-up one never reaches memory.
#include "qv3kernel.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct BlockSlot {
    unsigned char *memory = nullptr;
    size_t bytes = 0;
    uint32_t lockCount = 0;
    uint32_t generation = 1;
    bool inUse = false;
};

constexpr uintptr_t kHandleTag = 0x5; // low bits set: never a valid aligned address
constexpr unsigned kSlotBits = 24;    // up to 16M live blocks
constexpr uint64_t kMaxBlockBytes = 0xFFFFFFFFull;

std::mutex tableLock;
std::vector<BlockSlot> slots;
std::vector<uint32_t> freeSlots;
int32_t liveBlocks = 0;
uint64_t liveBytes = 0;
uint64_t peakBytes = 0;
int32_t allocsBeforeFailure = -1;
uint64_t blockLimitBytes = kMaxBlockBytes;

HGLOBAL EncodeHandle(uint32_t slot, uint32_t generation) {
    uintptr_t value = (static_cast<uintptr_t>(generation & 0xFFFFFu) << kSlotBits) | slot;
    return reinterpret_cast<HGLOBAL>((value << 4) | kHandleTag);
}

// The slot a handle names, or null when it names no live block.
BlockSlot *FindSlot(HGLOBAL handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 0xF) != kHandleTag) return nullptr;
    value >>= 4;
    uint32_t slot = static_cast<uint32_t>(value & ((1u << kSlotBits) - 1));
    uint32_t generation = static_cast<uint32_t>(value >> kSlotBits);
    if (slot >= slots.size()) return nullptr;
    BlockSlot &entry = slots[slot];
    if (!entry.inUse || (entry.generation & 0xFFFFFu) != generation) return nullptr;
    return &entry;
}

} // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(tableLock);
    if (static_cast<uint64_t>(bytes) > blockLimitBytes) return nullptr;
    if (allocsBeforeFailure == 0) return nullptr;
    if (freeSlots.empty() && slots.size() >= (1u << kSlotBits) - 1) return nullptr;
    // One spare byte, so that a block of 0 bytes still has an address.
    void *memory = (flags & GMEM_ZEROINIT) ? std::calloc(bytes + 1, 1) : std::malloc(bytes + 1);
    if (memory == nullptr) return nullptr;
    uint32_t slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
    }
    BlockSlot &entry = slots[slot];
    entry.memory = static_cast<unsigned char *>(memory);
    entry.bytes = bytes;
    entry.lockCount = 0;
    entry.inUse = true;
    ++liveBlocks;
    liveBytes += bytes;
    if (liveBytes > peakBytes) peakBytes = liveBytes;
    if (allocsBeforeFailure > 0) --allocsBeforeFailure;
    return EncodeHandle(slot, entry.generation);
}

void *GlobalLock(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableLock);
    BlockSlot *entry = FindSlot(block);
    if (entry == nullptr || entry->bytes == 0) return nullptr;
    ++entry->lockCount;
    return entry->memory;
}

BOOL GlobalUnlock(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableLock);
    BlockSlot *entry = FindSlot(block);
    if (entry == nullptr || entry->lockCount == 0) return 0;
    --entry->lockCount;
    return entry->lockCount != 0;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableLock);
    BlockSlot *entry = FindSlot(block);
    if (entry == nullptr) return block;
    std::free(entry->memory);
    liveBytes -= entry->bytes;
    entry->memory = nullptr;
    entry->bytes = 0;
    entry->lockCount = 0;
    entry->inUse = false;
    ++entry->generation;
    freeSlots.push_back(static_cast<uint32_t>(entry - slots.data()));
    --liveBlocks;
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableLock);
    BlockSlot *entry = FindSlot(block);
    return entry == nullptr ? 0 : entry->bytes;
}

int32_t CountGlobalBlocks(void) {
    std::lock_guard<std::mutex> guard(tableLock);
    return liveBlocks;
}

void FailGlobalAllocAfter(int32_t successes) {
    std::lock_guard<std::mutex> guard(tableLock);
    allocsBeforeFailure = successes < 0 ? -1 : successes;
}

void LimitGlobalBlockBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(tableLock);
    blockLimitBytes = bytes == 0 || bytes > kMaxBlockBytes ? kMaxBlockBytes : bytes;
}

uint64_t PeakGlobalBytes(void) {
    std::lock_guard<std::mutex> guard(tableLock);
    return peakBytes;
}

void ResetPeakGlobalBytes(void) {
    std::lock_guard<std::mutex> guard(tableLock);
    peakBytes = liveBytes;
}

} // extern "C"
