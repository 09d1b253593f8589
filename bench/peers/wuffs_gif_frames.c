/* The benchmark's decoding peer: every frame of a GIF file decoded by Wuffs
 * into one indexed canvas (its palette beside it), the file read whole
 * first, as our load export reads it. Compiled only into the benchmark. */
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include "wuffs-v0.4.c"

#include "wuffs_gif_frames.h"

#include <stdio.h>
#include <stdlib.h>

/* The count is returned only once the decoder reports the end of the data; a failure in any frame
   gives -1, even after good ones. `megapixels` sums each decoded frame's own rectangle, not the
   canvas: a 500 x 400 frame adds 0.2. It stays unset when the file can't be opened or read. */
int WuffsDecodeGifFrames(const char *path, double *megapixels) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return -1;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* At least one byte is requested, since malloc(0) may return NULL and an empty file would then
       look like a failed allocation. */
    uint8_t *data = (uint8_t *)malloc(size > 0 ? (size_t)size : 1);
    if (data == NULL || fread(data, 1, (size_t)size, file) != (size_t)size) {
        fclose(file);
        free(data);
        return -1;
    }
    fclose(file);

    int frames = -1;
    uint8_t *canvas = NULL, *work = NULL;
    wuffs_gif__decoder decoder;
    /* `true` marks the input as complete, so a file that is cut short ends in an error status
       instead of a request for more bytes. */
    wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader(data, (size_t)size, true);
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
        wuffs_base__pixel_config__set(&image.pixcfg, WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                      WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
        /* The palette takes 256 entries of 4 bytes, and one index byte per pixel makes up the
           rest: 320 x 200 needs 1024 + 64000 = 65024 bytes. The cast comes first so that the
           product is computed in size_t. */
        const size_t canvasBytes = 1024 + (size_t)width * height;
        const size_t workBytes = (size_t)wuffs_gif__decoder__workbuf_len(&decoder).max_incl;
        canvas = (uint8_t *)calloc(canvasBytes, 1);
        work = (uint8_t *)malloc(workBytes > 0 ? workBytes : 1);
        if (canvas == NULL || work == NULL ||
            wuffs_base__pixel_buffer__set_from_slice(&buffer, &image.pixcfg,
                                                     wuffs_base__make_slice_u8(canvas, canvasBytes))
                    .repr != NULL)
            goto done;
        for (int count = 0;; ++count) {
            wuffs_base__frame_config frame;
            wuffs_base__status status =
                wuffs_gif__decoder__decode_frame_config(&decoder, &frame, &source);
            /* The end of the data is itself a non-NULL status, so it must be tested before the
               general check below. `count` rises only after a frame is fully decoded, so here it
               equals the number of finished frames. */
            if (status.repr == wuffs_base__note__end_of_data) {
                frames = count;
                break;
            }
            if (status.repr != NULL) break;
            status = wuffs_gif__decoder__decode_frame(
                &decoder, &buffer, &source, WUFFS_BASE__PIXEL_BLEND__SRC,
                wuffs_base__make_slice_u8(work, workBytes), NULL);
            if (status.repr != NULL) break;
            const wuffs_base__rect_ie_u32 bounds = wuffs_base__frame_config__bounds(&frame);
            *megapixels += (double)wuffs_base__rect_ie_u32__width(&bounds) *
                           wuffs_base__rect_ie_u32__height(&bounds) / 1e6;
        }
    }
/* Every path after the read ends here; buffers not yet allocated are still NULL, which free
   accepts. */
done:
    free(work);
    free(canvas);
    free(data);
    return frames;
}
