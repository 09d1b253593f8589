#include "one_call_at_a_time.h"

#include "qv3com.h"
#include "read.h"

#include <atomic>
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

std::atomic<bool> callRunning{false};

#if !defined(_WIN32)
// A child forked while a call ran on another thread has no such call.
struct ForkHandlers {
    ForkHandlers() {
        pthread_atfork(nullptr, nullptr, [] { callRunning.store(false); });
    }
} forkHandlers;
#endif

} // namespace

ExportCall::ExportCall() {
    bool expected = false;
    entered_ = callRunning.compare_exchange_strong(expected, true, std::memory_order_acquire);
    if (entered_) ForgetFailure(); // each call says why it failed, or nothing
}

ExportCall::~ExportCall() {
    if (!entered_) return;
    // A kept view is never handed out for a file that changed, so one that
    // went stale between calls costs nothing until this check lets it go.
    DataFileDropStaleViews();
    callRunning.store(false, std::memory_order_release);
}
