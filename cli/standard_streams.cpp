// "-" as an input file name: standard input spooled to a private temporary
// file for the module, which reads files by name.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <unistd.h>

SpooledFile::~SpooledFile() {
    if (!path_.empty()) DataFileDelete(path_.c_str());
}

bool SpooledFile::Create(std::string &error) {
    char folder[MAX_PATH] = {};
    char name[QV3_PATH_BYTES] = {};
    if (GetTempPathA(MAX_PATH - 1, folder) == 0 ||
        GetTempFileNameInA(folder, "QV3", name, sizeof name) == 0) {
        error = std::string("no file can be made in the temporary folder ") + folder + ": " +
                std::strerror(errno);
        return false;
    }
    path_ = name;
    return true;
}

namespace {

uint8_t buffer[1 << 16];

constexpr uint64_t kHeadroomBytes = uint64_t{64} << 20;
// The module reads files of less than 4 GiB.
constexpr uint64_t kModuleFileBytes = 0xFFFFFFFFull - 16;

// The most bytes that a stream beginning with `head` can need, by what its
// header declares: a PNG or BMP image's rows (compressed, stored or RLE,
// and the chunks beside them), a GIF's frames up to the pixel limit. Of
// anything else only the head is kept (`headOnly`): it is all that the
// readers look at to say what it is.
uint64_t SpoolLimit(const uint8_t *head, size_t got, uint64_t maxPixels, bool &headOnly) {
    headOnly = false;
    const uint64_t limitPixels = maxPixels == 0 ? kModuleFileBytes : maxPixels;
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 33 && std::memcmp(head, kPng, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
        const uint64_t width = Big32(head + 16), height = Big32(head + 20);
        const uint64_t channels = head[25] == 2 ? 3 : head[25] == 4 ? 2 : head[25] == 6 ? 4 : 1;
        const uint64_t raw = height * (1 + (width * channels * head[24] + 7) / 8);
        return std::min(raw + raw / 8, kModuleFileBytes) + kHeadroomBytes;
    }
    if (got >= 30 && head[0] == 'B' && head[1] == 'M') {
        const uint64_t declared = Little32(head + 2);
        const uint64_t width = Little32(head + 18),
                       height = uint64_t(std::abs(int64_t(int32_t(Little32(head + 22)))));
        const uint64_t bits = head[28] | head[29] << 8;
        const uint64_t rows = (width * std::max<uint64_t>(bits, 8) / 8 + 3) / 4 * 4 * height;
        return std::min(std::max(declared, 3 * rows), kModuleFileBytes) + kHeadroomBytes;
    }
    if (got >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0))
        // Two bytes a pixel are more than any stream of codes for a frame
        // at the limit needs.
        return std::min(2 * limitPixels, kModuleFileBytes) + kHeadroomBytes;
    headOnly = true;
    return sizeof buffer;
}

} // namespace

bool SpooledFile::FromStandardInput(std::string &error, uint64_t maxPixels) {
    if (!Create(error)) return false;
    const int32_t file = DataFileCreateOpen(path_.c_str());
    bool ok = file >= 0;
    // The header comes first: it bounds what is spooled, so that an endless
    // stream cannot fill the temporary folder.
    size_t got = 0;
    uint64_t limit = 0, spooled = 0;
    bool ended = false, headOnly = false;
    while (ok && !ended) {
        const ssize_t piece = ::read(STDIN_FILENO, buffer + got, sizeof buffer - got);
        if (piece < 0 && errno == EINTR && !CancelRequested()) continue;
        if (piece < 0) {
            ok = false;
            break;
        }
        ended = piece == 0;
        got += size_t(piece);
        if (limit == 0 && (got >= 64 || ended))
            limit = SpoolLimit(buffer, got, maxPixels, headOnly);
        if (limit == 0 || (got < sizeof buffer && !ended)) continue;
        if (headOnly) ended = true;
        spooled += got;
        if (spooled > limit) {
            if (file >= 0) DataFileClose(file);
            error = "standard input holds more than " + std::to_string(limit) +
                    " bytes, more than its header says an image can need";
            return false;
        }
        if (got != 0 && __hwrite(file, buffer, static_cast<int32_t>(got)) != int32_t(got)) {
            DataFileClose(file);
            error = "standard input cannot be kept in " + path_ + ": " +
                    std::strerror(int(GetLastError()));
            return false;
        }
        got = 0;
    }
    if (file >= 0) DataFileClose(file);
    if (!ok) error = std::string("standard input cannot be read: ") + std::strerror(errno);
    return ok;
}

bool ReadFromStandardInputFor(std::string &path, SpooledFile &input, uint64_t maxPixels) {
    if (path != "-") return true;
    std::string error;
    if (!input.FromStandardInput(error, maxPixels)) {
        std::fprintf(stderr, "qv3gif: %s\n", error.c_str());
        return false;
    }
    path = input.Path();
    return true;
}
