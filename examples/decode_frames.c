/* Decodes every frame of a GIF file through a decoder handle and prints
 * each frame's rectangle, delay and colors, and the file's extensions
 * other than graphic controls with the frame each precedes.
 * Usage: decode_frames FILE */
#include <qv3gif_decode.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: decode_frames FILE\n");
        return 2;
    }
    Qv3GifDecoder *decoder = NULL;
    int32_t result = Qv3GifDecoderOpenFile(argv[1], NULL, &decoder);
    if (result != Qv3GifFailureNone) {
        fprintf(stderr, "decode_frames: %s cannot be decoded (failure %d)\n", argv[1], result);
        return 1;
    }
    Qv3GifScreen screen;
    Qv3GifDecoderScreen(decoder, &screen);
    printf("%s: %u x %u, loop count %d\n", argv[1], screen.width, screen.height, screen.loopCount);
    uint32_t extensions = 0;
    Qv3GifDecoderExtensionCount(decoder, &extensions);
    for (uint32_t i = 0; i < extensions; ++i) {
        Qv3GifExtension extension;
        if (Qv3GifDecoderExtension(decoder, i, &extension) == Qv3GifFailureNone)
            printf("extension 0x%02X (%u bytes) before frame %u\n", extension.label,
                   extension.length, extension.frame);
    }
    Qv3GifFrame frame;
    int frames = 0;
    while ((result = Qv3GifDecoderNextFrame(decoder, &frame)) == Qv3GifFailureNone) {
        printf("frame %d: %u x %u at %u,%u, delay %u, %u colors, first index %u\n", frames,
               frame.width, frame.height, frame.left, frame.top, frame.delay, frame.colors,
               frame.width > 0 && frame.height > 0 ? frame.indices[0] : 0);
        ++frames;
    }
    Qv3GifDecoderClose(decoder);
    if (result != Qv3GifEndOfFrames) {
        fprintf(stderr, "decode_frames: frame %d failed (failure %d)\n", frames, result);
        return 1;
    }
    return 0;
}
