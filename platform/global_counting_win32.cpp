// Counting versions of the kernel's block calls, for test builds and
// hosts: the blocks allocated and not yet freed, the most bytes held, and
// failure injection.
#include "qv3kernel_testing.h"

namespace {
CRITICAL_SECTION *Lock() {
    static CRITICAL_SECTION section;
    static LONG ready = 0;
    if (InterlockedCompareExchange(&ready, 1, 0) == 0) {
        InitializeCriticalSection(&section);
        InterlockedExchange(&ready, 2);
    }
    while (ready != 2) Sleep(0);
    return &section;
}
int32_t liveBlocks = 0;
int32_t allocsBeforeFailure = -1;
uint64_t liveBytes = 0, peakBytes = 0;
} // namespace

extern "C" {

HGLOBAL WINAPI Qv3CountedGlobalAlloc(UINT flags, SIZE_T bytes) {
    EnterCriticalSection(Lock());
    HGLOBAL block = nullptr;
    if (allocsBeforeFailure != 0) {
        block = GlobalAlloc(flags, bytes);
        if (block != nullptr) {
            ++liveBlocks;
            liveBytes += bytes;
            if (liveBytes > peakBytes) peakBytes = liveBytes;
            if (allocsBeforeFailure > 0) --allocsBeforeFailure;
        }
    }
    LeaveCriticalSection(Lock());
    return block;
}

HGLOBAL WINAPI Qv3CountedGlobalFree(HGLOBAL block) {
    EnterCriticalSection(Lock());
    const SIZE_T bytes = block != nullptr ? GlobalSize(block) : 0;
    HGLOBAL result = GlobalFree(block);
    if (block != nullptr && result == nullptr) {
        --liveBlocks;
        liveBytes -= bytes;
    }
    LeaveCriticalSection(Lock());
    return result;
}

namespace {
int64_t copyFailsAfter = -1;
} // namespace

BOOL WINAPI Qv3CountedCopyFileA(LPCSTR source, LPCSTR target, BOOL failIfExists) {
    const int64_t limit = copyFailsAfter;
    if (limit < 0) return CopyFileA(source, target, failIfExists);
    copyFailsAfter = -1;
    // A copy that stops part way, as one onto a full disk does: the bytes
    // up to the limit reach the target, then the call fails.
    HANDLE in = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return FALSE;
    HANDLE out =
        CreateFileA(target, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        int64_t left = limit;
        DWORD got = 0, put = 0;
        while (left > 0 && ReadFile(in, buffer, left < 4096 ? DWORD(left) : 4096, &got, nullptr) &&
               got > 0) {
            WriteFile(out, buffer, got, &put, nullptr);
            left -= got;
        }
        CloseHandle(out);
    }
    CloseHandle(in);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

void FailFileCopyAfter(int64_t bytes) {
    copyFailsAfter = bytes < 0 ? -1 : bytes;
}

int32_t CountGlobalBlocks(void) {
    return liveBlocks;
}

void FailGlobalAllocAfter(int32_t successes) {
    EnterCriticalSection(Lock());
    allocsBeforeFailure = successes < 0 ? -1 : successes;
    LeaveCriticalSection(Lock());
}

uint64_t PeakGlobalBytes(void) {
    return peakBytes;
}

void ResetPeakGlobalBytes(void) {
    peakBytes = liveBytes;
}

} // extern "C"
