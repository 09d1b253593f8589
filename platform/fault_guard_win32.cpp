// The fault guard on 32-bit Windows: an exception registration record on
// the thread's handler chain, as a __try block builds it. A memory fault
// inside the guarded body reaches the handler, which jumps back to the
// guard; the guard then takes its record off the chain again.
#include "qv3kernel.h"

#include <csetjmp>

namespace {

struct GuardRecord {
    GuardRecord *previous; // the chain as the system walks it
    void *handler;
    jmp_buf resume;
};

EXCEPTION_DISPOSITION __cdecl OnException(EXCEPTION_RECORD *exception, void *frame, CONTEXT *,
                                          void *) {
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    switch (exception->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        longjmp(static_cast<GuardRecord *>(frame)->resume, 1);
    default:
        return ExceptionContinueSearch;
    }
}

GuardRecord *ChainHead() {
    GuardRecord *head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(GuardRecord *head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// This thread's innermost guard, to step outside it for host code.
thread_local GuardRecord *innermostGuard = nullptr;

} // namespace

extern "C" int32_t RunFaultGuarded(GuardedBody body, void *context) {
    GuardRecord record;
    record.previous = ChainHead();
    record.handler = reinterpret_cast<void *>(OnException);
    volatile int32_t result = 0;
    GuardRecord *const outer = innermostGuard;
    SetChainHead(&record);
    innermostGuard = &record;
    if (setjmp(record.resume) == 0) result = body(context);
    innermostGuard = outer;
    // After a jump from the handler the system's own records may stand
    // above ours: the chain goes back to what it was before the guard.
    SetChainHead(record.previous);
    return result;
}

extern "C" int32_t RunOutsideFaultGuard(GuardedBody body, void *context) {
    // The host's code runs on the chain as it was before this thread's
    // innermost guard: the guard's record is off the chain while it runs,
    // and the host's own records go on top of what is left.
    GuardRecord *const guard = innermostGuard;
    if (guard == nullptr) return body(context);
    GuardRecord *const head = ChainHead();
    SetChainHead(guard->previous);
    innermostGuard = nullptr;
    const int32_t result = body(context);
    innermostGuard = guard;
    SetChainHead(head);
    return result;
}

// A record on the chain costs no system call: nothing to hold.
extern "C" void HoldFaultHandlers(void) {}
extern "C" void ReleaseFaultHandlers(void) {}
