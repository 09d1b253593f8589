// Files over the kernel's file handles, on Windows. Handles are 32-bit on
// the module's home platform; -1 is no file.
#include "qv3com.h"

namespace {

int32_t writesBeforeFailure = -1;

int32_t OpenWith(const char *path, DWORD access, DWORD disposition) {
    if (path == nullptr) return -1;
    HANDLE file = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1
                                        : static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
}

HANDLE HandleOf(int32_t handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

} // namespace

extern "C" {

int32_t WINAPI DataFileReadOpen(const char *path) {
    return OpenWith(path, GENERIC_READ, OPEN_EXISTING);
}
int32_t WINAPI DataFileOpen(const char *path) {
    return OpenWith(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
}
int32_t WINAPI DataFileCreateOpen(const char *path) {
    return OpenWith(path, GENERIC_WRITE, CREATE_ALWAYS);
}

uint32_t WINAPI DataFileSize(int32_t handle) {
    LARGE_INTEGER size;
    if (handle == -1 || !GetFileSizeEx(HandleOf(handle), &size) || size.QuadPart < 0) return 0;
    return size.QuadPart > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(size.QuadPart);
}

int32_t WINAPI __hread(int32_t handle, void *buffer, int32_t count) {
    if (handle == -1 || buffer == nullptr || count <= 0) return 0;
    int32_t total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!ReadFile(HandleOf(handle), static_cast<char *>(buffer) + total,
                      static_cast<DWORD>(count - total), &got, nullptr) ||
            got == 0)
            break;
        total += static_cast<int32_t>(got);
    }
    return total;
}

int32_t WINAPI __hwrite(int32_t handle, const void *buffer, int32_t count) {
    if (handle == -1 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    if (writesBeforeFailure == 0) return -1;
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    int32_t total = 0;
    while (total < count) {
        DWORD put = 0;
        if (!WriteFile(HandleOf(handle), static_cast<const char *>(buffer) + total,
                       static_cast<DWORD>(count - total), &put, nullptr) ||
            put == 0)
            return -1;
        total += static_cast<int32_t>(put);
    }
    return total;
}

int32_t WINAPI __llseek(int32_t handle, int32_t offset, int32_t origin) {
    const DWORD method = origin == 2 ? FILE_END : origin == 1 ? FILE_CURRENT : FILE_BEGIN;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (handle == -1 || !SetFilePointerEx(HandleOf(handle), distance, &position, method) ||
        position.QuadPart > 0x7FFFFFFF)
        return -1;
    return static_cast<int32_t>(position.QuadPart);
}

void WINAPI DataFileClose(int32_t handle) {
    if (handle != -1) CloseHandle(HandleOf(handle));
}

int32_t WINAPI DataFileDelete(const char *path) {
    return path != nullptr && DeleteFileA(path) ? 1 : 0;
}

void WINAPI FailFileWritesAfter(int32_t successes) {
    writesBeforeFailure = successes < 0 ? -1 : successes;
}

} // extern "C"
