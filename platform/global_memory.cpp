// Movable global memory blocks kept in a table of slots. A handle encodes a
// slot number and the slot's generation, so that a stale handle (its block
// freed, the slot reused) or a made-up one never reaches memory.
//
// Threads that decode side by side each take, lock and free blocks for
// every frame, so the table takes no lock on those paths: a slot's
// generation, whether it is in use and its lock count are one atomic word,
// changed by compare-and-swap, and free slots are a stack whose head
// carries a count of its changes. Mutexes guard only what is rare: a new
// chunk of slots, the kept large blocks and the views of files.
#include "qv3kernel_testing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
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

// A slot's state, one word: its generation in the high 32 bits, then
// whether it holds a block, then the block's lock count. Each free moves
// the generation on, so a word once read is not seen again for another
// block of the slot (not for 2^32 frees of it): a swap that expects it
// succeeds only while the block it was read for is there.
constexpr unsigned kGenerationShift = 32;
constexpr uint64_t kInUse = uint64_t{1} << 31;
constexpr uint64_t kLockCountMask = kInUse - 1;

// A cache line each, so that the slots of two threads share none.
struct alignas(64) BlockSlot {
    std::atomic<uint64_t> state{uint64_t{1} << kGenerationShift};
    // Set while the slot is free by the thread that fills it, and read by
    // any holder of a handle of it, a stale one too: atomics, and trusted
    // only once a swap of the state confirms them.
    std::atomic<unsigned char *> memory{nullptr};
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> mappedBytes{0}; // a view of a file: the length of the mapping, else 0
    // What `memory` holds, the spare byte included (not of a view): read
    // only by the thread that frees the block.
    size_t capacity = 0;
    std::atomic<uint32_t> nextFree{0}; // below this one on the stack of free slots
};

// Slots come in chunks, made when first needed and kept until the layer
// is unloaded, so that a slot never moves while a thread reads it.
constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 1;
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kChunks = (kMaxSlots + kChunkSlots - 1) / kChunkSlots;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
std::atomic<BlockSlot *> chunks[kChunks];
std::atomic<uint32_t> slotsMade{0};
std::mutex chunkLock; // the making of a chunk
// The stack of free slots: the top slot (or kNoSlot) in the low 32 bits,
// a count of the stack's changes in the high ones, so that a thread that
// read the top before others popped it and pushed it again fails its swap
// instead of setting a stale slot below it as the top.
std::atomic<uint64_t> freeTop{kNoSlot};

struct alignas(64) Totals {
    std::atomic<int32_t> liveBlocks{0};
    std::atomic<uint64_t> liveBytes{0};
    std::atomic<uint64_t> peakBytes{0};
} totals;
std::atomic<int32_t> allocsBeforeFailure{-1};
std::atomic<uint64_t> blockLimitBytes{kMaxBlockBytes};

HGLOBAL EncodeHandle(uint32_t slot, uint32_t generation) {
    uintptr_t value = (static_cast<uintptr_t>(generation & kGenerationMask) << kSlotBits) | slot;
    return reinterpret_cast<HGLOBAL>(((value << kTagBits) | kHandleTag) & kHandleMask);
}

BlockSlot *SlotAt(uint32_t slot) {
    BlockSlot *chunk = chunks[slot / kChunkSlots].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[slot % kChunkSlots];
}

// A slot that NewSlot made: its chunk is there until the layer is unloaded.
BlockSlot &MadeSlot(uint32_t slot) {
    BlockSlot *entry = SlotAt(slot);
    if (entry == nullptr) std::abort();
    return *entry;
}

// The slot that a handle names, with the generation it names; null for a
// handle that cannot name one.
struct Named {
    BlockSlot *entry = nullptr;
    uint32_t slot = 0;
    uint32_t generation = 0;
};
Named NameOf(HGLOBAL handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & ((1u << kTagBits) - 1)) != kHandleTag) return {};
    value >>= kTagBits;
    const uint32_t slot = static_cast<uint32_t>(value & ((1u << kSlotBits) - 1));
    const uintptr_t generation = value >> kSlotBits;
    if (slot >= kMaxSlots || generation > kGenerationMask) return {};
    return {SlotAt(slot), slot, static_cast<uint32_t>(generation)};
}

// Whether `state` is that of a slot holding the block of `generation`.
bool Holds(uint64_t state, uint32_t generation) {
    return (state & kInUse) != 0 && ((state >> kGenerationShift) & kGenerationMask) == generation;
}

// A slot never used, or kNoSlot when the table is full.
uint32_t NewSlot() {
    uint32_t made = slotsMade.load(std::memory_order_relaxed);
    do {
        if (made >= kMaxSlots) return kNoSlot;
    } while (!slotsMade.compare_exchange_weak(made, made + 1, std::memory_order_relaxed));
    std::atomic<BlockSlot *> &chunk = chunks[made / kChunkSlots];
    if (chunk.load(std::memory_order_acquire) == nullptr) {
        std::lock_guard<std::mutex> guard(chunkLock);
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
            BlockSlot *fresh = new (std::nothrow) BlockSlot[kChunkSlots];
            if (fresh == nullptr) return kNoSlot; // this slot stays unused
            chunk.store(fresh, std::memory_order_release);
        }
    }
    return made;
}

void PushFreeSlot(uint32_t slot) {
    BlockSlot &entry = MadeSlot(slot);
    uint64_t top = freeTop.load(std::memory_order_relaxed);
    do {
        entry.nextFree.store(static_cast<uint32_t>(top), std::memory_order_relaxed);
    } while (!freeTop.compare_exchange_weak(top, (((top >> 32) + 1) << 32) | slot,
                                            std::memory_order_release, std::memory_order_relaxed));
}

// The slot freed last, else a new one; kNoSlot when the table is full.
uint32_t PopFreeSlot() {
    uint64_t top = freeTop.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(top) != kNoSlot) {
        const uint32_t slot = static_cast<uint32_t>(top);
        // Perhaps stale, when another thread took the slot meanwhile: then
        // the count has moved on and the swap fails.
        const uint32_t next = MadeSlot(slot).nextFree.load(std::memory_order_relaxed);
        if (freeTop.compare_exchange_weak(top, (((top >> 32) + 1) << 32) | next,
                                          std::memory_order_acquire, std::memory_order_acquire))
            return slot;
    }
    return NewSlot();
}

// One of the allocations that the failure injection lets succeed: false
// when none is left; `counted` when one was counted off.
bool TakeAllowance(bool &counted) {
    counted = false;
    int32_t left = allocsBeforeFailure.load(std::memory_order_relaxed);
    do {
        if (left < 0) return true;
        if (left == 0) return false;
    } while (!allocsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
    counted = true;
    return true;
}

// An allowance not used after all, unless the count was ended meanwhile.
void GiveBackAllowance(bool counted) {
    if (!counted) return;
    int32_t left = allocsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0 &&
           !allocsBeforeFailure.compare_exchange_weak(left, left + 1, std::memory_order_relaxed)) {
    }
}

// A free slot and the failure injection's leave for a new block, both
// given back unless the block is put in the slot.
class SlotReservation {
  public:
    SlotReservation() {
        if (!TakeAllowance(counted_)) return;
        slot_ = PopFreeSlot();
        if (slot_ == kNoSlot) GiveBackAllowance(counted_);
    }
    ~SlotReservation() {
        if (slot_ == kNoSlot) return;
        PushFreeSlot(slot_);
        GiveBackAllowance(counted_);
    }
    SlotReservation(const SlotReservation &) = delete;
    SlotReservation &operator=(const SlotReservation &) = delete;
    explicit operator bool() const { return slot_ != kNoSlot; }

    // The handle of the block now in the slot.
    HGLOBAL Fill(unsigned char *memory, size_t bytes, size_t mappedBytes, size_t capacity) {
        BlockSlot &entry = MadeSlot(slot_);
        entry.memory.store(memory, std::memory_order_relaxed);
        entry.bytes.store(bytes, std::memory_order_relaxed);
        entry.mappedBytes.store(mappedBytes, std::memory_order_relaxed);
        entry.capacity = capacity;
        // Nobody changes a free slot's state but the thread that took it.
        const uint64_t state = entry.state.load(std::memory_order_relaxed) | kInUse;
        entry.state.store(state, std::memory_order_release);
        totals.liveBlocks.fetch_add(1, std::memory_order_relaxed);
        const uint64_t live = totals.liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        uint64_t peak = totals.peakBytes.load(std::memory_order_relaxed);
        while (live > peak &&
               !totals.peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
        const HGLOBAL handle =
            EncodeHandle(slot_, static_cast<uint32_t>(state >> kGenerationShift));
        slot_ = kNoSlot;
        return handle;
    }

  private:
    uint32_t slot_ = kNoSlot;
    bool counted_ = false;
};

// What a live block's slot holds, read and then confirmed by a swap that
// changes nothing: false for a handle that names no live block.
struct Held {
    unsigned char *memory;
    size_t bytes, mappedBytes;
};
bool Look(HGLOBAL handle, Held &held) {
    const Named named = NameOf(handle);
    if (named.entry == nullptr) return false;
    uint64_t state = named.entry->state.load(std::memory_order_acquire);
    for (;;) {
        if (!Holds(state, named.generation)) return false;
        held = {named.entry->memory.load(std::memory_order_relaxed),
                named.entry->bytes.load(std::memory_order_relaxed),
                named.entry->mappedBytes.load(std::memory_order_relaxed)};
        if (named.entry->state.compare_exchange_weak(state, state, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
            return true;
    }
}

// Large blocks freed are kept, a few of them, for the next large blocks:
// the system hands out a large allocation as fresh pages, and the faults
// that fill them cost more than the work done in them (an append reads a
// file of many megabytes into a new block on every call). A kept block's
// pages are given back to the system to take when it runs short
// (MADV_FREE), so that what is kept costs memory only while none is
// wanted. A large block is made with room to grow, for the next one of a
// file that grows by a frame at a time. spareLock guards them.
// At most kSpareCount blocks of at most kSpareUpToBytes are kept: 128 MB.
constexpr size_t kSpareFromBytes = 256 * 1024;
constexpr size_t kSpareUpToBytes = 32 * 1024 * 1024;
constexpr int kSpareCount = 4;
struct SpareBlock {
    unsigned char *memory = nullptr;
    size_t capacity = 0;
};
SpareBlock spares[kSpareCount];
std::mutex spareLock;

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
    std::lock_guard<std::mutex> guard(spareLock);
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
    std::lock_guard<std::mutex> guard(spareLock);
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
//
// A copy is a block of the same kind whose pages hold the file's bytes as
// read (GlobalAllocFileCopy): kept and handed out again as a view is, but
// private, so that nothing a writer does to the file reaches it and a cut
// file cannot fault. It holds no descriptor: it needs no file to stay
// true, and it is kept only where its bytes stand for the stamps it is
// found by: the file was not changed while it was read, and its stamps
// were old enough (the caller's bound) that a later write moves them.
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
    int fd = -1; // -1 for a copy
    uint64_t serial = 0;
    bool copy = false;
    // Found unchanged and still linked by its last check, since which no
    // stale check ran: the next one has nothing to learn.
    bool justChecked = false;
};
KeptView keptView;
// viewLock guards the kept view, the serial and the views handed out.
std::mutex viewLock;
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
    bool copy; // private bytes, not the file's pages
    bool keep; // kept once freed (a view always is)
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

// viewLock is held by the callers of these three.
bool KeptViewShows(const FileIdentity &file, size_t fileBytes, size_t slackBytes) {
    return keptView.memory != nullptr && SameFile(keptView.file, file) &&
           keptView.fileBytes == fileBytes && keptView.slackBytes == slackBytes;
}

unsigned char *TakeKeptView(size_t mapped, size_t fileBytes, int &fd, uint64_t &serial) {
    unsigned char *memory = keptView.memory;
    fd = keptView.fd;
    serial = keptView.serial;
    // The pages past the file's are writable: zero again. A copy's are all
    // writable, so everything past its bytes is.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t filePages = keptView.copy ? fileBytes : (fileBytes + page - 1) / page * page;
    keptView = {};
    if (mapped > filePages) std::memset(memory + filePages, 0, mapped - filePages);
    return memory;
}

void DropKeptView() {
    if (keptView.memory != nullptr) ::munmap(keptView.memory, keptView.mappedBytes);
    if (keptView.fd >= 0) ::close(keptView.fd);
    keptView = {};
}

// The kept view and the chunks of slots are let go of when the layer is
// unloaded, so that a host that loads and unloads the module leaves no
// mapping and no table behind.
struct DropAtUnload {
    ~DropAtUnload() {
        {
            std::lock_guard<std::mutex> guard(viewLock);
            DropKeptView();
        }
        // A call that comes later still finds a table, empty.
        std::lock_guard<std::mutex> guard(chunkLock);
        freeTop.store(kNoSlot);
        slotsMade.store(0);
        for (std::atomic<BlockSlot *> &chunk : chunks) delete[] chunk.exchange(nullptr);
    }
} dropAtUnload;

// A child forked while another thread held one of the locks gets it free.
struct ForkHandlers {
    static void Lock() {
        chunkLock.lock();
        spareLock.lock();
        viewLock.lock();
    }
    static void Unlock() {
        viewLock.unlock();
        spareLock.unlock();
        chunkLock.unlock();
    }
    ForkHandlers() { pthread_atfork(Lock, Unlock, Unlock); }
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
    std::lock_guard<std::mutex> guard(viewLock);
    if (bytes > blockLimitBytes.load(std::memory_order_relaxed)) return nullptr;
    SlotReservation reserved;
    if (!reserved) return nullptr;
    unsigned char *memory = nullptr;
    int viewFd = -1;
    uint64_t serial = 0;
    bool copy = false;
    if (KeptViewShows(file, fileBytes, slackBytes)) {
        copy = keptView.copy;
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
    handedViews.push_back({memory, fileBytes, slackBytes, file, viewFd, serial, false, copy, true});
    return reserved.Fill(memory, bytes, mapped, 0);
}

bool StampedBy(const timespec &stamp, int64_t bound) {
    return int64_t{stamp.tv_sec} < bound / 1000000000 ||
           (int64_t{stamp.tv_sec} == bound / 1000000000 && stamp.tv_nsec <= bound % 1000000000);
}

// A copy block of the open file `fd` (as `file` says it was just before),
// `fileBytes` read from its start into fresh pages; kept once freed where
// `keep` says and the file is still `file` after the read.
HGLOBAL HandOutCopy(int fd, const FileIdentity &file, size_t fileBytes, size_t slackBytes,
                    bool keep) {
    const uint64_t bytes = uint64_t{fileBytes} + slackBytes;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = (bytes + page - 1) / page * page;
    if (bytes > blockLimitBytes.load(std::memory_order_relaxed)) return nullptr;
    SlotReservation reserved;
    if (!reserved) return nullptr;
    void *anonymous =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (anonymous == MAP_FAILED) return nullptr;
    auto *memory = static_cast<unsigned char *>(anonymous);
    PreferLargePages(memory, mapped);
    for (size_t done = 0; done < fileBytes;) {
        const ssize_t got = ::pread(fd, memory + done, fileBytes - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::munmap(memory, mapped);
            return nullptr;
        }
        done += static_cast<size_t>(got);
    }
    struct stat after;
    if (keep) keep = ::fstat(fd, &after) == 0 && SameFile(IdentityOf(after), file);
    std::lock_guard<std::mutex> guard(viewLock);
    handedViews.push_back(
        {memory, fileBytes, slackBytes, file, -1, ++lastViewSerial, false, true, keep});
    return reserved.Fill(memory, bytes, mapped, 0);
}

// Keeps a freed view (or a copy meant to be kept) for the next view of the
// same file, in place of the one kept before, or unmaps it.
void LetGoOfView(unsigned char *memory, size_t mappedBytes) {
    std::lock_guard<std::mutex> guard(viewLock);
    for (size_t i = 0; i < handedViews.size(); ++i) {
        const HandedView view = handedViews[i];
        if (view.memory != memory) continue;
        handedViews[i] = handedViews.back();
        handedViews.pop_back();
        if (!view.keep) {
            if (view.fd >= 0) ::close(view.fd);
            break;
        }
        DropKeptView();
        keptView = {memory,  mappedBytes, view.fileBytes, view.slackBytes, view.file,
                    view.fd, view.serial, view.copy,      view.justChecked};
        return;
    }
    ::munmap(memory, mappedBytes);
}

// New memory for a block of `needed` bytes (its spare byte included), and
// how much it holds; null when there is none.
unsigned char *NewMemory(UINT flags, size_t needed, size_t &capacity) {
    if (needed < kSpareFromBytes) {
        capacity = needed;
        void *memory = (flags & GMEM_ZEROINIT) ? std::calloc(needed, 1) : std::malloc(needed);
        return static_cast<unsigned char *>(memory);
    }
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
    return memory;
}

} // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (static_cast<uint64_t>(bytes) > blockLimitBytes.load(std::memory_order_relaxed))
        return nullptr;
    SlotReservation reserved;
    if (!reserved) return nullptr;
    // One spare byte, so that a block of 0 bytes still has an address.
    size_t capacity = 0;
    unsigned char *memory = NewMemory(flags, bytes + 1, capacity);
    if (memory == nullptr) return nullptr;
    return reserved.Fill(memory, bytes, 0, capacity);
}

HGLOBAL GlobalAllocFileView(int fd, SIZE_T fileBytes, SIZE_T slackBytes) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return nullptr;
    return HandOutView(fd, IdentityOf(info), fileBytes, slackBytes);
}

HGLOBAL GlobalAllocFileCopy(int fd, SIZE_T fileBytes, SIZE_T slackBytes, int64_t keepStampedBy) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return nullptr;
    const bool keep = keepStampedBy > 0 && StampedBy(info.st_mtim, keepStampedBy) &&
                      StampedBy(info.st_ctim, keepStampedBy);
    return HandOutCopy(fd, IdentityOf(info), fileBytes, slackBytes, keep);
}

BOOL GlobalFileViewMapped(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(viewLock);
    Held held;
    if (!Look(block, held) || held.mappedBytes == 0) return 0;
    const HandedView *view = FindHandedView(held.memory);
    return view != nullptr && !view->copy;
}

BOOL GlobalFileViewUnchanged(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(viewLock);
    Held held;
    if (!Look(block, held) || held.mappedBytes == 0) return 1;
    HandedView *view = FindHandedView(held.memory);
    if (view == nullptr) return 0;
    if (view->copy) return 1; // its bytes are its own
    struct stat info;
    const bool unchanged = ::fstat(view->fd, &info) == 0 && SameFile(IdentityOf(info), view->file);
    view->justChecked = unchanged && info.st_nlink > 0;
    return unchanged;
}

uint64_t GlobalFileViewSerial(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(viewLock);
    Held held;
    if (!Look(block, held) || held.mappedBytes == 0) return 0;
    const HandedView *view = FindHandedView(held.memory);
    return view == nullptr ? 0 : view->serial;
}

void GlobalDropStaleFileView(void) {
    std::lock_guard<std::mutex> guard(viewLock);
    if (keptView.memory == nullptr || keptView.copy) return; // a copy holds no file open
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
        std::lock_guard<std::mutex> guard(viewLock);
        if (keptView.memory == nullptr) return nullptr;
    }
    struct stat info;
    if (path == nullptr || ::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const size_t size = static_cast<size_t>(info.st_size);
    HGLOBAL view = HandOutView(-1, IdentityOf(info), size, slackBytes);
    if (view != nullptr) *fileBytes = size;
    return view;
}

void *GlobalLock(HGLOBAL block) {
    const Named named = NameOf(block);
    if (named.entry == nullptr) return nullptr;
    BlockSlot &entry = *named.entry;
    uint64_t state = entry.state.load(std::memory_order_acquire);
    for (;;) {
        if (!Holds(state, named.generation) || (state & kLockCountMask) == kLockCountMask)
            return nullptr;
        // Read before the count is raised, and of this block: the swap
        // succeeds only while the slot still holds it.
        unsigned char *memory = entry.memory.load(std::memory_order_relaxed);
        if (entry.bytes.load(std::memory_order_relaxed) == 0) return nullptr;
        if (entry.state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            return memory;
    }
}

BOOL GlobalUnlock(HGLOBAL block) {
    const Named named = NameOf(block);
    if (named.entry == nullptr) return 0;
    uint64_t state = named.entry->state.load(std::memory_order_acquire);
    for (;;) {
        if (!Holds(state, named.generation) || (state & kLockCountMask) == 0) return 0;
        if (named.entry->state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
            return ((state - 1) & kLockCountMask) != 0;
    }
}

HGLOBAL GlobalFree(HGLOBAL block) {
    const Named named = NameOf(block);
    if (named.entry == nullptr) return block;
    BlockSlot &entry = *named.entry;
    // Free, unlocked, of the next generation: from this swap on no handle
    // names the block, and this thread alone has it.
    uint64_t state = entry.state.load(std::memory_order_acquire);
    do {
        if (!Holds(state, named.generation)) return block;
    } while (!entry.state.compare_exchange_weak(
        state, ((state >> kGenerationShift) + 1) << kGenerationShift, std::memory_order_acq_rel,
        std::memory_order_acquire));
    unsigned char *memory = entry.memory.load(std::memory_order_relaxed);
    const size_t bytes = entry.bytes.load(std::memory_order_relaxed);
    const size_t mappedBytes = entry.mappedBytes.load(std::memory_order_relaxed);
    if (mappedBytes != 0)
        LetGoOfView(memory, mappedBytes);
    else
        KeepOrFree(memory, entry.capacity);
    totals.liveBytes.fetch_sub(bytes, std::memory_order_relaxed);
    totals.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    PushFreeSlot(named.slot);
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL block) {
    Held held;
    return Look(block, held) ? held.bytes : 0;
}

int32_t CountGlobalBlocks(void) {
    return totals.liveBlocks.load(std::memory_order_relaxed);
}

void FailGlobalAllocAfter(int32_t successes) {
    allocsBeforeFailure.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void LimitGlobalBlockBytes(uint64_t bytes) {
    blockLimitBytes.store(bytes == 0 || bytes > kMaxBlockBytes ? kMaxBlockBytes : bytes,
                          std::memory_order_relaxed);
}

uint64_t PeakGlobalBytes(void) {
    return totals.peakBytes.load(std::memory_order_relaxed);
}

void ResetPeakGlobalBytes(void) {
    totals.peakBytes.store(totals.liveBytes.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
}

} // extern "C"
