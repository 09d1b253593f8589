/*
 * Qv3Gif's decoder handle: a GIF file's screen, comments and frames, raw
 * or as shown, one frame after the other. A handle owns all of its state: any number of
 * handles may run at once, each on one thread at a time. A handle installs
 * no signal handler and no fault guard: it reads a file read whole into
 * memory of its own, or the caller's bytes in place.
 *
 * Every call returns a Qv3GifFailure (qv3gif_host.h): Qv3GifFailureNone (0)
 * on success; the Next calls also Qv3GifEndOfFrames at the trailer.
 * The reason of a handle's last failure, with its detail, is the handle's
 * own (Qv3GifDecoderFailure); no call reads or changes Qv3GifLastFailure.
 */
#ifndef QV3GIF_DECODE_H
#define QV3GIF_DECODE_H

#include "qv3gif_frames.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qv3GifDecoder Qv3GifDecoder;

typedef struct Qv3GifDecodeOptions {
    uint32_t size; /* sizeof(Qv3GifDecodeOptions): fields past it are taken as 0 */
    /* 1: a frame whose data is damaged or cut short is still given, with
     * the rows decoded before the damage (the rest 0) and its damage bits;
     * 0: such a frame fails with Qv3GifFailureDamaged (or CutShort). */
    uint32_t salvage;
    /* Frames of more pixels (width x height) fail with
     * Qv3GifFailureTooLarge before anything is made of them; 0: no limit. */
    uint64_t maxPixels;
    /* Called as the rows of a frame are decoded: `done` of `total` rows.
     * Returning 0 cancels: the call fails with Qv3GifFailureCancelled.
     * Null: no reports. */
    int32_t (*progress)(void *context, uint64_t done, uint64_t total);
    void *context; /* handed to progress */
} Qv3GifDecodeOptions;

/* Opens the GIF file at `path`, read whole into the handle's memory (the
 * file may change or go away afterwards). `options` may be null (the
 * defaults: no salvage, no limit, no reports). On success *decoder is a
 * new handle, to be closed with Qv3GifDecoderClose; on failure it is null
 * and nothing is held. Fails with CannotOpen (errno says why), NotGif,
 * TooLarge (4 GB and more), OutOfMemory or BadCall (a null argument). */
QV3GIF_API int32_t Qv3GifDecoderOpenFile(const char *path, const Qv3GifDecodeOptions *options,
                                         Qv3GifDecoder **decoder);

/* Opens `length` bytes of a GIF file in memory. The bytes are borrowed,
 * not copied: the caller keeps them alive and unchanged until the handle
 * is closed. Otherwise as Qv3GifDecoderOpenFile. */
QV3GIF_API int32_t Qv3GifDecoderOpenMemory(const uint8_t *bytes, size_t length,
                                           const Qv3GifDecodeOptions *options,
                                           Qv3GifDecoder **decoder);

/* The logical screen, the global palette and the loop count of the first
 * looping extension (NETSCAPE2.0 or ANIMEXTS1.0) anywhere in the file, -1
 * without one. Pointers in it stay valid until the handle is closed. */
QV3GIF_API int32_t Qv3GifDecoderScreen(Qv3GifDecoder *decoder, Qv3GifScreen *screen);

/* The frames the open found whole in the file: the run gives as many,
 * one more where salvage gives the frame the data ends in, fewer where a
 * frame fails. */
QV3GIF_API int32_t Qv3GifDecoderFrameCount(Qv3GifDecoder *decoder, uint32_t *count);

/* The number of comment extensions in the file (those that end within
 * it), and comment `index` (0 first, in file order), its sub-blocks joined:
 * *bytes stays valid until the handle is closed. Fails with
 * Qv3GifFailureBadCall for an index beyond the last. */
QV3GIF_API int32_t Qv3GifDecoderCommentCount(Qv3GifDecoder *decoder, uint32_t *count);
QV3GIF_API int32_t Qv3GifDecoderComment(Qv3GifDecoder *decoder, uint32_t index,
                                        const uint8_t **bytes, uint32_t *length);

/* What an extension is (Qv3GifExtension.kind). */
enum {
    Qv3GifExtensionComment = 0,     /* label 0xFE */
    Qv3GifExtensionLooping = 1,     /* an application extension NETSCAPE2.0 or ANIMEXTS1.0 */
    Qv3GifExtensionApplication = 2, /* any other application extension (label 0xFF) */
    Qv3GifExtensionPlainText = 3,   /* label 0x01 */
    Qv3GifExtensionOther = 4        /* any other label */
};

/* An extension block as the file holds it. */
typedef struct Qv3GifExtension {
    const uint8_t *bytes; /* from its 0x21 through its terminating 0, as in the file */
    uint32_t length;      /* of `bytes` */
    uint8_t label;        /* its label byte */
    uint8_t kind;         /* a Qv3GifExtension... value */
    uint32_t frame;       /* the frames before it in the file: it precedes frame `frame` */
} Qv3GifExtension;

/* The number of extensions in the file other than graphic controls (those
 * that end within it: comments, application extensions, the looping one
 * among them, plain text and any other label), and extension `index` (0
 * first, in file order): `bytes` stays valid until the handle is closed.
 * Fails with Qv3GifFailureBadCall for an index beyond the last. */
QV3GIF_API int32_t Qv3GifDecoderExtensionCount(Qv3GifDecoder *decoder, uint32_t *count);
QV3GIF_API int32_t Qv3GifDecoderExtension(Qv3GifDecoder *decoder, uint32_t index,
                                          Qv3GifExtension *extension);

/* The next frame, decoded, into `frame`: its indices and palette are in
 * the handle's memory, valid until the next call on the handle. Returns
 * Qv3GifEndOfFrames at the trailer (frame untouched); on a failure the
 * frame is untouched and the run has ended: every later call fails the
 * same way. Failures: Damaged (frame `frame` of the detail), CutShort or
 * NoTrailer (the data ends), NoPixels, TooLarge, OutOfMemory, Cancelled. */
QV3GIF_API int32_t Qv3GifDecoderNextFrame(Qv3GifDecoder *decoder, Qv3GifFrame *frame);

/* As Qv3GifDecoderNextFrame, with the indices written to the caller's
 * `indices` of `capacity` bytes (at least width x height of the frame:
 * otherwise Qv3GifFailureBadCall, and the run stays where it was, at that
 * frame). The palette is the handle's. */
QV3GIF_API int32_t Qv3GifDecoderNextFrameInto(Qv3GifDecoder *decoder, Qv3GifFrame *frame,
                                              uint8_t *indices, size_t capacity);

/* The size of the screen that frames as shown cover: the logical screen,
 * or where it is 0 wide or high, as wide or high as the frames reach. */
QV3GIF_API int32_t Qv3GifDecoderShownSize(Qv3GifDecoder *decoder, uint32_t *width,
                                          uint32_t *height);

/* The next frame as shown: decoded as by Qv3GifDecoderNextFrame (`frame`
 * as it gives it) and drawn on the handle's canvas (Qv3GifCanvasDraw's
 * rules, the browsers'), and *rgba set to the screen after it: width x
 * height x 4 bytes (Qv3GifDecoderShownSize; red, green, blue, alpha 0 or
 * 255), rows top first, owned by the handle and valid until the next
 * call on it. With salvage, a damaged frame is drawn with the rows it
 * gave. A run is shown or raw: after a frame was given raw this is
 * Qv3GifFailureBadCall. Fails as Qv3GifDecoderNextFrame does, and with
 * TooLarge where the screen has more pixels than maxPixels; *rgba is
 * null on anything but success. */
QV3GIF_API int32_t Qv3GifDecoderNextComposed(Qv3GifDecoder *decoder, Qv3GifFrame *frame,
                                             const uint8_t **rgba);

/* As Qv3GifDecoderNextComposed, the screen copied to the caller's `rgba`
 * of `capacity` bytes (at least width x height x 4: otherwise
 * Qv3GifFailureBadCall, the run where it was; null where the screen has
 * no pixels). The frame's indices and palette are the handle's. */
QV3GIF_API int32_t Qv3GifDecoderNextComposedInto(Qv3GifDecoder *decoder, Qv3GifFrame *frame,
                                                 uint8_t *rgba, size_t capacity);

/* Up to `count` next frames as shown in one call: each drawn as by
 * Qv3GifDecoderNextComposedInto and copied to rgba + i * width x height x 4
 * (`capacity` bytes in all, room for `count` screens: otherwise
 * Qv3GifFailureBadCall, the run where it was; null where the screen has no
 * pixels), `frames[i]` (when not null; room for `count`) as that call gives
 * it but with indices and palette null. *given is how many were given.
 * Returns 0 when `count` were given, Qv3GifEndOfFrames when the frames
 * ended after *given, else the failure of the frame after them. A screen
 * beyond maxPixels is Qv3GifFailureTooLarge whatever `count` (0 too),
 * before the room is looked at. A host that pays for each call (an
 * interpreter's lock) reads a file in one. */
QV3GIF_API int32_t Qv3GifDecoderNextComposedMany(Qv3GifDecoder *decoder, Qv3GifFrame *frames,
                                                 uint32_t count, uint8_t *rgba, size_t capacity,
                                                 uint32_t *given);

/* The reason of the handle's last failed call, with its detail when
 * `detail` is not null: Qv3GifFailureNone after a call that succeeded. */
QV3GIF_API int32_t Qv3GifDecoderFailure(Qv3GifDecoder *decoder, Qv3GifFailureDetail *detail);

/* Frees the handle and all it holds; null is allowed. */
QV3GIF_API void Qv3GifDecoderClose(Qv3GifDecoder *decoder);

/* Where a GIF's data ends, for data that comes in pieces (a pipe, a
 * socket): the finder follows the blocks as the pieces are fed to it, as
 * the decoder walks them, and says when the trailer has come. Bytes that
 * start no block between blocks are passed over and an unknown
 * extension's bytes are read as block introducers, as every walk of the
 * decoder does, so that the end found is where a decoder of the whole data
 * finds the trailer. A finder holds a few bytes of state and no piece. */
typedef struct Qv3GifEndFinder Qv3GifEndFinder;

/* A new finder into *finder (OutOfMemory, or BadCall for a null finder). */
QV3GIF_API int32_t Qv3GifEndFinderNew(Qv3GifEndFinder **finder);

/* Feeds the next `length` bytes. Returns Qv3GifEndOfFrames when the
 * trailer is among them (`*used`, where not null: the bytes up to it and
 * it included; what follows is no part of the GIF); Qv3GifFailureNone
 * when the end is still to come (`*used` = length); Qv3GifFailureNotGif
 * once the first 13 bytes are no GIF87a or GIF89a signature and screen
 * (`*used` = length). The same answer follows for every later piece (with
 * `*used` 0 after the end). Data that stops before its trailer is cut
 * short: the finder only ever answers Qv3GifFailureNone for it. */
QV3GIF_API int32_t Qv3GifEndFinderFeed(Qv3GifEndFinder *finder, const uint8_t *bytes, size_t length,
                                       size_t *used);

/* Frees the finder; null is allowed. */
QV3GIF_API void Qv3GifEndFinderFree(Qv3GifEndFinder *finder);

#ifdef __cplusplus
}
#endif

#endif
