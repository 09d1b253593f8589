// The toolkit-wide error status.
#include "qv3com.h"

namespace {
// One value for the whole module: each set overwrites it, reading keeps it.
int32_t currentStatus = StatusOk;
}

extern "C" {
void WINAPI SetErrorStatus(int32_t status) {
    currentStatus = status;
}
int32_t WINAPI GetErrorStatus(void) {
    return currentStatus;
}
}
