// Files over POSIX descriptors.
#include "qv3com_testing.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

int32_t writesBeforeFailure = -1;
// The coarsest stamps of common file systems: FAT's 2 s (ext2 with small
// inodes and many network file systems: 1 s).
constexpr int32_t kSettleSeconds = 2;
int32_t settleSeconds = kSettleSeconds;
constexpr int64_t kViewFromBytes = 4 * 1024 * 1024;
int64_t viewFromBytes = kViewFromBytes;
// Versions take times to whole multiples of this (0: as they are), for tests.
int32_t stampGrainSeconds = 0;
// The number (GlobalFileViewSerial) of the last view whose file was found
// settled as it was handed out: settled stamps stay settled, so that view
// is settled whenever it is handed out again.
std::atomic<uint64_t> settledViewSerial{0};
int32_t (*waitInterrupted)(void *) = nullptr;
void *waitContext = nullptr;

// After a wait that a signal interrupted (errno EINTR): whether to wait
// again, which the host says; a wait given up is the user's cancel.
bool WaitAgain() {
    if (waitInterrupted == nullptr || !waitInterrupted(waitContext)) return true;
    SetErrorStatus(StatusCancelled);
    errno = EINTR;
    return false;
}

// The system's reason of a failed call, for the host (GetLastError); -1.
int32_t Failed() {
    SetLastError(errno != 0 ? DWORD(errno) : DWORD(EIO));
    return -1;
}

// Whether the tests' injected failure (FailFileWritesAfter) fails this
// write, as a full disk would.
bool WriteFailsNow() {
    if (writesBeforeFailure == 0) {
        errno = ENOSPC;
        return true;
    }
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    return false;
}

int32_t OpenWith(const char *path, int flags) {
    if (path == nullptr) return -1;
    // A temporary file of the module's is opened again only as itself.
    int fd = OpenCreatedTempFile(path, flags);
    if (fd != -2) return fd < 0 ? Failed() : fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR && WaitAgain());
    return fd < 0 ? Failed() : fd;
}

std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name that `path` finally stands for: links followed one at a time,
// so that a dangling link gives the name it points to. False with errno.
bool FollowLinks(const char *path, std::string &name) {
    name = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(name.c_str(), &info) != 0) return errno == ENOENT;
        if (!S_ISLNK(info.st_mode)) return true;
        char link[4096];
        const ssize_t length = ::readlink(name.c_str(), link, sizeof link - 1);
        if (length <= 0) return false;
        link[length] = '\0';
        if (link[0] == '/') {
            name = link;
        } else {
            const size_t slash = name.rfind('/');
            name =
                slash == std::string::npos ? std::string(link) : name.substr(0, slash + 1) + link;
        }
    }
    errno = ELOOP;
    return false;
}

int32_t Give(const std::string &name, char *target, int32_t targetBytes, int32_t kind) {
    if (name.size() + 1 > static_cast<size_t>(targetBytes)) {
        errno = ENAMETOOLONG;
        return TargetUnusable;
    }
    std::memcpy(target, name.c_str(), name.size() + 1);
    return kind;
}

// The file's identity, size and time stamps, mixed into one number that is
// never 0; with `changeTime` the change time too.
uint64_t StampOf(const struct stat &info, bool changeTime) {
    timespec modified = info.st_mtim, changed = info.st_ctim;
    if (stampGrainSeconds > 0)
        for (timespec *time : {&modified, &changed}) {
            time->tv_sec -= time->tv_sec % stampGrainSeconds;
            time->tv_nsec = 0;
        }
    const uint64_t fields[] = {
        static_cast<uint64_t>(info.st_dev),      static_cast<uint64_t>(info.st_ino),
        static_cast<uint64_t>(info.st_size),     static_cast<uint64_t>(modified.tv_sec),
        static_cast<uint64_t>(modified.tv_nsec), static_cast<uint64_t>(changed.tv_sec),
        static_cast<uint64_t>(changed.tv_nsec)};
    uint64_t stamp = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < (changeTime ? 7u : 5u); ++i)
        stamp = (stamp ^ fields[i]) * 0x100000001B3ull + 0x632BE59BD9B4E019ull;
    return stamp == 0 ? 1 : stamp;
}

// Whether the modification and change times of `info`, asked just before,
// lie settleSeconds or more before now. A write gives a file the time of
// the write, cut down to the file system's grain: once the stamps are that
// far behind, a write from now on cannot leave them as they are. Stamps
// ahead of the clock (a server's clock, a time set by hand) are not.
bool StampsSettled(const struct stat &info) {
    timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto settledBy = [&](const timespec &stamp) {
        const int64_t seconds = int64_t{now.tv_sec} - stamp.tv_sec - settleSeconds;
        return seconds > 0 || (seconds == 0 && now.tv_nsec >= stamp.tv_nsec);
    };
    return settledBy(info.st_mtim) && settledBy(info.st_ctim);
}

} // namespace

extern "C" {

int32_t WINAPI DataFileTarget(const char *path, char *target, int32_t targetBytes) {
    if (path == nullptr || path[0] == '\0' || target == nullptr || targetBytes <= 0)
        return TargetUnusable;
    // Tried again when the file is replaced by someone else between the
    // looks below, which would make the names seem to lead apart.
    for (int attempt = 0;; ++attempt) {
        struct stat info;
        const bool exists = ::stat(path, &info) == 0;
        if (!exists && errno != ENOENT) return TargetUnusable;
        if (exists && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return TargetUnusable;
        }
        // Devices, FIFOs and sockets are written through the name as given,
        // which also reaches what /dev/stdout and its kin stand for.
        if (exists && !S_ISREG(info.st_mode)) return Give(path, target, targetBytes, TargetStream);
        std::string name;
        if (!FollowLinks(path, name)) return TargetUnusable;
        if (!exists) {
            struct stat now;
            if (::stat(path, &now) == 0 && attempt < 5) continue; // made meanwhile
            return Give(name, target, targetBytes, TargetMissing);
        }
        struct stat named;
        const bool same = ::stat(name.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
                          named.st_ino == info.st_ino;
        if (!same && attempt < 5) continue;
        if (!same) {
            // A link that no name leads back to (a file open in another
            // process, seen through /proc): only a straight write reaches it.
            return Give(path, target, targetBytes, TargetStream);
        }
        if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return TargetUnusable;
        return Give(name, target, targetBytes, TargetRegular);
    }
}

int32_t WINAPI DataFileLockTarget(const char *target) {
    if (target == nullptr) return -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        bool folder = false;
        int fd = ::open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            folder = true;
            fd = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) return Failed();
        struct stat held;
        if (::fstat(fd, &held) != 0 || (!folder && !S_ISREG(held.st_mode))) {
            ::close(fd);
            return -1;
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR && WaitAgain());
        if (locked != 0) {
            Failed();
            ::close(fd);
            return -1;
        }
        // While we waited, another process may have replaced the file (or
        // created it): then the lock is on a file that the name no longer
        // leads to, and the new one is locked instead.
        struct stat now;
        const bool present = ::lstat(target, &now) == 0;
        if (folder ? !present && errno == ENOENT
                   : present && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
            return fd;
        ::close(fd);
    }
    return -1;
}

void WINAPI DataFileUnlockTarget(int32_t lock) {
    if (lock >= 0) ::close(lock);
}

int32_t WINAPI DataFileReadOpen(const char *path) {
    return OpenWith(path, O_RDONLY);
}
int32_t WINAPI DataFileOpen(const char *path) {
    return OpenWith(path, O_RDWR);
}
int32_t WINAPI DataFileCreateOpen(const char *path) {
    return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC);
}

uint32_t WINAPI DataFileSize(int32_t handle) {
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    // Sizes are 32-bit here; a larger file reports the most that fits.
    return info.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX
                                                         : static_cast<uint32_t>(info.st_size);
}

HGLOBAL WINAPI DataFileViewBlock(int32_t handle, uint32_t size, uint32_t slack) {
    if (handle < 0) return nullptr;
    return GlobalAllocFileView(handle, size, slack);
}

int32_t WINAPI DataFileViewWorthwhile(uint32_t size) {
    return int64_t{size} >= viewFromBytes ? 1 : 0;
}

HGLOBAL WINAPI DataFileCopyBlock(int32_t handle, uint32_t size, uint32_t slack, int32_t settled) {
    if (handle < 0) return nullptr;
    // Kept only for stamps settled as the read begins (asked by the kernel
    // layer on the stamps the copy is found by), so that a copy found again
    // is settled without asking the file.
    int64_t keepStampedBy = 0;
    timespec now;
    if (settled != 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0)
        keepStampedBy = (int64_t{now.tv_sec} - settleSeconds) * 1000000000 + now.tv_nsec;
    HGLOBAL copy = GlobalAllocFileCopy(handle, size, slack, keepStampedBy);
    if (copy != nullptr && keepStampedBy > 0)
        settledViewSerial.store(GlobalFileViewSerial(copy), std::memory_order_relaxed);
    return copy;
}

int32_t WINAPI DataFileBlockMapped(HGLOBAL block) {
    return GlobalFileViewMapped(block) ? 1 : 0;
}

HGLOBAL WINAPI DataFileKeptViewBlock(const char *path, uint32_t slack, uint32_t *size,
                                     int32_t *settled) {
    if (path == nullptr || size == nullptr || settled == nullptr) return nullptr;
    // A temporary file of the module's is only ever opened as itself.
    const int temporary = OpenCreatedTempFile(path, O_RDONLY);
    if (temporary != -2) {
        if (temporary >= 0) ::close(temporary);
        return nullptr;
    }
    SIZE_T bytes = 0;
    HGLOBAL view = GlobalAllocKeptFileView(path, slack, &bytes);
    if (view != nullptr && bytes > UINT32_MAX - slack) {
        GlobalFree(view);
        return nullptr;
    }
    if (view == nullptr) return nullptr;
    *size = static_cast<uint32_t>(bytes);
    // The name is asked again once the view is handed out. Where it shows
    // the view's stamps, settled ones move at any later write. Where it
    // shows others, the view's file changed or was replaced since the view
    // was matched: the end of the load finds the change, and the view is
    // never matched again (a write, a rename or a link moves the change
    // time), so what is remembered of it is never asked for.
    const uint64_t serial = GlobalFileViewSerial(view);
    if (serial != 0 && serial == settledViewSerial.load(std::memory_order_relaxed)) {
        *settled = 1;
        return view;
    }
    struct stat after;
    *settled = ::stat(path, &after) == 0 && StampsSettled(after) ? 1 : 0;
    if (*settled) settledViewSerial.store(serial, std::memory_order_relaxed);
    return view;
}

// StampOf the open file; 0 when it cannot be asked.
static uint64_t StampOfOpen(int32_t handle, bool changeTime) {
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0) return 0;
    return StampOf(info, changeTime);
}

uint64_t WINAPI DataFileVersion(int32_t handle) {
    // A write changes the modification time (to a fresh one, once it was
    // read), a cut or an extension the size too; the change time catches a
    // modification time set back.
    return StampOfOpen(handle, true);
}

uint64_t WINAPI DataFileWriteStamp(int32_t handle) {
    // The change time is left out: a rename sets it, and only a write
    // moves the modification time.
    return StampOfOpen(handle, false);
}

uint64_t WINAPI DataFileVersionSettled(int32_t handle, int32_t *settled) {
    struct stat info;
    const bool asked = handle >= 0 && ::fstat(handle, &info) == 0;
    if (settled != nullptr) *settled = asked && StampsSettled(info) ? 1 : 0;
    return asked ? StampOf(info, true) : 0;
}

int32_t WINAPI DataFileBlockUnchanged(HGLOBAL block) {
    return GlobalFileViewUnchanged(block) ? 1 : 0;
}

uint64_t WINAPI DataFileBlockVersion(HGLOBAL block) {
    return GlobalFileViewSerial(block);
}

void WINAPI SetWaitInterruptHook(int32_t (*cancelled)(void *context), void *context) {
    waitInterrupted = cancelled;
    waitContext = context;
}

void WINAPI DataFileDropStaleViews(void) {
    GlobalDropStaleFileView();
}

int32_t WINAPI __hread(int32_t handle, void *buffer, int32_t count) {
    if (handle < 0 || buffer == nullptr || count <= 0) return 0;
    auto *next = static_cast<char *>(buffer);
    int32_t total = 0;
    while (total < count) {
        ssize_t got = ::read(handle, next + total, static_cast<size_t>(count - total));
        if (got < 0 && errno == EINTR && WaitAgain()) continue;
        if (got < 0) Failed();
        if (got <= 0) break;
        total += static_cast<int32_t>(got);
    }
    return total;
}

int32_t WINAPI __hwrite(int32_t handle, const void *buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    if (WriteFailsNow()) return Failed();
    const auto *next = static_cast<const char *>(buffer);
    int32_t total = 0;
    while (total < count) {
        errno = 0;
        ssize_t put = ::write(handle, next + total, static_cast<size_t>(count - total));
        if (put < 0 && errno == EINTR && WaitAgain()) continue;
        if (put <= 0) return Failed();
        total += static_cast<int32_t>(put);
    }
    return total;
}

int32_t WINAPI __llseek(int32_t handle, int32_t offset, int32_t origin) {
    int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
    off_t position = handle < 0 ? -1 : ::lseek(handle, offset, whence);
    return position < 0 || position > INT32_MAX ? -1 : static_cast<int32_t>(position);
}

void WINAPI DataFileClose(int32_t handle) {
    if (handle >= 0) ::close(handle);
}

int32_t WINAPI DataFileFlush(int32_t handle) {
    return handle >= 0 && ::fsync(handle) == 0 ? 1 : 0;
}

int32_t WINAPI DataFileDelete(const char *path) {
    if (path == nullptr) return 0;
    const int removed = DeleteCreatedTempFile(path);
    if (removed != -2) return removed;
    return ::unlink(path) == 0 ? 1 : 0;
}

int32_t WINAPI DataFileReadAt(int32_t handle, uint64_t at, void *buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0) || at > uint64_t(INT64_MAX))
        return -1;
    auto *next = static_cast<char *>(buffer);
    int32_t total = 0;
    while (total < count) {
        const ssize_t got = ::pread(handle, next + total, size_t(count - total), off_t(at + total));
        if (got < 0 && errno == EINTR && WaitAgain()) continue;
        if (got < 0) return Failed();
        if (got == 0) break;
        total += int32_t(got);
    }
    return total;
}

int32_t WINAPI DataFileWriteAt(int32_t handle, uint64_t at, const void *buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0) || at > uint64_t(INT64_MAX))
        return -1;
    if (WriteFailsNow()) return Failed();
    const auto *next = static_cast<const char *>(buffer);
    int32_t total = 0;
    while (total < count) {
        errno = 0;
        const ssize_t put =
            ::pwrite(handle, next + total, size_t(count - total), off_t(at + total));
        if (put < 0 && errno == EINTR && WaitAgain()) continue;
        if (put <= 0) return Failed();
        total += int32_t(put);
    }
    return total;
}

int64_t WINAPI DataFileLength(int32_t handle) {
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0) return Failed();
    return int64_t(info.st_size);
}

uint32_t WINAPI DataFileLinks(int32_t handle) {
    struct stat info;
    if (handle < 0 || ::fstat(handle, &info) != 0) return 0;
    return uint32_t(info.st_nlink);
}

int32_t WINAPI DataFileTruncate(int32_t handle, uint64_t size) {
    if (handle < 0 || size > uint64_t(INT64_MAX)) return 0;
    int done;
    do {
        done = ::ftruncate(handle, off_t(size));
    } while (done != 0 && errno == EINTR);
    if (done != 0) Failed();
    return done == 0 ? 1 : 0;
}

int32_t WINAPI DataFileFlushData(int32_t handle) {
    if (handle >= 0 && ::fdatasync(handle) == 0) return 1;
    Failed();
    return 0;
}

int32_t WINAPI DataFileNamedBy(int32_t handle, const char *path) {
    struct stat open, named;
    return handle >= 0 && path != nullptr && ::fstat(handle, &open) == 0 &&
                   ::stat(path, &named) == 0 && open.st_dev == named.st_dev &&
                   open.st_ino == named.st_ino
               ? 1
               : 0;
}

int32_t WINAPI DataFileIsRegular(int32_t handle) {
    struct stat info;
    return handle >= 0 && ::fstat(handle, &info) == 0 && S_ISREG(info.st_mode) ? 1 : 0;
}

void WINAPI FailFileWritesAfter(int32_t successes) {
    writesBeforeFailure = successes < 0 ? -1 : successes;
}

void WINAPI SetVersionSettleSeconds(int32_t seconds) {
    settleSeconds = seconds < 0 ? kSettleSeconds : seconds;
    settledViewSerial = 0;
}

void WINAPI SetFileViewFromBytes(int64_t bytes) {
    viewFromBytes = bytes < 0 ? kViewFromBytes : bytes;
}

void WINAPI SetVersionStampGrain(int32_t seconds) {
    stampGrainSeconds = seconds > 0 ? seconds : 0;
}

} // extern "C"
