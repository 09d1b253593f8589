/*
 * Qv3Gif's frames, as the decoder and encoder handles hand them over:
 * one frame as a file holds it, and the logical screen it is shown on.
 * Plain C; every call of the handles returns a Qv3GifFailure
 * (qv3gif_host.h), Qv3GifFailureNone (0) on success.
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

#ifdef __cplusplus
}
#endif

#endif
