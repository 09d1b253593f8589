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

#include <cstddef>
#include <cstring>
#include <new>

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

void Free(Qv3GifEncoder *encoder) {
    if (encoder == nullptr) return;
    delete encoder->stream;
    if (encoder->context != nullptr) FreeWriteContext(encoder->context);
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
          (given.flags & ~uint32_t{Qv3GifEncodeOneFrameAnimated}) != 0 ||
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

// Writes a frame that FrameTaken takes.
int32_t Write(Qv3GifEncoder &encoder, const Qv3GifFrame &frame) {
    HGLOBAL dib = IndexedFrameDib(frame);
    if (dib == nullptr) return Fail(encoder, FailureOutOfMemory);
    const AnimationFrame given = {dib, frame.delay, frame.interlaced, 0,          0,
                                  0,   0,           frame.disposal,   frame.left, frame.top};
    encoder.rowsAdded += frame.height;
    if (!encoder.stream->Add(given, frame.transparent))
        return FailWithContext(encoder, FailureCannotWrite);
    ++encoder.framesAdded;
    encoder.lastDisposal = frame.disposal;
    return Qv3GifFailureNone;
}

// A palette image made by the frames layer, and where it goes.
struct Piece {
    frames::Buffer<uint8_t> indices;
    frames::Palette palette;
    uint32_t left = 0, top = 0, width = 0, height = 0;
};

Qv3GifFrame FrameOf(const Piece &piece, const Qv3GifRgbaFrame &given) {
    return {static_cast<uint16_t>(piece.left),
            static_cast<uint16_t>(piece.top),
            static_cast<uint16_t>(piece.width),
            static_cast<uint16_t>(piece.height),
            piece.indices.data(),
            &piece.palette.rgb[0][0],
            piece.palette.colors,
            piece.palette.transparent,
            given.delay,
            given.disposal,
            given.interlaced,
            0};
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

// The image (RGBA rows without padding) made a palette image and drawn on
// the canvas; written whole, or as the part of the screen it changes.
int32_t AddImage(Qv3GifEncoder &encoder, const uint8_t *rgba, const Qv3GifRgbaFrame &given) {
    const uint32_t width = given.width, height = given.height;
    Piece image;
    image.left = given.left;
    image.top = given.top;
    image.width = width;
    image.height = height;
    frames::Made made;
    if (!image.indices.Allocate(size_t{width} * height) ||
        !frames::PaletteOrReduced(rgba, width, height, encoder.reduction, image.indices.data(),
                                  image.palette, made))
        return Fail(encoder, FailureOutOfMemory);
    // Only over what was shown: no frame before that clears or restores.
    const bool asPart = encoder.framesAdded > 0 && !encoder.wholeFrames && !encoder.indexedAdded &&
                        encoder.lastDisposal <= 1 && given.disposal <= 1;
    frames::Buffer<uint8_t> before, after;
    frames::Canvas &shown = encoder.shown;
    if (!shown.Grow(given.left + width, given.top + height) ||
        (asPart && !CopyOut(shown, given.left, given.top, width, height, before)))
        return Fail(encoder, FailureOutOfMemory);
    const frames::FrameView view = {given.left,
                                    given.top,
                                    width,
                                    height,
                                    image.indices.data(),
                                    &image.palette.rgb[0][0],
                                    image.palette.colors,
                                    image.palette.transparent,
                                    given.disposal};
    if (!shown.Draw(view)) return Fail(encoder, FailureOutOfMemory);
    if (!asPart) return Write(encoder, FrameOf(image, given));
    if (!CopyOut(shown, given.left, given.top, width, height, after))
        return Fail(encoder, FailureOutOfMemory);
    Piece part;
    frames::Change change;
    const size_t stride = size_t{width} * 4;
    if (!part.indices.Allocate(size_t{width} * height) ||
        !frames::Difference(before.data(), stride, after.data(), stride, width, height,
                            encoder.reduction, frames::kFindPart, part.indices.data(), part.palette,
                            change))
        return Fail(encoder, FailureOutOfMemory);
    if (change.width == 0) {
        // Nothing changes: one pixel, the screen's first, as it is.
        if (!frames::Difference(nullptr, 4, shown.Pixels(), 4, 1, 1, encoder.reduction,
                                frames::kOpaque, part.indices.data(), part.palette, change))
            return Fail(encoder, FailureOutOfMemory);
        part.width = part.height = 1;
        return Write(encoder, FrameOf(part, given));
    }
    // A part that is the whole image, none of it transparent, is the image.
    if (change.width == width && change.height == height && part.palette.transparent < 0 &&
        image.palette.transparent < 0)
        return Write(encoder, FrameOf(image, given));
    part.left = given.left + change.left;
    part.top = given.top + change.top;
    part.width = change.width;
    part.height = change.height;
    return Write(encoder, FrameOf(part, given));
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
    if (frame == nullptr || !FrameTaken(*encoder, *frame)) return Fail(*encoder, FailureBadCall);
    const int32_t written = Write(*encoder, *frame);
    if (written == Qv3GifFailureNone) encoder->indexedAdded = true;
    return written;
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderAddRgba(Qv3GifEncoder *encoder,
                                                          const uint8_t *rgba, uint32_t stride,
                                                          const Qv3GifRgbaFrame *frame) {
    if (encoder == nullptr) return Qv3GifFailureBadCall;
    if (rgba == nullptr || frame == nullptr || (frame->channels != 3 && frame->channels != 4) ||
        frame->width < 1 || frame->width > 65535 || frame->height < 1 || frame->height > 65535 ||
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

extern "C" QV3GIF_API int32_t WINAPI Qv3GifEncoderFinish(Qv3GifEncoder *encoder,
                                                         const uint8_t **bytes, size_t *length) {
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (encoder == nullptr) return Qv3GifFailureBadCall;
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
