// What every fuzz target shares: blocks above 64 MiB fail as memory running
// out would, so that an input declaring a huge frame is refused at once
// instead of spending the run zeroing gigabytes.
#include "fuzz_limits.h"
#include "qv3gif_decode.h"
#include "qv3kernel_testing.h"

#include <cstddef>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    LimitGlobalBlockBytes(uint64_t{64} << 20);
    return 0;
}

std::string FuzzOutputPath(const char *name) {
    const char *folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/qv3gif-" + name + "-" +
           std::to_string(getpid()) + ".gif";
}

int32_t DecodeShown(const uint8_t *bytes, size_t length, size_t budget, ShownFrames *shown) {
    *shown = ShownFrames();
    Qv3GifDecoder *decoder = nullptr;
    int32_t failure = Qv3GifDecoderOpenMemory(bytes, length, nullptr, &decoder);
    if (failure != Qv3GifFailureNone) return failure;
    Qv3GifDecoderShownSize(decoder, &shown->width, &shown->height);
    const size_t screenBytes = size_t{shown->width} * shown->height * 4;
    size_t spent = 0;
    for (;;) {
        if (screenBytes > budget - spent) {
            failure = -1;
            break;
        }
        Qv3GifFrame frame = {};
        const uint8_t *rgba = nullptr;
        failure = Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
        if (failure == Qv3GifEndOfFrames) {
            failure = Qv3GifFailureNone;
            break;
        }
        if (failure != Qv3GifFailureNone) break;
        shown->screens.emplace_back(rgba, rgba + screenBytes);
        shown->delays.push_back(frame.delay);
        spent += screenBytes;
    }
    Qv3GifDecoderClose(decoder);
    return failure;
}
