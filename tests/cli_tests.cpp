// The command-line tool as a person uses it.
#include "run_tool.h"
#include "test_files.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

namespace {
std::string Sample(const char *name) {
    return std::string(QV3_SOURCE_DIR) + "/samples/" + name;
}
} // namespace

TEST(ToolInfo, JsonHoldsOneObjectWithTheRecord) {
    ToolRun run = RunTool("info " + Quote(Sample("rings.gif")) + " 1 --json");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "{\"result\":1,\"status\":\"StatusOk\",\"info\":{\"bitsPerPixel\":8,"
                       "\"width\":120,\"height\":80,\"rowBytes\":120,\"imageBytes\":9600,"
                       "\"formatCode\":7,\"interlaced\":0,\"frameTotal\":3}}\n");
    EXPECT_EQ(run.err, "");
}

TEST(ToolInfo, MissingFrameKeepsZeroFilledFields) {
    ToolRun run = RunTool("info --json " + Quote(Sample("rings.gif")) + " 3");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("\"bitsPerPixel\":0,\"width\":0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"frameTotal\":3"), std::string::npos);
}

TEST(ToolInfo, PlainOutputNamesFileAndFrame) {
    ToolRun run = RunTool("info " + Quote(Sample("stripes-interlaced.gif")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("GIF89a, 1 frame"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("45 x 37, 4 bits per pixel, interlaced"), std::string::npos) << run.out;
}

TEST(ToolInfo, FailuresAndUsage) {
    TempFolder folder;
    std::string empty = folder.File("empty.gif");
    WriteBytes(empty, GifBuilder().Header().Screen(1, 1, 0).Trailer().bytes);
    struct Case {
        std::string arguments;
        int exitCode;
        const char *inErr;
    } cases[] = {
        {"info " + Quote(folder.File("missing.gif")), 1, "StatusFailed"},
        {"info " + Quote(empty) + " --json", 1, "StatusOk"},
        {"info", 2, "usage"},
        {"info a b c", 2, "usage"},
        {"info a.gif x", 2, "FRAME"},
        {"info a.gif --bogus", 2, "unknown option"},
        {"frobnicate", 2, "unknown command"},
        {"", 2, "usage"},
    };
    for (const Case &c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.arguments << ": " << run.err;
    }
    ToolRun json = RunTool("info " + Quote(empty) + " --json");
    EXPECT_EQ(json.out.find("{\"result\":0,\"status\":\"StatusOk\""), 0u) << json.out;
    ToolRun help = RunTool("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("qv3gif info FILE [FRAME] [--json]"), std::string::npos);
}

namespace {
// The pixels of an 8-, 4- or 1-bit BMP file, top row first, and its size.
struct BmpPixels {
    int width = 0, height = 0, bits = 0;
    Bytes pixels;
};
BmpPixels ReadBmp(const std::string &path) {
    Bytes file = ReadBytes(path);
    BmpPixels bmp;
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return bmp;
    auto u32 = [&](size_t at) {
        return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    bmp.width = int(u32(18));
    bmp.height = int(u32(22));
    bmp.bits = file[28];
    const uint32_t offset = u32(10);
    const uint32_t stride = ((bmp.width * bmp.bits + 31) / 32) * 4;
    for (int y = 0; y < bmp.height; ++y) {
        const uint8_t *row = file.data() + offset + size_t(bmp.height - 1 - y) * stride;
        for (int x = 0; x < bmp.width; ++x)
            bmp.pixels.push_back(bmp.bits == 8   ? row[x]
                                 : bmp.bits == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                 : (row[x / 8] >> (7 - x % 8)) & 1);
    }
    return bmp;
}
} // namespace

TEST(ToolLoad, WritesTheFrameAsABmpFile) {
    TempFolder folder;
    std::string out = folder.File("f.bmp");
    ToolRun run = RunTool("load " + Quote(Sample("stripes-interlaced.gif")) + " 0 " + Quote(out));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Bytes file = ReadBytes(out);
    ASSERT_GT(file.size(), 54u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(file.size(), 14u + 40 + 4 * 16 + 37 * 24);
    EXPECT_EQ(file[10] | file[11] << 8, 14 + 40 + 64) << "pixels start after the color table";
    BmpPixels bmp = ReadBmp(out);
    ASSERT_EQ(bmp.width, 45);
    ASSERT_EQ(bmp.height, 37);
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 45; ++x)
            ASSERT_EQ(bmp.pixels[y * 45 + x], ((x / 4) + (y / 3)) % 16) << x << "," << y;
}

TEST(ToolLoad, FailuresLeaveNoFile) {
    TempFolder folder;
    std::string out = folder.File("f.bmp");
    struct Case {
        std::string arguments;
        int exitCode;
        const char *inErr;
    } cases[] = {
        {"load " + Quote(Sample("rings.gif")) + " 3 " + Quote(out), 1, "frames are 0 to 2"},
        {"load " + Quote(folder.File("none.gif")) + " 0 " + Quote(out), 1, "StatusFailed"},
        {"load " + Quote(Sample("rings.gif")) + " 0 " + Quote(folder.File("no/such/dir.bmp")), 1,
         "cannot write"},
        {"load " + Quote(Sample("rings.gif")) + " x " + Quote(out), 2, "FRAME"},
        {"load " + Quote(Sample("rings.gif")) + " 0", 2, "expected"},
        {"frames " + Quote(folder.File("none.gif")) + " " + Quote(folder.File("d")), 1,
         "StatusFailed"},
    };
    for (const Case &c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
    }
    EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{});
}

TEST(ToolFrames, EveryFrameMatchesGiflib) {
    TempFolder folder;
    const std::string gifPath = std::string(QV3_CORPUS_DIR) + "/wuffs/test/data/muybridge.gif";
    if (!FileExists(gifPath)) GTEST_SKIP() << "corpus file missing";
    ToolRun run =
        RunTool("frames " + Quote(gifPath) + " " + Quote(folder.File("out")) + " --quiet");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    int error = 0;
    GifFileType *gif = DGifOpenFileName(gifPath.c_str(), &error);
    ASSERT_NE(gif, nullptr);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    std::vector<std::string> names = FolderEntries(folder.File("out"));
    ASSERT_EQ(names.size(), size_t(gif->ImageCount));
    for (int i = 0; i < gif->ImageCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%03d.bmp", i);
        EXPECT_EQ(names[i], name);
        BmpPixels bmp = ReadBmp(folder.File("out/") + name);
        const SavedImage &image = gif->SavedImages[i];
        ASSERT_EQ(bmp.width, image.ImageDesc.Width);
        ASSERT_EQ(bmp.height, image.ImageDesc.Height);
        const uint8_t mask = uint8_t((1u << bmp.bits) - 1);
        for (size_t p = 0; p < bmp.pixels.size(); ++p)
            ASSERT_EQ(bmp.pixels[p], image.RasterBits[p] & mask) << name << " pixel " << p;
    }
    DGifCloseFile(gif, &error);
}
