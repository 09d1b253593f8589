// The fault guard over POSIX signals: while a guarded body runs, SIGSEGV
// and SIGBUS jump back to the guard, which returns 0. The handlers that
// were installed before are put back when the last guard of any thread
// ends and no hold keeps them; guards of several threads at once share the
// installed handlers.
//
// The process's signals stay the host's: a fault that no guard of the
// faulting thread covers (another thread's, or one inside a host callback
// that runs unguarded) goes to the handler that was installed before, with
// the system's own signal information and context, as if the guard were not
// there; a handler that the host installs while guards run is left in place.
#include "qv3kernel.h"

#include <csetjmp>
#include <csignal>
#include <mutex>
#include <pthread.h>

namespace {

struct GuardFrame {
    sigjmp_buf resume;
    GuardFrame *outer;
};

thread_local GuardFrame *innermostGuard = nullptr;
thread_local int guardDepth = 0; // this thread's guards, suspended ones included
struct sigaction savedSegv;
struct sigaction savedBus;
// Under guardsLock. The handlers are installed while either is above 0. A
// hold may span calls and threads (a frame run opened on one thread and
// closed on another), so it belongs to the process, not to a thread.
int activeGuards = 0; // guards of all threads
int handlerHolds = 0; // holds of the handlers
std::mutex guardsLock;

bool HandlersWanted() {
    return activeGuards + handlerHolds > 0;
}

void OnFault(int signalNumber, siginfo_t *info, void *machineContext);

bool IsOurHandler(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnFault;
}

// Hands a fault that is not ours to the handler installed before the guard.
void PassOn(int signalNumber, siginfo_t *info, void *machineContext) {
    const struct sigaction &saved = signalNumber == SIGSEGV ? savedSegv : savedBus;
    if (saved.sa_flags & SA_SIGINFO) {
        saved.sa_sigaction(signalNumber, info, machineContext);
        return;
    }
    if (saved.sa_handler == SIG_IGN && info->si_code <= 0) return; // sent, and ignored
    if (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN) {
        saved.sa_handler(signalNumber);
        return;
    }
    // The default action. A fault of the processor happens again when the
    // handler returns, now with the default action in place, so the process
    // ends with the faulting instruction's own state; a signal that was sent
    // is sent again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signalNumber, &fallback, nullptr);
    if (info->si_code <= 0) raise(signalNumber);
}

void OnFault(int signalNumber, siginfo_t *info, void *machineContext) {
    GuardFrame *frame = innermostGuard;
    if (frame == nullptr) {
        PassOn(signalNumber, info, machineContext);
        return;
    }
    siglongjmp(frame->resume, 1);
}

void InstallHandlers() {
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    sigemptyset(&action.sa_mask);
    // On the thread's alternate stack where it has one, as the handlers
    // that faults are passed on to expect (a stack overflow has no stack).
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigaction(SIGSEGV, &action, &savedSegv);
    sigaction(SIGBUS, &action, &savedBus);
}

// Puts back the earlier handler of `signalNumber` only where ours is still
// installed: one that the host installed meanwhile stays (it is put back
// at once, the rare case, so that the common one costs one system call).
void RestoreHandler(int signalNumber, const struct sigaction &saved) {
    struct sigaction current;
    if (sigaction(signalNumber, &saved, &current) == 0 && !IsOurHandler(current))
        sigaction(signalNumber, &current, nullptr);
}

void RestoreHandlers() {
    RestoreHandler(SIGSEGV, savedSegv);
    RestoreHandler(SIGBUS, savedBus);
}

// A child forked while guards of other threads ran has only the forking
// thread: it counts that thread's guards alone. The holds stay: what holds
// them (an open frame run) is copied into the child with the module.
void LockGuardsForFork() {
    guardsLock.lock();
}
void UnlockGuardsAfterFork() {
    guardsLock.unlock();
}
void ResetGuardsInChild() {
    const bool wereInstalled = HandlersWanted();
    activeGuards = guardDepth;
    if (wereInstalled && !HandlersWanted()) RestoreHandlers();
    guardsLock.unlock();
}

struct ForkHandlers {
    ForkHandlers() { pthread_atfork(LockGuardsForFork, UnlockGuardsAfterFork, ResetGuardsInChild); }
} forkHandlers;

sigset_t FaultSignals() {
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    return faults;
}

} // namespace

extern "C" int32_t RunFaultGuarded(GuardedBody body, void *context) {
    GuardFrame frame;
    frame.outer = innermostGuard;
    {
        std::lock_guard<std::mutex> lock(guardsLock);
        if (!HandlersWanted()) InstallHandlers();
        ++activeGuards;
    }
    // A thread that blocks the fault signals (a host's worker that blocks
    // every signal) would be killed by the first fault: they are unblocked
    // for the body, and blocked again after it.
    // An inner guard finds them unblocked by the outer one.
    sigset_t callerMask;
    bool faultsWereBlocked = false;
    if (guardDepth == 0) {
        const sigset_t faults = FaultSignals();
        pthread_sigmask(SIG_UNBLOCK, &faults, &callerMask);
        faultsWereBlocked =
            sigismember(&callerMask, SIGSEGV) == 1 || sigismember(&callerMask, SIGBUS) == 1;
    }
    // volatile: the value must survive the jump back.
    volatile int32_t result = 0;
    innermostGuard = &frame;
    ++guardDepth;
    // The signal mask is not saved: the handler runs with SA_NODEFER and an
    // empty sa_mask, so a fault leaves the mask as it was here, and saving
    // it would cost a system call on every guard.
    if (sigsetjmp(frame.resume, 0) == 0) result = body(context);
    --guardDepth;
    innermostGuard = frame.outer;
    if (faultsWereBlocked) pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    std::lock_guard<std::mutex> lock(guardsLock);
    --activeGuards;
    if (!HandlersWanted()) RestoreHandlers();
    return result;
}

extern "C" void HoldFaultHandlers(void) {
    std::lock_guard<std::mutex> lock(guardsLock);
    if (!HandlersWanted()) InstallHandlers();
    ++handlerHolds;
}

extern "C" void ReleaseFaultHandlers(void) {
    std::lock_guard<std::mutex> lock(guardsLock);
    if (handlerHolds == 0) return;
    --handlerHolds;
    if (!HandlersWanted()) RestoreHandlers();
}

extern "C" int32_t RunOutsideFaultGuard(GuardedBody body, void *context) {
    // The caller's code runs as if no guard were there: its faults are its
    // own, and reach its handlers.
    GuardFrame *suspended = innermostGuard;
    innermostGuard = nullptr;
    const int32_t result = body(context);
    innermostGuard = suspended;
    return result;
}
