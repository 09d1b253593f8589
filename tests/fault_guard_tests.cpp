// The fault guard of the reading side: a memory fault inside the guarded
// body returns control to the guard, which returns 0.
#include "qv3kernel.h"
#include "read_only_page.h"

#include <csignal>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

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

#if !defined(_WIN32)
// Guards on several threads at once, each faulting again and again while
// the others enter and leave theirs: every fault comes back to its own
// thread's guard, and the earlier handler is back when the last ends.
TEST(FaultGuard, GuardsOfSeveralThreadsAtOnce) {
    struct sigaction before, after;
    sigaction(SIGSEGV, nullptr, &before);
    void *readOnly = ReadOnlyPage();
    ASSERT_NE(readOnly, nullptr);
    struct Thread {
        void *page;
        int caught = 0, returned = 0;
    };
    Thread threads[6];
    pthread_t started[6];
    for (Thread &thread : threads) thread.page = readOnly;
    for (int t = 0; t < 6; ++t)
        ASSERT_EQ(pthread_create(
                      &started[t], nullptr,
                      [](void *context) -> void * {
                          auto &thread = *static_cast<Thread *>(context);
                          int plain = 0;
                          for (int i = 0; i < 2000; ++i) {
                              thread.caught += RunFaultGuarded(WriteThrough, thread.page) == 0;
                              thread.returned += RunFaultGuarded(WriteThrough, &plain) == 7;
                          }
                          return nullptr;
                      },
                      &threads[t]),
                  0);
    for (pthread_t &thread : started) pthread_join(thread, nullptr);
    for (const Thread &thread : threads) {
        EXPECT_EQ(thread.caught, 2000);
        EXPECT_EQ(thread.returned, 2000);
    }
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    FreeReadOnlyPage(readOnly);
}
#endif

// Host code that a guarded body calls (a progress hook) runs outside the
// guard: its fault reaches the host's own handler, which here makes the
// page writable and lets the write go on, and the body goes on after it.
namespace {
void *hostPage = nullptr;
int hostFaults = 0;
void MakeHostPageWritable() {
    ++hostFaults;
    MakePageWritable(hostPage);
}
#if defined(_WIN32)
LONG WINAPI HostFilter(EXCEPTION_POINTERS *) {
    MakeHostPageWritable();
    return EXCEPTION_CONTINUE_EXECUTION;
}
#endif
int32_t CallsHostCode(void *) {
    return RunOutsideFaultGuard(
        [](void *) -> int32_t {
            *static_cast<volatile int *>(hostPage) = 1;
            return 9;
        },
        nullptr);
}
} // namespace

TEST(FaultGuard, HostCodeFaultsGoToTheHost) {
    hostPage = ReadOnlyPage();
    ASSERT_NE(hostPage, nullptr);
#if defined(_WIN32)
    const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(HostFilter);
#else
    struct sigaction host = {}, before = {};
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    host.sa_sigaction = [](int, siginfo_t *, void *) { MakeHostPageWritable(); };
    ASSERT_EQ(sigaction(SIGSEGV, &host, &before), 0);
#endif
    EXPECT_EQ(RunFaultGuarded(CallsHostCode, nullptr), 9);
    EXPECT_EQ(hostFaults, 1);
#if defined(_WIN32)
    SetUnhandledExceptionFilter(before);
#else
    sigaction(SIGSEGV, &before, nullptr);
#endif
    FreeReadOnlyPage(hostPage);
}

#if !defined(_WIN32)
// While the handlers are held between guards, a guard still catches its
// faults, a fault outside every guard still reaches the host's handler, and
// the host's handler is in place again once the hold ends.
TEST(FaultGuard, HeldHandlersChangeNoOutcome) {
    hostPage = ReadOnlyPage();
    void *readOnly = ReadOnlyPage();
    ASSERT_NE(hostPage, nullptr);
    ASSERT_NE(readOnly, nullptr);
    hostFaults = 0;
    struct sigaction host = {}, before = {}, after = {};
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    host.sa_sigaction = [](int, siginfo_t *, void *) { MakeHostPageWritable(); };
    ASSERT_EQ(sigaction(SIGSEGV, &host, &before), 0);
    HoldFaultHandlers();
    HoldFaultHandlers(); // holds nest
    EXPECT_EQ(RunFaultGuarded(WriteThrough, readOnly), 0);
    *static_cast<volatile int *>(hostPage) = 1; // no guard: the host's fault
    EXPECT_EQ(hostFaults, 1);
    EXPECT_EQ(RunFaultGuarded(WriteThrough, readOnly), 0);
    ReleaseFaultHandlers();
    EXPECT_EQ(RunFaultGuarded(WriteThrough, readOnly), 0);
    ReleaseFaultHandlers();
    ReleaseFaultHandlers(); // one too many changes nothing
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, host.sa_sigaction);
    sigaction(SIGSEGV, &before, nullptr);
    FreeReadOnlyPage(readOnly);
    FreeReadOnlyPage(hostPage);
}
#endif
