// Fuzz target of the edit: any bytes as a GIF file. An edit that changes
// nothing gives the bytes back, or fails. Then an edit whose frames, delay,
// loop count, comments and lossy distance come from the input's first
// bytes: where the source decodes whole, what it makes decodes whole, with
// the frames asked for, each showing what that frame of the source showed
// (exactly where the screen has 256 colors or fewer, within the distance
// where the edit is lossy). Nothing stays held.
#include "fuzz_limits.h"
#include "qv3gif_edit.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

size_t ColorsOf(const std::vector<uint8_t> &screen) {
    std::set<uint32_t> colors;
    for (size_t i = 0; i + 4 <= screen.size(); i += 4) {
        uint32_t color = 0;
        if (screen[i + 3] != 0) std::memcpy(&color, &screen[i], 4);
        colors.insert(color);
    }
    return colors.size();
}

bool WithinDistance(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                    uint32_t distance) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i + 4 <= a.size(); i += 4) {
        if (a[i + 3] != b[i + 3]) return false;
        if (a[i + 3] == 0) continue;
        const double red = a[i] - b[i], green = a[i + 1] - b[i + 1], blue = a[i + 2] - b[i + 2];
        if (std::sqrt(red * red + green * green + blue * blue) > distance + 1e-9) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const uint8_t choice = data[0], picks = data[1], lossyByte = data[2];
    const uint8_t first[3] = {data[3], data[4], data[5]};
    data += 6;
    size -= 6;
    // Sources whose screens would take more than 64 MiB in all are edited
    // but not compared, and their looks are refused above a million pixels.
    constexpr size_t budget = size_t{64} << 20;
    ShownFrames source;
    const int32_t decoded = DecodeShown(data, size, budget, &source);

    Qv3GifEdit edit = {};
    edit.size = sizeof edit;
    Qv3GifEdited edited = {};
    int32_t failure = Qv3GifEditBytes(data, size, &edit, &edited, nullptr);
    if (failure == Qv3GifFailureNone) {
        if (edited.length != size || std::memcmp(edited.bytes, data, size) != 0) std::abort();
        Qv3GifEditedFree(&edited);
    } else if (edited.bytes != nullptr || edited.length != 0) {
        std::abort();
    }

    const uint32_t frameTotal = uint32_t(source.screens.size());
    uint32_t frames[3] = {};
    edit.frameCount = picks % 4;
    for (uint32_t i = 0; i < edit.frameCount; ++i)
        frames[i] = frameTotal ? first[i] % (frameTotal + (choice & 64 ? 1 : 0)) : first[i] % 2;
    edit.frames = edit.frameCount ? frames : nullptr;
    const uint32_t shownCount = edit.frames ? edit.frameCount : frameTotal;
    if (choice & 1) {
        edit.changes |= Qv3GifEditDelay;
        edit.delay = picks >> 2;
    }
    if (choice & 2) {
        edit.changes |= Qv3GifEditLoop;
        edit.loopCount = int32_t(first[0]) - 1;
    }
    edit.dropComments = (choice >> 2) & 1;
    const char *comments[1] = {"fuzz"};
    if (choice & 8) {
        edit.comments = comments;
        edit.commentCount = 1;
    }
    edit.lossy = choice & 16 ? 1 + lossyByte % 64 : 0;
    edit.maxPixels = uint64_t{1} << 20;
    failure = Qv3GifEditBytes(data, size, &edit, &edited, nullptr);
    if (failure != Qv3GifFailureNone) {
        if (edited.bytes != nullptr || edited.length != 0) std::abort();
        return 0;
    }
    ShownFrames made;
    const int32_t madeDecoded = DecodeShown(edited.bytes, edited.length, budget, &made);
    const uint32_t madeFrames = edited.frames;
    Qv3GifEditedFree(&edited);
    if (decoded != Qv3GifFailureNone || madeDecoded == -1) return 0;
    if (madeDecoded != Qv3GifFailureNone || madeFrames != made.screens.size() ||
        made.screens.size() != shownCount || made.width != source.width ||
        made.height != source.height)
        std::abort();
    for (uint32_t i = 0; i < shownCount; ++i) {
        const auto &was = source.screens[edit.frames ? frames[i] : i];
        const auto &is = made.screens[i];
        if (edit.lossy ? !WithinDistance(was, is, edit.lossy) : ColorsOf(was) <= 256 && was != is)
            std::abort();
        const uint16_t delay = edit.changes & Qv3GifEditDelay
                                   ? uint16_t(edit.delay)
                                   : source.delays[edit.frames ? frames[i] : i];
        if (made.delays[i] != delay) std::abort();
    }
    return 0;
}
