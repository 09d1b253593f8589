// Temporary names of a given buffer size, over the kernel's own call.
#include "qv3kernel.h"

#include <cstring>

extern "C" UINT GetTempFileNameInA(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName,
                                   DWORD nameBytes) {
    if (tempFileName == nullptr) return 0;
    char name[MAX_PATH] = {};
    const UINT number = GetTempFileNameA(directory, prefix, 0, name);
    if (number == 0) return 0;
    const size_t length = std::strlen(name);
    if (length + 1 > nameBytes) {
        DeleteFileA(name);
        return 0;
    }
    std::memcpy(tempFileName, name, length + 1);
    return number;
}
