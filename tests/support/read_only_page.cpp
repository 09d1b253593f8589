/*
 * Gives tests a page whose writes fault until it is made writable, through VirtualAlloc on Windows
 * and mmap elsewhere.
 */
#include "read_only_page.h"

#if defined(_WIN32)
#include <windows.h>

void *ReadOnlyPage() {
    return VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
}
void FreeReadOnlyPage(void *page) {
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(page, 0, MEM_RELEASE);
}
void MakePageWritable(void *page) {
    DWORD old;
    VirtualProtect(page, 4096, PAGE_READWRITE, &old);
}
#else
#include <sys/mman.h>
#include <unistd.h>

void *ReadOnlyPage() {
    void *page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null, so it is translated to make failure look the same on both platforms.
    return page == MAP_FAILED ? nullptr : page;
}
void FreeReadOnlyPage(void *page) {
    munmap(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}
void MakePageWritable(void *page) {
    mprotect(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
}
#endif
