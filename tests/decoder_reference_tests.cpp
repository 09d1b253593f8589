// The fast decoder against the plain one on many streams, most of them
// damaged: the same result, the same rows and the same progress reports.
#include "dib_view.h"
#include "qv3gif.h"
#include "read.h"
#include "reference_decoder.h"
#include "test_files.h"
#include "test_guards.h"

#include <gtest/gtest.h>
#include <random>

namespace {

// What one load reported, in order, and when to stop it. cancelAt counts reports from 1; 0 lets
// the load run to its end.
struct Reports {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    int cancelAt = 0;
};

// The report is stored before the test, so size() already counts the current one: with cancelAt 3
// the calls return 1, 1, 0. A call after the refusal would be stored too, so a decoder that kept
// going would show up as a longer list.
int32_t Record(void *context, uint32_t step, uint32_t total, int32_t) {
    auto &r = *static_cast<Reports *>(context);
    r.seen.emplace_back(step, total);
    return r.cancelAt == 0 || int(r.seen.size()) != r.cancelAt;
}

// Image data: a good stream for random pixels, then damaged in one of
// several ways.
Bytes MakeData(std::mt19937 &rng, int minCodeSize, size_t pixelCount) {
    std::uniform_int_distribution<int> byte(0, 255);
    // A pixel is one byte, so minimum code size 9 still draws from 256 values, not 512.
    const int roots = 1 << std::min(minCodeSize, 8);
    Bytes pixels(pixelCount);
    int run = 0;
    uint8_t value = 0;
    for (auto &p : pixels) {
        // Runs last 1 to 12 pixels: a draw of 0 gives one pixel, a draw of 11 gives twelve. The
        // first pass finds run at 0 and so picks a value before any pixel is set.
        if (run-- <= 0) {
            value = static_cast<uint8_t>(byte(rng) % roots);
            run = byte(rng) % 12;
        }
        p = value;
    }
    Bytes codes = EncodeLzw(pixels, minCodeSize);
    switch (rng() % 6) {
    case 0:
        break; // intact
    case 1:    // random bytes
        for (auto &b : codes) b = static_cast<uint8_t>(byte(rng));
        break;
    case 2: // a few flipped bytes
        // One bit per pass; two passes may hit the same bit and undo each other. The index is
        // taken modulo the size, hence the check for an empty stream.
        for (int i = 0; i < 3 && !codes.empty(); ++i)
            codes[rng() % codes.size()] ^= 1u << (rng() % 8);
        break;
    case 3: // cut short
        // Keeps 0 to 99 percent, rounded down, so a stream that has any bytes loses at least one.
        codes.resize(codes.size() * (rng() % 100) / 100);
        break;
    case 4: // long runs of one code value: chains and codes beyond the next free
        codes.assign(codes.size() + 200, static_cast<uint8_t>(byte(rng)));
        break;
    default: // doubled
        codes.insert(codes.end(), codes.begin(), codes.end());
        break;
    }
    return codes;
}

} // namespace

TEST(DecoderAgainstReference, RandomAndDamagedStreams) {
    // The fixed seed lets a round number from a failure be run again. The distributions in
    // MakeData may draw differently under another standard library. Adding or moving a draw
    // changes every round after it.
    std::mt19937 rng(20261222);
    TempFolder folder;
    std::string path = folder.File("r.gif");
    // Read in step with bitCounts: the screen byte at one index must give the DIB depth at the
    // same index, because the reference is told the depth and does not work it out.
    const uint8_t screens[] = {0x80, 0x91, 0xF7, 0x22};
    const int bitCounts[] = {1, 4, 8, 4};
    int decodedOk = 0, failed = 0, cancelled = 0;
    for (int round = 0; round < 3000; ++round) {
        const int screen = rng() % 4;
        // One width in eight is 0, and heights start at 0, so images without pixels are covered
        // too.
        const uint16_t width = static_cast<uint16_t>(rng() % 8 == 0 ? 0 : rng() % 70 + 1);
        const uint16_t height = static_cast<uint16_t>(rng() % 24);
        const bool interlaced = rng() % 2;
        int minCodeSize = 2 + rng() % 8;
        // About one round in fifty names a size outside 2 to 9. Only the byte in the file gets it;
        // the data is encoded with the size clamped to 2 or 9.
        if (rng() % 50 == 0) minCodeSize = rng() % 2 ? 1 : 10;
        Bytes data = MakeData(rng, std::clamp(minCodeSize, 2, 9),
                              size_t(width) * height + (rng() % 3 == 0 ? rng() % 40 : 0));
        GifBuilder gif;
        gif.Header().Screen(width, height, screens[screen]);
        gif.Descriptor(width, height, interlaced ? 0x40 : 0);
        // Where the minimum code size byte goes. The reference starts reading here, so it sees
        // that byte and all damage after it, but not the header.
        const size_t dataStart = gif.bytes.size();
        gif.ImageData(static_cast<uint8_t>(minCodeSize), data, 1 + rng() % 255);
        // The cut leaves anything from nothing after the descriptor, not even the code size, up to
        // the complete image data with only the trailer absent.
        bool truncated = rng() % 5 == 0;
        if (truncated)
            gif.bytes.resize(dataStart + rng() % (gif.bytes.size() - dataStart + 1));
        else
            gif.Trailer();
        WriteBytes(path, gif.bytes);

        Reports reports;
        // The first run is never cancelled. It tells how many reports there are, so that the
        // cancel point can be chosen among them; a chosen point then needs a second run for the
        // shortened result.
        ReferenceResult expected =
            ReferenceDecode(Bytes(gif.bytes.begin() + dataStart, gif.bytes.end()), width, height,
                            bitCounts[screen], interlaced);
        if (!expected.reports.empty() && rng() % 4 == 0)
            reports.cancelAt = 1 + rng() % expected.reports.size();
        if (reports.cancelAt)
            expected = ReferenceDecode(Bytes(gif.bytes.begin() + dataStart, gif.bytes.end()), width,
                                       height, bitCounts[screen], interlaced, reports.cancelAt);
        Qv3ProgressHooks hooks = {&reports, nullptr, Record, nullptr};
        auto hooked = HooksInstalled(&hooks);
        // A known value to start from. Only a cancelled load may change it: after a success as
        // well as after a failure it must still read StatusFailed.
        SetErrorStatus(StatusFailed);
        int32_t before = CountGlobalBlocks();
        HGLOBAL dib = LoadGifFrame(ModuleReadContext(), path.c_str(), 0, 0);
        hooked.End();
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(dib != nullptr, expected.result == 1)
            << width << "x" << height << " interlaced " << interlaced << " min " << minCodeSize;
        ASSERT_EQ(reports.seen, expected.reports);
        EXPECT_EQ(GetErrorStatus(), reports.cancelAt ? StatusCancelled : StatusFailed);
        {
            // A frame run that does not want the pixels: the same result,
            // reports and blocks, and a DIB of zeros.
            Reports counted;
            // Cancelled at the same report as the first load, so both runs have to stop at the
            // same place.
            counted.cancelAt = reports.cancelAt;
            Qv3ProgressHooks countedHooks = {&counted, nullptr, Record, nullptr};
            auto countedHooked = HooksInstalled(&countedHooks);
            SetErrorStatus(StatusFailed);
            HGLOBAL zeros = nullptr;
            // On a damaged file the open, the step or the take may fail; zeros then stays null,
            // which must agree with dib. The run is closed on each path that opened it.
            if (OpenFrameSequence(ModuleReadContext(), path.c_str())) {
                int32_t ended = 0;
                SequenceFrame frame;
                if (StepFrameSequence(ModuleReadContext(), frame, ended))
                    zeros = TakeSequenceFrame(ModuleReadContext(), 0, RunFrameMade::Counted, ended);
                CloseFrameSequence(ModuleReadContext());
            }
            countedHooked.End();
            EXPECT_EQ(zeros != nullptr, dib != nullptr);
            EXPECT_EQ(counted.seen, expected.reports);
            EXPECT_EQ(GetErrorStatus(), reports.cancelAt ? StatusCancelled : StatusFailed);
            if (zeros != nullptr) GlobalFree(zeros);
        }
        if (dib != nullptr) {
            DibView view = ViewDib(dib);
            GlobalFree(dib);
            // 40 bytes of header and 4 for each color; the rest is the rows as stored, padding
            // included, so the padding bytes are compared as well.
            const size_t header = 40 + 4 * view.colors.size();
            Bytes got(view.raw.begin() + header, view.raw.end());
            // Only for the message. If one side is a prefix of the other, this ends at the shorter
            // length.
            size_t firstDifference = 0;
            while (firstDifference < got.size() && firstDifference < expected.pixels.size() &&
                   got[firstDifference] == expected.pixels[firstDifference])
                ++firstDifference;
            ASSERT_EQ(got, expected.pixels)
                << width << "x" << height << " bits " << bitCounts[screen] << " interlaced "
                << interlaced << " min " << minCodeSize << " first difference at "
                << firstDifference;
            ++decodedOk;
        } else {
            reports.cancelAt ? ++cancelled : ++failed;
        }
        // Every block made in the round has been freed by now, so a difference is one the loader
        // kept, on success, failure or cancel alike.
        ASSERT_EQ(CountGlobalBlocks(), before);
    }
    std::cout << "  decoded " << decodedOk << ", failed " << failed << ", cancelled " << cancelled
              << "\n";
    // Floors that keep the test honest: if a change to the generator made nearly all streams fail,
    // or none, the comparisons above would still pass.
    EXPECT_GT(decodedOk, 1000);
    EXPECT_GT(failed, 100);
    EXPECT_GT(cancelled, 100);
}

// Codes far past the last row: long strings, made by codes that name the
// entry about to be made, repeated over a full dictionary, with clears
// between rounds. Rows beyond a plain image are dropped; those
// after an interlaced image's last pass all land in row 0.
TEST(DecoderAgainstReference, LongStringsPastTheLastRow) {
    TempFolder folder;
    const std::string path = folder.File("tail.gif");
    struct Shape {
        uint16_t width, height;
        uint8_t screen;
        int bitCount;
        bool interlaced;
    } shapes[] = {{16, 16, 0xF7, 8, false}, {16, 16, 0xF7, 8, true}, {3, 5, 0xF7, 8, true},
                  {1, 1, 0x80, 1, true},    {37, 9, 0x91, 4, true},  {200, 2, 0x80, 1, true},
                  {7, 3, 0x91, 4, false},   {4095, 1, 0xF7, 8, true}};
    for (const Shape &shape : shapes) {
        // A 1-bit image still needs minimum code size 2, the smallest the loader accepts.
        const int minCodeSize = shape.bitCount == 1 ? 2 : shape.bitCount;
        CodePacker codes;
        const uint32_t clear = 1u << minCodeSize;
        int width = minCodeSize + 1;
        for (int round = 0; round < 3; ++round) {
            // Strings one pixel longer each up to entry 1200, roots until
            // the dictionary is full, then the longest string again and
            // again, and a code of an older entry.
            codes.Put(clear, width);
            // The clear itself goes out at the width still in force, 12 from the second round on;
            // only the codes after it start over.
            width = minCodeSize + 1;
            codes.Put(static_cast<uint32_t>(round + 1) % clear, width);
            // Here next is the entry that each code makes. The root before the loop makes none, so
            // entry clear + 2 holds 2 pixels and entry e holds e - clear: entry 1199 is 943 pixels
            // long at 8 bits and 1195 with clear 4.
            for (uint32_t next = clear + 2; next < 4096; ++next) {
                codes.Put(next < 1200 ? next : next % clear, width);
                // Wider only after entry 2^width - 1 is made: with minimum code size 2, entries 6
                // and 7 are made by 3-bit codes and the next code has 4 bits.
                if (next + 1 == (1u << width) && width < 12) ++width;
            }
            // The table is full, so these make no entries. At 8 bits the first round alone sends
            // 40 times 943 pixels, 37720, to an image of at most 4095.
            for (int repeat = 0; repeat < 40; ++repeat) codes.Put(1199 - round, 12);
            // 7 is a root where clear is 16 or 256, but a 3-pixel entry where clear is 4.
            codes.Put(round == 1 ? 7u : 1000u, 12);
        }
        codes.Put(clear + 1, 12);
        GifBuilder gif;
        gif.Header().Screen(shape.width, shape.height, shape.screen);
        gif.Descriptor(shape.width, shape.height, shape.interlaced ? 0x40 : 0);
        const size_t dataStart = gif.bytes.size();
        gif.ImageData(static_cast<uint8_t>(minCodeSize), codes.Finish());
        gif.Trailer();
        WriteBytes(path, gif.bytes);
        const ReferenceResult expected =
            ReferenceDecode(Bytes(gif.bytes.begin() + dataStart, gif.bytes.end()), shape.width,
                            shape.height, shape.bitCount, shape.interlaced);
        Reports reports;
        Qv3ProgressHooks hooks = {&reports, nullptr, Record, nullptr};
        auto hooked = HooksInstalled(&hooks);
        HGLOBAL dib = LoadGifFrame(ModuleReadContext(), path.c_str(), 0, 0);
        hooked.End();
        SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                     (shape.interlaced ? " interlaced" : ""));
        ASSERT_EQ(expected.result, 1);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(reports.seen, expected.reports);
        DibView view = ViewDib(dib);
        GlobalFree(dib);
        EXPECT_EQ(Bytes(view.raw.begin() + 40 + 4 * view.colors.size(), view.raw.end()),
                  expected.pixels);
    }
}
