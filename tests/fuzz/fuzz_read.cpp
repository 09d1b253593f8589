// Fuzz target of the reading side: any bytes as a GIF file through the
// info export and the load of every frame (through the export, and by the
// loader alone where the check refuses the file), the whole-file
// description and the frame run of the host interface, each wish in turn,
// and the end finder fed the same bytes in pieces, which must end where the
// walk ends. Nothing may crash, hang or stay held.
#include "qv3gif.h"
#include "qv3gif_host.h"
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

// What the description's hooks read, kept so that the reads stay.
volatile uint64_t seen = 0;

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
            dib = LoadGifFrame(ModuleReadContext(), path.c_str(), frame, 1);
            if (dib != nullptr) GlobalFree(dib);
            CheckNothingHeld(before);
        }
    }
    // The description, every hook reading what it is given.
    const Qv3GifFileDescriber describer = {
        nullptr,
        [](void *, const char *version, uint16_t width, uint16_t, uint32_t, uint8_t) {
            seen = seen + uint64_t(version[0]) + width;
        },
        [](void *, uint16_t count) { seen = seen + count; },
        [](void *, const uint8_t *bytes, uint32_t length) {
            for (uint32_t i = 0; i < length; ++i) seen = seen + bytes[i];
        },
        [](void *, const Qv3GifFrameDescription *frame) { seen = seen + frame->width; }};
    uint64_t described = 0;
    const int32_t walked = Qv3GifDescribeFile(path.c_str(), &describer, &described);
    CheckNothingHeld(before);
    // The end finder, fed the bytes in pieces, ends where the walk ends,
    // having met as many frames.
    Qv3GifTrailer trailer = {};
    const bool complete = Qv3GifFindTrailer(path.c_str(), &trailer) == Qv3GifWalkComplete;
    GifEndFinder finder;
    const size_t piece = size > 0 ? 1 + data[size - 1] % 97 : 1;
    for (size_t at = 0; at < size; at += piece)
        finder.Feed(data + at, size - at < piece ? size - at : piece);
    const bool found = finder.state() == GifEndFinder::Found;
    if (walked != Qv3GifWalkUnreadable &&
        (found != complete || (complete && finder.walked() != trailer.at + 1) ||
         (walked != Qv3GifWalkNotGif && finder.frames() != described))) {
        std::fprintf(stderr, "the end finder and the walk disagree\n");
        std::abort();
    }
    // The frame run, each frame wished for in turn: decoded, counted only,
    // passed over.
    if (Qv3GifOpenFrames(path.c_str())) {
        int32_t turn = 0;
        for (int frame = 0; frame < 8; ++frame) {
            int32_t ended = 0;
            HGLOBAL dib = Qv3GifNextFrame(
                1,
                [](void *context, const Qv3GifFrameShape *) {
                    return (*static_cast<int32_t *>(context))++ % 3;
                },
                &turn, &ended);
            if (dib != nullptr) GlobalFree(dib);
            if (ended == Qv3GifFramesEnded || (dib == nullptr && ended == Qv3GifFrameGiven)) break;
        }
        Qv3GifCloseFrames();
    }
    CheckNothingHeld(before);
    return 0;
}
