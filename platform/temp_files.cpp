// Temporary directory and names, the files they name, file copy and move.
#include "qv3kernel_testing.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Linux copies a file's bytes itself (copy_file_range, sendfile); other
// systems have them read and written here.
#if defined(__linux__) && __has_include(<sys/sendfile.h>)
#include <sys/sendfile.h>
#define QV3_SYSTEM_COPY 1
#endif

namespace {

bool WriteAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// A number for a name that nobody else is likely to pick at the same time.
std::mutex numberLock;

UINT NextTempNumber() {
    static UINT counter = 0;
    std::lock_guard<std::mutex> guard(numberLock);
    if (counter == 0) counter = static_cast<UINT>(::getpid()) * 2654435761u;
    counter = counter * 1103515245u + 12345u;
    return (counter >> 8) & 0xFFFFu;
}

// What a new file gets: 0666 less the process's umask. A umask that leaves
// the owner unable to read or write the file (0777 would make it 0000)
// makes no sense for a file just saved, and the file is then the owner's
// alone: 0600, what the umask grants others at most.
mode_t DefaultFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t mode = 0666 & ~mask;
    return (mode & 0600) == 0600 ? mode : 0600;
}

// Makes a rename in the folder of `path` durable.
void SyncFolderOf(const char *path) {
    std::string text(path);
    const size_t slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : text.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// The files that GetTempFileNameA made and that are still there, by name,
// with what they are. A reopen by name must find the same file: the folder
// may be one that others can write.
struct CreatedFile {
    std::string path;
    dev_t device;
    ino_t inode;
};
int64_t copyFailsAfter = -1;
std::mutex createdLock;
std::vector<CreatedFile> createdFiles;

// A child forked while another thread held either lock gets both free.
struct ForkHandlers {
    ForkHandlers() {
        pthread_atfork(
            [] {
                numberLock.lock();
                createdLock.lock();
            },
            [] {
                createdLock.unlock();
                numberLock.unlock();
            },
            [] {
                createdLock.unlock();
                numberLock.unlock();
            });
    }
} forkHandlers;

void Remember(const std::string &path, const struct stat &info) {
    std::lock_guard<std::mutex> guard(createdLock);
    createdFiles.push_back({path, info.st_dev, info.st_ino});
}

// The identity of a created file, or false when `path` is none.
bool FindCreated(const char *path, dev_t &device, ino_t &inode) {
    std::lock_guard<std::mutex> guard(createdLock);
    for (const CreatedFile &file : createdFiles) {
        if (file.path == path) {
            device = file.device;
            inode = file.inode;
            return true;
        }
    }
    return false;
}

void Forget(const char *path) {
    std::lock_guard<std::mutex> guard(createdLock);
    for (size_t i = 0; i < createdFiles.size(); ++i) {
        if (createdFiles[i].path == path) {
            createdFiles.erase(createdFiles.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

// Opens `path` for `flags` the way the module means it: a created
// temporary file only as itself, anything else as the system opens it.
int OpenForCopy(const char *path, int flags) {
    const int fd = OpenCreatedTempFile(path, flags);
    if (fd != -2) return fd;
    return ::open(path, flags | O_CLOEXEC, 0666);
}

#ifdef QV3_SYSTEM_COPY
// A copy by the system: 1 when all is copied, 0 on failure, -1 when the
// system cannot copy these files and nothing was copied.
typedef ssize_t (*SystemCopy)(int from, int to);
int CopyBySystem(int in, int out, SystemCopy copy) {
    bool copied = false;
    for (;;) {
        const ssize_t moved = copy(in, out);
        if (moved < 0 && errno == EINTR) continue;
        if (moved == 0) return 1;
        if (moved > 0) {
            copied = true;
            continue;
        }
        return !copied && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                           errno == EOPNOTSUPP || errno == EBADF)
                   ? -1
                   : 0;
    }
}
#endif

} // namespace

extern "C" {

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
    const char *directory = std::getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
    std::string path(directory);
    if (path.back() != '/') path += '/';
    if (path.size() + 1 > bufferLength || buffer == nullptr) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

static UINT MakeTempFileIn(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName, DWORD nameBytes) {
    if (directory == nullptr || tempFileName == nullptr) return 0;
    std::string base(directory);
    if (!base.empty() && base.back() != '/') base += '/';
    base.append(prefix ? prefix : "", 0, 3);
    // New names are tried until one can be created, as the kernel does.
    for (int attempt = 0; attempt < 65536; ++attempt) {
        const UINT number = NextTempNumber();
        if (number == 0) continue;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%X.tmp", number);
        const std::string path = base + digits;
        if (path.size() + 1 > nameBytes) return 0;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The owner reads and writes it whatever the umask takes away:
            // it is opened again by name.
            struct stat info;
            const bool known = ::fchmod(fd, 0600) == 0 && ::fstat(fd, &info) == 0;
            ::close(fd);
            if (!known) {
                ::unlink(path.c_str());
                return 0;
            }
            Remember(path, info);
            std::memcpy(tempFileName, path.c_str(), path.size() + 1);
            return number;
        }
        if (errno != EEXIST) return 0;
    }
    return 0;
}

UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (directory == nullptr || tempFileName == nullptr) return 0;
    if (unique == 0) return GetTempFileNameInA(directory, prefix, tempFileName, MAX_PATH);
    // A given number is only formatted.
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(prefix ? prefix : "", 0, 3);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%X.tmp", unique & 0xFFFFu);
    path += digits;
    if (path.size() + 1 > MAX_PATH) return 0;
    std::memcpy(tempFileName, path.c_str(), path.size() + 1);
    return unique & 0xFFFFu;
}

int OpenCreatedTempFile(LPCSTR path, int openFlags) {
    dev_t device;
    ino_t inode;
    if (path == nullptr || !FindCreated(path, device, inode)) return -2;
    // Opened without truncation and without creating: the file is checked
    // before anything in it changes.
    const int access = openFlags & O_ACCMODE;
    int fd;
    do {
        fd = ::open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        errno = EXDEV;
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != device ||
        info.st_ino != inode) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    // O_NONBLOCK, which kept a FIFO put in its place from blocking the
    // open, stays: on a regular file it changes nothing.
    // (A file still empty, as one just made is, needs no truncation.)
    if ((openFlags & O_TRUNC) && info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int DeleteCreatedTempFile(LPCSTR path) {
    dev_t device;
    ino_t inode;
    if (path == nullptr || !FindCreated(path, device, inode)) return -2;
    Forget(path);
    struct stat info;
    if (::lstat(path, &info) != 0 || info.st_dev != device || info.st_ino != inode) return 0;
    return ::unlink(path) == 0 ? 1 : 0;
}

static BOOL MoveFileNow(LPCSTR existing, LPCSTR target, DWORD flags) {
    if (existing == nullptr || target == nullptr) return 0;
    struct stat targetStat;
    const bool targetExists = ::stat(target, &targetStat) == 0;
    if (targetExists && !(flags & MOVEFILE_REPLACE_EXISTING)) return 0;
    // The system refuses to replace a file that the caller may not write.
    if (targetExists && ::faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) return 0;
    int fd = OpenForCopy(existing, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return 0;
    if (targetExists && S_ISREG(targetStat.st_mode)) {
        // The owner only where the caller may give it (root); the group
        // where the caller belongs to it.
        if (::fchown(fd, targetStat.st_uid, targetStat.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), targetStat.st_gid);
        ::fchmod(fd, targetStat.st_mode & 07777);
    } else {
        ::fchmod(fd, DefaultFileMode());
    }
    const bool flushed = !(flags & MOVEFILE_WRITE_THROUGH) || ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed || ::rename(existing, target) != 0) return 0;
    Forget(existing);
    if (flags & MOVEFILE_WRITE_THROUGH) SyncFolderOf(target);
    return 1;
}

static BOOL CopyFileNow(LPCSTR source, LPCSTR target, BOOL failIfExists) {
    if (source == nullptr || target == nullptr) return 0;
    struct stat targetStat;
    if (failIfExists && ::lstat(target, &targetStat) == 0) return 0;
    int in = OpenForCopy(source, O_RDONLY);
    if (in < 0) return 0;
    int out = OpenForCopy(target, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) {
        ::close(in);
        return 0;
    }
    bool ok = true;
    // A copy that stops part way, as one onto a full disk does.
    int64_t left = copyFailsAfter;
    copyFailsAfter = -1;
    // The system copies the bytes itself where it can, without taking them
    // through this process: within a file system, then between two; where
    // it cannot (an older kernel, a file system that does not), and for a
    // copy that is to stop part way, they are read and written here.
#ifdef QV3_SYSTEM_COPY
    if (left < 0) {
        const auto within = [](int from, int to) {
            return ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        };
        const auto between = [](int from, int to) {
            return ::sendfile(to, from, nullptr, size_t{1} << 30);
        };
        for (const SystemCopy copy : {SystemCopy(within), SystemCopy(between)}) {
            const int done = CopyBySystem(in, out, copy);
            if (done < 0) continue;
            ::close(in);
            return ::close(out) == 0 && done == 1 ? 1 : 0;
        }
    }
#endif
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (left >= 0 && got > left) {
            WriteAll(out, buffer.data(), static_cast<size_t>(left));
            errno = ENOSPC;
            ok = false;
            break;
        }
        if (left >= 0) left -= got;
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (left >= 0) ok = false;
    if (::close(out) != 0) ok = false;
    return ok ? 1 : 0;
}

// The calls of the kernel's own: a failure leaves the system's reason as
// the thread's last error.
UINT GetTempFileNameInA(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName, DWORD nameBytes) {
    errno = 0;
    const UINT number = MakeTempFileIn(directory, prefix, tempFileName, nameBytes);
    if (number == 0) SetLastError(errno != 0 ? DWORD(errno) : DWORD(ENAMETOOLONG));
    return number;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
    errno = 0;
    const BOOL moved = MoveFileNow(existing, target, flags);
    if (!moved) SetLastError(errno != 0 ? DWORD(errno) : DWORD(EACCES));
    return moved;
}

BOOL CopyFileA(LPCSTR source, LPCSTR target, BOOL failIfExists) {
    errno = 0;
    const BOOL copied = CopyFileNow(source, target, failIfExists);
    if (!copied) SetLastError(errno != 0 ? DWORD(errno) : DWORD(EIO));
    return copied;
}

void FailFileCopyAfter(int64_t bytes) {
    copyFailsAfter = bytes < 0 ? -1 : bytes;
}

} // extern "C"
