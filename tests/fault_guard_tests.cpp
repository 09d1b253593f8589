// The fault guard of the reading side: a memory fault inside the guarded
// body returns control to the guard, which returns 0.
#include "qv3kernel.h"
#include "read_only_page.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {
int32_t WriteThrough(void *context) {
    *static_cast<volatile int *>(context) = 1;
    return 7;
}
int32_t Nested(void *context) {
    int32_t inner = RunFaultGuarded(WriteThrough, context); // faults
    return inner == 0 ? 5 : 6;
}
} // namespace

TEST(FaultGuard, ReturnsBodyResultOrZeroOnFault) {
    int plain = 0;
    EXPECT_EQ(RunFaultGuarded(WriteThrough, &plain), 7);
    EXPECT_EQ(plain, 1);
    void *readOnly = ReadOnlyPage();
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(RunFaultGuarded(WriteThrough, readOnly), 0);
    EXPECT_EQ(RunFaultGuarded(Nested, readOnly), 5) << "the inner guard catches, the outer goes on";
    EXPECT_EQ(RunFaultGuarded(WriteThrough, readOnly), 0) << "works again after a fault";
    FreeReadOnlyPage(readOnly);
}

#if !defined(_WIN32)
TEST(FaultGuard, RestoresEarlierHandlers) {
    struct sigaction before, after;
    sigaction(SIGSEGV, nullptr, &before);
    int plain = 0;
    RunFaultGuarded(WriteThrough, &plain);
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}
#endif
