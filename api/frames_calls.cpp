// The calls of qv3gif_frames.h over the frames layer: arguments checked,
// results copied out. No module-level state: each call works on what it
// is given.
#include "frames.h"
#include "qv3gif_frames.h"

#include <cstring>
#include <new>

// Draws GIF frames onto a canvas and reduces RGBA images to palette indices, as C calls that
// answer with a failure code. A canvas is made first, then drawn on or grown, and at last freed;
// its pixels are read through the pointer that drawing and growing give. The two reducing calls
// need no canvas: they check the caller's pointers and ranges, turn the optional settings into a
// frames::Reduction, and write into buffers the caller supplies.
struct Qv3GifCanvas {
    frames::Canvas canvas;
};

namespace {

// A reduction as the frames layer takes it, or false where it is out of
// range; null gives the defaults.
bool ReductionOf(const Qv3GifReduction *given, frames::Reduction &how) {
    how = {};
    if (given == nullptr) return true;
    // One value out of range refuses the whole reduction. By then how already holds the defaults,
    // so only the result tells a refusal from a null record.
    if (given->colors < 2 || given->colors > 256 || given->dither > 1 ||
        given->alphaThreshold > 256)
        return false;
    how.colors = given->colors;
    how.dither = given->dither == 1;
    how.alphaThreshold = given->alphaThreshold;
    return true;
}

} // namespace

extern "C" {

QV3GIF_API int32_t Qv3GifCanvasNew(uint32_t width, uint32_t height, Qv3GifCanvas **canvas) {
    if (canvas == nullptr) return Qv3GifFailureBadCall;
    *canvas = nullptr;
    auto *made = new (std::nothrow) Qv3GifCanvas;
    if (made == nullptr) return Qv3GifFailureOutOfMemory;
    // The handle is given out only after Grow succeeds. Otherwise the object is freed here and the
    // caller keeps the null written above, with nothing to free.
    if (!made->canvas.Grow(width, height)) {
        delete made;
        return Qv3GifFailureOutOfMemory;
    }
    *canvas = made;
    return Qv3GifFailureNone;
}

QV3GIF_API int32_t Qv3GifCanvasDraw(Qv3GifCanvas *canvas, const Qv3GifFrame *frame,
                                    const uint8_t **rgba) {
    // Null indices are accepted for a frame without pixels, and a null palette for one without
    // colours.
    if (canvas == nullptr || frame == nullptr || rgba == nullptr ||
        (frame->indices == nullptr && uint32_t(frame->width) * frame->height != 0) ||
        (frame->palette == nullptr && frame->colors != 0))
        return Qv3GifFailureBadCall;
    const frames::FrameView view = {frame->left,   frame->top,         frame->width,
                                    frame->height, frame->indices,     frame->palette,
                                    frame->colors, frame->transparent, frame->disposal};
    // On failure rgba is left as the caller had it.
    if (!canvas->canvas.Draw(view)) return Qv3GifFailureOutOfMemory;
    *rgba = canvas->canvas.Pixels();
    return Qv3GifFailureNone;
}

QV3GIF_API int32_t Qv3GifCanvasGrow(Qv3GifCanvas *canvas, uint32_t width, uint32_t height,
                                    const uint8_t **rgba, uint32_t *shownWidth,
                                    uint32_t *shownHeight) {
    if (canvas == nullptr) return Qv3GifFailureBadCall;
    // The outputs are filled whether or not Grow succeeded, so after running out of memory the
    // caller still learns the pixels and size the canvas now reports.
    const bool grown = canvas->canvas.Grow(width, height);
    if (rgba != nullptr) *rgba = canvas->canvas.Pixels();
    if (shownWidth != nullptr) *shownWidth = canvas->canvas.Width();
    if (shownHeight != nullptr) *shownHeight = canvas->canvas.Height();
    return grown ? Qv3GifFailureNone : Qv3GifFailureOutOfMemory;
}

QV3GIF_API void Qv3GifCanvasFree(Qv3GifCanvas *canvas) {
    delete canvas;
}

QV3GIF_API int32_t Qv3GifReduceRgba(const uint8_t *rgba, uint32_t width, uint32_t height,
                                    const Qv3GifReduction *how, uint8_t *indices, uint8_t *palette,
                                    uint32_t *colors, int32_t *transparent, uint32_t *made) {
    frames::Reduction reduction;
    // The area is worked out in 64 bits: 65536 by 65536 would come to 0 in 32 bits, and null
    // pointers would pass as belonging to an empty image.
    if ((rgba == nullptr && uint64_t(width) * height != 0) ||
        (indices == nullptr && uint64_t(width) * height != 0) || palette == nullptr ||
        colors == nullptr || transparent == nullptr || !ReductionOf(how, reduction))
        return Qv3GifFailureBadCall;
    frames::Palette result;
    frames::Made what;
    if (!frames::PaletteOrReduced(rgba, width, height, reduction, indices, result, what))
        return Qv3GifFailureOutOfMemory;
    // Three bytes a colour, so 256 colours fill 768 bytes of the caller's palette. Entries past
    // the colour count are left untouched.
    std::memcpy(palette, result.rgb, size_t(result.colors) * 3);
    *colors = result.colors;
    *transparent = result.transparent;
    if (made != nullptr)
        *made = what == frames::Made::Exact           ? Qv3GifPaletteExact
                : what == frames::Made::ReducedColors ? Qv3GifPaletteReducedColors
                                                      : Qv3GifPaletteReducedAlpha;
    return Qv3GifFailureNone;
}

QV3GIF_API int32_t Qv3GifDifferenceRgba(const uint8_t *before, size_t beforeStride,
                                        const uint8_t *after, size_t afterStride, uint32_t width,
                                        uint32_t height, const Qv3GifReduction *how, uint32_t flags,
                                        uint8_t *indices, Qv3GifChange *change) {
    frames::Reduction reduction;
    const bool any = uint64_t(width) * height != 0;
    // Strides are in bytes: rows of 100 pixels need at least 400. A null before is accepted and
    // its stride then goes unchecked, and an unknown flag bit refuses the call.
    if (change == nullptr || (any && (after == nullptr || indices == nullptr)) ||
        (after != nullptr && afterStride < size_t(width) * 4) ||
        (before != nullptr && beforeStride < size_t(width) * 4) ||
        (flags & ~uint32_t{Qv3GifDifferenceFindPart | Qv3GifDifferenceOpaque}) != 0 ||
        !ReductionOf(how, reduction))
        return Qv3GifFailureBadCall;
    // Cleared before any work, so an empty image, an unchanged one or a failed difference leaves a
    // change of no size, with no colours and no transparent index.
    std::memset(change, 0, sizeof *change);
    change->transparent = -1;
    if (!any) return Qv3GifFailureNone;
    frames::Palette palette;
    frames::Change part;
    if (!frames::Difference(before, beforeStride, after, afterStride, width, height, reduction,
                            flags, indices, palette, part))
        return Qv3GifFailureOutOfMemory;
    change->left = part.left;
    change->top = part.top;
    change->width = part.width;
    change->height = part.height;
    // A part without width has no pixels to colour, so the palette stays zeroed and transparent
    // stays -1.
    if (part.width == 0) return Qv3GifFailureNone;
    change->colors = palette.colors;
    change->transparent = palette.transparent;
    std::memcpy(change->palette, palette.rgb, size_t(palette.colors) * 3);
    return Qv3GifFailureNone;
}

} // extern "C"
