// The encoder handle: the bytes of Qv3GifWriteAnimation and the save export
// for the same frames, and of `qv3gif make` for the same RGBA images, the
// calls it refuses, no file after a failure, and handles on many threads
// at once.
#include "dib_builder.h"
#include "dib_view.h"
#include "qv3gif.h"
#include "qv3gif_decode.h"
#include "qv3gif_encode.h"
#include "qv3gif_host.h"
#include "run_tool.h"
#include "test_files.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <png.h>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

namespace {

using Palette = std::vector<std::array<uint8_t, 3>>;

// An indexed frame that owns its pixels and palette. ForEncoder turns it into the struct the
// handle takes and DibOf into a DIB, so two writers can be fed the same picture and compared byte
// for byte.
struct Frame {
    uint16_t width = 0, height = 0, left = 0, top = 0;
    // One palette index for each pixel, width * height of them, without padding between rows.
    Bytes pixels;
    Palette palette;
    // An index into the palette, or -1 for none.
    int32_t transparent = -1;
    uint16_t delay = 0;
    uint8_t disposal = 1, interlaced = 0;
};

// The result borrows the frame's pixels and palette, so the frame must outlive it and must not be
// changed in between. The palette must not be empty, because its first entry is dereferenced.
Qv3GifFrame ForEncoder(const Frame &frame) {
    Qv3GifFrame given = {};
    given.left = frame.left;
    given.top = frame.top;
    given.width = frame.width;
    given.height = frame.height;
    given.indices = frame.pixels.data();
    // The three-byte arrays lie one after another in the vector, so a pointer to the first can be
    // read as flat RGB triples.
    given.palette = frame.palette.front().data();
    given.colors = static_cast<uint32_t>(frame.palette.size());
    given.transparent = frame.transparent;
    given.delay = frame.delay;
    given.disposal = frame.disposal;
    given.interlaced = frame.interlaced;
    return given;
}

// The DIB the handle makes of a frame: 1, 4 or 8 bits for 2, 16 or 256 colors.
HGLOBAL DibOf(const Frame &frame) {
    // The depth follows the palette's size, not the indices used: 2 colors give 1 bit, 3 to 16
    // give 4 bits, and 200 give 8. The caller frees the handle.
    const size_t colors = frame.palette.size();
    return MakeDib(frame.width, frame.height,
                   colors <= 2    ? 1
                   : colors <= 16 ? 4
                                  : 8,
                   frame.pixels, frame.palette);
}

// Up to `most` frames of a corpus file as the load export gives them,
// placed, timed and disposed in turn.
std::vector<Frame> CorpusFrames(const std::string &path, int32_t most) {
    // Loading stops at the first index that gives no DIB, more than 8 bits or no color table. The
    // result can therefore be shorter than asked for, or empty.
    std::vector<Frame> frames;
    for (int32_t index = 0; index < most; ++index) {
        HGLOBAL dib = _QV3GifFileLoad(path.c_str(), index, 1, 0, 0, 0);
        if (dib == nullptr) break;
        // The view is read after the handle is freed on the next line, so this relies on ViewDib
        // having copied the header, colors and pixels.
        const DibView view = ViewDib(dib);
        GlobalFree(dib);
        if (view.header.biBitCount > 8 || view.colors.empty()) break;
        Frame frame;
        frame.width = static_cast<uint16_t>(view.header.biWidth);
        // A DIB's height is negative when its rows are stored from the top down, so the sign is
        // dropped.
        frame.height = static_cast<uint16_t>(std::abs(view.header.biHeight));
        frame.pixels = view.pixels;
        // DIB colors become RGB triples in the same order, so the indices keep their meaning. The
        // padding after this is needed because the encoder refuses an index past the palette: 4
        // entries with a highest index of 6 grow to 7.
        for (const RGBQUAD &c : view.colors)
            frame.palette.push_back({c.rgbRed, c.rgbGreen, c.rgbBlue});
        // Indices past the table (which the file may hold) get black entries.
        const uint8_t most = *std::max_element(frame.pixels.begin(), frame.pixels.end());
        while (frame.palette.size() <= most) frame.palette.push_back({0, 0, 0});
        // The values vary with the index so that neighboring frames differ in their fields. Index
        // 2 is placed at (6, 2) with delay 7, disposal 3, no interlacing and entry 0 transparent.
        // Index 5 is at (15, 5) with delay 10, disposal 3, interlacing and no transparency.
        frame.left = static_cast<uint16_t>(3 * index);
        frame.top = static_cast<uint16_t>(index);
        frame.delay = static_cast<uint16_t>(5 + index);
        frame.disposal = static_cast<uint8_t>(1 + index % 3);
        frame.interlaced = static_cast<uint8_t>(index % 2);
        frame.transparent = index % 2 == 0 ? 0 : -1; // entry 0: the first of its color
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The outcome of one encoding. The bytes stay empty when the result is a failure, so a test checks
// the result before it compares them.
struct Encoded {
    int32_t result;
    Bytes bytes;
};

// The frames through an encoder into memory, or into `path` when given.
Encoded Encode(const std::vector<Frame> &frames, const Qv3GifEncodeOptions *options,
               const std::string &path = "") {
    // An empty path selects the encoder into memory. The 0, 0 passed as the screen leaves its size
    // to be found from the frames.
    Qv3GifEncoder *encoder = nullptr;
    int32_t result = path.empty() ? Qv3GifEncoderToMemory(0, 0, options, &encoder)
                                  : Qv3GifEncoderToFile(path.c_str(), 0, 0, options, &encoder);
    // A creation that failed has given out no handle, so there is nothing to close on this path.
    if (result != Qv3GifFailureNone) return {result, {}};
    for (const Frame &frame : frames) {
        const Qv3GifFrame given = ForEncoder(frame);
        // The first refused frame ends the run and its code becomes the result. Finish is then
        // skipped, and the close below drops what was begun.
        if ((result = Qv3GifEncoderAddFrame(encoder, &given)) != Qv3GifFailureNone) break;
    }
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    if (result == Qv3GifFailureNone) result = Qv3GifEncoderFinish(encoder, &bytes, &length);
    // The bytes belong to the encoder, so they are copied before it is closed. A null pointer
    // leaves the copy empty, and for a file the bytes are read back from the path after the close.
    Encoded encoded = {result, bytes != nullptr ? Bytes(bytes, bytes + length) : Bytes{}};
    Qv3GifEncoderClose(encoder);
    if (!path.empty() && result == Qv3GifFailureNone) encoded.bytes = ReadBytes(path);
    return encoded;
}

// Makes the expected bytes by sending the same frames through the callback writer. It returns
// nothing on failure, and the caller asserts that the result is not empty, so a failed write
// cannot pass for a match.
Bytes WrittenAsAnimation(const std::vector<Frame> &frames, uint16_t loopCount, const char *comment,
                         const std::string &path) {
    // The callback is a lambda without captures, as a plain function pointer requires, so the
    // frames and the DIBs made so far travel through the context pointer.
    struct Source {
        const std::vector<Frame> *frames;
        std::vector<HGLOBAL> dibs;
    } source = {&frames, {}};
    const int32_t written = Qv3GifWriteAnimation(
        path.c_str(), static_cast<uint32_t>(frames.size()), loopCount, comment,
        [](void *context, uint32_t index, Qv3GifFrameToWrite *out) -> int32_t {
            auto &s = *static_cast<Source *>(context);
            const Frame &frame = (*s.frames)[index];
            // A DIB is made when its frame is asked for and remembered here. It has to stay valid
            // while the writer uses it, so the handles are freed after the whole call has
            // returned.
            s.dibs.push_back(DibOf(frame));
            out->dib = s.dibs.back();
            out->delay = frame.delay;
            out->interlaced = frame.interlaced;
            out->transparent = frame.transparent >= 0;
            // This writer is told the transparent color rather than its index. The check keeps -1
            // from being used as a palette index. The corpus frames use entry 0, which no earlier
            // entry of the same color can come before.
            if (frame.transparent >= 0) {
                out->red = frame.palette[frame.transparent][0];
                out->green = frame.palette[frame.transparent][1];
                out->blue = frame.palette[frame.transparent][2];
            }
            out->disposal = frame.disposal;
            out->left = frame.left;
            out->top = frame.top;
            return 1;
        },
        &source);
    for (HGLOBAL dib : source.dibs) GlobalFree(dib);
    return written ? ReadBytes(path) : Bytes{};
}

// Files without a usable first frame are left out, so a set in the result has at least one frame
// and callers may take its front().
std::vector<std::vector<Frame>> CorpusSets() {
    std::vector<std::vector<Frame>> sets;
    const std::vector<std::string> gifs = CorpusGifs();
    // Every ninth file, up to six frames of each.
    for (size_t i = 0; i < gifs.size(); i += 9) {
        std::vector<Frame> frames = CorpusFrames(gifs[i], 6);
        if (!frames.empty()) sets.push_back(std::move(frames));
    }
    return sets;
}

// Zeroes the fields that are not named here, so a test sets just what it is about. The size tells
// the library how much of the struct the caller has. The comment is not copied and must outlive
// the options.
Qv3GifEncodeOptions Options(int32_t loopCount, const char *comment) {
    Qv3GifEncodeOptions options = {};
    options.size = sizeof options;
    options.loopCount = loopCount;
    options.comment = comment;
    return options;
}

// A 5 x 3 frame whose 15 pixels cycle through the palette: 4 colors give 0 1 2 3 0 1 and so on,
// while 200 colors leave all but the first 15 entries unused. The green value 255 - i keeps the
// colors distinct up to 256 entries, where the other two wrap around. The count must not be 0, as
// it is a divisor.
Frame Small(uint32_t colors) {
    Frame frame;
    frame.width = 5;
    frame.height = 3;
    for (uint32_t i = 0; i < colors; ++i)
        frame.palette.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3)});
    for (uint32_t i = 0; i < 15u; ++i) frame.pixels.push_back(uint8_t(i % colors));
    return frame;
}

// Holds the handle to the bytes of the callback writer, once in memory and once through a file, so
// the three ways of writing have to stay identical, down to the loop count of 3 and the comment.
TEST(EncoderHandle, CorpusFramesAsWriteAnimationWritesThem) {
    QV3_SKIP_WITHOUT_CORPUS();
    TempFolder folder;
    const std::vector<std::vector<Frame>> sets = CorpusSets();
    // Ten sets at every ninth file need at least 82 corpus files, so a corpus that is present but
    // nearly empty fails here and does not pass with little compared.
    ASSERT_GE(sets.size(), 10u);
    const Qv3GifEncodeOptions options = Options(3, "made by the handle");
    for (size_t i = 0; i < sets.size(); ++i) {
        const Bytes expected =
            WrittenAsAnimation(sets[i], 3, "made by the handle", folder.File("animation.gif"));
        ASSERT_FALSE(expected.empty()) << i;
        const Encoded inMemory = Encode(sets[i], &options);
        ASSERT_EQ(inMemory.result, Qv3GifFailureNone) << i;
        // Comparing inside EXPECT_TRUE makes a failure print the set's number and not the contents
        // of two whole files.
        EXPECT_TRUE(inMemory.bytes == expected) << "set " << i << " in memory";
        const Encoded toFile = Encode(sets[i], &options, folder.File("handle.gif"));
        ASSERT_EQ(toFile.result, Qv3GifFailureNone) << i;
        EXPECT_TRUE(toFile.bytes == expected) << "set " << i << " to a file";
    }
}

TEST(EncoderHandle, OneFrameAsTheSaveExportWritesIt) {
    QV3_SKIP_WITHOUT_CORPUS();
    TempFolder folder;
    const std::string saved = folder.File("saved.gif");
    for (const std::vector<Frame> &set : CorpusSets()) {
        // The frame is tried without transparency and with entry 0 transparent. Its place is reset
        // first, because CorpusFrames may have set one, and interlacing is switched on in both
        // runs.
        for (int32_t transparent : {-1, 0}) {
            Frame frame = set.front();
            frame.left = frame.top = 0;
            frame.transparent = transparent;
            frame.interlaced = 1;
            HGLOBAL dib = DibOf(frame);
            // The save export also takes a color and a flag instead of an index. Entry 0 is passed
            // in both runs, and the flag says whether it counts.
            const auto &t = frame.palette[0];
            ASSERT_EQ(_QV3GifFileSave(saved.c_str(), dib, 1, transparent >= 0, t[0], t[1], t[2], 0,
                                      0, "one frame", 1, 0, 0, 0),
                      1);
            GlobalFree(dib);
            const Qv3GifEncodeOptions options = Options(0, "one frame");
            const Encoded encoded = Encode({frame}, &options);
            ASSERT_EQ(encoded.result, Qv3GifFailureNone);
            EXPECT_TRUE(encoded.bytes == ReadBytes(saved));
        }
    }
}

// With the flag, one frame alone is the first frame of an animation of it
// and another: its looping extension, delay, disposal, place and table.
TEST(EncoderHandle, OneFrameAnimatedIsAnAnimationsFirstFrame) {
    // The three sizes cover palettes that DibOf would store with 1, 4 and 8 bits.
    for (const uint32_t colors : {2u, 16u, 200u}) {
        Frame frame = Small(colors);
        frame.left = 3;
        frame.delay = 25;
        frame.disposal = 2;
        frame.transparent = 1;
        // The two sets of options agree in loop count and comment and differ in the flag alone, so
        // a difference ahead of the comment can come from nothing but the flag or the number of
        // frames.
        Qv3GifEncodeOptions animated = Options(7, "one");
        animated.flags = Qv3GifEncodeOneFrameAnimated;
        const Qv3GifEncodeOptions plain = Options(7, "one");
        const Encoded one = Encode({frame}, &animated), two = Encode({frame, frame}, &plain);
        ASSERT_EQ(one.result, Qv3GifFailureNone);
        ASSERT_EQ(two.result, Qv3GifFailureNone);
        // The comment's extension (21 FE 04 "one" 0 00) and the trailer.
        const Bytes end = {0x21, 0xFE, 0x04, 'o', 'n', 'e', 0x00, 0x00, 0x3B};
        ASSERT_GT(one.bytes.size(), end.size());
        // The file with one frame ends in 9 known bytes. The comment's length is 4 because its
        // closing zero is counted with the three letters. What comes before must equal the start
        // of the file with two frames, which goes on with its second frame at this offset.
        const size_t frameEnds = one.bytes.size() - end.size();
        EXPECT_TRUE(Bytes(one.bytes.begin() + long(frameEnds), one.bytes.end()) == end);
        EXPECT_TRUE(
            std::equal(one.bytes.begin(), one.bytes.begin() + long(frameEnds), two.bytes.begin()))
            << colors;
        EXPECT_EQ(two.bytes[frameEnds], 0x21); // the second frame's graphic control
    }
    Qv3GifEncodeOptions unknown = Options(0, nullptr);
    // A flag bit that the library does not know is refused when the encoder is created, not
    // ignored.
    unknown.flags = 8;
    Qv3GifEncoder *encoder = nullptr;
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &unknown, &encoder), Qv3GifFailureBadCall);
}

TEST(EncoderHandle, PlaysOnceWithoutTheLoopingExtension) {
    std::vector<Frame> frames = {Small(2), Small(16), Small(200)};
    // The loop count -1 means play once and leaves the extension out, while 0 means repeat forever
    // and has to be written.
    const Qv3GifEncodeOptions once = Options(-1, nullptr), forEver = Options(0, nullptr);
    const Encoded a = Encode(frames, &once), b = Encode(frames, &forEver);
    ASSERT_EQ(a.result, Qv3GifFailureNone);
    ASSERT_EQ(b.result, Qv3GifFailureNone);
    // The 19 bytes after the screen are the extension, and only they differ.
    Bytes withoutLoop = b.bytes;
    // The offset 13 is the 6-byte signature plus the 7-byte screen descriptor, so this needs the
    // extension to follow directly, with no global table between. Its 19 bytes are 3 for
    // introducer, label and length, 11 for the name, and 5 for the sub-block with the count and
    // its terminator.
    withoutLoop.erase(withoutLoop.begin() + 13, withoutLoop.begin() + 13 + 19);
    EXPECT_TRUE(a.bytes == withoutLoop);
    const std::string_view netscape = "NETSCAPE";
    // No match anywhere in the file makes search return the end.
    EXPECT_EQ(std::search(a.bytes.begin(), a.bytes.end(), netscape.begin(), netscape.end()),
              a.bytes.end());
}

TEST(EncoderHandle, RefusesBadCallsAndStaysUsable) {
    Qv3GifEncoder *encoder = nullptr;
    // With no place to put the handle, creation has to be refused.
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, nullptr, nullptr), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifEncoderToFile(nullptr, 0, 0, nullptr, &encoder), Qv3GifFailureBadCall);
    // A screen is given by both sides or by neither: 10 x 0 is refused, while 0 x 0 elsewhere
    // leaves the size to the frames.
    EXPECT_EQ(Qv3GifEncoderToMemory(10, 0, nullptr, &encoder), Qv3GifFailureBadCall);
    // GIF stores the screen's sides in 16 bits, so 65536 is the first width that does not fit.
    EXPECT_EQ(Qv3GifEncoderToMemory(65536, 10, nullptr, &encoder), Qv3GifFailureBadCall);
    // Loop counts run from -1 to 65535, and the two values tried are the nearest ones outside that
    // range.
    Qv3GifEncodeOptions options = Options(-2, nullptr);
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &options, &encoder), Qv3GifFailureBadCall);
    options = Options(65536, nullptr);
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &options, &encoder), Qv3GifFailureBadCall);
    options = Options(0, nullptr);
    // A size of 4 cannot cover the fields that creation needs, so the struct is refused whatever
    // it holds.
    options.size = 4;
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &options, &encoder), Qv3GifFailureBadCall);
    // None of the refused creations may have set the handle. Callers depend on this, as they
    // return without closing anything when creation fails.
    EXPECT_EQ(encoder, nullptr);
    EXPECT_EQ(Qv3GifEncoderAddFrame(nullptr, nullptr), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifEncoderFinish(nullptr, nullptr, nullptr), Qv3GifFailureBadCall);

    // From here one handle goes through the refusals that follow and must still make a file at the
    // end.
    ASSERT_EQ(Qv3GifEncoderToMemory(20, 10, nullptr, &encoder), Qv3GifFailureNone);
    EXPECT_EQ(Qv3GifEncoderFinish(encoder, nullptr, nullptr), Qv3GifFailureBadCall) << "no frame";
    const Frame good = Small(4);
    // Each case spoils one field of a fresh copy of the good 5 x 3 frame. On the 20 x 10 screen,
    // left 16 reaches column 21 and top 8 reaches row 11, each one too many. The good frame uses
    // entries 0 to 3, so cutting the palette to 3 leaves index 3 without a color.
    struct Case {
        const char *name;
        void (*spoil)(Qv3GifFrame &);
    } cases[] = {
        {"no indices", [](Qv3GifFrame &f) { f.indices = nullptr; }},
        {"no palette", [](Qv3GifFrame &f) { f.palette = nullptr; }},
        {"no colors", [](Qv3GifFrame &f) { f.colors = 0; }},
        {"257 colors", [](Qv3GifFrame &f) { f.colors = 257; }},
        {"an index past the palette", [](Qv3GifFrame &f) { f.colors = 3; }},
        {"no width", [](Qv3GifFrame &f) { f.width = 0; }},
        {"transparent past the palette", [](Qv3GifFrame &f) { f.transparent = 4; }},
        {"transparent below -1", [](Qv3GifFrame &f) { f.transparent = -2; }},
        {"disposal 8", [](Qv3GifFrame &f) { f.disposal = 8; }},
        {"interlaced 2", [](Qv3GifFrame &f) { f.interlaced = 2; }},
        {"past the screen's right", [](Qv3GifFrame &f) { f.left = 16; }},
        {"past the screen's bottom", [](Qv3GifFrame &f) { f.top = 8; }},
        {"past 65535", [](Qv3GifFrame &f) { f.left = 65534; }},
    };
    for (const Case &c : cases) {
        Qv3GifFrame frame = ForEncoder(good);
        c.spoil(frame);
        EXPECT_EQ(Qv3GifEncoderAddFrame(encoder, &frame), Qv3GifFailureBadCall) << c.name;
        Qv3GifFailureDetail detail = {};
        // The handle remembers why its last call failed, and the returned code has to agree with
        // the reason in the detail.
        EXPECT_EQ(Qv3GifEncoderFailure(encoder, &detail), Qv3GifFailureBadCall) << c.name;
        EXPECT_EQ(detail.reason, Qv3GifFailureBadCall) << c.name;
    }
    EXPECT_EQ(Qv3GifEncoderAddFrame(encoder, nullptr), Qv3GifFailureBadCall);
    const Qv3GifFrame frame = ForEncoder(good);
    // The unspoiled frame is taken after the refusals, which shows that they left the handle as it
    // was.
    ASSERT_EQ(Qv3GifEncoderAddFrame(encoder, &frame), Qv3GifFailureNone);
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    ASSERT_EQ(Qv3GifEncoderFinish(encoder, &bytes, &length), Qv3GifFailureNone);
    ASSERT_GT(length, 13u);
    // The width follows the 6-byte signature, low byte first, so 20 is stored as 14 00 in hex.
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 20) << "the screen as given";
    EXPECT_EQ(bytes[length - 1], 0x3B);
    // The finish has written the trailer, so the handle takes no more frames and can only be
    // closed.
    EXPECT_EQ(Qv3GifEncoderAddFrame(encoder, &frame), Qv3GifFailureBadCall) << "after the finish";
    Qv3GifEncoderClose(encoder);
    // Closing a null handle is allowed and does nothing.
    Qv3GifEncoderClose(nullptr);
}

TEST(EncoderHandle, LeavesNoFileUnlessFinished) {
    TempFolder folder;
    const std::string target = folder.File("target.gif");
    const Bytes before = {'k', 'e', 'e', 'p'};
    // The target exists beforehand with contents of its own, so the test can tell an untouched
    // file from one that was replaced or cut short.
    WriteBytes(target, before);
    const std::vector<Frame> frames = {Small(2), Small(16), Small(200)};
    // Closed before the finish, with and without frames written.
    for (size_t added : {size_t{0}, size_t{1}, size_t{3}}) {
        Qv3GifEncoder *encoder = nullptr;
        ASSERT_EQ(Qv3GifEncoderToFile(target.c_str(), 0, 0, nullptr, &encoder), Qv3GifFailureNone);
        for (size_t i = 0; i < added; ++i) {
            const Qv3GifFrame frame = ForEncoder(frames[i]);
            ASSERT_EQ(Qv3GifEncoderAddFrame(encoder, &frame), Qv3GifFailureNone);
        }
        // Closing without a finish gives the file up. A single folder entry shows that no partial
        // file was left beside the target, and the old bytes show that the target was not written.
        Qv3GifEncoderClose(encoder);
        EXPECT_EQ(FolderEntries(folder.path).size(), 1u) << added;
        EXPECT_TRUE(ReadBytes(target) == before) << added;
    }
    // Cancelled by the progress callback: the call fails, nothing is left.
    Qv3GifEncodeOptions options = Options(0, nullptr);
    // The callback has no captures, so it counts its calls through the options' context pointer.
    int32_t calls = 0;
    options.context = &calls;
    options.progress = [](void *context, uint64_t done, uint64_t total) -> int32_t {
        ++*static_cast<int32_t *>(context);
        // Returning 0 cancels. The encoder may go on while the reported progress is 0 or 1, and is
        // stopped once it reaches 2 or passes the total.
        return done <= total && done < 2 ? 1 : 0;
    };
    const Encoded cancelled = Encode(frames, &options, target);
    EXPECT_EQ(cancelled.result, Qv3GifFailureCancelled);
    // Without this, a cancelled result that came from somewhere other than the callback would not
    // be noticed.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(FolderEntries(folder.path).size(), 1u);
    EXPECT_TRUE(ReadBytes(target) == before);
    // A folder cannot be written.
    Qv3GifEncoder *encoder = nullptr;
    EXPECT_EQ(Qv3GifEncoderToFile(folder.path.c_str(), 0, 0, nullptr, &encoder),
              Qv3GifFailureCannotWrite);
    EXPECT_EQ(encoder, nullptr);
    // A device needs its screen given.
    EXPECT_EQ(Qv3GifEncoderToFile("/dev/null", 0, 0, nullptr, &encoder), Qv3GifFailureBadCall);
    // The 5 x 3 screen is exactly the size of the Small frames, so they fit at 0,0.
    ASSERT_EQ(Qv3GifEncoderToFile("/dev/null", 5, 3, nullptr, &encoder), Qv3GifFailureNone);
    for (const Frame &frame : frames) {
        const Qv3GifFrame given = ForEncoder(frame);
        EXPECT_EQ(Qv3GifEncoderAddFrame(encoder, &given), Qv3GifFailureNone);
    }
    // Both output pointers may be null, since there are no bytes in memory to hand back.
    EXPECT_EQ(Qv3GifEncoderFinish(encoder, nullptr, nullptr), Qv3GifFailureNone);
    Qv3GifEncoderClose(encoder);
}

// Eight threads, each on handles of its own, at the same time: every
// result as one thread makes it.
TEST(EncoderHandle, EightThreadsAsOne) {
    QV3_SKIP_WITHOUT_CORPUS();
    TempFolder folder;
    const std::vector<std::vector<Frame>> sets = CorpusSets();
    const Qv3GifEncodeOptions options = Options(1, "threads");
    // The results of a single thread are made first, and the other threads' bytes are compared
    // with them.
    std::vector<Bytes> alone;
    for (const auto &set : sets) alone.push_back(Encode(set, &options).bytes);
    constexpr int kThreads = 8;
    // The outer vector has its full size before the first thread starts, and thread t appends to
    // results[t] alone, so no lock is needed. The sets, the options and the folder are only read.
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread t begins at set t and wraps around, so the threads work on different sets at
            // the same moment. The check below uses the same (i + t) % size to find the matching
            // result. A thread's file name can be used again because Encode has read the file back
            // before it returns.
            for (size_t i = 0; i < sets.size(); ++i) {
                // Half of them to files of their own.
                const std::string path =
                    (t + i) % 2 ? folder.File("t" + std::to_string(t) + ".gif") : "";
                results[t].push_back(Encode(sets[(i + t) % sets.size()], &options, path).bytes);
            }
        });
    // The joins have to come before the comparisons, which read what the threads wrote.
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (size_t i = 0; i < sets.size(); ++i)
            EXPECT_TRUE(results[t][i] == alone[(i + t) % sets.size()]) << t << " " << i;
}

// An RGBA image and what the encoder is told of it.
struct Image {
    uint32_t width = 0, height = 0;
    // Four bytes a pixel in rows from the top, without padding, so a row is width * 4 bytes long.
    Bytes rgba;
};

// Six images that make every kind of frame: a first one with transparent
// pixels, one that changes a square and leaves others showing through, one
// that changes nothing, one of more colors than a GIF holds, one of partial
// alpha, and a larger one that widens the screen.
std::vector<Image> Images() {
    std::vector<Image> images;
    // Builds an image by asking the given function for the color at each position, so the shapes
    // below are written as functions of x and y and can call one another.
    const auto make = [&](uint32_t width, uint32_t height, auto pixel) {
        Image image{width, height, Bytes(size_t{width} * height * 4)};
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const std::array<uint8_t, 4> p = pixel(x, y);
                std::memcpy(&image.rgba[(size_t{y} * width + x) * 4], p.data(), 4);
            }
        images.push_back(image);
    };
    // A transparent corner of 6 x 4 on blocks of 8 x 8, each of one color: (17, 9) is in block (2,
    // 1) and gets (80, 60, 90). The 48 x 32 image has 6 * 4 = 24 such colors, few enough to need
    // no reduction.
    const auto stripes = [](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        if (x < 6 && y < 4) return {0, 0, 0, 0};
        return {uint8_t(x / 8 * 40), uint8_t(y / 8 * 60), 90, 255};
    };
    make(48, 32, stripes);
    // Adds a red square of 10 x 8 to the stripes and clears the top 20 pixels of column 40. Since
    // a clear pixel shows what lies under it, the square is the one visible change when this is
    // drawn over the first image.
    const auto moved = [&](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        if (x >= 20 && x < 30 && y >= 10 && y < 18) return {250, 20, 20, 255};
        if (x == 40 && y < 20) return {0, 0, 0, 0}; // what is under shows
        return stripes(x, y);
    };
    make(48, 32, moved);
    // The same image again, so that this frame has nothing to change.
    make(48, 32, moved);
    // Red depends on x and green on y, and neither wraps within 48 x 32, so the 1536 pixels have
    // 1536 different colors, far beyond a table of 256.
    make(48, 32, [](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        return {uint8_t(x * 5), uint8_t(y * 8), uint8_t((x * y) & 0xFF), 255};
    });
    // In the lower half, alpha climbs with x from 0 to 235. It passes 64 between columns 12 and 13
    // (60 and 65) and 128 between columns 25 and 26 (125 and 130), so different alpha thresholds
    // keep different columns.
    make(48, 32, [&](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        if (y >= 16) return {30, 200, 30, uint8_t(x * 5)};
        return moved(x, y);
    });
    make(60, 40, [](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        return {uint8_t(x & 0xF0), 100, uint8_t(y & 0xF0), 255};
    });
    return images;
}

// libpng's simplified interface wants the struct zeroed and its version set before use. The row
// stride of 0 lets it work the stride out from width and format. A failed assertion leaves this
// helper but not the test that called it.
void WriteRgbaPng(const std::string &path, const Image &image) {
    png_image png = {};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr));
}

// The images through an encoder into memory, each at 0,0.
Bytes EncodeRgba(const std::vector<Image> &images, const Qv3GifEncodeOptions &options,
                 uint16_t delay, uint8_t disposal, uint8_t interlaced) {
    // The checks here are EXPECT because a function that returns a value cannot use ASSERT. The
    // screen is left to the encoder, which has to make room for the largest image.
    Qv3GifEncoder *encoder = nullptr;
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &options, &encoder), Qv3GifFailureNone);
    for (const Image &image : images) {
        const Qv3GifRgbaFrame frame = {image.width, image.height, 4,        0,
                                       0,           delay,        disposal, interlaced};
        EXPECT_EQ(Qv3GifEncoderAddRgba(encoder, image.rgba.data(), image.width * 4, &frame),
                  Qv3GifFailureNone);
    }
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(Qv3GifEncoderFinish(encoder, &bytes, &length), Qv3GifFailureNone);
    // The copy is made before the close, since the bytes are the encoder's own.
    Bytes made(bytes, bytes + length);
    Qv3GifEncoderClose(encoder);
    return made;
}

// A file's frames as shown, each with its rectangle and delay.
std::vector<Bytes> ShownFrames(const Bytes &file) {
    std::vector<Bytes> shown;
    Qv3GifDecoder *decoder = nullptr;
    EXPECT_EQ(Qv3GifDecoderOpenMemory(file.data(), file.size(), nullptr, &decoder), 0);
    uint32_t width = 0, height = 0;
    Qv3GifDecoderShownSize(decoder, &width, &height);
    // Only the proper end of the frames may stop this loop without an error. A file that breaks
    // off halfway is reported, and does not just give a shorter list.
    for (;;) {
        Qv3GifFrame frame = {};
        const uint8_t *rgba = nullptr;
        const int32_t got = Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
        if (got != 0) {
            EXPECT_EQ(got, Qv3GifEndOfFrames);
            break;
        }
        // Five 16-bit values, low byte first, are added after the pixels, so one comparison of
        // byte vectors covers picture, rectangle and delay together. A delay of 300 is added as 2C
        // 01 in hex.
        Bytes pixels(rgba, rgba + size_t{width} * height * 4);
        for (uint16_t v : {frame.left, frame.top, frame.width, frame.height, frame.delay})
            pixels.push_back(uint8_t(v)), pixels.push_back(uint8_t(v >> 8));
        shown.push_back(pixels);
    }
    Qv3GifDecoderClose(decoder);
    return shown;
}

// make reduces an image as it reads it, the encoder as it is added: the
// same frames, shown the same.
TEST(EncoderRgba, WritesWhatMakeWritesOfTheSameImages) {
    TempFolder folder;
    const std::vector<Image> images = Images();
    std::string inputs;
    // The paths are appended in the order of the images, which is the order of the frames in the
    // file that make writes.
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string path = folder.File("f" + std::to_string(i) + ".png");
        WriteRgbaPng(path, images[i]);
        inputs += " " + Quote(path);
    }
    // Pairs a command line with the options that should mean the same to the encoder. A reduction
    // is colors, dithering and alpha threshold. Once colors is not 0 the other two count as well,
    // so "--colors 200" has to be matched by {200, 1, 128}, with dithering and threshold spelled
    // out.
    struct Case {
        const char *arguments;
        Qv3GifReduction reduction; // colors 0: the defaults
        int32_t loop;
        uint16_t delay;
        uint8_t disposal, interlaced;
    } cases[] = {
        // make writes its frames with disposal 1 (keep) unless told.
        {"", {0, 0, 0}, 0, 10, 1, 0},
        {" --colors 16 --dither none --alpha-threshold 64 --delay 7 --loop 3 --interlace",
         {16, 0, 64},
         3,
         7,
         1,
         1},
        {" --colors 200 --disposal 1", {200, 1, 128}, 0, 10, 1, 0},
        {" --disposal 2", {0, 0, 0}, 0, 10, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string out = folder.File("made.gif");
        const ToolRun run = RunTool("make " + Quote(out) + inputs + c.arguments + " --quiet");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        Qv3GifEncodeOptions options = Options(c.loop, nullptr);
        options.reduction = c.reduction;
        // The two files are decoded and compared by what they show, so tables or index order may
        // differ between the two ways.
        const std::vector<Bytes> shown =
            ShownFrames(EncodeRgba(images, options, c.delay, c.disposal, c.interlaced));
        EXPECT_EQ(shown.size(), images.size());
        EXPECT_TRUE(shown == ShownFrames(ReadBytes(out)));
    }
}

TEST(EncoderRgba, ShowsTheImagesWhereNoReductionWasNeeded) {
    // Images of few colors at places of their own, RGB among them, and
    // padded rows: the frames as shown are the images drawn in turn.
    std::vector<Image> images = Images();
    // The first three images have at most 25 colors each besides transparency, so their reduction
    // loses nothing and the frames can be compared exactly.
    images.resize(3);
    // At (5, 3) the 48 x 32 images reach column 53 and row 35, inside the 60 x 40 screen and off
    // its corner, so an offset that was ignored would show.
    const uint16_t places[3][2] = {{5, 3}, {5, 3}, {5, 3}};
    Qv3GifEncodeOptions options = Options(0, nullptr);
    // The first round lets the encoder cut a frame down to the part that changes, and the second
    // makes it write whole images. What is shown has to be the same in both.
    for (uint32_t whole = 0; whole < 2; ++whole) {
        options.wholeFrames = whole;
        Qv3GifEncoder *encoder = nullptr;
        ASSERT_EQ(Qv3GifEncoderToMemory(60, 40, &options, &encoder), Qv3GifFailureNone);
        // The canvas gives the expected screens by a second way: it draws the uncut images in
        // turn, without the encoder.
        Qv3GifCanvas *canvas = nullptr;
        ASSERT_EQ(Qv3GifCanvasNew(60, 40, &canvas), Qv3GifFailureNone);
        std::vector<Bytes> expected;
        for (size_t i = 0; i < images.size(); ++i) {
            const Image &image = images[i];
            const bool rgb = i == 1; // opaque: drop its alpha
            // Five spare bytes are added to each row: 48 * 4 + 5 = 197 for RGBA and 149 for RGB.
            // An encoder that took the rows as packed would shear the picture.
            const uint32_t channels = rgb ? 3 : 4, stride = image.width * channels + 5;
            Bytes rows(size_t{stride} * image.height);
            // Pixel p goes to row p / width and column p % width. In the RGB image, pixel 50 is
            // row 1, column 2, and is written at byte 149 + 6 = 155. For RGB, three of its four
            // source bytes are copied.
            for (size_t p = 0; p < size_t{image.width} * image.height; ++p)
                std::memcpy(&rows[p / image.width * stride + p % image.width * channels],
                            &image.rgba[4 * p], channels);
            const Qv3GifRgbaFrame frame = {
                image.width, image.height, channels, places[i][0], places[i][1], 5, 1, 0};
            ASSERT_EQ(Qv3GifEncoderAddRgba(encoder, rows.data(), stride, &frame), 0);
            // What the image shows, drawn as an indexed frame of its colors.
            Bytes indices(size_t{image.width} * image.height);
            uint8_t palette[768];
            uint32_t colors = 0;
            int32_t transparent = -1;
            // The RGB image has lost its alpha, so its clear pixels are opaque black to the
            // encoder. The copy used for the expected screen gets alpha 255 to say the same.
            Bytes opaque = image.rgba;
            if (rgb)
                for (size_t p = 3; p < opaque.size(); p += 4) opaque[p] = 255;
            ASSERT_EQ(Qv3GifReduceRgba(opaque.data(), image.width, image.height, nullptr,
                                       indices.data(), palette, &colors, &transparent, nullptr),
                      0);
            // Disposal 1 leaves the picture on the canvas for the next image to be drawn over. The
            // indices and palette are borrowed from this round's locals, so the frame is drawn
            // before the round ends.
            Qv3GifFrame drawn = {places[i][0],
                                 places[i][1],
                                 uint16_t(image.width),
                                 uint16_t(image.height),
                                 indices.data(),
                                 palette,
                                 colors,
                                 transparent,
                                 0,
                                 1,
                                 0,
                                 0};
            const uint8_t *rgba = nullptr;
            ASSERT_EQ(Qv3GifCanvasDraw(canvas, &drawn, &rgba), 0);
            // The screen is copied before the next draw changes the canvas: 60 * 40 * 4 = 9600
            // bytes.
            expected.emplace_back(rgba, rgba + 60 * 40 * 4);
        }
        const uint8_t *bytes = nullptr;
        size_t length = 0;
        ASSERT_EQ(Qv3GifEncoderFinish(encoder, &bytes, &length), 0);
        Qv3GifDecoder *decoder = nullptr;
        // The decoder reads bytes that the encoder owns, so the encoder is not closed until the
        // decoder has been.
        ASSERT_EQ(Qv3GifDecoderOpenMemory(bytes, length, nullptr, &decoder), 0);
        size_t parts = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            Qv3GifFrame frame = {};
            const uint8_t *rgba = nullptr;
            ASSERT_EQ(Qv3GifDecoderNextComposed(decoder, &frame, &rgba), 0);
            EXPECT_TRUE(Bytes(rgba, rgba + 60 * 40 * 4) == expected[i]) << whole << " " << i;
            // Counts the frames written smaller than their image. This tells whether the encoder
            // really cut them, which the composed screens cannot show.
            parts += frame.width < images[i].width || frame.height < images[i].height;
        }
        EXPECT_EQ(parts, whole ? 0u : 2u); // the third shows no change: one pixel
        Qv3GifDecoderClose(decoder);
        Qv3GifCanvasFree(canvas);
        Qv3GifEncoderClose(encoder);
    }
}

TEST(EncoderRgba, RefusesBadFramesAndOptions) {
    Qv3GifEncoder *encoder = nullptr;
    Qv3GifEncodeOptions options = Options(0, nullptr);
    // A reduction to a single color is refused, while 0 colors asks for the defaults.
    options.reduction = {1, 0, 0};
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &options, &encoder), Qv3GifFailureBadCall);
    options.reduction = {0, 0, 0};
    options.wholeFrames = 2;
    EXPECT_EQ(Qv3GifEncoderToMemory(0, 0, &options, &encoder), Qv3GifFailureBadCall);
    // Options of the size before the reduction are taken.
    options.size = offsetof(Qv3GifEncodeOptions, reduction);
    ASSERT_EQ(Qv3GifEncoderToMemory(8, 8, &options, &encoder), Qv3GifFailureNone);
    const Bytes pixels(8 * 8 * 4, 0x80);
    const Qv3GifRgbaFrame good = {8, 8, 4, 0, 0, 0, 0, 0};
    // The screen is 8 x 8 and an RGBA row takes 32 bytes. In order, the cases are 2 channels, no
    // width, a stride one byte short, a frame that reaches column 9, a disposal past 7, and an
    // interlace flag that is neither 0 nor 1.
    const struct {
        Qv3GifRgbaFrame frame;
        uint32_t stride;
    } bad[] = {
        {{8, 8, 2, 0, 0, 0, 0, 0}, 32}, {{0, 8, 4, 0, 0, 0, 0, 0}, 32},
        {{8, 8, 4, 0, 0, 0, 0, 0}, 31}, {{8, 8, 4, 1, 0, 0, 0, 0}, 32},
        {{8, 8, 4, 0, 0, 0, 8, 0}, 32}, {{8, 8, 4, 0, 0, 0, 0, 2}, 32},
    };
    for (const auto &b : bad)
        EXPECT_EQ(Qv3GifEncoderAddRgba(encoder, pixels.data(), b.stride, &b.frame),
                  Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifEncoderAddRgba(encoder, nullptr, 32, &good), Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifEncoderAddRgba(encoder, pixels.data(), 32, nullptr), Qv3GifFailureBadCall);
    // The good frame is accepted on the same handle after the refusals, and the finish succeeds.
    EXPECT_EQ(Qv3GifEncoderAddRgba(encoder, pixels.data(), 32, &good), Qv3GifFailureNone);
    EXPECT_EQ(Qv3GifEncoderFinish(encoder, nullptr, nullptr), Qv3GifFailureNone);
    Qv3GifEncoderClose(encoder);
}

TEST(EncoderRgba, EightThreadsAsOne) {
    const std::vector<Image> images = Images();
    Qv3GifEncodeOptions options = Options(0, nullptr);
    const Bytes alone = EncodeRgba(images, options, 10, 0, 0);
    // The vector has its full size before the threads start and thread t writes element t alone,
    // so they need no lock. The images and options are shared but only read.
    std::vector<Bytes> together(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { together[t] = EncodeRgba(images, options, 10, 0, 0); });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(together[t] == alone) << t;
}

} // namespace

namespace {

// A frame of `width` x `height` whose pixels take the entries below `used`
// in a pattern of runs and repeats, of a palette of `colors` >= used.
Frame Patterned(uint16_t width, uint16_t height, uint32_t used, uint32_t colors, uint32_t seed) {
    // The same arguments give the same frame, and the palette depends on the seed and the entry's
    // number alone. Two frames of one seed therefore share the first entries of their palettes,
    // which the test of shared tables relies on. At least `used` pixels are needed for every entry
    // below it to appear.
    Frame frame;
    frame.width = width;
    frame.height = height;
    for (uint32_t i = 0; i < colors; ++i)
        frame.palette.push_back(
            {uint8_t(i * 37 + seed), uint8_t(i * 11 + 3 * seed), uint8_t(255 - i)});
    uint32_t state = seed * 2654435761u + 1;
    // The first `used` pixels take each entry once, so the number of distinct indices is exact and
    // not left to chance. The others come from bits 16 and up of the generator, because the lowest
    // bits of such a generator repeat after short periods.
    for (size_t i = 0; i < size_t{width} * height; ++i) {
        state = state * 1103515245u + 12345u;
        frame.pixels.push_back(i < used ? uint8_t(i) : uint8_t((state >> 16) % used));
    }
    return frame;
}

// A frame as stored in the file, with copies of its indices and palette that outlive the decoder.
// The pointers inside `frame` are cleared by RawFrames, so just its plain values may be read.
struct RawFrame {
    Qv3GifFrame frame;
    Bytes indices;
    Bytes palette;
    bool global; // its palette is the file's global table
};

// The screen and every frame of a file, raw.
std::vector<RawFrame> RawFrames(const Bytes &file, Qv3GifScreen &screen) {
    std::vector<RawFrame> frames;
    Qv3GifDecoder *decoder = nullptr;
    EXPECT_EQ(Qv3GifDecoderOpenMemory(file.data(), file.size(), nullptr, &decoder), 0);
    EXPECT_EQ(Qv3GifDecoderScreen(decoder, &screen), 0);
    for (;;) {
        RawFrame raw = {};
        if (Qv3GifDecoderNextFrame(decoder, &raw.frame) != 0) break;
        raw.indices.assign(raw.frame.indices,
                           raw.frame.indices + size_t{raw.frame.width} * raw.frame.height);
        raw.palette.assign(raw.frame.palette, raw.frame.palette + 3 * size_t{raw.frame.colors});
        // The table is recognized by its contents, so a table of the frame's own with the same
        // entries would count as global too. The counts are compared first, which keeps memcmp
        // within both tables.
        raw.global = screen.globalPalette != nullptr && raw.frame.colors == screen.globalColors &&
                     std::memcmp(raw.frame.palette, screen.globalPalette,
                                 3 * size_t{screen.globalColors}) == 0;
        frames.push_back(raw);
    }
    // The copies are the caller's; the handle's memory goes.
    for (RawFrame &raw : frames) raw.frame.indices = raw.frame.palette = nullptr;
    // The global table's pointer would dangle after the close, so callers get the screen with its
    // number of colors but without the table.
    screen.globalPalette = nullptr;
    Qv3GifDecoderClose(decoder);
    return frames;
}

// Encodes with the small tables flag set, so a table's size follows the indices in use and frames
// may share the global table.
Bytes EncodeSmall(const std::vector<Frame> &frames) {
    Qv3GifEncodeOptions options = Options(0, nullptr);
    options.flags = Qv3GifEncodeSmallTables;
    const Encoded made = Encode(frames, &options);
    EXPECT_EQ(made.result, Qv3GifFailureNone);
    return made.bytes;
}

} // namespace

// Each table holds the fewest entries (a power of two, at least 2) that
// the frame's indices need, whatever its palette holds, and its codes
// start as narrow as that table allows: the file reads back as given, as
// one image (its global table) and as a frame of an animation whose other
// frames' 256 colors leave it a table of its own.
TEST(EncoderTables, EachTableAsSmallAsItsIndicesNeed) {
    // The expected table is the power of two at or above the entries used, and never below 2: 5
    // needs 8, and 33 of 40 needs 64. The case of 1 used out of 16 shows that unused palette
    // entries do not count.
    const struct {
        uint32_t used, colors, table;
    } cases[] = {{1, 1, 2},     {1, 16, 2},      {2, 2, 2},      {3, 3, 4},    {4, 256, 4},
                 {5, 5, 8},     {9, 16, 16},     {17, 17, 32},   {33, 40, 64}, {64, 64, 64},
                 {65, 65, 128}, {129, 200, 256}, {256, 256, 256}};
    // Uses its 256 entries in 16 * 16 pixels, one for each, so its colors fill a whole table and
    // leave no room for others.
    Frame others = Patterned(16, 16, 256, 256, 0);
    for (uint32_t i = 0; i < 256; ++i) others.palette[i] = {uint8_t(i), 0, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE("entries used " + std::to_string(c.used));
        const Frame alone = Patterned(61, 23, c.used, c.colors, c.used);
        for (const std::vector<Frame> &frames :
             {std::vector<Frame>{alone}, std::vector<Frame>{others, alone, others}}) {
            SCOPED_TRACE(frames.size() == 1 ? "one image" : "an animation");
            Qv3GifScreen screen = {};
            const std::vector<RawFrame> raw = RawFrames(EncodeSmall(frames), screen);
            ASSERT_EQ(raw.size(), frames.size());
            // In the animation the tested frame stands in the middle, between two frames that fill
            // a table of their own.
            const RawFrame &got = raw[frames.size() == 1 ? 0 : 1];
            EXPECT_EQ(got.frame.colors, c.table);
            EXPECT_EQ(got.global, frames.size() == 1);
            // The indices come back unchanged, so shrinking the table must not renumber the
            // entries. Only the used entries are compared with the palette, as the rest of the
            // table is filler.
            EXPECT_TRUE(got.indices == alone.pixels);
            for (uint32_t i = 0; i < c.used; ++i)
                EXPECT_EQ(0, std::memcmp(&got.palette[3 * i], alone.palette[i].data(), 3)) << i;
        }
    }
}

// Frames whose colors fit one table share the global table and write none
// of their own; one of colors beyond it has its own; a frame whose own
// table is smaller keeps it where that writes fewer bytes.
TEST(EncoderTables, FramesShareOneGlobalTableWhereItIsSmaller) {
    Frame first = Patterned(40, 30, 40, 40, 9);
    // The palette is reversed and the indices turned to match, so the frame shows the same colors
    // under other numbers: index 0 becomes 19, whose color has moved there too. To share the
    // table, the encoder has to match colors and renumber the pixels.
    Frame subset = Patterned(40, 30, 20, 20, 9); // the first 20 of first's colors
    std::reverse(subset.palette.begin(), subset.palette.end());
    for (uint8_t &p : subset.pixels) p = uint8_t(19 - p);
    // Colors too many to join the first's in one table.
    Frame stranger = Patterned(30, 30, 250, 250, 77);
    // These 250 colors and the first frame's 40 come to 290, more than the 256 that one table can
    // hold.
    for (uint32_t i = 0; i < 250; ++i) stranger.palette[i] = {uint8_t(i), 1, 2};
    // Two colors of the first's over a large frame: one bit a pixel alone.
    Frame two = Patterned(200, 100, 2, 2, 9);
    Qv3GifScreen screen = {};
    const std::vector<RawFrame> raw =
        RawFrames(EncodeSmall({first, subset, stranger, two}), screen);
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(screen.globalColors, 64u);
    EXPECT_TRUE(raw[0].global && raw[1].global);
    EXPECT_FALSE(raw[2].global);
    EXPECT_EQ(raw[2].frame.colors, 256u);
    EXPECT_FALSE(raw[3].global);
    EXPECT_EQ(raw[3].frame.colors, 2u);
    const std::vector<Frame> given = {first, subset, stranger, two};
    // Colors are compared here and not indices, because frames that share the global table may
    // have been renumbered.
    for (size_t f = 0; f < raw.size(); ++f)
        for (size_t i = 0; i < raw[f].indices.size(); ++i) {
            const uint8_t *shown = &raw[f].palette[3 * size_t{raw[f].indices[i]}];
            ASSERT_EQ(0, std::memcmp(shown, given[f].palette[given[f].pixels[i]].data(), 3))
                << "frame " << f << " pixel " << i;
        }
}

// Extension blocks go as they are before the next frame, or after the last;
// what is not one whole extension, or is a graphic control, is refused and
// changes nothing. The decoder lists them, each with the frame it precedes.
TEST(EncoderHandle, ExtensionBlocksWhereTheyWereAdded) {
    // A whole extension is the introducer 21, a label, sub-blocks that each begin with their
    // length, and a zero byte to end them. Here the single sub-block is 2 bytes long.
    const Bytes comment = {0x21, 0xFE, 2, 'h', 'i', 0};
    const Bytes application = {0x21, 0xFF, 11,  'A', 'B', 'C', 'D', 'E', 'F',
                               'G',  'H',  '1', '.', '0', 1,   5,   0};
    Qv3GifEncoder *encoder = nullptr;
    ASSERT_EQ(Qv3GifEncoderToMemory(0, 0, nullptr, &encoder), Qv3GifFailureNone);
    const Bytes refused[] = {
        {0x21, 0xFE, 2, 'h', 'i'},      // no terminator
        {0x21, 0xFE, 3, 'h', 'i', 0},   // a sub-block past the end
        {0x21, 0xFE, 0, 0},             // bytes after the terminator
        {0x21, 0xF9, 4, 0, 0, 0, 0, 0}, // a graphic control
        {0x2C, 0xFE, 0},                // not an extension
    };
    for (const Bytes &bytes : refused)
        EXPECT_EQ(Qv3GifEncoderAddBlock(encoder, bytes.data(), bytes.size()), Qv3GifFailureBadCall);
    // These blocks are accepted after the refusals. The exact count of 4 further down also shows
    // that nothing of the refused ones was written.
    EXPECT_EQ(Qv3GifEncoderAddBlock(encoder, comment.data(), comment.size()), 0);
    const Frame a = Small(2), b = Small(16);
    const Qv3GifFrame first = ForEncoder(a), second = ForEncoder(b);
    ASSERT_EQ(Qv3GifEncoderAddFrame(encoder, &first), 0);
    EXPECT_EQ(Qv3GifEncoderAddBlock(encoder, application.data(), application.size()), 0);
    ASSERT_EQ(Qv3GifEncoderAddFrame(encoder, &second), 0);
    EXPECT_EQ(Qv3GifEncoderAddBlock(encoder, comment.data(), comment.size()), 0);
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    ASSERT_EQ(Qv3GifEncoderFinish(encoder, &bytes, &length), 0);
    Qv3GifDecoder *decoder = nullptr;
    ASSERT_EQ(Qv3GifDecoderOpenMemory(bytes, length, nullptr, &decoder), 0);
    uint32_t count = 0;
    ASSERT_EQ(Qv3GifDecoderExtensionCount(decoder, &count), 0);
    // The encoder's looping extension first, then those added.
    ASSERT_EQ(count, 4u);
    // The frame number is that of the frame the block comes before. A block after the last of the
    // two frames therefore gets 2, which is no frame's index. The first entry has no bytes to
    // compare, as the encoder writes that extension itself even when given no options.
    const struct {
        const Bytes *block;
        uint32_t frame;
    } expected[] = {{nullptr, 0}, {&comment, 0}, {&application, 1}, {&comment, 2}};
    for (uint32_t i = 0; i < count; ++i) {
        Qv3GifExtension extension = {};
        ASSERT_EQ(Qv3GifDecoderExtension(decoder, i, &extension), 0);
        EXPECT_EQ(extension.frame, expected[i].frame) << i;
        EXPECT_EQ(extension.kind, i == 0   ? Qv3GifExtensionLooping
                                  : i == 2 ? Qv3GifExtensionApplication
                                           : Qv3GifExtensionComment)
            << i;
        if (expected[i].block != nullptr) {
            // The listed bytes are the whole block, introducer and terminator included, so a
            // listed extension could be passed on to an encoder as it is.
            EXPECT_TRUE(Bytes(extension.bytes, extension.bytes + extension.length) ==
                        *expected[i].block)
                << i;
        }
    }
    Qv3GifExtension none = {};
    // The index equal to the count is the first past the end and has to be refused.
    EXPECT_EQ(Qv3GifDecoderExtension(decoder, count, &none), Qv3GifFailureBadCall);
    // The decoder was opened on the encoder's bytes, so it is closed first.
    Qv3GifDecoderClose(decoder);
    Qv3GifEncoderClose(encoder);
}
