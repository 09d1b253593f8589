// Movable global memory blocks kept in a table of slots. A handle encodes a
// slot number and the slot's generation, so that a stale handle (its block
// freed, the slot reused) or a made-up one never reaches memory.
#include "qv3kernel_testing.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Kept blocks are marked unusable for the address sanitizer while kept.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV3_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QV3_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define QV3_POISON(memory, bytes) ASAN_POISON_MEMORY_REGION(memory, bytes)
#define QV3_UNPOISON(memory, bytes) ASAN_UNPOISON_MEMORY_REGION(memory, bytes)
#else
#define QV3_POISON(memory, bytes) ((void)(memory), (void)(bytes))
#define QV3_UNPOISON(memory, bytes) ((void)(memory), (void)(bytes))
#endif

namespace {

struct BlockSlot {
    unsigned char *memory = nullptr;
    size_t bytes = 0;
    size_t capacity = 0; // what `memory` holds, the spare byte included (not of a view)
    uint32_t lockCount = 0;
    uint32_t generation = 1;
    bool inUse = false;
    size_t mappedBytes = 0; // a view of a file: the length of the mapping, else 0
};

// A handle holds, from its low bits up, a tag, the slot and the slot's
// generation, in the bits of a pointer. QV3_HANDLE_BITS gives fewer, for a
// test of a 32-bit system's handles on a 64-bit one.
#ifdef QV3_HANDLE_BITS
constexpr unsigned kHandleBits = QV3_HANDLE_BITS;
#else
constexpr unsigned kHandleBits = 8 * sizeof(uintptr_t);
#endif
static_assert((kHandleBits == 32 || kHandleBits == 64) && kHandleBits <= 8 * sizeof(uintptr_t),
              "handles of 32 or 64 bits, in a pointer");
constexpr uintptr_t kHandleMask = ~uintptr_t{0} >> (8 * sizeof(uintptr_t) - kHandleBits);
constexpr unsigned kTagBits = 4;
constexpr uintptr_t kHandleTag = 0x5; // low bits set: never a valid aligned address
// Of 64 bits, 24 slot bits (16M live blocks) and 20 generation bits; of
// 32, 16 slot bits (64K live blocks) and 12 generation bits. A stale handle
// is refused unless its slot has since been reused a multiple of 2^20 or
// 2^12 times.
constexpr unsigned kSlotBits = kHandleBits == 64 ? 24 : 16;
constexpr unsigned kGenerationBits = kHandleBits == 64 ? 20 : kHandleBits - kTagBits - kSlotBits;
static_assert(kTagBits + kSlotBits + kGenerationBits <= kHandleBits);
constexpr uint32_t kGenerationMask = (1u << kGenerationBits) - 1;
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
    uintptr_t value = (static_cast<uintptr_t>(generation & kGenerationMask) << kSlotBits) | slot;
    return reinterpret_cast<HGLOBAL>(((value << kTagBits) | kHandleTag) & kHandleMask);
}

// The slot a handle names, or null when it names no live block.
BlockSlot *FindSlot(HGLOBAL handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & ((1u << kTagBits) - 1)) != kHandleTag) return nullptr;
    value >>= kTagBits;
    uint32_t slot = static_cast<uint32_t>(value & ((1u << kSlotBits) - 1));
    const uintptr_t generation = value >> kSlotBits;
    if (slot >= slots.size()) return nullptr;
    BlockSlot &entry = slots[slot];
    if (!entry.inUse || (entry.generation & kGenerationMask) != generation) return nullptr;
    return &entry;
}

// Gives a new block a slot; the table lock is held.
HGLOBAL TakeSlot(unsigned char *memory, size_t bytes, size_t mappedBytes, size_t capacity = 0);

// Large blocks freed are kept, a few of them, for the next large blocks:
// the system hands out a large allocation as fresh pages, and the faults
// that fill them cost more than the work done in them (an append reads a
// file of many megabytes into a new block on every call). A kept block's
// pages are given back to the system to take when it runs short
// (MADV_FREE), so that what is kept costs memory only while none is
// wanted. A large block is made with room to grow, for the next one of a
// file that grows by a frame at a time. The table lock guards them.
// At most kSpareCount blocks of at most kSpareUpToBytes are kept: 128 MB.
constexpr size_t kSpareFromBytes = 256 * 1024;
constexpr size_t kSpareUpToBytes = 32 * 1024 * 1024;
constexpr int kSpareCount = 4;
struct SpareBlock {
    unsigned char *memory = nullptr;
    size_t capacity = 0;
};
SpareBlock spares[kSpareCount];

// A block of several megabytes (a file read whole, a large image's DIB) is
// offered the system's large pages where it has them: its fresh memory is
// then filled by a fault every 2 MB instead of one every 4 KB, and the
// faults cost more than the zeroing they do.
constexpr size_t kLargePageBytes = 2 * 1024 * 1024;
constexpr size_t kLargePagesFromBytes = 2 * kLargePageBytes;
void PreferLargePages(unsigned char *memory, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < kLargePagesFromBytes) return;
    const uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t start = (address + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
    const uintptr_t end = (address + bytes) / kLargePageBytes * kLargePageBytes;
    if (end > start) ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

// A large block starts on a page: the system copies a file's pages into
// it (a read) many times faster than into one that starts 16 bytes in. A
// block of several megabytes starts on a large page.
unsigned char *PageAligned(size_t bytes) {
    void *memory = nullptr;
    const size_t alignment = bytes >= kLargePagesFromBytes
                                 ? kLargePageBytes
                                 : static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (::posix_memalign(&memory, alignment, bytes) != 0) return nullptr;
    return static_cast<unsigned char *>(memory);
}

// A kept block of at least `bytes` and not much more, or null.
unsigned char *TakeSpare(size_t bytes, size_t &capacity) {
    SpareBlock *best = nullptr;
    for (SpareBlock &spare : spares)
        if (spare.memory != nullptr && spare.capacity >= bytes && spare.capacity / 2 <= bytes &&
            (best == nullptr || spare.capacity < best->capacity))
            best = &spare;
    if (best == nullptr) return nullptr;
    unsigned char *memory = best->memory;
    capacity = best->capacity;
    *best = {};
    QV3_UNPOISON(memory, capacity);
    return memory;
}

// Keeps a freed block in place of the smallest kept one, or frees it.
void KeepOrFree(unsigned char *memory, size_t capacity) {
    if (capacity < kSpareFromBytes || capacity > kSpareUpToBytes) {
        std::free(memory);
        return;
    }
    SpareBlock *smallest = &spares[0];
    for (SpareBlock &spare : spares)
        if (spare.capacity < smallest->capacity) smallest = &spare;
    if (smallest->memory != nullptr && smallest->capacity >= capacity) {
        std::free(memory);
        return;
    }
    std::free(smallest->memory);
#ifdef MADV_FREE // where the system has none, a kept block keeps its pages
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + capacity) / page * page;
    if (end > start) ::madvise(reinterpret_cast<void *>(start), end - start, MADV_FREE);
#endif
    QV3_POISON(memory, capacity);
    *smallest = {memory, capacity};
}

// The view of a file that was freed last, kept mapped so that the next view
// of the same file, as a host loading frame after frame asks for, costs no
// mapping and no page faults: the system's cost of mapping a file's pages
// is many times that of reading them. The file's part is mapped read-only,
// so what the kept view shows is the file's own pages, as a new view would;
// a file that is another one, or has another size or time stamps, gets a
// new view. One view is kept, and only until another file is viewed, or
// the file it shows is deleted or replaced (GlobalDropStaleFileView), or
// the layer is unloaded.
//
// Each view holds a descriptor of its file, so that the file can be asked
// whether it changed while the view was read (GlobalFileViewUnchanged).
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified, changed;
};

struct KeptView {
    unsigned char *memory = nullptr; // null: none kept
    size_t mappedBytes = 0;
    size_t fileBytes = 0, slackBytes = 0;
    FileIdentity file = {};
    int fd = -1;
    uint64_t serial = 0;
    // Found unchanged and still linked by its last check, since which no
    // stale check ran: the next one has nothing to learn.
    bool justChecked = false;
};
KeptView keptView;
// Each new mapping's number; a kept view handed out again keeps its own.
uint64_t lastViewSerial = 0;
// The views handed out, with the file each shows, to keep one when freed.
struct HandedView {
    unsigned char *memory;
    size_t fileBytes, slackBytes;
    FileIdentity file;
    int fd;
    uint64_t serial;
    bool justChecked;
};
std::vector<HandedView> handedViews;

bool SameFile(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

FileIdentity IdentityOf(const struct stat &info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The table lock is held by the callers of these three.
bool KeptViewShows(const FileIdentity &file, size_t fileBytes, size_t slackBytes) {
    return keptView.memory != nullptr && SameFile(keptView.file, file) &&
           keptView.fileBytes == fileBytes && keptView.slackBytes == slackBytes;
}

unsigned char *TakeKeptView(size_t mapped, size_t fileBytes, int &fd, uint64_t &serial) {
    unsigned char *memory = keptView.memory;
    fd = keptView.fd;
    serial = keptView.serial;
    keptView = {};
    // The pages past the file's are writable: zero again.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t filePages = (fileBytes + page - 1) / page * page;
    if (mapped > filePages) std::memset(memory + filePages, 0, mapped - filePages);
    return memory;
}

void DropKeptView() {
    if (keptView.memory != nullptr) ::munmap(keptView.memory, keptView.mappedBytes);
    if (keptView.fd >= 0) ::close(keptView.fd);
    keptView = {};
}

// The kept view is let go of when the layer is unloaded, so that a host
// that loads and unloads the module leaves no mapping behind.
struct DropKeptViewAtUnload {
    ~DropKeptViewAtUnload() {
        std::lock_guard<std::mutex> guard(tableLock);
        DropKeptView();
    }
} dropKeptViewAtUnload;

// A child forked while another thread held the table lock gets it free.
struct ForkHandlers {
    ForkHandlers() {
        pthread_atfork([] { tableLock.lock(); }, [] { tableLock.unlock(); },
                       [] { tableLock.unlock(); });
    }
} forkHandlers;

HandedView *FindHandedView(const unsigned char *memory) {
    for (HandedView &view : handedViews)
        if (view.memory == memory) return &view;
    return nullptr;
}

// A view block of `file`, `fileBytes` long: the kept view where it shows
// the file, else a new mapping of the open file `fd` (with -1: none, and
// null).
HGLOBAL HandOutView(int fd, const FileIdentity &file, size_t fileBytes, size_t slackBytes) {
    const uint64_t bytes = uint64_t{fileBytes} + slackBytes;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = (bytes + page - 1) / page * page;
    std::lock_guard<std::mutex> guard(tableLock);
    if (bytes > blockLimitBytes || allocsBeforeFailure == 0) return nullptr;
    if (freeSlots.empty() && slots.size() >= (1u << kSlotBits) - 1) return nullptr;
    unsigned char *memory = nullptr;
    int viewFd = -1;
    uint64_t serial = 0;
    if (KeptViewShows(file, fileBytes, slackBytes)) {
        memory = TakeKeptView(mapped, fileBytes, viewFd, serial);
    } else {
        if (fd < 0) return nullptr;
        DropKeptView();
        viewFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (viewFd < 0) return nullptr;
        // Zero pages for the whole block, then the file over its first part,
        // read-only: the rest of the file's last page reads as zero, and so
        // does a page of padding past it.
        void *anonymous =
            ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (anonymous == MAP_FAILED) {
            ::close(viewFd);
            return nullptr;
        }
        if (fileBytes > 0 &&
            ::mmap(anonymous, fileBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
            ::munmap(anonymous, mapped);
            ::close(viewFd);
            return nullptr;
        }
        memory = static_cast<unsigned char *>(anonymous);
        serial = ++lastViewSerial;
    }
    handedViews.push_back({memory, fileBytes, slackBytes, file, viewFd, serial, false});
    return TakeSlot(memory, bytes, mapped);
}

} // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(tableLock);
    if (static_cast<uint64_t>(bytes) > blockLimitBytes) return nullptr;
    if (allocsBeforeFailure == 0) return nullptr;
    if (freeSlots.empty() && slots.size() >= (1u << kSlotBits) - 1) return nullptr;
    // One spare byte, so that a block of 0 bytes still has an address.
    const size_t needed = bytes + 1;
    if (needed < kSpareFromBytes) {
        void *memory = (flags & GMEM_ZEROINIT) ? std::calloc(needed, 1) : std::malloc(needed);
        if (memory == nullptr) return nullptr;
        return TakeSlot(static_cast<unsigned char *>(memory), bytes, 0, needed);
    }
    size_t capacity = 0;
    unsigned char *memory = TakeSpare(needed, capacity);
    if (memory != nullptr) {
        if (flags & GMEM_ZEROINIT) std::memset(memory, 0, needed);
    } else if (flags & GMEM_ZEROINIT) {
        // Fresh pages are zero already, and are not touched until used.
        capacity = needed;
        memory = static_cast<unsigned char *>(std::calloc(capacity, 1));
        if (memory != nullptr) PreferLargePages(memory, capacity);
    } else {
        capacity = needed + needed / 4 <= kSpareUpToBytes ? needed + needed / 4 : needed;
        memory = PageAligned(capacity);
        if (memory == nullptr) {
            capacity = needed;
            memory = PageAligned(capacity);
        }
        if (memory != nullptr) PreferLargePages(memory, capacity);
    }
    if (memory == nullptr) return nullptr;
    return TakeSlot(memory, bytes, 0, capacity);
}

HGLOBAL GlobalAllocFileView(int fd, SIZE_T fileBytes, SIZE_T slackBytes) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return nullptr;
    return HandOutView(fd, IdentityOf(info), fileBytes, slackBytes);
}

BOOL GlobalFileViewUnchanged(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableLock);
    const BlockSlot *entry = FindSlot(block);
    if (entry == nullptr || entry->mappedBytes == 0) return 1;
    HandedView *view = FindHandedView(entry->memory);
    if (view == nullptr) return 0;
    struct stat info;
    const bool unchanged = ::fstat(view->fd, &info) == 0 && SameFile(IdentityOf(info), view->file);
    view->justChecked = unchanged && info.st_nlink > 0;
    return unchanged;
}

uint64_t GlobalFileViewSerial(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableLock);
    const BlockSlot *entry = FindSlot(block);
    if (entry == nullptr || entry->mappedBytes == 0) return 0;
    const HandedView *view = FindHandedView(entry->memory);
    return view == nullptr ? 0 : view->serial;
}

void GlobalDropStaleFileView(void) {
    std::lock_guard<std::mutex> guard(tableLock);
    if (keptView.memory == nullptr) return;
    if (keptView.justChecked) {
        keptView.justChecked = false;
        return;
    }
    // Deleted, or replaced by a rename over its name (the old file loses
    // its last link), or changed: the view shows nothing anyone can load.
    struct stat info;
    if (::fstat(keptView.fd, &info) != 0 || info.st_nlink == 0 ||
        !SameFile(IdentityOf(info), keptView.file))
        DropKeptView();
}

HGLOBAL GlobalAllocKeptFileView(const char *path, SIZE_T slackBytes, SIZE_T *fileBytes) {
    {
        std::lock_guard<std::mutex> guard(tableLock);
        if (keptView.memory == nullptr) return nullptr;
    }
    struct stat info;
    if (path == nullptr || ::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const size_t size = static_cast<size_t>(info.st_size);
    HGLOBAL view = HandOutView(-1, IdentityOf(info), size, slackBytes);
    if (view != nullptr) *fileBytes = size;
    return view;
}
} // extern "C"

namespace {

HGLOBAL TakeSlot(unsigned char *memory, size_t bytes, size_t mappedBytes, size_t capacity) {
    uint32_t slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
    }
    BlockSlot &entry = slots[slot];
    entry.memory = memory;
    entry.bytes = bytes;
    entry.mappedBytes = mappedBytes;
    entry.capacity = capacity;
    entry.lockCount = 0;
    entry.inUse = true;
    ++liveBlocks;
    liveBytes += bytes;
    if (liveBytes > peakBytes) peakBytes = liveBytes;
    if (allocsBeforeFailure > 0) --allocsBeforeFailure;
    return EncodeHandle(slot, entry.generation);
}

} // namespace

extern "C" {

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
    if (entry->mappedBytes != 0) {
        // The view is kept for the next view of the same file.
        DropKeptView();
        for (size_t i = 0; i < handedViews.size(); ++i) {
            if (handedViews[i].memory != entry->memory) continue;
            keptView = {entry->memory,
                        entry->mappedBytes,
                        handedViews[i].fileBytes,
                        handedViews[i].slackBytes,
                        handedViews[i].file,
                        handedViews[i].fd,
                        handedViews[i].serial,
                        handedViews[i].justChecked};
            handedViews[i] = handedViews.back();
            handedViews.pop_back();
            break;
        }
        if (keptView.memory == nullptr) ::munmap(entry->memory, entry->mappedBytes);
    } else {
        KeepOrFree(entry->memory, entry->capacity);
    }
    entry->mappedBytes = 0;
    entry->capacity = 0;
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
