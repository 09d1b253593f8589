// The command-line tool as a person uses it.
#include "run_tool.h"
#include "dib_builder.h"
#include "qv3gif_host.h"
#include "qv3com.h"
#include "qv3gif.h"
#include "qv3gif_decode.h"
#include "test_files.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <gif_lib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <regex>
#include <tuple>
#include <sys/stat.h>
#include <thread>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// Joins the path as it stands, with no shell quoting. Callers that put the result on a command
// line wrap it in Quote, while those that read the file directly pass it unquoted.
std::string Sample(const char *name) {
    return std::string(QV3_SOURCE_DIR) + "/samples/" + name;
}
} // namespace

TEST(ToolInfo, JsonHoldsOneObjectWithTheRecord) {
    ToolRun run = RunTool("info " + Quote(Sample("rings.gif")) + " 1 --json");
    EXPECT_EQ(run.exitCode, 0);
    // The whole output is compared, so the order of the keys, the missing spaces and the final
    // newline are all fixed here. At 8 bits a row of 120 pixels takes 120 bytes, already a
    // multiple of 4, and 120 x 80 rows give the 9600 image bytes.
    EXPECT_EQ(run.out, "{\"result\":1,\"status\":\"StatusOk\",\"info\":{\"bitsPerPixel\":8,"
                       "\"width\":120,\"height\":80,\"rowBytes\":120,\"imageBytes\":9600,"
                       "\"formatCode\":7,\"interlaced\":0,\"frameTotal\":3}}\n");
    EXPECT_EQ(run.err, "");
}

// Names and comments come out as UTF-8 whatever their bytes: UTF-8 as it
// is, other bytes as ISO-8859-1; a comment without its final zero byte.
TEST(ToolInfo, JsonIsValidUtf8WhateverTheBytes) {
    TempFolder folder;
    // Puts the comment into a single sub-block, whose length is one byte in the format, so a
    // case's comment can hold at most 255 bytes. The 1 x 1 image after it makes the file a
    // complete GIF with one frame.
    const auto gifWithComment = [](const Bytes &comment) {
        GifBuilder gif;
        gif.Header().Screen(1, 1, 0).Extension(0xFE, {comment});
        gif.Image(1, 1, 0, {0}, 2).Trailer();
        return gif.bytes;
    };
    // The lone byte E9 is not valid UTF-8, so it is read as ISO-8859-1 and comes out as C3 A9. The
    // second case holds C3 A9 already and must not be converted twice. The third needs JSON
    // escapes for the quote, the backslash and the control byte 1, and has no final zero to drop.
    struct Case {
        std::string name;
        Bytes comment;
        std::string shownName, shown; // as they appear in the output
    } cases[] = {
        {"caf\xE9.gif", {'c', 'a', 'f', 0xE9, 0}, "caf\xC3\xA9.gif", "caf\xC3\xA9"},
        {"caf\xC3\xA9.gif", {'c', 'a', 'f', 0xC3, 0xA9, 0}, "caf\xC3\xA9.gif", "caf\xC3\xA9"},
        {"quote\".gif", {'a', '"', '\\', 1}, "quote\\\".gif", "a\\\"\\\\\\u0001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.name);
        WriteBytes(path, gifWithComment(c.comment));
        const ToolRun run = RunTool("info " + Quote(path) + " --json");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.out.find("\"comments\":[\"" + c.shown + "\"]"), std::string::npos) << run.out;
        // The slash before the name and the closing quote after it pin the last part of the path
        // from end to end, so a name with extra or lost bytes at either side does not match.
        EXPECT_NE(run.out.find("/" + c.shownName + "\","), std::string::npos) << run.out;
    }
}

// A comment of many sub-blocks is described whole.
TEST(ToolInfo, ALongCommentIsShownWhole) {
    TempFolder folder;
    GifBuilder gif;
    // 51 sub-blocks of the largest size, 255 bytes, make one comment of 13005 characters. The
    // search below includes both quotes, so a comment cut short, split in two or joined with stray
    // length bytes fails.
    gif.Header().Screen(1, 1, 0).Extension(0xFE, std::vector<Bytes>(51, Bytes(255, 'x')));
    gif.Image(1, 1, 0, {0}, 2).Trailer();
    WriteBytes(folder.File("long.gif"), gif.bytes);
    const ToolRun run = RunTool("info " + Quote(folder.File("long.gif")) + " --json");
    EXPECT_NE(run.out.find("\"comments\":[\"" + std::string(51 * 255, 'x') + "\"]"),
              std::string::npos);
}

TEST(ToolInfo, MissingFrameKeepsZeroFilledFields) {
    // The record as the module leaves it; the exit status says there is no
    // such frame.
    ToolRun run = RunTool("info --json " + Quote(Sample("rings.gif")) + " 3");
    // The sample has frames 0 to 2, so 3 is the first number past the end. The option stands
    // before the file name here and after it in the other tests, so both orders have to be
    // accepted.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("\"bitsPerPixel\":0,\"width\":0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"frameTotal\":3"), std::string::npos);
}

TEST(ToolInfo, PlainOutputNamesFileAndFrame) {
    ToolRun run = RunTool("info " + Quote(Sample("stripes-interlaced.gif")) + " 0");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("GIF89a, 1 frame"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("45 x 37, 4 bits per pixel, interlaced"), std::string::npos) << run.out;
    // A negative frame is read as 0, in the record and in the plain line.
    ToolRun negative = RunTool("info " + Quote(Sample("stripes-interlaced.gif")) + " -1");
    EXPECT_NE(negative.out.find("frame -1 (read as 0): 45 x 37"), std::string::npos)
        << negative.out;
    // Without FRAME: the whole file, a line for it and one for each frame.
    ToolRun whole = RunTool("info " + Quote(Sample("stripes-interlaced.gif")));
    EXPECT_EQ(whole.exitCode, 0);
    EXPECT_NE(whole.out.find("GIF89a, screen 45 x 37"), std::string::npos) << whole.out;
    EXPECT_NE(whole.out.find(", 1 frame\n"), std::string::npos) << whole.out;
    EXPECT_NE(whole.out.find("frame 0: 45 x 37 at 0,0, global table of 16 colors (4 bits), "
                             "loaded as 4 bits per pixel"),
              std::string::npos)
        << whole.out;
}

// What the walk meets besides frames, where it meets it: each extension by
// name (an application's identifier, an unknown label by number), each
// comment before the frame it precedes, on lines of its own, the bytes
// after the trailer, the frame a cut file ends in, and depths in words.
TEST(ToolInfo, SaysEveryExtensionWhereItStands) {
    TempFolder folder;
    const Bytes loop = {1, 1, 0}; // loops once
    GifBuilder gif;
    gif.Header().Screen(2, 1, 0x80);
    gif.Extension(0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, loop});
    gif.Extension(0xFF, {Bytes{'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P'}, {'<', '>'}});
    gif.Image(2, 1, 0, {0, 1}, 2);
    gif.Extension(0xFE, {Bytes{'t', 'w', 'o', '\n', 'l', 'i', 'n', 'e', 's', '"'}});
    gif.Extension(0x2A, {}); // no known layout: its bytes are walked as introducers
    gif.Image(2, 1, 0x81, {2, 3}, 2);
    gif.Extension(0xFE, {Bytes{'e', 'n', 'd'}});
    const Bytes whole = gif.Trailer().bytes;
    Bytes trailing = whole;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    WriteBytes(folder.File("blocks.gif"), trailing);
    // Cut inside the second frame's image data: before the last comment
    // (7 bytes) and the trailer.
    WriteBytes(folder.File("cut.gif"), Bytes(whole.begin(), whole.end() - 12));

    const ToolRun text = RunTool("info " + Quote(folder.File("blocks.gif")));
    EXPECT_EQ(text.exitCode, 0) << text.err;
    const std::string expected =
        "global table of 2 colors (1 bit), background 0, loops once, 2 frames lasting 0.00 s, 4 "
        "bytes after the trailer\n"
        "application extension NETSCAPE2.0, before frame 0\n"
        "application extension XMP DataXMP, before frame 0\n"
        "frame 0: 2 x 1 at 0,0, global table of 2 colors (1 bit), loaded as 1 bit per pixel, "
        "not interlaced, delay 0 cs, disposal 0 (unspecified)\n"
        "comment before frame 1: two\n  lines\"\n"
        "extension of unknown label 42 (0x2A), before frame 1\n"
        "frame 1: 2 x 1 at 0,0, local table of 4 colors (2 bits), loaded as 4 bits per pixel, "
        "not interlaced, delay 0 cs, disposal 0 (unspecified)\n"
        "comment after the last frame: end\n";
    EXPECT_NE(text.out.find(expected), std::string::npos) << text.out;

    const ToolRun json = RunTool("info " + Quote(folder.File("blocks.gif")) + " --json");
    for (const char *part :
         {"\"screen\":{\"width\":2,\"height\":1,\"colors\":2,\"tableBits\":1,",
          "\"loop\":1,\"comments\":[\"two\\u000alines\\\"\",\"end\"]",
          "{\"label\":255,\"name\":\"application\",\"identifier\":\"XMP DataXMP\","
          "\"beforeFrame\":0}",
          "{\"label\":254,\"name\":\"comment\",\"text\":\"two\\u000alines\\\"\",\"beforeFrame\":1}",
          "{\"label\":42,\"name\":null,\"beforeFrame\":1}",
          "{\"label\":254,\"name\":\"comment\",\"text\":\"end\",\"beforeFrame\":null}",
          "\"bitsPerPixel\":4,\"colors\":4,\"tableBits\":2,", "\"trailingBytes\":4}"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;

    const ToolRun cut = RunTool("info " + Quote(folder.File("cut.gif")));
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.out.find("extension of unknown label 42 (0x2A), before frame 1\n"
                           "frame 1: 2 x 1 at 0,0, local table of 4 colors (2 bits), loaded as 4 "
                           "bits per pixel, cut short: the file ends in its data\n"),
              std::string::npos)
        << cut.out;
    EXPECT_NE(cut.err.find("cut short in frame 1"), std::string::npos) << cut.err;
    EXPECT_NE(RunTool("info " + Quote(folder.File("cut.gif")) + " --json")
                  .out.find("\"cutFrame\":{\"left\":0,\"top\":0,\"width\":2,"),
              std::string::npos);
    // A file that ends at an introducer has no label to name.
    WriteBytes(folder.File("introducer.gif"), Bytes(whole.begin(), whole.begin() + 13 + 6 + 1));
    const ToolRun introducer = RunTool("info " + Quote(folder.File("introducer.gif")) + " --json");
    EXPECT_NE(introducer.out.find("\"extensions\":[]"), std::string::npos) << introducer.out;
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
        {"info " + Quote(folder.File("missing.gif")) + " 0", 1, "StatusFailed"},
        {"info " + Quote(folder.File("missing.gif")), 1, "No such file or directory"},
        {"info " + Quote(empty) + " 0 --json", 1, "StatusOk"},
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
    ToolRun json = RunTool("info " + Quote(empty) + " 0 --json");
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
// Returns one index per byte, whatever the depth of the file. A file shorter than the two headers
// (14 + 40 = 54 bytes) or without the BM signature gives a record of zeros, which the callers'
// checks of width and height then catch. Rows are read as bottom-up; a top-down file, with its
// negative height, gives no pixels.
BmpPixels ReadBmp(const std::string &path) {
    Bytes file = ReadBytes(path);
    BmpPixels bmp;
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return bmp;
    auto u32 = [&](size_t at) {
        // BMP numbers are stored lowest byte first: the bytes 78 00 00 00 give 120.
        return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    bmp.width = int(u32(18));
    bmp.height = int(u32(22));
    // The depth is a 16-bit field, but its low byte is enough for 1, 4 and 8.
    bmp.bits = file[28];
    const uint32_t offset = u32(10);
    const uint32_t stride = static_cast<uint32_t>(DibRowBytes(bmp.bits, bmp.width));
    for (int y = 0; y < bmp.height; ++y) {
        // The last row of the file is the top of the picture, so y = 0 reads the row that starts
        // height - 1 strides after the first. The stride includes the padding to 4 bytes: 45
        // pixels of 4 bits need 23 bytes and take 24.
        const uint8_t *row = file.data() + offset + size_t(bmp.height - 1 - y) * stride;
        // The leftmost pixel sits in the highest bits of its byte. At 4 bits x = 5 is the low half
        // of byte 2; at 1 bit x = 10 is in byte 1, shifted down by 5.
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
    // File header, info header, 16 colors of 4 bytes and 37 rows of 24 bytes: 1006 bytes in all,
    // so neither a longer color table nor trailing bytes would pass.
    EXPECT_EQ(file.size(), 14u + 40 + 4 * 16 + 37 * 24);
    EXPECT_EQ(file[10] | file[11] << 8, 14 + 40 + 64) << "pixels start after the color table";
    BmpPixels bmp = ReadBmp(out);
    ASSERT_EQ(bmp.width, 45);
    ASSERT_EQ(bmp.height, 37);
    // The sample's picture follows a formula, so each pixel can be checked without a second
    // decoder: at 44,36 it is (11 + 12) % 16 = 7. It also shows that the interlaced rows were put
    // back in order. Left as stored, row 1 would hold row 8 and start with 2 where 0 belongs.
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 45; ++x)
            ASSERT_EQ(bmp.pixels[y * 45 + x], ((x / 4) + (y / 3)) % 16) << x << "," << y;
}

TEST(ToolLoad, FailuresLeaveNoFile) {
    TempFolder folder;
    std::string out = folder.File("f.bmp");
    // The cases share one folder and mostly one output name, and the folder is looked at once
    // after all of them. A file left by any case therefore fails the test, as does the folder d
    // made for a GIF that cannot be read.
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

// Frames are written side by side: one that cannot be written (its name
// taken by a folder) fails the run with its name, and leaves no file half
// written beside the frames.
TEST(ToolFrames, AFrameThatCannotBeWrittenFailsTheRun) {
    const struct {
        const char *options, *extension;
    } cases[] = {{"", "png"}, {" --coalesce", "png"}, {" --format bmp", "bmp"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        TempFolder folder;
        const std::string out = folder.File("d");
        const auto frameName = [&](int i) {
            return "frame-00" + std::to_string(i) + "." + c.extension;
        };
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((out + "/" + frameName(1)).c_str(), 0755), 0);
        ToolRun run =
            RunTool("frames " + Quote(Sample("rings.gif")) + " " + Quote(out) + c.options);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write " + out + "/" + frameName(1)), std::string::npos)
            << run.err;
        for (const std::string &entry : FolderEntries(out))
            EXPECT_TRUE(entry == frameName(0) || entry == frameName(1) || entry == frameName(2))
                << entry;
    }
}

TEST(ToolFrames, EveryFrameMatchesGiflib) {
    TempFolder folder;
    const std::string gifPath = std::string(QV3_CORPUS_DIR) + "/wuffs/test/data/muybridge.gif";
    if (!FileExists(gifPath)) GTEST_SKIP() << "corpus file missing";
    int error = 0;
    GifFileType *gif = DGifOpenFileName(gifPath.c_str(), &error);
    ASSERT_NE(gif, nullptr);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    // Quiet, and on a terminal, where the run also counts the file's frames
    // for its bar: every frame is written either way.
    const std::string quiet =
        "frames " + Quote(gifPath) + " " + Quote(folder.File("quiet")) + " --quiet --format bmp";
    ToolRun quietRun = RunTool(quiet);
    ASSERT_EQ(quietRun.exitCode, 0) << quietRun.err;
    ToolRun terminalRun = RunToolOnTerminal("frames " + Quote(gifPath) + " " +
                                            Quote(folder.File("terminal")) + " --format bmp");
    ASSERT_EQ(terminalRun.exitCode, 0) << terminalRun.out;
    const std::string count = std::to_string(gif->ImageCount);
    EXPECT_NE(terminalRun.out.find("100% " + count + " of " + count + " frames"), std::string::npos)
        << terminalRun.out;
    for (const char *out : {"quiet", "terminal"}) {
        std::vector<std::string> names = FolderEntries(folder.File(out));
        ASSERT_EQ(names.size(), size_t(gif->ImageCount)) << out;
        for (int i = 0; i < gif->ImageCount; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame-%03d.bmp", i);
            EXPECT_EQ(names[i], name);
            BmpPixels bmp = ReadBmp(folder.File(out) + "/" + name);
            const SavedImage &image = gif->SavedImages[i];
            ASSERT_EQ(bmp.width, image.ImageDesc.Width);
            ASSERT_EQ(bmp.height, image.ImageDesc.Height);
            const uint8_t mask = uint8_t((1u << bmp.bits) - 1);
            for (size_t p = 0; p < bmp.pixels.size(); ++p)
                ASSERT_EQ(bmp.pixels[p], image.RasterBits[p] & mask) << name << " pixel " << p;
        }
    }
    DGifCloseFile(gif, &error);
}

namespace {
// A BMP file: 14-byte header, 40-byte info header, colors, `gap` spare
// bytes, then rows (bottom-up, or top-down when `topDown`).
Bytes MakeBmp(int width, int height, int bits, const Bytes &pixels, int colorCount, int gap = 0,
              bool topDown = false) {
    const int stride = static_cast<int>(DibRowBytes(bits, width));
    Bytes file(14 + 40 + 4 * colorCount + gap + stride * height, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, uint32_t(file.size()));
    const uint32_t offset = 14 + 40 + 4 * colorCount + gap;
    put32(10, offset);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(topDown ? -height : height));
    file[26] = 1;
    file[28] = uint8_t(bits);
    put32(46, colorCount == (1 << bits) ? 0 : uint32_t(colorCount));
    for (int i = 0; i < colorCount; ++i) {
        file[54 + 4 * i] = uint8_t(i * 3);
        file[54 + 4 * i + 1] = uint8_t(i * 5);
        file[54 + 4 * i + 2] = uint8_t(255 - i);
    }
    for (int y = 0; y < height; ++y) {
        const int fileRow = topDown ? y : height - 1 - y;
        uint8_t *row = &file[offset + size_t(fileRow) * stride];
        for (int x = 0; x < width; ++x) {
            const uint8_t p = pixels.empty() ? 0 : pixels[size_t(y) * width + x];
            if (bits == 8)
                row[x] = p;
            else if (bits == 4)
                row[x / 2] |= uint8_t((p & 15) << (x % 2 ? 0 : 4));
            else if (bits == 1)
                row[x / 8] |= uint8_t((p & 1) << (7 - x % 8));
            else if (bits == 24) // the color entry p would have
                for (int i = 0; i < 3; ++i)
                    row[3 * x + i] = uint8_t(i == 2 ? 255 - p : p * (3 + 2 * i));
        }
    }
    return file;
}
} // namespace

TEST(ToolSave, RoundTripsThroughGifGiveTheSameBmp) {
    TempFolder folder;
    const std::string gif = folder.File("out.gif");
    // A frame of the sample, saved, a second appended, both loaded back.
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(folder.File("a.bmp")))
                  .exitCode,
              0);
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 2 " + Quote(folder.File("b.bmp")))
                  .exitCode,
              0);
    // save creates the GIF and append must then find it, so the order of the two calls decides
    // that a.bmp becomes frame 0 and b.bmp frame 1.
    ToolRun save = RunTool("save " + Quote(folder.File("a.bmp")) + " " + Quote(gif) +
                           " --comment hello --quiet");
    ASSERT_EQ(save.exitCode, 0) << save.err;
    ToolRun append = RunTool("append " + Quote(folder.File("b.bmp")) + " " + Quote(gif) +
                             " --delay 25 --transparent 1,2,3 --interlace --quiet");
    ASSERT_EQ(append.exitCode, 0) << append.err;
    EXPECT_NE(RunTool("info " + Quote(gif) + " 0 --json").out.find("\"frameTotal\":2"),
              std::string::npos);
    // The whole file: both frames with the call's delay, disposal 1 and
    // the transparent entry where the frame has that color.
    const std::string whole = RunTool("info " + Quote(gif) + " --json").out;
    // The three fields are searched as one piece of text, so they must belong to the same frame.
    // Only the append asked for interlacing and a delay of 25.
    EXPECT_NE(whole.find("\"interlaced\":true,\"delay\":25,\"disposal\":1"), std::string::npos)
        << whole;
    for (const char *frame : {"0", "1"}) {
        const std::string back = folder.File(std::string("back") + frame + ".bmp");
        ASSERT_EQ(RunTool("load " + Quote(gif) + " " + frame + " " + Quote(back)).exitCode, 0);
        // Whole files are compared, not just pixels: the depth, the color table and the order of
        // its entries must survive saving and loading too. Frame 1 went through interlacing on the
        // way and still has to come back in normal row order.
        EXPECT_EQ(ReadBytes(back), ReadBytes(folder.File(frame[0] == '0' ? "a.bmp" : "b.bmp")))
            << frame;
    }
    // BMP files of 1 and 4 bits, with a gap before the pixels, and top-down.
    struct Case {
        int width, height, bits, colors, gap;
        bool topDown;
    } cases[] = {{9, 5, 1, 2, 0, false}, {7, 3, 4, 5, 10, false}, {13, 4, 8, 20, 3, true}};
    for (const Case &c : cases) {
        Bytes pixels(c.width * c.height);
        // The remainder keeps each index below the number of colors in the table. As 7 has no
        // common factor with 2, 5 or 20, and each picture has more pixels than colors, every color
        // of the table is used.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 % c.colors);
        const std::string in = folder.File("in.bmp"), out = folder.File("in.gif");
        WriteBytes(in, MakeBmp(c.width, c.height, c.bits, pixels, c.colors, c.gap, c.topDown));
        ASSERT_EQ(RunTool("save " + Quote(in) + " " + Quote(out)).exitCode, 0);
        int error = 0;
        GifFileType *decoded = DGifOpenFileName(out.c_str(), &error);
        ASSERT_NE(decoded, nullptr);
        ASSERT_EQ(DGifSlurp(decoded), GIF_OK);
        // giflib gives the rows top first, as `pixels` has them, so a reader that missed the
        // negative height of the third case would show its rows upside down here. The indexes must
        // also come through unchanged, without the palette being sorted or packed.
        EXPECT_EQ(Bytes(decoded->SavedImages[0].RasterBits,
                        decoded->SavedImages[0].RasterBits + pixels.size()),
                  pixels)
            << c.bits << " bits";
        DGifCloseFile(decoded, &error);
    }
}

// An image without a palette of its own is written at the fewest bits that
// hold its colors (a table of 2, 4, 8, ... 256 entries), as other GIF
// writers write it: its codes start as narrow as they can.
TEST(ToolSave, ColorsOfTheirOwnAtTheFewestBitsThatHoldThem) {
    TempFolder folder;
    const std::string in = folder.File("in.bmp"), out = folder.File("out.gif");
    struct Case {
        int colors, bits;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {16, 4}, {17, 5}, {200, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.colors);
        const int width = 29, height = 9;
        Bytes pixels(width * height);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 % c.colors);
        WriteBytes(in, MakeBmp(width, height, 24, pixels, 0));
        ASSERT_EQ(RunTool("save " + Quote(in) + " " + Quote(out) + " --quiet").exitCode, 0);
        EXPECT_NE(RunTool("info " + Quote(out) + " 0 --json")
                      .out.find("\"bitsPerPixel\":" + std::to_string(c.bits)),
                  std::string::npos);
        int error = 0;
        GifFileType *decoded = DGifOpenFileName(out.c_str(), &error);
        ASSERT_NE(decoded, nullptr);
        ASSERT_EQ(DGifSlurp(decoded), GIF_OK);
        const ColorMapObject *map = decoded->SColorMap;
        ASSERT_NE(map, nullptr);
        for (size_t i = 0; i < pixels.size(); ++i) {
            const GifColorType color = map->Colors[decoded->SavedImages[0].RasterBits[i]];
            const int p = pixels[i];
            ASSERT_EQ(color.Red, 255 - p) << i;
            ASSERT_EQ(color.Green, uint8_t(p * 5)) << i;
            ASSERT_EQ(color.Blue, uint8_t(p * 3)) << i;
        }
        DGifCloseFile(decoded, &error);
    }
}

TEST(ToolSave, RefusalsWriteNothing) {
    TempFolder folder;
    const std::string out = folder.File("out.gif");
    // 24 bits of 289 colors, more than a GIF holds (reduced; see
    // interop/check_image_files.py).
    Bytes deep = MakeBmp(17, 17, 24, {}, 0);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x) deep[54 + size_t(y) * 52 + 3 * x] = uint8_t(y * 17 + x);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x) deep[54 + size_t(y) * 52 + 3 * x + 1] = uint8_t(y);
    WriteBytes(folder.File("deep.bmp"), deep);
    WriteBytes(folder.File("text.bmp"), {'h', 'e', 'l', 'l', 'o'});
    WriteBytes(folder.File("junk.bmp"), {0, 1, 2, 3});
    Bytes cut = MakeBmp(8, 8, 8, {}, 256);
    cut.resize(cut.size() - 10);
    WriteBytes(folder.File("cut.bmp"), cut);
    struct Case {
        std::string arguments;
        int exitCode;
        const char *inErr;
    } cases[] = {
        {"save " + Quote(folder.File("deep.bmp")) + " " + Quote(out) + " --colors 1", 2,
         "--colors takes"},
        {"save " + Quote(folder.File("deep.bmp")) + " " + Quote(out) + " --dither ordered", 2,
         "--dither takes none or floyd-steinberg"},
        {"make " + Quote(out) + " " + Quote(folder.File("deep.bmp")) + " --alpha-threshold 300", 2,
         "--alpha-threshold takes"},
        {"save " + Quote(folder.File("text.bmp")) + " " + Quote(out), 1, "it is a text file"},
        {"save /dev/null " + Quote(out), 1, "it is an empty file"},
        {"save " + Quote(folder.File("junk.bmp")) + " " + Quote(out), 1,
         "not a PNG, BMP, JPEG, WebP or GIF file"},
        {"save " + Quote(folder.File("cut.bmp")) + " " + Quote(out), 1, "cut short"},
        {"save " + Quote(folder.File("none.bmp")) + " " + Quote(out), 1, "cannot read"},
        {"save " + Quote(folder.File("deep.bmp")), 2, "expected"},
        {"save a.bmp b.gif --transparent 1,2", 2, "R,G,B"},
        {"append a.bmp b.gif --delay x", 2, "--delay"},
        {"save a.bmp b.gif --delay 5", 2, "unknown option"},
    };
    for (const Case &c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_FALSE(FileExists(out));
    }
}

// append keeps the look of a whole GIF; the module's rebuild (--rebuild)
// refuses where it would change the look, unless --force.
TEST(ToolAppend, KeepsTheLookOrRefusesToChangeIt) {
    TempFolder folder;
    const std::string bmp = folder.File("frame.bmp");
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(bmp)).exitCode, 0);
    // Frames placed off 0,0, with disposal 2, a transparent index, a loop
    // count of 1000 and a screen larger than its frames.
    const Bytes frame = {0x00, 0x01, 0x00, 0x01};
    GifBuilder looks;
    looks.Header().Screen(300, 200, 0x80);
    // After the application name comes a sub-block with the id 1 and the loop count, low byte
    // first: E8 03 is 1000.
    looks.Extension(
        0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, Bytes{1, 0xE8, 0x03}});
    // In the packed byte 09 the disposal is in bits 2 to 4 and gives 2, and the lowest bit says
    // that the transparent index at the end, 1, counts. The delay, low byte first, is 10. The next
    // control block has 04: disposal 1 and no transparency.
    looks.Extension(0xF9, {Bytes{0x09, 10, 0, 1}});
    looks.Image(2, 2, 0, frame, 2);
    looks.Extension(0xF9, {Bytes{0x04, 10, 0, 0}});
    looks.Image(2, 2, 0, frame, 2);
    looks.Trailer();
    Bytes shifted = looks.bytes;
    const std::string anim = folder.File("anim.gif"), text = folder.File("notes.gif"),
                      cut = folder.File("cut.gif");
    WriteBytes(text, {'h', 'e', 'l', 'l', 'o'});
    // Six bytes off the end take the trailer and also the end of the second frame's image data, so
    // the file breaks off inside frame 1 while frame 0 is still whole.
    WriteBytes(cut, Bytes(looks.bytes.begin(), looks.bytes.end() - 6));
    // Every text listed has to appear in the one refusal, so all the losses are told at once
    // instead of one per attempt.
    struct Case {
        std::string target;
        std::vector<const char *> said;
    } cases[] = {
        {anim,
         {"disposal 2 or more would get disposal 1", "the transparency of frame 0",
          "the delay of frames 0 and 1 would become 0", "the loop count 1000 would become 0",
          "the screen of 300 x 200 would shrink to 120 x 80"}},
        {text, {"would be replaced by a one-frame GIF: it is not a GIF file"}},
        {cut, {"it is cut short in frame 1, and a rebuild would lose the frames"}},
    };
    WriteBytes(anim, looks.bytes);
    for (const Case &c : cases) {
        const Bytes before = ReadBytes(c.target);
        const ToolRun refused =
            RunTool("append " + Quote(bmp) + " " + Quote(c.target) + " --rebuild");
        EXPECT_EQ(refused.exitCode, 1) << c.target;
        for (const char *part : c.said)
            EXPECT_NE(refused.err.find(part), std::string::npos) << refused.err;
        EXPECT_EQ(ReadBytes(c.target), before) << "a refusal changes nothing";
        // A damaged GIF with frames is never rebuilt: its later frames
        // would be lost.
        const bool damaged = c.target == cut;
        // The option is named in the message just where repeating the command with --force can
        // work. For the cut file no such way is offered, and the forced run below has to fail as
        // well.
        EXPECT_EQ(refused.err.find("--rebuild") != std::string::npos, !damaged) << refused.err;
        const ToolRun rebuilt =
            RunTool("append " + Quote(bmp) + " " + Quote(c.target) + " --rebuild --force");
        EXPECT_EQ(rebuilt.exitCode, damaged ? 1 : 0) << rebuilt.err;
        if (damaged) {
            EXPECT_EQ(ReadBytes(c.target), before);
            EXPECT_NE(rebuilt.err.find("cut short in frame 1"), std::string::npos) << rebuilt.err;
        }
    }
    // Without --rebuild: every byte before the trailer stays, the frame
    // goes after the last one with its place, delay and disposal.
    WriteBytes(anim, looks.bytes);
    // The animation has been written anew by now, because the forced rebuild in the loop replaced
    // it. This append has to keep exactly the things that the rebuild gave up.
    const ToolRun kept = RunTool("append " + Quote(bmp) + " " + Quote(anim) +
                                 " --at 7,9 --delay 33 --disposal previous --comment added");
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    const Bytes after = ReadBytes(anim);
    ASSERT_GT(after.size(), looks.bytes.size());
    // The comparison leaves out the first 10 bytes, which are the signature and the screen's width
    // and height, since an append may have to change those. It also stops before the old trailer,
    // whose place the new blocks take.
    EXPECT_TRUE(std::equal(looks.bytes.begin() + 10, looks.bytes.end() - 1, after.begin() + 10))
        << "the blocks before the trailer are kept";
    const ToolRun info = RunTool("info " + Quote(anim) + " --json");
    // The old loop count and the first frame's control values have to be there beside the new
    // frame's own. Disposal 3 is the number for `previous` in the format.
    for (const char *part :
         {"\"loop\":1000", "\"comments\":[\"added\"]", "\"disposal\":2,\"transparent\":1}",
          "{\"left\":7,\"top\":9,\"width\":120,\"height\":80", "\"delay\":33,\"disposal\":3"})
        EXPECT_NE(info.out.find(part), std::string::npos) << part << " in " << info.out;
    WriteBytes(text, {'h', 'e', 'l', 'l', 'o'}); // the rebuild above made it a GIF
    EXPECT_EQ(RunTool("append " + Quote(bmp) + " " + Quote(text)).exitCode, 1)
        << "a file that is no whole GIF is refused as before";
    // The corpus: frames that gifsicle-like encoders place off 0,0.
    const std::string redBlue =
        std::string(QV3_CORPUS_DIR) + "/wuffs/test/data/animated-red-blue.gif";
    if (FileExists(redBlue)) {
        WriteBytes(anim, ReadBytes(redBlue));
        const ToolRun refused = RunTool("append " + Quote(bmp) + " " + Quote(anim) + " --rebuild");
        EXPECT_NE(refused.err.find("frames 1-3 placed off 0,0"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("the loop count 2 would become 0"), std::string::npos);
    }
}

// The target is read and written on a piece at a time: a file of several
// pieces, with blocks across their edges, keeps every byte before its
// trailer; cut anywhere, even far past its first piece, it is refused and
// stays as it was.
TEST(ToolAppend, KeepsALargeFileWholeAndRefusesItCut) {
    TempFolder folder;
    const std::string bmp = folder.File("frame.bmp");
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(bmp)).exitCode, 0);
    GifBuilder large;
    large.Header().Screen(2, 2, 0x80);
    // With its length byte a sub-block of `big` takes 256 bytes and one of `odd` 200, so the two
    // comments hold 665,600 and 180,000 bytes. Together they exceed the 786,432 asserted below.
    // The short comment in front and the differing lengths keep the blocks from starting at round
    // offsets.
    std::vector<Bytes> small(3, Bytes(7, 'a')), big(2600, Bytes(255, 'b')),
        odd(900, Bytes(199, 'c'));
    large.Extension(0xFE, small).Extension(0xFE, big).Image(2, 2, 0, {0x00, 0x01, 0x00, 0x01}, 2);
    large.Extension(0xFE, odd).Image(2, 2, 0, {0x01, 0x00, 0x01, 0x00}, 2).Trailer();
    ASSERT_GT(large.bytes.size(), 3u * 256 * 1024);
    const std::string anim = folder.File("large.gif");
    WriteBytes(anim, large.bytes);
    const ToolRun kept = RunTool("append " + Quote(bmp) + " " + Quote(anim));
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    const Bytes after = ReadBytes(anim);
    ASSERT_GT(after.size(), large.bytes.size());
    // The frame added is 120 x 80 and the old screen 2 x 2, so the size fields in the first 10
    // bytes are left out of the comparison.
    EXPECT_TRUE(std::equal(large.bytes.begin() + 10, large.bytes.end() - 1, after.begin() + 10));
    EXPECT_EQ(RunTool("info " + Quote(anim)).exitCode, 0);
    // The cuts fall exactly at 256 KiB, one byte past it, in the middle and just before the
    // trailer. The last one lacks a single byte and has all its frames, and must be refused all
    // the same.
    for (const size_t cutAt : {size_t{256 * 1024}, size_t{256 * 1024 + 1}, large.bytes.size() / 2,
                               large.bytes.size() - 1}) {
        // Taken from the bytes in memory, since the file on disk already has the appended frame or
        // an earlier cut in it.
        const Bytes cut(large.bytes.begin(), large.bytes.begin() + long(cutAt));
        WriteBytes(anim, cut);
        const ToolRun refused = RunTool("append " + Quote(bmp) + " " + Quote(anim));
        EXPECT_EQ(refused.exitCode, 1) << cutAt;
        EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
        EXPECT_EQ(ReadBytes(anim), cut) << cutAt;
    }
    // The two entries are the input frame.bmp and the target itself.
    EXPECT_EQ(FolderEntries(folder.path).size(), 2u) << "nothing left beside the target";
}

// A file that ends with its trailer, has one name and keeps its header
// (GIF89a, a frame within its screen) gets the new frame where it stands:
// the same file, its bytes before the trailer untouched. A write that fails
// at any point of it (the file size limit stands in for a full disk)
// leaves the file as it was. A file whose header must change, with bytes
// after its trailer, or with a second name, is replaced whole.
TEST(ToolAppend, InPlaceWhenTheFileEndsWithItsTrailer) {
    TempFolder folder;
    const std::string bmp = folder.File("frame.bmp"), anim = folder.File("anim.gif");
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(bmp)).exitCode, 0);
    // Its comment makes it larger than what the tool says on a failure,
    // which goes to a file under the same size limit below.
    const auto file = [](const char *version, uint16_t width, uint16_t height) {
        GifBuilder gif;
        gif.Header(version)
            .Screen(width, height, 0x80)
            .Extension(0xFE, std::vector<Bytes>(8, Bytes(250, 'c')));
        gif.Image(2, 2, 0, {0x00, 0x01, 0x00, 0x01}, 2).Trailer();
        return gif.bytes;
    };
    const auto inode = [](const std::string &path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const std::string append = "append " + Quote(bmp) + " " + Quote(anim) + " --at 10,10";
    // A GIF87a file whose screen the new frame (120 x 80 at 10,10) widens:
    // its header is not written in place.
    const Bytes small = file("GIF87a", 4, 4);
    WriteBytes(anim, small);
    ino_t original = inode(anim);
    ASSERT_EQ(RunTool(append).exitCode, 0);
    const Bytes widened = ReadBytes(anim);
    EXPECT_NE(inode(anim), original) << "replaced whole";
    ASSERT_GT(widened.size(), small.size());
    EXPECT_EQ(std::string(widened.begin(), widened.begin() + 6), "GIF89a");
    EXPECT_EQ(widened[6] | widened[7] << 8, 130);
    EXPECT_EQ(widened[8] | widened[9] << 8, 90);
    EXPECT_TRUE(std::equal(small.begin() + 10, small.end() - 1, widened.begin() + 10));
    EXPECT_EQ(widened.back(), 0x3B);

    // The same frame in a GIF89a screen that holds it: in place.
    const Bytes before = file("GIF89a", 130, 90);
    WriteBytes(anim, before);
    original = inode(anim);
    ASSERT_EQ(RunTool(append).exitCode, 0);
    const Bytes grown = ReadBytes(anim);
    EXPECT_EQ(inode(anim), original) << "appended where it stands";
    ASSERT_EQ(grown.size(), widened.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end() - 1, grown.begin()));
    EXPECT_TRUE(std::equal(widened.begin() + 10, widened.end(), grown.begin() + 10));
    EXPECT_EQ(RunTool("info " + Quote(anim)).exitCode, 0);
    EXPECT_EQ(FolderEntries(folder.path).size(), 2u) << "nothing left beside the target";

    // Every limit short of the grown file fails the write somewhere: the
    // file stays as it was.
    int failures = 0;
    for (size_t limit = before.size() / 512 * 512; limit < grown.size(); limit += 512) {
        WriteBytes(anim, before);
        const ToolRun run =
            RunToolWith("trap '' XFSZ; ulimit -f " + std::to_string(limit / 512) + ";", append);
        if (run.exitCode == 0) continue;
        ++failures;
        EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
        EXPECT_EQ(ReadBytes(anim), before) << "limit " << limit;
    }
    EXPECT_GT(failures, 0);

    // Bytes after the trailer, or a second name: replaced whole.
    Bytes trailing = before;
    trailing.push_back('x');
    WriteBytes(anim, trailing);
    original = inode(anim);
    ASSERT_EQ(RunTool(append).exitCode, 0);
    EXPECT_NE(inode(anim), original);
    EXPECT_EQ(ReadBytes(anim), grown) << "the bytes after the trailer are dropped";
    WriteBytes(anim, before);
    const std::string second = folder.File("second.gif");
    ASSERT_EQ(::link(anim.c_str(), second.c_str()), 0);
    ASSERT_EQ(RunTool(append).exitCode, 0);
    EXPECT_EQ(ReadBytes(anim), grown);
    EXPECT_EQ(ReadBytes(second), before) << "the other name keeps the old content";
}

// The tool's append reads a file as the module's walk does: what the module
// takes for the trailer is where the new frame goes, and stray bytes
// between blocks are passed over, so that info and load see every frame
// the append kept and the one it added.
TEST(ToolAppend, SeesTheFramesTheModuleSees) {
    TempFolder folder;
    const std::string bmp = folder.File("frame.bmp"), anim = folder.File("anim.gif");
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(bmp)).exitCode, 0);
    const auto twoFrames = [](const Bytes &between, const Bytes &after) {
        GifBuilder gif;
        gif.Header().Screen(200, 200, 0x80);
        gif.Image(2, 2, 0, {0x00, 0x01, 0x00, 0x01}, 2).Raw(between);
        gif.Image(2, 2, 0, {0x01, 0x00, 0x01, 0x00}, 2).Raw(after).Trailer();
        return gif.bytes;
    };
    const struct Case {
        const char *name;
        Bytes file;
        int frames; // as the module walks it
    } cases[] = {
        // An unknown label's bytes are introducers: its 0x3B is the trailer.
        {"an unknown extension holding 0x3B after the last frame",
         twoFrames({}, {0x21, 0x99, 0x03, 0x3B, 0x42, 0x43, 0x00}), 2},
        {"an unknown extension holding 0x3B between frames",
         twoFrames({0x21, 0x99, 0x03, 0x3B, 0x42, 0x43, 0x00}, {}), 1},
        {"a stray byte between blocks", twoFrames({0x42}, {}), 2},
        {"a stray byte before the trailer", twoFrames({}, {0x07}), 2},
        // A fixed part of size 0 is followed by sub-blocks all the same.
        {"a graphic control of no fixed part holding 0x3B",
         twoFrames({0x21, 0xF9, 0x00, 0x02, 0x3B, 0x3B, 0x00}, {}), 2},
    };
    const auto framesOf = [](const std::string &path) {
        ImageInfo info = {};
        return _QV3GifFileInfo(path.c_str(), 0, &info) ? int(info.frameTotal) : -1;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(anim, c.file);
        ASSERT_EQ(framesOf(anim), c.frames);
        const ToolRun run = RunTool("append " + Quote(bmp) + " " + Quote(anim));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(framesOf(anim), c.frames + 1);
        EXPECT_EQ(RunTool("load " + Quote(anim) + " " + std::to_string(c.frames) + " " +
                          Quote(folder.File("new.bmp")))
                      .exitCode,
                  0);
        EXPECT_EQ(ReadBytes(folder.File("new.bmp")), ReadBytes(bmp)) << "the new frame is last";
    }
}

// Another program writes the target while the tool appends to it, at a
// random moment of each round: a thread that rewrites the last frame's
// colors in place (the same length, other bytes, again and again), or one
// that truncates the file and writes a GIF of its own (as cp does). An
// append that exits 0 leaves the file the version it read with the new
// frame after its frames; one that exits 1 leaves the file byte for byte as
// the other program wrote it. Never fewer frames, never a mixture.
TEST(ToolAppend, AnotherWriterNeverCostsFramesOrItsOwnBytes) {
    TempFolder folder;
    const std::string anim = folder.File("anim.gif"), bmp = folder.File("frame.bmp");
    // 30 frames of noise, written by the module.
    std::vector<std::array<uint8_t, 3>> colors;
    for (int i = 0; i < 256; ++i) colors.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    std::mt19937 rng(32);
    size_t lastFrameAt = 0;
    for (int frame = 0; frame < 30; ++frame) {
        Bytes pixels(16 * 16);
        for (uint8_t &pixel : pixels) pixel = uint8_t(rng());
        HGLOBAL dib = MakeDib(16, 16, 8, pixels, colors);
        if (frame == 29) lastFrameAt = ReadBytes(anim).size() - 1;
        ASSERT_EQ(_QV3GifFileSave(anim.c_str(), dib, 0, 0, 0, 0, 0, frame == 0 ? 0 : 1, 10, nullptr,
                                  1, 0, 0, 0),
                  1);
        GlobalFree(dib);
    }
    const Bytes baseA = ReadBytes(anim);
    // The last frame: its graphic control, its descriptor, then its colors.
    const size_t colorsAt = lastFrameAt + 8 + 10;
    ASSERT_EQ(baseA[lastFrameAt], 0x21);
    ASSERT_EQ(baseA[colorsAt - 10], 0x2C);
    Bytes baseB = baseA;
    for (size_t i = colorsAt; i < colorsAt + 768; ++i) baseB[i] ^= 0x5A;
    const Bytes colorsB(baseB.begin() + long(colorsAt), baseB.begin() + long(colorsAt + 768));
    const Bytes colorsA(baseA.begin() + long(colorsAt), baseA.begin() + long(colorsAt + 768));
    ASSERT_EQ(RunTool("load " + Quote(anim) + " 3 " + Quote(bmp)).exitCode, 0);
    GifBuilder other;
    other.Header().Screen(30, 30, 0x80).Raw(Bytes(6, 0x11));
    other.Image(30, 30, 0, Bytes(900, 1), 2).Trailer();

    const std::string keepLook = "append " + Quote(bmp) + " " + Quote(anim) + " --delay 10";
    const std::string rebuild = keepLook + " --rebuild --force";
    struct Way {
        const char *name;
        bool truncates;    // else rewrites the colors in place
        bool trailingByte; // a byte after the trailer: replaced whole
        std::string command;
    } ways[] = {
        {"rewritten in place, kept look (in place)", false, false, keepLook},
        {"rewritten in place, rebuilt by the module", false, false, rebuild},
        {"truncated and written, kept look in place", true, false, keepLook},
        {"truncated and written, kept look replaced whole", true, true, keepLook},
    };
    const auto withTail = [](Bytes bytes, bool tail) {
        if (tail) bytes.push_back('x');
        return bytes;
    };
    const auto framesOf = [](const std::string &path) {
        ImageInfo info = {};
        return _QV3GifFileInfo(path.c_str(), 0, &info) ? int(info.frameTotal) : 0;
    };
    constexpr int kRounds = 20;
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        // What the append makes of each version without another writer.
        std::vector<Bytes> expected;
        for (const Bytes *base : {&baseA, static_cast<const Bytes *>(&baseB)}) {
            WriteBytes(anim, withTail(*base, way.trailingByte));
            ASSERT_EQ(RunTool(way.command).exitCode, 0);
            expected.push_back(ReadBytes(anim));
            ASSERT_EQ(framesOf(anim), 31);
        }
        // The other program's file, when it was written before the append
        // read the target.
        WriteBytes(anim, other.bytes);
        EXPECT_EQ(RunTool(way.command).exitCode, 0);
        const Bytes otherAppended = ReadBytes(anim);
        // The same by the module's rebuild: what an append makes of it when
        // its first look found the file at the moment the other program
        // had emptied it, and the module, under the lock, found that
        // program's whole GIF (every frame kept, by its pixels).
        WriteBytes(anim, other.bytes);
        EXPECT_EQ(RunTool(rebuild).exitCode, 0);
        const Bytes otherRebuilt = ReadBytes(anim);
        const auto start = std::chrono::steady_clock::now();
        WriteBytes(anim, baseA);
        RunTool(way.command);
        const auto oneRun = std::chrono::steady_clock::now() - start;
        int kept = 0, refused = 0;
        for (int round = 0; round < kRounds; ++round) {
            WriteBytes(anim, withTail(baseA, way.trailingByte));
            const auto wait = oneRun * std::uniform_real_distribution<double>(0, 1.2)(rng);
            const int bursts = 1 + int(rng() % 40);
            std::atomic<bool> last{false};
            std::thread writer([&] {
                std::this_thread::sleep_for(wait);
                if (way.truncates) {
                    const int fd = ::open(anim.c_str(), O_WRONLY | O_TRUNC);
                    if (fd < 0 || ::write(fd, other.bytes.data(), other.bytes.size()) !=
                                      ssize_t(other.bytes.size()))
                        ADD_FAILURE() << "the other writer failed";
                    ::close(fd);
                    return;
                }
                for (int i = 0; i < bursts; ++i) {
                    const Bytes &bytes = i % 2 == 0 ? colorsB : colorsA;
                    const int fd = ::open(anim.c_str(), O_WRONLY);
                    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), off_t(colorsAt)) != 768)
                        ADD_FAILURE() << "the other writer failed";
                    ::close(fd);
                    last = i % 2 == 0;
                }
            });
            const ToolRun run = RunTool(way.command);
            writer.join();
            const Bytes now = ReadBytes(anim);
            SCOPED_TRACE("round " + std::to_string(round) + ": " + run.err);
            ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1);
            if (way.truncates) {
                // The other program's file, whole, or the append's before it.
                if (run.exitCode == 1 && run.err.find("cut it while") != std::string::npos) {
                    // The one moment no look can close: the other program
                    // cut the file between the last look and the trailer
                    // byte, which then lands past its end (unless the
                    // other program wrote again after it). Said, not
                    // hidden: its bytes whole, then zeros and that byte.
                    ++refused;
                    ASSERT_GE(now.size(), other.bytes.size());
                    EXPECT_TRUE(std::equal(other.bytes.begin(), other.bytes.end(), now.begin()));
                    if (now.size() > other.bytes.size()) {
                        EXPECT_TRUE(std::all_of(now.begin() + long(other.bytes.size()),
                                                now.end() - 1, [](uint8_t b) { return b == 0; }));
                    }
                } else if (run.exitCode == 1) {
                    ++refused;
                    EXPECT_EQ(now, other.bytes);
                    EXPECT_NE(run.err.find("nothing was changed"), std::string::npos);
                } else {
                    ++kept;
                    EXPECT_TRUE(now == other.bytes || now == expected[0] || now == otherAppended ||
                                now == otherRebuilt);
                }
                continue;
            }
            // The colors the other writer wrote last, before or after the
            // append.
            const Bytes &theirs = last ? baseB : baseA;
            EXPECT_GE(framesOf(anim), 30);
            if (run.exitCode == 1) {
                ++refused;
                EXPECT_EQ(now, withTail(theirs, way.trailingByte));
                EXPECT_NE(run.err.find("nothing was changed"), std::string::npos);
            } else {
                // A write of the other program's that came after the last
                // look, into the file this append replaced, is lost with it.
                ++kept;
                EXPECT_TRUE(now == expected[last ? 1 : 0] ||
                            (way.command == rebuild && now == expected[last ? 0 : 1]));
            }
        }
        std::printf("%s: %d rounds, %d appended, %d refused\n", way.name, kRounds, kept, refused);
    }
    EXPECT_EQ(FolderEntries(folder.path).size(), 2u) << "nothing left beside the target";
}

TEST(ToolErrors, SayWhatIsWrong) {
    TempFolder folder;
    const std::string text = folder.File("text.gif"), png = folder.File("png.gif"),
                      cut = folder.File("cut.gif"), damaged = folder.File("damaged.gif");
    WriteBytes(text, {'h', 'i'});
    WriteBytes(png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    const Bytes rings = ReadBytes(Sample("rings.gif"));
    WriteBytes(cut, Bytes(rings.begin(), rings.begin() + long(rings.size() / 2)));
    // A whole file whose image data has a minimum code size of 12.
    WriteBytes(damaged, GifBuilder()
                            .Header()
                            .Screen(2, 2, 0x80)
                            .Descriptor(2, 2, 0)
                            .ImageData(12, {0x01, 0x02})
                            .Trailer()
                            .bytes);
    const std::string out = Quote(folder.File("out.bmp"));
    struct Case {
        std::string arguments;
        int exitCode;
        std::string inErr;
    } cases[] = {
        {"load " + Quote(folder.File("missing.gif")) + " 0 " + out, 1, "No such file or directory"},
        {"load " + Quote(text) + " 0 " + out, 1, "not a GIF file"},
        {"load " + Quote(png) + " 0 " + out, 1, "not a GIF file (it is a PNG file)"},
        {"load " + Quote(cut) + " 2 " + out, 1, "cut short in frame 1"},
        {"load " + Quote(damaged) + " 0 " + out, 1, "damaged image data in frame 0"},
        {"load " + Quote(Sample("rings.gif")) + " 5 " + out, 1, "its frames are 0 to 2"},
        {"info " + Quote(cut) + " --json", 1, "cut short in frame"},
        {"info " + Quote(text), 1, "not a GIF file"},
        {"info " + Quote(png), 1, "not a GIF file (it is a PNG file)"},
        {"save " + Quote(Sample("rings.gif")) + " " + Quote(folder.File("x.gif")) + " --frame 3", 1,
         "its frames are 0 to 2"},
        {"load " + Quote(Sample("rings.gif")) + " 0 " + Quote(folder.File("f0.bmp")), 0, ""},
        {"save " + Quote(folder.File("f0.bmp")) + " " + Quote(folder.File("none/x.gif")), 1,
         "the folder " + folder.File("none") + ": No such file or directory"},
        {"load a.gif 0 b.bmp --loud", 2, "unknown option --loud"},
        {"save a.bmp b.gif --loud", 2, "usage: qv3gif save IN OUT.gif"},
        {"help append", 0, ""},
        {"frames --help", 0, ""},
        // A folder is said to be one, in every command.
        {"info " + Quote(folder.path), 1, "it is a directory"},
        {"load " + Quote(folder.path) + " 0 " + out, 1, "it is a directory"},
        {"frames " + Quote(folder.path) + " " + Quote(folder.File("d")), 1, "it is a directory"},
        {"save " + Quote(folder.path) + " " + Quote(folder.File("x.gif")), 1, "it is a directory"},
        // frames names the reason, as load does.
        {"frames " + Quote(png) + " " + Quote(folder.File("d")), 1, "(it is a PNG file)"},
        {"frames " + Quote(text) + " " + Quote(folder.File("d")), 1, "not a GIF file"},
        // A frame the file does not have fails, as for load.
        {"info " + Quote(Sample("rings.gif")) + " 9", 1, "its frames are 0 to 2"},
        // GIF bytes under another format's name only when asked for.
        {"save " + Quote(folder.File("f0.bmp")) + " " + Quote(folder.File("oops.png")), 2,
         "--force writes it all the same"},
        {"save " + Quote(folder.File("f0.bmp")) + " " + Quote(folder.File("forced.png")) +
             " --force",
         0, ""},
        {"save " + Quote(folder.File("f0.bmp")) + " " + Quote(folder.File("x.gif")) + " --frame 1",
         1, "--frame picks a frame of an animation, and it is a BMP file"},
        // The "=" form of long options.
        {"load " + Quote(Sample("rings.gif")) + " 0 " + Quote(folder.File("eq")) + " --format=png",
         0, ""},
        {"--version", 0, ""},
    };
    for (const Case &c : cases) {
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.arguments << ": " << run.err;
    }
    EXPECT_FALSE(FileExists(folder.File("out.bmp")));
    // frames reports a damaged frame and goes on with the next.
    const std::string middle = folder.File("middle.gif");
    WriteBytes(middle, GifBuilder()
                           .Header()
                           .Screen(2, 2, 0x80)
                           .Image(2, 2, 0, {0, 1, 1, 0}, 2)
                           .Descriptor(2, 2, 0)
                           .ImageData(12, {0x01, 0x02})
                           .Image(2, 2, 0, {1, 1, 0, 0}, 2)
                           .Trailer()
                           .bytes);
    const ToolRun frames = RunTool("frames " + Quote(middle) + " " + Quote(folder.File("f")));
    EXPECT_EQ(frames.exitCode, 1);
    EXPECT_NE(frames.err.find("damaged image data in frame 1; going on"), std::string::npos)
        << frames.err;
    EXPECT_EQ(FolderEntries(folder.File("f")),
              (std::vector<std::string>{"frame-000.png", "frame-002.png"}));
    EXPECT_NE(RunTool("help append").out.find("usage: qv3gif append IN ANIM.gif"),
              std::string::npos);
    EXPECT_EQ(RunTool("--version").out, "qv3gif 0.2.0\n");
    // "--" ends the options: a file whose name begins with "-".
    ASSERT_EQ(RunToolWith("cd " + Quote(folder.path) + " &&",
                          "load " + Quote(Sample("rings.gif")) + " 0 -- -frame.bmp")
                  .exitCode,
              0);
    EXPECT_TRUE(FileExists(folder.File("-frame.bmp")));
    // A transparent color that the palette does not have is said to do nothing.
    const ToolRun unmatched = RunTool("save " + Quote(folder.File("-frame.bmp")) + " " +
                                      Quote(folder.File("t.gif")) + " --transparent 1,2,3");
    EXPECT_EQ(unmatched.exitCode, 0);
    EXPECT_NE(unmatched.err.find("nothing of it will be transparent"), std::string::npos)
        << unmatched.err;
}

// Standard input is spooled only as far as its header says an image can
// need: an endless stream is refused, and the temporary folder is left empty.
TEST(ToolInput, EndlessStandardInputIsBounded) {
    TempFolder folder, temporary;
    const std::string out = folder.File("out");
    const std::string png100 = "printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR\\0\\0\\0d\\0\\0\\0d"
                               "\\010\\002\\0\\0\\0\\0\\0\\0\\0'";
    struct Case {
        std::string producer, command;
        const char *said;
    } cases[] = {
        {"true", "info -", "not a GIF file"},
        {"exec cat /dev/zero", "info -", "not a GIF file"},
        {"exec cat /dev/zero", "save - " + Quote(out + ".gif"), "cannot read"},
        {"printf GIF89a; exec cat /dev/zero",
         "load - 0 " + Quote(out + ".bmp") + " --max-pixels 1000",
         "standard input holds more than 67110864 bytes"},
        {png100 + "; exec cat /dev/zero", "save - " + Quote(out + ".gif"),
         "standard input holds more than"},
        // Headers that declare more than the readers take are refused at
        // once, before anything is spooled.
        {png100 + "; exec cat /dev/zero", "save - " + Quote(out + ".gif") + " --max-pixels 9999",
         "standard input is an image of 100 x 100, 10000 pixels, more than the limit of 9999"},
        {"printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR\\0\\1\\206\\240\\0\\1\\206\\240"
         "\\010\\002\\0\\0\\0\\0\\0\\0\\0'; exec cat /dev/zero",
         "save - " + Quote(out + ".gif"),
         "standard input is an image of 100000 x 100000, larger than 65535 pixels on a side"},
        {"printf 'BM\\0\\0\\0\\0\\0\\0\\0\\0\\066\\0\\0\\0\\050\\0\\0\\0\\040\\116\\0\\0"
         "\\340\\261\\377\\377\\001\\0\\030\\0'; exec cat /dev/zero",
         "save - " + Quote(out + ".gif"),
         "standard input is an image of 20000 x 20000, 400000000 pixels, more than the limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.producer + " | " + c.command);
        // The file size limit keeps a stream that is spooled to its end
        // (as they once were) from filling the disk.
        const std::string shell =
            "(" + c.producer + ") | TMPDIR=" + Quote(temporary.path) +
            " exec sh -c 'ulimit -f 2000000; exec \"$0\" \"$@\"' \"$0\" \"$@\"";
        const ToolRun run = RunToolWith("timeout 60 sh -c " + Quote(shell), c.command);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_TRUE(FolderEntries(temporary.path).empty());
        EXPECT_TRUE(FolderEntries(folder.path).empty());
    }
}

// A GIF on standard input is read up to its trailer: what follows is noted,
// not spooled (an endless stream after it included), and messages name
// standard input, not the file it is spooled to.
TEST(ToolInput, AGifOnStandardInputEndsAtItsTrailer) {
    TempFolder folder, temporary;
    GifBuilder gif;
    gif.Header().Screen(3, 2, 0x80).Image(3, 2, 0, {0, 1, 0, 1, 0, 1}, 2).Trailer();
    const std::string source = folder.File("source.gif"), out = folder.File("out.bmp");
    WriteBytes(source, gif.bytes);
    WriteBytes(folder.File("cut.gif"), Bytes(gif.bytes.begin(), gif.bytes.end() - 4));
    const char *const warning = "standard input goes on after the GIF's trailer";
    struct Case {
        std::string producer, command;
        int exitCode;
        bool warned;
        const char *said;
    } cases[] = {
        {"cat " + Quote(source), "info -", 0, false, "-: GIF89a, screen 3 x 2"},
        {"cat " + Quote(source) + "; echo more", "info -", 0, true, "1 frame"},
        {"cat " + Quote(source) + "; exec cat /dev/zero", "load - 0 " + Quote(out), 0, true, ""},
        {"cat " + Quote(source), "load - 1 " + Quote(out), 1, false,
         "cannot load frame 1 of standard input: no such frame"},
        {"cat " + Quote(folder.File("cut.gif")), "load - 0 " + Quote(out), 3, false,
         "standard input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.producer + " | " + c.command);
        std::filesystem::remove(out);
        const std::string shell =
            "(" + c.producer + ") | TMPDIR=" + Quote(temporary.path) +
            " exec sh -c 'ulimit -f 2000000; exec \"$0\" \"$@\"' \"$0\" \"$@\"";
        const ToolRun run = RunToolWith("timeout 60 sh -c " + Quote(shell), c.command);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.err.find(warning) != std::string::npos, c.warned) << run.err;
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.err.find(temporary.path), std::string::npos) << run.err;
        EXPECT_TRUE(FolderEntries(temporary.path).empty());
        if (c.exitCode == 0 && c.command.find("load - 0") != std::string::npos) {
            BmpPixels bmp = ReadBmp(out);
            EXPECT_EQ(bmp.width, 3);
            EXPECT_EQ(bmp.pixels, (Bytes{0, 1, 0, 1, 0, 1}));
        }
    }
}

// On a terminal: no image bytes are written to it, and the progress bar
// fits its width.
TEST(ToolTerminal, NoImageOnItAndABarThatFits) {
    TempFolder folder;
    const ToolRun image = RunToolOnTerminal("load " + Quote(Sample("rings.gif")) + " 0 -");
    EXPECT_NE(image.out.find("standard output is a terminal"), std::string::npos) << image.out;
    // A BMP file begins with these two letters, so finding them would mean that image bytes
    // reached the terminal in spite of the message.
    EXPECT_EQ(image.out.find("BM"), std::string::npos);
    // A terminal of 50 columns (the tool's own command line is the prefix;
    // what RunToolWith adds after it is only an argument of `true`).
    const std::string frames = std::string(QV3_TOOL_PATH) + " frames " +
                               Quote(Sample("rings.gif")) + " " + Quote(folder.File("f"));
    // script gives the command a terminal of its own, stty sets its width before the tool starts,
    // and the recording goes to /dev/null. The final `true` discards the exit status, as only the
    // text matters here.
    const ToolRun narrow =
        RunToolWith("script -qec " + Quote("stty cols 50; " + frames) + " /dev/null; true", "");
    size_t widest = 0;
    for (size_t start = 0; start < narrow.out.size();) {
        // The bar is drawn again and again after a carriage return, so each redraw counts as a
        // line of its own. Split at newlines only, all the redraws would add up to one very long
        // line.
        size_t end = narrow.out.find_first_of("\r\n", start);
        if (end == std::string::npos) end = narrow.out.size();
        widest = std::max(widest, end - start);
        start = end + 1;
    }
    // Makes sure that a bar was drawn at all; without one, the width check that follows would pass
    // for nothing.
    EXPECT_NE(narrow.out.find('#'), std::string::npos) << narrow.out;
    EXPECT_LE(widest, 50u) << narrow.out;
}

// make: frames in one pass, each with its delay, the loop count and the
// comment; a bad input writes nothing and leaves OUT as it was.
TEST(ToolMake, AnAnimationFromImagesInOnePass) {
    TempFolder folder;
    std::vector<std::string> inputs;
    for (int frame = 0; frame < 3; ++frame) {
        inputs.push_back(folder.File("f" + std::to_string(frame) + (frame == 1 ? ".png" : ".bmp")));
        ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " " + std::to_string(frame) + " " +
                          Quote(inputs.back()))
                      .exitCode,
                  0);
    }
    const std::string out = folder.File("made.gif");
    std::string arguments = "make " + Quote(out);
    for (const std::string &input : inputs) arguments += " " + Quote(input);
    const ToolRun made = RunTool(arguments + " --delays 5,7 --loop 2 --comment=made --quiet");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const ToolRun info = RunTool("info " + Quote(out) + " --json");
    EXPECT_NE(info.out.find("\"loop\":2,\"comments\":[\"made\"]"), std::string::npos) << info.out;
    for (const char *delay : {"\"delay\":5,", "\"delay\":7,\"disposal\":1,\"transparent\":null}]"})
        EXPECT_NE(info.out.find(delay), std::string::npos) << info.out;
    // Shown as the frames were (their colors in one global table now).
    for (int frame = 0; frame < 3; ++frame) {
        const std::string again = folder.File("again.png");
        ASSERT_EQ(RunTool("load " + Quote(out) + " " + std::to_string(frame) + " " + Quote(again) +
                          " --coalesce")
                      .exitCode,
                  0);
        const std::string original = folder.File("original.png");
        RunTool("load " + Quote(Sample("rings.gif")) + " " + std::to_string(frame) + " " +
                Quote(original) + " --coalesce");
        EXPECT_EQ(ReadBytes(again), ReadBytes(original)) << "frame " << frame;
    }
    const Bytes before = ReadBytes(out);
    WriteBytes(folder.File("text.png"), Bytes{'h', 'i'});
    GifBuilder empty;
    empty.Header().Screen(0, 0, 0).Image(0, 0, 0, {}, 2).Image(0, 0, 0, {}, 2).Trailer();
    WriteBytes(folder.File("empty.gif"), empty.bytes);
    ASSERT_EQ(mkfifo(folder.File("pipe.gif").c_str(), 0600), 0);
    struct Case {
        std::string arguments;
        int exitCode;
        const char *said;
    } refused[] = {
        {"make " + Quote(out) + " " + Quote(inputs[0]) + " " + Quote(folder.File("text.png")), 1,
         "nothing was written"},
        {"make " + Quote(out) + " " + Quote(folder.File("missing.bmp")), 1, "cannot read"},
        {"make " + Quote(out) + " " + Quote(folder.File("empty.gif")), 1, "has no pixels"},
        {"make " + Quote(folder.File("pipe.gif")) + " " + Quote(inputs[0]), 1, "it is a pipe"},
        {"make " + Quote(folder.path) + " " + Quote(inputs[0]), 1, "it is a directory"},
        {"make " + Quote(folder.File("x.png")) + " " + Quote(inputs[0]), 2, "--force"},
        {"make " + Quote(out), 2, "at least one image"},
        {"make " + Quote(out) + " " + Quote(inputs[0]) + " --delays 5,x", 2, "N,N,..."},
        {"make " + Quote(out) + " " + Quote(inputs[0]) + " --delays 5,", 2, "N,N,..."},
        {"make " + Quote(out) + " " + Quote(inputs[0]) + " --delay 5 --delays 3,4", 2,
         "give one of them"},
        {"make " + Quote(out) + " " + Quote(inputs[0]) + " --delays 5,6", 2,
         "--delays gives 2 delays for 1 frame"},
    };
    for (const Case &c : refused) {
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(ReadBytes(out), before);
    }
    EXPECT_EQ(FolderEntries(folder.path).size(), 9u) << "nothing left beside OUT";
    // unspecified is written as keep, the default.
    const std::string kept = folder.File("kept.gif"), plain = folder.File("plain.gif");
    const std::string image = " " + Quote(inputs[0]) + " --quiet";
    ASSERT_EQ(RunTool("make " + Quote(kept) + image + " --disposal unspecified").exitCode, 0);
    ASSERT_EQ(RunTool("make " + Quote(plain) + image).exitCode, 0);
    EXPECT_EQ(ReadBytes(kept), ReadBytes(plain));
}

// A GIF's frames, made again, are the parts of the screen that change:
// shown as they were, frames whose pixels must become transparent again
// included (the frame before cleared after it, or made whole where its
// part would not do).
TEST(ToolMake, AGifsFramesAsThePartsThatChange) {
    TempFolder folder;
    const auto control = [](uint8_t disposal, int transparent) {
        return std::vector<Bytes>{{uint8_t(disposal << 2 | (transparent >= 0 ? 1 : 0)), 5, 0,
                                   uint8_t(transparent >= 0 ? transparent : 0)}};
    };
    Bytes seeThrough(48, 3);
    seeThrough[0] = 2;
    GifBuilder gif;
    gif.Header().Screen(8, 6, 0x81, {0, 0, 0, 200, 10, 10, 10, 200, 10, 90, 90, 90});
    gif.Extension(0xF9, control(1, -1)).Image(8, 6, 0, Bytes(48, 1), 2);
    gif.Extension(0xF9, control(2, -1))
        .Descriptor(2, 2, 0, 3, 2)
        .ImageData(2, EncodeLzw(Bytes(4, 2), 2));
    gif.Extension(0xF9, control(2, 3)).Image(8, 6, 0, seeThrough, 2);
    gif.Extension(0xF9, control(1, -1))
        .Descriptor(2, 1, 0, 5, 5)
        .ImageData(2, EncodeLzw(Bytes(2, 1), 2));
    gif.Extension(0xF9, control(1, -1))
        .Descriptor(1, 1, 0, 7, 0)
        .ImageData(2, EncodeLzw(Bytes(1, 2), 2));
    gif.Trailer();
    const std::string source = folder.File("source.gif"), made = folder.File("made.gif");
    WriteBytes(source, gif.bytes);
    const ToolRun run = RunTool("make " + Quote(made) + " " + Quote(source) + " --quiet");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(
        RunTool("frames " + Quote(source) + " " + Quote(folder.File("was")) + " --coalesce --quiet")
            .exitCode,
        0);
    ASSERT_EQ(
        RunTool("frames " + Quote(made) + " " + Quote(folder.File("is")) + " --coalesce --quiet")
            .exitCode,
        0);
    const std::vector<std::string> shown = FolderEntries(folder.File("was"));
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(FolderEntries(folder.File("is")), shown);
    for (const std::string &name : shown)
        EXPECT_EQ(ReadBytes(folder.File("was/" + name)), ReadBytes(folder.File("is/" + name)))
            << name;
    // The frame between the first and the last that changes 2 x 2 pixels
    // is those alone; the one that clears the screen is made whole.
    const std::string info = RunTool("info " + Quote(made) + " --json").out;
    EXPECT_NE(info.find("\"left\":3,\"top\":2,\"width\":2,\"height\":2"), std::string::npos)
        << info;
}

// Random animations (places, disposals 0 to 3, transparent entries), made
// again from one input, from two and after an image: what a viewer shows
// is the same.
TEST(ToolMake, RandomAnimationsShowTheSameMadeAgain) {
    TempFolder folder;
    std::mt19937 random(19);
    const auto below = [&](int n) { return int(random() % uint32_t(n)); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int width = 3 + below(10), height = 3 + below(10);
        GifBuilder gif;
        gif.Header().Screen(uint16_t(width), uint16_t(height), 0x81,
                            {250, 0, 0, 0, 250, 0, 0, 0, 250, 90, 90, 90});
        const int count = 2 + below(5);
        for (int f = 0; f < count; ++f) {
            const int left = below(width), top = below(height);
            const int w = 1 + below(width - left), h = 1 + below(height - top);
            const int transparent = below(3) == 0 ? -1 : below(4);
            gif.Extension(0xF9, {{uint8_t(below(4) << 2 | (transparent >= 0 ? 1 : 0)), 3, 0,
                                  uint8_t(transparent >= 0 ? transparent : 0)}});
            Bytes pixels(size_t(w) * h);
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = uint8_t(below(2) == 0 && i > 0 ? pixels[i - 1] : below(4));
            gif.Descriptor(uint16_t(w), uint16_t(h), 0, uint16_t(left), uint16_t(top))
                .ImageData(2, EncodeLzw(pixels, 2));
        }
        gif.Trailer();
        const std::string source = folder.File("source.gif"), made = folder.File("made.gif");
        WriteBytes(source, gif.bytes);
        // After an image, the GIF's first frame shows it through; the
        // frames after it show as the GIF's do.
        const bool twice = round % 4 == 3, afterImage = round % 4 == 1;
        if (afterImage) {
            Bytes pixels(size_t(width) * height);
            for (uint8_t &p : pixels) p = uint8_t(below(200));
            WriteBytes(folder.File("image.bmp"), MakeBmp(width, height, 24, pixels, 0));
        }
        const std::string inputs = (afterImage ? " " + Quote(folder.File("image.bmp")) : "") + " " +
                                   Quote(source) + (twice ? " " + Quote(source) : "");
        ASSERT_EQ(RunTool("make " + Quote(made) + inputs + " --quiet").exitCode, 0);
        const auto shown = [&](const std::string &gifPath, const std::string &into) {
            std::filesystem::remove_all(into);
            EXPECT_EQ(
                RunTool("frames " + Quote(gifPath) + " " + Quote(into) + " --coalesce --quiet")
                    .exitCode,
                0);
            std::vector<Bytes> frames;
            for (const std::string &name : FolderEntries(into))
                frames.push_back(ReadBytes(into + "/" + name));
            return frames;
        };
        std::vector<Bytes> expected = shown(source, folder.File("was"));
        if (twice) {
            const std::vector<Bytes> again = expected;
            expected.insert(expected.end(), again.begin(), again.end());
        }
        std::vector<Bytes> got = shown(made, folder.File("is"));
        if (afterImage) {
            ASSERT_FALSE(got.empty());
            got.erase(got.begin(), got.begin() + 2); // the image, and the GIF's first frame over it
            expected.erase(expected.begin());
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    }
}

// Images made an animation are, after the first, the parts of the screen
// they change, shown as the whole images were: the same frames as shown as
// the animation of whole images (which an unused --transparent color
// gives), and a frame that changes nothing is one pixel.
TEST(ToolMake, ImagesAsThePartsThatChange) {
    TempFolder folder;
    const int width = 40, height = 30;
    Bytes pixels(width * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 % 23);
    std::vector<Bytes> images = {pixels};
    for (int y = 8; y < 12; ++y)
        for (int x = 10; x < 15; ++x) pixels[y * width + x] = 40;
    images.push_back(pixels);
    images.push_back(pixels);
    pixels[20 * width + 30] = pixels[21 * width + 31] = 41;
    images.push_back(pixels);
    pixels[1 * width + 1] = pixels[28 * width + 38] = 42;
    images.push_back(pixels);
    std::string inputs;
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string name = folder.File("f" + std::to_string(i) + ".bmp");
        WriteBytes(name, MakeBmp(width, height, 24, images[i], 0));
        inputs += " " + Quote(name);
    }
    const std::string parts = folder.File("parts.gif"), whole = folder.File("whole.gif");
    ASSERT_EQ(RunTool("make " + Quote(parts) + inputs + " --quiet").exitCode, 0);
    ASSERT_EQ(RunTool("make " + Quote(whole) + inputs + " --transparent 1,2,3 --quiet").exitCode,
              0);
    for (const std::string &made : {parts, whole})
        ASSERT_EQ(
            RunTool("frames " + Quote(made) + " " + Quote(made + ".shown") + " --coalesce --quiet")
                .exitCode,
            0);
    const std::vector<std::string> shown = FolderEntries(whole + ".shown");
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(FolderEntries(parts + ".shown"), shown);
    for (const std::string &name : shown)
        EXPECT_EQ(ReadBytes(parts + ".shown/" + name), ReadBytes(whole + ".shown/" + name)) << name;
    const std::string info = RunTool("info " + Quote(parts)).out;
    // Two pixels far apart: what shows the same between them is made
    // transparent, which leaves runs of one index.
    for (const char *frame : {"frame 1: 5 x 4 at 10,8", "frame 2: 1 x 1 at 0,0",
                              "frame 3: 2 x 2 at 30,20", "frame 4: 38 x 28 at 1,1"})
        EXPECT_NE(info.find(frame), std::string::npos) << info;
    const std::string last = info.substr(std::min(info.find("frame 4:"), info.size()));
    EXPECT_NE(last.find("transparent"), std::string::npos) << last;
    EXPECT_LT(ReadBytes(parts).size(), ReadBytes(whole).size());
    // Frames that do not keep what is under them are whole, with their
    // disposal.
    const std::string cleared = folder.File("cleared.gif");
    ASSERT_EQ(
        RunTool("make " + Quote(cleared) + inputs + " --disposal background --quiet").exitCode, 0);
    const std::string clearedInfo = RunTool("info " + Quote(cleared)).out;
    EXPECT_NE(clearedInfo.find("frame 1: 40 x 30 at 0,0, global table of 32 colors (5 bits), "
                               "loaded as 8 bits per pixel, not interlaced, delay 10 cs, "
                               "disposal 2 (background)"),
              std::string::npos)
        << clearedInfo;
    // Images of random sizes (the screen grows with them) that change in
    // random places: shown as the whole images are.
    std::mt19937 random(7);
    const auto below = [&](int n) { return int(random() % uint32_t(n)); };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::string some;
        Bytes image;
        int w = 0, h = 0;
        const int count = 2 + below(4);
        for (int i = 0; i < count; ++i) {
            const int wider = 1 + below(16), taller = 1 + below(12);
            Bytes next(size_t(wider) * taller);
            for (int y = 0; y < taller; ++y)
                for (int x = 0; x < wider; ++x)
                    next[size_t(y) * wider + x] = x < w && y < h && below(4) != 0
                                                      ? image[size_t(y) * w + x]
                                                      : uint8_t(below(30));
            image = next;
            w = wider;
            h = taller;
            const std::string name = folder.File("r" + std::to_string(i) + ".bmp");
            WriteBytes(name, MakeBmp(w, h, 24, image, 0));
            some += " " + Quote(name);
        }
        ASSERT_EQ(RunTool("make " + Quote(parts) + some + " --quiet").exitCode, 0);
        ASSERT_EQ(RunTool("make " + Quote(whole) + some + " --transparent 1,2,3 --quiet").exitCode,
                  0);
        for (const std::string &made : {parts, whole}) {
            std::filesystem::remove_all(made + ".shown");
            ASSERT_EQ(RunTool("frames " + Quote(made) + " " + Quote(made + ".shown") +
                              " --coalesce --quiet")
                          .exitCode,
                      0);
        }
        const std::vector<std::string> frames = FolderEntries(whole + ".shown");
        EXPECT_EQ(FolderEntries(parts + ".shown"), frames);
        for (const std::string &name : frames)
            EXPECT_EQ(ReadBytes(parts + ".shown/" + name), ReadBytes(whole + ".shown/" + name))
                << name;
    }
}

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The tool run with its memory limited (setrlimit in the child, 1 GB of
// address space); under the address sanitizer, which needs far more, with
// large allocations refused instead.
ToolRun RunToolInLittleMemory(const std::string &arguments) {
    return kAddressSanitizer
               ? RunToolWith("ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=1024", arguments)
               : RunToolWith("sh -c 'ulimit -v 1000000; exec \"$0\" \"$@\"'", arguments);
}
} // namespace

// make's screen, which the largest frames make together, counts against
// --max-pixels before anything is allocated for it: a 1 x 65535 and a
// 65535 x 1 image would need 17 GB. Without the limit, the memory that
// runs out ends the run cleanly: nothing is left beside OUT.
TEST(ToolMake, TheScreenCountsAgainstThePixelLimit) {
    TempFolder folder;
    const std::string tall = folder.File("tall.png"), wide = folder.File("wide.png");
    for (const auto &[path, w, h] : {std::tuple{tall, 1, 65535}, std::tuple{wide, 65535, 1}}) {
        const std::string gif = folder.File("thin.gif");
        WriteBytes(gif, GifBuilder()
                            .Header()
                            .Screen(uint16_t(w), uint16_t(h), 0x80)
                            .Image(uint16_t(w), uint16_t(h), 0, Bytes(65535, 1), 2)
                            .Trailer()
                            .bytes);
        ASSERT_EQ(RunTool("load " + Quote(gif) + " 0 " + Quote(path)).exitCode, 0);
        std::filesystem::remove(gif);
    }
    const std::string out = folder.File("out.gif");
    WriteBytes(out, {'o', 'l', 'd'});
    const std::string make = "make " + Quote(out) + " " + Quote(tall) + " " + Quote(wide);
    struct Case {
        std::string options;
        const char *said;
    } cases[] = {
        {"", "the frames need a screen of 65535 x 65535, 4294836225 pixels, more than the limit"},
        {" --max-pixels 4294836224", "more than the limit of 4294836224"},
        {" --max-pixels 0", "out of memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        if (kAddressSanitizer && c.options == " --max-pixels 0") continue; // it aborts, not throws
        const ToolRun run = RunToolInLittleMemory(make + c.options);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << run.err;
        EXPECT_EQ(ReadBytes(out), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(FolderEntries(folder.path).size(), 3u) << "nothing left beside OUT";
    }
    // Each alone fits the limit, and so do both where the screen does.
    EXPECT_EQ(
        RunTool("make " + Quote(out) + " " + Quote(tall) + " " + Quote(tall) + " --quiet").exitCode,
        0);
    // A GIF of 35 bytes that declares a screen and a frame of 65535 x 65535
    // is refused before the screen that all inputs share is allocated.
    const std::string bomb = folder.File("bomb.gif");
    WriteBytes(bomb, GifBuilder()
                         .Header()
                         .Screen(65535, 65535, 0x80, Bytes(6, 0))
                         .Descriptor(65535, 65535, 0)
                         .ImageData(2, EncodeLzw(Bytes{0}, 2))
                         .Trailer()
                         .bytes);
    const Bytes made = ReadBytes(out);
    const ToolRun run = RunToolInLittleMemory("make " + Quote(out) + " " + Quote(tall) + " " +
                                              Quote(bomb) + " --quiet");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the screen of " + bomb + " has 4294836225 pixels, more than the limit"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadBytes(out), made);
}

// A source that throws (out of memory) fails the animation's call, which
// removes its new file: no exception goes on through the C interface.
TEST(ToolMake, AFrameSourceThatThrowsLeavesNothing) {
    TempFolder folder;
    const std::string out = folder.File("out.gif");
    HGLOBAL dib = MakeDib(2, 2, 1, Bytes(4, 1), {{0, 0, 0}, {255, 255, 255}});
    const Qv3GifFrameSource throwing = [](void *context, uint32_t index,
                                          Qv3GifFrameToWrite *frame) -> int32_t {
        if (index > 0) throw std::bad_alloc();
        frame->dib = static_cast<HGLOBAL>(context);
        return 1;
    };
    int32_t written = -1;
    EXPECT_NO_THROW(written = Qv3GifWriteAnimation(out.c_str(), 3, 0, nullptr, throwing, dib));
    GlobalFree(dib);
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(FolderEntries(folder.path).empty()) << "nothing left beside the target";
}

// 201 frames of one pixel on a screen of 4000 x 4000: each is made again
// as the pixel it changes (the work follows the rectangles that change,
// not the screen), and the last, which clears the screen, whole.
TEST(ToolMake, ManySmallFramesOnALargeScreen) {
    TempFolder folder;
    GifBuilder gif;
    gif.Header().Screen(4000, 4000, 0x81, {255, 0, 0, 0, 0, 255, 0, 255, 0, 9, 9, 9});
    std::vector<std::pair<int, int>> places;
    for (int i = 0; i < 201; ++i) {
        places.emplace_back(i * 197 % 4000, i * 389 % 4000);
        gif.Extension(0xF9, {{0, 5, 0, 0}})
            .Descriptor(1, 1, 0, uint16_t(places.back().first), uint16_t(places.back().second))
            .ImageData(2, EncodeLzw({uint8_t(i % 3)}, 2));
    }
    gif.Trailer();
    const std::string source = folder.File("source.gif"), made = folder.File("made.gif");
    WriteBytes(source, gif.bytes);
    // Looping: the first frame's screen shows through, so the last clears it.
    const ToolRun run = RunTool("make " + Quote(made) + " " + Quote(source) + " --loop 0 --quiet");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string info = RunTool("info " + Quote(made)).out;
    EXPECT_NE(info.find("screen 4000 x 4000"), std::string::npos) << info.substr(0, 200);
    for (int i = 0; i < 200; ++i) {
        const std::string frame = "frame " + std::to_string(i) + ": 1 x 1 at " +
                                  std::to_string(places[size_t(i)].first) + "," +
                                  std::to_string(places[size_t(i)].second) + ",";
        EXPECT_NE(info.find(frame), std::string::npos) << frame;
    }
    EXPECT_NE(info.find("frame 200: 4000 x 4000 at 0,0"), std::string::npos);
    // Each pixel has its color, and the last frame shows every one of them.
    for (int i : {0, 1, 2, 100, 199}) {
        ASSERT_EQ(RunTool("load " + Quote(made) + " " + std::to_string(i) + " " +
                          Quote(folder.File("f.png")) + " --coalesce")
                      .exitCode,
                  0);
        ASSERT_EQ(RunTool("load " + Quote(source) + " " + std::to_string(i) + " " +
                          Quote(folder.File("g.png")) + " --coalesce")
                      .exitCode,
                  0);
        EXPECT_EQ(ReadBytes(folder.File("f.png")), ReadBytes(folder.File("g.png"))) << i;
    }
}

// A GIF after a larger image shows the image through its first frame's
// transparent pixels and keeps it where the GIF's screen does not reach;
// from its second frame on, its own screen shows as the GIF shows it.
TEST(ToolMake, AGifAfterALargerImageShowsItThrough) {
    TempFolder folder;
    const std::string image = folder.File("image.bmp"), gif = folder.File("small.gif");
    WriteBytes(image, MakeBmp(6, 4, 24, Bytes(24, 1), 0)); // all 254,5,3
    GifBuilder small;
    small.Header().Screen(3, 2, 0x81, {0, 0, 0, 255, 255, 255, 10, 200, 10, 90, 90, 90});
    small.Extension(0xF9, {{0x05, 0, 0, 3}}).Image(3, 2, 0, Bytes{0, 3, 0, 3, 0, 0}, 2);
    small.Extension(0xF9, {{0x04, 0, 0, 0}})
        .Descriptor(1, 1, 0, 0, 0)
        .ImageData(2, EncodeLzw(Bytes{1}, 2));
    WriteBytes(gif, small.Trailer().bytes);
    const std::string out = folder.File("out.gif");
    ASSERT_EQ(
        RunTool("make " + Quote(out) + " " + Quote(image) + " " + Quote(gif) + " --quiet").exitCode,
        0);
    using Pixel = std::array<uint8_t, 4>;
    const Pixel red = {254, 5, 3, 255}, black = {0, 0, 0, 255}, white = {255, 255, 255, 255},
                clear = {0, 0, 0, 0};
    // Each frame as shown: the GIF's pixels where its screen is, else the image.
    const auto expected = [&](int frame, int x, int y) {
        if (frame == 0 || x >= 3 || y >= 2) return red;
        if (frame == 2 && x == 0 && y == 0) return white;
        const bool seeThrough = (y == 0 && x == 1) || (y == 1 && x == 0);
        return !seeThrough ? black : frame == 1 ? red : clear;
    };
    Qv3GifDecoder *decoder = nullptr;
    ASSERT_EQ(Qv3GifDecoderOpenFile(out.c_str(), nullptr, &decoder), 0);
    uint32_t width = 0, height = 0;
    Qv3GifDecoderShownSize(decoder, &width, &height);
    ASSERT_EQ(width, 6u);
    ASSERT_EQ(height, 4u);
    for (int frame = 0; frame < 3; ++frame) {
        Qv3GifFrame raw = {};
        const uint8_t *rgba = nullptr;
        ASSERT_EQ(Qv3GifDecoderNextComposed(decoder, &raw, &rgba), 0) << frame;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                Pixel got;
                std::memcpy(got.data(), rgba + (y * 6 + x) * 4, 4);
                if (got[3] == 0) got = clear;
                EXPECT_EQ(got, expected(frame, x, y)) << frame << " at " << x << "," << y;
            }
    }
    Qv3GifFrame end = {};
    const uint8_t *none = nullptr;
    EXPECT_EQ(Qv3GifDecoderNextComposed(decoder, &end, &none), Qv3GifEndOfFrames);
    Qv3GifDecoderClose(decoder);
}

// A GIF made again keeps its loop count (or its absence: it plays once)
// unless --loop says, and its comments and the application extensions the
// tool does not read, each before the frame it preceded.
TEST(ToolMake, AGifKeepsItsLoopCountCommentsAndExtensions) {
    TempFolder folder;
    const Bytes unknown = {0x21, 0xFF, 11,  'X', 'Y', 'Z', 'D', 'A', 'T', 'A',
                           '0',  '1',  '.', '0', 3,   7,   8,   9,   0};
    const auto source = [&](int loop) {
        GifBuilder gif;
        gif.Header().Screen(4, 2, 0x80, {0, 0, 0, 250, 250, 250});
        if (loop >= 0)
            gif.Extension(0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'},
                                 Bytes{1, uint8_t(loop), 0}});
        gif.Extension(0xFE, {Bytes{'o', 'n', 'e'}});
        gif.Image(4, 2, 0, Bytes(8, 1), 2);
        gif.bytes.insert(gif.bytes.end(), unknown.begin(), unknown.end());
        gif.Image(4, 2, 0, Bytes{0, 1, 0, 1, 1, 0, 1, 0}, 2);
        gif.Extension(0xFE, {Bytes{'t', 'w', 'o'}}).Trailer();
        return gif.bytes;
    };
    struct Case {
        int loop;
        const char *options;
        const char *said;
    } cases[] = {
        {3, "", "\"loop\":3,"},
        {-1, "", "\"loop\":null,"},
        {3, " --loop none", "\"loop\":null,"},
        {-1, " --loop 5", "\"loop\":5,"},
        {0, "", "\"loop\":0,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.loop) + c.options);
        const std::string in = folder.File("in.gif"), out = folder.File("out.gif");
        WriteBytes(in, source(c.loop));
        const ToolRun run =
            RunTool("make " + Quote(out) + " " + Quote(in) + c.options + " --quiet");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string info = RunTool("info " + Quote(out) + " --json").out;
        EXPECT_NE(info.find(c.said), std::string::npos) << info;
        EXPECT_NE(info.find("\"comments\":[\"one\",\"two\"]"), std::string::npos) << info;
        // The unknown extension as it was, between the two frames.
        const Bytes made = ReadBytes(out);
        const auto at = std::search(made.begin(), made.end(), unknown.begin(), unknown.end());
        ASSERT_NE(at, made.end());
        const Bytes descriptor = {0x2C, 0, 0, 0, 0, 4, 0, 2, 0};
        const auto first =
            std::search(made.begin(), made.end(), descriptor.begin(), descriptor.end());
        EXPECT_LT(first, at);
        EXPECT_NE(std::find(at, made.end(), uint8_t{0x2C}), made.end());
        // One looping extension at most: the encoder's.
        const std::string looping = "NETSCAPE2.0";
        const auto loopAt = std::search(made.begin(), made.end(), looping.begin(), looping.end());
        EXPECT_EQ(loopAt == made.end(), c.said == std::string("\"loop\":null,"));
        if (loopAt != made.end()) {
            EXPECT_EQ(std::search(loopAt + 1, made.end(), looping.begin(), looping.end()),
                      made.end());
        }
    }
}

// The one frame of a GIF made again keeps the GIF's screen, its
// transparent margins included, and its place on it.
TEST(ToolMake, AOneFrameGifKeepsItsScreen) {
    TempFolder folder;
    GifBuilder gif;
    gif.Header().Screen(64, 48, 0x80);
    gif.Descriptor(30, 20, 0, 17, 14).ImageData(2, EncodeLzw(Bytes(600, 1), 2)).Trailer();
    const std::string source = folder.File("source.gif"), made = folder.File("made.gif");
    WriteBytes(source, gif.bytes);
    ASSERT_EQ(RunTool("make " + Quote(made) + " " + Quote(source) + " --quiet").exitCode, 0);
    EXPECT_NE(RunTool("info " + Quote(made)).out.find("screen 64 x 48"), std::string::npos);
    for (const std::string &path : {source, made})
        ASSERT_EQ(
            RunTool("load " + Quote(path) + " 0 " + Quote(path + ".png") + " --coalesce").exitCode,
            0);
    EXPECT_EQ(ReadBytes(made + ".png"), ReadBytes(source + ".png"));
}

// Images reduced to a GIF's colors are said so once a run, and never with
// --quiet.
TEST(ToolMake, TheReductionIsSaidOnce) {
    TempFolder folder;
    std::string inputs;
    for (int i = 0; i < 3; ++i) {
        Bytes bmp = MakeBmp(20, 20, 24, {}, 0);
        for (size_t k = 0; k < 400; ++k) { // 400 colors
            bmp[54 + 3 * k] = uint8_t(k + i);
            bmp[55 + 3 * k] = uint8_t(k >> 8);
        }
        const std::string name = folder.File("f" + std::to_string(i) + ".bmp");
        WriteBytes(name, bmp);
        inputs += " " + Quote(name);
    }
    const std::string make = "make " + Quote(folder.File("out.gif")) + inputs;
    const ToolRun said = RunTool(make);
    ASSERT_EQ(said.exitCode, 0) << said.err;
    EXPECT_NE(said.err.find("f0.bmp has more than 256 colors"), std::string::npos) << said.err;
    size_t notices = 0;
    for (size_t at = said.err.find(" has "); at != std::string::npos;
         at = said.err.find(" has ", at + 1))
        ++notices;
    EXPECT_EQ(notices, 1u) << said.err;
    const ToolRun quiet = RunTool(make + " --quiet");
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
}

// PNG chunks are read in bounded pieces or passed over, whatever length
// they declare: a text chunk of 2 GB declared in a file of a few bytes
// costs nothing (libpng would take the memory first), under a memory limit
// too.
TEST(ToolSave, APngChunkIsNeverTakenByItsDeclaredLength) {
    TempFolder folder;
    const std::string png = folder.File("image.png");
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(png)).exitCode, 0);
    const Bytes whole = ReadBytes(png);
    ASSERT_GT(whole.size(), 33u);
    const auto withChunk = [&](const char *type, bool rest) {
        Bytes bytes(whole.begin(), whole.begin() + 33); // the signature and IHDR
        for (uint8_t b : {0x7F, 0xFF, 0xFF, 0xF0}) bytes.push_back(b);
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), 100, 'x');
        if (rest) bytes.insert(bytes.end(), whole.begin() + 33, whole.end());
        return bytes;
    };
    struct Case {
        Bytes file;
        const char *said;
    } cases[] = {
        {withChunk("tEXt", false), "the file is cut short"},
        {withChunk("zTXt", true), "the file is cut short"},
        {withChunk("PLTE", true), "its PLTE chunk declares 2147483632 bytes"},
        {withChunk("abCD", true), "the file is cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        WriteBytes(png, c.file);
        const ToolRun run =
            RunToolInLittleMemory("save " + Quote(png) + " " + Quote(folder.File("out.gif")));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(FolderEntries(folder.path).size(), 1u);
    }
}

// A damaged file gives what there is of it: its whole frames as they are,
// and the rows of the frame it is cut short in, with exit status 3.
TEST(ToolSalvage, WholeFramesAndTheRowsOfTheDamagedOne) {
    TempFolder folder;
    const Bytes rings = ReadBytes(Sample("rings.gif"));
    const std::string cut = folder.File("cut.gif"), open = folder.File("open.gif");
    WriteBytes(cut, Bytes(rings.begin(), rings.begin() + long(rings.size() / 2)));
    WriteBytes(open, Bytes(rings.begin(), rings.end() - 1)); // no trailer
    const auto frameOf = [&](const std::string &gif, int frame) {
        const std::string bmp = folder.File("frame.bmp");
        std::remove(bmp.c_str());
        const ToolRun run =
            RunTool("load " + Quote(gif) + " " + std::to_string(frame) + " " + Quote(bmp));
        return std::make_pair(run, FileExists(bmp) ? ReadBytes(bmp) : Bytes{});
    };
    for (int frame = 0; frame < 3; ++frame) {
        const auto [run, bytes] = frameOf(open, frame);
        EXPECT_EQ(run.exitCode, 3) << run.err;
        EXPECT_NE(run.err.find("it has no trailer"), std::string::npos) << run.err;
        EXPECT_EQ(bytes, frameOf(Sample("rings.gif"), frame).second) << "frame " << frame;
    }
    const auto [whole, wholeBytes] = frameOf(cut, 0);
    EXPECT_EQ(whole.exitCode, 3);
    EXPECT_EQ(wholeBytes, frameOf(Sample("rings.gif"), 0).second);
    // Frame 1's top rows, the last in a bottom-up BMP, are there; its
    // bottom rows were never in the file.
    const auto [damaged, damagedBytes] = frameOf(cut, 1);
    EXPECT_EQ(damaged.exitCode, 3);
    EXPECT_NE(damaged.err.find("rows before the damage"), std::string::npos) << damaged.err;
    const Bytes original = frameOf(Sample("rings.gif"), 1).second;
    ASSERT_EQ(damagedBytes.size(), original.size());
    EXPECT_TRUE(std::equal(original.end() - 120, original.end(), damagedBytes.end() - 120));
    EXPECT_NE(damagedBytes, original);
    const ToolRun frames = RunTool("frames " + Quote(cut) + " " + Quote(folder.File("f")));
    EXPECT_EQ(frames.exitCode, 3);
    EXPECT_NE(frames.err.find("cut short in frame 1"), std::string::npos) << frames.err;
    EXPECT_EQ(FolderEntries(folder.File("f")),
              (std::vector<std::string>{"frame-000.png", "frame-001.png"}));
    EXPECT_EQ(frameOf(cut, 2).first.exitCode, 1);
}

// Damaged image data that the rules decode all the same: said on stderr,
// with the exit status of a decoded frame.
TEST(ToolLoad, SaysWhatDamageItDecoded) {
    TempFolder folder;
    struct Case {
        const char *name;
        // With a minimum code size of 2, code 4 clears, 5 ends and 6 is the first free entry.
        // After the first pixel only 6 could follow as a new code, so 7 is undefined. `short`
        // gives one pixel of four. In `whole`, 6 stands for 1,2 and completes the four pixels; the
        // dictionary then reaches 8 entries, so the end code takes 4 bits.
        std::vector<std::pair<uint32_t, int>> codes; // code, width
        const char *said;
    } cases[] = {
        {"undefined", {{4, 3}, {0, 3}, {7, 3}, {5, 3}}, "codes its dictionary did not hold yet"},
        {"short", {{4, 3}, {1, 3}, {5, 3}}, "too little data for its last rows"},
        {"whole", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CodePacker packer;
        for (const auto &[code, width] : c.codes) packer.Put(code, width);
        GifBuilder gif;
        gif.Header().Screen(2, 2, 0x81).Descriptor(2, 2, 0).ImageData(2, packer.Finish()).Trailer();
        const std::string path = folder.File(std::string(c.name) + ".gif");
        WriteBytes(path, gif.bytes);
        const ToolRun load = RunTool("load " + Quote(path) + " 0 " + Quote(folder.File("f.bmp")));
        // The status is 0 and not the 3 of a file cut short, because the file's blocks are
        // complete and the decoder has a rule for each of these cases.
        EXPECT_EQ(load.exitCode, 0) << load.err;
        const ToolRun frames = RunTool("frames " + Quote(path) + " " + Quote(folder.File("d")));
        EXPECT_EQ(frames.exitCode, 0) << frames.err;
        // Both commands have to report the same damage. The good stream is the counter-check: its
        // output must not mention damage at all.
        for (const ToolRun *run : {&load, &frames}) {
            if (c.said == nullptr)
                EXPECT_EQ(run->err.find("damaged image data"), std::string::npos) << run->err;
            else
                EXPECT_NE(run->err.find(c.said), std::string::npos) << run->err;
        }
    }
}

// Edges that were undefined behaviour (the sanitized build aborts on
// them): a frame that keeps what was under it placed right of the screen,
// and a BMP on standard input whose height is the lowest 32-bit number.
TEST(ToolEdges, AFramePastTheScreenAndTheLowestBmpHeight) {
    TempFolder folder;
    GifBuilder gif;
    gif.Header().Screen(2, 2, 0x81, {250, 0, 0, 0, 250, 0});
    gif.Image(2, 2, 0, {0, 1, 1, 0}, 2);
    gif.Extension(0xF9, {{3 << 2, 5, 0, 0}});
    gif.Descriptor(1, 1, 0, 5, 0).ImageData(2, EncodeLzw({1}, 2));
    gif.Image(2, 2, 0, {1, 1, 1, 1}, 2).Trailer();
    const std::string path = folder.File("past.gif"), shown = folder.File("shown");
    WriteBytes(path, gif.bytes);
    const ToolRun frames =
        RunTool("frames " + Quote(path) + " " + Quote(shown) + " --coalesce --quiet");
    EXPECT_EQ(frames.exitCode, 0) << frames.err;
    ASSERT_EQ(FolderEntries(shown).size(), 3u);
    // The frame past the screen shows nothing, and puts back nothing.
    EXPECT_EQ(ReadBytes(shown + "/frame-001.png"), ReadBytes(shown + "/frame-000.png"));
    const ToolRun load =
        RunTool("load " + Quote(path) + " 2 " + Quote(folder.File("2.png")) + " --coalesce");
    EXPECT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(ReadBytes(folder.File("2.png")), ReadBytes(shown + "/frame-002.png"));

    // The lowest height, and the lowest width (which passes the spool's
    // look and is refused by the reader): both say standard input.
    const struct {
        size_t at; // of the 32-bit field
        const char *said;
    } lowest[] = {{22, "standard input is an image of 2 x 2147483648, larger than 65535 pixels"},
                  {18, "cannot read standard input"}};
    for (const auto &c : lowest) {
        SCOPED_TRACE(c.said);
        Bytes bmp = MakeBmp(2, 2, 8, {0, 1, 1, 0}, 2);
        bmp[c.at] = bmp[c.at + 1] = bmp[c.at + 2] = 0;
        bmp[c.at + 3] = 0x80;
        WriteBytes(folder.File("lowest.bmp"), bmp);
        const ToolRun save =
            RunToolWith("sh -c 'exec \"$0\" \"$@\" < " + Quote(folder.File("lowest.bmp")) + "'",
                        "save - " + Quote(folder.File("lowest.gif")));
        EXPECT_EQ(save.exitCode, 1);
        EXPECT_NE(save.err.find(c.said), std::string::npos) << save.err;
        EXPECT_FALSE(FileExists(folder.File("lowest.gif")));
    }
}

// A file cut short in a frame, wherever in its blocks: the whole frames
// before it are written, and what there is of it where its rows began;
// exit status 3, and no word of frames after it.
TEST(ToolSalvage, EveryCutPointOfAFrame) {
    TempFolder folder;
    // Frame 1: 3 x 3 at 1,1, a table of its own, index 3 transparent.
    size_t introducer = 0, codeSize = 0;
    const auto animation = [&](const Bytes &pixels) {
        GifBuilder gif;
        gif.Header().Screen(4, 4, 0x81, {250, 0, 0, 0, 250, 0});
        gif.Extension(0xF9, {{1 << 2, 10, 0, 0}});
        gif.Image(4, 4, 0, Bytes(16, 1), 2);
        gif.Extension(0xF9, {{1 << 2 | 1, 10, 0, 3}});
        introducer = gif.bytes.size();
        gif.Descriptor(3, 3, 0x81, 1, 1, {0, 0, 250, 90, 90, 90});
        codeSize = gif.bytes.size();
        gif.ImageData(2, EncodeLzw(pixels, 2), 2).Trailer();
        return gif.bytes;
    };
    const Bytes whole = animation({0, 1, 2, 3, 0, 1, 2, 3, 0});
    struct Case {
        const char *where;
        size_t length; // the bytes kept
        std::vector<std::string> written;
    } cases[] = {
        {"after its introducer", introducer + 1, {"frame-000.png"}},
        {"inside its descriptor", introducer + 6, {"frame-000.png"}},
        {"inside its local table", introducer + 13, {"frame-000.png"}},
        {"before its code-size byte", codeSize, {"frame-000.png"}},
        {"at its code-size byte", codeSize + 1, {"frame-000.png", "frame-001.png"}},
        {"inside its image data", codeSize + 4, {"frame-000.png", "frame-001.png"}},
    };
    const std::string path = folder.File("cut.gif"), out = folder.File("out");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        std::filesystem::remove_all(out);
        WriteBytes(path, Bytes(whole.begin(), whole.begin() + long(c.length)));
        const ToolRun run = RunTool("frames " + Quote(path) + " " + Quote(out));
        EXPECT_EQ(run.exitCode, 3) << run.err;
        EXPECT_EQ(FolderEntries(out), c.written);
        EXPECT_NE(run.err.find("cut short in frame 1"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("going on with the next"), std::string::npos) << run.err;
    }
    // Cut at its code-size byte, frame 1 has no rows: as shown, its
    // rectangle at 1,1 in its color 0, where the file uncut would have it.
    WriteBytes(path, Bytes(whole.begin(), whole.begin() + long(codeSize + 1)));
    WriteBytes(folder.File("zeros.gif"), animation(Bytes(9, 0)));
    EXPECT_EQ(
        RunTool("frames " + Quote(path) + " " + Quote(out + "-shown") + " --coalesce").exitCode, 3);
    EXPECT_EQ(RunTool("load " + Quote(folder.File("zeros.gif")) + " 1 " +
                      Quote(folder.File("zeros.png")) + " --coalesce")
                  .exitCode,
              0);
    EXPECT_EQ(ReadBytes(out + "-shown/frame-001.png"), ReadBytes(folder.File("zeros.png")));
}

// --coalesce of a cut file: the whole frames exactly as the file uncut
// shows them, the damaged one with the rows it decoded (not a copy of the
// frame before it).
TEST(ToolSalvage, FramesAsShownOfACutFile) {
    TempFolder folder;
    const Bytes rings = ReadBytes(Sample("rings.gif"));
    const std::string cut = folder.File("cut.gif");
    WriteBytes(cut, Bytes(rings.begin(), rings.begin() + 20000)); // inside frame 2's data
    const auto shownFrame = [&](const std::string &gif, int frame, int status) {
        const std::string png = folder.File("shown.png");
        std::remove(png.c_str());
        const ToolRun run = RunTool("load " + Quote(gif) + " " + std::to_string(frame) + " " +
                                    Quote(png) + " --coalesce");
        EXPECT_EQ(run.exitCode, status) << run.err;
        return FileExists(png) ? ReadBytes(png) : Bytes{};
    };
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        const Bytes whole = shownFrame(Sample("rings.gif"), frame, 0);
        EXPECT_FALSE(whole.empty());
        EXPECT_EQ(shownFrame(cut, frame, 3), whole);
    }
    // rings.gif's frames fill the screen opaque: frame 2 as shown is its
    // salvaged rows themselves.
    ASSERT_EQ(RunTool("load " + Quote(cut) + " 2 " + Quote(folder.File("raw.bmp"))).exitCode, 3);
    ASSERT_EQ(RunTool("save " + Quote(folder.File("raw.bmp")) + " " + Quote(folder.File("raw.gif")))
                  .exitCode,
              0);
    const Bytes expected = shownFrame(folder.File("raw.gif"), 0, 0);
    const std::string out = folder.File("shown");
    const ToolRun frames = RunTool("frames " + Quote(cut) + " " + Quote(out) + " --coalesce");
    EXPECT_EQ(frames.exitCode, 3) << frames.err;
    ASSERT_EQ(FolderEntries(out).size(), 3u);
    EXPECT_EQ(ReadBytes(out + "/frame-002.png"), expected);
    EXPECT_NE(ReadBytes(out + "/frame-002.png"), ReadBytes(out + "/frame-001.png"));
    EXPECT_EQ(shownFrame(cut, 2, 3), expected);
}

// An append that makes the file: the frame with its delay, disposal and
// place, after a looping extension, as an animation's first frame.
TEST(ToolAppend, ANewFileTakesTheFramesOptions) {
    TempFolder folder;
    const std::string bmp = folder.File("frame.bmp"), anim = folder.File("new.gif");
    WriteBytes(bmp, MakeBmp(3, 2, 8, {0, 1, 2, 2, 1, 0}, 3));
    const ToolRun run = RunTool("append " + Quote(bmp) + " " + Quote(anim) +
                                " --delay 25 --disposal background --at 4,5 --comment hi");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const ToolRun info = RunTool("info " + Quote(anim) + " --json");
    EXPECT_EQ(info.exitCode, 0) << info.err;
    for (const char *said :
         {"\"screen\":{\"width\":7,\"height\":7", "\"loop\":0", "\"comments\":[\"hi\"]",
          "\"left\":4,\"top\":5,\"width\":3,\"height\":2", "\"delay\":25,\"disposal\":2"})
        EXPECT_NE(info.out.find(said), std::string::npos) << said << "\n" << info.out;
    // The frame's pixels are the image's; a second append follows it.
    EXPECT_EQ(RunTool("load " + Quote(anim) + " 0 " + Quote(folder.File("back.bmp"))).exitCode, 0);
    EXPECT_EQ(ReadBmp(folder.File("back.bmp")).pixels, ReadBmp(bmp).pixels);
    EXPECT_EQ(RunTool("append " + Quote(bmp) + " " + Quote(anim)).exitCode, 0);
    EXPECT_NE(RunTool("info " + Quote(anim) + " --json").out.find("\"delay\":25,\"disposal\":1"),
              std::string::npos);
}

// --quiet prints nothing on stderr, the reduction of colors included.
TEST(ToolSave, QuietSaysNothing) {
    TempFolder folder;
    const std::string bmp = folder.File("three.bmp");
    WriteBytes(bmp, MakeBmp(3, 1, 24, {0, 1, 2}, 0));
    const ToolRun loud =
        RunTool("save " + Quote(bmp) + " " + Quote(folder.File("loud.gif")) + " --colors 2");
    EXPECT_NE(loud.err.find("reduced to 2"), std::string::npos) << loud.err;
    for (const char *command : {"save", "append"}) {
        SCOPED_TRACE(command);
        const ToolRun run =
            RunTool(std::string(command) + " " + Quote(bmp) + " " +
                    Quote(folder.File(std::string(command) + ".gif")) + " --colors 2 --quiet");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
    }
}

// The options that save, append and make share take the same words and
// values in each, and each refuses those it does not take.
TEST(ToolOptions, SharedOptionsMeanTheSameInEveryCommand) {
    const struct {
        const char *option, *value, *said;
        bool save, append, make;
    } cases[] = {
        {"--transparent", "1,2", "--transparent takes R,G,B", true, true, true},
        {"--colors", "1", "--colors takes the most colors", true, true, true},
        {"--dither", "ordered", "--dither takes none or floyd-steinberg", true, true, true},
        {"--alpha-threshold", "300", "--alpha-threshold takes the alpha", true, true, true},
        {"--max-pixels", "-1", "--max-pixels takes a number", true, true, true},
        {"--delay", "65536", "--delay takes hundredths", false, true, true},
        {"--disposal", "none", "--disposal takes keep, background, previous or unspecified", false,
         true, true},
        {"--at", "1", "--at takes X,Y", false, true, false},
        {"--delays", "1,,2", "--delays takes hundredths", false, false, true},
        {"--loop", "x", "--loop takes", false, false, true},
    };
    for (const auto &c : cases) {
        for (const auto &[command, takes] :
             {std::pair{"save a.bmp b.gif", c.save}, std::pair{"append a.bmp b.gif", c.append},
              std::pair{"make b.gif a.bmp", c.make}}) {
            const std::string arguments = std::string(command) + " " + c.option + " " + c.value;
            const ToolRun run = RunTool(arguments);
            EXPECT_EQ(run.exitCode, 2) << arguments;
            EXPECT_NE(run.err.find(takes ? c.said : "unknown option"), std::string::npos)
                << arguments << ": " << run.err;
        }
    }
}

namespace {
// The options ("--name") that a text names, in order.
std::vector<std::string> OptionsIn(const std::string &text) {
    std::vector<std::string> names;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && (std::isalpha(uint8_t(text[end])) || text[end] == '-')) ++end;
        if (end > at + 2) names.push_back(text.substr(at, end - at));
        at = end - 2;
    }
    return names;
}

// The usage lines of the overview, without their indent.
std::string OverviewUsage() {
    const std::string overview = RunTool("--help").out;
    std::string lines;
    for (size_t at = overview.find('\n') + 1, end; at < overview.size(); at = end + 1) {
        end = overview.find('\n', at);
        if (end == at) break;
        lines += overview.substr(at + 2, end - at - 2) + "\n";
    }
    return lines;
}

// The first block of code after `heading` in a file of the sources.
std::string CodeBlockAfter(const char *file, const std::string &heading) {
    const Bytes bytes = ReadBytes(std::string(QV3_SOURCE_DIR) + "/" + file);
    const std::string text(bytes.begin(), bytes.end());
    const size_t open = text.find("```\n", text.find(heading));
    const size_t close = text.find("```\n", open + 4);
    return open == std::string::npos ? "" : text.substr(open + 4, close - open - 4);
}
} // namespace

// Each command's help names in its usage line every option it explains,
// the overview holds every usage line, and the docs show the overview's.
TEST(ToolHelp, OverviewAndDocsHoldEveryCommandsUsage) {
    const std::string overview = RunTool("--help").out;
    for (const char *command : {"info", "load", "frames", "save", "append", "make"}) {
        SCOPED_TRACE(command);
        const ToolRun help = RunTool(std::string("help ") + command);
        ASSERT_EQ(help.exitCode, 0);
        // The usage line, and the lines it goes on in (indented).
        size_t textStart = help.out.find('\n') + 1;
        while (help.out.compare(textStart, 1, " ") == 0)
            textStart = help.out.find('\n', textStart) + 1;
        const std::string usage = help.out.substr(0, textStart);
        for (const std::string &option : OptionsIn(help.out.substr(textStart)))
            EXPECT_NE(usage.find(option), std::string::npos) << option << " explained, not shown";
        for (const std::string &option : OptionsIn(usage))
            EXPECT_NE(overview.find(option), std::string::npos) << option;
        const std::string firstLine = usage.substr(7, usage.find('\n') - 7);
        EXPECT_NE(overview.find("  " + firstLine + "\n"), std::string::npos) << firstLine;
    }
    EXPECT_EQ(CodeBlockAfter("README.md", "## The tool"), OverviewUsage());
    EXPECT_EQ(CodeBlockAfter("docs/tool.md", "# The qv3gif tool"), OverviewUsage());
}

// The tool parses arguments, reads and writes PNG and BMP, and prints: no
// file of it writes a GIF block or walks one. What would do either: the
// bytes that open a block (an extension, a descriptor, the trailer) or name
// one (a graphic control, a comment, the looping extension), a descriptor's
// or a screen's field read at its offset, the version byte mended.
TEST(ToolSources, NoFileWritesOrWalksGifBlocks) {
    const std::regex patterns[] = {
        std::regex(R"(0[xX](2[cC]|21|3[bB]|[fF]9|[fF][eE])\b)"),
        std::regex("NETSCAPE|ANIMEXTS"),
        std::regex(R"(Little16\(&?\w+\[\w+ \+ [1-9]\]\))"),
        std::regex(R"(\[4\] = '[79]')"),
    };
    size_t read = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(QV3_SOURCE_DIR) + "/cli")) {
        const std::string name = entry.path().filename().string();
        const Bytes bytes = ReadBytes(entry.path().string());
        const std::string text(bytes.begin(), bytes.end());
        ++read;
        for (const std::regex &pattern : patterns) {
            std::smatch found;
            EXPECT_FALSE(std::regex_search(text, found, pattern))
                << name << ": " << found.str() << " at line "
                << 1 + std::count(text.begin(), text.begin() + found.position(), '\n');
        }
    }
    EXPECT_GE(read, 10u);
}
