// The thread's last error: the system's reason of the last call of the
// kernel layer or of the companion's files that failed.
#include "qv3kernel.h"

namespace {
thread_local DWORD lastError = 0;
} // namespace

extern "C" DWORD GetLastError(void) {
    return lastError;
}

extern "C" void SetLastError(DWORD error) {
    lastError = error;
}
