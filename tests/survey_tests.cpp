// The information walk and the byte reader beneath it.
#include "qv3gif.h"
#include "read.h"
#include "read_context.h"
#include "read_only_page.h"
#include "test_files.h"
#include "test_guards.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// What one call gave back. The status is read right after the call, before anything else can set
// it again.
struct InfoRun {
    int32_t result;
    int32_t status;
    ImageInfo info;
};

// Fills an ImageInfo before a call, so that a field still holding this byte throughout counts as
// not written.
constexpr uint8_t kUntouched = 0xAB;

// Surveys `file` through the exported call, from a temporary file that is gone when this returns.
// The block count is compared with the one taken just before the call, so blocks that were already
// held do not matter.
InfoRun RunInfo(const Bytes &file, int32_t frame) {
    TempFolder folder;
    std::string path = folder.File("t.gif");
    WriteBytes(path, file);
    InfoRun run;
    std::memset(&run.info, kUntouched, sizeof run.info);
    int32_t blocks = CountGlobalBlocks();
    run.result = _QV3GifFileInfo(path.c_str(), frame, &run.info);
    run.status = GetErrorStatus();
    EXPECT_EQ(CountGlobalBlocks(), blocks) << "the walk holds nothing afterwards";
    return run;
}

// One frame of width x height; its data is a single clear + end code.
GifBuilder &Frame(GifBuilder &gif, uint16_t width, uint16_t height, uint8_t packed = 0,
                  const Bytes &colors = {}) {
    // The two data bytes are 3-bit codes, lowest bits first: clear is 4 and end is 5, and 4 + (5
    // << 3) = 0x2C. The frame thus holds no pixel at all, whatever size it declares, and the
    // survey must still accept it.
    gif.Descriptor(width, height, packed, 0, 0, colors);
    return gif.ImageData(2, {0x2C, 0x00});
}

// True only if every byte still has the fill value. It looks at raw bytes, so one call can cover
// several neighbouring fields.
bool Untouched(const void *field, size_t bytes) {
    const auto *p = static_cast<const uint8_t *>(field);
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != kUntouched) return false;
    return true;
}

} // namespace

TEST(Survey, DescribesTheChosenFrame) {
    // Rows are padded to 4 bytes: 100 pixels of 3 bits are 300 bits, so 38 bytes, so 40; 9 pixels
    // of 4 bits are 36 bits, so 5 bytes, so 8. The depth is the largest met up to the chosen
    // frame: a 256-entry table in frame 0 gives frame 1 a depth of 8, but one in frame 1 leaves
    // frame 0 at 1.
    struct Case {
        const char *name;
        uint8_t screenPacked;
        std::vector<uint8_t> localPacked; // per frame
        uint16_t width;
        int32_t frame;
        int16_t bits;
        int32_t rowBytes;
    } cases[] = {
        {"two-entry global table", 0x80, {0x00}, 10, 0, 1, 4},
        {"no global table, resolution 3", 0x22, {0x00}, 100, 0, 3, 40},
        {"local table of 16 entries", 0x00, {0x83}, 9, 0, 4, 8},
        {"earlier 256-entry local table raises later depth", 0x80, {0x87, 0x00}, 8, 1, 8, 8},
        {"first frame before the larger table", 0x80, {0x00, 0x87}, 8, 0, 1, 4},
        {"later frame with the larger table", 0x80, {0x00, 0x87}, 8, 1, 8, 8},
        {"negative index is frame 0", 0x80, {0x00, 0x87}, 8, -5, 1, 4},
    };
    for (const Case &c : cases) {
        GifBuilder gif;
        gif.Header().Screen(200, 200, c.screenPacked);
        for (uint8_t packed : c.localPacked) Frame(gif, c.width, 5, packed);
        gif.Trailer();
        InfoRun run = RunInfo(gif.bytes, c.frame);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.status, StatusOk);
        EXPECT_EQ(run.info.bitsPerPixel, c.bits);
        EXPECT_EQ(run.info.width, c.width);
        EXPECT_EQ(run.info.height, 5);
        EXPECT_EQ(run.info.rowBytes, c.rowBytes);
        EXPECT_EQ(run.info.imageBytes, 5u * c.rowBytes);
        EXPECT_EQ(run.info.formatCode, 7);
        EXPECT_EQ(run.info.interlaced, 0);
        // The total counts the frames after the chosen one too, so the walk goes on to the trailer
        // even when frame 0 is asked for.
        EXPECT_EQ(run.info.frameTotal, c.localPacked.size());
        // The reserved fields must keep the caller's bytes; clearing the whole structure first
        // would fail here.
        EXPECT_TRUE(Untouched(run.info.reserved1, 10));
        EXPECT_TRUE(Untouched(run.info.reserved2, 2));
    }
}

TEST(Survey, SumsHeightsWhicheverFrameIsChosen) {
    GifBuilder gif;
    gif.Header("GIF87a").Screen(10, 60, 0x80);
    Frame(gif, 4, 10);
    Frame(gif, 4, 20, 0x40);
    Frame(gif, 4, 30);
    gif.Trailer();
    // Both -1 and 0 mean the first frame; 3 and 4 lie past the last one.
    for (int32_t frame : {-1, 0, 1, 2, 3, 4}) {
        TempFolder folder;
        std::string path = folder.File("t.gif");
        WriteBytes(path, gif.bytes);
        ImageInfo info;
        std::memset(&info, kUntouched, sizeof info);
        // The inner function is called here because it returns the sum of the heights, 10 + 20 +
        // 30 = 60, where the exported call gives just 1.
        EXPECT_EQ(SurveyGifFile(ModuleReadContext(), path.c_str(), frame, &info), 60) << frame;
        EXPECT_EQ(info.formatCode, 6);
        EXPECT_EQ(info.frameTotal, 3);
        if (frame == 1) {
            EXPECT_EQ(info.interlaced, 1);
        }
        // A frame past the end is no error: the sum, format code and frame total are still
        // delivered, and the fields that describe a single frame are left alone.
        if (frame >= 3) {
            EXPECT_TRUE(Untouched(&info.bitsPerPixel, 2));
            // The 16 bytes run on from `width` across the fields behind it, so this check depends
            // on their order in ImageInfo.
            EXPECT_TRUE(Untouched(&info.width, 16)) << "width to imageBytes keep their contents";
            EXPECT_TRUE(Untouched(&info.interlaced, 2));
        }
    }
}

TEST(Survey, FailuresAndTheirStatus) {
    auto withFrame = [](const char *signature) {
        GifBuilder gif;
        gif.Header(signature).Screen(10, 10, 0x80);
        return Frame(gif, 10, 5).Trailer().bytes;
    };
    Bytes good = withFrame("GIF89a");
    // The trailer is a single byte, so dropping the last byte leaves a whole frame with nothing
    // after it.
    Bytes noTrailer(good.begin(), good.end() - 1);
    // Result and status are separate answers. Result 0 with StatusOk means the walk reached a
    // trailer but the heights added up to 0; StatusFailed means the file could not be walked to
    // its end. The builders may be temporaries because their calls return references and `bytes`
    // is copied into the case before they go.
    struct Case {
        const char *name;
        Bytes file;
        int32_t result;
        int32_t status;
    } cases[] = {
        {"valid", good, 1, StatusOk},
        {"empty file", {}, 0, StatusFailed},
        {"shorter than a signature", {'G', 'I', 'F'}, 0, StatusFailed},
        {"lower-case signature", withFrame("gif89a"), 0, StatusFailed},
        {"other version", withFrame("GIF88a"), 0, StatusFailed},
        {"trailer missing after a whole frame", noTrailer, 0, StatusFailed},
        {"header, screen and trailer only", GifBuilder().Header().Screen(1, 1, 0).Trailer().bytes,
         0, StatusOk},
        {"only frames of height 0",
         Frame(GifBuilder().Header().Screen(1, 1, 0), 5, 0).Trailer().bytes, 0, StatusOk},
        {"ends after 0x21 0xF9", GifBuilder().Header().Screen(1, 1, 0).Raw({0x21, 0xF9}).bytes, 0,
         StatusFailed},
        {"global table runs past the end",
         GifBuilder().Header().Raw({1, 0, 1, 0, 0x87, 0, 0}).bytes, 0, StatusFailed},
        {"stray bytes between blocks",
         Frame(GifBuilder().Header().Screen(1, 1, 0).Raw({0, 0, 0x99}), 3, 2)
             .Raw({7})
             .Trailer()
             .bytes,
         1, StatusOk},
        {"comment without sub-blocks",
         Frame(GifBuilder().Header().Screen(1, 1, 0).Raw({0x21, 0xFE, 0x00}), 3, 2).Trailer().bytes,
         1, StatusOk},
        {"graphic control with a 0 first sub-block",
         Frame(GifBuilder().Header().Screen(1, 1, 0).Raw({0x21, 0xF9, 0x00, 0x00}), 3, 2)
             .Trailer()
             .bytes,
         1, StatusOk},
        // An unknown label: the five bytes after it are stray bytes; a
        // trailer among them ends the walk there, before the frame.
        {"unknown label then bytes",
         Frame(
             GifBuilder().Header().Screen(1, 1, 0).Raw({0x21, 0x02, 0x03, 0x41, 0x42, 0x43, 0x00}),
             3, 2)
             .Trailer()
             .bytes,
         1, StatusOk},
        {"unknown label hides a trailer",
         Frame(GifBuilder().Header().Screen(1, 1, 0).Raw({0x21, 0x02, 0x03, 0x3B, 0x42}), 3, 2)
             .Trailer()
             .bytes,
         0, StatusOk},
    };
    for (const Case &c : cases) {
        InfoRun run = RunInfo(c.file, 0);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
    }
    // A path that cannot be opened needs its own call, since RunInfo creates the file it surveys.
    InfoRun missing;
    std::memset(&missing.info, 0, sizeof missing.info);
    EXPECT_EQ(_QV3GifFileInfo("/nonexistent/x.gif", 0, &missing.info), 0);
    EXPECT_EQ(GetErrorStatus(), StatusFailed);
}

TEST(Survey, ExtensionsArePassedOver) {
    GifBuilder gif;
    gif.Header().Screen(8, 8, 0xF7);
    gif.Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0}});
    gif.Extension(0xF9, {{4, 0, 0, 0}});
    // The sub-blocks are full of 0x2C and 0x3B, the bytes that start a frame and end the file. A
    // walk that did not step over them by their length bytes would count extra frames or stop
    // early.
    gif.Extension(0xFE, {Bytes(255, ','), {0x3B, 0x2C}});
    gif.Extension(0x01, {Bytes(12, 0x2C), {0x3B}});
    Frame(gif, 8, 8).Trailer();
    InfoRun run = RunInfo(gif.bytes, 0);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.info.frameTotal, 1);
    EXPECT_EQ(run.info.bitsPerPixel, 8);
}

TEST(ByteReader, DeliversThenZeroThenEnd) {
    GifReadContext &gifRead = ModuleReadContext();
    TempFolder folder;
    std::string path = folder.File("b");
    WriteBytes(path, {0x11, 0x22});
    // The context belongs to the module and is used by other tests too, so the handles are cleared
    // before anything is loaded into it.
    ClearReadHandles(gifRead);
    ASSERT_EQ(LoadFileBuffer(gifRead, path.c_str()), 1);
    // The block is 10 bytes larger than the 2 bytes of the file.
    EXPECT_EQ(GlobalSize(gifRead.fileBlock), 12u);
    std::vector<int32_t> got;
    for (int i = 0; i < 6; ++i) got.push_back(ReadStreamByte(gifRead));
    EXPECT_EQ(got, (std::vector<int32_t>{0x11, 0x22, 0, -1, -1, -1}));
    // The cursor rests one past the end of the data, after the single 0, and the further reads
    // that give -1 do not move it.
    EXPECT_EQ(gifRead.cursor, gifRead.dataEnd + 1);
    ReleaseReadBuffers(gifRead);
    EXPECT_EQ(gifRead.fileBlock, nullptr);
}

TEST(ByteReader, LargeFileLoadsInPiecesWhole) {
    GifReadContext &gifRead = ModuleReadContext();
    TempFolder folder;
    std::string path = folder.File("big");
    // This makes 98306 bytes, so that 5 bytes are left over after three runs of 32767.
    Bytes data(32767 * 3 + 5);
    // The pattern repeats every 256 bytes, and 32767 is one less than a multiple of 256. A run of
    // that length put in the wrong place therefore differs in each byte and cannot pass the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    WriteBytes(path, data);
    ClearReadHandles(gifRead);
    ASSERT_EQ(LoadFileBuffer(gifRead, path.c_str()), 1);
    EXPECT_EQ(std::memcmp(gifRead.cursor, data.data(), data.size()), 0);
    EXPECT_EQ(gifRead.dataEnd - gifRead.cursor, static_cast<ptrdiff_t>(data.size()));
    ReleaseReadBuffers(gifRead);
}

TEST(ReadTables, EveryAllocationFailingInTurnHoldsNothing) {
    int32_t before = CountGlobalBlocks();
    // The tables take six allocations: any smaller allowance must make the call fail, and six must
    // be just enough.
    for (int successes = 0; successes <= 6; ++successes) {
        ClearReadHandles(ModuleReadContext());
        auto failingAllocations = AllocationsFailingAfter(successes);
        int32_t ok = AllocReadTables(ModuleReadContext());
        failingAllocations.End();
        EXPECT_EQ(ok, successes == 6 ? 1 : 0);
        // Releasing must work on a half-filled context as well as on a full one, and bring the
        // block count back each time.
        ReleaseReadBuffers(ModuleReadContext());
        EXPECT_EQ(CountGlobalBlocks(), before);
    }
}

TEST(Survey, FaultWritingInfoIsCaught) {
    GifBuilder gif;
    gif.Header().Screen(10, 10, 0x80);
    Frame(gif, 10, 5).Trailer();
    TempFolder folder;
    std::string path = folder.File("t.gif");
    WriteBytes(path, gif.bytes);
    void *readOnly = ReadOnlyPage();
    ASSERT_NE(readOnly, nullptr);
    int32_t before = CountGlobalBlocks();
    // The file itself is good, so the failure comes from storing into the page. The call must turn
    // that fault into an ordinary failure and still free its blocks.
    EXPECT_EQ(_QV3GifFileInfo(path.c_str(), 0, static_cast<ImageInfo *>(readOnly)), 0);
    EXPECT_EQ(GetErrorStatus(), StatusFailed);
    EXPECT_EQ(CountGlobalBlocks(), before);
    FreeReadOnlyPage(readOnly);
    ImageInfo info;
    // A call with a writable structure shows that the caught fault left no state behind that
    // blocks later calls.
    EXPECT_EQ(_QV3GifFileInfo(path.c_str(), 0, &info), 1) << "works again afterwards";
}

TEST(Survey, AllocationFailureHoldsNothing) {
    GifBuilder gif;
    gif.Header().Screen(10, 10, 0x80);
    Frame(gif, 10, 5).Trailer();
    TempFolder folder;
    std::string path = folder.File("t.gif");
    WriteBytes(path, gif.bytes);
    ImageInfo info;
    int32_t before = CountGlobalBlocks();
    auto failingAllocations = AllocationsFailingAfter(0);
    EXPECT_EQ(_QV3GifFileInfo(path.c_str(), 0, &info), 0);
    // Ending the guard only lifts the allocation limit; the status checked next is still the one
    // set by the failed call.
    failingAllocations.End();
    EXPECT_EQ(GetErrorStatus(), StatusFailed);
    EXPECT_EQ(CountGlobalBlocks(), before);
}
