/*
 * Qv3Gif's lossless append: a frame added to the end of a GIF file that
 * any program wrote, every byte before its trailer kept. Plain C. The call
 * returns a Qv3GifFailure (qv3gif_host.h): Qv3GifFailureNone (0) on
 * success. It holds no state between calls and installs no signal handler
 * or fault guard: any number of appends run at once on any threads, and
 * appends to one file (from threads or processes) take turns.
 *
 * The new blocks are the frame's graphic control (its delay, disposal and
 * transparent index), its image descriptor with a color table of its own
 * (2, 16 or 256 entries for up to 2, 16 or 256 colors, as
 * Qv3GifEncoderAddFrame writes a frame), its image data, the comment when
 * one is given, and the trailer. Where the file ends with its trailer, has
 * one name and keeps its header (GIF89a, a screen that holds the frame),
 * the blocks are written where the file stands: past the old trailer
 * first, flushed, then over it. Any other file (GIF87a, a screen the frame
 * widens, bytes after the trailer, a second name) is replaced whole: a new
 * file beside it, walked before it is moved over the target.
 *
 * Each write is asked against the version of the file that was walked: a
 * file that another program changed meanwhile is left as that program
 * wrote it (Qv3GifFailureChanged), and blocks already written past its
 * trailer are taken back while they are still its last bytes.
 */
#ifndef QV3GIF_APPEND_H
#define QV3GIF_APPEND_H

#include "qv3gif_frames.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qv3GifAppendOptions {
    uint32_t size;       /* sizeof(Qv3GifAppendOptions) */
    uint32_t flags;      /* Qv3GifAppend... bits; 0: none */
    const char *comment; /* a comment written after the new frame, or NULL */
    /* Called as the frame is encoded (`done` of `total` rows) and before
     * each step that changes the file; 0 cancels: the call fails with
     * Qv3GifFailureCancelled and the file is as it was. NULL: no reports. */
    int32_t (*progress)(void *context, uint64_t done, uint64_t total);
    void *context; /* handed to progress */
} Qv3GifAppendOptions;

/* Qv3GifAppendOptions.flags. */
enum {
    /* The new frame takes the delay of the target's last frame (0 where
     * that frame has no graphic control) instead of its own. */
    Qv3GifAppendLastDelay = 1,
    /* A path where no file stands gets a new GIF of the frame alone: an
     * animation of one frame that loops for ever, the screen as large as
     * the frame reaches, the comment after it (written beside the path and
     * moved into place). Without it such a path fails with
     * Qv3GifFailureCannotOpen. */
    Qv3GifAppendCreate = 2
};

/* What Qv3GifAppendReport.event says beyond the failure's reason. */
enum {
    Qv3GifAppendNoEvent = 0,
    /* The path names no regular file (a folder, a device, a pipe). */
    Qv3GifAppendNotRegular = 1,
    /* Another program cut the file between the last look at it and the
     * write of the frame's first byte over the old trailer: its file now
     * holds that byte at `strayByteAt` (undoFailed is 1). */
    Qv3GifAppendCutMeanwhile = 2,
    /* The name was moved to another file while the frame was written in
     * place: the frame went into the file the name led to at the start. */
    Qv3GifAppendRenamedMeanwhile = 3,
    /* The new file of a whole rewrite, walked before the move, does not
     * hold the target's frames and the new one. */
    Qv3GifAppendNewFileWrong = 4
};

typedef struct Qv3GifAppendReport {
    uint32_t size;         /* sizeof(Qv3GifAppendReport) */
    uint64_t framesBefore; /* frames of the target before the append */
    uint32_t rewritten;    /* 0: the new blocks written where the file stands; 1: replaced
                              whole (or made, with Qv3GifAppendCreate) */
    uint32_t undoFailed;   /* 1: a failed write could not be taken back (the file may differ) */
    Qv3GifFailureDetail failure; /* why it failed (Qv3GifFailureNone on success); for a target
                                    that is no whole GIF, the reason its walk stopped */
    uint32_t systemError;        /* the system's error number where a file call failed, else 0 */
    uint32_t event;              /* a Qv3GifAppend...Event value */
    uint64_t strayByteAt;        /* with Qv3GifAppendCutMeanwhile: where that byte went */
} Qv3GifAppendReport;

/* Appends `frame` (indexed: its rectangle, indices, palette, transparent
 * index, delay, disposal, interlacing as in Qv3GifFrame; `damage` is not
 * read) as the new last frame of the whole GIF at `path`, keeping every
 * byte before its trailer (the version becomes GIF89a and the screen grows
 * to hold the frame, as the only changes to the header). The frame's bytes
 * are read during the call only. `options` and `report` may be NULL (no
 * flags, comment or reports).
 *
 * Fails, with the file as it was (unless report->undoFailed is 1), with:
 * BadCall (a null path or frame, a frame that breaks the rules of
 * Qv3GifEncoderAddFrame, or options or a report of an unknown size);
 * CannotOpen (the file cannot be opened or locked: systemError says why;
 * no file there without Qv3GifAppendCreate; event Qv3GifAppendNotRegular);
 * NotGif, CutShort, NoTrailer (the target is no whole GIF file: nothing is
 * appended to it); Changed (another program changed, moved or cut the file
 * while it was read or written); CannotWrite (a write failed: systemError
 * says why); OutOfMemory; Cancelled. */
QV3GIF_API int32_t WINAPI Qv3GifAppendFrame(const char *path, const Qv3GifFrame *frame,
                                            const Qv3GifAppendOptions *options,
                                            Qv3GifAppendReport *report);

#ifdef __cplusplus
}
#endif

#endif
