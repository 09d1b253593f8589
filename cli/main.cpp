// qv3gif: a command-line host of the GIF module.
#include "qv3gif.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char *const kUsage =
    "usage:\n"
    "  qv3gif info FILE [FRAME] [--json]   describe a frame (default 0) of a GIF file\n"
    "  qv3gif --help                       this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the module fails (the reason on stderr), 2 for a\n"
    "usage error.\n";

const char *StatusName(int32_t status) {
    switch (status) {
    case StatusOk:
        return "StatusOk";
    case StatusCancelled:
        return "StatusCancelled";
    case StatusNoProgressWindow:
        return "StatusNoProgressWindow";
    case StatusUnsupportedImage:
        return "StatusUnsupportedImage";
    case StatusFailed:
        return "StatusFailed";
    default:
        return "StatusUnknown";
    }
}

int UsageError(const char *message) {
    std::fprintf(stderr, "qv3gif: %s\n%s", message, kUsage);
    return kExitUsage;
}

// A whole signed 32-bit number, or false.
bool ParseFrame(const char *text, int32_t &frame) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        return false;
    frame = static_cast<int32_t>(value);
    return true;
}

void PrintJsonString(std::string_view text) {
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

int RunInfo(const std::vector<std::string_view> &args) {
    const char *path = nullptr;
    const char *frameText = nullptr;
    bool json = false;
    for (std::string_view arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            return UsageError("info: unknown option");
        } else if (path == nullptr) {
            path = arg.data();
        } else if (frameText == nullptr) {
            frameText = arg.data();
        } else {
            return UsageError("info: too many arguments");
        }
    }
    if (path == nullptr) return UsageError("info: no FILE given");
    int32_t frame = 0;
    if (frameText != nullptr && !ParseFrame(frameText, frame))
        return UsageError("info: FRAME must be a whole number");

    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t result = _QV3GifFileInfo(path, frame, &info);
    int32_t status = GetErrorStatus();
    if (json) {
        std::printf("{\"result\":%d,\"status\":", result);
        PrintJsonString(StatusName(status));
        std::printf(",\"info\":{\"bitsPerPixel\":%d,\"width\":%d,\"height\":%d,\"rowBytes\":%d,"
                    "\"imageBytes\":%u,\"formatCode\":%u,\"interlaced\":%u,\"frameTotal\":%u}}\n",
                    info.bitsPerPixel, info.width, info.height, info.rowBytes, info.imageBytes,
                    info.formatCode, info.interlaced, info.frameTotal);
    } else if (result == 1) {
        const char *format = info.formatCode == 6 ? "GIF87a" : "GIF89a";
        std::printf("%s: %s, %u frame%s\n", path, format, info.frameTotal,
                    info.frameTotal == 1 ? "" : "s");
        if (frame >= 0 && frame < info.frameTotal) {
            std::printf(
                "frame %d: %d x %d, %d bits per pixel, %s, rows of %d bytes, %u bytes in all\n",
                frame, info.width, info.height, info.bitsPerPixel,
                info.interlaced ? "interlaced" : "not interlaced", info.rowBytes, info.imageBytes);
        } else {
            std::printf("frame %d: no such frame\n", frame);
        }
    }
    if (result == 1) return kExitOk;
    if (status == StatusOk) {
        std::fprintf(stderr, "qv3gif: %s holds no image rows (%s)\n", path, StatusName(status));
    } else {
        std::fprintf(stderr,
                     "qv3gif: %s cannot be read as a GIF file: missing, unreadable, not GIF87a or "
                     "GIF89a, or cut short before its trailer (%s)\n",
                     path, StatusName(status));
    }
    return kExitFailed;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError("no command given");
    std::string_view command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "info") return RunInfo(args);
    return UsageError("unknown command");
}
