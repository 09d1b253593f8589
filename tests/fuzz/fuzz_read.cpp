// Fuzz target of the reading side: any bytes as a GIF file through the
// info export and the load of every frame (through the export, and by the
// loader alone where the check refuses the file). Nothing may crash, hang
// or stay held.
#include "qv3gif.h"
#include "read.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string InputPath() {
    const char *folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/qv3gif-fuzz-" +
           std::to_string(getpid()) + ".gif";
}

void CheckNothingHeld(int32_t before) {
    if (CountGlobalBlocks() != before) {
        std::fprintf(stderr, "blocks held after the call: %d, before: %d\n", CountGlobalBlocks(),
                     before);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = InputPath();
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    const int32_t before = CountGlobalBlocks();
    ImageInfo info = {};
    const int32_t valid = _QV3GifFileInfo(path.c_str(), 0, &info);
    CheckNothingHeld(before);
    const int frames = info.frameTotal < 6 ? info.frameTotal : 6;
    for (int frame = -1; frame <= frames; ++frame) {
        HGLOBAL dib = _QV3GifFileLoad(path.c_str(), frame, 1, 0, 0, 0);
        if (dib != nullptr && !valid) std::abort(); // a load passes the same check
        if (dib != nullptr) GlobalFree(dib);
        CheckNothingHeld(before);
        // The loader alone also meets files that the check refuses (for the
        // others the export has just run it).
        if (!valid) {
            dib = LoadGifFrame(path.c_str(), frame, 1);
            if (dib != nullptr) GlobalFree(dib);
            CheckNothingHeld(before);
        }
    }
    return 0;
}
