// The fault guard over POSIX signals: while a guarded body runs, SIGSEGV
// and SIGBUS jump back to the guard, which returns 0. The handlers that
// were installed before are put back when the last guard of any thread
// ends; guards of several threads at once share the installed handlers.
#include "qv3kernel.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace {

struct GuardFrame {
    sigjmp_buf resume;
    GuardFrame *outer;
};

thread_local GuardFrame *innermostGuard = nullptr;
struct sigaction savedSegv;
struct sigaction savedBus;
int activeGuards = 0; // of all threads, under guardsLock
std::mutex guardsLock;

void OnFault(int signalNumber) {
    GuardFrame *frame = innermostGuard;
    if (frame == nullptr) {
        // A fault outside any guard of this thread: let the earlier handler
        // (or the default action) deal with it.
        sigaction(signalNumber, signalNumber == SIGSEGV ? &savedSegv : &savedBus, nullptr);
        raise(signalNumber);
        return;
    }
    siglongjmp(frame->resume, 1);
}

void InstallHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    sigaction(SIGSEGV, &action, &savedSegv);
    sigaction(SIGBUS, &action, &savedBus);
}

void RestoreHandlers() {
    sigaction(SIGSEGV, &savedSegv, nullptr);
    sigaction(SIGBUS, &savedBus, nullptr);
}

} // namespace

extern "C" int32_t RunFaultGuarded(GuardedBody body, void *context) {
    GuardFrame frame;
    frame.outer = innermostGuard;
    {
        std::lock_guard<std::mutex> lock(guardsLock);
        if (activeGuards++ == 0) InstallHandlers();
    }
    // volatile: the value must survive the jump back.
    volatile int32_t result = 0;
    innermostGuard = &frame;
    // The signal mask is not saved: the handler runs with SA_NODEFER and an
    // empty sa_mask, so a fault leaves the mask as it was here, and saving
    // it would cost a system call on every guard.
    if (sigsetjmp(frame.resume, 0) == 0) result = body(context);
    innermostGuard = frame.outer;
    std::lock_guard<std::mutex> lock(guardsLock);
    if (--activeGuards == 0) RestoreHandlers();
    return result;
}
