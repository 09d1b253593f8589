// The fast encoder against the plain one: the same sub-blocks, bit for bit,
// and the same progress reports, over many images, many of them full of
// the strings that make the hash table probe (and the pixel 0 after prefix
// 0 that ends a probe early).
#include "code_reader.h"
#include "dib_builder.h"
#include "dib_view.h"
#include "lzw_dictionary.h"
#include "read.h"
#include "reference_encoder.h"
#include "test_files.h"
#include "test_guards.h"
#include "write.h"
#include "write_context.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>

namespace {
struct Reports {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};

// The sub-blocks (length bytes and data, no terminator) of the image that
// our writer makes of `pixels`; with `dirtyPadding`, every bit of the DIB's
// rows past their pixels is set, as a host's DIB may have it.
Bytes OurSubBlocks(const Bytes &pixels, int width, int height, int bits, bool interlaced,
                   bool dirtyPadding = false) {
    TempFolder folder;
    const std::string path = folder.File("e.gif");
    std::vector<std::array<uint8_t, 3>> colors(1u << bits, {1, 2, 3});
    HGLOBAL dib = MakeDib(width, height, bits, pixels, colors);
    if (dirtyPadding) {
        auto *rows = static_cast<uint8_t *>(GlobalLock(dib)) + 40 + 4 * colors.size();
        const size_t stride = (size_t(width) * bits + 31) / 32 * 4;
        for (int row = 0; row < height; ++row)
            for (size_t bit = size_t(width) * bits; bit < stride * 8; ++bit)
                rows[row * stride + bit / 8] |= uint8_t(0x80 >> bit % 8);
        GlobalUnlock(dib);
    }
    GifSaveParams params = {path.c_str(), dib, interlaced, 0, 0, 0, 0,
                            WriteSingle,  0,   nullptr,    0, 1};
    const int32_t written = WriteGifImage(ModuleWriteContext(), params);
    GlobalFree(dib);
    if (written != 1) return {};
    return FirstImageSubBlocks(ReadBytes(path));
}

Bytes ReferenceSubBlocks(const Bytes &pixels, int width, int height, int bits, bool interlaced) {
    return ReferenceEncode(pixels, width, height, bits, interlaced, 0, uint32_t(height)).subBlocks;
}

Bytes DataOf(const Bytes &subBlocks) {
    Bytes data;
    for (size_t at = 0; at < subBlocks.size(); at += 1 + subBlocks[at])
        data.insert(data.end(), subBlocks.begin() + at + 1,
                    subBlocks.begin() + at + 1 + subBlocks[at]);
    return data;
}
} // namespace

// The streams where the classic table's entry of "0 0" matters, each
// checked against the plain encoder, row by row (one row of `pixels`).
TEST(EncoderAgainstReference, WhereTheEntryOfZeroZeroMatters) {
    // Codes 258 to 272 from 16 distinct pixels; 274 = (272, 17) takes slot
    // 0; "0 0" (276) goes to slot 5002; (21, 157) probes from slot 2501 to
    // 5002 and takes it over, so "0 0" is made again: 0 0 0 is coded 0, 282
    // where a plain LZW encoder would write 276, 0.
    Bytes takenOver;
    for (int p = 30; p <= 45; ++p) takenOver.push_back(uint8_t(p));
    for (int p : {44, 45, 17, 0, 0, 5, 156, 21, 157, 0, 0, 0}) takenOver.push_back(uint8_t(p));
    const Bytes ours = OurSubBlocks(takenOver, int(takenOver.size()), 1, 8, false);
    ASSERT_EQ(ours, ReferenceSubBlocks(takenOver, int(takenOver.size()), 1, 8, false));
    std::vector<uint32_t> codes;
    for (const ReadCodeEntry &entry : ReadCodes(DataOf(ours), 8)) codes.push_back(entry.code);
    const std::vector<uint32_t> tail(codes.end() - 4, codes.end());
    EXPECT_EQ(tail, (std::vector<uint32_t>{157, 0, 282, 257}));

    // "0 0" in slot 0 stays there: the same stream as a plain encoder.
    const Bytes zeros(4000, 0);
    EXPECT_EQ(OurSubBlocks(zeros, 200, 20, 8, false), ReferenceSubBlocks(zeros, 200, 20, 8, false));

    // A clear right after "0 0" was made as the last code (4095) and after
    // it was looked up as the miss that finds every code taken.
    for (uint8_t last : {uint8_t(0), uint8_t(7)}) {
        Bytes pixels;
        std::mt19937 rng(7);
        while (pixels.size() < 20000) pixels.push_back(uint8_t(rng() % 200 + 1));
        // Find where the 4095th code is made and put "0 0" (and `last`)
        // around it by trying offsets.
        for (int at = 5000; at < 9000; at += 37) {
            Bytes tried = pixels;
            tried[size_t(at)] = 0;
            tried[size_t(at) + 1] = 0;
            tried[size_t(at) + 2] = last;
            ASSERT_EQ(OurSubBlocks(tried, 200, 100, 8, at % 2),
                      ReferenceSubBlocks(tried, 200, 100, 8, at % 2))
                << "offset " << at;
        }
    }
}

// The step caches are tagged with a dictionary epoch that wraps after
// about a million clears; across the wrap and across clears they must
// never give a step of an earlier epoch.
TEST(EncoderAgainstReference, EpochWrapAndCachesAcrossClears) {
    // Runs that repeat, so that pairs and quads are kept and used, with
    // enough new strings for a dozen clears.
    Bytes pixels(256 * 400);
    std::mt19937 rng(99);
    for (size_t i = 0; i < pixels.size();) {
        const uint8_t run = uint8_t(rng() % 4 ? rng() % 6 : rng() % 256);
        for (size_t end = std::min(pixels.size(), i + 2 + rng() % 12); i < end; ++i)
            pixels[i] = run;
    }
    const Bytes expected = ReferenceSubBlocks(pixels, 256, 400, 8, false);
    // The same image with other pixels first: its codes stand for other
    // strings, so that its steps would be wrong for this one.
    Bytes other = pixels;
    for (size_t i = 0; i < 37; ++i) other[i] = uint8_t(200 + i % 3);
    const Bytes otherExpected = ReferenceSubBlocks(other, 256, 400, 8, false);
    const uint32_t first = ModuleWriteContext().pairEpoch;
    ASSERT_EQ(OurSubBlocks(pixels, 256, 400, 8, false), expected);
    const uint32_t epochs = ModuleWriteContext().pairEpoch - first;
    ASSERT_GE(epochs, 3u);
    // The wrap at the first clear, at the second, and at the last; and the
    // same where only the epoch's low byte comes round (the quads keep no
    // more of it), after an image that filled the caches 256 epochs before.
    for (uint32_t before : {0u, 1u, epochs - 1}) {
        ModuleWriteContext().pairEpoch = kMaxEpoch - before;
        EXPECT_EQ(OurSubBlocks(pixels, 256, 400, 8, false), expected) << before;
        EXPECT_LT(ModuleWriteContext().pairEpoch, kMaxEpoch / 2) << "the epoch wrapped";
        ModuleWriteContext().pairEpoch = 0x5000 - 256 - before;
        ASSERT_EQ(OurSubBlocks(other, 256, 400, 8, false), otherExpected);
        ModuleWriteContext().pairEpoch = 0x5000 - before;
        EXPECT_EQ(OurSubBlocks(pixels, 256, 400, 8, false), expected) << before;
    }
}

// Images of the pixels 0 and 1 alone take a loop of their own (four
// pixels a step, rows read as bits): the plain encoder's stream from 1-,
// 4- and 8-bit DIBs, at widths of every remainder, across clears, and
// whatever the rows' padding holds.
TEST(EncoderAgainstReference, ImagesOfTwoValues) {
    std::mt19937 rng(2027);
    int round = 0;
    for (const int width : {1, 3, 4, 5, 7, 8, 9, 31, 64, 67, 333}) {
        // The wide ones long enough for several clears.
        const int height = width > 64 ? 200'000 / width : 40;
        for (const int style : {0, 1, 2}) {
            Bytes pixels(size_t(width) * height);
            uint8_t run = 0;
            for (size_t i = 0; i < pixels.size(); ++i) {
                const uint32_t x = uint32_t(i % width);
                switch (style) {
                case 0: // dithered: a ramp across each row
                    pixels[i] = rng() % 64 < x * 64 / width;
                    break;
                case 1: // runs of 1 to 40
                    if (rng() % 20 == 0) run ^= 1;
                    pixels[i] = run;
                    break;
                default: // mostly 0, so that "0 0" is looked up often
                    pixels[i] = rng() % 12 == 0;
                    break;
                }
            }
            for (const int bits : {1, 4, 8}) {
                const bool interlaced = ++round % 3 == 0;
                ASSERT_EQ(OurSubBlocks(pixels, width, height, bits, interlaced, round % 2 == 0),
                          ReferenceSubBlocks(pixels, width, height, bits, interlaced))
                    << "width " << width << " style " << style << " bits " << bits;
            }
        }
    }
}

// A 1-bit image whose "0 0" is taken over twice and looked up after each:
// its clear code, 4, leaves code 16 free to be a prefix, 16 then 1 has the
// primary slot 0, and "0 0" made after it goes to slot 5002, where a probe
// from slot 2501 ends. (The pixels: a dithered ramp from a linear
// congruential generator, found by a search for this.)
TEST(EncoderAgainstReference, TwoValuesWhereZeroZeroIsTakenOver) {
    const int width = 257, height = 467;
    Bytes pixels(size_t(width) * height);
    uint32_t state = 9;
    for (size_t i = 0; i < pixels.size(); ++i) {
        state = (state * 1103515245u + 12345u) & 0x7FFFFFFF;
        pixels[i] = (state >> 16 & 63) < uint32_t(i % width) * 64 / width;
    }
    const Bytes expected = ReferenceSubBlocks(pixels, width, height, 1, false);
    ASSERT_NE(ReferenceEncode(pixels, width, height, 1, false, 0, uint32_t(height), true).subBlocks,
              expected)
        << "the image no longer shows the rule";
    EXPECT_EQ(OurSubBlocks(pixels, width, height, 1, false), expected);
}

// Pixels below 64 (any 4-bit DIB, an 8-bit one whose pixels all are) take
// a dictionary indexed by code and pixel, of 16, 32 or 64 columns as the
// pixels need: the plain encoder's stream at widths of every remainder,
// across clears, in both row orders and whatever the rows' padding holds.
// The images come in the order 64, 16 and 32 values, so that an image
// follows one that left entries in more columns and one that used fewer. Among them
// are ones where the classic table takes over "0 0" (in a 4-bit image its
// clear code, 16, lets a string such as 32 then 2 take slot 0 first), and
// the plain dictionary that never loses it would write another stream. An
// 8-bit image with one pixel of 64 in its last row takes the general
// dictionary, one of 16 or 32 the next size of table.
TEST(EncoderAgainstReference, ImagesOfFewValues) {
    std::mt19937 rng(16);
    int round = 0, takenOver = 0;
    for (const int width : {1, 2, 3, 5, 8, 17, 64, 101, 640}) {
        const int height = width > 64 ? 300'000 / width : 60;
        for (const int style : {0, 1, 2, 3}) {
            for (const uint32_t values : {64u, 16u, 32u}) {
                Bytes pixels(size_t(width) * height);
                uint8_t run = 0;
                for (size_t i = 0; i < pixels.size(); ++i) {
                    switch (style) {
                    case 0: // every value equally likely
                        pixels[i] = uint8_t(rng() % values);
                        break;
                    case 1: // runs of 1 to 30
                        if (rng() % 15 == 0) run = uint8_t(rng() % values);
                        pixels[i] = run;
                        break;
                    case 2: // mostly 0, so that "0 0" is looked up often
                        pixels[i] = rng() % 3 == 0 ? uint8_t(rng() % values) : 0;
                        break;
                    default: // a few values only, the largest among them
                        pixels[i] = uint8_t(rng() % 4 * ((values - 1) / 3));
                        break;
                    }
                }
                const bool interlaced = ++round % 3 == 0;
                const Bytes expected = ReferenceSubBlocks(pixels, width, height, 8, interlaced);
                ASSERT_EQ(OurSubBlocks(pixels, width, height, 8, interlaced, round % 2 == 1),
                          expected)
                    << "8 bits, width " << width << " style " << style << " values " << values;
                takenOver +=
                    ReferenceEncode(pixels, width, height, 8, interlaced, 0, uint32_t(height), true)
                        .subBlocks != expected;
                if (values == 16) {
                    const Bytes packed = ReferenceSubBlocks(pixels, width, height, 4, interlaced);
                    ASSERT_EQ(OurSubBlocks(pixels, width, height, 4, interlaced, round % 2 == 0),
                              packed)
                        << "4 bits, width " << width << " style " << style;
                    takenOver += ReferenceEncode(pixels, width, height, 4, interlaced, 0,
                                                 uint32_t(height), true)
                                     .subBlocks != packed;
                }
                if (style == 2) {
                    pixels.back() = uint8_t(values);
                    ASSERT_EQ(OurSubBlocks(pixels, width, height, 8, interlaced),
                              ReferenceSubBlocks(pixels, width, height, 8, interlaced))
                        << "8 bits, one pixel of " << values << ", width " << width;
                }
            }
        }
    }
    EXPECT_GT(takenOver, 0) << "no image shows the rule of \"0 0\"";
}

// Every image of the corpus (first frames, as our loader gives them)
// written again: the plain encoder's stream.
TEST(EncoderAgainstReference, CorpusImagesWrittenAgain) {
    QV3_SKIP_WITHOUT_CORPUS();
    const std::filesystem::path corpus(QV3_CORPUS_DIR);
    int compared = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".gif") continue;
        HGLOBAL dib = LoadGifFrame(ModuleReadContext(), entry.path().string().c_str(), 0, 1);
        if (dib == nullptr) continue;
        const DibView view = ViewDib(dib);
        GlobalFree(dib);
        const int width = view.header.biWidth, height = view.header.biHeight;
        const int bits = view.header.biBitCount;
        if (size_t(width) * height == 0 || size_t(width) * height > 1'000'000) continue;
        const Bytes &pixels = view.pixels;
        ASSERT_EQ(OurSubBlocks(pixels, width, height, bits, false),
                  ReferenceSubBlocks(pixels, width, height, bits, false))
            << entry.path();
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

TEST(EncoderAgainstReference, SameStreamsAndReports) {
    std::mt19937 rng(4242);
    TempFolder folder;
    const std::string path = folder.File("e.gif");
    for (int round = 0; round < 3000; ++round) {
        const int bits = (int[]){1, 4, 8}[round % 3];
        const int width = 1 + rng() % (round % 5 == 0 ? 300 : 60);
        const int height = 1 + rng() % (round % 5 == 0 ? 200 : 30);
        const bool interlaced = rng() % 2;
        const int style = rng() % 5;
        Bytes pixels(size_t(width) * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            switch (style) {
            case 0:
                pixels[i] = static_cast<uint8_t>(rng() % (1u << bits));
                break; // noise
            case 1:
                pixels[i] = static_cast<uint8_t>(rng() % 3 ? 0 : rng() % 4);
                break; // mostly 0
            case 2:
                pixels[i] = static_cast<uint8_t>((i / 7 + i % 5) % (1u << bits));
                break;
            default:
                pixels[i] = static_cast<uint8_t>((i * i) % 11 % (1u << bits));
                break;
            }
            pixels[i] &= static_cast<uint8_t>((1u << bits) - 1);
        }
        std::vector<std::array<uint8_t, 3>> colors(1u << bits, {1, 2, 3});
        HGLOBAL dib = MakeDib(width, height, bits, pixels, colors);
        Reports reports;
        Qv3ProgressHooks hooks = {&reports, nullptr,
                                  [](void *c, uint32_t step, uint32_t total, int32_t) -> int32_t {
                                      static_cast<Reports *>(c)->seen.emplace_back(step, total);
                                      return 1;
                                  },
                                  nullptr};
        auto hooked = HooksInstalled(&hooks);
        GifSaveParams params = {path.c_str(), dib, interlaced, 0, 0, 0, 0,
                                WriteSingle,  0,   nullptr,    0, 0};
        ASSERT_EQ(WriteGifImage(ModuleWriteContext(), params), 1);
        hooked.End();
        GlobalFree(dib);
        const ReferenceStream expected = ReferenceEncode(pixels, width, height, bits, interlaced, 0,
                                                         static_cast<uint32_t>(height));
        const Bytes blocks = FirstImageSubBlocks(ReadBytes(path));
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(blocks, expected.subBlocks);
        ASSERT_EQ(reports.seen, expected.reports);
    }
}
