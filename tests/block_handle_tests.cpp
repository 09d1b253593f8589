// Block handles: one slot taken and freed again and again, far past the 15
// reuses that a handle's generation once kept on a 32-bit system, and
// blocks of eight threads at once. Built twice: with the kernel layer's
// handles of this system, and with handles of 32 bits
// (block_handle_tests_32).
#include "qv3kernel.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(BlockHandles, ASlotReusedThousandsOfTimesRefusesEveryStaleHandle) {
    const int32_t before = CountGlobalBlocks();
    // The slot freed last is the one taken next.
    HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(GlobalFree(first), nullptr);
    HGLOBAL previous = first;
    for (int use = 1; use <= 3000; ++use) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
        ASSERT_NE(block, nullptr) << "use " << use;
        ASSERT_NE(block, previous) << "use " << use;
        void *memory = GlobalLock(block);
        ASSERT_NE(memory, nullptr) << "use " << use;
        std::memset(memory, use & 0xFF, 16);
        ASSERT_EQ(GlobalUnlock(block), 0);
        ASSERT_EQ(GlobalSize(block), 16u);
        for (HGLOBAL stale : {first, previous}) {
            ASSERT_EQ(GlobalLock(stale), nullptr) << "use " << use;
            ASSERT_EQ(GlobalSize(stale), 0u) << "use " << use;
            ASSERT_EQ(GlobalFree(stale), stale) << "use " << use;
        }
        ASSERT_EQ(GlobalFree(block), nullptr);
        previous = block;
    }
    EXPECT_EQ(CountGlobalBlocks(), before);
}

// Eight threads take, lock, unlock and free blocks at once, each holding
// many (past one chunk of slots between them) and now and then a large
// one: every block keeps its own bytes, size and lock count, and every
// handle freed is refused at once.
TEST(BlockHandles, EightThreadsTakeLockAndFreeBlocksApart) {
    constexpr int kThreads = 8, kHeld = 160, kRounds = 20000;
    const int32_t before = CountGlobalBlocks();
    std::atomic<int> faults{0};
    const auto work = [&](int thread) {
        struct Block {
            HGLOBAL handle;
            size_t bytes;
            unsigned char mark;
        };
        std::vector<Block> held;
        const auto fault = [&] { faults.fetch_add(1); };
        for (int round = 0; round < kRounds; ++round) {
            if (held.size() == kHeld || (round % 7 == 3 && !held.empty())) {
                const Block block = held[size_t(round) % held.size()];
                held[size_t(round) % held.size()] = held.back();
                held.pop_back();
                auto *bytes = static_cast<unsigned char *>(GlobalLock(block.handle));
                if (bytes == nullptr || GlobalSize(block.handle) != block.bytes)
                    fault();
                else if (bytes[0] != block.mark || bytes[block.bytes - 1] != block.mark)
                    fault();
                if (GlobalLock(block.handle) != bytes || GlobalUnlock(block.handle) == 0 ||
                    GlobalUnlock(block.handle) != 0)
                    fault();
                if (GlobalFree(block.handle) != nullptr) fault();
                if (GlobalLock(block.handle) != nullptr || GlobalUnlock(block.handle) != 0 ||
                    GlobalSize(block.handle) != 0 || GlobalFree(block.handle) != block.handle)
                    fault();
                continue;
            }
            const size_t bytes = round % 97 == 0 ? 300000 : 16 + size_t(thread) * 8 + round % 64;
            const auto mark = static_cast<unsigned char>(thread * 31 + round);
            HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, bytes);
            auto *memory = static_cast<unsigned char *>(GlobalLock(handle));
            if (memory == nullptr) {
                fault();
                continue;
            }
            std::memset(memory, mark, bytes);
            if (GlobalUnlock(handle) != 0) fault();
            held.push_back({handle, bytes, mark});
        }
        for (const Block &block : held)
            if (GlobalFree(block.handle) != nullptr) fault();
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(work, thread);
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(CountGlobalBlocks(), before);
}
