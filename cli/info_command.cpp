// qv3gif info: the description of a whole file, or the record of one frame.
#include "qv3gif_host.h"
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80         ? 1
                              : lead >> 5 == 0x6  ? 2
                              : lead >> 4 == 0xE  ? 3
                              : lead >> 3 == 0x1E ? 4
                                                  : 0;
        if (length == 0 || i + length > text.size()) return false;
        uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 0x2) return false;
            point = point << 6 | (next & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Text from a file (a name, a comment) as UTF-8: as it is where its bytes
// are UTF-8, else each byte as the ISO-8859-1 character it stands for.
std::string AsUtf8(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A JSON string, always valid: UTF-8 (see AsUtf8), with quotes, backslashes
// and control characters escaped.
void PrintJsonString(std::string_view raw) {
    const std::string text = AsUtf8(raw);
    std::putchar('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            std::printf("\\%c", c);
        } else if (c < 0x20) {
            std::printf("\\u%04x", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('"');
}

// What the module's walk of a whole file met.
struct FileDescription {
    std::string version;
    uint16_t width = 0, height = 0;
    uint32_t globalColors = 0;
    uint8_t background = 0;
    int32_t loop = -1; // none
    std::vector<std::string> comments;
    std::vector<Qv3GifFrameDescription> frames;
};

} // namespace

const char *DisposalName(uint8_t disposal) {
    switch (disposal) {
    case 0:
        return "unspecified";
    case 1:
        return "keep";
    case 2:
        return "background";
    case 3:
        return "previous";
    default:
        return "reserved";
    }
}

int32_t DisposalNamed(std::string_view text) {
    for (uint8_t disposal = 0; disposal < 4; ++disposal)
        if (text == DisposalName(disposal) || text == std::to_string(disposal)) return disposal;
    return -1;
}

namespace {

const char *WalkEndText(int32_t end) {
    switch (end) {
    case Qv3GifWalkNotGif:
        return "not a GIF file";
    case Qv3GifWalkNoTrailer:
        return "no trailer";
    case Qv3GifWalkUnreadable:
        return "the file cannot be read";
    default:
        return "";
    }
}

// `shown` is the name the output gives the file.
int DescribeWholeFile(const char *path, const char *shown, bool json) {
    FileDescription file;
    Qv3GifFileDescriber describer = {
        &file,
        [](void *c, const char *version, uint16_t width, uint16_t height, uint32_t colors,
           uint8_t background) {
            auto &f = *static_cast<FileDescription *>(c);
            f.version = version;
            f.width = width;
            f.height = height;
            f.globalColors = colors;
            f.background = background;
        },
        [](void *c, uint16_t count) { static_cast<FileDescription *>(c)->loop = count; },
        [](void *c, const uint8_t *bytes, uint32_t length) {
            // The text without the one zero byte that some encoders end it
            // with; shown by AsUtf8's rule.
            if (length > 0 && bytes[length - 1] == 0) --length;
            static_cast<FileDescription *>(c)->comments.emplace_back(
                reinterpret_cast<const char *>(bytes), length);
        },
        [](void *c, const Qv3GifFrameDescription *frame) {
            static_cast<FileDescription *>(c)->frames.push_back(*frame);
        }};
    uint64_t whole = 0;
    const int32_t end = Qv3GifDescribeFile(path, &describer, &whole);
    std::string error = end == Qv3GifWalkCutShort ? "cut short in frame " + std::to_string(whole)
                                                  : std::string(WalkEndText(end));
    if (end == Qv3GifWalkNotGif) {
        const ImageKind kind = KindOfFile(path);
        if (kind != ImageKind::Unknown && kind != ImageKind::Gif)
            error += std::string(" (it is ") + KindName(kind) + ")";
    }
    if (end == Qv3GifWalkUnreadable) {
        // The reason the walk recorded (the system's, for a file that does
        // not open).
        if (const std::string why = FailureText(path); !why.empty()) error = why;
    }
    if (const std::string why = NotAFile(path); !why.empty()) error = why;
    if (json) {
        std::printf("{\"file\":");
        PrintJsonString(shown);
        if (!file.version.empty()) {
            std::printf(",\"version\":\"%s\",\"screen\":{\"width\":%u,\"height\":%u,"
                        "\"colors\":%u,\"background\":%u}",
                        file.version.c_str(), file.width, file.height, file.globalColors,
                        file.background);
            if (file.loop < 0)
                std::printf(",\"loop\":null");
            else
                std::printf(",\"loop\":%d", file.loop);
            std::printf(",\"comments\":[");
            for (size_t i = 0; i < file.comments.size(); ++i) {
                if (i) std::putchar(',');
                PrintJsonString(file.comments[i]);
            }
            std::printf("],\"frames\":[");
            for (size_t i = 0; i < file.frames.size(); ++i) {
                const Qv3GifFrameDescription &f = file.frames[i];
                std::printf("%s{\"left\":%u,\"top\":%u,\"width\":%u,\"height\":%u,"
                            "\"bitsPerPixel\":%u,\"colors\":%u,\"localTable\":%s,"
                            "\"interlaced\":%s,\"delay\":%u,\"disposal\":%u,\"transparent\":",
                            i ? "," : "", f.left, f.top, f.width, f.height, f.bitsPerPixel,
                            f.colors, f.localTable ? "true" : "false",
                            f.interlaced ? "true" : "false", f.delay, f.disposal);
                if (f.transparent < 0)
                    std::printf("null}");
                else
                    std::printf("%d}", f.transparent);
            }
            std::printf("]");
        }
        if (end != Qv3GifWalkComplete) {
            std::printf(",\"error\":");
            PrintJsonString(error);
        }
        std::printf("}\n");
    } else {
        if (!file.version.empty()) {
            std::printf("%s: %s, screen %u x %u, ", shown, file.version.c_str(), file.width,
                        file.height);
            if (file.globalColors)
                std::printf("global table of %u colors, background %u", file.globalColors,
                            file.background);
            else
                std::printf("no global table");
            if (file.loop == 0)
                std::printf(", loops for ever");
            else if (file.loop > 0)
                std::printf(", loops %d times", file.loop);
            std::printf(", %zu frame%s", file.frames.size(), file.frames.size() == 1 ? "" : "s");
            uint64_t duration = 0;
            for (const Qv3GifFrameDescription &f : file.frames) duration += f.delay;
            if (file.frames.size() > 1)
                std::printf(" lasting %llu.%02llu s",
                            static_cast<unsigned long long>(duration / 100),
                            static_cast<unsigned long long>(duration % 100));
            for (const std::string &comment : file.comments) {
                std::printf(", comment ");
                PrintJsonString(comment);
            }
            std::putchar('\n');
        }
        for (size_t i = 0; i < file.frames.size(); ++i) {
            const Qv3GifFrameDescription &f = file.frames[i];
            std::printf("frame %zu: %u x %u at %u,%u, %u bits per pixel, %s table of %u colors, "
                        "%s, delay %u cs, disposal %u (%s)",
                        i, f.width, f.height, f.left, f.top, f.bitsPerPixel,
                        f.localTable ? "local" : "global", f.colors,
                        f.interlaced ? "interlaced" : "not interlaced", f.delay, f.disposal,
                        DisposalName(f.disposal));
            if (f.transparent >= 0) std::printf(", transparent %d", f.transparent);
            std::putchar('\n');
        }
    }
    if (end == Qv3GifWalkComplete) return kExitOk;
    return SayFailure(shown, error);
}

} // namespace

int RunInfo(const std::vector<std::string_view> &args) {
    const char *path = nullptr;
    const char *frameText = nullptr;
    bool json = false;
    bool options = true;
    for (std::string_view arg : args) {
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--json") {
            json = true;
        } else if (options && arg.size() > 1 && arg[0] == '-' &&
                   !(arg[1] >= '0' && arg[1] <= '9')) {
            return UsageError(("info: unknown option " + std::string(arg)).c_str());
        } else if (path == nullptr) {
            path = arg.data();
        } else if (frameText == nullptr) {
            frameText = arg.data();
        } else {
            return UsageError("info: too many arguments");
        }
    }
    if (path == nullptr) return UsageError("info: no FILE given");
    SpooledFile input;
    const char *shown = path;
    if (std::strcmp(path, "-") == 0) {
        std::string error;
        if (!input.FromStandardInput(error, kDefaultMaxPixels)) return SayFailure(error, "");
        path = input.Path().c_str();
    }
    if (frameText == nullptr) return DescribeWholeFile(path, shown, json);
    int32_t frame = 0;
    if (frameText != nullptr && !ParseInt32(frameText, frame))
        return UsageError("info: FRAME must be a whole number");

    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t result = _QV3GifFileInfo(path, frame, &info);
    int32_t status = GetErrorStatus();
    const std::string failure = result == 1 ? "" : FailureText(path);
    if (json) {
        std::printf("{\"result\":%d,\"status\":", result);
        PrintJsonString(StatusName(status));
        std::printf(",\"info\":{\"bitsPerPixel\":%d,\"width\":%d,\"height\":%d,\"rowBytes\":%d,"
                    "\"imageBytes\":%u,\"formatCode\":%u,\"interlaced\":%u,\"frameTotal\":%u}}\n",
                    info.bitsPerPixel, info.width, info.height, info.rowBytes, info.imageBytes,
                    info.formatCode, info.interlaced, info.frameTotal);
    } else if (result == 1) {
        const char *format = info.formatCode == 6 ? "GIF87a" : "GIF89a";
        std::printf("%s: %s, %u frame%s\n", shown, format, info.frameTotal,
                    info.frameTotal == 1 ? "" : "s");
        // The module reads a negative index as 0, and so does this line,
        // which says what the record says.
        if (frame < info.frameTotal && info.width > 0) {
            std::printf(
                "frame %d%s: %d x %d, %d bits per pixel, %s, rows of %d bytes, %u bytes in all\n",
                frame, frame < 0 ? " (read as 0)" : "", info.width, info.height, info.bitsPerPixel,
                info.interlaced ? "interlaced" : "not interlaced", info.rowBytes, info.imageBytes);
        } else {
            std::printf("frame %d: no such frame\n", frame);
        }
    }
    // A frame the file does not have is a failure, as for load.
    if (result == 1 && (frame >= info.frameTotal || info.width == 0)) {
        if (!json)
            SayFailure(std::string(shown) + " has no frame " + std::to_string(frame),
                       "its frames are 0 to " + std::to_string(info.frameTotal - 1));
        return kExitFailed;
    }
    if (result == 1) return kExitOk;
    if (status == StatusOk)
        return ModuleFailure(std::string(shown) + " holds no image rows", status);
    if (!failure.empty() && status == StatusFailed) {
        return SayFailure(std::string(shown) + " cannot be read as a GIF file",
                          WhyFrameCannotLoad(path, frame, failure), Left::Unsaid,
                          StatusName(status));
    }
    return ModuleFailure(std::string(shown) + " cannot be read as a GIF file", status);
}
