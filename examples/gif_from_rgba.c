/* Makes an animation of RGBA images in memory through the encoder handle
 * (each reduced to a palette and written as the part that changes), then
 * reads it back as shown through the decoder handle and checks that every
 * screen is the image it was made of.
 * Usage: gif_from_rgba [FILE] (FILE: where the animation is written too) */
#include <qv3gif_decode.h>
#include <qv3gif_encode.h>

#include <stdio.h>
#include <string.h>

enum { kWidth = 40, kHeight = 24, kFrames = 6 };

/* A sky with a ball that moves right by 5 pixels a frame. */
static void Draw(int frame, uint8_t *rgba) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t *p = rgba + 4 * (y * kWidth + x);
            const int dx = x - (6 + 5 * frame), dy = y - 12;
            const int ball = dx * dx + dy * dy <= 16;
            p[0] = ball ? 230 : 90;
            p[1] = ball ? 60 : (uint8_t)(140 + y);
            p[2] = ball ? 40 : 220;
            p[3] = 255;
        }
}

int main(int argc, char **argv) {
    static uint8_t images[kFrames][kWidth * kHeight * 4];
    Qv3GifEncodeOptions options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.loopCount = 0;                  /* for ever */
    options.reduction.colors = 64;          /* at most 64 colors a frame */
    options.reduction.dither = 1;           /* Floyd-Steinberg where reduced */
    options.reduction.alphaThreshold = 128; /* alpha below: transparent */
    Qv3GifEncoder *encoder = NULL;
    int32_t failure = Qv3GifEncoderToMemory(kWidth, kHeight, &options, &encoder);
    for (int frame = 0; frame < kFrames && failure == Qv3GifFailureNone; ++frame) {
        Draw(frame, images[frame]);
        Qv3GifRgbaFrame given;
        memset(&given, 0, sizeof given);
        given.width = kWidth;
        given.height = kHeight;
        given.channels = 4;
        given.delay = 8;    /* hundredths of a second */
        given.disposal = 1; /* keep: the next frame is drawn over it */
        failure = Qv3GifEncoderAddRgba(encoder, images[frame], kWidth * 4, &given);
    }
    const uint8_t *bytes = NULL;
    size_t length = 0;
    if (failure == Qv3GifFailureNone) failure = Qv3GifEncoderFinish(encoder, &bytes, &length);
    if (failure != Qv3GifFailureNone) {
        fprintf(stderr, "gif_from_rgba: not made (failure %d)\n", failure);
        Qv3GifEncoderClose(encoder);
        return 1;
    }
    if (argc > 1) {
        FILE *file = fopen(argv[1], "wb");
        if (file == NULL || fwrite(bytes, 1, length, file) != length) {
            fprintf(stderr, "gif_from_rgba: cannot write %s\n", argv[1]);
            if (file != NULL) fclose(file);
            Qv3GifEncoderClose(encoder);
            return 1;
        }
        fclose(file);
    }

    /* The bytes stay the encoder's until it is closed: the decoder borrows
     * them. */
    Qv3GifDecoder *decoder = NULL;
    failure = Qv3GifDecoderOpenMemory(bytes, length, NULL, &decoder);
    int frames = 0, same = 0;
    unsigned long written = 0;
    for (; failure == Qv3GifFailureNone; ++frames) {
        Qv3GifFrame frame;
        const uint8_t *screen = NULL;
        failure = Qv3GifDecoderNextComposed(decoder, &frame, &screen);
        if (failure != Qv3GifFailureNone) break;
        written += (unsigned long)frame.width * frame.height;
        same += frames < kFrames && memcmp(screen, images[frames], sizeof images[0]) == 0;
    }
    Qv3GifDecoderClose(decoder);
    Qv3GifEncoderClose(encoder);
    if (failure != Qv3GifEndOfFrames || frames != kFrames || same != kFrames) {
        fprintf(stderr, "gif_from_rgba: %d of %d frames shown as made (failure %d)\n", same, frames,
                failure);
        return 1;
    }
    printf("%d frames, %zu bytes, %lu of %d pixels written, every frame shown as made\n", frames,
           length, written, kFrames * kWidth * kHeight);
    return 0;
}
