// Qv3GifOptimize: every frame as shown the same (for as long) and never
// a larger file, over the corpus's animations and small fixtures that show
// frames merged, cropped, and drawn over a cleared screen; and the tool's
// optimize, from files and pipes.
#include "qv3gif_decode.h"
#include "qv3gif_optimize.h"
#include "run_tool.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// What a viewer shows: each screen after a frame and how long, screens
// shown twice running joined where both delays are kept as given (2 and
// more hundredths).
struct Shown {
    int32_t end = -1;
    uint32_t frames = 0; // as the file holds them
    std::vector<std::pair<Bytes, uint32_t>> screens;
};

Shown ShownFrames(const Bytes &file) {
    Shown shown;
    Qv3GifDecoder *decoder = nullptr;
    const Qv3GifDecodeOptions limited = {sizeof limited, 0, 1u << 24, nullptr, nullptr};
    if (Qv3GifDecoderOpenMemory(file.data(), file.size(), &limited, &decoder) != 0) return shown;
    uint32_t width = 0, height = 0;
    Qv3GifDecoderShownSize(decoder, &width, &height);
    for (;;) {
        Qv3GifFrame frame;
        const uint8_t *rgba = nullptr;
        shown.end = Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
        if (shown.end != Qv3GifFailureNone) break;
        ++shown.frames;
        Bytes screen(rgba, rgba + size_t(width) * height * 4);
        if (!shown.screens.empty() && shown.screens.back().first == screen &&
            shown.screens.back().second >= 2 && frame.delay >= 2)
            shown.screens.back().second += frame.delay;
        else
            shown.screens.emplace_back(std::move(screen), frame.delay);
    }
    Qv3GifDecoderClose(decoder);
    return shown;
}

Bytes Optimized(const Bytes &in, uint32_t &kept) {
    uint8_t *out = nullptr;
    size_t length = 0;
    EXPECT_EQ(Qv3GifOptimize(in.data(), in.size(), &out, &length, &kept), Qv3GifFailureNone);
    Bytes bytes(out, out + length);
    Qv3GifOptimizeFree(out);
    return bytes;
}

// The frames of a file as the file holds them: rectangle, delay, disposal.
struct RawFrame {
    uint16_t left, top, width, height, delay;
    uint8_t disposal;
};
std::vector<RawFrame> RawFrames(const Bytes &file) {
    std::vector<RawFrame> frames;
    Qv3GifDecoder *decoder = nullptr;
    if (Qv3GifDecoderOpenMemory(file.data(), file.size(), nullptr, &decoder) != 0) return frames;
    Qv3GifFrame frame;
    while (Qv3GifDecoderNextFrame(decoder, &frame) == Qv3GifFailureNone)
        frames.push_back(
            {frame.left, frame.top, frame.width, frame.height, frame.delay, frame.disposal});
    Qv3GifDecoderClose(decoder);
    return frames;
}

// Optimizes `in`: never larger, the input itself where not made, else
// every screen shown the same for as long. True where it was made.
bool CheckOptimized(const Bytes &in, size_t &outBytes) {
    uint32_t kept = 99;
    const Bytes out = Optimized(in, kept);
    outBytes = out.size();
    EXPECT_LE(out.size(), in.size());
    if (kept != Qv3GifOptimizeMade) {
        EXPECT_EQ(out, in);
        return false;
    }
    EXPECT_LT(out.size(), in.size());
    const Shown before = ShownFrames(in), after = ShownFrames(out);
    EXPECT_EQ(before.end, Qv3GifEndOfFrames);
    EXPECT_EQ(after.end, Qv3GifEndOfFrames);
    EXPECT_EQ(after.screens.size(), before.screens.size());
    for (size_t i = 0; i < before.screens.size() && i < after.screens.size(); ++i) {
        EXPECT_EQ(after.screens[i].second, before.screens[i].second) << "delay of " << i;
        EXPECT_TRUE(after.screens[i].first == before.screens[i].first) << "screen " << i;
    }
    return true;
}

TEST(Optimize, CorpusAnimationsShowTheSameAndNeverGrow) {
    QV3_SKIP_WITHOUT_CORPUS();
    std::ifstream index(QV3_CORPUS_DIR "/INDEX.tsv");
    std::string line;
    size_t animations = 0, made = 0, inBytes = 0, outBytes = 0;
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        std::string path, source, license, bytes;
        uint32_t frames = 0;
        std::getline(fields, path, '\t');
        std::getline(fields, source, '\t');
        std::getline(fields, license, '\t');
        std::getline(fields, bytes, '\t');
        if (!(fields >> frames) || frames < 2) continue;
        SCOPED_TRACE(path);
        const Bytes in = ReadBytes(QV3_CORPUS_DIR "/" + path);
        size_t out = 0;
        made += CheckOptimized(in, out);
        ++animations;
        inBytes += in.size();
        outBytes += out;
    }
    EXPECT_GT(made, 10u);
    std::printf("%zu animations, %zu made smaller: %zu bytes become %zu\n", animations, made,
                inBytes, outBytes);
}

// The same for the files that QV3_OPTIMIZE_CHECK names (separated by
// colons): the benchmark's animations made by other tools.
TEST(Optimize, NamedFilesShowTheSameAndNeverGrow) {
    const char *named = std::getenv("QV3_OPTIMIZE_CHECK");
    if (named == nullptr || *named == 0) GTEST_SKIP() << "QV3_OPTIMIZE_CHECK names no files";
    std::istringstream paths(named);
    std::string path;
    while (std::getline(paths, path, ':')) {
        SCOPED_TRACE(path);
        size_t out = 0;
        CheckOptimized(ReadBytes(path), out);
    }
}

// A screen of 16 x 8 pixels, a global table of 4 colours (black, red,
// green, blue), the looping extension and a comment.
GifBuilder Start() {
    GifBuilder gif;
    gif.Header().Screen(16, 8, 0x81, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    gif.Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 3, 0}});
    gif.Extension(0xFE, {{'h', 'i'}});
    return gif;
}
void Control(GifBuilder &gif, uint16_t delay, uint8_t disposal, int32_t transparent = -1) {
    gif.Extension(0xF9, {{static_cast<uint8_t>((disposal << 2) | (transparent >= 0 ? 1 : 0)),
                          static_cast<uint8_t>(delay), static_cast<uint8_t>(delay >> 8),
                          static_cast<uint8_t>(transparent >= 0 ? transparent : 0)}});
}
Bytes Filled(uint8_t index) {
    return Bytes(16 * 8, index);
}

TEST(Optimize, FixturesMergeCropAndClear) {
    struct InputFrame {
        Bytes pixels;
        uint16_t delay;
        uint8_t disposal;
        int32_t transparent;
    };
    struct Case {
        const char *name;
        std::vector<InputFrame> frames;
        std::vector<RawFrame> expected;
    };
    Bytes spot = Filled(1);
    for (int i : {3 * 16 + 5, 3 * 16 + 6, 4 * 16 + 5, 4 * 16 + 6}) spot[i] = 2; // 2 x 2 at 5,3
    Bytes hole = Filled(1);
    for (int x = 0; x < 4; ++x) hole[2 * 16 + 10 + x] = 3; // transparent below
    const std::vector<Case> cases = {
        {"duplicates merged, delays added",
         {{Filled(1), 10, 1, -1}, {Filled(1), 20, 1, -1}, {Filled(2), 5, 1, -1}},
         {{0, 0, 16, 8, 30, 1}, {0, 0, 16, 8, 5, 1}}},
        {"cropped to what changed",
         {{Filled(1), 10, 1, -1}, {spot, 10, 1, -1}},
         {{0, 0, 16, 8, 10, 1}, {5, 3, 2, 2, 10, 1}}},
        // The hole shows transparent after a red screen: only a clear does.
        {"cleared where the next shows transparent",
         {{Filled(1), 10, 2, 3}, {hole, 10, 1, 3}},
         {{0, 0, 16, 8, 10, 2}, {0, 0, 16, 8, 10, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif = Start();
        for (const InputFrame &frame : c.frames) {
            Control(gif, frame.delay, frame.disposal, frame.transparent);
            gif.Image(16, 8, 0, frame.pixels, 2);
        }
        gif.Trailer();
        uint32_t kept = 99;
        const Bytes out = Optimized(gif.bytes, kept);
        ASSERT_EQ(kept, Qv3GifOptimizeMade);
        const Shown before = ShownFrames(gif.bytes), after = ShownFrames(out);
        EXPECT_EQ(after.screens, before.screens);
        const std::vector<RawFrame> frames = RawFrames(out);
        ASSERT_EQ(frames.size(), c.expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].left, c.expected[i].left) << i;
            EXPECT_EQ(frames[i].top, c.expected[i].top) << i;
            EXPECT_EQ(frames[i].width, c.expected[i].width) << i;
            EXPECT_EQ(frames[i].height, c.expected[i].height) << i;
            EXPECT_EQ(frames[i].delay, c.expected[i].delay) << i;
            EXPECT_EQ(frames[i].disposal == 2, c.expected[i].disposal == 2) << i;
        }
        // The loop count and the comment stay.
        Qv3GifDecoder *decoder = nullptr;
        ASSERT_EQ(Qv3GifDecoderOpenMemory(out.data(), out.size(), nullptr, &decoder), 0);
        Qv3GifScreen screen;
        Qv3GifDecoderScreen(decoder, &screen);
        EXPECT_EQ(screen.loopCount, 3);
        uint32_t comments = 0;
        Qv3GifDecoderCommentCount(decoder, &comments);
        EXPECT_EQ(comments, 1u);
        Qv3GifDecoderClose(decoder);
    }
}

TEST(Optimize, InputsItCannotTakeComeBackOrFail) {
    GifBuilder gif = Start();
    Control(gif, 10, 1);
    gif.Image(16, 8, 0, Filled(1), 2);
    gif.Trailer();
    const Bytes whole = gif.bytes;
    Bytes cut(whole.begin(), whole.end() - 6);
    uint32_t kept = 99;
    EXPECT_EQ(Optimized(cut, kept), cut);
    EXPECT_EQ(kept, Qv3GifOptimizeNotWhole);
    uint8_t *out = nullptr;
    size_t length = 1;
    const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'};
    EXPECT_EQ(Qv3GifOptimize(text.data(), text.size(), &out, &length, &kept), Qv3GifFailureNotGif);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Qv3GifOptimize(nullptr, 0, &out, &length, &kept), Qv3GifFailureBadCall);
}

// Data whose codes reach past the frame's table of 2 colors (4 and 5), and
// past its 4 pixels: what they show depends on the table's size, so the
// data is copied only under a table of the size it had.
TEST(Optimize, DataWithCodesPastItsTableShowsTheSame) {
    for (const uint8_t packed : {uint8_t{0}, uint8_t{0x40}}) {
        SCOPED_TRACE(packed ? "interlaced" : "not interlaced");
        GifBuilder gif;
        gif.Header().Screen(2, 2, 0x80, Bytes{255, 255, 255, 0, 0, 0});
        gif.Extension(0xF9, {Bytes{4, 0, 0, 0}}).Descriptor(2, 2, packed);
        gif.Raw({3, 3, 0x04, 0x14, 0x05, 0}); // codes 4, 0, 4, 1, 5, 0 of 4 bits
        size_t outBytes = 0;
        CheckOptimized(gif.Trailer().bytes, outBytes);
    }
}

// Eight threads at once make what one makes: in memory, and from files to
// one OUT that all of them replace, which ends as one whole result.
TEST(Optimize, EightThreadsOptimizeAsOne) {
    GifBuilder gif = Start();
    for (uint8_t index : {1, 2, 2, 3}) {
        Control(gif, 10, 1);
        gif.Image(16, 8, 0, Filled(index), 2);
    }
    gif.Trailer();
    const Bytes in = gif.bytes;
    uint32_t kept = 99;
    const Bytes expected = Optimized(in, kept);
    ASSERT_EQ(kept, Qv3GifOptimizeMade);
    TempFolder folder;
    const std::string source = folder.File("in.gif"), out = folder.File("out.gif");
    WriteBytes(source, in);
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                uint8_t *made = nullptr;
                size_t length = 0;
                uint32_t why = 99;
                if (Qv3GifOptimize(in.data(), in.size(), &made, &length, &why) !=
                        Qv3GifFailureNone ||
                    why != Qv3GifOptimizeMade || Bytes(made, made + length) != expected)
                    ++wrong[t];
                Qv3GifOptimizeFree(made);
                if (Qv3GifOptimizeFile(source.c_str(), out.c_str(), &why) != Qv3GifFailureNone)
                    ++wrong[t];
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
    EXPECT_EQ(ReadBytes(out), expected);
    EXPECT_EQ(FolderEntries(folder.path).size(), 2u) << "nothing left beside OUT";
}

TEST(Optimize, AFileRewrittenWhileReadIsNoVersionOfIt) {
    // Two versions of many frames each, of other sizes, read in several
    // pieces; another thread writes one, then the other, again and again.
    const auto animation = [](int frames) {
        GifBuilder gif = Start();
        for (int i = 0; i < frames; ++i) {
            Control(gif, 10, 1);
            gif.Image(16, 8, 0, Filled(uint8_t(1 + (i + frames) % 3)), 2);
        }
        gif.Trailer();
        return gif.bytes;
    };
    const Bytes a = animation(4000), b = animation(3000);
    uint32_t kept = 0;
    const Bytes smallA = Optimized(a, kept), smallB = Optimized(b, kept);
    TempFolder folder;
    const std::string source = folder.File("live.gif"), out = folder.File("out.gif");
    WriteBytes(source, a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) WriteBytes(source, i % 2 ? a : b);
    });
    int changed = 0, made = 0;
    for (int round = 0; round < 150; ++round) {
        const int32_t result = Qv3GifOptimizeFile(source.c_str(), out.c_str(), &kept);
        // Changed, or the moment the other writer had emptied it: no GIF.
        if (result == Qv3GifFailureChanged || result == Qv3GifFailureNotGif) {
            ++changed;
            continue;
        }
        // Else one version: the whole of either, or what there was of
        // either while the other program was writing it (cut short, so
        // kept as it was read).
        const Bytes written = ReadBytes(out);
        const auto cutOf = [&](const Bytes &version) {
            return kept == Qv3GifOptimizeNotWhole && written.size() < version.size() &&
                   std::equal(written.begin(), written.end(), version.begin());
        };
        const bool whole = result == Qv3GifFailureNone &&
                           (written == smallA || written == smallB || cutOf(a) || cutOf(b));
        EXPECT_TRUE(whole) << "round " << round << ": failure " << result << ", " << written.size()
                           << " bytes, of no one version";
        if (!whole) break;
        ++made;
    }
    done = true;
    writer.join();
    EXPECT_EQ(made + changed, 150);
}

TEST(ToolOptimize, FilesAndPipesGiveTheCallsBytes) {
    GifBuilder gif = Start();
    for (uint8_t index : {1, 1, 2}) {
        Control(gif, 10, 1);
        gif.Image(16, 8, 0, Filled(index), 2);
    }
    gif.Trailer();
    TempFolder folder;
    const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
    WriteBytes(in, gif.bytes);
    uint32_t kept = 99;
    const Bytes expected = Optimized(gif.bytes, kept);
    ASSERT_EQ(kept, Qv3GifOptimizeMade);

    ToolRun run = RunTool("optimize " + Quote(in) + " " + Quote(out));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadBytes(out), expected);
    EXPECT_NE(run.err.find(std::to_string(expected.size()) + " bytes, was " +
                           std::to_string(gif.bytes.size())),
              std::string::npos)
        << run.err;
    run =
        RunToolWith("sh -c " + Quote("cat " + Quote(in) + " | exec \"$0\" \"$@\""), "optimize - -");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), expected);
    EXPECT_EQ(run.err, "");

    // Not a GIF (text, no bytes at all), a missing file, a missing operand:
    // nothing written.
    const std::string text = folder.File("text.gif"), none = folder.File("none.gif");
    WriteBytes(text, Bytes(40, 'x'));
    const std::string empty = folder.File("empty.gif");
    WriteBytes(empty, Bytes());
    struct Refusal {
        std::string arguments;
        int exitCode;
        const char *said;
    } refusals[] = {
        {"optimize " + Quote(text) + " " + Quote(none), 1, "not a GIF file"},
        {"optimize " + Quote(empty) + " " + Quote(none), 1, "not a GIF file"},
        {"optimize " + Quote(folder.File("missing.gif")) + " " + Quote(none), 1, "No such file"},
        {"optimize " + Quote(in), 2, "give IN and OUT"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.arguments);
        run = RunTool(r.arguments);
        EXPECT_EQ(run.exitCode, r.exitCode);
        EXPECT_NE(run.err.find(r.said), std::string::npos) << run.err;
        EXPECT_FALSE(FileExists(none));
    }
}

} // namespace
