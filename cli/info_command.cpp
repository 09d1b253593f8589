// qv3gif info: the description of one frame.
#include "tool.h"

#include <cstdio>
#include <cstring>

namespace {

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

} // namespace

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
    if (frameText != nullptr && !ParseInt32(frameText, frame))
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
    if (status == StatusOk)
        return ModuleFailure(std::string(path) + " holds no image rows", status);
    return ModuleFailure(std::string(path) + " cannot be read as a GIF file", status);
}
