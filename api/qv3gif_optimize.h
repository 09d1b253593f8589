/*
 * Qv3Gif's optimizer: a GIF file made as small as it can be while every
 * frame shows the same, pixel for pixel, for as long (frames as shown by
 * Qv3GifDecoderNextComposed). What it does: colour tables of the fewest
 * entries (a power of two) the frame needs, one global table where every
 * colour the animation shows fits in one; each frame cropped to the part
 * of the screen it changes, its pixels that show the same as before made
 * transparent where that is shorter, the screen cleared after a frame
 * (disposal 2) only where the next must show transparent what it covered;
 * a frame that shows the same as the one before merged into it, their
 * delays added (where both are 2 hundredths or more, which browsers keep
 * as given); each frame's data encoded again or copied from the input,
 * whichever is smaller. Loop count, comments and application extensions
 * stay, in place; the background entry names the input's background
 * colour where the global table has it. Interlacing and bytes after the
 * trailer go. A file this cannot make smaller, or that it does not take
 * whole (damaged, cut short, a plain text extension, a frame or screen of
 * more than 64 million pixels), comes back as it is.
 *
 * Plain C; calls return a Qv3GifFailure (qv3gif_host.h). They keep no
 * state: any number run at once on any threads. No signal handler, no
 * fault guard.
 */
#ifndef QV3GIF_OPTIMIZE_H
#define QV3GIF_OPTIMIZE_H

#include "qv3gif_host.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Qv3GifOptimize's *kept: the input came back as it was, and why. */
enum {
    Qv3GifOptimizeMade = 0,      /* a new, smaller file */
    Qv3GifOptimizeNoSmaller = 1, /* the new file was not smaller */
    Qv3GifOptimizeNotWhole = 2   /* damaged, cut short, or holding what is not kept */
};

/* Optimizes `length` bytes of a GIF file (read during the call only) into
 * *out, *outLength bytes, to be freed with Qv3GifOptimizeFree; *kept
 * (unless null) says whether they are the input's bytes and why. Fails
 * with NotGif (no GIF signature and screen: *out null), OutOfMemory,
 * BadCall (a null argument). */
QV3GIF_API int32_t WINAPI Qv3GifOptimize(const uint8_t *bytes, size_t length, uint8_t **out,
                                         size_t *outLength, uint32_t *kept);
QV3GIF_API void WINAPI Qv3GifOptimizeFree(uint8_t *bytes);

/* The same from the file at `in` to `out` (which may be `in`): written
 * beside `out` and moved over it once complete, a device or pipe written
 * straight through; whatever stood at `out` stays on failure. Fails also
 * with CannotOpen (reading `in`), Changed (`in`, a file, changed while it
 * was read: its bytes are no one version of it) and CannotWrite. */
QV3GIF_API int32_t WINAPI Qv3GifOptimizeFile(const char *in, const char *out, uint32_t *kept);

#ifdef __cplusplus
}
#endif

#endif
