/* Writes a small animation through the encoder handle: a square that
 * moves across a screen of 32 x 16, four frames, looping for ever.
 * Usage: encode_animation FILE */
#include <qv3gif_encode.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: encode_animation FILE\n");
        return 2;
    }
    static const uint8_t palette[2 * 3] = {255, 255, 255, 200, 40, 40};
    Qv3GifEncodeOptions options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.loopCount = 0; /* for ever; -1 plays once */
    options.comment = "made by encode_animation";
    Qv3GifEncoder *encoder = NULL;
    int32_t failure = Qv3GifEncoderToFile(argv[1], 32, 16, &options, &encoder);
    for (int frame = 0; frame < 4 && failure == Qv3GifFailureNone; ++frame) {
        uint8_t indices[16 * 16];
        for (int i = 0; i < 16 * 16; ++i) {
            const int x = i % 16, y = i / 16;
            indices[i] = x >= 4 && x < 12 && y >= 4 && y < 12;
        }
        Qv3GifFrame given;
        memset(&given, 0, sizeof given);
        given.left = (uint16_t)(frame * 5);
        given.width = given.height = 16;
        given.indices = indices;
        given.palette = palette;
        given.colors = 2;
        given.transparent = -1;
        given.delay = 10;   /* hundredths of a second */
        given.disposal = 2; /* the background after the frame */
        failure = Qv3GifEncoderAddFrame(encoder, &given);
    }
    if (failure == Qv3GifFailureNone) failure = Qv3GifEncoderFinish(encoder, NULL, NULL);
    Qv3GifEncoderClose(encoder); /* unfinished: no file is left */
    if (failure != Qv3GifFailureNone) {
        fprintf(stderr, "encode_animation: %s not written (failure %d)\n", argv[1], failure);
        return 1;
    }
    printf("%s: 4 frames\n", argv[1]);
    return 0;
}
