// `qv3gif edit`: frame lists, delays and loops through the tool, the
// pixel edits (crop, flip, rotate, resize) against the source's frames as
// shown moved by hand, and refusals that write nothing.
#include "qv3gif_decode.h"
#include "run_tool.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// What a GIF file shows once its frames are composed. The screens and delays run in parallel, one
// entry for each frame. A file that cannot be opened leaves the defaults, so it reaches a test as
// zero frames and fails the count or delay check there.
struct Shown {
    uint32_t width = 0, height = 0;
    // -1 stands for a file without a loop count, as EightColors makes it. 0 is what the tests
    // expect of a file that loops forever.
    int32_t loopCount = -1;
    std::vector<Bytes> screens;
    std::vector<uint16_t> delays;
};

Shown ShowFile(const std::string &path) {
    Shown shown;
    Qv3GifDecoder *decoder = nullptr;
    if (Qv3GifDecoderOpenFile(path.c_str(), nullptr, &decoder) != Qv3GifFailureNone) return shown;
    Qv3GifScreen screen = {};
    Qv3GifDecoderScreen(decoder, &screen);
    shown.loopCount = screen.loopCount;
    Qv3GifDecoderShownSize(decoder, &shown.width, &shown.height);
    Qv3GifFrame frame = {};
    const uint8_t *rgba = nullptr;
    // A decoding failure ends this loop just as the end of the frames does, so a broken file shows
    // up as too few screens. The pixels are copied here because the pointer comes from the
    // decoder, which is closed before the return.
    while (Qv3GifDecoderNextComposed(decoder, &frame, &rgba) == Qv3GifFailureNone) {
        shown.screens.emplace_back(rgba, rgba + size_t(shown.width) * shown.height * 4);
        shown.delays.push_back(frame.delay);
    }
    Qv3GifDecoderClose(decoder);
    return shown;
}

// Eight colors on a 4 x 2 screen, then one pixel changed; four frames of
// delays 1 to 4 (the last two change nothing).
Bytes EightColors() {
    // Entry 0 is (0, 200, 77) and entry 7 is (210, 60, 77). The eight colors are distinct, so a
    // pixel that lands in the wrong place makes the comparison fail.
    Bytes colors;
    for (int i = 0; i < 8; ++i)
        colors.insert(colors.end(), {uint8_t(30 * i), uint8_t(200 - 20 * i), 77});
    GifBuilder gif;
    // 0x82 sets the global table bit with a size field of 2, which means 2^(2+1) = 8 entries,
    // matching the eight colors above.
    gif.Header().Screen(4, 2, 0x82, colors);
    // In the graphic control, 4 is disposal 1 (leave the frame in place) and the next two bytes
    // are the delay, low byte first. The one-pixel frames that follow are therefore drawn over
    // this full picture.
    gif.Extension(0xF9, {Bytes{4, 1, 0, 0}}).Image(4, 2, 0, Bytes{0, 1, 2, 3, 4, 5, 6, 7}, 3);
    gif.Extension(0xF9, {Bytes{4, 2, 0, 0}}).Descriptor(1, 1, 0, 3, 1);
    gif.ImageData(3, EncodeLzw(Bytes{0}, 3));
    gif.Extension(0xF9, {Bytes{4, 3, 0, 0}}).Descriptor(1, 1, 0, 3, 1);
    gif.ImageData(3, EncodeLzw(Bytes{0}, 3));
    gif.Extension(0xF9, {Bytes{4, 4, 0, 0}}).Descriptor(1, 1, 0, 3, 1);
    gif.ImageData(3, EncodeLzw(Bytes{0}, 3));
    return gif.Trailer().bytes;
}

// A screen with each pixel moved to where `from` says it comes from.
Bytes Moved(const Bytes &screen, uint32_t width, uint32_t outWidth, uint32_t outHeight,
            const std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)> &from) {
    // The output is filled row by row. For a rotation by 90 of the 4 x 2 source, output pixel (0,
    // 0) asks for source (0, 1), which is at byte (1 * 4 + 0) * 4 = 16.
    Bytes out;
    for (uint32_t y = 0; y < outHeight; ++y)
        for (uint32_t x = 0; x < outWidth; ++x) {
            const auto [fx, fy] = from(x, y);
            // The row length here is the source's, not outWidth. After a quarter turn they differ,
            // 4 against 2.
            const uint8_t *p = &screen[(size_t(fy) * width + fx) * 4];
            out.insert(out.end(), p, p + 4);
        }
    return out;
}

// The expected screens come from a map of output position to source position, written out by hand
// for each case, so they do not depend on how the tool does its edits.
TEST(ToolEdit, CropFlipAndRotateMoveThePixelsOfEveryFrame) {
    TempFolder folder;
    const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
    WriteBytes(in, EightColors());
    const Shown source = ShowFile(in);
    // The loop below indexes screens 0 to 3, so a wrong count has to stop the test here.
    ASSERT_EQ(source.screens.size(), 4u);
    using From = std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)>;
    // The 9 x 9 crop from (1, 1) is cut to the 3 x 1 that the screen has left. The combined case
    // fixes the order crop, flip, rotate: column 2 holds entries 2 and 6, the flip makes them 6
    // and 2, and the turn lays them out as 2, 6. Turning before the flip would give 6, 2.
    const struct {
        const char *options;
        uint32_t width, height;
        From from;
    } cases[] = {
        {"--rotate 90", 2, 4, [](uint32_t x, uint32_t y) { return std::pair(y, 1 - x); }},
        {"--rotate 180", 4, 2, [](uint32_t x, uint32_t y) { return std::pair(3 - x, 1 - y); }},
        {"--rotate 270", 2, 4, [](uint32_t x, uint32_t y) { return std::pair(3 - y, x); }},
        {"--flip horizontal", 4, 2, [](uint32_t x, uint32_t y) { return std::pair(3 - x, y); }},
        {"--flip vertical", 4, 2, [](uint32_t x, uint32_t y) { return std::pair(x, 1 - y); }},
        {"--crop 1,1,9x9", 3, 1, [](uint32_t x, uint32_t y) { return std::pair(x + 1, y + 1); }},
        {"--crop 2,0,1x2 --flip vertical --rotate 90", 2, 1,
         [](uint32_t x, uint32_t) { return std::pair(2u, x); }},
        {"--resize 4x2", 4, 2, [](uint32_t x, uint32_t y) { return std::pair(x, y); }},
    };
    for (const auto &c : cases) {
        const ToolRun run = RunTool("edit " + Quote(in) + " " + Quote(out) + " " + c.options);
        ASSERT_EQ(run.exitCode, 0) << c.options << ": " << run.err;
        const Shown shown = ShowFile(out);
        ASSERT_EQ(shown.width, c.width) << c.options;
        ASSERT_EQ(shown.height, c.height) << c.options;
        ASSERT_EQ(shown.screens.size(), 4u) << c.options;
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(shown.screens[k], Moved(source.screens[k], 4, c.width, c.height, c.from))
                << c.options << ", frame " << k;
        EXPECT_EQ(shown.delays, source.delays) << c.options;
    }
}

// Both option sets shrink 4 x 4 to 2 x 2, with the underscore leaving a side to follow from the
// other. Each upper output pixel averages two black and two white pixels. Half of full linear
// light is 188 as an sRGB value, while the mean of 0 and 255 is 127.5, rounded to 128.
TEST(ToolEdit, ResizeAveragesInLinearLightOrInSrgbValues) {
    TempFolder folder;
    const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
    // Black and white halves, each half 2 x 2, and a 2 x 2 block of one
    // red that stays itself.
    GifBuilder gif;
    // 0x81 announces a global table of 2^(1+1) = 4 entries. Three are used, and the fourth fills
    // the table up.
    gif.Header().Screen(4, 4, 0x81, {0, 0, 0, 255, 255, 255, 200, 10, 10, 0, 0, 0});
    gif.Image(4, 4, 0, Bytes{0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2}, 2).Trailer();
    WriteBytes(in, gif.bytes);
    const struct {
        const char *options;
        uint8_t gray;
    } cases[] = {{"--resize 2x_", 188}, {"--resize _x2 --resize-light srgb", 128}};
    for (const auto &c : cases) {
        const ToolRun run = RunTool("edit " + Quote(in) + " " + Quote(out) + " " + c.options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Shown shown = ShowFile(out);
        ASSERT_EQ(shown.screens.size(), 1u);
        const uint8_t g = c.gray;
        EXPECT_EQ(shown.screens[0],
                  (Bytes{g, g, g, 255, g, g, g, 255, 200, 10, 10, 255, 200, 10, 10, 255}))
            << c.options;
    }
}

TEST(ToolEdit, ColorsGivesEveryFrameNoMoreThanItAllows) {
    TempFolder folder;
    const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
    WriteBytes(in, EightColors());
    for (const char *colors : {"2", "5"}) {
        const ToolRun run = RunTool("edit " + Quote(in) + " " + Quote(out) + " --colors " + colors +
                                    " --dither none");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        Qv3GifDecoder *decoder = nullptr;
        ASSERT_EQ(Qv3GifDecoderOpenFile(out.c_str(), nullptr, &decoder), Qv3GifFailureNone);
        Qv3GifFrame frame = {};
        size_t frames = 0, mostUsed = 0;
        // This reads the frames as stored rather than composed, because the limit is on the
        // indices within one frame. A composed screen could mix the colors of several frames.
        while (Qv3GifDecoderNextFrame(decoder, &frame) == Qv3GifFailureNone) {
            Bytes used(frame.indices, frame.indices + size_t(frame.width) * frame.height);
            std::sort(used.begin(), used.end());
            // After the sort, unique moves the distinct values to the front, and the distance to
            // its result is their count: 0 0 1 4 gives 3.
            mostUsed =
                std::max<size_t>(mostUsed, std::unique(used.begin(), used.end()) - used.begin());
            ++frames;
        }
        Qv3GifDecoderClose(decoder);
        EXPECT_EQ(frames, 4u);
        // The test asks for equality, not just for a limit kept: with eight colors in the first
        // frame, a result of fewer than 5 for "--colors 5" would also fail.
        EXPECT_EQ(mostUsed, size_t(std::stoi(colors))) << colors;
    }
}

TEST(ToolEdit, FrameListsDelaysAndLoopsThroughStandardStreams) {
    TempFolder folder;
    const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
    WriteBytes(in, EightColors());
    // Source frame n has delay n + 1, so the delays tell which frames were kept. Deleted numbers
    // refer to the source: taking 1 and 2 out of 0,1,2,3,0 leaves 0,3,0, or delays 1,4,1. New
    // delays apply after the reversal, and the last one repeats: 9,8 becomes 9,8,8,8.
    const struct {
        const char *options;
        std::vector<uint16_t> delays; // which frames, in which order
        int32_t loopCount;
    } cases[] = {
        {"--frames 0-1,3", {1, 2, 4}, -1},
        {"--frames 3-1 --loop 2", {4, 3, 2}, 2},
        {"--frames 2- --reverse --loop forever", {4, 3}, 0},
        {"--delete 1-2 --frames 0,1,2,3,0", {1, 4, 1}, -1},
        {"--reverse --delays 9,8", {9, 8, 8, 8}, -1},
        {"--delay 7 --loop none", {7, 7, 7, 7}, -1},
    };
    // In the shell line, $0 is the input path and "$@" is the tool's command. The first exec swaps
    // standard input and the second becomes the tool, whose standard output goes to the output
    // file.
    for (const auto &c : cases) {
        // (The tool's standard input is the file, in place of the null
        // device that every run gets.)
        const ToolRun run = RunToolWith("sh -c 'exec 0<\"$0\"; exec \"$@\"' " + Quote(in),
                                        "edit - - " + std::string(c.options) + " > " + Quote(out));
        ASSERT_EQ(run.exitCode, 0) << c.options << ": " << run.err;
        const Shown shown = ShowFile(out);
        EXPECT_EQ(shown.delays, c.delays) << c.options;
        EXPECT_EQ(shown.loopCount, c.loopCount) << c.options;
    }
}

// A pipe's bytes come once: the edit reads its input once, and edits what
// it read. (The run is ended after 30 seconds, where it would wait for a
// second writer that never comes.)
TEST(ToolEdit, APipeIsReadOnce) {
    TempFolder folder;
    const std::string in = folder.File("in.gif"), pipe = folder.File("pipe.gif");
    const std::string out = folder.File("out.gif");
    WriteBytes(in, EightColors());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Here $0 is the real file and $1 the pipe. A background cat fills the pipe once, and shift
    // drops its path so that "$@" is the tool's command alone.
    const ToolRun run = RunToolWith("timeout 30 sh -c 'cat \"$0\" > \"$1\" & shift; exec \"$@\"' " +
                                        Quote(in) + " " + Quote(pipe),
                                    "edit " + Quote(pipe) + " " + Quote(out) + " --reverse");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ShowFile(out).delays, (std::vector<uint16_t>{4, 3, 2, 1}));
}

TEST(ToolEdit, RefusalsWriteNothing) {
    TempFolder folder;
    const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
    const std::string text = folder.File("notes.txt");
    WriteBytes(in, EightColors());
    WriteBytes(text, Bytes{'h', 'i', '\n'});
    // Frames count from 0, so 4 is the first number past the four, and column 4 is the first past
    // the screen. The source's 4 x 2 = 8 pixels are within the limit of 16, so that case is
    // refused for the edited size of 32.
    const struct {
        std::string arguments;
        int exitCode;
        const char *says;
    } cases[] = {
        {Quote(in) + " " + Quote(out) + " --frames 4", 2, "there is no frame 4"},
        {Quote(in) + " " + Quote(out) + " --delete 0-", 2, "no frames would be left"},
        {Quote(in) + " " + Quote(out) + " --delays 1,2,3,4,5", 2, "5 delays for 4 frames"},
        {Quote(in) + " " + Quote(out) + " --delay 1 --delays 2", 2, "give one of them"},
        {Quote(in) + " " + Quote(out) + " --loop -1", 2, "--loop takes"},
        {Quote(in) + " " + Quote(out) + " --rotate 45", 2, "--rotate takes"},
        {Quote(in) + " " + Quote(out) + " --lossy 500", 2, "--lossy takes"},
        {Quote(in) + " " + Quote(out) + " --crop 4,0,1x1", 1, "--crop starts past the screen"},
        {Quote(in) + " " + Quote(out) + " --resize 8x4 --max-pixels 16", 1,
         "the edited screen of 8 x 4 has 32 pixels, more than the limit of 16"},
        {Quote(text) + " " + Quote(out), 1, "not a GIF file"},
        {Quote(in) + " " + Quote(folder.File("out.png")), 2, "names a .png file"},
    };
    for (const auto &c : cases) {
        const ToolRun run = RunTool("edit " + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        // The text is looked for anywhere in the error output, so the words around it can change
        // without breaking the test.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_FALSE(FileExists(out)) << c.arguments;
    }
}

} // namespace
