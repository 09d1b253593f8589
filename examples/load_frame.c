/* Loads one frame of a GIF file through the module and prints its size.
 * Usage: load_frame FILE [FRAME] */
#include <qv3gif.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: load_frame FILE [FRAME]\n");
        return 2;
    }
    const int32_t frame = argc > 2 ? atoi(argv[2]) : 0;
    HGLOBAL dib = _QV3GifFileLoad(argv[1], frame, 1, 0, 0, 0);
    if (dib == NULL) {
        fprintf(stderr, "load_frame: frame %d of %s could not be loaded (status %d)\n", frame,
                argv[1], GetErrorStatus());
        return 1;
    }
    const BITMAPINFOHEADER *header = (const BITMAPINFOHEADER *)GlobalLock(dib);
    printf("%s frame %d: %d x %d, %d bits per pixel\n", argv[1], frame, header->biWidth,
           header->biHeight, header->biBitCount);
    GlobalUnlock(dib);
    GlobalFree(dib);
    return 0;
}
