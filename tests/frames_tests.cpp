// The frames calls (qv3gif_frames.h): the canvas by the rules a browser
// composes by, colour reduction and the part a frame changes as the tool
// made them before they moved below the interface, and many threads on
// objects of their own giving what one thread gives.
#include "qv3gif_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Pixels = std::vector<uint8_t>;

// An RGBA pixel of a canvas.
std::array<uint8_t, 4> At(const uint8_t *rgba, uint32_t width, uint32_t x, uint32_t y) {
    const uint8_t *p = rgba + (size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

const uint8_t kPalette[] = {255, 0, 0, 0, 255, 0, 0, 0, 255}; // red, green, blue

Qv3GifFrame FrameOf(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                    const std::vector<uint8_t> &indices, int32_t transparent, uint8_t disposal) {
    Qv3GifFrame frame = {};
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.indices = indices.data();
    frame.palette = kPalette;
    frame.colors = 3;
    frame.transparent = transparent;
    frame.disposal = disposal;
    return frame;
}

TEST(Canvas, DrawsFramesAndAppliesEachDisposalBeforeTheNext) {
    Qv3GifCanvas *canvas = nullptr;
    ASSERT_EQ(Qv3GifCanvasNew(4, 2, &canvas), Qv3GifFailureNone);
    const uint8_t *rgba = nullptr;
    const std::array<uint8_t, 4> clear = {0, 0, 0, 0}, red = {255, 0, 0, 255},
                                 green = {0, 255, 0, 255}, blue = {0, 0, 255, 255},
                                 black = {0, 0, 0, 255};
    // Red over the whole screen, kept.
    const std::vector<uint8_t> reds(8, 0), greens = {1, 2}, blues = {2, 2}, past = {7, 2};
    const auto draw = [&](const Qv3GifFrame &frame) {
        return Qv3GifCanvasDraw(canvas, &frame, &rgba);
    };
    ASSERT_EQ(draw(FrameOf(0, 0, 4, 2, reds, -1, 1)), 0);
    EXPECT_EQ(At(rgba, 4, 3, 1), red);
    // Green at (1,0) whose second pixel is transparent, put back after it.
    const Qv3GifFrame restore = FrameOf(1, 0, 2, 1, greens, 2, 3);
    ASSERT_EQ(Qv3GifCanvasDraw(canvas, &restore, &rgba), 0);
    EXPECT_EQ(At(rgba, 4, 1, 0), green);
    EXPECT_EQ(At(rgba, 4, 2, 0), red);
    // Blue reaching past the right edge, cleared after it: the green is
    // back to red first.
    ASSERT_EQ(draw(FrameOf(3, 1, 2, 1, blues, -1, 2)), 0);
    EXPECT_EQ(At(rgba, 4, 1, 0), red);
    EXPECT_EQ(At(rgba, 4, 3, 1), blue);
    // An index past the palette is black; the blue pixel was cleared.
    ASSERT_EQ(draw(FrameOf(0, 1, 2, 1, past, -1, 0)), 0);
    EXPECT_EQ(At(rgba, 4, 0, 1), black);
    EXPECT_EQ(At(rgba, 4, 1, 1), blue);
    EXPECT_EQ(At(rgba, 4, 3, 1), clear);
    // A frame wholly past the screen shows nothing; growing keeps the top
    // left and adds transparent pixels.
    ASSERT_EQ(draw(FrameOf(9, 9, 2, 1, blues, -1, 2)), 0);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(Qv3GifCanvasGrow(canvas, 5, 3, &rgba, &width, &height), 0);
    EXPECT_EQ(width, 5u);
    EXPECT_EQ(height, 3u);
    EXPECT_EQ(At(rgba, 5, 0, 0), red);
    EXPECT_EQ(At(rgba, 5, 0, 1), black);
    EXPECT_EQ(At(rgba, 5, 4, 2), clear);
    Qv3GifCanvasFree(canvas);
}

// Rows long enough to be drawn eight pixels at a time: runs wholly
// transparent, wholly opaque and mixed, and a tail; the transparent index
// also past the palette, and a frame that starts off the left of a group.
TEST(Canvas, LeavesWhatIsUnderEachTransparentPixelOfALongRow) {
    Qv3GifCanvas *canvas = nullptr;
    ASSERT_EQ(Qv3GifCanvasNew(30, 1, &canvas), Qv3GifFailureNone);
    const uint8_t *rgba = nullptr;
    const std::array<uint8_t, 4> colors[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    const std::array<uint8_t, 4> black = {0, 0, 0, 255};
    const std::vector<uint8_t> under(30, 2);
    Qv3GifFrame blue = FrameOf(0, 0, 30, 1, under, -1, 1);
    ASSERT_EQ(Qv3GifCanvasDraw(canvas, &blue, &rgba), 0);
    struct Case {
        uint16_t left;
        int32_t transparent;
    };
    for (const Case c : {Case{0, 1}, Case{3, 1}, Case{0, 200}, Case{5, 0}}) {
        SCOPED_TRACE(testing::Message() << "left " << c.left << ", transparent " << c.transparent);
        std::vector<uint8_t> row(30 - c.left);
        for (size_t i = 0; i < row.size(); ++i) {
            const size_t group = i / 8;
            const uint8_t t = uint8_t(c.transparent);
            row[i] = group == 0 ? t : group == 1 ? uint8_t(i % 3) : i % 2 ? t : 0;
        }
        ASSERT_EQ(Qv3GifCanvasDraw(canvas, &blue, &rgba), 0);
        Qv3GifFrame frame = FrameOf(c.left, 0, uint16_t(row.size()), 1, row, c.transparent, 1);
        ASSERT_EQ(Qv3GifCanvasDraw(canvas, &frame, &rgba), 0);
        for (uint32_t x = 0; x < 30; ++x) {
            const uint8_t index = x < c.left ? uint8_t(c.transparent) : row[x - c.left];
            const auto expected = index == uint8_t(c.transparent) ? colors[2]
                                  : index < 3                     ? colors[index]
                                                                  : black;
            EXPECT_EQ(At(rgba, 30, x, 0), expected) << "x " << x;
        }
    }
    Qv3GifCanvasFree(canvas);
}

// Each frame is drawn in its own palette, also when the buffer holding it
// is the one before, changed in place, or holds fewer colours.
TEST(Canvas, DrawsEachFrameInThePaletteItHasNow) {
    Qv3GifCanvas *canvas = nullptr;
    ASSERT_EQ(Qv3GifCanvasNew(3, 1, &canvas), Qv3GifFailureNone);
    const uint8_t *rgba = nullptr;
    uint8_t palette[9];
    std::memcpy(palette, kPalette, sizeof palette);
    const std::vector<uint8_t> indices = {0, 1, 2};
    Qv3GifFrame frame = FrameOf(0, 0, 3, 1, indices, -1, 1);
    frame.palette = palette;
    ASSERT_EQ(Qv3GifCanvasDraw(canvas, &frame, &rgba), 0);
    EXPECT_EQ(At(rgba, 3, 2, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    palette[0] = 7; // red made (7, 0, 0)
    ASSERT_EQ(Qv3GifCanvasDraw(canvas, &frame, &rgba), 0);
    EXPECT_EQ(At(rgba, 3, 0, 0), (std::array<uint8_t, 4>{7, 0, 0, 255}));
    frame.colors = 2; // blue is past the palette now: black
    ASSERT_EQ(Qv3GifCanvasDraw(canvas, &frame, &rgba), 0);
    EXPECT_EQ(At(rgba, 3, 2, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(At(rgba, 3, 1, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    Qv3GifCanvasFree(canvas);
}

TEST(Canvas, RefusesWhatItDoesNotTake) {
    Qv3GifCanvas *canvas = nullptr;
    EXPECT_EQ(Qv3GifCanvasNew(2, 2, nullptr), Qv3GifFailureBadCall);
    ASSERT_EQ(Qv3GifCanvasNew(2, 2, &canvas), Qv3GifFailureNone);
    Qv3GifFrame frame = FrameOf(0, 0, 2, 2, {}, -1, 0);
    frame.indices = nullptr;
    const uint8_t *rgba = nullptr;
    EXPECT_EQ(Qv3GifCanvasDraw(canvas, &frame, &rgba), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifCanvasDraw(canvas, nullptr, &rgba), Qv3GifFailureBadCall);
    Qv3GifCanvasFree(canvas);
    Qv3GifCanvasFree(nullptr);
}

// An image of many colours and of partial alpha, as the tool's tests make
// them.
Pixels Gradient(uint32_t width, uint32_t height, bool alpha) {
    Pixels rgba(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *p = &rgba[(size_t(y) * width + x) * 4];
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 2);
            p[2] = uint8_t((x + y) % 256);
            p[3] = alpha ? uint8_t(x * 4 % 256) : 255;
        }
    return rgba;
}

// FNV-1a over the indices and the palette that a reduction gave.
uint64_t Digest(const uint8_t *indices, size_t count, const uint8_t *palette, uint32_t colors,
                int32_t transparent) {
    uint64_t hash = 1469598103934665603ull;
    const auto mix = [&](const uint8_t *bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    mix(indices, count);
    mix(palette, size_t(colors) * 3);
    mix(reinterpret_cast<const uint8_t *>(&transparent), sizeof transparent);
    return hash;
}

struct Reduced {
    uint64_t digest;
    uint32_t colors, made;
    int32_t transparent;
};

Reduced Reduce(const Pixels &rgba, uint32_t width, uint32_t height, Qv3GifReduction how) {
    std::vector<uint8_t> indices(size_t(width) * height);
    uint8_t palette[768];
    Reduced r = {};
    EXPECT_EQ(Qv3GifReduceRgba(rgba.data(), width, height, &how, indices.data(), palette, &r.colors,
                               &r.transparent, &r.made),
              Qv3GifFailureNone);
    r.digest = Digest(indices.data(), indices.size(), palette, r.colors, r.transparent);
    return r;
}

// What `qv3gif save` gave for these images (as PNG files, with the
// options of each case) before the reduction moved below the interface:
// the indices, palette and transparent index of its GIFs, decoded by
// Pillow, pinned by their digests.
TEST(Reduction, GivesWhatTheToolGave) {
    struct Case {
        bool alpha;
        Qv3GifReduction how;
        uint32_t colors, made;
        int32_t transparent;
        uint64_t digest;
    } cases[] = {
        {false, {256, 1, 128}, 256, Qv3GifPaletteReducedColors, -1, 1690708776993671556ull},
        {false, {32, 0, 128}, 32, Qv3GifPaletteReducedColors, -1, 777327092415383246ull},
        {true, {64, 1, 200}, 64, Qv3GifPaletteReducedAlpha, 63, 9695250616642584784ull},
        {true, {256, 1, 128}, 256, Qv3GifPaletteReducedAlpha, 255, 1482758617516645787ull},
    };
    for (const Case &c : cases) {
        const Pixels rgba = Gradient(160, 120, c.alpha);
        const Reduced r = Reduce(rgba, 160, 120, c.how);
        EXPECT_EQ(r.colors, c.colors);
        EXPECT_EQ(r.made, c.made);
        EXPECT_EQ(r.transparent, c.transparent);
        EXPECT_EQ(r.digest, c.digest) << std::hex << r.digest;
    }
}

TEST(Reduction, KeepsAnImageOfFewColorsExactly) {
    // Two colours and transparent pixels: the colours in their order, the
    // transparent entry a colour neither has.
    Pixels rgba = {0, 0, 0, 255, 9, 9, 9, 255, 0, 0, 0, 0, 9, 9, 9, 255};
    std::vector<uint8_t> indices(4);
    uint8_t palette[768];
    uint32_t colors = 0, made = 9;
    int32_t transparent = -2;
    ASSERT_EQ(Qv3GifReduceRgba(rgba.data(), 2, 2, nullptr, indices.data(), palette, &colors,
                               &transparent, &made),
              0);
    EXPECT_EQ(made, uint32_t{Qv3GifPaletteExact});
    EXPECT_EQ(colors, 3u);
    EXPECT_EQ(transparent, 2);
    EXPECT_EQ(indices, (std::vector<uint8_t>{0, 1, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(palette, palette + 9),
              (std::vector<uint8_t>{0, 0, 0, 9, 9, 9, 0, 0, 1}));
    const Qv3GifReduction bad[] = {{1, 1, 128}, {257, 1, 128}, {256, 2, 128}, {256, 1, 257}};
    for (const Qv3GifReduction &how : bad)
        EXPECT_EQ(Qv3GifReduceRgba(rgba.data(), 2, 2, &how, indices.data(), palette, &colors,
                                   &transparent, nullptr),
                  Qv3GifFailureBadCall);
}

// A screen of 8 x 4 pixels in three colours, and one where a 3 x 2 block
// has changed.
struct Screens {
    Pixels before, after;
    Screens() : before(8 * 4 * 4), after() {
        for (size_t i = 0; i < 32; ++i) {
            const uint8_t shade = uint8_t(i % 3 * 80);
            before[4 * i] = shade;
            before[4 * i + 1] = uint8_t(255 - shade);
            before[4 * i + 3] = 255;
        }
        after = before;
        for (uint32_t y = 1; y < 3; ++y)
            for (uint32_t x = 4; x < 7; ++x) after[(y * 8 + x) * 4 + 2] = 200;
    }
};

TEST(Difference, FindsThePartAFrameChanges) {
    Screens s;
    std::vector<uint8_t> indices(32);
    Qv3GifChange change;
    ASSERT_EQ(Qv3GifDifferenceRgba(s.before.data(), 32, s.after.data(), 32, 8, 4, nullptr,
                                   Qv3GifDifferenceFindPart, indices.data(), &change),
              0);
    EXPECT_EQ(change.left, 4u);
    EXPECT_EQ(change.top, 1u);
    EXPECT_EQ(change.width, 3u);
    EXPECT_EQ(change.height, 2u);
    // Every pixel of the part changed: it is written whole.
    EXPECT_EQ(change.transparent, -1);
    EXPECT_EQ(change.colors, 3u);
    // Nothing changed: no part.
    ASSERT_EQ(Qv3GifDifferenceRgba(s.before.data(), 32, s.before.data(), 32, 8, 4, nullptr,
                                   Qv3GifDifferenceFindPart, indices.data(), &change),
              0);
    EXPECT_EQ(change.width, 0u);
    EXPECT_EQ(change.height, 0u);
}

TEST(Difference, MakesWhatShowsTheSameTransparentWhereThatLeavesFewerRuns) {
    Screens s;
    std::vector<uint8_t> indices(32);
    Qv3GifChange change;
    // The whole screen as the region: the changed block in a screen of
    // three colours leaves fewer runs with the rest transparent.
    ASSERT_EQ(Qv3GifDifferenceRgba(s.before.data(), 32, s.after.data(), 32, 8, 4, nullptr, 0,
                                   indices.data(), &change),
              0);
    ASSERT_EQ(change.width, 8u);
    ASSERT_GE(change.transparent, 0);
    EXPECT_EQ(indices[0], uint8_t(change.transparent));
    EXPECT_NE(indices[1 * 8 + 4], uint8_t(change.transparent));
    // Opaque: the pixels as they are, none transparent.
    ASSERT_EQ(Qv3GifDifferenceRgba(s.before.data(), 32, s.after.data(), 32, 8, 4, nullptr,
                                   Qv3GifDifferenceOpaque, indices.data(), &change),
              0);
    EXPECT_EQ(change.transparent, -1);
    EXPECT_EQ(change.colors, 6u);
    // Over a transparent screen (null), the part that is not transparent.
    ASSERT_EQ(Qv3GifDifferenceRgba(nullptr, 0, s.after.data(), 32, 8, 4, nullptr,
                                   Qv3GifDifferenceFindPart, indices.data(), &change),
              0);
    EXPECT_EQ(change.width, 8u);
    EXPECT_EQ(change.height, 4u);
    EXPECT_EQ(Qv3GifDifferenceRgba(s.before.data(), 16, s.after.data(), 32, 8, 4, nullptr, 0,
                                   indices.data(), &change),
              Qv3GifFailureBadCall);
}

// Everything one thread does: a canvas over frames that move and dispose,
// each screen reduced and differenced from the one before; a digest.
uint64_t Work(uint32_t seed) {
    const uint32_t width = 96, height = 64;
    Qv3GifCanvas *canvas = nullptr;
    if (Qv3GifCanvasNew(width, height, &canvas) != 0) return 0;
    std::vector<uint8_t> indices(size_t(width) * height), part(indices.size());
    Pixels before(size_t(width) * height * 4, 0);
    uint64_t digest = 0;
    uint8_t palette[768];
    for (uint32_t i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) palette[3 * i + c] = uint8_t(i * (c + 1) * 37 + seed);
    for (uint32_t frame = 0; frame < 12; ++frame) {
        const uint16_t w = uint16_t(20 + frame * 5), h = uint16_t(10 + frame * 3);
        for (size_t i = 0; i < size_t(w) * h; ++i) indices[i] = uint8_t((i * 7 + frame) % 256);
        Qv3GifFrame f = {};
        f.left = uint16_t(frame * 6);
        f.top = uint16_t(frame * 2);
        f.width = w;
        f.height = h;
        f.indices = indices.data();
        f.palette = palette;
        f.colors = 256;
        f.transparent = int32_t(frame % 4 == 0 ? 5 : -1);
        f.disposal = uint8_t(frame % 4);
        const uint8_t *rgba = nullptr;
        if (Qv3GifCanvasDraw(canvas, &f, &rgba) != 0) return 0;
        Qv3GifReduction how = {uint32_t(16 + frame * 8), frame % 2, 128};
        uint32_t colors = 0;
        int32_t transparent = 0;
        if (Qv3GifReduceRgba(rgba, width, height, &how, part.data(), palette + 0, &colors,
                             &transparent, nullptr) != 0)
            return 0;
        digest = digest * 31 + Digest(part.data(), part.size(), palette, colors, transparent);
        Qv3GifChange change;
        if (Qv3GifDifferenceRgba(before.data(), width * 4, rgba, width * 4, width, height, &how,
                                 Qv3GifDifferenceFindPart, part.data(), &change) != 0)
            return 0;
        digest = digest * 31 + Digest(part.data(), size_t(change.width) * change.height,
                                      change.palette, change.colors, change.transparent);
        std::memcpy(before.data(), rgba, before.size());
    }
    Qv3GifCanvasFree(canvas);
    return digest;
}

TEST(Threads, EightAtOnceGiveWhatOneGives) {
    constexpr int kThreads = 8;
    uint64_t alone[kThreads], together[kThreads];
    for (int t = 0; t < kThreads; ++t) alone[t] = Work(uint32_t(t));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&together, t] { together[t] = Work(uint32_t(t)); });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(alone[t], 0u);
        EXPECT_EQ(together[t], alone[t]) << "thread " << t;
    }
}

} // namespace
