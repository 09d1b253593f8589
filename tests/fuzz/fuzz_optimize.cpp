// Fuzz target of the optimizer: any bytes as a GIF file. What comes back is
// never larger; where it is the input's bytes, they are so exactly; where
// it is a new file, the input decodes whole and the new file shows the same
// screens for as long (frames showing the same as the one before may be
// merged into it, their delays added). Nothing stays held.
#include "fuzz_limits.h"
#include "qv3gif_optimize.h"

#include <cstdlib>
#include <cstring>

namespace {

// The screens with each run of equal ones made one, its delays added.
void MergeRuns(ShownFrames &shown) {
    size_t kept = 0;
    for (size_t i = 0; i < shown.screens.size(); ++i) {
        if (kept > 0 && shown.screens[i] == shown.screens[kept - 1]) {
            shown.delays[kept - 1] = uint16_t(shown.delays[kept - 1] + shown.delays[i]);
            continue;
        }
        if (kept != i) shown.screens[kept] = std::move(shown.screens[i]);
        shown.delays[kept++] = shown.delays[i];
    }
    shown.screens.resize(kept);
    shown.delays.resize(kept);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The screens of inputs above 64 MiB of them are not compared: their
    // cost would be nothing but compositing.
    constexpr size_t budget = size_t{64} << 20;
    ShownFrames before;
    const int32_t decoded = DecodeShown(data, size, budget, &before);
    if (decoded == -1) return 0;

    uint8_t *out = nullptr;
    size_t length = 0;
    uint32_t kept = 99;
    const int32_t failure = Qv3GifOptimize(data, size, &out, &length, &kept);
    if (failure != Qv3GifFailureNone) {
        if (out != nullptr) std::abort();
        return 0;
    }
    if (out == nullptr || length > size) std::abort();
    if (kept != Qv3GifOptimizeMade) {
        if (length != size || std::memcmp(out, data, size) != 0) std::abort();
        Qv3GifOptimizeFree(out);
        return 0;
    }
    if (kept != Qv3GifOptimizeMade || decoded != Qv3GifFailureNone) std::abort();
    ShownFrames after;
    if (DecodeShown(out, length, budget, &after) != Qv3GifFailureNone) std::abort();
    Qv3GifOptimizeFree(out);
    if (after.width != before.width || after.height != before.height) std::abort();
    MergeRuns(before);
    MergeRuns(after);
    if (after.screens != before.screens || after.delays != before.delays) std::abort();
    return 0;
}
