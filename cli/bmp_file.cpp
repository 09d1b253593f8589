// BMP files of packed DIBs.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void PutLittle(uint8_t *at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool WriteAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, data, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

} // namespace

bool WriteBmpFile(const std::string &path, HGLOBAL dib, std::string &error) {
    const size_t size = GlobalSize(dib);
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr || size < sizeof(BITMAPINFOHEADER) || size > UINT32_MAX - 14) {
        if (bytes != nullptr) GlobalUnlock(dib);
        error = "not a packed DIB";
        return false;
    }
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    const uint32_t colors = DibNumColors(&header);
    uint8_t fileHeader[14] = {'B', 'M'};
    PutLittle(fileHeader + 2, static_cast<uint32_t>(size + 14), 4);
    PutLittle(fileHeader + 10, 14 + header.biSize + 4 * colors, 4);

    std::string partial = path + ".partXXXXXX";
    int fd = ::mkstemp(partial.data());
    bool ok = fd >= 0;
    if (ok) {
        ok = WriteAll(fd, fileHeader, sizeof fileHeader) && WriteAll(fd, bytes, size);
        // mkstemp makes the file private; a BMP gets the usual permissions.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(partial.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        error = std::strerror(errno);
        if (fd >= 0) ::unlink(partial.c_str());
    }
    GlobalUnlock(dib);
    return ok;
}
