// Edits of a whole file (Qv3GifEditBytes): frames selected, reordered and
// repeated show what they showed in the source (frames as shown by the
// decoder handle), every block the edit does not change is copied byte
// for byte, delays, the loop count and comments are set, and bad input
// fails with its reason and no bytes.
#include "block_map.h"
#include "qv3gif_decode.h"
#include "qv3gif_edit.h"
#include "read.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a decoder handle shows of a file.
struct Shown {
    int32_t end = -1;
    int32_t loopCount = -1;
    std::vector<std::string> comments;
    std::vector<Bytes> screens;
    std::vector<uint16_t> delays;
};

Shown ShowFile(const Bytes &file) {
    Shown shown;
    const Qv3GifDecodeOptions options = {sizeof options, 0, 1u << 22, nullptr, nullptr};
    Qv3GifDecoder *decoder = nullptr;
    shown.end = Qv3GifDecoderOpenMemory(file.data(), file.size(), &options, &decoder);
    if (shown.end != Qv3GifFailureNone) return shown;
    Qv3GifScreen screen = {};
    Qv3GifDecoderScreen(decoder, &screen);
    shown.loopCount = screen.loopCount;
    uint32_t comments = 0, width = 0, height = 0;
    Qv3GifDecoderCommentCount(decoder, &comments);
    for (uint32_t i = 0; i < comments; ++i) {
        const uint8_t *text = nullptr;
        uint32_t length = 0;
        Qv3GifDecoderComment(decoder, i, &text, &length);
        shown.comments.emplace_back(reinterpret_cast<const char *>(text), length);
    }
    Qv3GifDecoderShownSize(decoder, &width, &height);
    for (;;) {
        Qv3GifFrame frame = {};
        const uint8_t *rgba = nullptr;
        shown.end = Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
        if (shown.end != Qv3GifFailureNone) break;
        shown.screens.emplace_back(rgba, rgba + size_t(width) * height * 4);
        shown.delays.push_back(frame.delay);
    }
    Qv3GifDecoderClose(decoder);
    return shown;
}

struct Edited {
    int32_t result = -1;
    Bytes bytes;
    uint32_t rewritten = 0;
    Qv3GifFailureDetail detail = {};
};

Edited Edit(const Bytes &file, const Qv3GifEdit &edit) {
    Edited edited;
    Qv3GifEdited out = {};
    edited.result = Qv3GifEditBytes(file.data(), file.size(), &edit, &out, &edited.detail);
    if (edited.result == Qv3GifFailureNone) {
        edited.bytes.assign(out.bytes, out.bytes + out.length);
        edited.rewritten = out.rewritten;
    } else {
        EXPECT_EQ(out.bytes, nullptr);
        EXPECT_EQ(out.length, 0u);
    }
    Qv3GifEditedFree(&out);
    return edited;
}

Qv3GifEdit Selecting(const std::vector<uint32_t> &frames) {
    Qv3GifEdit edit = {};
    edit.size = sizeof edit;
    edit.frames = frames.data();
    edit.frameCount = uint32_t(frames.size());
    return edit;
}

Bytes Control(uint8_t disposal, uint16_t delay, int32_t transparent = -1) {
    return {uint8_t(disposal << 2 | (transparent >= 0 ? 1 : 0)), uint8_t(delay & 0xFF),
            uint8_t(delay >> 8), uint8_t(transparent >= 0 ? transparent : 0)};
}

// Four frames on a 4 x 4 screen whose looks depend on the frames before
// them: a red screen; a green square cleared after it (disposal 2); a
// blue square with a transparent pixel that lets the cleared hole show;
// a black pixel without a graphic control. A looping extension and a
// comment before the first frame, a comment between frames.
Bytes LayeredFile(const char *signature = "GIF89a") {
    const Bytes colors = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    GifBuilder gif;
    gif.Header(signature).Screen(4, 4, 0x81, colors);
    gif.Extension(0xFF,
                  {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, Bytes{1, 5, 0}});
    gif.Extension(0xFE, {Bytes{'h', 'e', 'a', 'd'}});
    gif.Extension(0xF9, {Control(1, 10)}).Image(4, 4, 0, Bytes(16, 1), 2);
    gif.Extension(0xF9, {Control(2, 20)}).Descriptor(2, 2, 0, 1, 1);
    gif.ImageData(2, EncodeLzw(Bytes(4, 2), 2));
    gif.Extension(0xFE, {Bytes{'m', 'i', 'd'}});
    gif.Extension(0xF9, {Control(1, 30, 0)}).Descriptor(2, 2, 0, 0, 0);
    gif.ImageData(2, EncodeLzw(Bytes{3, 3, 3, 0}, 2));
    gif.Image(1, 1, 0, Bytes{0}, 2);
    return gif.Trailer().bytes;
}

// Three pixels in a row, one frame each: red, cleared after it
// (disposal 2); green; blue. The screen shows at most two at once.
Bytes RowFile() {
    const Bytes colors = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    GifBuilder gif;
    gif.Header().Screen(3, 1, 0x81, colors);
    for (uint8_t i = 0; i < 3; ++i) {
        gif.Extension(0xF9, {Control(i == 0 ? 2 : 1, 5)}).Descriptor(1, 1, 0, i, 0);
        gif.ImageData(2, EncodeLzw(Bytes{uint8_t(i + 1)}, 2));
    }
    return gif.Trailer().bytes;
}

TEST(EditFrames, SelectedFramesShowWhatTheyShowedInTheSource) {
    const struct {
        const char *file;
        std::vector<uint32_t> frames;
        bool copied; // every frame follows the frames it followed
    } cases[] = {
        {"layered", {0, 1, 2, 3}, true},
        {"layered", {0, 1}, true},
        {"layered", {3, 2, 1, 0}, false},
        {"layered", {2}, false},
        {"layered", {0, 2}, false}, // frame 0 clears the screen for frame 2's holes
        {"layered", {1, 1, 1}, false},
        {"layered", {2, 0, 3, 1}, false},
        {"layered", {0, 0, 3, 3, 2}, false},
        {"layered", {1, 3}, false},
        {"layered", {3, 0, 1, 2}, false},
        {"row", {1, 2, 0}, false}, // blue's frame is written anew to clear green
        {"row", {2, 1, 0}, false},
        {"row", {0, 0, 2}, false},
    };
    for (const auto &c : cases) {
        const Bytes file = std::string(c.file) == "row" ? RowFile() : LayeredFile();
        const Shown source = ShowFile(file);
        ASSERT_EQ(source.end, Qv3GifEndOfFrames);
        const Edited edited = Edit(file, Selecting(c.frames));
        ASSERT_EQ(edited.result, Qv3GifFailureNone);
        const Shown shown = ShowFile(edited.bytes);
        ASSERT_EQ(shown.end, Qv3GifEndOfFrames);
        ASSERT_EQ(shown.screens.size(), c.frames.size());
        for (size_t k = 0; k < c.frames.size(); ++k) {
            EXPECT_EQ(shown.screens[k], source.screens[c.frames[k]])
                << c.file << ": frame " << k << " (source " << c.frames[k] << ") of case starting "
                << c.frames[0] << ", size " << c.frames.size();
            EXPECT_EQ(shown.delays[k], source.delays[c.frames[k]]);
        }
        // A frame is written anew only where its blocks would not do.
        EXPECT_EQ(edited.rewritten == 0, c.copied);
        EXPECT_EQ(shown.loopCount, source.loopCount);
    }
    // The layered frames do depend on each other, and the row's
    // shows what the frames before it left.
    const Shown layered = ShowFile(LayeredFile()), row = ShowFile(RowFile());
    EXPECT_NE(layered.screens[1], layered.screens[2]);
    EXPECT_EQ(row.screens[2], (Bytes{0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255}));
}

TEST(EditFrames, EveryFrameKeptIsTheSameFile) {
    const Bytes file = LayeredFile("GIF87a");
    Qv3GifEdit edit = {};
    edit.size = sizeof edit;
    EXPECT_EQ(Edit(file, edit).bytes, file);
    const std::vector<uint32_t> all = {0, 1, 2, 3};
    EXPECT_EQ(Edit(file, Selecting(all)).bytes, file);
}

// An extension of an unknown label has no layout the decoder knows: it
// reads the bytes after the label as introducers, so a frame inside such an
// extension's sub-block is a frame of the file. The edit finds the frames
// the decoder finds.
TEST(EditFrames, FramesInsideAnUnknownExtensionAreTheDecodersFrames) {
    const Bytes colors = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    GifBuilder inner;
    inner.Descriptor(1, 1, 0, 0, 0).ImageData(2, EncodeLzw(Bytes{1}, 2));
    GifBuilder gif;
    gif.Header().Screen(2, 1, 0x81, colors);
    gif.Raw({0x21, 0x47, uint8_t(inner.bytes.size())}).Raw(inner.bytes).Raw({0});
    gif.Descriptor(1, 1, 0, 1, 0).ImageData(2, EncodeLzw(Bytes{2}, 2));
    const Bytes file = gif.Trailer().bytes;
    const Shown source = ShowFile(file);
    ASSERT_EQ(source.end, Qv3GifEndOfFrames);
    ASSERT_EQ(source.screens.size(), 2u);
    const std::vector<uint32_t> reversed = {1, 0};
    const Edited edited = Edit(file, Selecting(reversed));
    ASSERT_EQ(edited.result, Qv3GifFailureNone);
    const Shown shown = ShowFile(edited.bytes);
    ASSERT_EQ(shown.screens.size(), 2u);
    EXPECT_EQ(shown.screens[0], source.screens[1]);
    EXPECT_EQ(shown.screens[1], source.screens[0]);
    Qv3GifEdit plain = {};
    plain.size = sizeof plain;
    EXPECT_EQ(Edit(file, plain).bytes, file);
}

// A graphic control, plain text or application extension whose first
// block is empty goes on with sub-blocks to the decoder: a trailer byte
// inside them ends nothing.
TEST(EditFrames, AnEmptyFirstBlockDoesNotEndAnExtension) {
    for (const uint8_t label : {uint8_t{0x01}, uint8_t{0xF9}, uint8_t{0xFF}}) {
        SCOPED_TRACE(int(label));
        GifBuilder gif;
        gif.Header().Screen(1, 1, 0x80, Bytes{255, 0, 0, 0, 0, 255});
        gif.Raw({0x21, label, 0, 1, 0x3B, 0}).Image(1, 1, 0, Bytes{1}, 2);
        const Bytes file = gif.Trailer().bytes;
        const Shown source = ShowFile(file);
        ASSERT_EQ(source.screens.size(), 1u);
        const std::vector<uint32_t> twice = {0, 0};
        const Edited edited = Edit(file, Selecting(twice));
        ASSERT_EQ(edited.result, Qv3GifFailureNone);
        const Shown shown = ShowFile(edited.bytes);
        ASSERT_EQ(shown.end, Qv3GifEndOfFrames);
        EXPECT_EQ(shown.screens, (std::vector<Bytes>{source.screens[0], source.screens[0]}));
    }
}

// The blocks of a file of one kind, as the module's walk maps them.
std::vector<Bytes> Blocks(const Bytes &file, GifBlockKind kind) {
    const ReadHooks hooks = {nullptr, [](void *, int32_t) {}, [](void *) { return int32_t(0); },
                             [](void *, uint32_t, uint32_t, int32_t) { return int32_t(1); }, false};
    GifReadContext *context = NewReadContext(hooks);
    GifBlockMap map;
    std::vector<Bytes> blocks;
    if (MapGifBlocks(*context, file.data(), file.size(), map) == GifWalkComplete)
        for (size_t i = 0; i < map.blocks.size(); ++i) {
            const GifBlock &block = map.blocks.data()[i];
            if (block.kind == kind)
                blocks.emplace_back(file.begin() + block.introducer,
                                    file.begin() + block.at + block.bytes);
        }
    DeleteReadContext(context);
    return blocks;
}

TEST(EditFrames, FramesCopiedKeepTheirBlocksAndCommentsGoWithTheirFrame) {
    const Bytes file = LayeredFile();
    const std::vector<Bytes> images = Blocks(file, GifBlockKind::Image);
    ASSERT_EQ(images.size(), 4u);
    const std::vector<uint32_t> frames = {0, 1, 3};
    const Edited edited = Edit(file, Selecting(frames));
    ASSERT_EQ(edited.result, Qv3GifFailureNone);
    // The last frame no longer has frame 2's blue under it: written anew.
    EXPECT_EQ(edited.rewritten, 1u);
    const std::vector<Bytes> written = Blocks(edited.bytes, GifBlockKind::Image);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], images[0]);
    EXPECT_EQ(written[1], images[1]);
    EXPECT_EQ(ShowFile(edited.bytes).screens[2], ShowFile(file).screens[3]);
    // The head up to the second frame's image runs on unchanged.
    const size_t upTo =
        size_t(std::search(file.begin(), file.end(), images[2].begin(), images[2].end()) -
               file.begin()) -
        8 - 7;
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + upTo, edited.bytes.begin()));
    // The comment between frames went with the frame it stood before.
    EXPECT_EQ(ShowFile(edited.bytes).comments, std::vector<std::string>{"head"});
    EXPECT_EQ(ShowFile(file).comments, (std::vector<std::string>{"head", "mid"}));
}

TEST(EditSettings, DelaysLoopsAndCommentsChangeOnlyTheirBlocks) {
    const Bytes file = LayeredFile();
    const std::vector<uint16_t> each = {1, 2, 3, 4};
    const char *const added[] = {"one", "two"};
    struct Case {
        const char *name;
        uint32_t changes;
        int32_t delay;
        bool perFrame;
        int32_t loopCount;
        bool dropComments;
        uint32_t comments;
        std::vector<uint16_t> delays;
        int32_t loopShown;
        std::vector<std::string> commentsShown;
    };
    const Case cases[] = {
        {"every delay", Qv3GifEditDelay, 7, false, 0, false, 0, {7, 7, 7, 7}, 5, {"head", "mid"}},
        {"each delay", Qv3GifEditDelay, 0, true, 0, false, 0, {1, 2, 3, 4}, 5, {"head", "mid"}},
        {"loop for ever",
         Qv3GifEditLoop,
         0,
         false,
         0,
         false,
         0,
         {10, 20, 30, 0},
         0,
         {"head", "mid"}},
        {"play once", Qv3GifEditLoop, 0, false, -1, false, 0, {10, 20, 30, 0}, -1, {"head", "mid"}},
        {"no comments", 0, 0, false, 0, true, 0, {10, 20, 30, 0}, 5, {}},
        {"comments replaced", 0, 0, false, 0, true, 2, {10, 20, 30, 0}, 5, {"one", "two"}},
        {"comments added", 0, 0, false, 0, false, 1, {10, 20, 30, 0}, 5, {"head", "mid", "one"}},
    };
    const Shown source = ShowFile(file);
    for (const Case &c : cases) {
        Qv3GifEdit edit = {};
        edit.size = sizeof edit;
        edit.changes = c.changes;
        edit.delay = c.delay;
        if (c.perFrame) {
            edit.delays = each.data();
            edit.delayCount = uint32_t(each.size());
        }
        edit.loopCount = c.loopCount;
        edit.dropComments = c.dropComments;
        edit.comments = added;
        edit.commentCount = c.comments;
        const Edited edited = Edit(file, edit);
        ASSERT_EQ(edited.result, Qv3GifFailureNone) << c.name;
        const Shown shown = ShowFile(edited.bytes);
        EXPECT_EQ(shown.screens, source.screens) << c.name;
        EXPECT_EQ(shown.delays, c.delays) << c.name;
        EXPECT_EQ(shown.loopCount, c.loopShown) << c.name;
        EXPECT_EQ(shown.comments, c.commentsShown) << c.name;
        EXPECT_EQ(edited.rewritten, 0u) << c.name;
        // Every image block is the source's, byte for byte, and so is
        // every other extension the edit does not touch.
        EXPECT_EQ(Blocks(edited.bytes, GifBlockKind::Image), Blocks(file, GifBlockKind::Image))
            << c.name;
        if (!(c.changes & Qv3GifEditLoop)) {
            EXPECT_EQ(Blocks(edited.bytes, GifBlockKind::Looping),
                      Blocks(file, GifBlockKind::Looping))
                << c.name;
        }
        if (!(c.changes & Qv3GifEditDelay)) {
            EXPECT_EQ(Blocks(edited.bytes, GifBlockKind::Control),
                      Blocks(file, GifBlockKind::Control))
                << c.name;
        }
    }
}

TEST(EditSettings, AFileWithoutALoopGetsOneAndGif87aBecomesGif89a) {
    GifBuilder gif;
    gif.Header("GIF87a").Screen(2, 1, 0x80, {9, 9, 9, 200, 0, 0});
    gif.Image(2, 1, 0, Bytes{0, 1}, 2).Image(1, 1, 0, Bytes{1}, 2).Trailer();
    Qv3GifEdit edit = {};
    edit.size = sizeof edit;
    edit.changes = Qv3GifEditLoop | Qv3GifEditDelay;
    edit.loopCount = 3;
    edit.delay = 50;
    const Edited edited = Edit(gif.bytes, edit);
    ASSERT_EQ(edited.result, Qv3GifFailureNone);
    EXPECT_EQ(std::string(edited.bytes.begin(), edited.bytes.begin() + 6), "GIF89a");
    const Shown shown = ShowFile(edited.bytes);
    EXPECT_EQ(shown.loopCount, 3);
    EXPECT_EQ(shown.delays, (std::vector<uint16_t>{50, 50}));
    EXPECT_EQ(shown.screens, ShowFile(gif.bytes).screens);
}

TEST(EditErrors, BadInputFailsWithItsReasonAndNoBytes) {
    const Bytes file = LayeredFile();
    const Bytes cut(file.begin(), file.begin() + 70);
    const Bytes noTrailer(file.begin(), file.end() - 1);
    const std::vector<uint32_t> pastTheEnd = {0, 4};
    const std::vector<uint16_t> threeDelays = {1, 2, 3};
    Qv3GifEdit plain = {};
    plain.size = sizeof plain;
    Qv3GifEdit fewDelays = plain;
    fewDelays.changes = Qv3GifEditDelay;
    fewDelays.delays = threeDelays.data();
    fewDelays.delayCount = 3;
    Qv3GifEdit badLoop = plain;
    badLoop.changes = Qv3GifEditLoop;
    badLoop.loopCount = 65536;
    const std::vector<uint32_t> reversed = {3, 2, 1, 0};
    Qv3GifEdit limited = Selecting(reversed);
    limited.maxPixels = 15; // the screen has 16
    const uint32_t none[1] = {0};
    Qv3GifEdit noFrames = plain;
    noFrames.frames = none;
    const struct {
        const char *name;
        Bytes file;
        Qv3GifEdit edit;
        int32_t reason;
        uint64_t frame;
    } cases[] = {
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, plain, Qv3GifFailureNotGif, 0},
        {"cut short", cut, plain, Qv3GifFailureCutShort, 0},
        {"no trailer", noTrailer, plain, Qv3GifFailureNoTrailer, 4},
        {"frame past the last", file, Selecting(pastTheEnd), Qv3GifFailureNoSuchFrame, 4},
        {"delays that miss a frame", file, fewDelays, Qv3GifFailureBadCall, 0},
        {"loop count too large", file, badLoop, Qv3GifFailureBadCall, 0},
        {"no frames", file, noFrames, Qv3GifFailureBadCall, 0},
        {"a screen past the limit", file, limited, Qv3GifFailureTooLarge, 0},
    };
    for (const auto &c : cases) {
        const Edited edited = Edit(c.file, c.edit);
        EXPECT_EQ(edited.result, c.reason) << c.name;
        EXPECT_EQ(edited.detail.reason, c.reason) << c.name;
        EXPECT_EQ(edited.detail.frame, c.frame) << c.name;
    }
    Qv3GifEdited out = {};
    EXPECT_EQ(Qv3GifEditBytes(file.data(), file.size(), nullptr, &out, nullptr),
              Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifEditBytes(file.data(), file.size(), &plain, nullptr, nullptr),
              Qv3GifFailureBadCall);
}

// Eight threads at once make what one makes, edits that copy, that write
// frames anew and that are lossy among them.
TEST(EditThreads, EightThreadsEditAsOne) {
    const Bytes file = LayeredFile();
    const std::vector<uint32_t> reversed = {3, 2, 1, 0}, some = {2, 0, 3};
    std::vector<Qv3GifEdit> edits = {Selecting(reversed), Selecting(some)};
    Qv3GifEdit lossy = {};
    lossy.size = sizeof lossy;
    lossy.lossy = 60;
    lossy.changes = Qv3GifEditDelay | Qv3GifEditLoop;
    lossy.delay = 7;
    lossy.loopCount = 3;
    edits.push_back(lossy);
    std::vector<Bytes> expected;
    for (const Qv3GifEdit &edit : edits) {
        expected.push_back(Edit(file, edit).bytes);
        ASSERT_FALSE(expected.back().empty());
    }
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                const size_t k = size_t(t + round) % edits.size();
                Qv3GifEdited out = {};
                if (Qv3GifEditBytes(file.data(), file.size(), &edits[k], &out, nullptr) !=
                        Qv3GifFailureNone ||
                    Bytes(out.bytes, out.bytes + out.length) != expected[k])
                    ++wrong[t];
                Qv3GifEditedFree(&out);
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// Whether every pixel of `shown` is within `tolerance` of the one of
// `source` (red, green, blue distance), and transparent where it is.
bool Within(const Bytes &shown, const Bytes &source, uint32_t tolerance) {
    if (shown.size() != source.size()) return false;
    for (size_t i = 0; i < shown.size(); i += 4) {
        if ((shown[i + 3] == 0) != (source[i + 3] == 0)) return false;
        int64_t d = 0;
        for (int c = 0; c < 3; ++c)
            d += int64_t(shown[i + c] - source[i + c]) * (shown[i + c] - source[i + c]);
        if (shown[i + 3] != 0 && d > int64_t(tolerance) * tolerance) return false;
    }
    return true;
}

TEST(EditLossy, NearColorsSaveCodesAndStayNear) {
    // Two grays 3 apart in a random pattern, and a red far from both.
    Bytes colors = {100, 100, 100, 103, 100, 100, 250, 0, 0, 0, 0, 0};
    Bytes pixels(64 * 64);
    uint32_t seed = 7;
    for (uint8_t &p : pixels) {
        seed = seed * 1103515245 + 12345;
        p = (seed >> 16) % 7 == 0 ? 2 : (seed >> 20) & 1;
    }
    GifBuilder gif;
    gif.Header().Screen(64, 64, 0x81, colors).Image(64, 64, 0, pixels, 2).Trailer();
    const Shown source = ShowFile(gif.bytes);
    size_t lastBytes = gif.bytes.size() + 1;
    for (uint32_t tolerance : {0u, 3u, 250u}) {
        Qv3GifEdit edit = {};
        edit.size = sizeof edit;
        edit.lossy = tolerance;
        const Edited edited = Edit(gif.bytes, edit);
        ASSERT_EQ(edited.result, Qv3GifFailureNone);
        const Shown shown = ShowFile(edited.bytes);
        ASSERT_EQ(shown.end, Qv3GifEndOfFrames);
        ASSERT_EQ(shown.screens.size(), 1u);
        EXPECT_TRUE(Within(shown.screens[0], source.screens[0], tolerance)) << tolerance;
        EXPECT_LT(edited.bytes.size(), lastBytes) << tolerance;
        lastBytes = edited.bytes.size();
    }
}

TEST(EditLossy, ATransparentPixelStandsForOneNearWhatShowsUnderIt) {
    // A gray screen, then a frame of transparent pixels and of a gray 2
    // away from it, from a table of its own that lacks the first gray.
    Bytes pixels(64 * 64);
    uint32_t seed = 11;
    for (uint8_t &p : pixels) {
        seed = seed * 1103515245 + 12345;
        p = (seed >> 16) & 1;
    }
    GifBuilder gif;
    gif.Header().Screen(64, 64, 0x80, {100, 100, 100, 0, 0, 0});
    gif.Image(64, 64, 0, Bytes(64 * 64, 0), 2);
    gif.Extension(0xF9, {Control(1, 0, 0)})
        .Image(64, 64, 0x80, pixels, 2, {0, 0, 0, 102, 100, 100});
    gif.Trailer();
    const Shown source = ShowFile(gif.bytes);
    std::vector<size_t> sizes;
    for (uint32_t tolerance : {1u, 2u}) {
        Qv3GifEdit edit = {};
        edit.size = sizeof edit;
        edit.lossy = tolerance;
        const Edited edited = Edit(gif.bytes, edit);
        ASSERT_EQ(edited.result, Qv3GifFailureNone);
        const Shown shown = ShowFile(edited.bytes);
        ASSERT_EQ(shown.screens.size(), 2u);
        EXPECT_TRUE(Within(shown.screens[1], source.screens[1], tolerance)) << tolerance;
        sizes.push_back(edited.bytes.size());
    }
    // Within 2 the near gray may be transparent, the only saving here.
    EXPECT_LT(sizes[1] + 100, sizes[0]);
}

// The colors of an RGBA screen, all transparent pixels one.
size_t ColorsOf(const Bytes &screen) {
    std::vector<uint32_t> colors;
    for (size_t i = 0; i < screen.size(); i += 4)
        colors.push_back(screen[i + 3] == 0 ? 0
                                            : uint32_t(screen[i]) << 16 | screen[i + 1] << 8 |
                                                  screen[i + 2] | 1u << 24);
    std::sort(colors.begin(), colors.end());
    return size_t(std::unique(colors.begin(), colors.end()) - colors.begin());
}

// Every corpus animation that decodes whole, reversed and with every
// other frame dropped, shows its frames as they were: exactly, but for a
// frame written anew whose screen holds more colors than a frame can;
// made lossy, each frame within the tolerance of what it showed.
TEST(EditCorpus, ReversedAndThinnedAnimationsShowTheSameFrames) {
    QV3_SKIP_WITHOUT_CORPUS();
    uint32_t edited = 0;
    for (const std::string &path : CorpusGifs()) {
        const Bytes file = ReadBytes(path);
        const Shown source = ShowFile(file);
        const size_t count = source.screens.size();
        if (source.end != Qv3GifEndOfFrames || count < 2 ||
            count * source.screens[0].size() > (size_t(64) << 20))
            continue;
        std::vector<uint32_t> reversed(count), thinned;
        std::iota(reversed.rbegin(), reversed.rend(), 0u);
        for (uint32_t i = 0; i < count; i += 2) thinned.push_back(i);
        // Lossy, every frame stays near what it showed.
        Qv3GifEdit lossy = {};
        lossy.size = sizeof lossy;
        lossy.lossy = 30;
        const Edited near = Edit(file, lossy);
        ASSERT_EQ(near.result, Qv3GifFailureNone) << path;
        const Shown nearShown = ShowFile(near.bytes);
        ASSERT_EQ(nearShown.screens.size(), count) << path;
        for (size_t k = 0; k < count; ++k)
            ASSERT_TRUE(Within(nearShown.screens[k], source.screens[k], 30))
                << path << " frame " << k;
        // Never larger, however little a pixel may move.
        lossy.lossy = 2;
        EXPECT_LE(Edit(file, lossy).bytes.size(), file.size()) << path;
        for (const std::vector<uint32_t> &frames : {reversed, thinned}) {
            const Edited result = Edit(file, Selecting(frames));
            ASSERT_EQ(result.result, Qv3GifFailureNone) << path;
            const Shown shown = ShowFile(result.bytes);
            ASSERT_EQ(shown.screens.size(), frames.size()) << path;
            for (size_t k = 0; k < frames.size(); ++k) {
                if (shown.screens[k] != source.screens[frames[k]]) {
                    ASSERT_GT(ColorsOf(source.screens[frames[k]]), 256u)
                        << path << " frame " << k << " of " << frames.size();
                }
            }
        }
        ++edited;
    }
    EXPECT_GT(edited, 5u);
}

} // namespace
