// The decoder handle: from memory and from a path alike, the indices and
// palettes of the load export on the corpus, frames as shown as the
// canvas and `qv3gif frames --coalesce` show them, damaged and random
// bytes without a crash, and handles on many threads at once as on one.
#include "qv3gif.h"
#include "qv3gif_decode.h"
#include "run_tool.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <thread>

namespace {

// Frames of more pixels (a few corpus files declare frames of gigabytes
// over a few bytes of data) fail as too large.
const Qv3GifDecodeOptions kLimited = {sizeof kLimited, 0, 1u << 24, nullptr, nullptr};

// What a handle gave of a file: every frame's fields, indices and palette,
// then how the run ended.
struct Decoded {
    // -1 marks a step that was not reached. When opening fails, the end keeps this value, which
    // tells a refused open from a run that failed later.
    int32_t opened = -1;
    Qv3GifScreen screen = {};
    std::vector<std::string> comments;
    struct Frame {
        uint16_t left, top, width, height;
        int32_t transparent;
        uint16_t delay;
        uint8_t disposal, interlaced;
        uint32_t damage;
        Bytes indices, palette;
        bool operator==(const Frame &) const = default;
    };
    std::vector<Frame> frames;
    int32_t end = -1;
    Qv3GifFailureDetail failure = {};
    // Compares chosen fields by hand: the screen's size, loop count and colour count, and the
    // failure's reason and frame. The screen's gif89a flag is not among them, so a difference
    // there goes unnoticed by the tests that compare whole results.
    bool operator==(const Decoded &other) const {
        return opened == other.opened && screen.width == other.screen.width &&
               screen.height == other.screen.height && screen.loopCount == other.screen.loopCount &&
               screen.globalColors == other.screen.globalColors && comments == other.comments &&
               frames == other.frames && end == other.end &&
               failure.reason == other.failure.reason && failure.frame == other.failure.frame;
    }
};

// Drains an opened handle into a value that owns its data, then closes the handle; the caller must
// not use it again. With `into`, frames go through a buffer this function owns instead of one the
// decoder provides.
Decoded Run(int32_t opened, Qv3GifDecoder *decoder, bool into = false) {
    Decoded got;
    got.opened = opened;
    // A failed open leaves no handle to read or close.
    if (opened != Qv3GifFailureNone) return got;
    EXPECT_EQ(Qv3GifDecoderScreen(decoder, &got.screen), 0);
    uint32_t comments = 0;
    EXPECT_EQ(Qv3GifDecoderCommentCount(decoder, &comments), 0);
    for (uint32_t i = 0; i < comments; ++i) {
        const uint8_t *bytes = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(Qv3GifDecoderComment(decoder, i, &bytes, &length), 0);
        // Built from pointer and length, so a comment holding a zero byte is kept whole.
        got.comments.emplace_back(reinterpret_cast<const char *>(bytes), length);
    }
    Bytes buffer;
    for (;;) {
        Qv3GifFrame frame = {};
        int32_t result;
        if (into) {
            // Too small first: refused, and the same frame comes next.
            result = Qv3GifDecoderNextFrameInto(decoder, &frame, buffer.data(), buffer.size());
            if (result == Qv3GifFailureBadCall) {
                // The buffer starts empty and grows through 64, 192 and 448 bytes until the frame
                // fits. A refusal must leave the frame in place, or frames would be missing when
                // this run is compared with the plain one. A bad call with another cause would
                // repeat without end.
                buffer.resize(buffer.size() * 2 + 64);
                continue;
            }
        } else {
            result = Qv3GifDecoderNextFrame(decoder, &frame);
        }
        if (result != 0) {
            got.end = result;
            break;
        }
        // Widened before multiplying, so the product is formed as size_t.
        const size_t pixels = size_t{frame.width} * frame.height;
        // Copies the indices and the palette, three bytes to a colour, because the pointers belong
        // to the current frame while the result outlives the closed handle.
        got.frames.push_back({frame.left, frame.top, frame.width, frame.height, frame.transparent,
                              frame.delay, frame.disposal, frame.interlaced, frame.damage,
                              Bytes(frame.indices, frame.indices + pixels),
                              Bytes(frame.palette, frame.palette + 3 * frame.colors)});
    }
    // The failure is kept in the handle, so it has to be read before the close.
    Qv3GifDecoderFailure(decoder, &got.failure);
    Qv3GifDecoderClose(decoder);
    return got;
}

Decoded FromPath(const std::string &path, const Qv3GifDecodeOptions *options = &kLimited,
                 bool into = false) {
    Qv3GifDecoder *decoder = nullptr;
    const int32_t opened = Qv3GifDecoderOpenFile(path.c_str(), options, &decoder);
    return Run(opened, decoder, into);
}

// The bytes in a block of their own size, so that a read past them is seen.
Decoded FromMemory(const Bytes &bytes, const Qv3GifDecodeOptions *options = &kLimited) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    // An empty vector may give a null pointer, which memcpy must not receive even for a length of
    // zero.
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    Qv3GifDecoder *decoder = nullptr;
    const int32_t opened = Qv3GifDecoderOpenMemory(exact.get(), bytes.size(), options, &decoder);
    return Run(opened, decoder);
}

// Frame `index` as the load export gives it: indices top row first and
// RGB palette; false when it gives none.
bool LoadExportFrame(const std::string &path, int32_t index, Bytes &indices, Bytes &palette) {
    HGLOBAL dib = _QV3GifFileLoad(path.c_str(), index, 1, 0, 0, 0);
    if (dib == nullptr) return false;
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    // A used count of zero stands for the full palette of the bit depth, so 4 bits mean 16
    // entries.
    const uint32_t colors = header.biClrUsed ? header.biClrUsed : 1u << header.biBitCount;
    palette.clear();
    // DIB palette entries are stored blue, green, red and a spare byte. Reading offsets 2, 1, 0
    // turns them into RGB and drops the spare.
    for (uint32_t i = 0; i < colors; ++i)
        for (int c : {2, 1, 0}) palette.push_back(bytes[sizeof header + 4 * i + c]);
    const uint8_t *bits = bytes + sizeof header + 4 * colors;
    const size_t width = header.biWidth, height = header.biHeight;
    // Rows are padded to four bytes: 10 pixels of 4 bits are 40 bits, (40 + 31) / 32 is 2, and the
    // row takes 8 bytes.
    const size_t stride = (width * header.biBitCount + 31) / 32 * 4;
    indices.assign(width * height, 0);
    for (size_t y = 0; y < height; ++y) {
        // The DIB stores its bottom row first, so output row 0 is read from the last stored row.
        const uint8_t *row = bits + (height - 1 - y) * stride;
        for (size_t x = 0; x < width; ++x) {
            const size_t bit = x * header.biBitCount;
            // Takes one pixel out of its byte, highest bits first. At 4 bits, x = 3 starts at bit
            // 12: byte 1, shift 8 - 4 - 4 = 0, mask 15, which is the low half. This holds for
            // depths of 1, 4 and 8, where no pixel crosses a byte.
            indices[y * width + x] =
                static_cast<uint8_t>((row[bit / 8] >> (8 - header.biBitCount - bit % 8)) &
                                     ((1u << header.biBitCount) - 1));
        }
    }
    GlobalUnlock(dib);
    GlobalFree(dib);
    return true;
}

// Decodes each corpus file three ways, from its path, from memory and into a caller's buffer, and
// needs equal results. The frames are then checked against the load export, a separate route to
// the same pixels.
TEST(DecoderHandle, CorpusFromPathAndMemoryAgreeWithTheLoadExport) {
    QV3_SKIP_WITHOUT_CORPUS();
    size_t files = 0, frames = 0;
    for (const std::string &path : CorpusGifs()) {
        SCOPED_TRACE(path);
        const Decoded fromPath = FromPath(path);
        // Compared before the check of the open, so files that are refused must be refused alike
        // from both sources.
        EXPECT_EQ(FromMemory(ReadBytes(path)), fromPath);
        EXPECT_EQ(FromPath(path, &kLimited, true), fromPath); // into the caller's buffer
        if (fromPath.opened != 0) continue;
        ++files;
        for (size_t i = 0; i < fromPath.frames.size(); ++i) {
            Bytes indices, palette;
            // Frames the export doesn't give are passed over; the count of compared frames below
            // keeps the test from passing on skips alone.
            if (!LoadExportFrame(path, static_cast<int32_t>(i), indices, palette)) continue;
            EXPECT_EQ(fromPath.frames[i].indices, indices) << "frame " << i;
            EXPECT_EQ(fromPath.frames[i].palette, palette) << "frame " << i;
            ++frames;
        }
    }
    // Floors against a corpus that is nearly empty or mostly refused, where the loop would compare
    // next to nothing.
    EXPECT_GT(files, 100u);
    EXPECT_GT(frames, 1000u);
}

// The bytes' FNV-1a hash.
uint64_t Hash(const uint8_t *bytes, size_t length) {
    uint64_t hash = 14695981039346656037ull;
    // The xor comes before the multiplication, which is what makes this the 1a variant. The
    // product wraps modulo 2 to the 64th, as unsigned arithmetic defines.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Frames as shown: the hash of each screen after a frame, then how the run
// ended. `into`: every other frame into the caller's buffer.
struct Shown {
    // Default comparison covers all the fields, so two runs are equal when they agree on the open,
    // the size, the hashes in order and the way they ended.
    int32_t opened = -1;
    uint32_t width = 0, height = 0;
    std::vector<uint64_t> screens;
    int32_t end = -1;
    bool operator==(const Shown &) const = default;
};

// Plays a file to its end as full RGBA screens and keeps a hash of each, so long animations can be
// compared without holding their pixels.
Shown Composed(const Bytes &bytes, const Qv3GifDecodeOptions *options, bool into) {
    Shown got;
    Qv3GifDecoder *decoder = nullptr;
    got.opened = Qv3GifDecoderOpenMemory(bytes.data(), bytes.size(), options, &decoder);
    if (got.opened != 0) return got;
    EXPECT_EQ(Qv3GifDecoderShownSize(decoder, &got.width, &got.height), 0);
    // Four bytes to a pixel, rows without padding. This is the size both kinds of call are hashed
    // over.
    const size_t size = size_t{got.width} * got.height * 4;
    Bytes screen;
    for (;;) {
        Qv3GifFrame frame = {};
        // Reset for each frame: it stays null when the caller's buffer was used, and the hash
        // below picks its source by that.
        const uint8_t *rgba = nullptr;
        // The caller's buffer from the second frame on, once the first fit.
        if (into && got.screens.size() == 1) screen.resize(size);
        // With `into`, an odd number of screens so far selects the caller's buffer, so frames 1,
        // 3, 5 counted from 0 go there and the rest stay in the decoder's. Both kinds of call must
        // therefore carry on from the same picture.
        const int32_t result =
            into && got.screens.size() % 2 == 1
                ? Qv3GifDecoderNextComposedInto(decoder, &frame, screen.data(), screen.size())
                : Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
        if (result != 0) {
            got.end = result;
            break;
        }
        got.screens.push_back(Hash(rgba != nullptr ? rgba : screen.data(), size));
    }
    Qv3GifDecoderClose(decoder);
    return got;
}

// The same from raw frames drawn on a canvas of the screen's size.
Shown RawOnCanvas(const Bytes &bytes, const Qv3GifDecodeOptions *options) {
    // An independent way to the result of Composed: the decoder gives bare frames and the canvas
    // places them. The callers pass over screens beyond the pixel limit before they get here,
    // since the canvas is made at full size up front.
    Shown got;
    Qv3GifDecoder *decoder = nullptr;
    got.opened = Qv3GifDecoderOpenMemory(bytes.data(), bytes.size(), options, &decoder);
    if (got.opened != 0) return got;
    EXPECT_EQ(Qv3GifDecoderShownSize(decoder, &got.width, &got.height), 0);
    Qv3GifCanvas *canvas = nullptr;
    EXPECT_EQ(Qv3GifCanvasNew(got.width, got.height, &canvas), 0);
    for (;;) {
        Qv3GifFrame frame = {};
        const int32_t result = Qv3GifDecoderNextFrame(decoder, &frame);
        if (result != 0) {
            got.end = result;
            break;
        }
        const uint8_t *rgba = nullptr;
        // Draws before the next frame is asked for, while the frame's pointers still belong to
        // this one. The hash is likewise taken from the canvas before the next draw changes it.
        EXPECT_EQ(Qv3GifCanvasDraw(canvas, &frame, &rgba), 0);
        got.screens.push_back(Hash(rgba, size_t{got.width} * got.height * 4));
    }
    Qv3GifCanvasFree(canvas);
    Qv3GifDecoderClose(decoder);
    return got;
}

// Screens of at most a megapixel: larger ones are refused as too large.
const Qv3GifDecodeOptions kSalvage = {sizeof kSalvage, 1, 1u << 20, nullptr, nullptr};

// Frames as shown taken `batch` at a time by Qv3GifDecoderNextComposedMany
// (0: one at a time by Qv3GifDecoderNextComposedInto): the screens, each
// frame's fields, how the run ended, and the count the open gave.
struct ShownInBatches {
    // Everything in here takes part in the comparison, so a batched run must match the single one
    // in pictures, frame fields, ending and count.
    Shown shown;
    std::vector<std::array<uint32_t, 7>> fields;
    uint32_t counted = 0;
    bool operator==(const ShownInBatches &) const = default;
};

// Uses the same loop for single and batched calls, so that their results can be compared directly.
// The options must be given and carry a pixel limit above zero, because the limit is read here as
// well as in the decoder.
ShownInBatches ComposedInBatches(const Bytes &bytes, const Qv3GifDecodeOptions *options,
                                 uint32_t batch) {
    ShownInBatches got;
    Qv3GifDecoder *decoder = nullptr;
    got.shown.opened = Qv3GifDecoderOpenMemory(bytes.data(), bytes.size(), options, &decoder);
    if (got.shown.opened != 0) return got;
    EXPECT_EQ(Qv3GifDecoderFrameCount(decoder, &got.counted), 0);
    EXPECT_EQ(Qv3GifDecoderShownSize(decoder, &got.shown.width, &got.shown.height), 0);
    const size_t each = size_t{got.shown.width} * got.shown.height * 4;
    if (each / 4 > options->maxPixels) { // refused as too large before any room is given
        uint32_t given = 0;
        // Asking for no frames still reports the refusal, so the ending can be recorded without
        // allocating screens of that size.
        got.shown.end = Qv3GifDecoderNextComposedMany(decoder, nullptr, 0, nullptr, 0, &given);
        Qv3GifDecoderClose(decoder);
        return got;
    }
    // A batch of 0 means single calls, which still need room for one screen and one frame.
    const uint32_t wanted = std::max(batch, 1u);
    Bytes screens(each * wanted);
    std::vector<Qv3GifFrame> frames(wanted);
    for (;;) {
        uint32_t given = 0;
        int32_t result;
        if (batch == 0) {
            result = Qv3GifDecoderNextComposedInto(decoder, frames.data(), screens.data(), each);
            // The single call gives no count, so one is derived from its result.
            given = result == 0 ? 1 : 0;
        } else {
            result = Qv3GifDecoderNextComposedMany(decoder, frames.data(), batch, screens.data(),
                                                   screens.size(), &given);
            // Zero means the batch was filled; fewer frames come together with the reason for
            // stopping. Five frames in batches of three arrive as 3 with 0, then 2 with the end.
            // Six arrive as 3, 3, then none with the end.
            EXPECT_TRUE(result == 0 ? given == batch : given < batch);
        }
        // Runs before the result is looked at, because the last call may hand over frames and the
        // ending at once. Leaving the loop first would lose them.
        for (uint32_t i = 0; i < given; ++i) {
            const Qv3GifFrame &frame = frames[i];
            got.shown.screens.push_back(Hash(screens.data() + i * each, each));
            // Delay and disposal share one number: a delay of 7 with disposal 2 becomes 7 + 2 *
            // 65536 = 131079. A transparent index of -1 turns into the largest 32-bit value and
            // stays distinct from real indices.
            got.fields.push_back({frame.left, frame.top, frame.width, frame.height,
                                  static_cast<uint32_t>(frame.transparent),
                                  frame.delay + (uint32_t{frame.disposal} << 16), frame.damage});
        }
        if (result != 0) {
            got.shown.end = result;
            break;
        }
    }
    Qv3GifDecoderClose(decoder);
    return got;
}

// The single calls serve as the reference, and batches of 1, of 3 and of the whole file must
// reproduce it, both for the full file and for one that lost its last third.
TEST(DecoderHandle, ManyFramesInOneCallAreTheFramesOneByOne) {
    QV3_SKIP_WITHOUT_CORPUS();
    size_t files = 0, salvagedPastTheCount = 0;
    for (const std::string &path : CorpusGifs()) {
        SCOPED_TRACE(path);
        const Bytes whole = ReadBytes(path);
        // Whole, and cut short (its last frame salvaged where it is cut).
        for (const Bytes &bytes : {whole, Bytes(whole.begin(), whole.end() - whole.size() / 3)}) {
            const ShownInBatches one = ComposedInBatches(bytes, &kSalvage, 0);
            if (one.shown.opened != 0) continue;
            // The whole file in one call where its screens fit in 64 MB.
            const uint64_t bytesShown = uint64_t{one.shown.width} * one.shown.height * 4;
            // One more than the count leaves room for a salvaged frame beyond it and lets the call
            // reach the ending itself. A 100x100 screen takes 40,000 bytes, so up to 1,677 of them
            // fit; beyond that the batch falls back to 2.
            const uint32_t whole =
                bytesShown * (one.counted + 1) <= (64u << 20) ? one.counted + 1 : 2;
            for (uint32_t batch : {1u, 3u, whole})
                EXPECT_TRUE(ComposedInBatches(bytes, &kSalvage, batch) == one) << batch;
            const size_t shown = one.shown.screens.size();
            // A proper ending means the count taken at the open was exact. After a failure fewer
            // screens may come, or one more, when the frame at the cut was not counted but could
            // be salvaged.
            if (one.shown.end == Qv3GifEndOfFrames) {
                EXPECT_EQ(shown, one.counted);
            }
            EXPECT_LE(shown, one.counted + 1);
            // Adds one when the comparison holds. The floor below proves that the case of a frame
            // past the count did come up.
            salvagedPastTheCount += shown == one.counted + 1;
            ++files;
        }
    }
    // Whole and shortened versions count separately, so a path can add two.
    EXPECT_GT(files, 300u);
    EXPECT_GT(salvagedPastTheCount, 5u);
}

// Checks that refused calls change nothing: after several of them the next good call must still
// give the first frame.
TEST(DecoderHandle, ManyFramesRefuseTooLittleRoom) {
    const std::string sample = std::string(QV3_SOURCE_DIR) + "/samples/rings.gif";
    Qv3GifDecoder *decoder = nullptr;
    ASSERT_EQ(Qv3GifDecoderOpenFile(sample.c_str(), nullptr, &decoder), 0);
    // Starts at 7 so that the zero expected after the refusal must have been written by the call.
    uint32_t width = 0, height = 0, counted = 0, given = 7;
    ASSERT_EQ(Qv3GifDecoderShownSize(decoder, &width, &height), 0);
    ASSERT_EQ(Qv3GifDecoderFrameCount(decoder, &counted), 0);
    ASSERT_GE(counted, 2u);
    const size_t each = size_t{width} * height * 4;
    // One byte short of two screens. The batch is refused as a whole, although one screen would
    // fit.
    Bytes screens(2 * each - 1);
    EXPECT_EQ(
        Qv3GifDecoderNextComposedMany(decoder, nullptr, 2, screens.data(), screens.size(), &given),
        Qv3GifFailureBadCall);
    EXPECT_EQ(given, 0u);
    EXPECT_EQ(Qv3GifDecoderNextComposedMany(decoder, nullptr, 1, nullptr, each, &given),
              Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifDecoderNextComposedMany(decoder, nullptr, 1, screens.data(), each, nullptr),
              Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifDecoderFrameCount(decoder, nullptr), Qv3GifFailureBadCall);
    // Refused calls left the run at the first frame; no frames wanted, none given.
    EXPECT_EQ(Qv3GifDecoderNextComposedMany(decoder, nullptr, 0, nullptr, 0, &given), 0);
    EXPECT_EQ(given, 0u);
    Bytes first(each);
    Qv3GifFrame frame = {};
    EXPECT_EQ(Qv3GifDecoderNextComposedMany(decoder, &frame, 1, first.data(), each, &given), 0);
    EXPECT_EQ(given, 1u);
    // Frames as shown come without raw data, so the pointers are null and the fields are what
    // remains to be used.
    EXPECT_EQ(frame.indices, nullptr);
    EXPECT_EQ(frame.palette, nullptr);
    Qv3GifDecoderClose(decoder);
    // A new handle starts over at the first frame. Equal pixels show that the refused calls before
    // had not moved the old one on.
    ASSERT_EQ(Qv3GifDecoderOpenFile(sample.c_str(), nullptr, &decoder), 0);
    Bytes again(each);
    EXPECT_EQ(Qv3GifDecoderNextComposedInto(decoder, &frame, again.data(), each), 0);
    EXPECT_EQ(again, first);
    // After a raw frame none are shown.
    EXPECT_EQ(Qv3GifDecoderNextFrame(decoder, &frame), 0);
    EXPECT_EQ(Qv3GifDecoderNextComposedMany(decoder, nullptr, 1, first.data(), each, &given),
              Qv3GifFailureBadCall);
    Qv3GifDecoderClose(decoder);
    // A screen beyond the pixel limit, before any room is given.
    const Qv3GifDecodeOptions tiny = {sizeof tiny, 0, 4, nullptr, nullptr};
    // The open itself succeeds with a limit of 4 pixels; the limit is applied when frames are
    // asked for.
    ASSERT_EQ(Qv3GifDecoderOpenFile(sample.c_str(), &tiny, &decoder), 0);
    EXPECT_EQ(Qv3GifDecoderNextComposedMany(decoder, nullptr, 0, nullptr, 0, &given),
              Qv3GifFailureTooLarge);
    Qv3GifDecoderClose(decoder);
}

// Checks the decoder's own composing against the canvas on the corpus, with salvage on, for whole
// files and for files that lost their last 40 bytes.
TEST(DecoderHandle, ComposedFramesAreTheCanvasOverTheRawFrames) {
    QV3_SKIP_WITHOUT_CORPUS();
    size_t frames = 0, damaged = 0;
    for (const std::string &path : CorpusGifs()) {
        SCOPED_TRACE(path);
        const Bytes bytes = ReadBytes(path);
        // With salvage, damaged frames are drawn with the rows they gave.
        const Shown shown = Composed(bytes, &kSalvage, true);
        if (uint64_t{shown.width} * shown.height > kSalvage.maxPixels) {
            // A screen beyond the limit is refused before it is made.
            EXPECT_EQ(shown.end, Qv3GifFailureTooLarge);
            // Also keeps RawOnCanvas from making a canvas of the refused size.
            continue;
        }
        EXPECT_TRUE(shown == RawOnCanvas(bytes, &kSalvage));
        frames += shown.screens.size();
        // Counts files that showed something and then failed; without them the salvaged drawing
        // would go untested.
        damaged += shown.end != Qv3GifEndOfFrames && !shown.screens.empty();
        // Cut short: the frame at the cut is shown with its rows before it.
        if (bytes.size() > 200 && shown.end == Qv3GifEndOfFrames) {
            // Files of more than 200 bytes keep at least 161, so the cut falls well past the
            // start. Files that already ended in a failure are not cut again.
            const Bytes cut(bytes.begin(), bytes.end() - 40);
            EXPECT_TRUE(Composed(cut, &kSalvage, false) == RawOnCanvas(cut, &kSalvage));
        }
    }
    EXPECT_GT(frames, 1000u);
    EXPECT_GT(damaged, 0u); // damaged files were among them, drawn as far as they go
}

// A PNG file as RGBA rows.
Bytes ReadRgbaPng(const std::string &path, uint32_t &width, uint32_t &height) {
    png_image image = {};
    // libpng's simplified reader needs a zeroed structure with the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    // On failure the result is empty and the size is left untouched; the caller starts both at 0,
    // so its comparisons fail instead of passing by chance.
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Set between the two read calls: libpng then converts whatever the file holds to RGBA, and
    // the buffer size below is computed from this format.
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without gaps, the layout the decoder's screens are hashed in.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = image.width;
    height = image.height;
    return pixels;
}

// Compares the handle's screens with the PNG files the tool writes, read back as pixels.
TEST(DecoderHandle, ComposedFramesAreWhatTheToolsCoalesceWrites) {
    QV3_SKIP_WITHOUT_CORPUS();
    // Animations of a small screen, at most 40 frames: the tool writes
    // each screen as a PNG file.
    size_t files = 0, frames = 0;
    for (const std::string &path : CorpusGifs()) {
        const Bytes bytes = ReadBytes(path);
        const Shown shown = Composed(bytes, &kLimited, false);
        // Salvage is off here, so files with damage end in a failure and drop out. The limits on
        // frames and on 90,000 pixels keep the number and size of the files written small.
        if (shown.opened != 0 || shown.end != Qv3GifEndOfFrames || shown.screens.size() < 2 ||
            shown.screens.size() > 40 || uint64_t{shown.width} * shown.height > 300 * 300)
            continue;
        SCOPED_TRACE(path);
        TempFolder folder;
        const ToolRun run = RunTool("frames " + Quote(path) + " " + Quote(folder.File("f")) +
                                    " --coalesce --quiet");
        // A run the tool refuses is skipped and not counted, so the floors at the end still demand
        // enough successful ones.
        if (run.exitCode != 0) continue;
        std::vector<std::string> names = FolderEntries(folder.File("f"));
        // A folder lists its entries in no fixed order. The comparison relies on the names sorting
        // in frame order.
        std::sort(names.begin(), names.end());
        // Must stop the test on a mismatch, since the loop uses one index for both lists.
        ASSERT_EQ(names.size(), shown.screens.size());
        for (size_t i = 0; i < names.size(); ++i) {
            uint32_t width = 0, height = 0;
            const Bytes written = ReadRgbaPng(folder.File("f/" + names[i]), width, height);
            EXPECT_EQ(width, shown.width);
            EXPECT_EQ(height, shown.height);
            EXPECT_EQ(Hash(written.data(), written.size()), shown.screens[i]) << names[i];
            ++frames;
        }
        // Ends after 25 compared files; skipped ones don't count towards it.
        if (++files == 25) break;
    }
    EXPECT_GE(files, 10u);
    EXPECT_GT(frames, 50u);
}

// Goes through the single composed calls' refusals: a short buffer, a missing result pointer, a
// raw frame taken before, and a screen too large.
TEST(DecoderHandle, ComposedCallsRefuseWhatTheyCannotDo) {
    const std::string sample = std::string(QV3_SOURCE_DIR) + "/samples/rings.gif";
    Qv3GifDecoder *decoder = nullptr;
    ASSERT_EQ(Qv3GifDecoderOpenFile(sample.c_str(), nullptr, &decoder), 0);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(Qv3GifDecoderShownSize(decoder, &width, &height), 0);
    Qv3GifFrame frame = {};
    // One byte less than a screen needs, the closest size that must be refused.
    Bytes small(size_t{width} * height * 4 - 1);
    EXPECT_EQ(Qv3GifDecoderNextComposedInto(decoder, &frame, small.data(), small.size()),
              Qv3GifFailureBadCall);
    EXPECT_EQ(Qv3GifDecoderNextComposed(decoder, &frame, nullptr), Qv3GifFailureBadCall);
    // A raw frame, then no frames as shown: the canvas would lack it.
    EXPECT_EQ(Qv3GifDecoderNextFrame(decoder, &frame), 0);
    // A marker that is not null, so the null expected afterwards shows that the refused call
    // cleared the pointer. It is not to be read through.
    const uint8_t *rgba = reinterpret_cast<const uint8_t *>(1);
    EXPECT_EQ(Qv3GifDecoderNextComposed(decoder, &frame, &rgba), Qv3GifFailureBadCall);
    EXPECT_EQ(rgba, nullptr);
    EXPECT_EQ(Qv3GifDecoderFailure(decoder, nullptr), Qv3GifFailureBadCall);
    Qv3GifDecoderClose(decoder);
    // A screen beyond the pixel limit.
    const Qv3GifDecodeOptions tiny = {sizeof tiny, 0, 4, nullptr, nullptr};
    ASSERT_EQ(Qv3GifDecoderOpenFile(sample.c_str(), &tiny, &decoder), 0);
    EXPECT_EQ(Qv3GifDecoderNextComposed(decoder, &frame, &rgba), Qv3GifFailureTooLarge);
    Qv3GifDecoderClose(decoder);
}

TEST(DecoderHandle, ScreenLoopCommentsAndFrameFields) {
    // Two frames of 2x2, the second placed at 1,1 with a delay, a
    // transparent index and disposal 2; a comment and a loop count.
    const Bytes bytes =
        GifBuilder()
            .Header()
            .Screen(3, 3, 0x80, {1, 2, 3, 4, 5, 6})
            .Extension(0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'},
                              Bytes{1, 5, 0}})
            .Extension(0xFE, {Bytes{'h', 'i'}, Bytes{'!'}})
            .Image(2, 2, 0, {1, 1, 0, 0}, 2)
            .Extension(0xF9, {Bytes{0x09, 7, 0, 1}})
            .Descriptor(2, 2, 0, 1, 1)
            .ImageData(2, EncodeLzw({0, 1, 1, 0}, 2))
            .Trailer()
            .bytes;
    // The screen's flag byte 0x80 announces a global palette with size bits 0, which means two
    // colours, the six bytes given. The two 2x2 frames at 0,0 and 1,1 stay within the 3x3 screen.
    const Decoded got = FromMemory(bytes);
    ASSERT_EQ(got.opened, 0);
    EXPECT_EQ(got.screen.width, 3);
    EXPECT_EQ(got.screen.gif89a, 1);
    EXPECT_EQ(got.screen.globalColors, 2u);
    // The block {1, 5, 0} holds the number 1 and then the count with its low byte first: 5 + 0 *
    // 256 = 5.
    EXPECT_EQ(got.screen.loopCount, 5);
    // The comment is stored as two blocks, "hi" and "!", which must come back joined as one.
    EXPECT_EQ(got.comments, std::vector<std::string>{"hi!"});
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.end, Qv3GifEndOfFrames);
    const Decoded::Frame &second = got.frames[1];
    EXPECT_EQ(second.left, 1);
    EXPECT_EQ(second.top, 1);
    EXPECT_EQ(second.delay, 7);
    // The control byte 0x09 is binary 1001. Bit 0 says that a transparent index follows, and bits
    // 2 to 4 hold the disposal: 9 >> 2 is 2.
    EXPECT_EQ(second.disposal, 2);
    EXPECT_EQ(second.transparent, 1);
    // The frame has no palette of its own, so it is given the global one.
    EXPECT_EQ(second.palette, (Bytes{1, 2, 3, 4, 5, 6}));
    // No control extension stands before the first frame, so it has no transparent index, which
    // reads as -1 because 0 is a real index.
    EXPECT_EQ(got.frames[0].transparent, -1);
    EXPECT_EQ(got.frames[0].indices, (Bytes{1, 1, 0, 0}));
}

TEST(DecoderHandle, CutFilesFailOrSalvageWithTheRowsBeforeTheCut) {
    QV3_SKIP_WITHOUT_CORPUS();
    // Has the same pixel limit as kLimited, so the two runs of the cut file differ in salvage
    // alone.
    const Qv3GifDecodeOptions salvage = {sizeof salvage, 1, 1u << 24, nullptr, nullptr};
    size_t salvaged = 0;
    for (const std::string &path : CorpusGifs()) {
        const Bytes whole = ReadBytes(path);
        const Decoded full = FromMemory(whole);
        // The cut needs a sound file to compare with: one that opens, has frames and ends
        // properly. At least 80 bytes leave 40 or more after the cut.
        if (whole.size() < 80 || full.opened != 0 || full.frames.empty() ||
            full.end != Qv3GifEndOfFrames)
            continue;
        // Cut 40 bytes before the end: the frames before the cut come whole;
        // the cut one fails, or comes salvaged with its rows missing.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() - 40));
        const Decoded plain = FromMemory(cut);
        const Decoded kept = FromMemory(cut, &salvage);
        SCOPED_TRACE(path);
        if (plain.opened != 0 || plain.end == Qv3GifEndOfFrames) continue; // junk after the trailer
        // Salvage saves rows but does not hide the damage: the run must still end with a failure.
        EXPECT_NE(kept.end, Qv3GifEndOfFrames);
        // Salvage may add the cut frame but must not lose one that the plain run gave. The loop
        // below relies on the plain run having no more frames than the full one.
        ASSERT_GE(kept.frames.size(), plain.frames.size());
        // The last frame before the failure is left out of the comparison. Adding 1 to i, instead
        // of taking 1 from the size, keeps an empty list from wrapping round.
        for (size_t i = 0; i + 1 < plain.frames.size(); ++i)
            EXPECT_EQ(plain.frames[i], full.frames[i]) << i;
        // The damage value is a set of flags, so the bit is tested by itself and others may be set
        // beside it.
        if (!kept.frames.empty() && (kept.frames.back().damage & Qv3GifDamageRowsMissing) != 0)
            ++salvaged;
    }
    EXPECT_GT(salvaged, 5u);
}

TEST(DecoderHandle, DamagedAndRandomBytesNeverCrash) {
    QV3_SKIP_WITHOUT_CORPUS();
    // A fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 random(33);
    const Qv3GifDecodeOptions salvage = {sizeof salvage, 1, 1u << 24, nullptr, nullptr};
    std::vector<std::string> files = CorpusGifs();
    for (size_t f = 0; f < files.size(); f += 7) {
        const Bytes whole = ReadBytes(files[f]);
        for (int trial = 0; trial < 8; ++trial) {
            // Keeps a random number of leading bytes, from none to the whole file, so cuts fall in
            // headers as well as in image data.
            Bytes damaged(whole.begin(), whole.begin() + random() % (whole.size() + 1));
            for (int flips = 0; flips < 4 && !damaged.empty(); ++flips)
                damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
            // The decoded result is dropped. What counts is that the run returns, and that the
            // expectations inside Run hold for whatever opened.
            FromMemory(damaged);
            FromMemory(damaged, &salvage);
        }
    }
    for (int trial = 0; trial < 200; ++trial) {
        Bytes noise(random() % 600);
        for (uint8_t &byte : noise) byte = static_cast<uint8_t>(random());
        // Half of the trials get a valid signature, so that noise reaches the parsing behind it.
        // 13 bytes are the signature's 6 and the 7 of the screen descriptor after it.
        if (trial % 2 == 0 && noise.size() >= 13) std::memcpy(noise.data(), "GIF89a", 6);
        FromMemory(noise, &salvage);
    }
    EXPECT_EQ(FromMemory({}).opened, Qv3GifFailureNotGif);
}

TEST(DecoderHandle, BadCallsLimitsAndCancel) {
    // A marker that is not null: the refused open must set the pointer to null, so that a caller
    // can't go on with an old value.
    Qv3GifDecoder *decoder = reinterpret_cast<Qv3GifDecoder *>(1);
    EXPECT_EQ(Qv3GifDecoderOpenFile(nullptr, nullptr, &decoder), Qv3GifFailureBadCall);
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(Qv3GifDecoderOpenFile("/no/such/file.gif", nullptr, &decoder),
              Qv3GifFailureCannotOpen);
    EXPECT_EQ(Qv3GifDecoderOpenMemory(nullptr, 0, nullptr, nullptr), Qv3GifFailureBadCall);
    // Closing null must be accepted and do nothing.
    Qv3GifDecoderClose(nullptr);

    const std::string sample = std::string(QV3_SOURCE_DIR) + "/samples/rings.gif";
    const Qv3GifDecodeOptions small = {sizeof small, 0, 16, nullptr, nullptr};
    const Decoded limited = FromPath(sample, &small);
    // The end is set although the limit is 16 pixels, so the open succeeded and the first request
    // for a frame was refused.
    EXPECT_EQ(limited.end, Qv3GifFailureTooLarge);
    EXPECT_EQ(limited.failure.reason, Qv3GifFailureTooLarge);

    struct Count {
        int calls = 0;
    } count;
    const Qv3GifDecodeOptions cancel = {sizeof cancel, 0, 0,
                                        [](void *context, uint64_t, uint64_t) -> int32_t {
                                            // Non-zero goes on. Calls one and two give 1, the
                                            // third gives 0 and cancels. The count of exactly 3
                                            // also shows that the callback is not called again
                                            // afterwards.
                                            return ++static_cast<Count *>(context)->calls < 3;
                                        },
                                        &count};
    const Decoded cancelled = FromPath(sample, &cancel);
    EXPECT_EQ(cancelled.end, Qv3GifFailureCancelled);
    EXPECT_EQ(count.calls, 3);
    // The exports' record is not the handle's.
    EXPECT_EQ(Qv3GifLastFailure(nullptr), Qv3GifFailureNone);
}

// Decodes the corpus on eight threads at once and needs the results of a single thread. State
// shared between handles would show up as a difference.
TEST(DecoderHandle, EightThreadsOnHandlesOfTheirOwnAsOne) {
    QV3_SKIP_WITHOUT_CORPUS();
    std::vector<std::string> files = CorpusGifs();
    std::vector<Bytes> contents;
    for (const std::string &path : files) contents.push_back(ReadBytes(path));
    // The reference is made before the threads start and is only read by them, so it needs no
    // lock.
    std::vector<Decoded> alone;
    for (size_t i = 0; i < files.size(); ++i) alone.push_back(FromMemory(contents[i]));
    // One inner vector for each thread. vector<bool> packs several values into a byte, so threads
    // writing to a shared one would race even at different indices.
    std::vector<std::vector<bool>> same(8, std::vector<bool>(files.size()));
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and lives until the joins.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread its own order, half of the files from their paths.
            for (size_t k = 0; k < files.size(); ++k) {
                const size_t i = (k + static_cast<size_t>(t) * 13) % files.size();
                // For a given file, odd and even threads use different sources, so a file is read
                // from its path and from memory within the same test.
                const Decoded got = (i + t) % 2 ? FromPath(files[i]) : FromMemory(contents[i]);
                same[t][i] = got == alone[i];
            }
        });
    // The results may be read only once the threads have ended, which is also when the captured
    // locals are no longer in use.
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 8; ++t)
        for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(same[t][i]) << t << " " << files[i];
}

// Does the same for composed screens, where each handle carries a picture from frame to frame, and
// mixes the ways of asking for them.
TEST(DecoderHandle, EightThreadsComposeAsOne) {
    QV3_SKIP_WITHOUT_CORPUS();
    std::vector<Bytes> contents;
    const std::vector<std::string> files = CorpusGifs();
    // Takes every third file, so index i in a failure message stands for file 3 * i of the corpus
    // list.
    for (size_t i = 0; i < files.size(); i += 3) contents.push_back(ReadBytes(files[i]));
    std::vector<Shown> alone;
    for (const Bytes &bytes : contents) alone.push_back(Composed(bytes, &kSalvage, false));
    std::vector<std::vector<bool>> same(8, std::vector<bool>(contents.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < contents.size(); ++k) {
                // Thread t starts 7 * t files further on and wraps round, so the threads are
                // mostly at work on different files while each still covers the whole list.
                const size_t i = (k + static_cast<size_t>(t) * 7) % contents.size();
                // A quarter of the threads take them several in one call.
                const Shown shown = t % 4 == 3 ? ComposedInBatches(contents[i], &kSalvage, 3).shown
                                               : Composed(contents[i], &kSalvage, t % 2 == 1);
                // Threads 3 and 7 take batches of three, 1 and 5 use the caller's buffer on
                // alternate frames, and the even ones use the decoder's. All must equal the one
                // reference.
                same[t][i] = shown == alone[i];
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 8; ++t)
        for (size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(same[t][i]) << t << " " << i;
}

} // namespace
