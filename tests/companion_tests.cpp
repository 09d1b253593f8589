// The companion library: files, status, progress hooks and DIB helpers.
#include "qv3com.h"
#include "test_files.h"
#include "test_guards.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

// Opening answers -1 for a missing file, in both the read and the plain open, so the create call
// is what makes it. Open calls signal failure with -1, while the delete call below signals it with
// 0.
TEST(DataFiles, ReadWriteSeekSizeDelete) {
    TempFolder folder;
    std::string path = folder.File("data");
    EXPECT_EQ(DataFileReadOpen(path.c_str()), -1);
    EXPECT_EQ(DataFileOpen(path.c_str()), -1);
    int32_t out = DataFileCreateOpen(path.c_str());
    ASSERT_NE(out, -1);
    EXPECT_EQ(__hwrite(out, "hello", 5), 5);
    // The last argument picks where the offset counts from: 0 is the start, 1 the current place, 2
    // the end. The answer is the new place from the start.
    EXPECT_EQ(__llseek(out, 1, 0), 1);
    // Overwrites the "e" at offset 1 without inserting, so the size stays 5 and the text becomes
    // "hEllo".
    EXPECT_EQ(__hwrite(out, "E", 1), 1);
    EXPECT_EQ(__llseek(out, 0, 2), 5);
    DataFileClose(out);
    int32_t in = DataFileReadOpen(path.c_str());
    ASSERT_NE(in, -1);
    EXPECT_EQ(DataFileSize(in), 5u);
    // Zeroed and longer than the data, so the five bytes read are followed by the terminator that
    // the string comparison needs.
    char buffer[16] = {};
    EXPECT_EQ(__hread(in, buffer, 16), 5) << "short at the end";
    EXPECT_STREQ(buffer, "hEllo");
    DataFileClose(in);
    EXPECT_NE(DataFileDelete(path.c_str()), 0);
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(DataFileDelete(path.c_str()), 0);
}

// The calls at an offset leave the handle's place alone and grow the file
// with zeros past its end; a file's names and whether a path still leads
// to the open file follow links and renames.
TEST(DataFiles, CallsAtAnOffsetAndWhatTheOpenFileIs) {
    TempFolder folder;
    const std::string path = folder.File("data"), second = folder.File("second");
    const int32_t file = DataFileCreateOpen(path.c_str());
    ASSERT_NE(file, -1);
    EXPECT_EQ(__hwrite(file, "abc", 3), 3);
    // Bytes 3 to 5 were not written and become zeros: 6 + 2 gives a length of 8.
    EXPECT_EQ(DataFileWriteAt(file, 6, "xy", 2), 2);
    EXPECT_EQ(__llseek(file, 0, 1), 3) << "the place stays";
    EXPECT_EQ(DataFileLength(file), 8);
    DataFileClose(file);
    const int32_t open = DataFileOpen(path.c_str());
    ASSERT_NE(open, -1);
    char bytes[16] = {};
    // Asks for 16 bytes from offset 2 of 8, so 6 come back. An offset beyond the end gives 0, not
    // the -1 of a bad handle.
    EXPECT_EQ(DataFileReadAt(open, 2, bytes, 16), 6) << "short at the end";
    EXPECT_EQ(std::memcmp(bytes, "c\0\0\0xy", 6), 0);
    EXPECT_EQ(DataFileReadAt(open, 100, bytes, 4), 0);
    EXPECT_NE(DataFileTruncate(open, 4), 0);
    EXPECT_EQ(DataFileLength(open), 4);
    EXPECT_NE(DataFileFlushData(open), 0);
    EXPECT_EQ(DataFileLinks(open), 1u);
    EXPECT_NE(DataFileNamedBy(open, path.c_str()), 0);
    std::filesystem::create_hard_link(path, second);
    EXPECT_EQ(DataFileLinks(open), 2u);
    EXPECT_NE(DataFileNamedBy(open, second.c_str()), 0);
    WriteBytes(folder.File("other"), {1, 2});
    // The rename puts another file under the first name. The handle stays with the old one, so the
    // check must compare the files themselves, not the path's text.
    std::filesystem::rename(folder.File("other"), path);
    EXPECT_EQ(DataFileNamedBy(open, path.c_str()), 0) << "another file under the name";
    EXPECT_EQ(DataFileNamedBy(open, folder.File("none").c_str()), 0);
    DataFileClose(open);
    EXPECT_EQ(DataFileLength(-1), -1);
    EXPECT_EQ(DataFileReadAt(-1, 0, bytes, 1), -1);
    EXPECT_EQ(DataFileWriteAt(-1, 0, bytes, 1), -1);
}

TEST(DataFiles, WriteFailures) {
    TempFolder folder;
    int32_t out = DataFileCreateOpen(folder.File("w").c_str());
    // Lets one write through and fails the next, until End() lifts the failure. The handle must
    // still be usable after that.
    auto failingWrites = WritesFailingAfter(1);
    EXPECT_EQ(__hwrite(out, "a", 1), 1);
    EXPECT_EQ(__hwrite(out, "b", 1), -1);
    failingWrites.End();
    EXPECT_EQ(__hwrite(out, "c", 1), 1);
    DataFileClose(out);
    EXPECT_EQ(__hwrite(-1, "x", 1), -1);
    // On Linux this device refuses writes for want of space. Where it can't be opened, the check
    // is skipped.
    int32_t full = DataFileOpen("/dev/full");
    if (full != -1) {
        EXPECT_EQ(__hwrite(full, "x", 1), -1) << "a full device";
        DataFileClose(full);
    }
}

TEST(Status, KeepsTheLastValue) {
    SetErrorStatus(StatusCancelled);
    EXPECT_EQ(GetErrorStatus(), StatusCancelled);
    SetErrorStatus(StatusOk);
    EXPECT_EQ(GetErrorStatus(), StatusOk);
}

namespace {
// The hooks are lambdas without captures, so they reach this record through their context pointer.
// It must outlive their installation.
struct Recorder {
    std::vector<std::pair<uint32_t, uint32_t>> reports;
    int opens = 0, closes = 0;
};
} // namespace

TEST(Progress, DefaultAndHooks) {
    // With no hooks the calls still answer non-zero, meaning go on, even for a total of 0 or a
    // step past the total.
    SetProgressHooks(nullptr);
    EXPECT_NE(PercentDlgOpen(1, 2, 3), 0);
    EXPECT_NE(PercentProgress(5, 0, 0, 100, 0), 0) << "total 0";
    EXPECT_NE(PercentProgress(9, 3, 0, 100, 1), 0) << "step beyond the total";
    PercentDlgClose();

    Recorder recorder;
    Qv3ProgressHooks hooks = {&recorder,
                              [](void *c, int32_t a, int32_t b, int32_t d) -> int32_t {
                                  ++static_cast<Recorder *>(c)->opens;
                                  // 1 + 2 + 3 is 6 and accepts the dialog; 0 + 0 + 0 refuses it.
                                  // Both calls are counted as opens.
                                  return a + b + d == 6;
                              },
                              [](void *c, uint32_t step, uint32_t total, int32_t) -> int32_t {
                                  static_cast<Recorder *>(c)->reports.emplace_back(step, total);
                                  // Step 1 goes on, step 3 answers 0 and so asks to stop; that
                                  // answer must reach the caller.
                                  return step < 3;
                              },
                              [](void *c) { ++static_cast<Recorder *>(c)->closes; }};
    auto hooked = HooksInstalled(&hooks);
    EXPECT_NE(PercentDlgOpen(1, 2, 3), 0);
    EXPECT_EQ(PercentDlgOpen(0, 0, 0), 0);
    EXPECT_NE(PercentProgress(1, 4, 0, 100, 1), 0) << "quiet calls are handed on too";
    EXPECT_EQ(PercentProgress(3, 4, 0, 100, 0), 0);
    PercentDlgClose();
    hooked.End();
    EXPECT_EQ(recorder.opens, 2);
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(recorder.reports, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}, {3, 4}}));
}

TEST(DibHelpers, NumColorsAndImageKind) {
    BITMAPINFOHEADER header = {};
    // Without a used count, 1, 2, 4 and 8 bits give two to that power; a count of 17 wins over
    // 256. 24 and 0 bits have no colours.
    struct Case {
        uint16_t bits;
        uint32_t used;
        uint32_t expected;
    } cases[] = {{1, 0, 2}, {4, 0, 16}, {8, 0, 256}, {8, 17, 17}, {24, 0, 0}, {0, 0, 0}, {2, 0, 4}};
    for (const Case &c : cases) {
        header.biBitCount = c.bits;
        header.biClrUsed = c.used;
        EXPECT_EQ(DibNumColors(&header), c.expected) << c.bits << "/" << c.used;
    }

    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 8 + 4 * 3);
    auto *h = static_cast<BITMAPINFOHEADER *>(GlobalLock(dib));
    h->biSize = 40;
    h->biWidth = 33;
    h->biHeight = 3;
    h->biBitCount = 1;
    GlobalUnlock(dib);
    ImageInfo info = GetImageKind(dib);
    EXPECT_EQ(info.bitsPerPixel, 1);
    EXPECT_EQ(info.width, 33);
    EXPECT_EQ(info.height, 3);
    // Rows are padded to 32 bits: 33 pixels of 1 bit take 64 bits, or 8 bytes, and three rows take
    // 24.
    EXPECT_EQ(info.rowBytes, 8);
    EXPECT_EQ(info.imageBytes, 24u);
    GlobalFree(dib);
    ImageInfo none = GetImageKind(nullptr);
    EXPECT_EQ(none.bitsPerPixel, 0);
}
