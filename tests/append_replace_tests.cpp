// How an append replaces its target, on every system: the rebuilt file is
// written into a new file beside the target and moved over it, so that a
// write failing half way leaves the target byte for byte as it was and
// nothing beside it or in the temporary folder.
#include "dib_builder.h"
#include "qv3gif.h"
#include "test_files.h"
#include "test_guards.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The temporary folder of the calls, private to the test.
struct PrivateTemp {
    TempFolder folder;
#if defined(_WIN32)
    const char *name = "TMP";
#else
    const char *name = "TMPDIR";
#endif
    std::string saved;
    PrivateTemp() {
        const char *now = std::getenv(name);
        saved = now ? now : "";
        Set(folder.path);
    }
    ~PrivateTemp() {
        Set(saved);
    }
    void Set(const std::string &value) {
#if defined(_WIN32)
        _putenv_s(name, value.c_str());
        SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
#endif
    }
};

// 300 x 300 pixels of noise: about 100 KB of image data.
HGLOBAL NoiseFrame(int seed) {
    Bytes pixels(300 * 300);
    uint32_t state = static_cast<uint32_t>(seed);
    for (uint8_t &pixel : pixels)
        pixel = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
    std::vector<std::array<uint8_t, 3>> colors;
    for (int i = 0; i < 256; ++i) colors.push_back({uint8_t(i), uint8_t(seed), uint8_t(255 - i)});
    return MakeDib(300, 300, 8, pixels, colors);
}

int32_t Append(const std::string &path, HGLOBAL dib) {
    return _QV3GifFileSave(path.c_str(), dib, 0, 0, 0, 0, 0, 1, 10, nullptr, 1, 0, 0, 0);
}

} // namespace

TEST(AppendReplace, AWriteFailingHalfWayLeavesTheTargetAsItWas) {
    TempFolder folder;
    PrivateTemp temp;
    const std::string path = folder.File("anim.gif");
    // Frames of noise, so that the file is written in many pieces.
    for (int i = 1; i <= 3; ++i) {
        HGLOBAL dib = NoiseFrame(i);
        ASSERT_EQ(Append(path, dib), 1);
        GlobalFree(dib);
    }
    const Bytes before = ReadBytes(path);
    HGLOBAL dib = NoiseFrame(7);
    // Every write of the rebuild in turn fails: the first, one of the
    // carried frames', the new frame's, the last.
    int32_t writes = 0;
    for (int32_t succeeding = 0;; ++succeeding) {
        auto failingWrites = WritesFailingAfter(succeeding);
        const int32_t appended = Append(path, dib);
        failingWrites.End();
        if (appended) {
            writes = succeeding;
            break;
        }
        EXPECT_EQ(GetErrorStatus(), StatusFailed);
        EXPECT_EQ(ReadBytes(path), before) << "after " << succeeding << " writes";
        EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"anim.gif"});
        EXPECT_TRUE(FolderEntries(temp.folder.path).empty());
        ASSERT_LT(succeeding, 1000);
    }
    EXPECT_GT(writes, 3) << "the rebuild writes its file in several pieces";
    GlobalFree(dib);
    ImageInfo info = {};
    ASSERT_EQ(_QV3GifFileInfo(path.c_str(), 0, &info), 1);
    EXPECT_EQ(info.frameTotal, 4);
    EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"anim.gif"});
    EXPECT_TRUE(FolderEntries(temp.folder.path).empty());
}
