#include "one_call_at_a_time.h"

#include "qv3com.h"
#include "read.h"

#include <atomic>
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

std::atomic<bool> callRunning{false};
// This thread runs the call that holds the module (a call from one of its
// hooks is on the same thread).
thread_local bool runningHere = false;
thread_local bool refusedHere = false;

#if !defined(_WIN32)
// A child forked while a call ran on another thread has no such call.
struct ForkHandlers {
    ForkHandlers() {
        pthread_atfork(nullptr, nullptr, [] { callRunning.store(false); });
    }
} forkHandlers;
#endif

} // namespace

ExportCall::ExportCall(Kind kind) : kind_(kind) {
    bool expected = false;
    entered_ = callRunning.compare_exchange_strong(expected, true, std::memory_order_acquire);
    if (kind_ == Question) return;
    if (!entered_) {
        // The refusal is told to this thread only. A call from a hook of the
        // running call shares its thread, and so its status: its result
        // alone says it was refused.
        if (!runningHere) {
            SetThreadErrorStatus(StatusFailed);
            refusedHere = true;
        }
        return;
    }
    runningHere = true;
    refusedHere = false;
    SetThreadErrorStatus(-1);       // the call works with the toolkit-wide status
    ForgetFailure(ModuleFailure()); // each call says why it failed, or nothing
}

ExportCall::~ExportCall() {
    if (!entered_) return;
    if (kind_ == Work) {
        // A kept view is never handed out for a file that changed, so one
        // that went stale between calls costs nothing until this check lets
        // it go.
        DataFileDropStaleViews();
        runningHere = false;
    }
    callRunning.store(false, std::memory_order_release);
}

bool ExportCall::LastCallHereRefused() {
    return refusedHere;
}
