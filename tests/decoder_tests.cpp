// The LZW decoder and row placement, through the frame loader, on code
// streams written code by code.
#include "dib_view.h"
#include "qv3gif.h"
#include "read.h"
#include "test_files.h"
#include "test_guards.h"

#include <gtest/gtest.h>

namespace {

// Codes of one image with the width each is written at.
struct Code {
    // The width is given by hand so that a case can also be written without CodeStream's
    // bookkeeping, and the expected widths stand in plain sight.
    uint32_t value;
    int width;
};

// A code stream that follows the usual width rule: one bit more once the
// entry 2^width - 1 has been made; entries are made by every code after the
// first one following a clear, until 4096.
struct CodeStream {
    // width is what the next code will be written at, and next is the entry that code would make.
    // first holds until one code has followed a clear, because that code has no predecessor to
    // build an entry from.
    int minCodeSize;
    int width;
    uint32_t next;
    bool first = true;
    CodePacker packer;
    // Starts in the state a clear leaves behind, so a stream may also begin without one. Entries
    // start two past the clear code, since the end code takes the place between.
    explicit CodeStream(int m) : minCodeSize(m), width(m + 1), next((1u << m) + 2) {}
    uint32_t Clear() const { return 1u << minCodeSize; }
    // Writes at the old width and only then updates the state, so a change of width applies from
    // the following code. With minimum code size 2, the second code after a clear makes entry 6,
    // the third makes entry 7 and next becomes 8, and the fourth is written with 4 bits.
    CodeStream &Put(uint32_t code) {
        packer.Put(code, width);
        if (code == Clear()) {
            width = minCodeSize + 1;
            next = Clear() + 2;
            first = true;
        } else if (first) {
            first = false;
        } else if (next < 4096) {
            ++next;
            if (next >= (1u << width) && width < 12) ++width;
        }
        return *this;
    }
    // The end code is written at the width then in force, which may just have grown. It does not
    // go through Put, as it makes no entry.
    Bytes End() {
        packer.Put(Clear() + 1, width);
        return packer.Finish();
    }
};

// Adds no end code: a case lists it itself, or leaves it out on purpose.
Bytes Pack(const std::vector<Code> &codes) {
    CodePacker packer;
    for (const Code &c : codes) packer.Put(c.value, c.width);
    return packer.Finish();
}

// A GIF89a file with a 256-color global table (8-bit DIB) and one image.
Bytes OneImage(uint16_t width, uint16_t height, int minCodeSize, const Bytes &data,
               bool interlaced = false, uint8_t screenPacked = 0xF7, int blockSize = 255) {
    GifBuilder gif;
    gif.Header().Screen(width, height, screenPacked);
    gif.Descriptor(width, height, interlaced ? 0x40 : 0x00);
    gif.ImageData(static_cast<uint8_t>(minCodeSize), data, blockSize);
    return gif.Trailer().bytes;
}

// With ok false the view is left empty, so callers test ok before reading it.
struct Decoded {
    bool ok;
    DibView view;
};

using Reports = std::vector<uint32_t>;

// Asks to go on each time, so a load here is never cancelled; only the step is kept.
int32_t RecordStep(void *context, uint32_t step, uint32_t, int32_t) {
    static_cast<Reports *>(context)->push_back(step);
    return 1;
}

// Loads frame 0 with its progress reports; then runs over the frame
// counting only, which must end the same way with the same reports.
Decoded Decode(const Bytes &file) {
    // Both runs read the same file from a temporary folder. The block count is taken before the
    // first and checked after the second, so a block kept by either one shows.
    TempFolder folder;
    std::string path = folder.File("t.gif");
    WriteBytes(path, file);
    int32_t before = CountGlobalBlocks();
    Reports decoded, counted;
    Qv3ProgressHooks hooks = {&decoded, nullptr, RecordStep, nullptr};
    auto hooked = HooksInstalled(&hooks);
    HGLOBAL dib = LoadGifFrame(ModuleReadContext(), path.c_str(), 0, 0);
    Decoded result{dib != nullptr, {}};
    if (dib != nullptr) {
        // The view is read long after the block is freed, so it is made first and must not point
        // into the DIB.
        result.view = ViewDib(dib);
        GlobalFree(dib);
    }
    // The same hooks serve the second run; only the list changes. Without this the counting run
    // would add its steps to decoded and leave counted empty.
    hooks.context = &counted;
    SetProgressHooks(&hooks);
    HGLOBAL zeros = nullptr;
    if (OpenFrameSequence(ModuleReadContext(), path.c_str())) {
        int32_t ended = 0;
        SequenceFrame frame;
        if (StepFrameSequence(ModuleReadContext(), frame, ended))
            zeros = TakeSequenceFrame(ModuleReadContext(), 0, RunFrameMade::Counted, ended);
        CloseFrameSequence(ModuleReadContext());
    }
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_EQ(zeros != nullptr, result.ok) << "counting ends as decoding does";
    EXPECT_EQ(counted, decoded) << "counting reports as decoding does";
    if (zeros != nullptr) GlobalFree(zeros);
    EXPECT_EQ(CountGlobalBlocks(), before) << "the load holds nothing afterwards";
    return result;
}

} // namespace

TEST(LzwDecoder, CodeStreams) {
    struct Case {
        const char *name;
        int minCodeSize;
        Bytes data;
        uint16_t width, height;
        bool ok;
        Bytes pixels; // the image's first pixels; the rest must be 0
    };
    // A full dictionary: after the first code each root code makes an entry
    // until 4095; then codes stay 12 bits wide, make nothing, and a clear
    // takes the width back to 3.
    CodeStream full(2);
    Bytes fullPixels;
    full.Put(4);
    // 4091 passes: the first root makes no entry, and the next 4090 make entries 6 to 4095.
    for (int i = 0; full.next < 4096 || full.first; ++i) {
        full.Put(i % 4);
        fullPixels.push_back(i % 4);
    }
    EXPECT_EQ(full.width, 12);
    // Three codes at 12 bits with the table full, then a clear, also at 12 bits, and two roots at
    // 3 bits. The decoder goes wrong here if it lets the width pass 12 or forgets to reset it.
    full.Put(6).Put(4095).Put(3);
    full.Put(4).Put(2).Put(1);
    Bytes fullData = full.End();

    // With minimum code size 8 the 255th code after a clear makes entry 511,
    // so the end code after it is read at 10 bits.
    CodeStream wide(8);
    Bytes widePixels;
    wide.Put(256);
    for (int i = 0; i < 255; ++i) {
        wide.Put(i);
        widePixels.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(wide.width, 10);

    // All codes here have 10 bits. A root above 255 does not fit a pixel, and its low 8 bits are
    // what counts: 263 gives 7 and 511 gives 255.
    CodeStream nine(9);
    nine.Put(512).Put(256 + 7).Put(3).Put(256 + 255);

    // In the beyond-the-next case, 7 arrives while 6 is the next free code. It is decoded as if it
    // were 6: the string before plus its own first pixel, so 1 becomes 1, 1. The 2 after it makes
    // entry 7 with the code before, 7, as its prefix. That does no harm until 7 is used again, as
    // the damaged case does: following the prefix then never reaches a root, and the load must
    // fail instead of looping.
    std::vector<Case> cases = {
        {"first code not a clear",
         2,
         Pack({{1, 3}, {1, 3}, {0, 3}, {5, 4}}),
         3,
         1,
         true,
         {1, 1, 0}},
        {"clears in a row",
         2,
         Pack({{4, 3}, {4, 3}, {4, 3}, {1, 3}, {2, 3}, {5, 3}}),
         2,
         1,
         true,
         {1, 2}},
        {"clear then end", 2, Pack({{4, 3}, {5, 3}}), 2, 1, true, {}},
        {"end as the first code", 2, Pack({{5, 3}}), 2, 2, true, {}},
        {"code at the next free code",
         2,
         Pack({{4, 3}, {1, 3}, {6, 3}, {5, 3}}),
         3,
         1,
         true,
         {1, 1, 1}},
        {"code beyond the next free code",
         2,
         Pack({{4, 3}, {1, 3}, {7, 3}, {2, 3}, {5, 4}}),
         4,
         1,
         true,
         {1, 1, 1, 2}},
        {"damaged entry that refers to itself",
         2,
         Pack({{4, 3}, {1, 3}, {7, 3}, {2, 3}, {7, 4}, {5, 4}}),
         8,
         1,
         false,
         {}},
        {"first code beyond the free codes is 0",
         2,
         Pack({{4, 3}, {7, 3}, {3, 3}, {5, 3}}),
         2,
         1,
         true,
         {0, 3}},
        {"terminator before the end code",
         2,
         Pack({{4, 3}, {1, 3}, {2, 3}, {3, 3}}),
         4,
         2,
         true,
         {1, 2, 3}},
        {"width grows to 10 bits after entry 511", 8, wide.End(), 255, 1, true, widePixels},
        {"minimum code size 9: roots 256 + k give pixel k", 9, nine.End(), 3, 1, true, {7, 3, 255}},
        {"minimum code size 1 is refused", 1, Pack({{2, 2}, {1, 2}, {3, 2}}), 1, 1, false, {}},
        {"minimum code size 10 is refused",
         10,
         Pack({{1024, 11}, {1, 11}, {1025, 11}}),
         1,
         1,
         false,
         {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = Decode(OneImage(c.width, c.height, c.minCodeSize, c.data));
        ASSERT_EQ(d.ok, c.ok);
        if (!d.ok) continue;
        Bytes expected = c.pixels;
        // A stream may end before the image is full; the load still succeeds and the pixels not
        // reached must be 0.
        expected.resize(size_t(c.width) * c.height, 0);
        EXPECT_EQ(d.view.pixels, expected);
    }

    // The full dictionary: entry 6 is the first code's pixel and the
    // second's (0, 1); entry 4095, made last, is the last two roots before
    // the table filled.
    Decoded d = Decode(OneImage(65, 64, 2, fullData));
    ASSERT_TRUE(d.ok);
    // n is 4091 and the last two roots are 1 and 2. With the seven pixels added below there are
    // 4098, so the last 62 of the 4160 pixels must be 0.
    const size_t n = fullPixels.size();
    Bytes expected = fullPixels;
    for (uint8_t p : {uint8_t(0), uint8_t(1), fullPixels[n - 2], fullPixels[n - 1], uint8_t(3),
                      uint8_t(2), uint8_t(1)})
        expected.push_back(p);
    expected.resize(65 * 64, 0);
    EXPECT_EQ(d.view.pixels, expected);
}

TEST(LzwDecoder, EndOfDataAndMissingBytes) {
    // The six codes take 20 bits, so three data bytes, followed by the terminator and the trailer.
    // Taking 4 bytes off the end removes the last two data bytes; taking 2 off leaves all the
    // data.
    Bytes good = OneImage(4, 1, 2, Pack({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {5, 4}}));
    ASSERT_TRUE(Decode(good).ok);
    // Stops right after the descriptor.
    GifBuilder noCodeSize;
    noCodeSize.Header().Screen(4, 1, 0xF7).Descriptor(4, 1, 0);
    EXPECT_FALSE(Decode(noCodeSize.bytes).ok) << "file ends before the minimum code size";
    // The sub-block of 2 bytes loses both data bytes: the reader's final 0
    // stands for one of them, the other is missing.
    Bytes cut(good.begin(), good.end() - 4);
    EXPECT_FALSE(Decode(cut).ok) << "sub-block cut short";
    // Cut after the whole sub-block: the reader's 0 reads as a terminator.
    Bytes atTerminator(good.begin(), good.end() - 2);
    Decoded d = Decode(atTerminator);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.view.pixels, (Bytes{1, 2, 3, 0}));
}

TEST(LzwDecoder, SubBlockSizesGiveTheSamePixels) {
    Bytes pixels(97 * 13);
    // Values stay below 200, so each is a root at minimum code size 8, and they vary enough to
    // fill the dictionary with many entries.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * i / 7) % 200);
    Bytes data = EncodeLzw(pixels, 8);
    // Codes here have at least 9 bits, so with blocks of one byte each code crosses a block
    // boundary; 254 and 255 try the largest lengths a block can state.
    for (int blockSize : {1, 2, 7, 8, 9, 254, 255}) {
        Decoded d = Decode(OneImage(97, 13, 8, data, false, 0xF7, blockSize));
        ASSERT_TRUE(d.ok) << blockSize;
        EXPECT_EQ(d.view.pixels, pixels) << blockSize;
    }
}

TEST(RowPlacement, InterlacedRowOrders) {
    // Orders written out by hand for heights 1 to 5 and 10, to check the computed ones. An empty
    // list means there is none for that height, not that no rows are expected.
    const std::vector<std::vector<int>> given = {
        {0}, {0, 1}, {0, 2, 1}, {0, 2, 1, 3}, {0, 4, 2, 1, 3},
        {},  {},     {},        {},           {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}};
    for (int height = 1; height <= 10; ++height) {
        std::vector<int> order;
        // First row and step of the four passes. Height 5 gives 0, then 4, then 2, then 1 and 3; a
        // pass that starts beyond the height adds nothing.
        for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
            for (int row = start; row < height; row += step) order.push_back(row);
        if (!given[height - 1].empty()) {
            EXPECT_EQ(order, given[height - 1]);
        }
        Bytes dataOrder(height);
        // Numbered from 1, so a row that was never written shows as 0.
        for (int i = 0; i < height; ++i) dataOrder[i] = static_cast<uint8_t>(i + 1);
        Decoded d = Decode(OneImage(1, height, 4, EncodeLzw(dataOrder, 4), true));
        ASSERT_TRUE(d.ok);
        Bytes expected(height);
        // order[i] is the row where the i-th decoded row belongs.
        for (int i = 0; i < height; ++i) expected[order[i]] = static_cast<uint8_t>(i + 1);
        EXPECT_EQ(d.view.pixels, expected) << "height " << height;
    }
}

TEST(RowPlacement, RowsBeyondTheHeight) {
    Bytes rows = {1, 2, 3, 4, 5, 6};
    Decoded plain = Decode(OneImage(1, 3, 4, EncodeLzw(rows, 4)));
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.view.pixels, (Bytes{1, 2, 3})) << "dropped";
    // The order for height 3 is 0, 2, 1, so rows 1, 2, 3 go to 0, 2, 1. Then 4, 5 and 6 each
    // overwrite row 0 and 6 remains.
    Decoded interlaced = Decode(OneImage(1, 3, 4, EncodeLzw(rows, 4), true));
    ASSERT_TRUE(interlaced.ok);
    EXPECT_EQ(interlaced.view.pixels, (Bytes{6, 3, 2}))
        << "every row after the last pass goes to row 0";
    Decoded partial = Decode(OneImage(3, 2, 4, EncodeLzw({1, 2, 3, 4}, 4)));
    ASSERT_TRUE(partial.ok);
    EXPECT_EQ(partial.view.pixels, (Bytes{1, 2, 3, 4, 0, 0})) << "part row placed, rest 0";
}

TEST(RowPlacement, PackingOfOddWidths) {
    // 1 bit: screen 0x80 (2 colors, resolution 1). Width 9, all pixels 1
    // but the last, which is 3 (only its lowest bit counts).
    Bytes ones = {1, 1, 1, 1, 1, 1, 1, 1, 3};
    Decoded one = Decode(OneImage(9, 1, 2, EncodeLzw(ones, 2), false, 0x80));
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.view.header.biBitCount, 1);
    // The single row is the last 4 bytes: nine bits take two bytes, and rows are padded to four.
    // The first pixel is the top bit, so the ninth is 0x80.
    EXPECT_EQ(Bytes(one.view.raw.end() - 4, one.view.raw.end()), (Bytes{0xFF, 0x80, 0, 0}));
    // 4 bits: screen 0x91 (4 colors, resolution 2). Width 3.
    Decoded four = Decode(OneImage(3, 1, 2, EncodeLzw({1, 2, 3}, 2), false, 0x91));
    ASSERT_TRUE(four.ok);
    EXPECT_EQ(four.view.header.biBitCount, 4);
    EXPECT_EQ(four.view.header.biClrUsed, 4u);
    // The first pixel of a pair goes in the high half of the byte; an odd last one leaves the low
    // half 0.
    EXPECT_EQ(Bytes(four.view.raw.end() - 4, four.view.raw.end()), (Bytes{0x12, 0x30, 0, 0}));
    // 4 bits, pixel values above 15 keep their low 4 bits.
    Decoded masked = Decode(OneImage(2, 1, 6, EncodeLzw({0x1F, 0x21}, 6), false, 0x91));
    ASSERT_TRUE(masked.ok);
    EXPECT_EQ(masked.view.raw[masked.view.raw.size() - 4], 0xF1);
}

TEST(RowPlacement, WidthZeroDecodesToNoRows) {
    Decoded d = Decode(OneImage(0, 4, 2, EncodeLzw({1, 2, 3, 1, 2, 3}, 2)));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.view.header.biSizeImage, 0u);
    // Header and 256 colors, and no byte of rows.
    EXPECT_EQ(d.view.raw.size(), 40u + 1024u);
}

TEST(FrameLoader, HeaderAndColorTable) {
    struct Case {
        uint8_t screenPacked;
        uint8_t localPacked;
        uint16_t width;
        uint16_t bits;
        uint32_t entries;
        uint32_t clrUsed;
        uint32_t stride;
    } cases[] = {
        {0xF7, 0x00, 5, 8, 256, 0, 8}, {0xF0, 0x00, 5, 8, 2, 2, 8},   {0x80, 0x00, 33, 1, 2, 0, 8},
        {0x91, 0x00, 9, 4, 4, 4, 8},   {0xF7, 0x83, 5, 8, 16, 16, 8}, {0x00, 0x00, 4, 1, 2, 0, 4},
        {0x22, 0x00, 4, 4, 8, 8, 4},
    };
    // Rows are padded to 4 bytes: 33 pixels of 1 bit and 9 of 4 bits both need 8. The depth does
    // not follow the table alone, as 0xF0 has 2 colors but gives 8 bits. clrUsed is 0 where the
    // table has all the colors the depth allows, otherwise the number of entries.
    for (const Case &c : cases) {
        GifBuilder gif;
        Bytes colors = {0x11, 0x22, 0x33};
        gif.Header().Screen(50, 50, c.screenPacked, colors);
        // Placed off the corner of a 50x50 screen, so that a DIB sized from the screen and not
        // from the frame would fail below.
        gif.Descriptor(c.width, 2, c.localPacked, 10, 20, {0x44, 0x55, 0x66});
        gif.ImageData(2, EncodeLzw(Bytes(size_t(c.width) * 2, 1), 2)).Trailer();
        Decoded d = Decode(gif.bytes);
        ASSERT_TRUE(d.ok);
        const BITMAPINFOHEADER &h = d.view.header;
        SCOPED_TRACE(int(c.screenPacked));
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, c.width);
        EXPECT_EQ(h.biHeight, 2);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, c.bits);
        EXPECT_EQ(h.biCompression, 0u);
        EXPECT_EQ(h.biSizeImage, 2 * c.stride);
        EXPECT_EQ(h.biClrUsed, c.clrUsed);
        EXPECT_EQ(d.view.raw.size(), 40 + 4 * c.entries + 2 * c.stride);
        const RGBQUAD &color0 = d.view.colors[0];
        // The local table wins where there is one, though the screen has its own first color in
        // the same file.
        if (c.localPacked & 0x80) {
            EXPECT_EQ(color0.rgbRed, 0x44);
        } else if (c.screenPacked & 0x80) {
            EXPECT_EQ(color0.rgbBlue, 0x33);
            EXPECT_EQ(color0.rgbGreen, 0x22);
            EXPECT_EQ(color0.rgbRed, 0x11);
            EXPECT_EQ(color0.rgbReserved, 0);
        } else {
            EXPECT_EQ(color0.rgbRed | color0.rgbGreen | color0.rgbBlue, 0) << "no table: black";
        }
    }
}

TEST(FrameLoader, FrameSelectionAndDepthOfLaterFrames) {
    GifBuilder gif;
    gif.Header().Screen(4, 4, 0x80);
    // 0x87 gives this frame 256 colors of its own. The next frame has none and goes by the screen,
    // which is 2 colors and 1 bit.
    gif.Image(4, 1, 0x87, {200, 201, 202, 203}, 8);
    gif.Extension(0xF9, {{0, 0, 0, 0}});
    gif.Image(3, 2, 0x00, {1, 0, 1, 0, 1, 0}, 2).Trailer();
    TempFolder folder;
    std::string path = folder.File("t.gif");
    WriteBytes(path, gif.bytes);
    // The file has frames 0 and 1; below and beyond them the loader must return null.
    for (int frame : {-1, 2, 3})
        EXPECT_EQ(LoadGifFrame(ModuleReadContext(), path.c_str(), frame, 1), nullptr) << frame;
    HGLOBAL second = LoadGifFrame(ModuleReadContext(), path.c_str(), 1, 1);
    ASSERT_NE(second, nullptr);
    DibView view = ViewDib(second);
    GlobalFree(second);
    EXPECT_EQ(view.header.biBitCount, 1) << "an earlier local table does not count";
    EXPECT_EQ(view.pixels, (Bytes{1, 0, 1, 0, 1, 0}));
}

TEST(FrameRun, StepsTellEachFrameAndTakesMakeWhatWasChosen) {
    const Bytes pixels = {0, 1, 2, 3, 2, 1};
    const Bytes data = EncodeLzw(pixels, 2);
    GifBuilder gif;
    gif.Header().Screen(8, 8, 0x81, {10, 20, 30});
    // The frames differ only in left, which tells below which one a step describes.
    for (uint16_t left = 1; left <= 3; ++left) {
        gif.Extension(0xF9, {{0x09, 5, 0, 3}}); // disposal 2, transparent 3
        gif.Descriptor(3, 2, 0x00, left, 2);
        gif.ImageData(2, data);
    }
    gif.Trailer();
    GifReadContext &read = ModuleReadContext();
    ASSERT_TRUE(OpenFrameSequenceBytes(read, gif.bytes.data(), gif.bytes.size()));
    // The context is shared with the other tests, so a failure left there is cleared before any is
    // checked.
    ForgetFailure(read);
    // A value none of the checks below expects, so a call that leaves it alone is noticed.
    int32_t ended = -1;
    EXPECT_EQ(TakeSequenceFrame(read, 1, RunFrameMade::Decoded, ended), nullptr);
    EXPECT_EQ(LastFailure(read).reason, FailureBadCall) << "a take before any step";
    ForgetFailure(read);

    const RunFrameMade made[] = {RunFrameMade::Described, RunFrameMade::PassedOver,
                                 RunFrameMade::Decoded};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SequenceFrame frame;
        ASSERT_EQ(StepFrameSequence(read, frame, ended), 1);
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(frame.width, 3);
        EXPECT_EQ(frame.height, 2);
        EXPECT_EQ(frame.bitCount, 4);
        EXPECT_EQ(frame.left, 1 + i);
        EXPECT_EQ(frame.top, 2);
        EXPECT_EQ(frame.disposal, 2);
        EXPECT_EQ(frame.transparent, 3);
        EXPECT_EQ(frame.minCodeSize, 2);
        // One sub-block holds all the data, so this counts its length byte and the data, without
        // the terminator. The comparison below skips the length byte.
        ASSERT_EQ(frame.subBlockBytes, data.size() + 1);
        EXPECT_EQ(Bytes(frame.subBlocks + 1, frame.subBlocks + frame.subBlockBytes), data);
        // Only the take moves the run on.
        SequenceFrame again;
        // While a stepped frame waits to be taken, both a second step and the one-call form are
        // refused. Neither may lose the frame: the take below still has to deliver it.
        EXPECT_EQ(StepFrameSequence(read, again, ended), 0);
        EXPECT_EQ(NextSequenceFrame(read, 1, ended), nullptr);
        EXPECT_EQ(LastFailure(read).reason, FailureBadCall);
        ForgetFailure(read);

        HGLOBAL dib = TakeSequenceFrame(read, 1, made[i], ended);
        // Passing over returns null too, so ended is what tells it from a failure: 2 here, 0 with
        // a DIB, and 1 once the frames have run out.
        if (made[i] == RunFrameMade::PassedOver) {
            EXPECT_EQ(dib, nullptr);
            EXPECT_EQ(ended, 2);
            continue;
        }
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(ended, 0);
        const DibView view = ViewDib(dib);
        GlobalFree(dib);
        EXPECT_EQ(view.header.biWidth, 3);
        EXPECT_EQ(view.colors[0].rgbRed, 10);
        EXPECT_EQ(view.colors[0].rgbBlue, 30);
        // A described DIB has the right header and colors, but its pixels are not checked.
        if (made[i] == RunFrameMade::Decoded) {
            EXPECT_EQ(view.pixels, pixels);
        }
    }
    SequenceFrame past;
    // The normal end also returns 0; it is told from a refused call by ended 1 and no failure
    // recorded.
    EXPECT_EQ(StepFrameSequence(read, past, ended), 0);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(LastFailure(read).reason, FailureNone);
    CloseFrameSequence(read);
}
