// Files over the kernel's file handles, on Windows. Handles are 32-bit on
// the module's home platform; -1 is no file.
#include "qv3com_testing.h"

#include <cstring>

namespace {

// Number of writing calls that may still go through before the injected failure; -1 turns
// injection off. __hwrite and DataFileWriteAt draw on the same count.
int32_t writesBeforeFailure = -1;
constexpr int32_t kSettleSeconds = 2; // FAT's stamps are that coarse
int32_t settleSeconds = kSettleSeconds;
int32_t stampGrainSeconds = 0; // versions take the last write to whole multiples of it

// The file is shared for reading alone, so while the handle is open nobody else can open the file
// for writing, and opening fails where a writer already holds it. A failed open is turned into the
// module's -1.
int32_t OpenWith(const char *path, DWORD access, DWORD disposition) {
    if (path == nullptr) return -1;
    HANDLE file = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1
                                        : static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
}

HANDLE HandleOf(int32_t handle) {
    // The widening through intptr_t extends the sign, so a handle cut to 32 bits by OpenWith gets
    // its full pointer width back.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

// The file's identity, size and last write, mixed into one number that is
// never 0.
uint64_t VersionOf(const BY_HANDLE_FILE_INFORMATION &info) {
    uint64_t written =
        (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts in 100 ns ticks, 10000000 to the second. With a grain of 2 seconds, 50000000
    // ticks lose their remainder of 10000000 and become 40000000, so writes within one 2-second
    // span give the same version.
    if (stampGrainSeconds > 0) written -= written % (uint64_t(stampGrainSeconds) * 10000000u);
    const uint64_t fields[] = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                               info.nFileSizeHigh,        info.nFileSizeLow,   written};
    uint64_t version = 0x9E3779B97F4A7C15ull;
    // Each step folds in one field and multiplies, so the order of the fields matters: the same
    // values in other places give another number.
    for (uint64_t field : fields)
        version = (version ^ field) * 0x100000001B3ull + 0x632BE59BD9B4E019ull;
    // 0 is kept for failure in the calls that return a version.
    return version == 0 ? 1 : version;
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
    // CREATE_ALWAYS empties a file that is already there, and the handle can write but not read.
    return OpenWith(path, GENERIC_WRITE, CREATE_ALWAYS);
}

uint32_t WINAPI DataFileSize(int32_t handle) {
    LARGE_INTEGER size;
    if (handle == -1 || !GetFileSizeEx(HandleOf(handle), &size) || size.QuadPart < 0) return 0;
    // A size past 32 bits is capped rather than wrapped: 4294967296 bytes are reported as
    // 4294967295, not as 0. An empty file and a failure both give 0; DataFileLength tells them
    // apart.
    return size.QuadPart > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(size.QuadPart);
}

HGLOBAL WINAPI DataFileViewBlock(int32_t, uint32_t, uint32_t) {
    // Blocks are the kernel's own here: the caller reads the file.
    return nullptr;
}

int32_t WINAPI DataFileViewWorthwhile(uint32_t) {
    return 0;
}

HGLOBAL WINAPI DataFileCopyBlock(int32_t, uint32_t, uint32_t, int32_t) {
    return nullptr; // the caller reads the file into a block of its own
}

int32_t WINAPI DataFileBlockMapped(HGLOBAL) {
    return 0;
}

HGLOBAL WINAPI DataFileKeptViewBlock(const char *, uint32_t, uint32_t *, int32_t *) {
    return nullptr;
}

uint64_t WINAPI DataFileVersion(int32_t handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle < 0 || !GetFileInformationByHandle(HandleOf(handle), &info)) return 0;
    return VersionOf(info);
}

uint64_t WINAPI DataFileWriteStamp(int32_t handle) {
    return DataFileVersion(handle); // a move keeps every field of it here
}

uint64_t WINAPI DataFileVersionSettled(int32_t handle, int32_t *settled) {
    // Cleared first, so that a failure below leaves the version unsettled.
    if (settled != nullptr) *settled = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (handle < 0 || !GetFileInformationByHandle(HandleOf(handle), &info)) return 0;
    FILETIME clock;
    GetSystemTimeAsFileTime(&clock);
    const auto ticks = [](const FILETIME &time) {
        return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    };
    // In 100 ns ticks; a last write ahead of the clock is not settled.
    const uint64_t now = ticks(clock), written = ticks(info.ftLastWriteTime);
    // The order check comes first because the subtraction is unsigned: a write ahead of the clock
    // would wrap to a huge age. With 2 seconds asked for, a write 15000000 ticks ago is short of
    // 20000000 and gives 0. The stamp is compared as it is, without the grain that VersionOf
    // applies.
    if (settled != nullptr)
        *settled = now >= written && now - written >= uint64_t(settleSeconds) * 10000000u ? 1 : 0;
    return VersionOf(info);
}

int32_t WINAPI DataFileBlockUnchanged(HGLOBAL) {
    return 1; // blocks are read, never views of a file, here
}

uint64_t WINAPI DataFileBlockVersion(HGLOBAL) {
    return 0;
}

void WINAPI DataFileDropStaleViews(void) {}

void WINAPI SetWaitInterruptHook(int32_t (*)(void *), void *) {} // no signals interrupt a wait here

int32_t WINAPI __hread(int32_t handle, void *buffer, int32_t count) {
    if (handle == -1 || buffer == nullptr || count <= 0) return 0;
    int32_t total = 0;
    // ReadFile may deliver less than asked, so it is called until the count is met, the file ends
    // or a read fails. A failure gives the bytes read so far, just as the end of the file does.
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
    // The count goes down once per call, not per WriteFile. After FailFileWritesAfter(2) two calls
    // go on (2, 1, 0) and the third fails; the count stays at 0, so later calls fail too until it
    // is set again.
    if (writesBeforeFailure == 0) return -1;
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    int32_t total = 0;
    while (total < count) {
        DWORD put = 0;
        // A write that stops partway is -1, never a short count, though some bytes may already be
        // in the file.
        if (!WriteFile(HandleOf(handle), static_cast<const char *>(buffer) + total,
                       static_cast<DWORD>(count - total), &put, nullptr) ||
            put == 0)
            return -1;
        total += static_cast<int32_t>(put);
    }
    return total;
}

int32_t WINAPI __llseek(int32_t handle, int32_t offset, int32_t origin) {
    // An origin other than 1 or 2 counts from the start.
    const DWORD method = origin == 2 ? FILE_END : origin == 1 ? FILE_CURRENT : FILE_BEGIN;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    // The result is a signed 32-bit number, so a place past 0x7FFFFFFF cannot be returned and is
    // reported as -1.
    if (handle == -1 || !SetFilePointerEx(HandleOf(handle), distance, &position, method) ||
        position.QuadPart > 0x7FFFFFFF)
        return -1;
    return static_cast<int32_t>(position.QuadPart);
}

void WINAPI DataFileClose(int32_t handle) {
    if (handle != -1) CloseHandle(HandleOf(handle));
}

int32_t WINAPI DataFileFlush(int32_t handle) {
    // FlushFileBuffers needs write access, so a handle from DataFileReadOpen gives 0 here.
    return handle != -1 && FlushFileBuffers(HandleOf(handle)) ? 1 : 0;
}

int32_t WINAPI DataFileDelete(const char *path) {
    return path != nullptr && DeleteFileA(path) ? 1 : 0;
}

namespace {

// The request for a read or write at `at`, which leaves the handle's own
// place alone.
OVERLAPPED At(uint64_t at) {
    OVERLAPPED place = {};
    // The 64-bit offset is split in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    return place;
}

} // namespace

int32_t WINAPI DataFileReadAt(int32_t handle, uint64_t at, void *buffer, int32_t count) {
    if (handle == -1 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    int32_t total = 0;
    while (total < count) {
        OVERLAPPED place = At(at + static_cast<uint64_t>(total));
        DWORD got = 0;
        // With an explicit offset, a read that starts at the end of the file fails with
        // ERROR_HANDLE_EOF instead of succeeding with 0 bytes, so that error is a normal end.
        // Reading 8 bytes at 6 of a 10-byte file gets 4, then meets the end at 10 and returns 4.
        // Any other error gives -1 and drops the partial count, unlike __hread.
        if (!ReadFile(HandleOf(handle), static_cast<char *>(buffer) + total,
                      static_cast<DWORD>(count - total), &got, &place))
            return GetLastError() == ERROR_HANDLE_EOF ? total : -1;
        if (got == 0) break;
        total += static_cast<int32_t>(got);
    }
    return total;
}

int32_t WINAPI DataFileWriteAt(int32_t handle, uint64_t at, const void *buffer, int32_t count) {
    if (handle == -1 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    if (writesBeforeFailure == 0) return -1;
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    int32_t total = 0;
    while (total < count) {
        // The offset is built anew each round, moved on by what is already written; reusing it
        // would write the rest over the first part.
        OVERLAPPED place = At(at + static_cast<uint64_t>(total));
        DWORD put = 0;
        if (!WriteFile(HandleOf(handle), static_cast<const char *>(buffer) + total,
                       static_cast<DWORD>(count - total), &put, &place) ||
            put == 0)
            return -1;
        total += static_cast<int32_t>(put);
    }
    return total;
}

int64_t WINAPI DataFileLength(int32_t handle) {
    LARGE_INTEGER size;
    // -1 marks failure, so that 0 can mean an empty file.
    if (handle == -1 || !GetFileSizeEx(HandleOf(handle), &size)) return -1;
    return size.QuadPart;
}

uint32_t WINAPI DataFileLinks(int32_t handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == -1 || !GetFileInformationByHandle(HandleOf(handle), &info)) return 0;
    return info.nNumberOfLinks;
}

int32_t WINAPI DataFileTruncate(int32_t handle, uint64_t size) {
    if (handle == -1) return 0;
    // The end is set where the handle's place is: the place is kept.
    LARGE_INTEGER zero, here, end;
    zero.QuadPart = 0;
    end.QuadPart = static_cast<LONGLONG>(size);
    // A move by 0 from the current place changes nothing and reports that place in `here`.
    if (!SetFilePointerEx(HandleOf(handle), zero, &here, FILE_CURRENT)) return 0;
    const bool cut = SetFilePointerEx(HandleOf(handle), end, nullptr, FILE_BEGIN) &&
                     SetEndOfFile(HandleOf(handle));
    // The place is put back whether or not the cut worked. It may then lie past the new end: a
    // place of 100 stays 100 after a cut to 40 bytes.
    SetFilePointerEx(HandleOf(handle), here, nullptr, FILE_BEGIN);
    return cut ? 1 : 0;
}

int32_t WINAPI DataFileFlushData(int32_t handle) {
    return DataFileFlush(handle);
}

int32_t WINAPI DataFileNamedBy(int32_t handle, const char *path) {
    if (handle == -1 || path == nullptr) return 0;
    BY_HANDLE_FILE_INFORMATION open, named;
    // Access 0 asks for attributes alone, and sharing everything lets this second open succeed
    // beside handles that read or write the file.
    HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return 0;
    // Volume serial and file index together identify a file, whatever its name, so another hard
    // link to the same file also counts. `other` stays open until both are compared, which keeps
    // its index from passing to a new file.
    const bool same = GetFileInformationByHandle(HandleOf(handle), &open) &&
                      GetFileInformationByHandle(other, &named) &&
                      open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                      open.nFileIndexHigh == named.nFileIndexHigh &&
                      open.nFileIndexLow == named.nFileIndexLow;
    CloseHandle(other);
    return same ? 1 : 0;
}

int32_t WINAPI DataFileIsRegular(int32_t handle) {
    return handle != -1 && GetFileType(HandleOf(handle)) == FILE_TYPE_DISK ? 1 : 0;
}

int32_t WINAPI DataFileTarget(const char *path, char *target, int32_t targetBytes) {
    if (path == nullptr || path[0] == '\0' || target == nullptr) return TargetUnusable;
    const size_t length = std::strlen(path);
    // The terminating zero needs room as well: a path of 10 characters takes 11 bytes.
    if (length + 1 > static_cast<size_t>(targetBytes)) return TargetUnusable;
    std::memcpy(target, path, length + 1);
    const DWORD attributes = GetFileAttributesA(path);
    // Missing attributes decide nothing yet, since the name may be new or a device; the open below
    // settles it.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TargetUnusable;
        if (attributes & FILE_ATTRIBUTE_READONLY) return TargetUnusable;
    }
    // What the name opens: a disk file, or a device or pipe (NUL, CON,
    // \\.\pipe\...), which is written straight.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only a missing file in an existing folder can be created. A missing folder gives
        // ERROR_PATH_NOT_FOUND and so ends as unusable, like a refused access.
        return error == ERROR_FILE_NOT_FOUND ? TargetMissing : TargetUnusable;
    }
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    return type == FILE_TYPE_DISK ? TargetRegular : TargetStream;
}

int32_t WINAPI DataFileLockTarget(const char *target) {
    if (target == nullptr) return -1;
    // One mutex of the session per file: its name is a hash of the full,
    // case-folded path, since Windows names are not case-sensitive.
    char full[MAX_PATH] = {};
    // The full path makes relative and absolute spellings of a file agree. A result of MAX_PATH or
    // more is the size that would be needed, with no path to hash, so it is refused.
    const DWORD length = GetFullPathNameA(target, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return -1;
    uint64_t hash = 1469598103934665603ull;
    for (DWORD i = 0; i < length; ++i) {
        char c = full[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
        // Two paths that happened to share a hash would share a mutex and merely wait for each
        // other.
        hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
    char name[64];
    wsprintfA(name, "Local\\Qv3GifTarget-%08lx%08lx", static_cast<unsigned long>(hash >> 32),
              static_cast<unsigned long>(hash));
    // Whoever comes first creates the mutex and later callers open the same one. It is created
    // unowned, so that ownership comes from the wait below in both cases.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return -1;
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    // WAIT_ABANDONED also grants ownership: the last holder ended without releasing. Treating it
    // as failure would close the handle with the mutex still owned.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return -1;
    }
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(mutex));
}

void WINAPI DataFileUnlockTarget(int32_t lock) {
    if (lock == -1) return;
    // A mutex belongs to the thread that waited for it, so the thread that called
    // DataFileLockTarget must unlock it. The release comes before the close because closing a
    // handle does not give up ownership.
    ReleaseMutex(HandleOf(lock));
    CloseHandle(HandleOf(lock));
}

void WINAPI FailFileWritesAfter(int32_t successes) {
    // 0 makes the very next write fail; a negative number ends the injection.
    writesBeforeFailure = successes < 0 ? -1 : successes;
}

void WINAPI SetVersionSettleSeconds(int32_t seconds) {
    // 0 is accepted and counts a file as settled as soon as its last write is not ahead of the
    // clock.
    settleSeconds = seconds < 0 ? kSettleSeconds : seconds;
}

void WINAPI SetVersionStampGrain(int32_t seconds) {
    stampGrainSeconds = seconds > 0 ? seconds : 0;
}

} // extern "C"
