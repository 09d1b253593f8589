// The encoder handle (qv3gif_encode.h): a write context of its own and an
// AnimationStream over it. Each frame becomes the DIB the save export would
// be given for it, so that the bytes are the export's. RGBA images are made
// palette images and parts of the screen by the frames layer, over a canvas
// of the handle's own that holds the images as drawn.
#include "qv3gif_encode.h"

#include "frames.h"
#include "indexed_frame.h"
#include "growing_array.h"
#include "read.h"
#include "write.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

// A frame made (or given) and held until it is written.
struct HeldFrame {
    frames::Buffer<uint8_t> indices;
    frames::Palette palette;
    uint32_t left = 0, top = 0, width = 0, height = 0;
    uint16_t delay = 0;
    uint8_t disposal = 0, interlaced = 0;
    bool small = true; // tables sized to it; else as the save export writes it
    // Of a frame as shown: the region it was looked for in and what it is
    // drawn over there (none: over nothing), rows one after another.
    uint32_t regionLeft = 0, regionTop = 0, regionWidth = 0, regionHeight = 0;
    bool overNothing = true;
    frames::Buffer<uint8_t> under;
    GrowingArray<uint8_t> blocks; // extension blocks written before it
    HeldFrame *next = nullptr;
};

struct Qv3GifEncoder {
    GifWriteContext *context = nullptr;
    AnimationStream *stream = nullptr;
    int32_t (*progress)(void *, uint64_t, uint64_t) = nullptr;
    void *progressContext = nullptr;
    int32_t status = StatusOk;
    uint64_t rowsAdded = 0; // of the frames added so far
    uint16_t screenWidth = 0, screenHeight = 0;
    GrowingArray<char> comment;
    FailureRecord failure = {};

    frames::Reduction reduction;
    bool wholeFrames = false;
    // The screen as the images added so far are drawn on it.
    frames::Canvas shown;
    uint32_t framesAdded = 0;
    bool indexedAdded = false; // an indexed frame, not on the canvas
    uint8_t lastDisposal = 0;

    // Indexed frames written as given too have tables sized to them.
    bool smallTables = false;
    // Images are what the screen shows where they lie; the encoder picks
    // each frame's disposal.
    bool asShown = false;
    bool firstShowsThrough = false; // the first screen had a transparent pixel
    bool loops = true;
    // Frames made and not yet written: every one until the global table is
    // chosen, then the last (whose disposal, or whole pixels, the next
    // frame or the end may change).
    HeldFrame *first = nullptr, *last = nullptr;
    uint64_t heldBytes = 0;
    bool tablesChosen = false;
    bool gatheringFull = false; // a frame's colors did not fit the table gathered
    uint32_t gathered = 0;      // frames whose colors are in it
    frames::SharedTable gathering;
    bool spent = false; // finished, or a write failed: every call fails
    bool hasGlobal = false;
    uint8_t globalBits = 0;
    GrowingArray<uint8_t> blocks; // added since the last frame, for the next
    // Where a frame is measured written both ways, to keep the smaller.
    GifWriteContext *trial = nullptr;
};

namespace {

// The context reports to the handle alone: the host's callback, and a
// status of the handle's own.
bool HandleProgress(void *context, uint32_t step, uint32_t, int32_t) {
    auto &encoder = *static_cast<Qv3GifEncoder *>(context);
    if (encoder.progress == nullptr) return true;
    if (encoder.progress(encoder.progressContext, step, encoder.rowsAdded) != 0) return true;
    encoder.status = StatusCancelled;
    return false;
}
int32_t HandleStatus(void *context) {
    return static_cast<Qv3GifEncoder *>(context)->status;
}
void HandleSetStatus(void *context, int32_t status) {
    static_cast<Qv3GifEncoder *>(context)->status = status;
}

// The reason of a failing call, kept for Qv3GifEncoderFailure.
int32_t Fail(Qv3GifEncoder &encoder, FailureReason reason) {
    encoder.failure = {reason, 0, 0, 0};
    return reason;
}

// The context's first reason since the call began, else `otherwise`.
int32_t FailWithContext(Qv3GifEncoder &encoder, FailureReason otherwise) {
    FailureRecord &noted = WriteFailure(*encoder.context);
    if (encoder.status == StatusCancelled) noted = {FailureCancelled, 0, 0, 0};
    encoder.failure = noted.reason != FailureNone ? noted : FailureRecord{otherwise, 0, 0, 0};
    noted = {};
    return encoder.failure.reason;
}

void FreeHeld(Qv3GifEncoder &encoder);

void Free(Qv3GifEncoder *encoder) {
    if (encoder == nullptr) return;
    FreeHeld(*encoder);
    delete encoder->stream;
    if (encoder->context != nullptr) FreeWriteContext(encoder->context);
    if (encoder->trial != nullptr) FreeWriteContext(encoder->trial);
    delete encoder;
}

int32_t Open(const char *path, bool toMemory, uint32_t screenWidth, uint32_t screenHeight,
             const Qv3GifEncodeOptions *options, Qv3GifEncoder **out) {
    if (out == nullptr) return Qv3GifFailureBadCall;
    *out = nullptr;
    // Options of the size before the reduction was added are taken too.
    Qv3GifEncodeOptions given = {};
    if (options != nullptr) {
        if (options->size != sizeof given &&
            options->size != offsetof(Qv3GifEncodeOptions, reduction))
            return Qv3GifFailureBadCall;
        std::memcpy(&given, options, options->size);
    }
    const Qv3GifReduction &reduction = given.reduction;
    if ((!toMemory && path == nullptr) || screenWidth > 65535 || screenHeight > 65535 ||
        (screenWidth == 0) != (screenHeight == 0) ||
        (options != nullptr &&
         (given.loopCount < -1 || given.loopCount > 65535 || given.wholeFrames > 1 ||
          (given.flags & ~uint32_t{Qv3GifEncodeOneFrameAnimated | Qv3GifEncodeSmallTables |
                                   Qv3GifEncodeAsShown}) != 0 ||
          (reduction.colors != 0 && (reduction.colors < 2 || reduction.colors > 256 ||
                                     reduction.dither > 1 || reduction.alphaThreshold > 256)))))
        return Qv3GifFailureBadCall;
    auto *encoder = new (std::nothrow) Qv3GifEncoder;
    if (encoder == nullptr) return Qv3GifFailureOutOfMemory;
    const char *comment = options != nullptr ? options->comment : nullptr;
    if (comment != nullptr &&
        (!encoder->comment.Append(comment, std::strlen(comment)) || !encoder->comment.Push(0))) {
        Free(encoder);
        return Qv3GifFailureOutOfMemory;
    }
    if (options != nullptr) {
        encoder->progress = options->progress;
        encoder->progressContext = options->context;
    }
    if (reduction.colors != 0)
        encoder->reduction = {reduction.colors, reduction.dither == 1, reduction.alphaThreshold};
    encoder->wholeFrames = given.wholeFrames == 1;
    encoder->smallTables = (given.flags & Qv3GifEncodeSmallTables) != 0;
    encoder->asShown = (given.flags & Qv3GifEncodeAsShown) != 0;
    encoder->loops = options == nullptr || given.loopCount != -1;
    if (!encoder->shown.Grow(screenWidth, screenHeight)) {
        Free(encoder);
        return Qv3GifFailureOutOfMemory;
    }
    encoder->screenWidth = static_cast<uint16_t>(screenWidth);
    encoder->screenHeight = static_cast<uint16_t>(screenHeight);
    encoder->context =
        NewWriteContext(WriteHooks{HandleProgress, HandleStatus, HandleSetStatus, encoder});
    if (encoder->context != nullptr)
        encoder->stream = new (std::nothrow) AnimationStream(
            *encoder->context, toMemory ? nullptr : path,
            options != nullptr ? options->loopCount : 0, encoder->screenWidth,
            encoder->screenHeight, comment != nullptr ? encoder->comment.data() : nullptr);
    if (encoder->stream == nullptr) {
        Free(encoder);
        return Qv3GifFailureOutOfMemory;
    }
    if ((given.flags & Qv3GifEncodeOneFrameAnimated) != 0) encoder->stream->AnimateOneFrame();
    if (!encoder->stream->Started()) {
        const int32_t reason = FailWithContext(*encoder, FailureCannotWrite);
        Free(encoder);
        return reason;
    }
    *out = encoder;
    return Qv3GifFailureNone;
}

// Whether the frame is one the encoder takes (see qv3gif_encode.h).
bool FrameTaken(const Qv3GifEncoder &encoder, const Qv3GifFrame &frame) {
    return IndexedFrameTaken(frame, encoder.screenWidth, encoder.screenHeight);
}

void FreeHeld(Qv3GifEncoder &encoder) {
    for (HeldFrame *made = encoder.first; made != nullptr;) {
        HeldFrame *next = made->next;
        delete made;
        made = next;
    }
    encoder.first = encoder.last = nullptr;
    encoder.heldBytes = 0;
}

// Hands the DIB of a frame to the stream (which frees it).
int32_t WriteDib(Qv3GifEncoder &encoder, HGLOBAL dib, const HeldFrame &made, int32_t tableBits,
                 bool usesGlobal, int32_t transparent) {
    const AnimationFrame given = {dib,
                                  made.delay,
                                  made.interlaced,
                                  0,
                                  0,
                                  0,
                                  0,
                                  made.disposal,
                                  static_cast<int32_t>(made.left),
                                  static_cast<int32_t>(made.top),
                                  tableBits,
                                  usesGlobal ? 1 : 0};
    if (!encoder.stream->Add(given, transparent, made.blocks.data(),
                             static_cast<uint32_t>(made.blocks.size())))
        return FailWithContext(encoder, FailureCannotWrite);
    return Qv3GifFailureNone;
}

Qv3GifFrame FrameOf(const HeldFrame &made, const uint8_t *indices, const uint8_t *palette,
                    uint32_t colors, int32_t transparent) {
    return {static_cast<uint16_t>(made.left),
            static_cast<uint16_t>(made.top),
            static_cast<uint16_t>(made.width),
            static_cast<uint16_t>(made.height),
            indices,
            palette,
            colors,
            transparent,
            made.delay,
            made.disposal,
            made.interlaced,
            0};
}

// The bytes of the frame written alone with a table of 1 << bits entries:
// what it costs, its table included; 0 where it cannot be measured.
size_t TrialBytes(Qv3GifEncoder &encoder, const Qv3GifFrame &frame, uint8_t bits) {
    if (encoder.trial == nullptr) {
        const WriteHooks quiet = {[](void *, uint32_t, uint32_t, int32_t) { return true; },
                                  [](void *) { return int32_t{StatusOk}; }, [](void *, int32_t) {},
                                  nullptr};
        encoder.trial = NewWriteContext(quiet);
        if (encoder.trial == nullptr) return 0;
    }
    HGLOBAL dib = IndexedFrameDib(frame);
    if (dib == nullptr) return 0;
    const GifSaveParams params = {"", dib, frame.interlaced, 0, 0, 0, 0, WriteSingle, 0, "", 0, 1};
    const size_t length = SingleImageBytes(*encoder.trial, params, bits);
    WriteFailure(*encoder.trial) = {};
    GlobalFree(dib);
    return length;
}

// Writes a made frame: with a table of its own as small as its indices
// allow, or in the global table where its colors are there and that is
// no larger; a frame as given, as the save export writes it.
int32_t WriteHeldFrame(Qv3GifEncoder &encoder, const HeldFrame &made) {
    encoder.rowsAdded += made.height;
    const size_t pixels = size_t{made.width} * made.height;
    if (!made.small) {
        HGLOBAL dib = IndexedFrameDib(FrameOf(made, made.indices.data(), &made.palette.rgb[0][0],
                                              made.palette.colors, made.palette.transparent));
        if (dib == nullptr) return Fail(encoder, FailureOutOfMemory);
        return WriteDib(encoder, dib, made, 0, false, made.palette.transparent);
    }
    bool used[256];
    const uint32_t entries = frames::EntriesUsed(made.indices.data(), pixels, used);
    // A transparent entry that no pixel takes is none.
    const int32_t transparent = made.palette.transparent >= 0 && used[made.palette.transparent]
                                    ? made.palette.transparent
                                    : -1;
    const uint8_t localBits = frames::SmallestTableBits(entries);
    const Qv3GifFrame local = FrameOf(made, made.indices.data(), &made.palette.rgb[0][0], entries,
                                      transparent < int32_t(entries) ? transparent : -1);
    uint8_t map[256];
    frames::Buffer<uint8_t> mapped;
    bool global = encoder.hasGlobal && encoder.gathering.Map(made.palette, used, map);
    Qv3GifFrame shared = {};
    if (global) {
        if (!mapped.Allocate(pixels)) return Fail(encoder, FailureOutOfMemory);
        for (size_t i = 0; i < pixels; ++i) mapped[i] = map[made.indices[i]];
        shared = FrameOf(made, mapped.data(), encoder.gathering.Rgb(), encoder.gathering.Colors(),
                         transparent >= 0 ? map[transparent] : -1);
        // A smaller table of its own can cost less than the global one's
        // wider codes: both are measured.
        if (localBits < encoder.globalBits) {
            const size_t alone = TrialBytes(encoder, local, localBits);
            const size_t inGlobal = TrialBytes(encoder, shared, encoder.globalBits);
            global = alone == 0 || inGlobal == 0 ||
                     inGlobal - (size_t{3} << encoder.globalBits) <= alone;
        }
    }
    const Qv3GifFrame &frame = global ? shared : local;
    HGLOBAL dib = IndexedFrameDib(frame);
    if (dib == nullptr) return Fail(encoder, FailureOutOfMemory);
    return WriteDib(encoder, dib, made, global ? encoder.globalBits : localBits, global,
                    frame.transparent);
}

// The global table, once: the colors gathered from the frames held (those
// before the first that did not fit), where more than one frame is held.
void ChooseTables(Qv3GifEncoder &encoder) {
    if (encoder.tablesChosen) return;
    encoder.tablesChosen = true;
    if (encoder.gathered < 2 || encoder.gathering.Colors() == 0) return;
    encoder.hasGlobal = true;
    encoder.globalBits = frames::SmallestTableBits(encoder.gathering.Colors());
    encoder.stream->SetGlobalTable(encoder.gathering.Rgb(), encoder.gathering.Colors(),
                                   encoder.globalBits);
}

// Writes the frames held, all of them or all but the last.
int32_t WriteHeld(Qv3GifEncoder &encoder, bool all) {
    ChooseTables(encoder);
    while (encoder.first != nullptr && (all || encoder.first != encoder.last)) {
        HeldFrame *made = encoder.first;
        const int32_t written = WriteHeldFrame(encoder, *made);
        encoder.first = made->next;
        if (encoder.first == nullptr) encoder.last = nullptr;
        encoder.heldBytes -= made->indices.size();
        delete made;
        if (written != Qv3GifFailureNone) {
            encoder.spent = true;
            return written;
        }
    }
    return Qv3GifFailureNone;
}

// Frames are held while the global table is gathered, up to this much.
constexpr uint64_t kHeldBytesLimit = uint64_t{64} << 20;

// Takes a made frame: held, its colors gathered while the tables are not
// chosen; what can be written is.
int32_t Hold(Qv3GifEncoder &encoder, HeldFrame *made) {
    if (!made->blocks.Append(encoder.blocks.data(), encoder.blocks.size())) {
        delete made;
        return Fail(encoder, FailureOutOfMemory);
    }
    encoder.blocks.Clear();
    if (encoder.last != nullptr)
        encoder.last->next = made;
    else
        encoder.first = made;
    encoder.last = made;
    encoder.heldBytes += made->indices.size();
    ++encoder.framesAdded;
    encoder.lastDisposal = made->disposal;
    if (!encoder.tablesChosen && !encoder.gatheringFull) {
        bool used[256];
        frames::EntriesUsed(made->indices.data(), made->indices.size(), used);
        if (made->small && encoder.gathering.Add(made->palette, used))
            ++encoder.gathered;
        else
            encoder.gatheringFull = true;
    }
    const bool choose = encoder.gatheringFull || encoder.heldBytes > kHeldBytesLimit;
    if (!encoder.tablesChosen && !choose) return Qv3GifFailureNone;
    return WriteHeld(encoder, false);
}

// A new made frame of `width` x `height` indices at left, top.
HeldFrame *NewHeldFrame(const Qv3GifRgbaFrame &given, uint32_t left, uint32_t top, uint32_t width,
                        uint32_t height) {
    auto *made = new (std::nothrow) HeldFrame;
    if (made == nullptr) return nullptr;
    if (!made->indices.Allocate(size_t{width} * height)) {
        delete made;
        return nullptr;
    }
    made->left = left;
    made->top = top;
    made->width = width;
    made->height = height;
    made->delay = given.delay;
    made->disposal = given.disposal;
    made->interlaced = given.interlaced;
    return made;
}

// The canvas's pixels in a rectangle, its rows one after another.
bool CopyOut(const frames::Canvas &canvas, uint32_t left, uint32_t top, uint32_t width,
             uint32_t height, frames::Buffer<uint8_t> &into) {
    if (!into.Allocate(size_t{width} * height * 4)) return false;
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(into.data() + size_t{y} * width * 4,
                    canvas.Pixels() + (size_t{top + y} * canvas.Width() + left) * 4,
                    size_t{width} * 4);
    return true;
}

// The part of `after` (a region at left, top) that differs from `before`
// (null: transparent), made a frame into `made`: false without memory. A
// region that does not change becomes the one pixel `still` (RGBA) at 0,0.
bool PartOf(const Qv3GifEncoder &encoder, const uint8_t *before, size_t beforeStride,
            const uint8_t *after, size_t afterStride, uint32_t left, uint32_t top, uint32_t width,
            uint32_t height, unsigned flags, const uint8_t *still, HeldFrame &made) {
    frames::Change change;
    if (!frames::Difference(before, beforeStride, after, afterStride, width, height,
                            encoder.reduction, flags | frames::kFindPart, made.indices.data(),
                            made.palette, change))
        return false;
    if (change.width == 0) {
        if (!frames::Difference(nullptr, 4, still, 4, 1, 1, encoder.reduction, frames::kOpaque,
                                made.indices.data(), made.palette, change))
            return false;
        made.left = made.top = 0;
        made.width = made.height = 1;
        return true;
    }
    made.left = left + change.left;
    made.top = top + change.top;
    made.width = change.width;
    made.height = change.height;
    return true;
}

// Whether a frame drawn over `base` can show `now` (`width` x `height`):
// a pixel it leaves transparent keeps what is under it, so where `now` is
// transparent `base` must be.
bool CanShowOver(const uint8_t *base, size_t baseStride, const uint8_t *now, size_t nowStride,
                 uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *b = base + y * baseStride, *n = now + y * nowStride;
        for (uint32_t x = 0; x < width; ++x)
            if (n[4 * x + 3] == 0 && b[4 * x + 3] != 0) return false;
    }
    return true;
}

// A rectangle of the screen into `into` (its rows one after another): the
// canvas, with `image` (at the frame's place, rows without padding) where
// it lies.
bool ScreenPart(const frames::Canvas &canvas, const uint8_t *image, const Qv3GifRgbaFrame &given,
                uint32_t l, uint32_t t, uint32_t r, uint32_t b, frames::Buffer<uint8_t> &into) {
    if (!CopyOut(canvas, l, t, r - l, b - t, into)) return false;
    for (uint32_t y = given.top; y < uint32_t{given.top} + given.height; ++y)
        std::memcpy(into.data() + (size_t{y - t} * (r - l) + (given.left - l)) * 4,
                    image + size_t{y - given.top} * given.width * 4, size_t{given.width} * 4);
    return true;
}

// An image that is what the screen shows where it lies (RGBA rows without
// padding; the screen elsewhere as it was): the first frame the part of the
// screen that is not transparent; each after it the part that changed, over
// what the frame before leaves: all of it (kept), all but its rectangle
// (cleared, where pixels must become transparent again), or nothing (the
// frame before made the whole screen it showed, and cleared). Only the
// rectangles that change are looked at.
int32_t AddShown(Qv3GifEncoder &encoder, const uint8_t *rgba, const Qv3GifRgbaFrame &given) {
    frames::Canvas &shown = encoder.shown;
    const uint32_t left = given.left, top = given.top, width = given.width, height = given.height;
    if (!shown.Grow(left + width, top + height)) return Fail(encoder, FailureOutOfMemory);
    const uint32_t screenWidth = shown.Width(), screenHeight = shown.Height();
    const size_t screenStride = size_t{screenWidth} * 4, stride = size_t{width} * 4;
    // The screen's first pixel after the frame: a frame that changes
    // nothing is that pixel.
    uint8_t still[4];
    std::memcpy(still, left == 0 && top == 0 ? rgba : shown.Pixels(), 4);
    HeldFrame *made = nullptr;
    // The frame before, held: its disposal is chosen here (not that of one
    // added as given).
    HeldFrame *prior = encoder.last != nullptr && encoder.last->small && !encoder.indexedAdded
                           ? encoder.last
                           : nullptr;
    if (encoder.framesAdded == 0) {
        // The first frame: what is not transparent of the screen after it.
        shown.Put(rgba, left, top, width, height);
        bool clear = false;
        const uint8_t *pixels = shown.Pixels();
        for (size_t i = 3; i < screenStride * screenHeight && !clear; i += 4)
            clear = pixels[i] == 0;
        encoder.firstShowsThrough = clear;
        made = NewHeldFrame(given, 0, 0, screenWidth, screenHeight);
        if (made == nullptr || !PartOf(encoder, nullptr, screenStride, pixels, screenStride, 0, 0,
                                       screenWidth, screenHeight, frames::kOpaque, still, *made)) {
            delete made;
            return Fail(encoder, FailureOutOfMemory);
        }
        made->disposal = 1;
        return Hold(encoder, made);
    }
    const uint8_t *canvasAt = shown.Pixels() + (size_t{top} * screenWidth + left) * 4;
    frames::Buffer<uint8_t> under, now;
    uint32_t l = left, t = top, r = left + width, b = top + height;
    bool overNothing = prior == nullptr; // after a frame written as given
    if (prior != nullptr) prior->disposal = 1;
    if (prior != nullptr && !CanShowOver(canvasAt, screenStride, rgba, stride, width, height)) {
        // The frame before is cleared after it: what the screen shows then
        // differs in its rectangle too.
        prior->disposal = 2;
        l = std::min(l, prior->left);
        t = std::min(t, prior->top);
        r = std::max(r, prior->left + prior->width);
        b = std::max(b, prior->top + prior->height);
        if (!CopyOut(shown, l, t, r - l, b - t, under) ||
            !ScreenPart(shown, rgba, given, l, t, r, b, now))
            return Fail(encoder, FailureOutOfMemory);
        for (uint32_t y = prior->top; y < prior->top + prior->height; ++y)
            std::memset(under.data() + (size_t{y - t} * (r - l) + (prior->left - l)) * 4, 0,
                        size_t{prior->width} * 4);
        if (!CanShowOver(under.data(), size_t{r - l} * 4, now.data(), size_t{r - l} * 4, r - l,
                         b - t)) {
            // The frame before becomes the whole screen it showed, cleared
            // after it, and this one is drawn over nothing.
            HeldFrame whole;
            frames::Change change;
            if (!whole.indices.Allocate(size_t{screenWidth} * screenHeight) ||
                !frames::Difference(nullptr, screenStride, shown.Pixels(), screenStride,
                                    screenWidth, screenHeight, encoder.reduction, frames::kOpaque,
                                    whole.indices.data(), whole.palette, change))
                return Fail(encoder, FailureOutOfMemory);
            encoder.heldBytes += whole.indices.size();
            encoder.heldBytes -= prior->indices.size();
            prior->indices.Swap(whole.indices);
            prior->palette = whole.palette;
            prior->left = prior->top = 0;
            prior->width = screenWidth;
            prior->height = screenHeight;
            overNothing = true;
        }
    }
    const uint8_t *base = canvasAt, *shows = rgba;
    size_t baseStride = screenStride, showsStride = stride;
    if (overNothing) {
        l = t = 0;
        r = screenWidth;
        b = screenHeight;
        if (!ScreenPart(shown, rgba, given, l, t, r, b, now))
            return Fail(encoder, FailureOutOfMemory);
        base = nullptr;
    } else if (under.data() != nullptr) {
        base = under.data();
        baseStride = size_t{r - l} * 4;
    }
    if (now.data() != nullptr) {
        shows = now.data();
        showsStride = size_t{r - l} * 4;
    }
    made = NewHeldFrame(given, l, t, r - l, b - t);
    if (made == nullptr ||
        !PartOf(encoder, base, baseStride, shows, showsStride, l, t, r - l, b - t, 0, still,
                *made) ||
        (base != nullptr && !made->under.Allocate(size_t{r - l} * (b - t) * 4))) {
        delete made;
        return Fail(encoder, FailureOutOfMemory);
    }
    made->disposal = 1;
    made->regionLeft = l;
    made->regionTop = t;
    made->regionWidth = r - l;
    made->regionHeight = b - t;
    made->overNothing = base == nullptr;
    for (uint32_t y = 0; base != nullptr && y < b - t; ++y)
        std::memcpy(made->under.data() + size_t{y} * (r - l) * 4, base + y * baseStride,
                    size_t{r - l} * 4);
    if (prior != nullptr) {
        // What the frame before was drawn over is no longer needed.
        encoder.heldBytes -= prior->under.size();
        prior->under.Allocate(0);
    }
    encoder.heldBytes += made->under.size();
    shown.Put(rgba, left, top, width, height);
    return Hold(encoder, made);
}

// The image (RGBA rows without padding) made a palette image and drawn on
// the canvas; written whole, or as the part of the screen it changes.
int32_t AddImage(Qv3GifEncoder &encoder, const uint8_t *rgba, const Qv3GifRgbaFrame &given) {
    if (encoder.asShown) return AddShown(encoder, rgba, given);
    const uint32_t width = given.width, height = given.height;
    HeldFrame *image = NewHeldFrame(given, given.left, given.top, width, height);
    if (image == nullptr) return Fail(encoder, FailureOutOfMemory);
    frames::Made how;
    if (!frames::PaletteOrReduced(rgba, width, height, encoder.reduction, image->indices.data(),
                                  image->palette, how)) {
        delete image;
        return Fail(encoder, FailureOutOfMemory);
    }
    // Only over what was shown: no frame before that clears or restores.
    const bool asPart = encoder.framesAdded > 0 && !encoder.wholeFrames && !encoder.indexedAdded &&
                        encoder.lastDisposal <= 1 && given.disposal <= 1;
    frames::Buffer<uint8_t> before, after;
    frames::Canvas &shown = encoder.shown;
    if (!shown.Grow(given.left + width, given.top + height) ||
        (asPart && !CopyOut(shown, given.left, given.top, width, height, before))) {
        delete image;
        return Fail(encoder, FailureOutOfMemory);
    }
    const frames::FrameView view = {given.left,
                                    given.top,
                                    width,
                                    height,
                                    image->indices.data(),
                                    &image->palette.rgb[0][0],
                                    image->palette.colors,
                                    image->palette.transparent,
                                    given.disposal};
    if (!shown.Draw(view)) {
        delete image;
        return Fail(encoder, FailureOutOfMemory);
    }
    if (!asPart) return Hold(encoder, image);
    HeldFrame *part = NewHeldFrame(given, given.left, given.top, width, height);
    if (part == nullptr || !CopyOut(shown, given.left, given.top, width, height, after)) {
        delete image;
        delete part;
        return Fail(encoder, FailureOutOfMemory);
    }
    // Nothing changes: one pixel, the screen's first, as it is.
    if (!PartOf(encoder, before.data(), size_t{width} * 4, after.data(), size_t{width} * 4,
                given.left, given.top, width, height, 0, shown.Pixels(), *part)) {
        delete image;
        delete part;
        return Fail(encoder, FailureOutOfMemory);
    }
    // A part that is the whole image, none of it transparent, is the image.
    if (part->width == width && part->height == height && part->left == given.left &&
        part->top == given.top && part->palette.transparent < 0 && image->palette.transparent < 0) {
        delete part;
        return Hold(encoder, image);
    }
    delete image;
    return Hold(encoder, part);
}
} // namespace

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderToFile(const char *path, uint32_t screenWidth,
                                                         uint32_t screenHeight,
                                                         const Qv3GifEncodeOptions *options,
                                                         Qv3GifEncoder **encoder) {
    return Open(path, false, screenWidth, screenHeight, options, encoder);
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderToMemory(uint32_t screenWidth,
                                                           uint32_t screenHeight,
                                                           const Qv3GifEncodeOptions *options,
                                                           Qv3GifEncoder **encoder) {
    return Open(nullptr, true, screenWidth, screenHeight, options, encoder);
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderAddFrame(Qv3GifEncoder *encoder,
                                                           const Qv3GifFrame *frame) {
    if (encoder == nullptr) return Qv3GifFailureBadCall;
    if (frame == nullptr || encoder->spent || !FrameTaken(*encoder, *frame))
        return Fail(*encoder, FailureBadCall);
    const Qv3GifRgbaFrame place = {frame->width,    frame->height,    4,
                                   frame->left,     frame->top,       frame->delay,
                                   frame->disposal, frame->interlaced};
    HeldFrame *made = NewHeldFrame(place, frame->left, frame->top, frame->width, frame->height);
    if (made == nullptr) return Fail(*encoder, FailureOutOfMemory);
    std::memcpy(made->indices.data(), frame->indices, made->indices.size());
    std::memcpy(made->palette.rgb, frame->palette, 3 * size_t{frame->colors});
    made->palette.colors = frame->colors;
    made->palette.transparent = frame->transparent;
    made->small = encoder->smallTables;
    encoder->indexedAdded = true;
    return Hold(*encoder, made);
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderAddRgba(Qv3GifEncoder *encoder,
                                                          const uint8_t *rgba, uint32_t stride,
                                                          const Qv3GifRgbaFrame *frame) {
    if (encoder == nullptr) return Qv3GifFailureBadCall;
    if (rgba == nullptr || frame == nullptr || encoder->spent ||
        (frame->channels != 3 && frame->channels != 4) || frame->width < 1 ||
        frame->width > 65535 || frame->height < 1 || frame->height > 65535 ||
        uint64_t{stride} < uint64_t{frame->width} * frame->channels || frame->disposal > 7 ||
        frame->interlaced > 1 || uint32_t{frame->left} + frame->width > 65535 ||
        uint32_t{frame->top} + frame->height > 65535 ||
        (encoder->screenWidth != 0 &&
         (uint32_t{frame->left} + frame->width > encoder->screenWidth ||
          uint32_t{frame->top} + frame->height > encoder->screenHeight)))
        return Fail(*encoder, FailureBadCall);
    // The pixels as RGBA rows without padding, unless they are.
    const size_t row = size_t{frame->width} * 4;
    frames::Buffer<uint8_t> packed;
    const uint8_t *pixels = rgba;
    if (frame->channels != 4 || stride != row) {
        if (!packed.Allocate(row * frame->height)) return Fail(*encoder, FailureOutOfMemory);
        for (uint32_t y = 0; y < frame->height; ++y) {
            const uint8_t *from = rgba + size_t{y} * stride;
            uint8_t *to = packed.data() + size_t{y} * row;
            if (frame->channels == 4) {
                std::memcpy(to, from, row);
                continue;
            }
            for (uint32_t x = 0; x < frame->width; ++x) {
                std::memcpy(to + 4 * x, from + 3 * x, 3);
                to[4 * x + 3] = 0xFF;
            }
        }
        pixels = packed.data();
    }
    return AddImage(*encoder, pixels, *frame);
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderAddBlock(Qv3GifEncoder *encoder,
                                                           const uint8_t *bytes, size_t length) {
    if (encoder == nullptr) return Qv3GifFailureBadCall;
    // An extension whole: introducer, label, sub-blocks to the terminator,
    // and not a graphic control, which belongs to the frame it precedes.
    bool whole = bytes != nullptr && length >= 3 && length <= UINT32_MAX && bytes[0] == 0x21 &&
                 bytes[1] != 0xF9 && !encoder->spent;
    size_t at = 2;
    while (whole && at < length && bytes[at] != 0) at += size_t{bytes[at]} + 1;
    whole = whole && at + 1 == length;
    if (!whole) return Fail(*encoder, FailureBadCall);
    if (!encoder->blocks.Append(bytes, length)) return Fail(*encoder, FailureOutOfMemory);
    return Qv3GifFailureNone;
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderFinish(Qv3GifEncoder *encoder,
                                                         const uint8_t **bytes, size_t *length) {
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (encoder == nullptr) return Qv3GifFailureBadCall;
    if (encoder->spent || encoder->framesAdded == 0) return Fail(*encoder, FailureBadCall);
    HeldFrame *last = encoder->last;
    const frames::Canvas &shown = encoder->shown;
    if (encoder->asShown && encoder->loops && encoder->firstShowsThrough &&
        encoder->framesAdded > 1 && last != nullptr && last->small && !encoder->indexedAdded) {
        // The first frame shows what is under it when the animation starts
        // again: the last one is the whole screen, cleared after it, drawn
        // over what the frame before left.
        frames::Change change;
        const size_t stride = size_t{shown.Width()} * 4;
        frames::Buffer<uint8_t> under;
        if (!last->overNothing) {
            if (!under.Allocate(stride * shown.Height())) return Fail(*encoder, FailureOutOfMemory);
            std::memcpy(under.data(), shown.Pixels(), stride * shown.Height());
            for (uint32_t y = 0; y < last->regionHeight; ++y)
                std::memcpy(under.data() + size_t{last->regionTop + y} * stride +
                                size_t{last->regionLeft} * 4,
                            last->under.data() + size_t{y} * last->regionWidth * 4,
                            size_t{last->regionWidth} * 4);
        }
        if (!last->indices.Allocate(size_t{shown.Width()} * shown.Height()) ||
            !frames::Difference(under.data(), stride, shown.Pixels(), stride, shown.Width(),
                                shown.Height(), encoder->reduction, 0, last->indices.data(),
                                last->palette, change))
            return Fail(*encoder, FailureOutOfMemory);
        last->left = last->top = 0;
        last->width = shown.Width();
        last->height = shown.Height();
        last->disposal = 2;
    }
    if (!encoder->stream->SetLastBlocks(encoder->blocks.data(),
                                        static_cast<uint32_t>(encoder->blocks.size())))
        return Fail(*encoder, FailureOutOfMemory);
    if (const int32_t written = WriteHeld(*encoder, true); written != Qv3GifFailureNone)
        return written;
    encoder->spent = true;
    if (!encoder->stream->Finish(bytes, length))
        return FailWithContext(*encoder, FailureCannotWrite);
    return Qv3GifFailureNone;
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderFailure(const Qv3GifEncoder *encoder,
                                                          Qv3GifFailureDetail *detail) {
    const FailureRecord failure =
        encoder != nullptr ? encoder->failure : FailureRecord{FailureBadCall, 0, 0, 0};
    if (detail != nullptr) *detail = {failure.reason, failure.frame, failure.width, failure.height};
    return failure.reason;
}

extern "C" QV3GIF_API void WINAPI Qv3GifEncoderClose(Qv3GifEncoder *encoder) {
    Free(encoder);
}
