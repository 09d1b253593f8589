// The toolkit-wide error status, and the status of a call refused on one
// thread, which that thread alone sees.
#include "qv3com.h"

#include <atomic>

namespace {
// Written by the call that runs, read by any thread.
std::atomic<int32_t> currentStatus{StatusOk};
// The calling thread's own status, or kNoThreadStatus.
constexpr int32_t kNoThreadStatus = -1;
thread_local int32_t threadStatus = kNoThreadStatus;
} // namespace

extern "C" {
void WINAPI SetErrorStatus(int32_t status) {
    threadStatus = kNoThreadStatus;
    currentStatus.store(status, std::memory_order_relaxed);
}
void WINAPI SetThreadErrorStatus(int32_t status) {
    threadStatus = status < 0 ? kNoThreadStatus : status;
}
int32_t WINAPI GetErrorStatus(void) {
    return threadStatus != kNoThreadStatus ? threadStatus
                                           : currentStatus.load(std::memory_order_relaxed);
}
}
