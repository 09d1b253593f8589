/* One indexed image through cgif's raw interface, written to a file through
 * stdio as its callback. Compiled only into the benchmark. */
#include "cgif_save.h"

#include "cgif_raw.h"

#include <stdio.h>

/* With an element size of 1, fwrite returns the number of bytes written, so a short write reaches
   cgif as CGIF_EWRITE. */
static int WriteToFile(void *context, const uint8_t *bytes, const size_t count) {
    return fwrite(bytes, 1, count, (FILE *)context) == count ? CGIF_OK : CGIF_EWRITE;
}

int CgifSaveIndexed(const char *path, uint16_t width, uint16_t height, const uint8_t *colors,
                    uint16_t entries, const uint8_t *pixels) {
    FILE *file = fopen(path, "wb");
    if (file == NULL) return 0;
    CGIFRaw_Config config = {0};
    config.pWriteFn = WriteToFile;
    config.pContext = file;
    config.pGCT = (uint8_t *)colors;
    config.width = width;
    config.height = height;
    config.sizeGCT = entries;
    CGIFRaw *gif = cgif_raw_newgif(&config);
    int ok = gif != NULL;
    if (ok) {
        CGIFRaw_FrameConfig frame = {0};
        frame.pImageData = (uint8_t *)pixels;
        frame.width = width;
        frame.height = height;
        ok = cgif_raw_addframe(gif, &frame) == CGIF_OK;
        /* The close stands left of && so that it runs even after a failed frame and releases the
           encoder; the earlier failure still keeps ok at 0. */
        ok = cgif_raw_close(gif) == CGIF_OK && ok;
    }
    /* Closing comes last because cgif writes through this stream until its own close, and buffered
       bytes may fail to reach the disk only here. */
    ok = fclose(file) == 0 && ok;
    return ok;
}
