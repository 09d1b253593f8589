// BMP files of packed DIBs.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

namespace {

uint32_t Little32(const uint8_t *at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

HGLOBAL ReadBmpFile(const std::string &path, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::vector<uint8_t> file;
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        file.insert(file.end(), chunk, chunk + got);
        if (file.size() > (1ull << 32)) break;
    }
    ::close(fd);
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M' || Little32(&file[14]) != 40) {
        error = "not a BMP file with a 40-byte info header";
        return nullptr;
    }
    BITMAPINFOHEADER header;
    std::memcpy(&header, &file[14], sizeof header);
    const uint32_t pixelOffset = Little32(&file[10]);
    const uint32_t bits = header.biBitCount;
    if (header.biCompression != BI_RGB) {
        error = "compressed BMP files are not read";
        return nullptr;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        error = "a BMP file of " + std::to_string(bits) + " bits per pixel is not read";
        return nullptr;
    }
    const int64_t width = header.biWidth;
    const int64_t height = header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight;
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        error = "the image is empty or larger than 65535 pixels on a side";
        return nullptr;
    }
    const uint64_t colors = bits <= 8 ? (header.biClrUsed != 0 ? header.biClrUsed : 1u << bits) : 0;
    if (colors > 256) {
        error = "more than 256 colors in the color table";
        return nullptr;
    }
    const uint64_t stride = ((bits * uint64_t(width) + 31) / 32) * 4;
    const uint64_t pixelBytes = stride * uint64_t(height);
    if (54 + 4 * colors > file.size() || pixelOffset > file.size() ||
        pixelBytes > file.size() - pixelOffset) {
        error = "the file is cut short";
        return nullptr;
    }
    // The packed DIB: header, colors, rows bottom-up (a top-down file is
    // turned over).
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 4 * colors + pixelBytes);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) {
        if (dib != nullptr) GlobalFree(dib);
        error = "out of memory";
        return nullptr;
    }
    header.biHeight = static_cast<int32_t>(height);
    header.biClrUsed = static_cast<uint32_t>(bits <= 8 && colors != (1u << bits) ? colors : 0);
    header.biSizeImage = static_cast<uint32_t>(pixelBytes);
    std::memcpy(bytes, &header, 40);
    std::memcpy(bytes + 40, &file[54], 4 * colors);
    uint8_t *rows = bytes + 40 + 4 * colors;
    const uint8_t *source = &file[pixelOffset];
    for (uint64_t row = 0; row < uint64_t(height); ++row) {
        const uint64_t from =
            static_cast<int32_t>(Little32(&file[22])) < 0 ? height - 1 - row : row;
        std::memcpy(rows + row * stride, source + from * stride, stride);
    }
    GlobalUnlock(dib);
    return dib;
}
