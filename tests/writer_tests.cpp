// The GIF stream writer and the LZW encoder: exact bytes, code widths and
// clear timing, sub-blocks, colors, comments, refusals, and round trips
// through our loader and giflib.
#include "code_reader.h"
#include "dib_builder.h"
#include "dib_view.h"
#include "qv3gif.h"
#include "read.h"
#include "test_files.h"
#include "write.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <random>

namespace {

using Colors = std::vector<std::array<uint8_t, 3>>;

const Colors kBlackWhite = {{0, 0, 0}, {255, 255, 255}};

// The entries are not gray: red counts up, green is three times the index modulo 256 and blue
// counts down. Blue alone tells the index, and no entry is black, since red is 0 only in entry 0,
// whose blue is 255.
Colors Gray(int n) {
    Colors colors;
    for (int i = 0; i < n; ++i) colors.push_back({uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
    return colors;
}

// What one call gave: the writer's result and the bytes found at the path afterwards, empty when
// no file is there.
struct Written {
    int32_t result;
    Bytes file;
};

// Writes `dib` with WriteGifImage into `path` (an earlier file there stays
// for the modes that append) and frees it.
Written Write(const std::string &path, HGLOBAL dib, int32_t mode, int32_t delay = 0,
              const char *comment = nullptr, bool interlaced = false, bool transparent = false,
              std::array<uint8_t, 3> color = {0, 0, 0}) {
    GifSaveParams params = {path.c_str(), dib,  interlaced, transparent, color[0], color[1],
                            color[2],     mode, delay,      comment,     100,      1};
    // The DIB is already allocated when this count is taken, so after it is freed the count must
    // be one lower. A block leaked by the writer, or a DIB it freed itself, would break the
    // equality.
    int32_t before = CountGlobalBlocks();
    Written written{WriteGifImage(ModuleWriteContext(), params), {}};
    GlobalFree(dib);
    EXPECT_EQ(CountGlobalBlocks(), before - 1) << "the writer holds nothing and frees no DIB";
    // With the output kept open these bytes may still be incomplete, so such callers read the file
    // again after closing it.
    if (FileExists(path)) written.file = ReadBytes(path);
    return written;
}

// Takes ints so that character literals and values above 127 can stand in one list without
// narrowing errors.
Bytes Hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The NETSCAPE2.0 application extension, 19 bytes: an 11-byte name, then a sub-block of 3 holding
// 1 and the 16-bit loop count. A count of 0 means repeat forever.
const Bytes kLooping = Hex({0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, 0x00, 0x00, 0x00});

// The size is compared first, because for a shorter file the iterator would start before its
// beginning.
bool EndsWith(const Bytes &file, const Bytes &tail) {
    return file.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), file.end() - tail.size());
}

} // namespace

TEST(GifWriter, ExactFiles) {
    TempFolder folder;
    const std::string single = folder.File("single.gif");
    // In single mode the colors form the global table (0x80 in the screen descriptor). The codes
    // are clear 4, pixel 1 and end 5, 3 bits each from the low bit up: 4 + (1 << 3) + (5 << 6) =
    // 0x14C, stored as 4C 01.
    Written one = Write(single, MakeDib(1, 1, 1, {1}, kBlackWhite), WriteSingle);
    EXPECT_EQ(one.result, 1);
    EXPECT_EQ(one.file,
              Concat({Hex({0x47, 0x49, 0x46, 0x38, 0x39, 0x61}), Hex({1, 0, 1, 0, 0x80, 0, 0}),
                      Hex({0, 0, 0, 0xFF, 0xFF, 0xFF}), Hex({0x21, 0xF9, 4, 0, 0, 0, 0, 0}),
                      Hex({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0}), Hex({2}), Hex({2, 0x4C, 1}), Hex({0}),
                      Hex({0x3B})}));
    EXPECT_EQ(one.file.size(), 43u);

    const std::string anim = folder.File("anim.gif");
    // A first frame carries its colors in a local table, so 0x80 moves to the image descriptor.
    // The control byte 5 is disposal 1 shifted left by 2 plus the transparency flag, with index 1
    // because white is entry 1. The comment must not show up in this mode.
    Written first = Write(anim, MakeDib(1, 1, 1, {1}, kBlackWhite), WriteFirstFrame, 10, "never",
                          false, true, {255, 255, 255});
    const Bytes firstExpected = Concat(
        {Hex({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0}), kLooping,
         Hex({0x21, 0xF9, 4, 5, 0x0A, 0, 1, 0}), Hex({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80}),
         Hex({0, 0, 0, 0xFF, 0xFF, 0xFF}), Hex({2}), Hex({2, 0x4C, 1}), Hex({0}), Hex({0x3B})});
    EXPECT_EQ(first.file, firstExpected);
    EXPECT_EQ(first.file.size(), 62u);

    // A further frame starts on the old trailer (offset 61): one trailer,
    // at the new end.
    Written next = Write(anim, MakeDib(1, 1, 1, {0}, kBlackWhite), WriteNextFrame, 10, "never");
    // The new frame is also 1 by 1, so the screen size in the header stays as it was and the first
    // 61 bytes can be compared whole.
    EXPECT_EQ(Bytes(next.file.begin(), next.file.begin() + 61),
              Bytes(firstExpected.begin(), firstExpected.end() - 1));
    EXPECT_EQ(Bytes(next.file.begin() + 61, next.file.begin() + 64), Hex({0x21, 0xF9, 4}));
    // This counts raw bytes, which works because no other byte of so small a frame has the
    // trailer's value.
    EXPECT_EQ(std::count(next.file.begin() + 61, next.file.end(), 0x3B), 1);
    EXPECT_EQ(next.file.back(), 0x3B);

    // The comment's length byte is 3 for two letters because the string's own zero is written too.
    // The second zero ends the sub-blocks, and the trailer follows.
    Written last = Write(anim, MakeDib(1, 1, 1, {0}, kBlackWhite), WriteLastFrame, 10, "Hi");
    EXPECT_TRUE(EndsWith(last.file, Hex({0x21, 0xFE, 0x03, 0x48, 0x69, 0x00, 0x00, 0x3B})));
}

// One pixel gives three codes: clear, the pixel, end. For 8 bits and pixel 255 they are 256, 255
// and 257 at 9 bits: 256 + (255 << 9) + (257 << 18) = 0x0405FF00, low byte first.
TEST(LzwEncoder, ExactImageData) {
    struct Case {
        int bits;
        uint8_t pixel;
        Bytes data; // sub-blocks with their length bytes
    } cases[] = {
        {8, 0, Hex({4, 0x00, 0x01, 0x04, 0x04})},
        {8, 255, Hex({4, 0x00, 0xFF, 0x05, 0x04})},
        {1, 1, Hex({2, 0x4C, 0x01})},
        {4, 7, Hex({2, 0xF0, 0x44})},
    };
    TempFolder folder;
    for (const Case &c : cases) {
        Written w = Write(folder.File("e.gif"), MakeDib(1, 1, c.bits, {c.pixel}, Gray(1 << c.bits)),
                          WriteSingle);
        ASSERT_EQ(w.result, 1);
        auto [sizes, bytes] = FirstImageData(w.file);
        Bytes blocks;
        // Puts each length byte back in front of its data, so that the split into blocks is
        // compared along with the codes.
        for (size_t i = 0, at = 0; i < sizes.size(); at += sizes[i], ++i) {
            blocks.push_back(uint8_t(sizes[i]));
            blocks.insert(blocks.end(), bytes.begin() + at, bytes.begin() + at + sizes[i]);
        }
        EXPECT_EQ(blocks, c.data) << c.bits << "-bit pixel " << int(c.pixel);
    }
}

// In LZW the nth data code after a clear brings table entry clear + 1 + n. With clear code 256 the
// 255th code brings entry 512, which no longer fits 9 bits, so the next code has 10. With clear
// code 4 the third code brings entry 8, hence the initial run of 3.
TEST(LzwEncoder, CodeWidthsAndClearTiming) {
    struct Case {
        int bits;
        int minCodeSize;
        std::vector<int> widthRuns; // codes at each width after a clear: initial, +1, ...
        int width, height;
    } cases[] = {
        {8, 8, {255, 512, 1024}, 97, 100},
        {1, 2, {3, 8, 16, 32, 64, 128, 256, 512, 1024}, 500, 300},
    };
    TempFolder folder;
    for (const Case &c : cases) {
        // Pixels whose pairs rarely repeat make nearly one code per pixel.
        std::mt19937 rng(5);
        const int width = c.width, height = c.height;
        Bytes pixels(width * height);
        // The generator is seeded with a fixed number and its sequence is set by the standard, so
        // each run tests the same pixels. The 1-bit case needs far more of them, because its codes
        // soon stand for long strings.
        for (auto &p : pixels) p = static_cast<uint8_t>(rng() % (1u << c.bits));
        Written w = Write(folder.File("w.gif"),
                          MakeDib(width, height, c.bits, pixels, Gray(1 << c.bits)), WriteSingle);
        ASSERT_EQ(w.result, 1);
        std::vector<ReadCodeEntry> codes = ReadCodes(FirstImageData(w.file).second, c.minCodeSize);
        // The end code is the one right after the clear code: 256 and 257 for a minimum code size
        // of 8, 4 and 5 for 2.
        const uint32_t clear = 1u << c.minCodeSize;
        ASSERT_EQ(codes.front().code, clear);
        EXPECT_EQ(codes.back().code, clear + 1);
        // Runs of widths after the first clear.
        size_t at = 1;
        for (size_t run = 0; run < c.widthRuns.size(); ++run) {
            for (int i = 0; i < c.widthRuns[run]; ++i, ++at) {
                // Stops the test before a stream that is too short is indexed past its end.
                ASSERT_LT(at, codes.size());
                ASSERT_EQ(codes[at].width, c.minCodeSize + 1 + int(run)) << "code " << at;
            }
        }
        // A clear at 12 bits after 4095 - clearCode data codes, then the
        // initial width again.
        const size_t clearAt = 1 + (4095 - clear);
        // For 8 bits the second clear stands at 1 + 3839 = 3840. The runs cover codes 1 to 1791,
        // which leaves 2048 codes of 12 bits before it.
        ASSERT_LT(clearAt + 1, codes.size());
        for (size_t i = at; i < clearAt; ++i) ASSERT_EQ(codes[i].width, 12) << i;
        EXPECT_EQ(codes[clearAt].code, clear);
        EXPECT_EQ(codes[clearAt].width, 12);
        EXPECT_EQ(codes[clearAt + 1].width, c.minCodeSize + 1);
        // An encoder that cleared its table early would still decode correctly, so its timing has
        // to be checked here apart from the pixels.
        for (size_t i = 1; i < clearAt; ++i) ASSERT_NE(codes[i].code, clear) << i;
        // The stream decodes to the pixels.
        TempFolder check;
        WriteBytes(check.File("r.gif"), w.file);
        HGLOBAL dib = LoadGifFrame(ModuleReadContext(), check.File("r.gif").c_str(), 0, 1);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(ViewDib(dib).pixels, pixels);
        GlobalFree(dib);
    }
}

// GIF allows 255 bytes in a sub-block, but this writer fills them to 254, so a 255th byte goes
// into a block of its own.
TEST(LzwEncoder, SubBlocksOf254AndThe255th) {
    TempFolder folder;
    bool saw254 = false, saw255 = false;
    // A row of distinct pixels has no repeated pair, so n pixels take n + 2 codes of 9 bits. At n
    // = 223 that is 2025 bits or 254 bytes, at 224 it is 2034 bits or 255 bytes, and the loop
    // stops there.
    for (int n = 180; n < 260 && !(saw254 && saw255); ++n) {
        Bytes pixels(n);
        for (int i = 0; i < n; ++i) pixels[i] = static_cast<uint8_t>(i);
        Written w = Write(folder.File("s.gif"), MakeDib(n, 1, 8, pixels, Gray(256)), WriteSingle);
        auto [sizes, bytes] = FirstImageData(w.file);
        if (bytes.size() == 254) {
            EXPECT_EQ(sizes, std::vector<int>{254});
            saw254 = true;
        }
        if (bytes.size() == 255) {
            EXPECT_EQ(sizes, (std::vector<int>{254, 1}));
            saw255 = true;
        }
        for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 254);
    }
    EXPECT_TRUE(saw254 && saw255);
}

TEST(GifWriter, TransparencyTablesAndComments) {
    TempFolder folder;
    const std::string path = folder.File("t.gif");
    // Graphic control packed byte and index, by where the color stands.
    struct Transparency {
        Colors colors;
        std::array<uint8_t, 3> color;
        uint8_t packed, index;
    } lookups[] = {
        {{{1, 2, 3}, {9, 9, 9}, {9, 9, 9}}, {9, 9, 9}, 0x01, 1}, // twice: the lower index
        {{{1, 2, 3}, {4, 5, 6}}, {7, 7, 7}, 0x00, 0},            // absent
        {Gray(5), {0, 0, 0}, 0x00, 0},                           // black padding is not searched
    };
    for (const Transparency &t : lookups) {
        Written w = Write(path, MakeDib(2, 1, 4, {0, 1}, t.colors), WriteSingle, 0, nullptr, false,
                          true, t.color);
        // The table follows the 13 bytes of header and screen, with 2 << (low three bits) entries
        // of 3 bytes. Packed byte 0xB3 gives 16 entries, so the graphic control extension starts
        // at 61. Its packed byte is 3 further on and its transparent index 6.
        const size_t tableEnd = 13 + 3 * (w.file[10] & 0x80 ? 2u << (w.file[10] & 7) : 0);
        EXPECT_EQ(w.file[tableEnd + 3], t.packed);
        EXPECT_EQ(w.file[tableEnd + 6], t.index);
    }
    // A 4-bit DIB of 5 colors: 16 entries, the last 11 black; screen 0xB3.
    Written five = Write(path, MakeDib(2, 1, 4, {0, 4}, Gray(5)), WriteSingle);
    EXPECT_EQ(five.file[10], 0xB3);
    EXPECT_EQ(Bytes(five.file.begin() + 13 + 15, five.file.begin() + 13 + 48), Bytes(33, 0));
    // A 4-bit DIB of 2 colors: a table of 2 entries, minimum code size 4.
    Written two = Write(path, MakeDib(2, 1, 4, {0, 1}, kBlackWhite), WriteSingle);
    // 0xB0 is the table flag, a color resolution of 4 bits and size field 0, which means 2
    // entries. The resolution follows the DIB's bit count, the table size its colors.
    EXPECT_EQ(two.file[10], 0xB0);
    // The minimum code size comes after 13 bytes of header and screen, 6 of table, 8 of graphic
    // control and 10 of image descriptor.
    EXPECT_EQ(two.file[13 + 6 + 8 + 10], 4);
    // An 8-bit DIB of 16 colors gives 0xF3.
    EXPECT_EQ(Write(path, MakeDib(2, 1, 8, {0, 1}, Gray(16)), WriteSingle).file[10], 0xF3);

    // The terminating zero counts toward the blocks, which hold up to 255 bytes here. 254 letters
    // just fill one, 255 spill a single byte into a second, and 600 make 601 = 255 + 255 + 91.
    struct Comment {
        size_t length;
        std::vector<int> blocks;
    } comments[] = {{0, {}}, {1, {2}}, {254, {255}}, {255, {255, 1}}, {600, {255, 255, 91}}};
    for (const Comment &c : comments) {
        std::string text(c.length, 'x');
        // 255 is not a multiple of 26, so the letters differ from block to block at the same
        // place, and a repeated or swapped block would show.
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
        Written w = Write(path, MakeDib(1, 1, 1, {1}, kBlackWhite), WriteSingle, 0, text.c_str());
        const Bytes &f = w.file;
        if (c.blocks.empty()) {
            EXPECT_EQ(f.size(), 43u) << "no comment extension";
            continue;
        }
        size_t at = 42; // after the image data's terminator
        ASSERT_EQ(f[at], 0x21);
        ASSERT_EQ(f[at + 1], 0xFE);
        at += 2;
        std::string got;
        for (int size : c.blocks) {
            ASSERT_EQ(f[at], size) << c.length;
            got.append(f.begin() + at + 1, f.begin() + at + 1 + size);
            at += size + 1;
        }
        EXPECT_EQ(f[at], 0x00);
        EXPECT_EQ(f[at + 1], 0x3B);
        EXPECT_EQ(got, text + '\0') << "the text and its terminating zero, whole";
    }
    // Modes 1 and 2 never write the comment.
    Written noComment =
        Write(path, MakeDib(1, 1, 1, {1}, kBlackWhite), WriteFirstFrame, 0, "ignored");
    // The 43 bytes of the single file plus the 19 of the looping extension leave no room for a
    // comment.
    EXPECT_EQ(noComment.file.size(), 62u);
}

// Width and height grow separately: 10x20 followed by 30x5 gives a screen of 30x20, which no
// single frame has. Smaller frames later leave it alone.
TEST(GifWriter, ScreenGrowsToEveryFrame) {
    TempFolder folder;
    const std::string path = folder.File("a.gif");
    struct Frame {
        int width, height, mode;
        uint16_t screenWidth, screenHeight;
    } frames[] = {{10, 20, WriteFirstFrame, 10, 20},
                  {30, 5, WriteNextFrame, 30, 20},
                  {15, 15, WriteNextFrame, 30, 20},
                  {2, 2, WriteLastFrame, 30, 20}};
    // Written with the file opened for each frame, then kept open from one
    // frame to the next, where the screen is kept in memory and the last
    // bytes wait until the file is closed: the same bytes after every
    // frame, there after the close.
    const auto dibOf = [](const Frame &f) {
        return MakeDib(f.width, f.height, 8, Bytes(f.width * f.height, 3), Gray(256));
    };
    std::vector<Bytes> opened;
    for (const Frame &f : frames) {
        Written w = Write(path, dibOf(f), f.mode, 7);
        ASSERT_EQ(w.result, 1);
        ASSERT_GE(w.file.size(), 10u);
        EXPECT_EQ(w.file[6] | w.file[7] << 8, f.screenWidth);
        EXPECT_EQ(w.file[8] | w.file[9] << 8, f.screenHeight);
        opened.push_back(w.file);
    }
    // Starts over for each count, since the bytes on disk can be compared only after a close. The
    // first frame's mode replaces the file left by the round before.
    for (size_t count = 1; count <= std::size(frames); ++count) {
        KeepOutputOpen(ModuleWriteContext(), true);
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(Write(path, dibOf(frames[i]), frames[i].mode, 7).result, 1);
        // Closing writes out what was held back, so it must succeed before the file is read.
        EXPECT_TRUE(KeepOutputOpen(ModuleWriteContext(), false));
        EXPECT_EQ(ReadBytes(path), opened[count - 1]) << count << " frames";
    }
    // The last round left the full four-frame file, which giflib now has to accept.
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    ASSERT_NE(gif, nullptr);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_EQ(gif->ImageCount, 4);
    DGifCloseFile(gif, &error);
}

TEST(GifWriter, RefusesWhatItCannotWriteBeforeTouchingAFile) {
    struct Case {
        const char *name;
        int width, height, bits;
        uint32_t clrUsed;
        int shrink; // bytes taken off the block's end
    } cases[] = {
        {"2 bits", 4, 4, 2, 0, 0},           {"24 bits", 4, 4, 24, 0, 0},
        {"width 0", 0, 4, 8, 0, 0},          {"height 0", 4, 0, 8, 0, 0},
        {"negative height", 4, -4, 8, 0, 0}, {"width 65536", 65536, 1, 1, 0, 0},
        {"300 colors", 4, 4, 8, 300, 0},     {"block too small", 4, 4, 8, 0, 1},
    };
    TempFolder folder;
    const std::string path = folder.File("r.gif");
    for (const Case &c : cases) {
        const size_t stride = DibRowBytes(c.bits, c.width > 0 ? c.width : 0);
        // Zero in biClrUsed stands for a full table, 2 to the bit count, and a 24-bit DIB has no
        // table.
        const size_t colors = c.clrUsed ? c.clrUsed : (c.bits <= 8 ? 1u << c.bits : 0);
        // The block has its full size unless shrink says otherwise, so each other case is refused
        // for the reason in its name. For 8 bits and 4x4 that is 40 + 1024 + 16 = 1080 bytes, and
        // "block too small" gets 1079.
        const size_t size =
            40 + 4 * colors + stride * size_t(c.height > 0 ? c.height : -c.height) - c.shrink;
        HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        auto *h = static_cast<BITMAPINFOHEADER *>(GlobalLock(dib));
        h->biSize = 40;
        h->biWidth = c.width;
        h->biHeight = c.height;
        h->biPlanes = 1;
        h->biBitCount = uint16_t(c.bits);
        h->biClrUsed = c.clrUsed;
        GlobalUnlock(dib);
        EXPECT_EQ(CheckWritableDib(dib), 0) << c.name;
        GifSaveParams params = {path.c_str(), dib, 0, 0, 0, 0, 0, WriteSingle, 0, nullptr, 0, 1};
        EXPECT_EQ(WriteGifImage(ModuleWriteContext(), params), 0) << c.name;
        EXPECT_FALSE(FileExists(path)) << c.name;
        EXPECT_EQ(_QV3GifFileSave(path.c_str(), dib, 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 0, 0, 0), 0);
        EXPECT_EQ(GetErrorStatus(), c.bits >= 16 ? StatusUnsupportedImage : StatusFailed) << c.name;
        // The whole folder is listed, so a temporary file left under another name would fail the
        // test too.
        EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{}) << c.name;
        GlobalFree(dib);
    }
}

// The rounds take the three bit depths in turn, 80 each, with odd heights from 1 to 39 so that
// interlacing meets incomplete groups of rows.
TEST(RoundTrip, RandomDibsDecodeToTheirPixels) {
    std::mt19937 rng(1222);
    TempFolder folder;
    const std::string path = folder.File("rt.gif");
    for (int round = 0; round < 240; ++round) {
        const int bits = (int[]){1, 4, 8}[round % 3];
        const int width = 1 + rng() % 70;
        const int height = 1 + 2 * (rng() % 20);
        const bool interlaced = rng() % 2;
        const int colorCount = 1 + rng() % (1 << bits);
        Bytes pixels(width * height);
        int run = 0;
        uint8_t value = 0;
        for (auto &p : pixels) {
            // A drawn run of r covers r + 1 pixels, so values repeat 1 to 9 times and the encoder
            // meets both repeated and fresh strings.
            if (run-- <= 0) {
                value = static_cast<uint8_t>(rng() % colorCount);
                run = rng() % 9;
            }
            p = value;
        }
        Colors colors = Gray(colorCount);
        Written w = Write(path, MakeDib(width, height, bits, pixels, colors), WriteSingle, 0,
                          nullptr, interlaced);
        ASSERT_EQ(w.result, 1);
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " bits " +
                     std::to_string(bits));
        HGLOBAL dib = _QV3GifFileLoad(path.c_str(), 0, 1, 0, 0, 0);
        ASSERT_NE(dib, nullptr);
        // The view is used after the DIB is freed, so it has to own its pixels.
        DibView view = ViewDib(dib);
        GlobalFree(dib);
        EXPECT_EQ(view.pixels, pixels);
        int error = 0;
        GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
        ASSERT_NE(gif, nullptr);
        // DGifSlurp puts interlaced rows back in order, so the raster compares directly with the
        // pixels in both kinds of round.
        ASSERT_EQ(DGifSlurp(gif), GIF_OK);
        EXPECT_EQ(
            Bytes(gif->SavedImages[0].RasterBits, gif->SavedImages[0].RasterBits + width * height),
            pixels);
        EXPECT_EQ(gif->SavedImages[0].ImageDesc.Interlace, interlaced);
        ASSERT_NE(gif->SColorMap, nullptr);
        // The table in the file is padded to a power of two, so the comparison stops at the DIB's
        // own colors. Blue differs for each index.
        for (int i = 0; i < colorCount; ++i)
            EXPECT_EQ(gif->SColorMap->Colors[i].Blue, colors[i][2]);
        DGifCloseFile(gif, &error);
    }
}
