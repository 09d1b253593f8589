// BMP files of packed DIBs.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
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

namespace {

// A channel's value out of a 16- or 32-bit pixel by its mask, scaled to 8
// bits.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t top = mask >> shift;
    return uint8_t(((pixel & mask) >> shift) * 255 / top);
}

// RLE8 or RLE4 data as indices, top row first; false when it runs past the
// image or ends without an end of bitmap.
bool DecodeRle(const uint8_t *data, size_t size, bool four, uint32_t width, uint32_t height,
               bool topDown, std::vector<uint8_t> &indices) {
    indices.assign(size_t(width) * height, 0);
    uint32_t x = 0, y = 0; // y counts rows as they are stored
    auto put = [&](uint8_t index) {
        if (x < width && y < height)
            indices[size_t(topDown ? y : height - 1 - y) * width + x] = index;
        ++x;
    };
    size_t at = 0;
    while (at + 1 < size) {
        const uint8_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            for (uint32_t i = 0; i < count; ++i)
                put(four ? uint8_t(i % 2 ? value & 15 : value >> 4) : value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return true;
        } else if (value == 2) {
            if (at + 1 >= size) return false;
            x += data[at];
            y += data[at + 1];
            at += 2;
        } else {
            // `value` pixels as they are, padded to a whole 16-bit word.
            const size_t bytes = four ? (value + 1u) / 2 : value;
            if (at + bytes > size) return false;
            for (uint32_t i = 0; i < value; ++i)
                put(four ? uint8_t(i % 2 ? data[at + i / 2] & 15 : data[at + i / 2] >> 4)
                         : data[at + i]);
            at += (bytes + 1) & ~size_t{1};
        }
        if (y > height) return false;
    }
    return false;
}

} // namespace

bool DeclaredImageSize(const uint8_t *head, size_t got, uint64_t &width, uint64_t &height) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 24 && std::memcmp(head, kPng, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
        width = Big32(head + 16);
        height = Big32(head + 20);
        return true;
    }
    if (DeclaredWebpSize(head, got, width, height)) return true;
    if (got < 18 || head[0] != 'B' || head[1] != 'M') return false;
    if (Little32(head + 14) == 12 && got >= 22) { // the core header's 16-bit fields
        width = Little16(head + 18);
        height = uint64_t(std::abs(int64_t(int16_t(Little16(head + 20)))));
        return true;
    }
    if (got < 26 || int32_t(Little32(head + 18)) < 0) return false;
    width = Little32(head + 18);
    height = uint64_t(std::abs(int64_t(int32_t(Little32(head + 22))))); // negative: top-down rows
    return true;
}

HGLOBAL ReadBmpFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                    ColorReduction &how, std::string &error) {
    transparency.present = false;
    const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The headers first; then only the bytes that they say the image holds,
    // so that an endless stream is never read whole.
    std::vector<uint8_t> file;
    if (!ReadMore(fd, file, 18)) {
        error = std::strerror(errno);
        return nullptr;
    }
    const uint32_t infoSize = file.size() == 18 ? Little32(&file[14]) : 0;
    if (file.size() < 18 || file[0] != 'B' || file[1] != 'M' ||
        (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 &&
         infoSize != 124)) {
        error = "not a BMP file with a known info header";
        return nullptr;
    }
    if (!ReadMore(fd, file, infoSize - 4) || file.size() < 14 + infoSize) {
        error = "the file is cut short";
        return nullptr;
    }
    // Bit-field masks after a 40-byte header.
    if (infoSize == 40 && Little32(&file[30]) == 3 &&
        (!ReadMore(fd, file, 12) || file.size() < 14 + infoSize + 12)) {
        error = "the file is cut short";
        return nullptr;
    }
    const uint8_t *info = &file[14];
    const bool core = infoSize == 12;
    const int64_t width = core ? Little16(info + 4) : int32_t(Little32(info + 4));
    const int64_t rawHeight = core ? int16_t(Little16(info + 6)) : int32_t(Little32(info + 8));
    const uint32_t bits = core ? Little16(info + 10) : Little16(info + 14);
    const uint32_t compression = core ? 0 : Little32(info + 16);
    const uint32_t clrUsed = core ? 0 : Little32(info + 32);
    const bool topDown = rawHeight < 0;
    const int64_t height = topDown ? -rawHeight : rawHeight;
    const uint32_t pixelOffset = Little32(&file[10]);
    uint32_t masks[3] = {0, 0, 0};
    if (compression == 3) {
        const uint8_t *at = infoSize >= 52 ? info + 40 : &file[14 + infoSize];
        for (int i = 0; i < 3; ++i) masks[i] = Little32(at + 4 * i);
    }
    const bool rle = compression == 1 || compression == 2;
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        error = "the image is empty or larger than 65535 pixels on a side";
    } else if (compression > 3 || (rle && bits != (compression == 1 ? 8u : 4u)) ||
               (compression == 3 && bits != 16 && bits != 32)) {
        error = "a BMP file of this compression (" + std::to_string(compression) + ") is not read";
    } else if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        error = "a BMP file of " + std::to_string(bits) + " bits per pixel is not read";
    } else if (maxPixels != 0 && uint64_t(width) * uint64_t(height) > maxPixels) {
        error = "the image has " + PixelLimitText(uint64_t(width) * uint64_t(height), maxPixels);
    }
    if (!error.empty()) return nullptr;
    // The palette: as many entries as the header says, no more than the
    // depth has and the file holds before the pixels.
    const uint32_t entrySize = core ? 3 : 4;
    const uint32_t paletteAt = 14 + infoSize + (compression == 3 && infoSize == 40 ? 12 : 0);
    uint32_t colors = 0;
    if (bits <= 8) {
        colors = clrUsed != 0 && clrUsed < (1u << bits) ? clrUsed : 1u << bits;
        if (pixelOffset < paletteAt) {
            error = "the pixels overlap the headers";
            return nullptr;
        }
        colors = std::min<uint32_t>(colors, (pixelOffset - paletteAt) / entrySize);
    }
    const uint64_t stride = DibRowBytes(bits, uint64_t(width));
    struct stat status;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // RLE data is as long as the header or the file says, at most what a
    // worst case of the image takes.
    const uint64_t rleLimit = 2 * (uint64_t(width) + 2) * uint64_t(height) + 2;
    uint64_t dataBytes = stride * uint64_t(height);
    if (rle) {
        const uint32_t declared = Little32(info + 20);
        dataBytes = declared != 0 ? declared : rleLimit;
        if (regular && uint64_t(status.st_size) > pixelOffset)
            dataBytes = std::min<uint64_t>(dataBytes, uint64_t(status.st_size) - pixelOffset);
        dataBytes = std::min(dataBytes, rleLimit);
    }
    if (pixelOffset < file.size()) {
        error = "the pixels overlap the headers";
        return nullptr;
    }
    if (!rle && regular && uint64_t(status.st_size) < pixelOffset + dataBytes) {
        error = "the file is cut short";
        return nullptr;
    }
    if (!ReadMore(fd, file, pixelOffset + dataBytes - file.size())) {
        error = CancelRequested() ? "cancelled" : std::strerror(errno);
        return nullptr;
    }
    if (!rle && file.size() < pixelOffset + dataBytes) {
        error = "the file is cut short";
        return nullptr;
    }
    std::vector<std::array<uint8_t, 3>> palette;
    for (uint32_t i = 0; i < colors; ++i) {
        const uint8_t *entry = &file[paletteAt + entrySize * i]; // blue, green, red
        palette.push_back({entry[2], entry[1], entry[0]});
    }
    const uint8_t *source = &file[pixelOffset];
    const size_t sourceBytes = file.size() - pixelOffset;
    auto rowAt = [&](uint64_t imageRow) {
        return source + (topDown ? imageRow : uint64_t(height) - 1 - imageRow) * stride;
    };
    if (rle) {
        PaletteImage image;
        image.width = uint32_t(width);
        image.height = uint32_t(height);
        image.colors = palette;
        if (image.colors.empty()) image.colors.push_back({0, 0, 0});
        if (!DecodeRle(source, sourceBytes, compression == 2, image.width, image.height, topDown,
                       image.indices)) {
            error = "the run-length data is damaged or cut short";
            return nullptr;
        }
        return DibFromPaletteImage(image, error);
    }
    if (bits > 8) {
        // Direct colors: a palette of the colors met, at most 256.
        const uint32_t red = compression == 3 ? masks[0] : bits == 16 ? 0x7C00 : 0xFF0000;
        const uint32_t green = compression == 3 ? masks[1] : bits == 16 ? 0x03E0 : 0x00FF00;
        const uint32_t blue = compression == 3 ? masks[2] : bits == 16 ? 0x001F : 0x0000FF;
        std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
        for (uint64_t y = 0; y < uint64_t(height); ++y) {
            const uint8_t *row = rowAt(y);
            for (uint64_t x = 0; x < uint64_t(width); ++x) {
                const uint8_t *p = row + x * (bits / 8);
                const uint32_t pixel = bits == 16   ? Little16(p)
                                       : bits == 24 ? uint32_t(p[0] | p[1] << 8 | p[2] << 16)
                                                    : Little32(p);
                uint8_t *out = &rgba[(y * uint64_t(width) + x) * 4];
                out[0] = Channel(pixel, red);
                out[1] = Channel(pixel, green);
                out[2] = Channel(pixel, blue);
                out[3] = 0xFF;
            }
        }
        PaletteImage image;
        if (!PaletteOrReduced(rgba.data(), uint32_t(width), uint32_t(height), how, image,
                              transparency, error))
            return nullptr;
        return DibFromPaletteImage(image, error);
    }
    // 1, 4 or 8 bits as they are: the packed DIB of the same depth, its
    // rows bottom-up.
    HGLOBAL dib = nullptr;
    uint8_t *rows = NewPaletteDib(dib, uint32_t(width), uint32_t(height), bits, palette, error);
    if (rows == nullptr) return nullptr;
    for (uint64_t y = 0; y < uint64_t(height); ++y)
        std::memcpy(rows + (uint64_t(height) - 1 - y) * stride, rowAt(y), stride);
    GlobalUnlock(dib);
    return dib;
}
