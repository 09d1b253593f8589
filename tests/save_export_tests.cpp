// The save export: single images written safely, frame append, and every
// way of failing leaving the target as it was and no file behind.
#include "dib_builder.h"
#include "dib_view.h"
#include "qv3gif.h"
#include "qv3gif_host.h"
#include "test_files.h"
#include "write.h"
#include "test_guards.h"

#include <cstdlib>
#include <functional>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Colors = std::vector<std::array<uint8_t, 3>>;

// Makes n colours that vary with the seed, each channel cut to a byte. With seed 3, entry 1 is
// (10, 16, 251).
Colors Palette(int n, int seed) {
    Colors colors;
    for (int i = 0; i < n; ++i)
        colors.push_back({uint8_t(i * 7 + seed), uint8_t(i * 13 + seed), uint8_t(255 - i - seed)});
    return colors;
}

// Gives one byte per pixel, row after row, with values below `values` so that they fit a palette
// of that many colours. With seed 1 and 16 values, pixel 7 is (2 + 1 + 1) % 16 = 4. seed + 2 is a
// divisor, so the seed must not be -2.
Bytes Pattern(int width, int height, int seed, int values) {
    Bytes pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i / 3 + seed + i % (seed + 2)) % values);
    return pixels;
}

// A private temporary directory for the calls of one test.
struct PrivateTmpdir {
    TempFolder folder;
    std::string saved;
    // The member folder exists by the time this body runs, so TMPDIR can point at it. The old
    // value is kept for the destructor, with an empty string for a variable that was not set.
    PrivateTmpdir() {
        saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", folder.path.c_str(), 1);
    }
    ~PrivateTmpdir() {
        if (saved.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved.c_str(), 1);
    }
    // Shows what is left over at this moment; a file made and removed again during a call goes
    // unseen.
    bool Empty() const { return FolderEntries(folder.path).empty(); }
};

// Collects what the progress hooks are told. cancelAt is the number of the report to cancel at,
// counted from 1, and 0 cancels nothing.
struct Recorder {
    int cancelAt = 0, opens = 0, closes = 0;
    std::vector<std::pair<uint32_t, int32_t>> reports; // step, quiet
};

// The hooks hold a plain pointer to the recorder, which must outlive their use. The lambdas
// capture nothing, so they can serve as function pointers, and they reach the recorder through
// their first argument.
Qv3ProgressHooks HooksFor(Recorder &r) {
    return {&r,
            [](void *c, int32_t, int32_t, int32_t) -> int32_t {
                ++static_cast<Recorder *>(c)->opens;
                return 1;
            },
            [](void *c, uint32_t step, uint32_t, int32_t quiet) -> int32_t {
                auto &r = *static_cast<Recorder *>(c);
                r.reports.emplace_back(step, quiet);
                // Returning 0 asks for the cancel. The report is stored first, so the size is the
                // number of the current one: with cancelAt 3, the first two return 1 and the third
                // 0.
                return r.cancelAt == 0 || int(r.reports.size()) != r.cancelAt;
            },
            [](void *c) { ++static_cast<Recorder *>(c)->closes; }};
}

// Calls the export with the settings the tests share: not interlaced, with white as the
// transparent colour. Mode 0 writes a single image and mode 1 appends. quiet is on unless a test
// wants the progress window.
int32_t Save(const std::string &path, HGLOBAL dib, int32_t mode, const char *comment = nullptr,
             int32_t quiet = 1, int32_t delay = 5) {
    return _QV3GifFileSave(path.c_str(), dib, 0, 1, 255, 255, 255, mode, delay, comment, quiet, 0,
                           0, 0);
}

// What giflib, a reader separate from the code under test, finds in a file.
struct Frames {
    int count = 0;
    std::vector<Bytes> pixels;
    std::vector<std::pair<int, int>> sizes;
    int screenWidth = 0, screenHeight = 0;
    int comments = 0, loops = 0;
    std::string lastComment;
};

// A file that cannot be opened or decoded gives a count of 0 instead of a test failure, so callers
// check the count before they look at the frames.
Frames ReadWithGiflib(const std::string &path) {
    Frames frames;
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) return frames;
    if (DGifSlurp(gif) == GIF_OK) {
        frames.count = gif->ImageCount;
        frames.screenWidth = gif->SWidth;
        frames.screenHeight = gif->SHeight;
        for (int i = 0; i < gif->ImageCount; ++i) {
            const SavedImage &image = gif->SavedImages[i];
            frames.sizes.emplace_back(image.ImageDesc.Width, image.ImageDesc.Height);
            frames.pixels.emplace_back(image.RasterBits,
                                       image.RasterBits +
                                           image.ImageDesc.Width * image.ImageDesc.Height);
            // giflib hangs an extension on the image that follows it, and those after the last
            // image on the file itself. So the looping extension is looked for here and the
            // comment in the loop further down.
            for (int e = 0; e < image.ExtensionBlockCount; ++e) {
                if (image.ExtensionBlocks[e].Function == APPLICATION_EXT_FUNC_CODE) ++frames.loops;
            }
        }
        for (int e = 0; e < gif->ExtensionBlockCount; ++e) {
            if (gif->ExtensionBlocks[e].Function == COMMENT_EXT_FUNC_CODE) {
                ++frames.comments;
                // Copied by its length and not as a C string, so a zero byte stored in the comment
                // stays visible to the tests.
                frames.lastComment.assign(reinterpret_cast<char *>(gif->ExtensionBlocks[e].Bytes),
                                          gif->ExtensionBlocks[e].ByteCount);
            }
        }
    }
    DGifCloseFile(gif, &error);
    return frames;
}

// A three-frame animation written by appends, the starting point of the
// append tests.
std::string MakeAnimation(const TempFolder &folder) {
    const std::string path = folder.File("anim.gif");
    for (int i = 0; i < 3; ++i) {
        // The frames are 6, 7 and 8 pixels wide, each with its own pattern and palette, so a lost
        // or swapped frame can be noticed. The first append finds no file and makes a single
        // image, which the later ones extend.
        HGLOBAL dib = MakeDib(6 + i, 4, 8, Pattern(6 + i, 4, i, 200), Palette(200, i));
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_EQ(Save(path, dib, 1, "old comment"), 1);
        GlobalFree(dib);
    }
    return path;
}

} // namespace

TEST(SaveSingle, WritesTheFileWithUsualPermissions) {
    TempFolder folder;
    const std::string path = folder.File("one.gif");
    HGLOBAL dib = MakeDib(1, 1, 1, {1}, {{0, 0, 0}, {255, 255, 255}});
    EXPECT_EQ(_QV3GifFileSave(path.c_str(), dib, 0, 0, 0, 0, 0, 0, 1234, nullptr, 1, 0, 0, 0), 1);
    EXPECT_EQ(GetErrorStatus(), StatusOk);
    EXPECT_EQ(ReadBytes(path).size(), 43u) << "the delay is not written in a single image";
    EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"one.gif"});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The umask can be read only by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = umask(0);
    umask(mask);
    // With a umask of 022 this is 0644. Where the umask would take read or write from the owner,
    // 0600 is expected instead.
    const mode_t usual = 0666 & ~mask;
    EXPECT_EQ(info.st_mode & 0777, (usual & 0600) == 0600 ? usual : 0600);
    GlobalFree(dib);
}

TEST(SaveSingle, NoFailureDamagesWhatStoodThere) {
    TempFolder folder;
    const std::string path = folder.File("keep.gif");
    const Bytes old = {'o', 'l', 'd'};
    HGLOBAL dib = MakeDib(20, 9, 4, Pattern(20, 9, 1, 16), Palette(16, 3));
    // Counted with the DIB already made, so the DIB is part of the number that must come back
    // after every failure.
    int32_t before = CountGlobalBlocks();
    auto check = [&](const char *what, int32_t status) {
        EXPECT_EQ(GetErrorStatus(), status) << what;
        EXPECT_EQ(ReadBytes(path), old) << what;
        EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"keep.gif"}) << what;
        EXPECT_EQ(CountGlobalBlocks(), before) << what;
    };
    WriteBytes(path, old);
    // Allows one write more in each round until the save succeeds, so that each write gets its
    // turn to fail. The bound of 200 ends the test should the save go on failing.
    for (int writes = 0;; ++writes) {
        auto failingWrites = WritesFailingAfter(writes);
        const int32_t result = Save(path, dib, 0);
        // The injection ends before the result is examined, so the checks and the next round start
        // with writes back to normal.
        failingWrites.End();
        if (result == 1) break;
        check("a failed write", StatusFailed);
        ASSERT_LT(writes, 200);
    }
    // The round that succeeded replaced the file, so the old bytes are put back for the cases that
    // follow.
    WriteBytes(path, old);
    // Allows 0, 1 and 2 allocations. Each round must fail, so the save has to need at least three.
    for (int allocations = 0; allocations < 3; ++allocations) {
        auto failingAllocations = AllocationsFailingAfter(allocations);
        EXPECT_EQ(Save(path, dib, 0), 0);
        failingAllocations.End();
        check("no memory", StatusFailed);
    }
    // Each of the first eight reports is cancelled in turn, so this image must give at least that
    // many. quiet is 0 here: the window is opened and has to be closed once although the call is
    // cut short.
    for (int cancelAt = 1; cancelAt <= 8; ++cancelAt) {
        Recorder recorder;
        recorder.cancelAt = cancelAt;
        Qv3ProgressHooks hooks = HooksFor(recorder);
        auto hooked = HooksInstalled(&hooks);
        EXPECT_EQ(Save(path, dib, 0, nullptr, 0), 0);
        hooked.End();
        check("a cancel", StatusCancelled);
        // No report may follow the one that asked for the cancel.
        EXPECT_EQ(recorder.reports.size(), size_t(cancelAt));
        EXPECT_EQ(recorder.closes, 1);
    }
    EXPECT_EQ(Save(path, dib, 7), 0);
    check("an unknown mode", StatusFailed);
    Recorder refusing;
    Qv3ProgressHooks hooks = HooksFor(refusing);
    // Puts a refusing open in place of the recorder's. The save must then stop with a status of
    // its own, different from that of a cancel.
    hooks.open = [](void *, int32_t, int32_t, int32_t) -> int32_t { return 0; };
    auto hooked = HooksInstalled(&hooks);
    EXPECT_EQ(Save(path, dib, 0, nullptr, 0), 0);
    hooked.End();
    check("no window", StatusNoProgressWindow);
    HGLOBAL deep = MakeDib(2, 2, 8, {0, 0, 0, 0}, Palette(4, 0));
    auto *header = static_cast<BITMAPINFOHEADER *>(GlobalLock(deep));
    // The header alone changes and the pixels remain those of an 8-bit image, so the save has to
    // refuse on the bit count.
    header->biBitCount = 24;
    GlobalUnlock(deep);
    EXPECT_EQ(Save(path, deep, 0, nullptr, 0), 0);
    // Freed before the check, which compares the block count with the one taken before this DIB
    // was made.
    GlobalFree(deep);
    check("24 bits", StatusUnsupportedImage);
    GlobalFree(dib);
}

TEST(SaveSingle, FailureWhereNoFileStoodLeavesNone) {
    TempFolder folder;
    HGLOBAL dib = MakeDib(3, 3, 8, Pattern(3, 3, 0, 9), Palette(9, 0));
    // With 0 the very first write fails. Neither the target nor a part of it under another name
    // may remain.
    auto failingWrites = WritesFailingAfter(0);
    EXPECT_EQ(Save(folder.File("new.gif"), dib, 0), 0);
    failingWrites.End();
    EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{});
    GlobalFree(dib);
}

TEST(SaveSingle, FullDevice) {
    TempFolder folder;
    const std::string mountPoint = folder.File("small");
    mkdir(mountPoint.c_str(), 0700);
    // Mounting needs root and may be refused even then, so the test is skipped where it does not
    // work. The 16 KiB are meant to run out during the save.
    if (geteuid() != 0 || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "no small filesystem can be mounted here";
    const std::string path = mountPoint + "/keep.gif";
    WriteBytes(path, Bytes(2000, 7));
    Bytes noise(200 * 200);
    // Keeps bits 24 to 31 of the product, which scatters the values so that they hardly compress.
    // The 40000 pixels then need more room than the mount has.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 2654435761u >> 24);
    HGLOBAL dib = MakeDib(200, 200, 8, noise, Palette(256, 0));
    EXPECT_EQ(Save(path, dib, 0), 0);
    EXPECT_EQ(GetErrorStatus(), StatusFailed);
    // The 2000 old bytes must still be there: the lack of room has to be noticed before the target
    // is replaced.
    EXPECT_EQ(ReadBytes(path), Bytes(2000, 7));
    EXPECT_EQ(FolderEntries(mountPoint), std::vector<std::string>{"keep.gif"});
    GlobalFree(dib);
    umount(mountPoint.c_str());
}

// The single image made in memory is byte for byte the file that the save
// export writes for the same arguments; what the writer refuses gives no
// block, and nothing else is left held.
TEST(SaveToMemory, TheSaveExportsFileWithoutAFile) {
    TempFolder folder;
    const std::string path = folder.File("saved.gif");
    // The cases cover depths of 1, 4 and 8 bits, the four combinations of the two flags, and
    // comments that are null, empty, one character and longer.
    struct Case {
        int bits, width, height;
        int32_t interlaced, transparent;
        const char *comment;
    } cases[] = {{1, 9, 3, 0, 0, nullptr},
                 {4, 40, 11, 1, 1, "a comment"},
                 {8, 300, 7, 0, 1, ""},
                 {8, 1, 1, 1, 0, "x"}};
    for (const Case &c : cases) {
        HGLOBAL dib =
            MakeDib(c.width, c.height, c.bits, Pattern(c.width, c.height, c.bits, 1 << c.bits),
                    Palette(1 << c.bits, 3));
        const int32_t blocksBefore = CountGlobalBlocks();
        uint32_t length = 0;
        HGLOBAL made =
            Qv3GifSaveToMemory(dib, c.interlaced, c.transparent, 10, 16, 252, c.comment, &length);
        ASSERT_NE(made, nullptr) << c.bits;
        EXPECT_EQ(GetErrorStatus(), StatusOk);
        EXPECT_EQ(CountGlobalBlocks(), blocksBefore + 1) << "the block alone";
        EXPECT_EQ(GlobalSize(made), length);
        const auto *bytes = static_cast<const uint8_t *>(GlobalLock(made));
        // The bytes are copied out so that the block can be freed before the file to compare with
        // is made.
        const Bytes inMemory(bytes, bytes + length);
        GlobalUnlock(made);
        GlobalFree(made);
        ASSERT_EQ(_QV3GifFileSave(path.c_str(), dib, c.interlaced, c.transparent, 10, 16, 252, 0, 0,
                                  c.comment, 1, 0, 0, 0),
                  1);
        EXPECT_EQ(inMemory, ReadBytes(path)) << c.bits << "-bit";
        GlobalFree(dib);
    }
    // Starts at 7 so that the check below shows the failed call setting it to 0.
    uint32_t length = 7;
    EXPECT_EQ(Qv3GifSaveToMemory(nullptr, 0, 0, 0, 0, 0, nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);
    HGLOBAL deep = MakeDib(2, 2, 8, Pattern(2, 2, 0, 4), Palette(4, 0));
    auto *header = static_cast<BITMAPINFOHEADER *>(GlobalLock(deep));
    header->biBitCount = 24;
    GlobalUnlock(deep);
    EXPECT_EQ(Qv3GifSaveToMemory(deep, 0, 0, 0, 0, 0, nullptr, &length), nullptr);
    EXPECT_EQ(GetErrorStatus(), StatusUnsupportedImage);
    // The length may be left out: with a null pointer the call must still fail in the ordinary
    // way.
    EXPECT_EQ(Qv3GifSaveToMemory(deep, 0, 0, 0, 0, 0, nullptr, nullptr), nullptr);
    GlobalFree(deep);
}

// An animation's frames at the places its source gives, the screen as
// large as they reach; a frame that would reach past 65535 fails the call
// and leaves the target as it was.
TEST(WriteAnimation, FramesWhereTheirSourcePlacesThem) {
    TempFolder folder;
    const std::string path = folder.File("placed.gif");
    struct Placed {
        int width, height, left, top;
    };
    // Goes to the writer as the callback's context. frames and dibs run in parallel, so one index
    // picks both the place and the picture.
    struct Source {
        std::vector<Placed> frames;
        std::vector<HGLOBAL> dibs;
    };
    const auto write = [&](Source &source) {
        for (const Placed &f : source.frames)
            source.dibs.push_back(MakeDib(f.width, f.height, 4, Pattern(f.width, f.height, 1, 16),
                                          Palette(16, f.left)));
        const int32_t written = Qv3GifWriteAnimation(
            path.c_str(), uint32_t(source.frames.size()), 0, nullptr,
            [](void *c, uint32_t index, Qv3GifFrameToWrite *frame) -> int32_t {
                const auto &s = *static_cast<Source *>(c);
                frame->dib = s.dibs[index];
                frame->delay = 4;
                frame->left = s.frames[index].left;
                frame->top = s.frames[index].top;
                return 1;
            },
            &source);
        // The DIBs are freed once the writer has returned, since the callback hands out their
        // handles while it runs.
        for (HGLOBAL dib : source.dibs) GlobalFree(dib);
        return written;
    };
    // The screen must reach 20 + 3 = 23 to the right and 40 + 9 = 49 down. Those come from the
    // second and the third frame, so neither the first frame nor the largest one alone gives the
    // right size.
    Source placed = {{{10, 6, 0, 0}, {3, 2, 20, 1}, {5, 9, 2, 40}, {1, 1, 0, 0}}, {}};
    ASSERT_EQ(write(placed), 1);
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    ASSERT_NE(gif, nullptr);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_EQ(gif->SWidth, 23);
    EXPECT_EQ(gif->SHeight, 49);
    ASSERT_EQ(gif->ImageCount, 4);
    for (int i = 0; i < 4; ++i) {
        const GifImageDesc &desc = gif->SavedImages[i].ImageDesc;
        EXPECT_EQ(desc.Left, placed.frames[i].left) << i;
        EXPECT_EQ(desc.Top, placed.frames[i].top) << i;
        EXPECT_EQ(desc.Width, placed.frames[i].width) << i;
        const int w = placed.frames[i].width, h = placed.frames[i].height;
        EXPECT_EQ(Bytes(gif->SavedImages[i].RasterBits, gif->SavedImages[i].RasterBits + w * h),
                  Pattern(w, h, 1, 16))
            << i;
    }
    DGifCloseFile(gif, &error);
    const Bytes before = ReadBytes(path);
    // The first reaches 65530 + 10 = 65540 across and the second 65534 + 2 = 65536 down, both past
    // 65535, the most a 16-bit field holds; the third starts left of the screen. Each follows a
    // good frame, so the failure comes at the second one.
    for (Placed beyond : {Placed{10, 6, 65530, 0}, Placed{1, 2, 0, 65534}, Placed{1, 1, -1, 0}}) {
        Source past = {{{4, 4, 0, 0}, beyond}, {}};
        EXPECT_EQ(write(past), 0) << beyond.left << "," << beyond.top;
        EXPECT_EQ(ReadBytes(path), before);
    }
    EXPECT_EQ(FolderEntries(folder.path).size(), 1u) << "nothing left beside the target";
}

// What the calls of the host interface leave when they are given what they
// do not take, or succeed: the result, the status and the reason. A failed
// animation leaves its target as it was and nothing beside it.
TEST(HostInterface, StatusAndReasonOfEachCall) {
    TempFolder folder;
    const std::string path = folder.File("anim.gif");
    HGLOBAL good = MakeDib(4, 3, 4, Pattern(4, 3, 1, 16), Palette(16, 0));
    // Makes an 8-bit DIB and then changes the bit count in its header alone, which gives the
    // depths that the writer must turn down.
    const auto withBits = [](int bits) {
        HGLOBAL dib = MakeDib(2, 2, 8, Pattern(2, 2, 0, 4), Palette(4, 0));
        static_cast<BITMAPINFOHEADER *>(GlobalLock(dib))->biBitCount = uint16_t(bits);
        GlobalUnlock(dib);
        return dib;
    };
    HGLOBAL twoBits = withBits(2), deep = withBits(24);
    // Two frames: the first `good`, the second as `second` makes it, or the
    // source fails for it.
    struct Source {
        HGLOBAL good;
        std::function<void(Qv3GifFrameToWrite &)> second;
        bool fails;
    };
    // Writes two frames and returns the writer's result. The source lives on this lambda's stack,
    // which is long enough because the callback runs during the call.
    const auto animation = [&](std::function<void(Qv3GifFrameToWrite &)> second, bool fails) {
        Source source = {good, second, fails};
        return Qv3GifWriteAnimation(
            path.c_str(), 2, 0, nullptr,
            [](void *c, uint32_t index, Qv3GifFrameToWrite *frame) -> int32_t {
                const auto &s = *static_cast<Source *>(c);
                frame->dib = s.good;
                frame->disposal = 2;
                // The first frame is good and has disposal 2, so a case below goes wrong only
                // after one frame was accepted.
                if (index == 0) return 1;
                if (s.fails) return 0;
                s.second(*frame);
                return 1;
            },
            &source);
    };
    // Each of these two helpers returns a function that changes one field of the second frame. The
    // value is captured by copy because that function outlives the helper's call.
    const auto disposal = [](int32_t value) {
        return [value](Qv3GifFrameToWrite &frame) { frame.disposal = value; };
    };
    const auto dib = [](HGLOBAL given) {
        return [given](Qv3GifFrameToWrite &frame) { frame.dib = given; };
    };
    // The order matters, as the cases share one file: the first writes the animation, the failing
    // ones must leave it alone, and the description further down counts its 2 frames.
    const struct Case {
        const char *name;
        std::function<bool()> call; // true: the call succeeded
        bool succeeds;
        int32_t status, reason;
    } cases[] = {
        {"an animation", [&] { return animation(disposal(3), false) == 1; }, true, StatusOk,
         Qv3GifFailureNone},
        {"the source fails", [&] { return animation(disposal(1), true) == 1; }, false,
         StatusCancelled, Qv3GifFailureCancelled},
        {"a DIB of 2 bits", [&] { return animation(dib(twoBits), false) == 1; }, false,
         StatusFailed, Qv3GifFailureNone},
        {"a DIB of 24 bits", [&] { return animation(dib(deep), false) == 1; }, false,
         StatusUnsupportedImage, Qv3GifFailureNone},
        {"no DIB", [&] { return animation(dib(nullptr), false) == 1; }, false, StatusFailed,
         Qv3GifFailureNone},
        {"disposal -1", [&] { return animation(disposal(-1), false) == 1; }, false, StatusFailed,
         Qv3GifFailureBadCall},
        {"disposal 4", [&] { return animation(disposal(4), false) == 1; }, false, StatusFailed,
         Qv3GifFailureBadCall},
        {"disposal 9", [&] { return animation(disposal(9), false) == 1; }, false, StatusFailed,
         Qv3GifFailureBadCall},
        {"a place past the screen's",
         [&] { return animation([](Qv3GifFrameToWrite &f) { f.left = 65533; }, false) == 1; },
         false, StatusFailed, Qv3GifFailureBadCall},
        {"no source",
         [&] { return Qv3GifWriteAnimation(path.c_str(), 1, 0, nullptr, nullptr, nullptr) == 1; },
         false, StatusFailed, Qv3GifFailureBadCall},
        {"no frame run open",
         [&] {
             // The call must give no frame and leave ended at Qv3GifFrameGiven; anything else
             // makes this lambda return true, which the case does not expect.
             int32_t ended = -1;
             const bool given = Qv3GifNextFrame(1, nullptr, nullptr, &ended) != nullptr;
             return given || ended != Qv3GifFrameGiven;
         },
         false, StatusFailed, Qv3GifFailureBadCall},
        {"a whole description",
         [&] {
             uint64_t frames = 0;
             return Qv3GifDescribeFile(path.c_str(), nullptr, &frames) == Qv3GifWalkComplete &&
                    frames == 2;
         },
         true, StatusOk, Qv3GifFailureNone},
        {"info without a record", [&] { return _QV3GifFileInfo(path.c_str(), 0, nullptr) == 1; },
         false, StatusFailed, Qv3GifFailureBadCall},
        {"info without a path",
         [&] {
             ImageInfo info = {};
             return _QV3GifFileInfo(nullptr, 0, &info) == 1;
         },
         false, StatusFailed, Qv3GifFailureBadCall},
        {"load without a path", [] { return _QV3GifFileLoad(nullptr, 0, 1, 0, 0, 0) != nullptr; },
         false, StatusFailed, Qv3GifFailureBadCall},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // There is no file yet when the first case runs. The bytes are compared just for the
        // failing cases, which come after it.
        const Bytes before = ReadBytes(path);
        // No case expects this status, so a call that fails to set its own would be noticed.
        SetErrorStatus(StatusNoProgressWindow); // what an earlier call may have left
        EXPECT_EQ(c.call(), c.succeeds);
        EXPECT_EQ(GetErrorStatus(), c.status);
        EXPECT_EQ(Qv3GifLastFailure(nullptr), c.reason);
        if (!c.succeeds) {
            EXPECT_EQ(ReadBytes(path), before);
        }
        EXPECT_EQ(FolderEntries(folder.path).size(), 1u) << "nothing beside the target";
    }
    // The disposal given is the one written.
    std::vector<uint8_t> disposals;
    Qv3GifFileDescriber describer = {};
    describer.context = &disposals;
    // Collects the disposals in the order in which the frames are described.
    describer.frame = [](void *c, const Qv3GifFrameDescription *frame) {
        static_cast<std::vector<uint8_t> *>(c)->push_back(frame->disposal);
    };
    EXPECT_EQ(Qv3GifDescribeFile(path.c_str(), &describer, nullptr), Qv3GifWalkComplete);
    // The 2 is what the callback sets for the first frame and the 3 comes from the first case. The
    // failed cases with -1, 4 and 9 left nothing in the file.
    EXPECT_EQ(disposals, (std::vector<uint8_t>{2, 3}));
    for (HGLOBAL block : {good, twoBits, deep}) GlobalFree(block);
    // Compared with 0 and not with an earlier count, so a block left over from a test that ran
    // before in the same process fails here too.
    EXPECT_EQ(CountGlobalBlocks(), 0);
}

TEST(Append, ToNothingGivesASingleImage) {
    TempFolder folder;
    PrivateTmpdir tmp;
    HGLOBAL dib = MakeDib(5, 3, 4, Pattern(5, 3, 2, 16), Palette(16, 1));
    const std::string direct = folder.File("direct.gif");
    // The reference comes from the writer itself in single mode. Equal bytes below show that an
    // append with no frame to carry over amounts to the same thing.
    GifSaveParams params = {direct.c_str(), dib, 0, 1, 255, 255, 255, WriteSingle, 0, "note", 0, 1};
    ASSERT_EQ(WriteGifImage(ModuleWriteContext(), params), 1);
    const std::string missing = folder.File("missing.gif"), text = folder.File("text.gif"),
                      empty = folder.File("empty.gif");
    WriteBytes(text, {'n', 'o', 't', ' ', 'a', ' ', 'g', 'i', 'f'});
    // A GIF with header, screen and trailer but no image: it can be read, yet there is no frame to
    // keep.
    WriteBytes(empty, GifBuilder().Header().Screen(1, 1, 0).Trailer().bytes);
    for (const std::string &target : {missing, text, empty}) {
        EXPECT_EQ(Save(target, dib, 1, "note"), 1) << target;
        EXPECT_EQ(GetErrorStatus(), StatusOk);
        EXPECT_EQ(ReadBytes(target), ReadBytes(direct)) << target;
        EXPECT_TRUE(tmp.Empty());
    }
    GlobalFree(dib);
}

TEST(Append, CarriesEveryFrameAndKeepsOnlyTheLastComment) {
    TempFolder folder;
    PrivateTmpdir tmp;
    const std::string path = MakeAnimation(folder);
    Frames three = ReadWithGiflib(path);
    ASSERT_EQ(three.count, 3);
    // The looping extension stands once in the file, however many appends went into it.
    EXPECT_EQ(three.loops, 1);
    EXPECT_EQ(three.comments, 1);
    // At 40 by 11 this is larger than the frames before it, of which the widest is 8 by 4, so the
    // screen has to grow.
    HGLOBAL big = MakeDib(40, 11, 1, Pattern(40, 11, 0, 2), Palette(2, 9));
    ASSERT_EQ(Save(path, big, 1, "first"), 1);
    ASSERT_EQ(Save(path, big, 1, "second"), 1);
    Frames five = ReadWithGiflib(path);
    ASSERT_EQ(five.count, 5);
    // Carried frames are compared by their decoded pixels, which must be the same as before the
    // two appends.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(five.pixels[i], three.pixels[i]) << "frame " << i;
    EXPECT_EQ(five.pixels[3], Pattern(40, 11, 0, 2));
    EXPECT_EQ(five.screenWidth, 40);
    EXPECT_EQ(five.screenHeight, 11);
    EXPECT_EQ(five.comments, 1);
    // The comment is stored with its terminating zero, so the text expected is 7 bytes long.
    EXPECT_EQ(five.lastComment, std::string("second") + '\0');
    EXPECT_EQ(five.loops, 1);
    EXPECT_TRUE(tmp.Empty());
    GlobalFree(big);
}

TEST(Append, ToOneImage) {
    TempFolder folder;
    PrivateTmpdir tmp;
    const std::string path = folder.File("one.gif");
    HGLOBAL first = MakeDib(4, 4, 8, Pattern(4, 4, 1, 50), Palette(50, 0));
    // A single image carries its own comment and no delay. The append must drop the first and
    // supply the second.
    ASSERT_EQ(Save(path, first, 0, "gone"), 1);
    HGLOBAL second = MakeDib(2, 2, 8, Pattern(2, 2, 3, 50), Palette(50, 5));
    ASSERT_EQ(Save(path, second, 1, "kept", 1, 33), 1);
    Frames two = ReadWithGiflib(path);
    ASSERT_EQ(two.count, 2);
    EXPECT_EQ(two.pixels[0], Pattern(4, 4, 1, 50));
    EXPECT_EQ(two.screenWidth, 4);
    EXPECT_EQ(two.lastComment, std::string("kept") + '\0');
    const Bytes file = ReadBytes(path);
    // Byte 10 holds the screen's flags, after 6 bytes of header and 2 each for width and height.
    // Its top bit announces a global colour table.
    EXPECT_EQ(file[10] & 0x80, 0) << "animations carry local tables only";
    // Without a global table the first block starts right after the 13 bytes of header and screen.
    // 0x21 opens an extension and 0xFF makes it an application extension.
    EXPECT_EQ(file[13], 0x21);
    EXPECT_EQ(file[14], 0xFF) << "the looping extension comes first";
    // The looping extension takes 19 bytes, so the first frame's graphic control extension starts
    // at 13 + 19 = 32. The delay lies at its bytes 4 and 5, low byte first.
    EXPECT_EQ(file[32 + 4] | file[32 + 5] << 8, 33) << "the carried frame gets the call's delay";
    GlobalFree(first);
    GlobalFree(second);
}

TEST(Append, NoFailureDamagesTheTarget) {
    TempFolder folder;
    PrivateTmpdir tmp;
    const std::string path = MakeAnimation(folder);
    const Bytes old = ReadBytes(path);
    HGLOBAL dib = MakeDib(9, 7, 8, Pattern(9, 7, 4, 100), Palette(100, 2));
    int32_t before = CountGlobalBlocks();
    // Besides the target and the blocks, this looks at two folders: the target's own, where a
    // half-built file could remain, and the temporary one.
    auto check = [&](const std::string &what, int32_t status) {
        EXPECT_EQ(GetErrorStatus(), status) << what;
        EXPECT_EQ(ReadBytes(path), old) << what;
        EXPECT_TRUE(tmp.Empty()) << what;
        EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"anim.gif"}) << what;
        EXPECT_EQ(CountGlobalBlocks(), before) << what;
    };
    // Fails the first write, then the second, and so on until an append gets through, with 2000 as
    // the stop for a failure that does not go away.
    for (int writes = 0;; ++writes) {
        auto failingWrites = WritesFailingAfter(writes);
        const int32_t result = Save(path, dib, 1);
        failingWrites.End();
        if (result == 1) break;
        check("write " + std::to_string(writes), StatusFailed);
        ASSERT_LT(writes, 2000);
    }
    // The result of the append that got through is kept as the model for the later ones.
    const Bytes done = ReadBytes(path);
    // Back to three frames, or the next append would carry four and could not match the model.
    WriteBytes(path, old);
    // The same search over allocations. How many an append needs is not fixed here: the first
    // round that succeeds ends the loop.
    for (int allocations = 0;; ++allocations) {
        auto failingAllocations = AllocationsFailingAfter(allocations);
        const int32_t result = Save(path, dib, 1);
        failingAllocations.End();
        if (result == 1) break;
        check("allocation " + std::to_string(allocations), StatusFailed);
        ASSERT_LT(allocations, 2000);
    }
    EXPECT_EQ(ReadBytes(path), done) << "the same result whatever failed before";
    WriteBytes(path, old);
    // Reports come from the loader (decoding each carried frame) and the
    // writer; a cancel at any of them fails the call.
    Recorder all;
    // A first run without a cancel counts the reports of a whole append; the loop below then
    // cancels at each of them in turn.
    Qv3ProgressHooks hooks = HooksFor(all);
    auto hooked = HooksInstalled(&hooks);
    ASSERT_EQ(Save(path, dib, 1, nullptr, 0), 1);
    hooked.End();
    const size_t reports = all.reports.size();
    ASSERT_GT(reports, 10u);
    for (size_t cancelAt = 1; cancelAt <= reports; ++cancelAt) {
        // The counting run replaced the file, so the first round needs the old one back. Doing it
        // in each round also keeps a save that wrongly succeeds from spoiling the next.
        WriteBytes(path, old);
        Recorder recorder;
        recorder.cancelAt = int(cancelAt);
        // Filled again in each round, because the recorder it points to lives for one round only.
        hooks = HooksFor(recorder);
        auto hooked = HooksInstalled(&hooks);
        EXPECT_EQ(Save(path, dib, 1, nullptr, 0), 0);
        hooked.End();
        check("cancel at report " + std::to_string(cancelAt), StatusCancelled);
        // One close for the whole call, whether the cancel falls in the loading or in the writing.
        EXPECT_EQ(recorder.closes, 1);
    }
    // A DIB the writer cannot take.
    HGLOBAL twoBits = MakeDib(4, 4, 8, Pattern(4, 4, 0, 4), Palette(4, 0));
    static_cast<BITMAPINFOHEADER *>(GlobalLock(twoBits))->biBitCount = 2;
    GlobalUnlock(twoBits);
    EXPECT_EQ(Save(path, twoBits, 1), 0);
    // Freed first, since the check compares block counts.
    GlobalFree(twoBits);
    check("a 2-bit DIB", StatusFailed);
    // The animation is built beside the target: the temporary directory is
    // not needed, and a missing one changes nothing.
    setenv("TMPDIR", folder.File("no-such-dir").c_str(), 1);
    EXPECT_EQ(Save(path, dib, 1), 1);
    // Back to the folder of tmp, which the check below looks into. The value from before the test
    // is restored by tmp's destructor.
    setenv("TMPDIR", tmp.folder.path.c_str(), 1);
    EXPECT_EQ(ReadBytes(path), done);
    EXPECT_TRUE(tmp.Empty());
    EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"anim.gif"});
    GlobalFree(dib);
}

TEST(Append, NeverLosesAFrameOfADamagedTarget) {
    TempFolder folder;
    PrivateTmpdir tmp;
    HGLOBAL dib = MakeDib(3, 3, 8, Pattern(3, 3, 0, 9), Palette(9, 0));
    // Frame 1's image data has minimum code size 1: the walk counts it, the
    // loader cannot decode it.
    GifBuilder damaged;
    damaged.Header().Screen(4, 4, 0xF7).Image(4, 4, 0, Pattern(4, 4, 0, 9), 8);
    // The frame that cannot be decoded stands between two that can. Leaving it out would give a
    // file that looks whole but lacks a frame, so the append must fail instead.
    damaged.Descriptor(4, 4, 0)
        .ImageData(1, {0x55, 0x55})
        .Image(4, 4, 0, Pattern(4, 4, 1, 9), 8)
        .Trailer();
    // A file cut short after its first frame: frames that cannot be counted.
    GifBuilder cut;
    cut.Header()
        .Screen(4, 4, 0xF7)
        .Image(4, 4, 0, Pattern(4, 4, 0, 9), 8)
        .Image(4, 4, 0, Pattern(4, 4, 2, 9), 8);
    // There is no trailer, so taking 3 bytes off the end breaks the file inside its second image.
    cut.bytes.resize(cut.bytes.size() - 3);
    for (const Bytes &target : {damaged.bytes, cut.bytes}) {
        const std::string path = folder.File("t.gif");
        WriteBytes(path, target);
        EXPECT_EQ(Save(path, dib, 1), 0);
        EXPECT_EQ(GetErrorStatus(), StatusFailed);
        // A refused append leaves the damaged file exactly as it was, byte for byte.
        EXPECT_EQ(ReadBytes(path), target);
        EXPECT_TRUE(tmp.Empty());
    }
    GlobalFree(dib);
}

TEST(Append, QuietCallsKeepTheLoaderQuietToo) {
    TempFolder folder;
    PrivateTmpdir tmp;
    const std::string path = MakeAnimation(folder);
    HGLOBAL dib = MakeDib(9, 7, 8, Pattern(9, 7, 4, 100), Palette(100, 2));
    Recorder recorder;
    Qv3ProgressHooks hooks = HooksFor(recorder);
    auto hooked = HooksInstalled(&hooks);
    // The target has three frames to carry over, so the loader works during this call as well as
    // the writer.
    ASSERT_EQ(Save(path, dib, 1, nullptr, 1), 1);
    hooked.End();
    // Quiet means that no window is opened. Reports still arrive, each marked as quiet.
    EXPECT_EQ(recorder.opens, 0);
    // Without at least one report the loop below would pass and show nothing.
    ASSERT_FALSE(recorder.reports.empty());
    for (auto [step, quiet] : recorder.reports) EXPECT_EQ(quiet, 1) << step;
    GlobalFree(dib);
}
