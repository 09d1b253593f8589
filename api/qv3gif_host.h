/*
 * Qv3Gif's host interface: what a host such as the qv3gif tool needs
 * besides the three exports. The description of a whole file, the run
 * over a file's frames that reads the file once, an animation written in
 * one pass, and a single image made in memory. Plain C, one prefix;
 * exported by the Linux library (the Windows DLL exports the three
 * functions of its definition file only). Like the exports, these calls
 * run one at a time: a call that starts while another call of the module
 * runs is refused, and changes nothing that the running call sees (see
 * docs/api.md).
 */
#ifndef QV3GIF_HOST_H
#define QV3GIF_HOST_H

#include "qv3gif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A frame as the description of a file meets it. */
typedef struct Qv3GifFrameDescription {
    uint16_t left, top, width, height;
    uint16_t bitsPerPixel; /* 1, 4 or 8: of the DIB that a load gives */
    uint32_t colors;       /* entries of the frame's own table */
    uint8_t localTable;    /* 0 or 1 */
    uint8_t interlaced;    /* 0 or 1 */
    uint16_t delay;        /* hundredths of a second; 0 without a graphic control */
    uint8_t disposal;      /* 0 to 7 */
    int32_t transparent;   /* the index, or -1 */
} Qv3GifFrameDescription;

/* Where the description of a file ended. */
typedef enum Qv3GifWalkEnd {
    Qv3GifWalkComplete = 0,  /* the trailer was reached */
    Qv3GifWalkNotGif = 1,    /* no GIF87a or GIF89a signature and screen */
    Qv3GifWalkCutShort = 2,  /* the data ends inside frame `frames` */
    Qv3GifWalkNoTrailer = 3, /* the data ends between blocks */
    Qv3GifWalkUnreadable = 4 /* the file cannot be read, or changed while it was */
} Qv3GifWalkEnd;

/* What the description reports, in file order; any hook may be null. */
typedef struct Qv3GifFileDescriber {
    void *context;
    void (*screen)(void *context, const char *version, uint16_t width, uint16_t height,
                   uint32_t globalColors, uint8_t background);
    /* The count of the first looping extension (NETSCAPE2.0 or ANIMEXTS1.0). */
    void (*loop)(void *context, uint16_t count);
    /* A comment's bytes, all of them. */
    void (*comment)(void *context, const uint8_t *bytes, uint32_t length);
    /* Each whole frame, with the last graphic control since the one before. */
    void (*frame)(void *context, const Qv3GifFrameDescription *frame);
} Qv3GifFileDescriber;

/* Walks the whole file `path` without decoding it: a Qv3GifWalkEnd, with
 * the number of whole frames met in `frames`. StatusOk when the walk
 * reaches the trailer, StatusFailed otherwise. */
QV3GIF_API int32_t WINAPI Qv3GifDescribeFile(const char *path, const Qv3GifFileDescriber *describer,
                                             uint64_t *frames);

/* The labels of the extensions that GIF89a defines; any other is unknown. */
typedef enum Qv3GifExtensionLabel {
    Qv3GifLabelPlainText = 0x01,
    Qv3GifLabelGraphicControl = 0xF9,
    Qv3GifLabelComment = 0xFE,
    Qv3GifLabelApplication = 0xFF
} Qv3GifExtensionLabel;

/* What Qv3GifDescribeBlocks reports besides the description; any hook may
 * be null. */
typedef struct Qv3GifBlockDescriber {
    uint32_t size; /* sizeof(Qv3GifBlockDescriber): hooks past it are taken as null */
    void *context;
    /* Each extension as the walk meets it, in file order among the frames'
     * hooks: its label and, of an application extension, its first
     * sub-block (the identifier and authentication code, 11 bytes as a
     * rule: "NETSCAPE2.0", "ICCRGBG1012", "XMP DataXMP"), else null and 0.
     * An extension of an unknown label is reported by its label; the walk
     * then reads its bytes as introducers. */
    void (*extension)(void *context, uint8_t label, const uint8_t *identifier, uint32_t length);
    /* The frame that a cut file (Qv3GifWalkCutShort) ends in: `placed` 1
     * when its descriptor is whole (its place, size and table are known),
     * 0 when the data ends inside the descriptor (only its graphic control
     * is). */
    void (*cut)(void *context, const Qv3GifFrameDescription *frame, int32_t placed);
} Qv3GifBlockDescriber;

/* Qv3GifDescribeFile's walk (`describer` as it takes it), with the hooks of
 * `blocks` (may be null) and, in `trailing` (may be null), the bytes that
 * follow the trailer: 0 unless the walk is Qv3GifWalkComplete. */
QV3GIF_API int32_t WINAPI Qv3GifDescribeBlocks(const char *path,
                                               const Qv3GifFileDescriber *describer,
                                               const Qv3GifBlockDescriber *blocks, uint64_t *frames,
                                               uint64_t *trailing);

/* Where a file's trailer lies as the module's walk finds it (the walk of
 * Qv3GifDescribeFile, of the info export and of every load), for a host
 * that writes after a file's frames itself. */
typedef struct Qv3GifTrailer {
    uint64_t version; /* DataFileVersion of the file that was walked, unchanged meanwhile */
    uint64_t size;    /* its bytes */
    uint64_t at;      /* the trailer's offset: at + 1 == size when nothing follows it */
    uint64_t frames;  /* the whole frames before it */
    uint16_t screenWidth, screenHeight;
    uint8_t gif89a; /* 1 for GIF89a, 0 for GIF87a */
} Qv3GifTrailer;
/* Walks `path` as Qv3GifDescribeFile does and fills `trailer`: a
 * Qv3GifWalkEnd; the fields are 0 unless it is Qv3GifWalkComplete. A file
 * that changed while it was walked, or that the name no longer leads to
 * afterwards, is Qv3GifWalkUnreadable, with Qv3GifFailureChanged. */
QV3GIF_API int32_t WINAPI Qv3GifFindTrailer(const char *path, Qv3GifTrailer *trailer);

/* The run over a file's frames, reading it once: Qv3GifOpenFrames, then
 * Qv3GifNextFrame until it ends, then Qv3GifCloseFrames, which must follow
 * every open that succeeded. Each frame's DIB is the one _QV3GifFileLoad
 * gives for its index; the caller owns it. */
QV3GIF_API int32_t WINAPI Qv3GifOpenFrames(const char *path); /* 1, or 0 holding nothing */

/* A frame as the run sees it before anything is made for it. */
typedef struct Qv3GifFrameShape {
    uint16_t width, height;
    uint16_t bitsPerPixel; /* of the DIB a load makes */
    uint8_t interlaced;
    /* its place on the screen and the graphic control since the frame
     * before (transparent: the index, or -1), known also of the frame
     * that a cut file ends in, which the file's description lacks */
    uint16_t left, top;
    uint8_t disposal;
    int32_t transparent;
} Qv3GifFrameShape;
/* What the host wants of a frame. */
typedef enum Qv3GifFrameWish {
    Qv3GifFrameCountOnly = 0, /* the DIB with its header and colors, its pixels left 0 */
    Qv3GifFrameDecode = 1,    /* the DIB, decoded */
    Qv3GifFramePassOver = 2,  /* nothing: no DIB, and the run goes on */
    Qv3GifFrameSalvage = 3    /* decoded; of damaged data the rows before the damage */
} Qv3GifFrameWish;
typedef int32_t (*Qv3GifFrameWanted)(void *context, const Qv3GifFrameShape *frame);
/* How a call of Qv3GifNextFrame ended. */
typedef enum Qv3GifFrameEnd {
    Qv3GifFrameGiven = 0,      /* a DIB, or null for a frame that failed (damaged data, no
                                  memory, a cancel, which leaves StatusCancelled) */
    Qv3GifFramesEnded = 1,     /* the trailer: no more frames */
    Qv3GifFramePassedOver = 2, /* the frame that `wanted` passed over */
    Qv3GifFrameSalvaged = 3    /* the DIB of a damaged frame: the rows decoded before the
                                  damage, the rest 0; the run goes on past its data */
} Qv3GifFrameEnd;

/* The next frame: its DIB, or null. `wanted` (null: decode every frame)
 * sees each frame first. `ended` gets a Qv3GifFrameEnd. After a frame that
 * failed the run is over: close it. StatusOk unless the frame failed; with
 * no run open, null with StatusFailed and Qv3GifFailureBadCall. */
QV3GIF_API HGLOBAL WINAPI Qv3GifNextFrame(int32_t quiet, Qv3GifFrameWanted wanted, void *context,
                                          int32_t *ended);
QV3GIF_API void WINAPI Qv3GifCloseFrames(void);

/* What the last frame decoded (by _QV3GifFileLoad or the frame run) met
 * of damaged image data and let pass:
 * Qv3GifDamageUndefinedCode, codes the dictionary did not hold yet (a
 * first code read as 0, a later one as the entry it is about to make);
 * Qv3GifDamageRowsMissing, data that ended before the last row (those rows
 * are 0). 0 for a frame without damage. */
enum { Qv3GifDamageUndefinedCode = 1, Qv3GifDamageRowsMissing = 2 };
QV3GIF_API uint32_t WINAPI Qv3GifLastFrameDamage(void);

/* Why the last call of the module (an export or a call above) failed, as
 * the step that failed recorded it; Qv3GifFailureNone after a call that did
 * not fail, or whose failure has no reason of its own (a DIB the writer does
 * not take, a call refused while another ran). The export's result and
 * status are as they always are; this only says more. */
typedef enum Qv3GifFailure {
    Qv3GifFailureNone = 0,
    Qv3GifFailureCannotOpen = 1, /* the file cannot be opened or read: GetLastError() says why */
    Qv3GifFailureNotGif = 2,     /* no GIF87a or GIF89a signature and screen */
    Qv3GifFailureCutShort = 3,   /* the data ends inside frame `frame` (after `frame` whole ones) */
    Qv3GifFailureNoTrailer = 4,  /* the data ends between blocks, before a trailer */
    Qv3GifFailureNoSuchFrame = 5, /* the file has `frame` frames */
    Qv3GifFailureNoPixels = 6,    /* frame `frame` is `width` x `height`: no rows to decode */
    Qv3GifFailureDamaged = 7,     /* frame `frame`'s image data is damaged */
    Qv3GifFailureTooLarge = 8,    /* a DIB or a file of more than 4 GB */
    Qv3GifFailureOutOfMemory = 9,
    Qv3GifFailureCancelled = 10,
    Qv3GifFailureChanged = 11,     /* another writer changed the file while it was read */
    Qv3GifFailureFault = 12,       /* a memory fault ended the call (a mapped file cut short) */
    Qv3GifFailureCannotWrite = 13, /* the new file, the temporary one or the one beside the
                                       target cannot be made or written: GetLastError() says why */
    Qv3GifFailureBadCall = 14      /* the call was given what it does not take (a null path or
                                       record, a frame's disposal or place out of range, no frame
                                       source), or Qv3GifNextFrame found no frame run open */
} Qv3GifFailure;
typedef struct Qv3GifFailureDetail {
    int32_t reason; /* a Qv3GifFailure */
    uint64_t frame;
    uint16_t width, height;
} Qv3GifFailureDetail;
/* The reason, and its detail in `detail` when that is not null. */
QV3GIF_API int32_t WINAPI Qv3GifLastFailure(Qv3GifFailureDetail *detail);

/* An animation written in one pass: the frames as `next` gives them, each
 * placed at its left and top (0,0 unless set) with its own delay and
 * transparent color, the screen as large as the frames reach (a frame that
 * would reach past 65535 fails the call), the looping extension with `loopCount` (0:
 * for ever), `comment` (or null) after the last frame; one frame makes a
 * single image. `path` is replaced whole once the file is complete (a new
 * file beside it moved over it); a device or pipe is refused. */
typedef struct Qv3GifFrameToWrite {
    HGLOBAL dib;         /* a palette DIB of 1, 4 or 8 bits; the caller's */
    uint16_t delay;      /* hundredths of a second */
    int32_t interlaced;  /* non-zero: the rows are written interlaced */
    int32_t transparent; /* non-zero: pixels of red, green, blue are transparent */
    int32_t red, green, blue;
    int32_t disposal;  /* after the frame: 1 keep (0 means 1 too), 2 background, 3 previous;
                          any other value fails the call (Qv3GifFailureBadCall) */
    int32_t left, top; /* its place on the screen (since 0.2); the struct comes zeroed */
} Qv3GifFrameToWrite;
/* Fills `frame` with frame `index`: 1, or 0 to end the call as cancelled
 * (StatusCancelled, Qv3GifFailureCancelled). A DIB the writer does not take
 * fails the call as the save export fails for it (StatusUnsupportedImage or
 * StatusFailed, no reason). The module is done with a frame's DIB when the
 * next one is asked for, or the call returns. The source must not call the
 * module (such a call is refused). */
typedef int32_t (*Qv3GifFrameSource)(void *context, uint32_t index, Qv3GifFrameToWrite *frame);
/* 1 when the whole file is written; 0 with `path` as it was. */
QV3GIF_API int32_t WINAPI Qv3GifWriteAnimation(const char *path, uint32_t frameCount,
                                               uint16_t loopCount, const char *comment,
                                               Qv3GifFrameSource next, void *context);

/* The single-image GIF file that the save export writes in saveMode 0
 * for these arguments, made in memory, without a file or a progress
 * window: a new block of its bytes, `length` of them, which the caller
 * owns and frees with GlobalFree. Null on failure (a DIB the writer does
 * not take, no memory), with the status as the save export sets it. */
QV3GIF_API HGLOBAL WINAPI Qv3GifSaveToMemory(HGLOBAL dib, int32_t interlaced, int32_t transparent,
                                             int32_t red, int32_t green, int32_t blue,
                                             const char *comment, uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif
