// Every frame of every corpus file that giflib decodes cleanly must come
// out of our loader with the same pixels and colors; the expected-output
// files beside the wuffs test images must match exactly.
#include "dib_view.h"
#include "qv3gif.h"
#include "read.h"
#include "test_files.h"

#include <cstring>
#include <fstream>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <map>

namespace {

// Where giflib and our reader differ by design, the reason.
std::string ExpectedDifference(const Bytes &file, const SavedImage &image, int frame) {
    // The length is tested first, so memcmp never reads past a shorter file.
    if (file.size() < 6 ||
        (std::memcmp(file.data(), "GIF87a", 6) != 0 && std::memcmp(file.data(), "GIF89a", 6) != 0))
        return "signature other than GIF87a / GIF89a: refused here, giflib checks only \"GIF\"";
    (void)image;
    (void)frame;
    // Empty means no known reason, and the caller then counts the difference as unexplained.
    return "";
}

// Returns -1 when the trailer or the end of the file comes before the frame. The caller does not
// take -1 for a refused code size, so such a frame stays unexplained.
int MinCodeSize(const Bytes &file, int frame) {
    // Walks the blocks the way the reader does to find the frame's minimum
    // code size byte.
    size_t at = 13;
    if (file[10] & 0x80) at += 3u << ((file[10] & 7) + 1);
    int counter = 0;
    while (at < file.size()) {
        uint8_t b = file[at++];
        if (b == 0x3B) return -1;
        if (b == 0x21) {
            if (at >= file.size()) return -1;
            uint8_t label = file[at++];
            // Goes from length byte to length byte until a 0, then steps over that 0.
            auto skipChain = [&] {
                while (at < file.size() && file[at] != 0) at += file[at] + 1;
                ++at;
            };
            // These labels have a first block that is skipped whatever its length. A 0 there
            // counts as an empty block and does not end the chain; a comment, 0xFE, has no such
            // block. After other labels nothing is skipped, and the loop reads on byte by byte,
            // ignoring what starts no block.
            if (label == 0x01 || label == 0xF9 || label == 0xFF) {
                if (at < file.size()) at += file[at] + 1;
                skipChain();
            } else if (label == 0xFE) {
                skipChain();
            }
        } else if (b == 0x2C) {
            // The descriptor has 9 bytes, the last being the packed one. The code size byte
            // follows it, or the local table if there is one.
            if (at + 9 > file.size()) return -1;
            uint8_t packed = file[at + 8];
            at += 9;
            if (packed & 0x80) at += 3u << ((packed & 7) + 1);
            if (at >= file.size()) return -1;
            // Compared before counting, so frames are numbered from 0. Other frames have their
            // code size and data chain skipped.
            if (counter++ == frame) return file[at];
            ++at;
            while (at < file.size() && file[at] != 0) at += file[at] + 1;
            ++at;
        }
    }
    return -1;
}

} // namespace

TEST(Differential, MatchesGiflibOverTheCorpus) {
    QV3_SKIP_WITHOUT_CORPUS();
    int framesCompared = 0, framesDiffering = 0;
    std::map<std::string, int> differences;
    for (const std::string &path : CorpusGifs()) {
        int error = 0;
        GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
        // A file giflib cannot open or read to the end gives nothing to compare with, so it is
        // passed over and not counted.
        if (gif == nullptr) continue;
        if (DGifSlurp(gif) != GIF_OK) {
            DGifCloseFile(gif, &error);
            continue;
        }
        Bytes file = ReadBytes(path);
        for (int frame = 0; frame < gif->ImageCount; ++frame) {
            const SavedImage &image = gif->SavedImages[frame];
            const int width = image.ImageDesc.Width, height = image.ImageDesc.Height;
            int32_t before = CountGlobalBlocks();
            HGLOBAL dib = _QV3GifFileLoad(path.c_str(), frame, 1, 0, 0, 0);
            std::string reason = ExpectedDifference(file, image, frame);
            if (dib == nullptr) {
                EXPECT_EQ(CountGlobalBlocks(), before);
                int minCodeSize = MinCodeSize(file, frame);
                // giflib has decoded this frame, so a refusal needs a reason. Code sizes outside 2
                // to 9 are one, a frame without pixels another. The first reason found is kept.
                if (reason.empty() && (minCodeSize == 0 || minCodeSize == 1 || minCodeSize > 9))
                    reason = "minimum code size " + std::to_string(minCodeSize) + ": refused here";
                if (reason.empty() && width * height == 0) reason = "empty frame";
                // Known reasons are counted together under one text; an unexplained one gets its
                // path and frame, so each can be found.
                ++differences[reason.empty()
                                  ? "UNEXPLAINED: " + path + " frame " + std::to_string(frame)
                                  : reason];
                ++framesDiffering;
                continue;
            }
            DibView view = ViewDib(dib);
            GlobalFree(dib);
            EXPECT_EQ(CountGlobalBlocks(), before);
            ASSERT_EQ(view.header.biWidth, width) << path;
            ASSERT_EQ(view.header.biHeight, height) << path;
            // The DIB keeps only the low bits that fit its depth, while giflib gives the whole
            // code: at 4 bits the mask is 0x0F, so 0x1F there matches 0x0F here.
            const uint8_t mask = static_cast<uint8_t>((1u << view.header.biBitCount) - 1);
            bool same = true;
            for (size_t i = 0; i < size_t(width) * height && same; ++i)
                same = (image.RasterBits[i] & mask) == view.pixels[i];
            // The frame's own table comes before the screen's. With neither, giflib has no colors
            // to compare.
            const ColorMapObject *map =
                image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
            if (map != nullptr) {
                EXPECT_EQ(view.colors.size(), size_t(map->ColorCount)) << path;
                // Bounded by both sizes, because the EXPECT on the size does not stop the test.
                for (int i = 0; i < map->ColorCount && i < int(view.colors.size()); ++i) {
                    EXPECT_EQ(view.colors[i].rgbRed, map->Colors[i].Red) << path << " color " << i;
                    EXPECT_EQ(view.colors[i].rgbGreen, map->Colors[i].Green) << path;
                    EXPECT_EQ(view.colors[i].rgbBlue, map->Colors[i].Blue) << path;
                    EXPECT_EQ(view.colors[i].rgbReserved, 0) << path;
                }
            }
            // A decoded frame with other pixels has no accepted reason, not even one found above,
            // so it always fails the test at the end.
            if (!same) {
                ++framesDiffering;
                ++differences["UNEXPLAINED pixels: " + path + " frame " + std::to_string(frame) +
                              (image.ImageDesc.Interlace ? " (interlaced)" : "")];
            } else {
                ++framesCompared;
            }
        }
        DGifCloseFile(gif, &error);
    }
    // Judged after the whole corpus, so that one run lists every difference and not just the
    // first.
    for (const auto &[reason, count] : differences) {
        std::cout << "  differs by design: " << reason << " (" << count << " frames)\n";
        EXPECT_EQ(reason.find("UNEXPLAINED"), std::string::npos) << reason;
    }
    std::cout << "  frames identical to giflib: " << framesCompared
              << ", differing: " << framesDiffering << "\n";
    // Without a floor, a corpus of few or unreadable files would pass with hardly anything
    // compared.
    EXPECT_GT(framesCompared, 500);
}

TEST(Differential, WuffsExpectedOutputs) {
    QV3_SKIP_WITHOUT_CORPUS();
    const std::string folder = std::string(QV3_CORPUS_DIR) + "/wuffs/test/data/";
    struct Golden {
        std::string gif;
        int frame;
        std::string indexes;
        std::string palette;
    };
    std::vector<Golden> goldens = {
        {"bricks-dither.gif", 0, "bricks-dither.indexes", "bricks-dither.palette"},
        {"bricks-nodither.gif", 0, "bricks-nodither.indexes", "bricks-nodither.palette"},
        {"bricks-gray.gif", 0, "bricks-gray.indexes", ""},
    };
    // Frames 0 to 14 of one animation, each with its own file of expected pixels.
    for (int i = 0; i <= 14; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "muybridge-frame-%03d.indexes", i);
        goldens.push_back({"muybridge.gif", i, name, ""});
    }
    int checked = 0;
    for (const Golden &g : goldens) {
        // An absent expected file is skipped; the count at the end asks for at least 10 of the 18,
        // so skipping cannot empty the test.
        if (!FileExists(folder + g.indexes)) continue;
        HGLOBAL dib = _QV3GifFileLoad((folder + g.gif).c_str(), g.frame, 1, 0, 0, 0);
        ASSERT_NE(dib, nullptr) << g.gif << " " << g.frame;
        DibView view = ViewDib(dib);
        GlobalFree(dib);
        EXPECT_EQ(view.pixels, ReadBytes(folder + g.indexes)) << g.indexes;
        if (!g.palette.empty() && FileExists(folder + g.palette)) {
            // Four bytes for each color in the order blue, green, red; the fourth is not compared.
            Bytes palette = ReadBytes(folder + g.palette);
            for (size_t i = 0; i < view.colors.size(); ++i) {
                EXPECT_EQ(view.colors[i].rgbBlue, palette[4 * i]);
                EXPECT_EQ(view.colors[i].rgbGreen, palette[4 * i + 1]);
                EXPECT_EQ(view.colors[i].rgbRed, palette[4 * i + 2]);
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

// The description of a whole file against giflib's reading of the same
// file: frames, places, tables, interlacing and graphic control, over every
// corpus file that both read to the end.
TEST(Differential, FileDescriptionsMatchGiflib) {
    QV3_SKIP_WITHOUT_CORPUS();
    int compared = 0;
    for (const std::string &path : CorpusGifs()) {
        std::vector<GifFrameDescription> frames;
        // Of the callbacks only the one for frames is set. It captures nothing and gets the vector
        // through the first member.
        GifFileDescriber describer = {
            &frames,
            nullptr,
            nullptr,
            nullptr,
            [](void *c, const GifFrameDescription &frame) {
                static_cast<std::vector<GifFrameDescription> *>(c)->push_back(frame);
            },
            nullptr};
        uint64_t whole = 0;
        // Runs on each corpus file before giflib is asked, so files giflib refuses are walked too,
        // though their result is not compared.
        const int32_t end = DescribeGifFile(ModuleReadContext(), path.c_str(), describer, whole);
        int error = 0;
        GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
        if (gif == nullptr) continue;
        const bool slurped = DGifSlurp(gif) == GIF_OK;
        // A file that stops early in either reader is left out, as the two may have seen a
        // different number of frames.
        if (!slurped || end != GifWalkComplete) {
            DGifCloseFile(gif, &error);
            continue;
        }
        SCOPED_TRACE(path);
        // ASSERT, because the loop below indexes frames by giflib's count.
        ASSERT_EQ(frames.size(), size_t(gif->ImageCount));
        EXPECT_EQ(whole, frames.size());
        for (int i = 0; i < gif->ImageCount; ++i) {
            const SavedImage &image = gif->SavedImages[i];
            const GifFrameDescription &ours = frames[size_t(i)];
            EXPECT_EQ(ours.left, image.ImageDesc.Left) << i;
            EXPECT_EQ(ours.top, image.ImageDesc.Top) << i;
            EXPECT_EQ(ours.width, image.ImageDesc.Width) << i;
            EXPECT_EQ(ours.height, image.ImageDesc.Height) << i;
            EXPECT_EQ(ours.interlaced, bool(image.ImageDesc.Interlace)) << i;
            EXPECT_EQ(ours.localTable, image.ImageDesc.ColorMap != nullptr) << i;
            // Compared only with exactly one graphic control before the frame. With none giflib
            // has no block to read, and with several the result would depend on which one a reader
            // lets count.
            int controls = 0;
            for (int e = 0; e < image.ExtensionBlockCount; ++e)
                controls += image.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE;
            GraphicsControlBlock control;
            if (controls == 1 && DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
                EXPECT_EQ(ours.delay, control.DelayTime) << i;
                // Disposal is a field of three bits.
                EXPECT_EQ(ours.disposal, control.DisposalMode & 7) << i;
                // giflib gives -1 where no color is transparent, so the description must use the
                // same value.
                EXPECT_EQ(ours.transparent, control.TransparentColor) << i;
            }
        }
        DGifCloseFile(gif, &error);
        ++compared;
    }
    EXPECT_GT(compared, 100);
}
