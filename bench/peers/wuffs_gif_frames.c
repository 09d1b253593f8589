/* The benchmark's decoding peer: every frame of a GIF file decoded by Wuffs
 * into one indexed canvas (its palette beside it), the file read whole
 * first, as our load export reads it; or into a canvas of RGBA pixels as a
 * browser shows the frames. Compiled only into the benchmark. */
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include "wuffs-v0.4.c"

#include "wuffs_gif_frames.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the whole file into memory and passes it to WuffsDecodeGifMemory for the indexed canvas,
   so the disk read and the allocation count towards the caller's time. Returns the number of
   frames, or -1; when the file can't be read, *megapixels is left as it was. */
int WuffsDecodeGifFrames(const char *path, double *megapixels) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return -1;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* malloc(0) may return null, so an empty file gets one byte and a null here means only that
       memory ran out. */
    uint8_t *data = (uint8_t *)malloc(size > 0 ? (size_t)size : 1);
    if (data == NULL || fread(data, 1, (size_t)size, file) != (size_t)size) {
        fclose(file);
        free(data);
        return -1;
    }
    fclose(file);
    const int frames = WuffsDecodeGifMemory(data, (size_t)size, 0, megapixels);
    free(data);
    return frames;
}

/* The rectangle `r` of the canvas (`pixel` bytes a pixel, `width` wide)
 * copied to or from `saved`, or cleared (saved null). */
static void CopyRect(uint8_t *canvas, uint32_t width, uint32_t pixel, wuffs_base__rect_ie_u32 r,
                     uint8_t *saved, int toSaved) {
    /* The rows lie packed in `saved` without the canvas's stride, so a restore must be given the
       same rectangle as the save before it. */
    const size_t row = (size_t)(r.max_excl_x - r.min_incl_x) * pixel;
    for (uint32_t y = r.min_incl_y; y < r.max_excl_y; ++y) {
        uint8_t *at = canvas + ((size_t)y * width + r.min_incl_x) * pixel;
        uint8_t *keep = saved + (size_t)(y - r.min_incl_y) * row;
        if (saved == NULL)
            memset(at, 0, row);
        else if (toSaved)
            memcpy(keep, at, row);
        else
            memcpy(at, keep, row);
    }
}

/* Returns the number of frames only when the data runs to its proper end. An error in a late frame
   still gives -1, though *megapixels then holds the frames decoded before it. */
int WuffsDecodeGifMemory(const uint8_t *data, size_t size, int shown, double *megapixels) {
    int frames = -1;
    /* Null from the start, so that `done` can free all three whichever step failed. */
    uint8_t *canvas = NULL, *work = NULL, *saved = NULL;
    wuffs_gif__decoder decoder;
    /* The last argument marks the source as closed: no more bytes will come, so data cut short
       ends in a failing status. The cast only drops const for a reader. */
    wuffs_base__io_buffer source =
        wuffs_base__ptr_u8__reader((uint8_t *)(uintptr_t)data, size, true);
    wuffs_base__image_config image;
    wuffs_base__pixel_buffer buffer;
    *megapixels = 0;
    if (wuffs_gif__decoder__initialize(&decoder, sizeof decoder, WUFFS_VERSION,
                                       WUFFS_INITIALIZE__DEFAULT_OPTIONS)
                .repr != NULL ||
        wuffs_gif__decoder__decode_image_config(&decoder, &image, &source).repr != NULL)
        goto done;
    {
        const uint32_t width = wuffs_base__pixel_config__width(&image.pixcfg);
        const uint32_t height = wuffs_base__pixel_config__height(&image.pixcfg);
        const uint32_t pixel = shown ? 4 : 1;
        /* Replaces the pixel format the decoder reported, and must come before the buffer is laid
           over the canvas below. */
        wuffs_base__pixel_config__set(&image.pixcfg,
                                      shown ? WUFFS_BASE__PIXEL_FORMAT__RGBA_NONPREMUL
                                            : WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                      WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
        /* The indexed buffer takes its palette, 256 entries of 4 bytes, from the front of the same
           slice. A 320 x 200 screen needs 1024 + 64000 = 65024 bytes indexed, and 256000 as RGBA. */
        const size_t canvasBytes = (shown ? 0 : 1024) + (size_t)width * height * pixel;
        const size_t workBytes = (size_t)wuffs_gif__decoder__workbuf_len(&decoder).max_incl;
        /* Zeroed, so that the RGBA canvas starts fully transparent. */
        canvas = (uint8_t *)calloc(canvasBytes > 0 ? canvasBytes : 1, 1);
        work = (uint8_t *)malloc(workBytes > 0 ? workBytes : 1);
        if (shown) saved = (uint8_t *)malloc(canvasBytes > 0 ? canvasBytes : 1);
        if (canvas == NULL || work == NULL || (shown && saved == NULL) ||
            wuffs_base__pixel_buffer__set_from_slice(&buffer, &image.pixcfg,
                                                     wuffs_base__make_slice_u8(canvas, canvasBytes))
                    .repr != NULL)
            goto done;
        const wuffs_base__rect_ie_u32 screen = wuffs_base__make_rect_ie_u32(0, 0, width, height);
        for (int count = 0;; ++count) {
            wuffs_base__frame_config frame;
            wuffs_base__status status =
                wuffs_gif__decoder__decode_frame_config(&decoder, &frame, &source);
            /* The end of the data is also a non-null status, so it has to be told apart before the
               test for errors. */
            if (status.repr == wuffs_base__note__end_of_data) {
                frames = count;
                break;
            }
            if (status.repr != NULL) break;
            const wuffs_base__rect_ie_u32 bounds = wuffs_base__rect_ie_u32__intersect(
                &screen, wuffs_base__frame_config__bounds(&frame));
            const wuffs_base__animation_disposal disposal =
                wuffs_base__frame_config__disposal(&frame);
            /* Saved before decoding, which draws over these pixels. */
            if (shown && disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_PREVIOUS)
                CopyRect(canvas, width, pixel, bounds, saved, 1);
            /* Blending lets the canvas show through a frame's transparent pixels; the indexed
               canvas is simply overwritten. */
            status = wuffs_gif__decoder__decode_frame(
                &decoder, &buffer, &source,
                shown && !wuffs_base__frame_config__overwrite_instead_of_blend(&frame)
                    ? WUFFS_BASE__PIXEL_BLEND__SRC_OVER
                    : WUFFS_BASE__PIXEL_BLEND__SRC,
                wuffs_base__make_slice_u8(work, workBytes), NULL);
            if (status.repr != NULL) break;
            *megapixels += (double)wuffs_base__rect_ie_u32__width(&bounds) *
                           wuffs_base__rect_ie_u32__height(&bounds) / 1e6;
            /* Disposal waits until the frame is drawn, and prepares the canvas for the next one.
               Restoring the background clears to transparent, not to the file's background colour. */
            if (shown && disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_BACKGROUND)
                CopyRect(canvas, width, pixel, bounds, NULL, 0);
            else if (shown && disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_PREVIOUS)
                CopyRect(canvas, width, pixel, bounds, saved, 0);
        }
    }
done:
    free(saved);
    free(work);
    free(canvas);
    return frames;
}
