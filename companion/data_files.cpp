// Files over POSIX descriptors.
#include "qv3com.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int32_t writesBeforeFailure = -1;

int32_t OpenWith(const char *path, int flags) {
    if (path == nullptr) return -1;
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

} // namespace

extern "C" {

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

int32_t WINAPI __hread(int32_t handle, void *buffer, int32_t count) {
    if (handle < 0 || buffer == nullptr || count <= 0) return 0;
    auto *next = static_cast<char *>(buffer);
    int32_t total = 0;
    while (total < count) {
        ssize_t got = ::read(handle, next + total, static_cast<size_t>(count - total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<int32_t>(got);
    }
    return total;
}

int32_t WINAPI __hwrite(int32_t handle, const void *buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    if (writesBeforeFailure == 0) return -1;
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    const auto *next = static_cast<const char *>(buffer);
    int32_t total = 0;
    while (total < count) {
        ssize_t put = ::write(handle, next + total, static_cast<size_t>(count - total));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return -1;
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

int32_t WINAPI DataFileDelete(const char *path) {
    return path != nullptr && ::unlink(path) == 0 ? 1 : 0;
}

void WINAPI FailFileWritesAfter(int32_t successes) {
    writesBeforeFailure = successes < 0 ? -1 : successes;
}

} // extern "C"
