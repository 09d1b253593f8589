// Replacing a file whole: a new file beside the target, moved over it once
// complete. The same on every system, over the kernel's calls.
#include "qv3com.h"

#include <cstring>

extern "C" {

int32_t WINAPI DataFileCreateBeside(const char *target, char *beside, int32_t besideBytes) {
    if (target == nullptr || beside == nullptr || besideBytes <= 0) return 0;
    char folder[QV3_PATH_BYTES] = {};
    const size_t length = std::strlen(target);
    size_t slash = length;
    while (slash > 0 && target[slash - 1] != '/' && target[slash - 1] != '\\') --slash;
    if (slash == 0) {
        folder[0] = '.';
    } else {
        // The folder with its separator ("/" for a file at the root).
        if (slash >= sizeof folder) return 0;
        std::memcpy(folder, target, slash);
    }
    return GetTempFileNameInA(folder, "QV3", beside, static_cast<DWORD>(besideBytes)) != 0;
}

int32_t WINAPI DataFileCommitReplace(const char *beside, const char *target) {
    if (beside == nullptr || target == nullptr) return 0;
    return MoveFileExA(beside, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 1 : 0;
}

} // extern "C"
