/*
 * Qv3Gif's edits of a whole GIF file in memory: frames selected (kept,
 * dropped, put in another order, repeated), delays, the loop count and
 * comments changed, every block the edit does not change copied byte for
 * byte. Plain C; the calls keep no state and run on any number of threads
 * at once. They install no signal handler and no fault guard.
 *
 * What a frame shows can depend on the frames before it (what their
 * disposal leaves, what shows through its transparent pixels). A frame
 * whose blocks, where it now stands, would show what it showed in the
 * source is copied; one that would not is written anew, as the part of the
 * screen it must change to show the same (its pixels exactly, unless it
 * needs more than 256 colors: then reduced); where it must show
 * transparent pixels over ones the frame before it left, that frame's
 * disposal becomes 2 (restore to background), and if that does not clear
 * them, that frame is written anew over the whole screen.
 */
#ifndef QV3GIF_EDIT_H
#define QV3GIF_EDIT_H

#include "qv3gif_frames.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Qv3GifEdit.changes: what the edit sets besides its frames and comments. */
enum {
    Qv3GifEditDelay = 1, /* every frame's delay: `delay` (or `delays`) */
    Qv3GifEditLoop = 2   /* the loop count: `loopCount` */
};

typedef struct Qv3GifEdit {
    uint32_t size; /* sizeof(Qv3GifEdit): fields past it are taken as 0 */
    /* The frames of the new file: `frameCount` indices of the source's
     * frames (0 first), in the order shown, each as often as given. NULL:
     * every frame, in order. */
    const uint32_t *frames;
    uint32_t frameCount;
    uint32_t changes; /* Qv3GifEdit... bits; 0: delays and loop count kept */
    /* With Qv3GifEditDelay: every frame's delay in hundredths of a second
     * (0 to 65535), unless `delays` gives each new frame its own,
     * `delayCount` of them, exactly as many as the new file has frames. */
    int32_t delay;
    const uint16_t *delays;
    uint32_t delayCount;
    /* With Qv3GifEditLoop: the looping extension's count (0: for ever, 1
     * to 65535), or -1 for none (the animation plays once). */
    int32_t loopCount;
    /* 1: every comment of the source is dropped. */
    uint32_t dropComments;
    /* Comments added before the trailer, `commentCount` texts ending in 0. */
    const char *const *comments;
    uint32_t commentCount;
    /* Where the look of frames is needed: frames and screens of more
     * pixels (width x height) fail with Qv3GifFailureTooLarge; 0: no limit. */
    uint64_t maxPixels;
    /* 0: the image data of the frames copied is copied. N (1 to 441): it
     * is encoded again, a pixel taking the index of another color within
     * N of its own (red, green and blue distance), or the transparent
     * index where what the new file shows under it is within N, where the
     * dictionary then holds a longer string: fewer codes, every pixel as
     * shown within N of what it was. The frame's palette, place and
     * graphic control are kept; it is written not interlaced, unless its
     * own block is no larger, which is then kept. Frames
     * written anew are not made lossy. */
    uint32_t lossy;
} Qv3GifEdit;

/* The new file: `length` bytes at `bytes`, freed by Qv3GifEditedFree;
 * `frames` it has, `rewritten` of them written anew. */
typedef struct Qv3GifEdited {
    uint8_t *bytes;
    size_t length;
    uint32_t frames;
    uint32_t rewritten;
} Qv3GifEdited;

/* Edits the GIF file of `length` bytes at `bytes` (read during the call
 * only) as `edit` says, into *edited. The source must be whole (a trailer
 * after its last frame); what follows the trailer is copied too. Fails
 * with NotGif, CutShort, NoTrailer, Damaged (frame `frame` cannot be
 * decoded where its look is needed), TooLarge (maxPixels), NoSuchFrame (an index past the last:
 * `frame` is the count), OutOfMemory, or BadCall (a null argument, no
 * frames, a delay out of range, delays that do not number the frames, a
 * loop count out of range); `detail` (unless null) gets the reason.
 * *edited is zeroed on failure. */
QV3GIF_API int32_t Qv3GifEditBytes(const uint8_t *bytes, size_t length, const Qv3GifEdit *edit,
                                   Qv3GifEdited *edited, Qv3GifFailureDetail *detail);

/* Frees the bytes of *edited and zeroes it; null is let be. */
QV3GIF_API void Qv3GifEditedFree(Qv3GifEdited *edited);

#ifdef __cplusplus
}
#endif

#endif
