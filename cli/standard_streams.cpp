// "-" as an input file name: standard input spooled to a private temporary
// file for the module, which reads files by name.
#include "qv3gif_decode.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The file that standard input is spooled to (one a run), for messages.
std::string spooledInput;
} // namespace

SpooledFile::~SpooledFile() {
    if (!path_.empty()) DataFileDelete(path_.c_str());
    if (path_ == spooledInput) spooledInput.clear();
}

const char *ShownName(const std::string &path) {
    return !path.empty() && path == spooledInput ? "standard input" : path.c_str();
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
// and the chunks beside them), a WebP file's RIFF size, a JPEG's or a
// GIF's frames up to the pixel limit. Of anything else only the head is
// kept (`headOnly`): it is all that the readers look at to say what it is. An image that the header
// declares larger than the readers take is refused at once (`error`): nothing of it is spooled.
uint64_t SpoolLimit(const uint8_t *head, size_t got, uint64_t maxPixels, bool &headOnly, bool &gif,
                    std::string &error) {
    headOnly = gif = false;
    const uint64_t limitPixels = maxPixels == 0 ? kModuleFileBytes : maxPixels;
    if (uint64_t width = 0, height = 0; DeclaredImageSize(head, got, width, height)) {
        const std::string size = std::to_string(width) + " x " + std::to_string(height);
        if (width > 65535 || height > 65535)
            error =
                "standard input is an image of " + size + ", larger than 65535 pixels on a side";
        else if (maxPixels != 0 && width * height > maxPixels)
            error = "standard input is an image of " + size + ", " +
                    PixelLimitText(width * height, maxPixels);
        if (!error.empty()) return 0;
    }
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 33 && std::memcmp(head, kPng, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
        const uint64_t width = Big32(head + 16), height = Big32(head + 20);
        const uint64_t channels = head[25] == 2 ? 3 : head[25] == 4 ? 2 : head[25] == 6 ? 4 : 1;
        const uint64_t raw = height * (1 + (width * channels * head[24] + 7) / 8);
        return std::min(raw + raw / 8, kModuleFileBytes) + kHeadroomBytes;
    }
    if (uint64_t width = 0, height = 0; got >= 30 && head[0] == 'B' && head[1] == 'M' &&
                                        DeclaredImageSize(head, got, width, height)) {
        const uint64_t declared = Little32(head + 2);
        const uint64_t bits = head[28] | head[29] << 8;
        const uint64_t rows = (width * std::max<uint64_t>(bits, 8) / 8 + 3) / 4 * 4 * height;
        return std::min(std::max(declared, 3 * rows), kModuleFileBytes) + kHeadroomBytes;
    }
    if (got >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
        gif = true;
        // Two bytes a pixel are more than any stream of codes for a frame
        // at the limit needs.
        return std::min(2 * limitPixels, kModuleFileBytes) + kHeadroomBytes;
    }
    if (got >= 12 && KindOfHead(head, got) == ImageKind::Webp) // the RIFF size and its header
        return std::min<uint64_t>(uint64_t(Little32(head + 4)) + 8, kModuleFileBytes);
    if (KindOfHead(head, got) == ImageKind::Jpeg) {
        // No header says how long the data is: more than eight bytes a
        // pixel, at the pixel limit, is more than any encoder writes.
        return std::min(8 * limitPixels, kModuleFileBytes) + kHeadroomBytes;
    }
    headOnly = true;
    return sizeof buffer;
}

// Where a GIF ends, as its bytes come: the library's end finder, which
// walks its blocks as every read of the library does.
class GifEnd {
  public:
    GifEnd() { Qv3GifEndFinderNew(&finder_); }
    ~GifEnd() { Qv3GifEndFinderFree(finder_); }
    GifEnd(const GifEnd &) = delete;
    GifEnd &operator=(const GifEnd &) = delete;
    // How many of the `size` bytes come before the end, the trailer
    // included; `size` where the end is not among them (or no finder could
    // be made: the stream is then spooled as far as its limit, for the
    // module to judge).
    size_t Feed(const uint8_t *bytes, size_t size) {
        size_t used = size;
        if (finder_ != nullptr)
            found_ = Qv3GifEndFinderFeed(finder_, bytes, size, &used) == Qv3GifEndOfFrames;
        return found_ ? used : size;
    }
    bool Found() const { return found_; }

  private:
    Qv3GifEndFinder *finder_ = nullptr;
    bool found_ = false;
};

// Reads standard input, going on after a signal that is not a cancel.
ssize_t ReadInput(uint8_t *into, size_t size) {
    for (;;) {
        const ssize_t piece = ::read(STDIN_FILENO, into, size);
        if (piece >= 0 || errno != EINTR || CancelRequested()) return piece;
    }
}

} // namespace

bool SpooledFile::FromStandardInput(std::string &error, uint64_t maxPixels) {
    if (!Create(error)) return false;
    spooledInput = path_;
    const int32_t file = DataFileCreateOpen(path_.c_str());
    bool ok = file >= 0;
    // The header comes first: it bounds what is spooled, so that an endless
    // stream cannot fill the temporary folder. A GIF ends at its trailer.
    size_t got = 0, walked = 0;
    uint64_t limit = 0, spooled = 0;
    bool ended = false, headOnly = false, gif = false, trailing = false;
    GifEnd end;
    while (ok && !ended) {
        const ssize_t piece = ReadInput(buffer + got, sizeof buffer - got);
        if (piece < 0) {
            ok = false;
            break;
        }
        ended = piece == 0;
        got += size_t(piece);
        if (limit == 0 && (got >= 64 || ended)) {
            limit = SpoolLimit(buffer, got, maxPixels, headOnly, gif, error);
            if (!error.empty()) {
                if (file >= 0) DataFileClose(file);
                return false;
            }
        }
        if (limit == 0) continue;
        if (gif && !end.Found()) {
            const size_t before = end.Feed(buffer + walked, got - walked);
            if (end.Found()) {
                trailing = walked + before < got;
                got = walked + before;
                ended = true;
            }
            walked = got;
        }
        if (got < sizeof buffer && !ended) continue;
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
        got = walked = 0;
    }
    if (file >= 0) DataFileClose(file);
    if (!ok) {
        error = std::string("standard input cannot be read: ") + std::strerror(errno);
        return false;
    }
    // What follows a GIF's trailer is not read on, as other GIF readers
    // leave it; it is only noted.
    if (end.Found() && (trailing || ReadInput(buffer, 1) > 0))
        SayWarning("standard input goes on after the GIF's trailer; what follows was left unread");
    return true;
}

bool ReadFromStandardInputFor(std::string &path, SpooledFile &input, uint64_t maxPixels) {
    if (path != "-") return true;
    std::string error;
    if (!input.FromStandardInput(error, maxPixels)) {
        SayFailure(error, "");
        return false;
    }
    path = input.Path();
    return true;
}

int ReadWholeInput(const std::string &path, std::vector<uint8_t> &bytes) {
    std::FILE *file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    struct stat before = {}, after = {};
    const bool regular = fstat(fileno(file), &before) == 0 && S_ISREG(before.st_mode);
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const int failed = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    const bool changed =
        regular && (fstat(fileno(file), &after) != 0 || after.st_size != before.st_size ||
                    after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                    after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                    after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                    after.st_ctim.tv_nsec != before.st_ctim.tv_nsec ||
                    uint64_t(bytes.size()) != uint64_t(before.st_size));
    if (file != stdin) std::fclose(file);
    if (failed != 0) return failed;
    return changed ? -1 : 0;
}
