// The load export: validity check, progress window, cancel, status, and
// every way out holding nothing.
#include "dib_view.h"
#include "qv3gif.h"
#include "qv3gif_host.h"
#include "read.h"
#include "test_files.h"
#include "test_guards.h"

#include <gtest/gtest.h>

namespace {

// Records what the export does with its progress window and scripts the answers it gets. An
// openResult of 0 refuses the window. The hooks reach it through a raw pointer, so it must stay in
// place while they are installed.
struct Window {
    int opens = 0, closes = 0;
    int32_t openResult = 1;
    int cancelAt = 0; // report number (from 1) that cancels, 0 never
    std::vector<std::tuple<uint32_t, uint32_t, int32_t>> reports;
    std::vector<int32_t> openArgs;
};

// The lambdas capture nothing, as plain function pointers require, so each finds its Window
// through the context argument. The returned struct holds the address of w, which therefore has to
// outlive it.
Qv3ProgressHooks HooksFor(Window &w) {
    return {&w,
            [](void *c, int32_t a, int32_t b, int32_t d) -> int32_t {
                auto &w = *static_cast<Window *>(c);
                ++w.opens;
                w.openArgs = {a, b, d};
                return w.openResult;
            },
            [](void *c, uint32_t step, uint32_t total, int32_t quiet) -> int32_t {
                auto &w = *static_cast<Window *>(c);
                w.reports.emplace_back(step, total, quiet);
                // The report is stored before the test, so cancelAt counts from 1: with cancelAt
                // 2, the first report gives size 1 and returns 1 (go on), the second gives size 2
                // and returns 0 (cancel).
                return w.cancelAt == 0 || int(w.reports.size()) != w.cancelAt;
            },
            [](void *c) { ++static_cast<Window *>(c)->closes; }};
}

// A two-frame GIF in its own temporary folder. The folder must be declared before path, because
// members are initialized in that order and path is made from it.
struct Fixture {
    TempFolder folder;
    std::string path = folder.File("t.gif");
    Fixture() {
        // Frame 0: 4 x 3, one pixel per code, so rows complete after the
        // 4th, 8th and 12th pixel. Frame 1: 2 x 2.
        GifBuilder gif;
        gif.Header().Screen(4, 3, 0xF7);
        Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        CodePacker packer;
        // With 8-bit pixels, code 256 clears the decoder's table and 257 ends the data. The twelve
        // literals add at most eleven table entries, 258 to 268, so codes never outgrow 9 bits and
        // can all be packed at that width.
        packer.Put(256, 9);
        for (uint8_t p : pixels) packer.Put(p, 9);
        packer.Put(257, 9);
        gif.Descriptor(4, 3, 0).ImageData(8, packer.Finish());
        gif.Image(2, 2, 0x40, {1, 1, 2, 2}, 2).Trailer();
        WriteBytes(path, gif.bytes);
    }
};

} // namespace

TEST(LoadExport, ProgressReportsBracketedByTheWindow) {
    Fixture f;
    Window w;
    Qv3ProgressHooks hooks = HooksFor(w);
    auto hooked = HooksInstalled(&hooks);
    // Quiet is 0, so the window is asked for. The three distinct values 7, 8 and 9 show that the
    // open hook gets them unchanged and in order.
    HGLOBAL dib = _QV3GifFileLoad(f.path.c_str(), 0, 0, 7, 8, 9);
    hooked.End();
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(GetErrorStatus(), StatusOk);
    EXPECT_EQ(w.opens, 1);
    EXPECT_EQ(w.closes, 1);
    EXPECT_EQ(w.openArgs, (std::vector<int32_t>{7, 8, 9}));
    // No report before the first row; one before the code after each row;
    // none for the row completed just before the end code.
    using R = std::tuple<uint32_t, uint32_t, int32_t>;
    // Step 2 of 3 comes once pixel 4 has finished row 1, and step 3 once pixel 8 has finished row
    // 2. The last value is the quiet argument, 0 here.
    EXPECT_EQ(w.reports, (std::vector<R>{{2, 3, 0}, {3, 3, 0}}));
    DibView view = ViewDib(dib);
    EXPECT_EQ(view.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // GlobalUnlock returns 0 only when the lock count falls to zero. A lock left by the loader
    // would make this pair go from 2 back to 1 and return nonzero.
    EXPECT_EQ(GlobalLock(dib) != nullptr && GlobalUnlock(dib) == 0, true) << "handed over unlocked";
    GlobalFree(dib);
}

TEST(LoadExport, QuietOpensNothingAndPassesTheFlag) {
    Fixture f;
    Window w;
    Qv3ProgressHooks hooks = HooksFor(w);
    auto hooked = HooksInstalled(&hooks);
    // Quiet is 5 rather than 1 so that the reports can show the value itself is passed on, not
    // just a yes or no. Reports still come without a window.
    HGLOBAL dib = _QV3GifFileLoad(f.path.c_str(), 0, 5, 0, 0, 0);
    hooked.End();
    ASSERT_NE(dib, nullptr);
    GlobalFree(dib);
    EXPECT_EQ(w.opens, 0);
    EXPECT_EQ(w.closes, 0);
    // An ASSERT, because the next line indexes the first report.
    ASSERT_EQ(w.reports.size(), 2u);
    EXPECT_EQ(std::get<2>(w.reports[0]), 5);
}

TEST(LoadExport, CancelAtEachReport) {
    Fixture f;
    // Frame 0 makes two reports, so 1 and 2 cover each point where this load can be cancelled.
    for (int cancelAt = 1; cancelAt <= 2; ++cancelAt) {
        Window w;
        w.cancelAt = cancelAt;
        Qv3ProgressHooks hooks = HooksFor(w);
        auto hooked = HooksInstalled(&hooks);
        int32_t before = CountGlobalBlocks();
        HGLOBAL dib = _QV3GifFileLoad(f.path.c_str(), 0, 0, 0, 0, 0);
        hooked.End();
        EXPECT_EQ(dib, nullptr);
        EXPECT_EQ(GetErrorStatus(), StatusCancelled);
        EXPECT_EQ(CountGlobalBlocks(), before);
        EXPECT_EQ(w.reports.size(), size_t(cancelAt)) << "stops at once";
        // A cancelled load still has to close the window it opened.
        EXPECT_EQ(w.closes, 1);
    }
}

TEST(LoadExport, FailuresAndTheirStatus) {
    Fixture f;
    Bytes whole = ReadBytes(f.path);
    std::string noTrailer = f.folder.File("cut.gif");
    WriteBytes(noTrailer, Bytes(whole.begin(), whole.end() - 1));
    // The count in opens tells how far a load gets: the file check runs before the window, so a
    // broken or missing file gives 0, while a bad frame number is found only after the window was
    // asked for and gives 1.
    struct Case {
        const char *name;
        std::string path;
        int32_t frame;
        int32_t openResult;
        int opens;
        int32_t status;
    } cases[] = {
        {"frame past the last", f.path, 2, 1, 1, StatusFailed},
        {"frame -1", f.path, -1, 1, 1, StatusFailed},
        {"window refused", f.path, 0, 0, 1, StatusNoProgressWindow},
        {"no trailer: check fails, no window", noTrailer, 0, 1, 0, StatusFailed},
        {"no trailer, complete frame", noTrailer, 1, 1, 0, StatusFailed},
        {"missing file", f.folder.File("none.gif"), 0, 1, 0, StatusFailed},
    };
    for (const Case &c : cases) {
        Window w;
        w.openResult = c.openResult;
        Qv3ProgressHooks hooks = HooksFor(w);
        auto hooked = HooksInstalled(&hooks);
        int32_t before = CountGlobalBlocks();
        HGLOBAL dib = _QV3GifFileLoad(c.path.c_str(), c.frame, 0, 0, 0, 0);
        hooked.End();
        EXPECT_EQ(dib, nullptr) << c.name;
        EXPECT_EQ(GetErrorStatus(), c.status) << c.name;
        EXPECT_EQ(w.opens, c.opens) << c.name;
        // A refused window must not be closed; one that opened is closed once, even though the
        // load then fails.
        EXPECT_EQ(w.closes, c.openResult ? c.opens : 0) << c.name;
        EXPECT_EQ(CountGlobalBlocks(), before) << c.name;
    }
}

// Each way a load fails, with the reason the host interface gives for it
// after the load export and after the frame run; a call that succeeds
// leaves none.
TEST(LoadExport, TheReasonOfAFailure) {
    Fixture f;
    const Bytes whole = ReadBytes(f.path);
    // Writes the bytes and returns the path, so a row of the table below can create its own file.
    const auto file = [&](const char *name, const Bytes &bytes) {
        const std::string path = f.folder.File(name);
        WriteBytes(path, bytes);
        return path;
    };
    // Frame 1's data cut inside its sub-blocks; the trailer byte gone.
    const std::string cut = file("cut.gif", Bytes(whole.begin(), whole.end() - 4));
    const std::string noTrailer = file("notrailer.gif", Bytes(whole.begin(), whole.end() - 1));
    // A minimum code size past 9 cannot be decoded; of a frame with a side
    // of 0 that is told as its having no pixels.
    GifBuilder damaged;
    damaged.Header().Screen(4, 1, 0xF7).Descriptor(4, 1, 0).ImageData(12, {0x01, 0x02}).Trailer();
    GifBuilder flat;
    // The first frame is sound, so the damage sits at index 1 and the reported frame number can be
    // told from a default of 0.
    flat.Header().Screen(4, 1, 0xF7).Image(4, 1, 0, {1, 2, 3, 4}, 8);
    flat.Descriptor(0, 1, 0).ImageData(12, {0x01, 0x02}).Trailer();
    // The detail is the frame the failure concerns, not always the one asked for: the file cut
    // short is loaded at frame 0, yet the detail is 1, where its data breaks off.
    const struct Case {
        const char *name;
        std::string path;
        int32_t frame;
        int32_t reason;
        uint64_t detail;
    } cases[] = {
        {"missing", f.folder.File("none.gif"), 0, Qv3GifFailureCannotOpen, 0},
        {"not a GIF", file("text.gif", {'h', 'e', 'l', 'l', 'o', '\n'}), 0, Qv3GifFailureNotGif, 0},
        {"cut short in frame 1", cut, 0, Qv3GifFailureCutShort, 1},
        {"no trailer", noTrailer, 0, Qv3GifFailureNoTrailer, 0},
        {"past the last frame", f.path, 2, Qv3GifFailureNoSuchFrame, 2},
        {"damaged data", file("damaged.gif", damaged.bytes), 0, Qv3GifFailureDamaged, 0},
        {"a frame without rows", file("flat.gif", flat.bytes), 1, Qv3GifFailureNoPixels, 1},
        {"a good frame", f.path, 1, Qv3GifFailureNone, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HGLOBAL dib = _QV3GifFileLoad(c.path.c_str(), c.frame, 1, 0, 0, 0);
        EXPECT_EQ(dib == nullptr, c.reason != Qv3GifFailureNone);
        if (dib != nullptr) GlobalFree(dib);
        Qv3GifFailureDetail detail = {};
        EXPECT_EQ(Qv3GifLastFailure(&detail), c.reason);
        EXPECT_EQ(detail.frame, c.detail);
        // The frame run meets the same frame's damage as the load does.
        if (c.reason == Qv3GifFailureDamaged || c.reason == Qv3GifFailureNoPixels) {
            // Opening succeeds even for these files; the damage shows only when the run reaches
            // the frame.
            ASSERT_EQ(Qv3GifOpenFrames(c.path.c_str()), 1);
            // Steps through the run up to and including the bad frame, so the last call is the
            // failing one. For the frame without rows, the first call passes frame 0 and the
            // second fails at frame 1.
            for (int32_t i = 0, ended = 0; i <= c.frame; ++i) {
                dib = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
                if (dib != nullptr) GlobalFree(dib);
            }
            EXPECT_EQ(Qv3GifLastFailure(&detail), c.reason);
            EXPECT_EQ(detail.frame, c.detail);
            Qv3GifCloseFrames();
        }
    }
}

TEST(LoadExport, EveryAllocationFailingInTurn) {
    Fixture f;
    int32_t before = CountGlobalBlocks();
    // Lets one more allocation succeed on each pass until the load comes through. The number of
    // successes at that point is the number of allocations a load needs, and every earlier pass
    // has failed at a different one.
    for (int successes = 0;; ++successes) {
        auto failingAllocations = AllocationsFailingAfter(successes);
        HGLOBAL dib = _QV3GifFileLoad(f.path.c_str(), 1, 1, 0, 0, 0);
        failingAllocations.End();
        if (dib != nullptr) {
            // info: file; loader: 6 tables (it decodes from the file that
            // the info walk read), DIB, row buffer.
            EXPECT_EQ(successes, 9);
            GlobalFree(dib);
            break;
        }
        EXPECT_EQ(GetErrorStatus(), StatusFailed);
        EXPECT_EQ(CountGlobalBlocks(), before) << successes;
        // Ends the loop if the load keeps failing for some reason other than the allocations.
        ASSERT_LT(successes, 50);
    }
}

TEST(LoadExport, TruncationSweepOverCorpusFiles) {
    const char *names[] = {"/wuffs/test/data/hippopotamus.interlaced.gif",
                           "/wuffs/test/data/animated-red-blue.gif",
                           "/giflib/doc/whatsinagif/comment_ext.gif"};
    TempFolder folder;
    std::string cut = folder.File("cut.gif");
    for (const char *name : names) {
        const std::string path = std::string(QV3_CORPUS_DIR) + name;
        if (!FileExists(path)) continue;
        Bytes whole = ReadBytes(path);
        ImageInfo info = {};
        ASSERT_EQ(_QV3GifFileInfo(path.c_str(), 0, &info), 1) << path;
        for (size_t length = 0; length < whole.size(); ++length) {
            WriteBytes(cut, Bytes(whole.begin(), whole.begin() + length));
            int32_t before = CountGlobalBlocks();
            for (int frame = 0; frame <= info.frameTotal; ++frame) {
                HGLOBAL dib = _QV3GifFileLoad(cut.c_str(), frame, 1, 0, 0, 0);
                ASSERT_EQ(dib, nullptr) << name << " cut at " << length << ": no trailer";
                ASSERT_EQ(GetErrorStatus(), StatusFailed);
                // The loader itself, without the check, on the same bytes.
                HGLOBAL direct = LoadGifFrame(ModuleReadContext(), cut.c_str(), frame, 1);
                if (direct != nullptr) GlobalFree(direct);
            }
            ASSERT_EQ(CountGlobalBlocks(), before) << name << " cut at " << length;
        }
    }
}

// A frame whose data ends early: the rows decoded before the end, the
// pixels already in place of the row it ends in, and zeros in the rest of
// that row, in the rows never reached and in every row's padding. Where the
// file ends between sub-blocks the frame is given (its last rows missing);
// where it ends inside one, the decode fails, and the frame is salvaged.
TEST(FrameRun, AFrameEndingEarlyHoldsWhatWasDecodedAndZerosElsewhere) {
    TempFolder folder;
    const std::string path = folder.File("cut.gif");
    constexpr int kWidth = 10, kHeight = 6, kStride = 12;
    CodePacker packer;
    packer.Put(256, 9);
    for (int pixel = 1; pixel <= 40; ++pixel) packer.Put(uint32_t(pixel), 9);
    packer.Put(257, 9);
    GifBuilder gif;
    gif.Header().Screen(kWidth, kHeight, 0xF7).Descriptor(kWidth, kHeight, 0);
    gif.ImageData(8, packer.Finish(), 5);
    // Five sub-blocks of 5 bytes hold 22 whole codes: the clear code and
    // pixels 1 to 21.
    const size_t fiveSubBlocks = 6 + 7 + 768 + 10 + 1 + 5 * 6;
    for (const auto &[extra, end] : {std::pair{size_t{0}, int32_t{Qv3GifFrameGiven}},
                                     std::pair{size_t{3}, int32_t{Qv3GifFrameSalvaged}}}) {
        SCOPED_TRACE(extra);
        WriteBytes(path, Bytes(gif.bytes.begin(), gif.bytes.begin() + long(fiveSubBlocks + extra)));
        ASSERT_EQ(Qv3GifOpenFrames(path.c_str()), 1);
        int32_t ended = -1;
        HGLOBAL dib = Qv3GifNextFrame(
            1, [](void *, const Qv3GifFrameShape *) -> int32_t { return Qv3GifFrameSalvage; },
            nullptr, &ended);
        Qv3GifCloseFrames();
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(ended, end);
        const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
        ASSERT_EQ(reinterpret_cast<const BITMAPINFOHEADER *>(bytes)->biBitCount, 8);
        const uint8_t *pixels = bytes + 40 + 4 * 256;
        for (int row = 0; row < kHeight; ++row) {
            const uint8_t *line = pixels + (kHeight - 1 - row) * kStride;
            for (int column = 0; column < kStride; ++column) {
                const int index = row * kWidth + column + 1;
                const int expected = column < kWidth && index <= 21 ? index : 0;
                EXPECT_EQ(line[column], expected) << "row " << row << ", column " << column;
            }
        }
        GlobalUnlock(dib);
        GlobalFree(dib);
    }
}
