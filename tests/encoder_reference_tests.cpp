// The fast encoder against the plain one: the same sub-blocks, bit for bit,
// and the same progress reports, over many images, many of them full of
// the strings that make the hash table probe (and the pixel 0 after prefix
// 0 that ends a probe early).
#include "code_reader.h"
#include "dib_builder.h"
#include "reference_encoder.h"
#include "test_files.h"
#include "write.h"
#include "test_guards.h"

#include <gtest/gtest.h>
#include <random>

namespace {
struct Reports {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};
} // namespace

TEST(EncoderAgainstReference, SameStreamsAndReports) {
    std::mt19937 rng(4242);
    TempFolder folder;
    const std::string path = folder.File("e.gif");
    for (int round = 0; round < 400; ++round) {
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
        ASSERT_EQ(WriteGifImage(params), 1);
        hooked.End();
        GlobalFree(dib);
        const ReferenceStream expected = ReferenceEncode(pixels, width, height, bits, interlaced, 0,
                                                         static_cast<uint32_t>(height));
        const Bytes file = ReadBytes(path);
        auto [sizes, data] = FirstImageData(file);
        Bytes blocks;
        for (size_t i = 0, at = 0; i < sizes.size(); at += sizes[i], ++i) {
            blocks.push_back(uint8_t(sizes[i]));
            blocks.insert(blocks.end(), data.begin() + at, data.begin() + at + sizes[i]);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(blocks, expected.subBlocks);
        ASSERT_EQ(reports.seen, expected.reports);
    }
}
