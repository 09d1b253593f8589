// The end finder (qv3gif_decode.h): fed a GIF's bytes in pieces of any
// size, it finds the trailer where the module's walk of the whole data
// finds it, and never one where that walk finds none.
#include "qv3gif_decode.h"
#include "read.h"
#include "test_files.h"

#include <gtest/gtest.h>

namespace {

// Where the module's walk finds the trailer: its offset + 1, or 0.
size_t WalkEnd(const Bytes &bytes) {
    GifReadContext *context =
        NewReadContext({nullptr, [](void *, int32_t) {}, [](void *) { return int32_t{0}; },
                        [](void *, uint32_t, uint32_t, int32_t) { return 1; }, false});
    uint64_t frames = 0;
    GifFileEnd end;
    const int32_t walked = DescribeGifBytes(*context, bytes.data(), bytes.size(), {}, frames, &end);
    DeleteReadContext(context);
    return walked == GifWalkComplete ? size_t(end.trailerAt + 1) : 0;
}

// The bytes fed `piece` at a time: the end found (0: none), and the last
// answer.
size_t FinderEnd(const Bytes &bytes, size_t piece, int32_t &answer) {
    Qv3GifEndFinder *finder = nullptr;
    EXPECT_EQ(Qv3GifEndFinderNew(&finder), Qv3GifFailureNone);
    size_t fed = 0, end = 0;
    answer = Qv3GifFailureNone;
    while (fed < bytes.size()) {
        const size_t size = std::min(piece, bytes.size() - fed);
        size_t used = 0;
        answer = Qv3GifEndFinderFeed(finder, bytes.data() + fed, size, &used);
        if (answer == Qv3GifEndOfFrames && end == 0) end = fed + used;
        fed += size;
    }
    Qv3GifEndFinderFree(finder);
    return end;
}

Bytes TwoFrames(const Bytes &between, const Bytes &after) {
    GifBuilder gif;
    gif.Header().Screen(20, 20, 0x81);
    gif.Extension(0xFF,
                  {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, Bytes{1, 0, 0}});
    gif.Image(2, 2, 0, {0x00, 0x01, 0x00, 0x01}, 2).Raw(between);
    gif.Image(2, 2, 0x80, {0x01, 0x00, 0x01, 0x00}, 2, Bytes(6, 9)).Raw(after).Trailer();
    return gif.bytes;
}

} // namespace

// Files whose blocks hold 0x3B in places a walk must not stop at, stray
// bytes, unknown extensions (whose bytes are introducers), bytes after the
// trailer, and files that end before it; each fed a byte at a time and in
// larger pieces.
TEST(EndFinder, FindsTheTrailerWhereTheWalkFindsIt) {
    Bytes withTail = TwoFrames({}, {});
    withTail.insert(withTail.end(), {0x3B, 'x', 0x21});
    const Bytes whole = TwoFrames({}, {});
    const struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"two frames", whole},
        {"a comment of 0x3B bytes", TwoFrames({0x21, 0xFE, 0x02, 0x3B, 0x3B, 0x00}, {})},
        {"an unknown extension holding 0x3B",
         TwoFrames({0x21, 0x99, 0x03, 0x3B, 0x42, 0x43, 0x00}, {})},
        {"a stray byte between blocks", TwoFrames({0x42}, {0x07})},
        // The fixed part's size first, then sub-blocks, even where it is 0.
        {"a graphic control of no fixed part",
         TwoFrames({0x21, 0xF9, 0x00, 0x02, 0x3B, 0x3B, 0x00}, {})},
        {"an application extension of no fixed part",
         TwoFrames({}, {0x21, 0xFF, 0x00, 0x01, 0x3B, 0x00})},
        {"bytes after the trailer", withTail},
        {"cut inside a frame", Bytes(whole.begin(), whole.end() - 6)},
        {"no trailer", Bytes(whole.begin(), whole.end() - 1)},
        {"the header alone", Bytes(whole.begin(), whole.begin() + 13)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t expected = WalkEnd(c.bytes);
        for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, c.bytes.size()}) {
            int32_t answer = 0;
            EXPECT_EQ(FinderEnd(c.bytes, piece, answer), expected) << piece;
            EXPECT_EQ(answer,
                      expected != 0 ? int32_t{Qv3GifEndOfFrames} : int32_t{Qv3GifFailureNone})
                << piece;
        }
    }
}

// On every file of the corpus, fed in pieces, the read layer's finder ends
// where the file description ends, having counted its frames, the last
// one's delay, and (where there is no trailer) whether the data ends
// inside a frame.
TEST(EndFinder, AgreesWithTheFileDescriptionOnTheCorpus) {
    QV3_SKIP_WITHOUT_CORPUS();
    GifReadContext *context =
        NewReadContext({nullptr, [](void *, int32_t) {}, [](void *) { return int32_t{0}; },
                        [](void *, uint32_t, uint32_t, int32_t) { return 1; }, false});
    size_t ended = 0, files = 0;
    for (const std::string &path : CorpusGifs()) {
        SCOPED_TRACE(path);
        const Bytes bytes = ReadBytes(path);
        uint16_t lastDelay = 0;
        const GifFileDescriber describer = {&lastDelay, nullptr, nullptr, nullptr,
                                            [](void *c, const GifFrameDescription &frame) {
                                                *static_cast<uint16_t *>(c) = frame.delay;
                                            }};
        uint64_t frames = 0;
        GifFileEnd end;
        const int32_t walked =
            DescribeGifBytes(*context, bytes.data(), bytes.size(), describer, frames, &end);
        GifEndFinder finder;
        for (size_t at = 0; at < bytes.size(); at += 4093)
            finder.Feed(bytes.data() + at, std::min<size_t>(4093, bytes.size() - at));
        ++files;
        if (walked == GifWalkNotGif) {
            EXPECT_NE(finder.state(), GifEndFinder::Found);
            continue;
        }
        EXPECT_EQ(finder.state() == GifEndFinder::Found, walked == GifWalkComplete);
        EXPECT_EQ(finder.frames(), frames);
        EXPECT_EQ(finder.lastDelay(), frames > 0 ? lastDelay : 0);
        if (walked == GifWalkComplete) {
            EXPECT_EQ(finder.walked(), end.trailerAt + 1);
            ++ended;
        } else {
            EXPECT_EQ(finder.InsideFrame(), walked == GifWalkCutShort);
        }
    }
    DeleteReadContext(context);
    EXPECT_GT(ended, files / 2);
}

TEST(EndFinder, SaysWhatIsNoGif) {
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H'};
    for (const Bytes &bytes :
         {png, Bytes{'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}}) {
        int32_t answer = 0;
        EXPECT_EQ(FinderEnd(bytes, 3, answer), 0u);
        EXPECT_EQ(answer, Qv3GifFailureNotGif);
    }
    // Short of a whole header it is still to be seen.
    int32_t answer = 0;
    EXPECT_EQ(FinderEnd(Bytes{'G', 'I', 'F'}, 1, answer), 0u);
    EXPECT_EQ(answer, Qv3GifFailureNone);
    EXPECT_EQ(Qv3GifEndFinderNew(nullptr), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifEndFinderFeed(nullptr, nullptr, 0, nullptr), Qv3GifFailureBadCall);
}
