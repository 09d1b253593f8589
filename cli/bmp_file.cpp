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

} // namespace

namespace {

// Writes the pieces to an open file in chunks that a 32-bit count holds,
// giving up when the user cancels.
bool WritePieces(int32_t file, const uint8_t *header, size_t headerBytes, const uint8_t *bytes,
                 size_t size) {
    if (__hwrite(file, header, static_cast<int32_t>(headerBytes)) !=
        static_cast<int32_t>(headerBytes))
        return false;
    constexpr size_t kChunk = size_t{1} << 24;
    for (size_t done = 0; done < size; done += kChunk) {
        if (CancelRequested()) return false;
        const int32_t piece = static_cast<int32_t>(size - done < kChunk ? size - done : kChunk);
        if (__hwrite(file, bytes + done, piece) != piece) return false;
    }
    return true;
}

} // namespace

bool WriteImageFile(const std::string &path, const uint8_t *header, size_t headerBytes,
                    const uint8_t *bytes, size_t size, std::string &error) {
    char target[QV3_PATH_BYTES] = {};
    errno = 0;
    const int32_t kind =
        path == "-" ? TargetStream : DataFileTarget(path.c_str(), target, sizeof target);
    if (kind == TargetUnusable) {
        error = errno != 0 ? std::strerror(errno) : "not a file that can be written";
        return false;
    }
    if (kind == TargetStream) {
        // Standard output, a device or a pipe takes the bytes as they come,
        // and is never replaced or deleted.
        const int32_t file = path == "-" ? ::dup(STDOUT_FILENO) : DataFileCreateOpen(target);
        if (file < 0) {
            error = std::strerror(errno);
            return false;
        }
        const bool ok = WritePieces(file, header, headerBytes, bytes, size);
        if (!ok) error = CancelRequested() ? "cancelled" : std::strerror(errno);
        DataFileClose(file);
        return ok;
    }
    // A file is written beside the one it replaces and moved over it when
    // whole, so that it appears complete or not at all.
    char beside[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(target, beside, sizeof beside)) {
        error = std::strerror(errno);
        return false;
    }
    const int32_t file = DataFileCreateOpen(beside);
    bool ok = file >= 0 && WritePieces(file, header, headerBytes, bytes, size);
    if (file >= 0) DataFileClose(file);
    // Moved over the target in one step, but not flushed to disk first: the
    // tool writes many files (a frame each), and a flush each would cost far
    // more than the writing.
    ok = ok && MoveFileExA(beside, target, MOVEFILE_REPLACE_EXISTING);
    if (!ok) {
        error = CancelRequested() ? "cancelled" : std::strerror(errno);
        DataFileDelete(beside);
    }
    return ok;
}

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
    const bool ok = WriteImageFile(path, fileHeader, sizeof fileHeader, bytes, size, error);
    GlobalUnlock(dib);
    return ok;
}

namespace {

uint32_t Little32(const uint8_t *at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

namespace {

// Reads up to `count` bytes at the end of `into`: false on a read error.
bool ReadMore(int fd, std::vector<uint8_t> &into, size_t count) {
    const size_t start = into.size();
    into.resize(start + count);
    size_t got = 0;
    while (got < count) {
        const ssize_t piece = ::read(fd, into.data() + start + got, count - got);
        if (piece < 0 && errno == EINTR && !CancelRequested()) continue;
        if (piece < 0) return false;
        if (piece == 0) break;
        got += static_cast<size_t>(piece);
    }
    into.resize(start + got);
    return true;
}

} // namespace

HGLOBAL ReadBmpFile(const std::string &path, uint64_t maxPixels, std::string &error) {
    const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // The headers first; then exactly the bytes that they say the image
    // holds, so that an endless stream is never read whole.
    std::vector<uint8_t> file;
    if (!ReadMore(fd, file, 54)) {
        error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M' || Little32(&file[14]) != 40) {
        ::close(fd);
        error = "not a BMP file with a 40-byte info header";
        return nullptr;
    }
    BITMAPINFOHEADER header;
    std::memcpy(&header, &file[14], sizeof header);
    const uint32_t pixelOffset = Little32(&file[10]);
    const uint32_t bits = header.biBitCount;
    const int64_t width = header.biWidth;
    const int64_t height = header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight;
    const uint64_t colors = bits <= 8 ? (header.biClrUsed != 0 ? header.biClrUsed : 1u << bits) : 0;
    const uint64_t stride = DibRowBytes(bits, uint64_t(width));
    const uint64_t pixelBytes = stride * uint64_t(height);
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (header.biCompression != BI_RGB) {
        error = "compressed BMP files are not read";
    } else if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        error = "a BMP file of " + std::to_string(bits) + " bits per pixel is not read";
    } else if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        error = "the image is empty or larger than 65535 pixels on a side";
    } else if (colors > 256) {
        error = "more than 256 colors in the color table";
    } else if (maxPixels != 0 && pixels > maxPixels) {
        error = "the image has " + std::to_string(pixels) + " pixels, more than the limit of " +
                std::to_string(maxPixels) + " (--max-pixels N changes it; 0: no limit)";
    } else if (pixelOffset < 54 + 4 * colors) {
        error = "the pixels overlap the headers";
    }
    struct stat info;
    if (error.empty() && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        uint64_t(info.st_size) < pixelOffset + pixelBytes)
        error = "the file is cut short";
    if (!error.empty()) {
        ::close(fd);
        return nullptr;
    }
    const bool readOk = ReadMore(fd, file, pixelOffset + pixelBytes - file.size());
    ::close(fd);
    if (!readOk) {
        error = CancelRequested() ? "cancelled" : std::strerror(errno);
        return nullptr;
    }
    if (file.size() < pixelOffset + pixelBytes) {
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
