// Every real GIF of the corpus through the info export, whole and cut short.
#include "qv3gif.h"
#include "test_files.h"

#include <gtest/gtest.h>

// Frame 0 gives the reference answer. The frame numbers -1, 1, the total and one past it must then
// repeat its result and its total, so the frame argument must not decide whether a file is
// accepted. The block count is taken anew for each file, so a leak is reported with the path that
// caused it.
TEST(CorpusInfo, EveryFileEveryFrameNoCrashNoLeak) {
    QV3_SKIP_WITHOUT_CORPUS();
    std::vector<std::string> files = CorpusGifs();
    ASSERT_GT(files.size(), 100u) << "corpus at " << QV3_CORPUS_DIR;
    int accepted = 0;
    for (const std::string &path : files) {
        int32_t before = CountGlobalBlocks();
        ImageInfo info = {};
        int32_t result = _QV3GifFileInfo(path.c_str(), 0, &info);
        accepted += result;
        int32_t status = GetErrorStatus();
        EXPECT_TRUE(status == StatusOk || status == StatusFailed) << path;
        if (result == 1) {
            EXPECT_EQ(status, StatusOk) << path;
        }
        for (int32_t frame : {-1, 1, int32_t(info.frameTotal), int32_t(info.frameTotal) + 1}) {
            ImageInfo other = {};
            EXPECT_EQ(_QV3GifFileInfo(path.c_str(), frame, &other), result) << path << " " << frame;
            EXPECT_EQ(other.frameTotal, info.frameTotal) << path;
        }
        EXPECT_EQ(CountGlobalBlocks(), before) << path;
    }
    EXPECT_GT(accepted, 200);
}

TEST(CorpusInfo, TruncatedCopiesFailCleanly) {
    QV3_SKIP_WITHOUT_CORPUS();
    TempFolder folder;
    std::string cut = folder.File("cut.gif");
    int checked = 0;
    for (const std::string &path : CorpusGifs()) {
        Bytes whole = ReadBytes(path);
        ImageInfo info = {};
        if (_QV3GifFileInfo(path.c_str(), 0, &info) != 1 || whole.size() > 20000) continue;
        // The trailer is the file's last 0x3B; any cut before it loses it.
        size_t step = whole.size() / 97 + 1;
        // The step keeps this to at most 97 cuts a file, beginning with an empty one. For 970
        // bytes the step is 11 and the lengths run 0, 11, 22 up to 968, which makes 89 cuts.
        for (size_t length = 0; length + 1 < whole.size(); length += step) {
            WriteBytes(cut, Bytes(whole.begin(), whole.begin() + length));
            int32_t before = CountGlobalBlocks();
            ImageInfo partial = {};
            int32_t result = _QV3GifFileInfo(cut.c_str(), 0, &partial);
            EXPECT_EQ(CountGlobalBlocks(), before);
            // A cut copy may still be accepted, so the result is left open and only its agreement
            // with the status is checked.
            if (result == 1) {
                EXPECT_EQ(GetErrorStatus(), StatusOk);
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 50);
}
