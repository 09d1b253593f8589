/*
 * Qv3Gif's frames, as the decoder and encoder handles hand them over:
 * one frame as a file holds it, and the logical screen it is shown on;
 * and what turns frames into what a viewer shows and images into frames:
 * the canvas, colour reduction, and the part of the screen a frame
 * changes. Plain C; every call returns a Qv3GifFailure (qv3gif_host.h),
 * Qv3GifFailureNone (0) on success. The calls keep no state but in the
 * handles and buffers they are given: calls on handles and buffers of
 * their own run on any number of threads at once. They install no signal
 * handler and no fault guard.
 */
#ifndef QV3GIF_FRAMES_H
#define QV3GIF_FRAMES_H

#include "qv3gif_host.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returned where a run over frames reaches the trailer: no failure, and
 * no frame. */
enum { Qv3GifEndOfFrames = 100 };

/* One frame as the file holds it. */
typedef struct Qv3GifFrame {
    uint16_t left, top, width, height; /* its rectangle on the screen */
    const uint8_t *indices;            /* width x height, rows top first, no padding */
    const uint8_t *palette;            /* colors x 3 bytes (red, green, blue) */
    uint32_t colors;                   /* of its own table, or else of the global one */
    int32_t transparent;               /* the index, or -1 */
    uint16_t delay;                    /* hundredths of a second */
    uint8_t disposal;                  /* 0 to 7, as written */
    uint8_t interlaced;                /* 0 or 1 */
    uint32_t damage;                   /* Qv3GifDamage... bits its data met */
} Qv3GifFrame;

/* The logical screen and what the file says before its first frame. */
typedef struct Qv3GifScreen {
    uint16_t width, height;
    uint8_t gif89a;               /* 1 for GIF89a, 0 for GIF87a */
    uint8_t background;           /* index into the global table */
    uint32_t globalColors;        /* 0 without a global table */
    const uint8_t *globalPalette; /* globalColors x 3 bytes, or null */
    int32_t loopCount;            /* of the looping extension; -1 without one */
} Qv3GifScreen;

/* The screen as a browser shows an animation: it starts transparent
 * (all bytes 0); each frame's pixels are drawn over it at the frame's
 * place, its transparent pixels leaving what is under them, indices past
 * its palette showing opaque black, what lies past the screen's edges not
 * shown; before the next frame is drawn, the frame's disposal applies: 2
 * clears its rectangle to transparent, 3 puts back what was there before
 * it, any other value keeps it. */
typedef struct Qv3GifCanvas Qv3GifCanvas;

/* A new canvas of width x height pixels (either may be 0), transparent,
 * into *canvas. Qv3GifFailureBadCall for a null `canvas`,
 * Qv3GifFailureOutOfMemory; *canvas is null on failure. */
QV3GIF_API int32_t Qv3GifCanvasNew(uint32_t width, uint32_t height, Qv3GifCanvas **canvas);

/* Draws `frame` (after the disposal of the frame drawn before it) and
 * sets *rgba to the screen as shown: width x height x 4 bytes (red,
 * green, blue, alpha 0 or 255), rows top first, owned by the canvas and
 * valid until the next call on it. The frame's indices and palette are
 * read during the call only. Qv3GifFailureBadCall for a null argument or
 * a frame without indices (or without a palette where it has colors);
 * Qv3GifFailureOutOfMemory, the screen as it was. */
QV3GIF_API int32_t Qv3GifCanvasDraw(Qv3GifCanvas *canvas, const Qv3GifFrame *frame,
                                    const uint8_t **rgba);

/* A larger screen, for frames of images that grow as they come: at
 * least width x height, what is shown at its top left kept, the rest
 * transparent; never smaller. *rgba (unless null) and the size
 * (*shownWidth, *shownHeight, unless null) as Qv3GifCanvasDraw gives
 * them. Qv3GifFailureOutOfMemory leaves the screen as it was. */
QV3GIF_API int32_t Qv3GifCanvasGrow(Qv3GifCanvas *canvas, uint32_t width, uint32_t height,
                                    const uint8_t **rgba, uint32_t *shownWidth,
                                    uint32_t *shownHeight);

/* Frees the canvas and its pixels; null is let be. */
QV3GIF_API void Qv3GifCanvasFree(Qv3GifCanvas *canvas);

/* How RGBA pixels of more colors than a GIF holds, or of partial alpha,
 * are made a palette image (what `qv3gif save` does with --colors,
 * --dither and --alpha-threshold): at most `colors` entries, 2 to 256,
 * the transparent one included; `dither` 1 for Floyd-Steinberg's error
 * diffusion, 0 for none; pixels of alpha below `alphaThreshold` (0 to
 * 256) transparent, the rest opaque. A null Qv3GifReduction means 256,
 * 1, 128. */
typedef struct Qv3GifReduction {
    uint32_t colors;
    uint32_t dither;
    uint32_t alphaThreshold;
} Qv3GifReduction;

/* What made a palette: the image's own colors, or a reduction because it
 * had more than `colors` of them, or partial alpha. */
enum { Qv3GifPaletteExact = 0, Qv3GifPaletteReducedColors = 1, Qv3GifPaletteReducedAlpha = 2 };

/* RGBA pixels (width x height x 4 bytes, rows top first) as a palette
 * image: exactly where they have at most how->colors colors (the
 * transparent entry included) and no partial alpha: the colors in the
 * order met, pixels of alpha 0 one entry of a color no other has; else
 * reduced as `how` says (Wu's bipartition refined by k-means). Fills
 * `indices` (width x height bytes, rows top first), `palette` (*colors x
 * 3 bytes; room for 768), *colors (1 to 256), *transparent (the entry of
 * the transparent pixels, or -1) and, unless null, *made (a
 * Qv3GifPalette... value). Qv3GifFailureBadCall for a null buffer or a
 * reduction out of range, Qv3GifFailureOutOfMemory; the outputs are then
 * undefined. */
QV3GIF_API int32_t Qv3GifReduceRgba(const uint8_t *rgba, uint32_t width, uint32_t height,
                                    const Qv3GifReduction *how, uint8_t *indices, uint8_t *palette,
                                    uint32_t *colors, int32_t *transparent, uint32_t *made);

/* What Qv3GifDifferenceRgba asks for. */
enum {
    /* The part is the smallest rectangle outside which `before` and
     * `after` agree (without it, the whole region). */
    Qv3GifDifferenceFindPart = 1,
    /* The part's pixels as they are, reduced where they must be
     * (Qv3GifReduceRgba), with no pixel made transparent for showing the
     * same as before. */
    Qv3GifDifferenceOpaque = 2
};

/* The part of a region that a frame is to write, and its palette. */
typedef struct Qv3GifChange {
    uint32_t left, top, width, height; /* in the region; 0 x 0: nothing differs */
    uint32_t colors;                   /* of `palette` */
    int32_t transparent;               /* its transparent entry, or -1 */
    uint8_t palette[768];
} Qv3GifChange;

/* The frame that shows `after` where `before` is shown, as `qv3gif make`
 * makes it: a region of width x height RGBA pixels of the two screens
 * (rows of beforeStride and afterStride bytes; a null `before` is a
 * transparent screen). With Qv3GifDifferenceFindPart the part is the
 * rectangle that changes (none: width and height 0, and nothing else
 * filled; a frame that shows no change can be one pixel); else the
 * region. Its pixels go to `indices` (change->width a row; room for
 * width x height bytes) and change's palette: with Qv3GifDifferenceOpaque
 * as Qv3GifReduceRgba makes them; else, of the part whole and the part
 * with every pixel that shows the same as `before` made transparent, the
 * one of fewer runs of one color (the whole where it has no more) whose
 * colors fit how->colors exactly, and the whole reduced where neither
 * does. Drawn over `before`, the frame shows `after` exactly unless it
 * was reduced; over pixels of `before` that are not transparent, a pixel
 * transparent in `after` cannot be shown by a frame (a viewer keeps
 * what is under it): clear the screen first (disposal 2). Failures as
 * Qv3GifReduceRgba's. */
QV3GIF_API int32_t Qv3GifDifferenceRgba(const uint8_t *before, size_t beforeStride,
                                        const uint8_t *after, size_t afterStride, uint32_t width,
                                        uint32_t height, const Qv3GifReduction *how, uint32_t flags,
                                        uint8_t *indices, Qv3GifChange *change);

#ifdef __cplusplus
}
#endif

#endif
