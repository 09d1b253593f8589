// What an append would change in how an animation looks. The module
// rebuilds the animation from its frames' pixels and keeps nothing else, so
// before it is called the tool compares the target with what the rebuild
// writes, and says what would change.
#include "qv3gif_host.h"
#include "tool.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Walked {
    uint16_t screenWidth = 0, screenHeight = 0;
    int32_t loop = -1;
    std::vector<Qv3GifFrameDescription> frames;
};

// "frame 3", "frames 1-11", "frames 0, 2 and 5-7".
std::string FrameList(const std::vector<size_t> &frames) {
    std::vector<std::string> runs;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (j == i + 1) j = i; // two in a row read better apart
        runs.push_back(j == i ? std::to_string(frames[i])
                              : std::to_string(frames[i]) + "-" + std::to_string(frames[j]));
        i = j + 1;
    }
    std::string text = frames.size() == 1 ? "frame " : "frames ";
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) text += i + 1 == runs.size() ? " and " : ", ";
        text += runs[i];
    }
    return text;
}

} // namespace

AppendLook CheckAppendLook(const std::string &given, const AppendSettings &settings) {
    AppendLook look;
    // Only a regular file is looked at (a device or pipe is refused by the
    // module, unread; a missing file is created).
    char target[QV3_PATH_BYTES] = {};
    if (DataFileTarget(given.c_str(), target, sizeof target) != TargetRegular) return look;
    const std::string path(target);
    Walked walked;
    Qv3GifFileDescriber describer = {
        &walked,
        [](void *c, const char *, uint16_t width, uint16_t height, uint32_t, uint8_t) {
            static_cast<Walked *>(c)->screenWidth = width;
            static_cast<Walked *>(c)->screenHeight = height;
        },
        [](void *c, uint16_t count) { static_cast<Walked *>(c)->loop = count; }, nullptr,
        [](void *c, const Qv3GifFrameDescription *frame) {
            static_cast<Walked *>(c)->frames.push_back(*frame);
        }};
    uint64_t whole = 0;
    const int32_t end = Qv3GifDescribeFile(path.c_str(), &describer, &whole);
    if (end == Qv3GifWalkUnreadable) {
        look.unreadable = true;
        return look;
    }
    look.exists = true;
    if (end != Qv3GifWalkComplete) {
        look.framesRead = whole;
        look.notWhole = end == Qv3GifWalkNotGif ? "it is not a GIF file"
                        : end == Qv3GifWalkCutShort
                            ? "it is cut short in frame " + std::to_string(whole)
                            : "it has no trailer";
        return look;
    }
    // The transparent index each frame gets: from its own colors, which a
    // frame run gives without decoding the pixels.
    std::vector<int32_t> rebuiltTransparent;
    if (settings.transparent && Qv3GifOpenFrames(path.c_str())) {
        for (;;) {
            int32_t ended = 0;
            HGLOBAL dib = Qv3GifNextFrame(
                1, [](void *, const Qv3GifFrameShape *) -> int32_t { return Qv3GifFrameCountOnly; },
                nullptr, &ended);
            if (dib == nullptr) break;
            // The index the rebuild gives the frame for the call's color.
            rebuiltTransparent.push_back(
                PaletteIndexOf(dib, settings.red, settings.green, settings.blue));
            GlobalFree(dib);
        }
        Qv3GifCloseFrames();
    }
    std::vector<size_t> placed, disposed, transparentChanged, delayed;
    uint32_t widest = settings.width, tallest = settings.height;
    for (size_t i = 0; i < walked.frames.size(); ++i) {
        const Qv3GifFrameDescription &frame = walked.frames[i];
        if (frame.left != 0 || frame.top != 0) placed.push_back(i);
        if (frame.disposal > 1) disposed.push_back(i);
        const int32_t becomes = i < rebuiltTransparent.size() ? rebuiltTransparent[i] : -1;
        if (frame.transparent != becomes) transparentChanged.push_back(i);
        if (walked.frames.size() >= 2 && frame.delay != settings.delay) delayed.push_back(i);
        if (frame.width > widest) widest = frame.width;
        if (frame.height > tallest) tallest = frame.height;
    }
    std::vector<std::string> changes;
    if (!placed.empty()) changes.push_back(FrameList(placed) + " placed off 0,0 would move there");
    if (!disposed.empty())
        changes.push_back(FrameList(disposed) + " with disposal 2 or more would get disposal 1");
    if (!transparentChanged.empty())
        changes.push_back("the transparency of " + FrameList(transparentChanged) +
                          " would change (the rebuild gives every frame the --transparent color)");
    if (!delayed.empty())
        changes.push_back("the delay of " + FrameList(delayed) + " would become " +
                          std::to_string(settings.delay));
    if (walked.loop > 0)
        changes.push_back("the loop count " + std::to_string(walked.loop) + " would become 0");
    if (walked.screenWidth > widest || walked.screenHeight > tallest)
        changes.push_back("the screen of " + std::to_string(walked.screenWidth) + " x " +
                          std::to_string(walked.screenHeight) + " would shrink to " +
                          std::to_string(widest) + " x " + std::to_string(tallest));
    for (size_t i = 0; i < changes.size(); ++i) look.changes += (i ? "; " : "") + changes[i];
    return look;
}
