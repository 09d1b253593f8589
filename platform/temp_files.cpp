// Temporary directory and names, and the atomic file copy.
#include "qv3kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
UINT NextTempNumber() {
    static UINT counter = 0;
    if (counter == 0) counter = static_cast<UINT>(::getpid()) * 2654435761u;
    counter = counter * 1103515245u + 12345u;
    return (counter >> 8) & 0xFFFFu;
}

// What a new file gets: 0666 less the process's umask.
mode_t DefaultFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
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

UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (directory == nullptr || tempFileName == nullptr) return 0;
    std::string base(directory);
    if (!base.empty() && base.back() != '/') base += '/';
    base.append(prefix ? prefix : "", 0, 3);
    // A given number is only formatted; otherwise new names are tried until
    // one can be created, as the kernel does.
    for (int attempt = 0; attempt < 65536; ++attempt) {
        UINT number = unique != 0 ? (unique & 0xFFFFu) : NextTempNumber();
        if (number == 0) continue;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%X.tmp", number);
        std::string path = base + digits;
        if (path.size() + 1 > MAX_PATH) return 0;
        if (unique != 0) {
            std::memcpy(tempFileName, path.c_str(), path.size() + 1);
            return number;
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            std::memcpy(tempFileName, path.c_str(), path.size() + 1);
            return number;
        }
        if (errno != EEXIST) return 0;
    }
    return 0;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
    if (existing == nullptr || target == nullptr) return 0;
    struct stat targetStat;
    const bool targetExists = ::lstat(target, &targetStat) == 0;
    if (targetExists && !(flags & MOVEFILE_REPLACE_EXISTING)) return 0;
    int fd = ::open(existing, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    ::fchmod(fd, targetExists && S_ISREG(targetStat.st_mode) ? targetStat.st_mode & 07777
                                                             : DefaultFileMode());
    const bool flushed = !(flags & MOVEFILE_WRITE_THROUGH) || ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed || ::rename(existing, target) != 0) return 0;
    if (flags & MOVEFILE_WRITE_THROUGH) SyncFolderOf(target);
    return 1;
}

BOOL CopyFileA(LPCSTR source, LPCSTR target, BOOL failIfExists) {
    if (source == nullptr || target == nullptr) return 0;
    struct stat targetStat;
    if (failIfExists && ::lstat(target, &targetStat) == 0) return 0;
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;

    std::string pattern = std::string(target) + ".partXXXXXX";
    int out = ::mkstemp(pattern.data());
    if (out < 0) {
        ::close(in);
        return 0;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (!WriteAll(out, buffer, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // Keep the permissions of the file being replaced; a new file gets the
    // usual ones.
    if (ok) {
        ::fchmod(out,
                 ::stat(target, &targetStat) == 0 ? targetStat.st_mode & 07777 : DefaultFileMode());
    }
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    if (ok && ::rename(pattern.c_str(), target) != 0) ok = false;
    if (!ok) {
        ::unlink(pattern.c_str());
        return 0;
    }
    SyncFolderOf(target);
    return 1;
}

} // extern "C"
