// The lossless append as a host calls it (qv3gif_append.h), with no tool
// around it: what it keeps and adds, what it refuses, what a failed write
// leaves, and appends from several threads at once.
#include "qv3com_testing.h"
#include "qv3gif_append.h"
#include "qv3gif_decode.h"
#include "qv3gif_encode.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// A frame of `width` x `height` pixels of `colors` colors, its indices
// counting up from `seed`.
struct TestFrame {
    Bytes indices, palette;
    Qv3GifFrame frame = {};
    TestFrame(uint16_t width, uint16_t height, uint32_t colors, uint8_t seed = 0) {
        for (uint32_t i = 0; i < uint32_t{width} * height; ++i)
            indices.push_back(uint8_t((seed + i) % colors));
        for (uint32_t i = 0; i < colors; ++i)
            palette.insert(palette.end(), {uint8_t(i * 37), uint8_t(255 - i), uint8_t(seed + i)});
        frame.width = width;
        frame.height = height;
        frame.indices = indices.data();
        frame.palette = palette.data();
        frame.colors = colors;
        frame.transparent = -1;
        frame.disposal = 1;
    }
};

// Two frames on a screen of `width` x `height`, a comment between them.
Bytes TwoFrames(const char *version, uint16_t width, uint16_t height) {
    GifBuilder gif;
    gif.Header(version).Screen(width, height, 0x80);
    gif.Extension(0xF9, {Bytes{0x04, 25, 0, 0}}).Image(2, 2, 0, {0, 1, 1, 0}, 2);
    gif.Extension(0xFE, {Bytes{'o', 'l', 'd'}});
    gif.Extension(0xF9, {Bytes{0x04, 42, 0, 0}}).Image(2, 2, 0, {1, 0, 0, 1}, 2).Trailer();
    return gif.bytes;
}

ino_t InodeOf(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t(0);
}

int32_t Append(const std::string &path, const Qv3GifFrame &frame, Qv3GifAppendReport &report,
               uint32_t flags = 0, const char *comment = nullptr) {
    Qv3GifAppendOptions options = {};
    options.size = sizeof options;
    options.flags = flags;
    options.comment = comment;
    report = {};
    report.size = sizeof report;
    return Qv3GifAppendFrame(path.c_str(), &frame, &options, &report);
}

// The frames of a GIF file as the decoder handle gives them: each one's
// place, delay, disposal, transparent index and pixels as RGB.
struct Decoded {
    uint16_t left, top, width, height, delay;
    uint8_t disposal;
    int32_t transparent;
    Bytes rgb;
};
std::vector<Decoded> DecodeAll(const std::string &path) {
    std::vector<Decoded> frames;
    Qv3GifDecoder *decoder = nullptr;
    if (Qv3GifDecoderOpenFile(path.c_str(), nullptr, &decoder) != Qv3GifFailureNone) return frames;
    Qv3GifFrame frame = {};
    while (Qv3GifDecoderNextFrame(decoder, &frame) == Qv3GifFailureNone) {
        Decoded d = {frame.left,  frame.top,      frame.width,       frame.height,
                     frame.delay, frame.disposal, frame.transparent, {}};
        for (size_t i = 0; i < size_t{frame.width} * frame.height; ++i)
            d.rgb.insert(d.rgb.end(), frame.palette + 3 * frame.indices[i],
                         frame.palette + 3 * frame.indices[i] + 3);
        frames.push_back(d);
    }
    Qv3GifDecoderClose(decoder);
    return frames;
}

Bytes RgbOf(const TestFrame &test) {
    Bytes rgb;
    for (uint8_t index : test.indices)
        rgb.insert(rgb.end(), test.palette.begin() + 3 * index,
                   test.palette.begin() + 3 * index + 3);
    return rgb;
}

} // namespace

// Where the file ends with its trailer and keeps its header, the blocks go
// where it stands (the same file); a header to change or bytes after the
// trailer replace it whole. Either way every byte before the trailer is
// kept but the header's version and screen, and the new frame is last with
// its place, delay, disposal, transparency and pixels.
TEST(AppendCall, KeepsEveryByteAndAddsTheFrameLast) {
    TempFolder folder;
    const std::string path = folder.File("anim.gif");
    TestFrame added(5, 3, 6, 2);
    added.frame.left = 7;
    added.frame.top = 4;
    added.frame.delay = 9;
    added.frame.disposal = 2;
    added.frame.transparent = 3;
    Bytes trailing = TwoFrames("GIF89a", 20, 20);
    trailing.push_back('x');
    const struct Case {
        const char *name;
        Bytes before;
        uint32_t rewritten;
        uint16_t screenWidth, screenHeight; // after
    } cases[] = {
        {"a screen that holds the frame", TwoFrames("GIF89a", 20, 20), 0, 20, 20},
        {"a screen the frame widens", TwoFrames("GIF89a", 10, 5), 1, 12, 7},
        {"GIF87a", TwoFrames("GIF87a", 20, 20), 1, 20, 20},
        {"a byte after the trailer", trailing, 1, 20, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.before);
        const ino_t inode = InodeOf(path);
        Qv3GifAppendReport report;
        ASSERT_EQ(Append(path, added.frame, report), Qv3GifFailureNone);
        EXPECT_EQ(report.framesBefore, 2u);
        EXPECT_EQ(report.rewritten, c.rewritten);
        EXPECT_EQ(report.failure.reason, Qv3GifFailureNone);
        EXPECT_EQ(InodeOf(path) == inode, c.rewritten == 0);
        const Bytes after = ReadBytes(path);
        const size_t trailerAt = c.before.size() - (c.before.back() == 'x' ? 2 : 1);
        EXPECT_EQ(std::string(after.begin(), after.begin() + 6), "GIF89a");
        EXPECT_EQ(after[6] | after[7] << 8, c.screenWidth);
        EXPECT_EQ(after[8] | after[9] << 8, c.screenHeight);
        EXPECT_TRUE(std::equal(c.before.begin() + 10, c.before.begin() + long(trailerAt),
                               after.begin() + 10));
        EXPECT_EQ(after.back(), 0x3B);
        const std::vector<Decoded> frames = DecodeAll(path);
        ASSERT_EQ(frames.size(), 3u);
        const Decoded &last = frames[2];
        EXPECT_EQ(last.left, 7);
        EXPECT_EQ(last.top, 4);
        EXPECT_EQ(last.width, 5);
        EXPECT_EQ(last.height, 3);
        EXPECT_EQ(last.delay, 9);
        EXPECT_EQ(last.disposal, 2);
        EXPECT_EQ(last.transparent, 3);
        EXPECT_EQ(last.rgb, RgbOf(added));
        EXPECT_EQ(FolderEntries(folder.path).size(), 1u) << "nothing left beside it";
    }
    // The last frame's delay on request, and a comment after the frame.
    WriteBytes(path, TwoFrames("GIF89a", 20, 20));
    Qv3GifAppendReport report;
    ASSERT_EQ(Append(path, added.frame, report, Qv3GifAppendLastDelay, "new"), Qv3GifFailureNone);
    EXPECT_EQ(DecodeAll(path).back().delay, 42);
    Qv3GifDecoder *decoder = nullptr;
    ASSERT_EQ(Qv3GifDecoderOpenFile(path.c_str(), nullptr, &decoder), Qv3GifFailureNone);
    const uint8_t *text = nullptr;
    uint32_t length = 0;
    uint32_t count = 0;
    ASSERT_EQ(Qv3GifDecoderCommentCount(decoder, &count), Qv3GifFailureNone);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(Qv3GifDecoderComment(decoder, 1, &text, &length), Qv3GifFailureNone);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text), 3), "new");
    Qv3GifDecoderClose(decoder);
}

// The blocks are the encoder's: the frame appended to a one-frame file
// that the encoder wrote gives the file the encoder writes of both frames.
TEST(AppendCall, WritesTheFrameAsTheEncoderWritesIt) {
    TempFolder folder;
    const std::string path = folder.File("anim.gif");
    const TestFrame first(8, 8, 2, 1), second(6, 4, 16, 3), third(3, 3, 200, 5);
    for (const TestFrame *added : {&second, &third}) {
        const auto encode = [&](std::vector<const Qv3GifFrame *> frames) {
            Qv3GifEncodeOptions options = {};
            options.size = sizeof options;
            options.loopCount = 0;
            options.flags = Qv3GifEncodeOneFrameAnimated;
            Qv3GifEncoder *encoder = nullptr;
            EXPECT_EQ(Qv3GifEncoderToMemory(8, 8, &options, &encoder), Qv3GifFailureNone);
            for (const Qv3GifFrame *frame : frames)
                EXPECT_EQ(Qv3GifEncoderAddFrame(encoder, frame), Qv3GifFailureNone);
            const uint8_t *bytes = nullptr;
            size_t length = 0;
            EXPECT_EQ(Qv3GifEncoderFinish(encoder, &bytes, &length), Qv3GifFailureNone);
            Bytes file(bytes, bytes + length);
            Qv3GifEncoderClose(encoder);
            return file;
        };
        WriteBytes(path, encode({&first.frame}));
        Qv3GifAppendReport report;
        ASSERT_EQ(Append(path, added->frame, report), Qv3GifFailureNone);
        EXPECT_EQ(report.rewritten, 0u);
        EXPECT_EQ(ReadBytes(path), encode({&first.frame, &added->frame})) << added->frame.colors;
    }
}

// A target that is no whole GIF, a path with no file or no regular file,
// a frame or options the call does not take: refused, nothing changed.
TEST(AppendCall, RefusesWhatItCannotAppendToAndChangesNothing) {
    TempFolder folder;
    const TestFrame good(4, 4, 4);
    TestFrame badIndex(4, 4, 4), tooFar(4, 4, 4);
    badIndex.indices[5] = 4;
    tooFar.frame.left = 65533;
    const Bytes whole = TwoFrames("GIF89a", 20, 20);
    ::mkdir(folder.File("folder").c_str(), 0700);
    const struct Case {
        const char *name;
        Bytes file; // empty: none written
        std::string path;
        const Qv3GifFrame *frame;
        int32_t failure;
        uint32_t event;
    } cases[] = {
        {"not a GIF", {'h', 'e', 'l', 'l', 'o'}, "a.gif", &good.frame, Qv3GifFailureNotGif, 0},
        {"cut inside a frame", Bytes(whole.begin(), whole.end() - 6), "b.gif", &good.frame,
         Qv3GifFailureCutShort, 0},
        {"no trailer", Bytes(whole.begin(), whole.end() - 1), "c.gif", &good.frame,
         Qv3GifFailureNoTrailer, 0},
        {"no file", {}, "none.gif", &good.frame, Qv3GifFailureCannotOpen, 0},
        {"a folder", {}, "folder", &good.frame, Qv3GifFailureCannotOpen, Qv3GifAppendNotRegular},
        {"an index past the palette", whole, "d.gif", &badIndex.frame, Qv3GifFailureBadCall, 0},
        {"a frame past 65535", whole, "e.gif", &tooFar.frame, Qv3GifFailureBadCall, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.path);
        if (!c.file.empty()) WriteBytes(path, c.file);
        Qv3GifAppendReport report;
        EXPECT_EQ(Append(path, *c.frame, report), c.failure);
        EXPECT_EQ(report.failure.reason, c.failure);
        EXPECT_EQ(report.event, c.event);
        if (!c.file.empty()) {
            EXPECT_EQ(ReadBytes(path), c.file);
        } else if (c.event == 0) {
            EXPECT_FALSE(FileExists(path));
        }
    }
    // Options and reports of another size, and null arguments.
    const std::string path = folder.File("d.gif");
    Qv3GifAppendOptions options = {};
    options.size = sizeof options - 1;
    Qv3GifAppendReport report = {};
    report.size = sizeof report;
    EXPECT_EQ(Qv3GifAppendFrame(path.c_str(), &good.frame, &options, &report),
              Qv3GifFailureBadCall);
    report.size = 4;
    EXPECT_EQ(Qv3GifAppendFrame(path.c_str(), &good.frame, nullptr, &report), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifAppendFrame(nullptr, &good.frame, nullptr, nullptr), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifAppendFrame(path.c_str(), nullptr, nullptr, nullptr), Qv3GifFailureBadCall);
    EXPECT_EQ(ReadBytes(path), whole);
    EXPECT_EQ(FolderEntries(folder.path).size(), 6u) << "nothing left beside the targets";
}

// A write that fails at any point (the companion's injected full disk), or
// a cancel, in place or in a whole rewrite: the file is as it was.
TEST(AppendCall, AFailedWriteOrACancelLeavesTheFileAsItWas) {
    TempFolder folder;
    const std::string path = folder.File("anim.gif");
    const TestFrame added(40, 30, 200, 9);
    for (const Bytes &before : {TwoFrames("GIF89a", 50, 50), TwoFrames("GIF87a", 50, 50)}) {
        int failed = 0;
        for (int32_t writes = 0; writes < 8; ++writes) {
            WriteBytes(path, before);
            FailFileWritesAfter(writes);
            Qv3GifAppendReport report;
            const int32_t result = Append(path, added.frame, report);
            FailFileWritesAfter(-1);
            if (result == Qv3GifFailureNone) continue;
            ++failed;
            EXPECT_EQ(result, Qv3GifFailureCannotWrite) << writes;
            EXPECT_EQ(report.systemError, uint32_t(ENOSPC)) << writes;
            EXPECT_EQ(report.undoFailed, 0u);
            EXPECT_EQ(ReadBytes(path), before) << writes;
            EXPECT_EQ(FolderEntries(folder.path).size(), 1u) << writes;
        }
        EXPECT_GT(failed, 0);
        WriteBytes(path, before);
        Qv3GifAppendOptions options = {};
        options.size = sizeof options;
        options.progress = [](void *, uint64_t, uint64_t) { return int32_t{0}; };
        EXPECT_EQ(Qv3GifAppendFrame(path.c_str(), &added.frame, &options, nullptr),
                  Qv3GifFailureCancelled);
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_EQ(FolderEntries(folder.path).size(), 1u);
    }
}

// With Qv3GifAppendCreate a path where no file stands gets the frame alone,
// as the encoder writes a one-frame animation.
TEST(AppendCall, CreatesAMissingFileOnRequest) {
    TempFolder folder;
    const std::string path = folder.File("new.gif"), made = folder.File("made.gif");
    TestFrame frame(6, 5, 3, 1);
    frame.frame.left = 2;
    frame.frame.delay = 12;
    Qv3GifAppendReport report;
    ASSERT_EQ(Append(path, frame.frame, report, Qv3GifAppendCreate, "hi"), Qv3GifFailureNone);
    EXPECT_EQ(report.framesBefore, 0u);
    EXPECT_EQ(report.rewritten, 1u);
    Qv3GifEncodeOptions options = {};
    options.size = sizeof options;
    options.comment = "hi";
    options.flags = Qv3GifEncodeOneFrameAnimated;
    Qv3GifEncoder *encoder = nullptr;
    ASSERT_EQ(Qv3GifEncoderToFile(made.c_str(), 0, 0, &options, &encoder), Qv3GifFailureNone);
    ASSERT_EQ(Qv3GifEncoderAddFrame(encoder, &frame.frame), Qv3GifFailureNone);
    ASSERT_EQ(Qv3GifEncoderFinish(encoder, nullptr, nullptr), Qv3GifFailureNone);
    Qv3GifEncoderClose(encoder);
    EXPECT_EQ(ReadBytes(path), ReadBytes(made));
    // A file that is there is appended to.
    ASSERT_EQ(Append(path, frame.frame, report, Qv3GifAppendCreate), Qv3GifFailureNone);
    EXPECT_EQ(report.framesBefore, 1u);
    EXPECT_EQ(DecodeAll(path).size(), 2u);
}

// Eight threads, each appending to a file of its own, at once: each file
// is what one thread alone makes of it. Two threads appending to one file:
// every frame lands, each thread's in its order, none lost.
TEST(AppendCall, ThreadsAppendAtOnce) {
    TempFolder folder;
    constexpr int kThreads = 8, kFrames = 12;
    std::vector<TestFrame> frames;
    for (int i = 0; i < kFrames; ++i)
        frames.emplace_back(uint16_t(3 + i), uint16_t(2 + i % 4), uint32_t(2 + 20 * i), uint8_t(i));
    // Every fourth file has a header that each append replaces whole.
    const auto start = [](int file) {
        return TwoFrames(file % 4 == 3 ? "GIF87a" : "GIF89a", 30, 30);
    };
    const auto appendAll = [&](int file) {
        const std::string path = folder.File("alone" + std::to_string(file) + ".gif");
        WriteBytes(path, start(file));
        for (int i = 0; i < kFrames; ++i) {
            Qv3GifAppendReport report;
            EXPECT_EQ(Append(path, frames[(i + file) % kFrames].frame, report), Qv3GifFailureNone);
        }
        return path;
    };
    std::vector<Bytes> expected;
    for (int file = 0; file < kThreads; ++file) expected.push_back(ReadBytes(appendAll(file)));
    std::vector<std::thread> threads;
    std::vector<std::string> paths(kThreads);
    for (int file = 0; file < kThreads; ++file)
        threads.emplace_back([&, file] { paths[file] = appendAll(file); });
    for (std::thread &thread : threads) thread.join();
    for (int file = 0; file < kThreads; ++file) EXPECT_EQ(ReadBytes(paths[file]), expected[file]);

    // One file, two threads: thread t appends frames of width 10 + t,
    // their heights counting up.
    const std::string shared = folder.File("shared.gif");
    WriteBytes(shared, TwoFrames("GIF89a", 40, 40));
    threads.clear();
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                const TestFrame frame(uint16_t(10 + t), uint16_t(1 + i), 4, uint8_t(t));
                Qv3GifAppendReport report;
                EXPECT_EQ(Append(shared, frame.frame, report), Qv3GifFailureNone);
            }
        });
    for (std::thread &thread : threads) thread.join();
    const std::vector<Decoded> all = DecodeAll(shared);
    ASSERT_EQ(all.size(), 2u + 2 * kFrames);
    int next[2] = {1, 1};
    for (size_t i = 2; i < all.size(); ++i) {
        const int t = all[i].width - 10;
        ASSERT_TRUE(t == 0 || t == 1) << i;
        EXPECT_EQ(all[i].height, next[t]++) << i;
    }
}
