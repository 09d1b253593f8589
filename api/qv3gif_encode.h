/*
 * Qv3Gif's encoder handle: a GIF file written a frame at a time, to a path
 * or into memory, by a handle that owns all of its state. Any number of
 * encoders run at once on any threads, each used by one thread at a time;
 * they share nothing with each other or with the exports, and install no
 * signal handler or fault guard. Plain C. Every call returns a
 * Qv3GifFailure (qv3gif_host.h): Qv3GifFailureNone (0) on success.
 *
 * Frames added by Qv3GifEncoderAddFrame are written as the save export and
 * Qv3GifWriteAnimation write them, bit for bit: a frame of at most 2 colors
 * as they write a 1-bit DIB, of at most 16 as a 4-bit one, else as an
 * 8-bit one (a color table of 2, 16 or 256 entries, the unused ones
 * black). One frame makes a single image with a global color table and no
 * delay, disposal or looping extension, as the save export writes it
 * (unless Qv3GifEncodeOneFrameAnimated asks otherwise); more make an
 * animation. Every other frame (RGBA and RGB images, and indexed ones with
 * Qv3GifEncodeSmallTables) has a table of the fewest entries its indices
 * need (the highest used plus one, rounded up to a power of two, at least
 * 2), its codes as narrow as that table allows; the frames of an animation
 * share one global table of their colors where they fit in 256 (gathered
 * while frames are held, up to 64 MB of them), each frame keeping a table
 * of its own only where that writes fewer bytes. RGBA and RGB images are
 * added as `qv3gif make` adds image files: reduced to a palette where they
 * must be, and made the parts of the screen that change.
 */
#ifndef QV3GIF_ENCODE_H
#define QV3GIF_ENCODE_H

#include "qv3gif_frames.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qv3GifEncoder Qv3GifEncoder;

typedef struct Qv3GifEncodeOptions {
    uint32_t size;       /* sizeof(Qv3GifEncodeOptions) */
    int32_t loopCount;   /* of the looping extension (0: for ever, 1 to 65535); -1: no
                            extension, the animation plays once */
    const char *comment; /* written after the last frame, or NULL; copied at the open */
    /* Called as rows are encoded: `done` of `total` rows of the frames added
     * so far; 0 cancels (the call that encodes fails with
     * Qv3GifFailureCancelled, and the encoder is spent). NULL: no reports. */
    int32_t (*progress)(void *context, uint64_t done, uint64_t total);
    void *context;  /* handed to progress */
    uint32_t flags; /* Qv3GifEncode... bits; 0: none */
    /* How Qv3GifEncoderAddRgba makes a palette of an image: colors 0 (or
     * options of an older size, without this field): 256 colors, dithered,
     * alpha threshold 128 (Qv3GifReduceRgba's defaults). */
    Qv3GifReduction reduction;
    /* 0: Qv3GifEncoderAddRgba writes a frame after the first as the part
     * of the screen it changes, as `qv3gif make` does; 1: every frame as
     * given, whole. */
    uint32_t wholeFrames;
} Qv3GifEncodeOptions;

/* Qv3GifEncodeOptions.flags. */
enum {
    /* One frame alone is written as an animation too, not as a single
     * image: the looping extension (unless loopCount is -1), the frame's
     * delay and disposal, its color table its own. */
    Qv3GifEncodeOneFrameAnimated = 1,
    /* Frames added by Qv3GifEncoderAddFrame get the smallest tables too,
     * as those of Qv3GifEncoderAddRgba do (see there), instead of the save
     * export's 2, 16 or 256 entries. */
    Qv3GifEncodeSmallTables = 2,
    /* Each image added by Qv3GifEncoderAddRgba is what the screen shows
     * where it lies (its pixels of alpha 0 show nothing there; the screen
     * elsewhere stays as it was), as frames of a GIF shown one after the
     * other are; the encoder chooses each frame's disposal (1, keep, or 2,
     * clear) and the frame's given disposal is not read. The first frame
     * is the part of the screen that is not transparent; each after it the
     * part that changed. Where the first screen has a transparent pixel
     * and the animation loops, the last frame is the whole screen, cleared
     * after it, so that the first is shown over nothing again. */
    Qv3GifEncodeAsShown = 4
};
/* An image to be added as a frame: width x height pixels (1 to 65535
 * each), of 4 channels (red, green, blue, alpha) or 3 (red, green, blue:
 * opaque), placed at left, top; its delay, disposal (0 to 7) and
 * interlacing (0 or 1) as in Qv3GifFrame. */
typedef struct Qv3GifRgbaFrame {
    uint32_t width, height;
    uint32_t channels;
    uint16_t left, top;
    uint16_t delay;
    uint8_t disposal;
    uint8_t interlaced;
} Qv3GifRgbaFrame;

/* An encoder that writes `path` (NULL options: loop for ever, no comment,
 * no progress). The file is written beside `path` and moved over it by
 * Qv3GifEncoderFinish; until then whatever stands at `path` is untouched,
 * and a failed or closed encoder leaves no file behind. A device or pipe is
 * written straight through, which needs a screen given in full (0 x 0 there
 * is Qv3GifFailureBadCall). `screenWidth` x `screenHeight` (up to 65535) is
 * the logical screen, which every frame must lie inside; 0 x 0: as large as
 * the frames reach. On success `*encoder` is the new handle, to be closed
 * with Qv3GifEncoderClose; on failure it is NULL and nothing is left. */
QV3GIF_API int32_t WINAPI Qv3GifEncoderToFile(const char *path, uint32_t screenWidth,
                                              uint32_t screenHeight,
                                              const Qv3GifEncodeOptions *options,
                                              Qv3GifEncoder **encoder);
/* The same, the file made in memory (see Qv3GifEncoderFinish). */
QV3GIF_API int32_t WINAPI Qv3GifEncoderToMemory(uint32_t screenWidth, uint32_t screenHeight,
                                                const Qv3GifEncodeOptions *options,
                                                Qv3GifEncoder **encoder);

/* Adds an indexed frame, written as given: its rectangle, indices (width x
 * height, rows top first, each below `colors`), palette (`colors`, 1 to
 * 256, RGB triples), transparent index (-1, or below `colors`), delay,
 * disposal (0 to 7), interlaced (0 or 1); `damage` is not read. The frame's
 * bytes are copied: the caller's may go when the call returns. A frame
 * that breaks these rules is Qv3GifFailureBadCall and changes nothing. Any
 * other failure spends the encoder (every later call fails, Close removes
 * what was written). */
QV3GIF_API int32_t WINAPI Qv3GifEncoderAddFrame(Qv3GifEncoder *encoder, const Qv3GifFrame *frame);

/* Adds an image as a frame, as `qv3gif make` makes one of an image file:
 * its pixels (`rgba`, rows top first of `stride` bytes, at least width x
 * channels) made a palette image as Qv3GifReduceRgba makes it with the
 * options' reduction (exactly where the image has few enough colors and
 * no partial alpha; pixels of alpha 0 transparent). Unless the options
 * ask for whole frames, a frame after the first is written as the part
 * of the screen it changes: the image drawn over the screen as the frames
 * before left it (its transparent pixels keep what is under them), the
 * rectangle that differs written, with what shows the same made
 * transparent where that leaves fewer runs of one color, reduced again
 * only where that part holds more colors than the reduction allows; a
 * frame that changes nothing is one pixel at 0,0. A frame is written whole
 * where it or the frame before has a disposal other than 0 or 1 (what it
 * is drawn over is then not what was shown), and after a frame added by
 * Qv3GifEncoderAddFrame. What a viewer shows is the images drawn one over
 * the other, exactly where no reduction was needed. The pixels are read
 * during the call only. A frame that breaks these rules, or lies outside
 * the screen, is Qv3GifFailureBadCall and changes nothing; other failures
 * (OutOfMemory, Cancelled, CannotWrite) spend the encoder. */
QV3GIF_API int32_t WINAPI Qv3GifEncoderAddRgba(Qv3GifEncoder *encoder, const uint8_t *rgba,
                                               uint32_t stride, const Qv3GifRgbaFrame *frame);

/* An extension block (`length` bytes from its 0x21 through its
 * terminating 0: a comment, an application extension, plain text, any
 * label but a graphic control, 0xF9, which the encoder writes for each
 * frame) written as it is before the next frame added, or, where no frame
 * follows, after the last one (before the options' comment). Copied.
 * Qv3GifFailureBadCall for bytes that are not one whole extension, changing
 * nothing. A looping extension given here is written beside the one the
 * options ask for: give loopCount -1 to write only this one. */
QV3GIF_API int32_t WINAPI Qv3GifEncoderAddBlock(Qv3GifEncoder *encoder, const uint8_t *bytes,
                                                size_t length);

/* Writes the last frame and the trailer. To a path: the file is moved into
 * place, and `bytes` and `length` (either may be NULL) are set to NULL and
 * 0. In memory: `*bytes` and `*length` are the file, owned by the encoder
 * until it is closed. At least one frame must have been added. */
QV3GIF_API int32_t WINAPI Qv3GifEncoderFinish(Qv3GifEncoder *encoder, const uint8_t **bytes,
                                              size_t *length);

/* Why the encoder's last failing call failed (Qv3GifFailureNone when none
 * did), its detail in `detail` when not NULL. */
QV3GIF_API int32_t WINAPI Qv3GifEncoderFailure(const Qv3GifEncoder *encoder,
                                               Qv3GifFailureDetail *detail);

/* Frees the encoder (NULL: nothing). An encoder not finished leaves no file:
 * what it wrote beside the path is removed. */
QV3GIF_API void WINAPI Qv3GifEncoderClose(Qv3GifEncoder *encoder);

#ifdef __cplusplus
}
#endif

#endif
