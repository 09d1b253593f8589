// Block handles: one slot taken and freed again and again, far past the 15
// reuses that a handle's generation once kept on a 32-bit system. Built
// twice: with the kernel layer's handles of this system, and with handles
// of 32 bits (block_handle_tests_32).
#include "qv3kernel.h"

#include <cstring>
#include <gtest/gtest.h>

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
