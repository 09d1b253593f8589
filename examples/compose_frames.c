/* Composes two frames on a canvas as a browser shows them, then makes the
 * second screen a frame of only what changed and reduces the first to 4
 * colours; prints what each call gave.
 * Usage: compose_frames */
#include <qv3gif_frames.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each step after the canvas is made runs only while `failure` is none, so the first failure skips
   the rest, still reaches the one free at the end and sets the exit code. */
int main(void) {
    enum { W = 8, H = 4 };
    static const uint8_t palette[] = {255, 255, 255, 200, 0, 0, 0, 0, 200};
    uint8_t background[W * H], spot[2 * 2] = {1, 1, 1, 2};
    memset(background, 0, sizeof background);
    /* Three colors, no transparent index (-1), a delay of 10 hundredths of a second, and disposal
       1, so this frame stays under the second. */
    Qv3GifFrame first = {0, 0, W, H, background, palette, 3, -1, 10, 1, 0, 0};
    Qv3GifFrame second = {5, 1, 2, 2, spot, palette, 3, -1, 10, 1, 0, 0};

    Qv3GifCanvas *canvas = NULL;
    const uint8_t *rgba = NULL;
    if (Qv3GifCanvasNew(W, H, &canvas) != Qv3GifFailureNone) return 1;
    uint8_t before[W * H * 4], indices[W * H], palette4[768];
    int32_t failure = Qv3GifCanvasDraw(canvas, &first, &rgba);
    if (failure == Qv3GifFailureNone) {
        /* The second draw composes on the same canvas and sets `rgba` anew, so the first screen is
           copied out for the comparison. */
        memcpy(before, rgba, sizeof before);
        failure = Qv3GifCanvasDraw(canvas, &second, &rgba);
    }
    Qv3GifChange change;
    if (failure == Qv3GifFailureNone)
        failure = Qv3GifDifferenceRgba(before, W * 4, rgba, W * 4, W, H, NULL,
                                       Qv3GifDifferenceFindPart, indices, &change);
    if (failure == Qv3GifFailureNone)
        printf("changed: %ux%u at %u,%u, %u colors\n", change.width, change.height, change.left,
               change.top, change.colors);
    uint32_t colors = 0, made = 0;
    int32_t transparent = -1;
    /* At most 4 colors, dithered, alpha below 128 transparent; the screen holds just white, red
       and blue, which fit. */
    const Qv3GifReduction four = {4, 1, 128};
    if (failure == Qv3GifFailureNone)
        failure =
            Qv3GifReduceRgba(rgba, W, H, &four, indices, palette4, &colors, &transparent, &made);
    if (failure == Qv3GifFailureNone)
        printf("screen: %u colors%s\n", colors, made == Qv3GifPaletteExact ? ", exactly" : "");
    /* Freed after the last use of `rgba`, which the canvas handed out. */
    Qv3GifCanvasFree(canvas);
    if (failure != Qv3GifFailureNone) fprintf(stderr, "failed: %d\n", (int)failure);
    return failure == Qv3GifFailureNone ? 0 : 1;
}
