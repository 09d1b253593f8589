/* Appends a frame to a GIF file, keeping every byte that was there before
 * its trailer: a dot of 8 x 8 in the screen's top left corner, shown for
 * half a second. A path where no file stands gets a GIF of the frame.
 * Usage: append_frame FILE */
#include <qv3gif_append.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: append_frame FILE\n");
        return 2;
    }
    static const uint8_t palette[2 * 3] = {0, 0, 0, 40, 160, 220};
    uint8_t indices[8 * 8];
    for (int i = 0; i < 8 * 8; ++i) {
        const int x = i % 8 - 4, y = i / 8 - 4;
        indices[i] = x * x + y * y < 12; /* 1: the dot, 0: transparent */
    }
    Qv3GifFrame frame;
    memset(&frame, 0, sizeof frame);
    frame.width = frame.height = 8;
    frame.indices = indices;
    frame.palette = palette;
    frame.colors = 2;
    frame.transparent = 0;
    frame.delay = 50;   /* hundredths of a second */
    frame.disposal = 1; /* kept under the frames after it */
    Qv3GifAppendOptions options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.flags = Qv3GifAppendCreate;
    Qv3GifAppendReport report;
    memset(&report, 0, sizeof report);
    report.size = sizeof report;
    const int32_t failure = Qv3GifAppendFrame(argv[1], &frame, &options, &report);
    if (failure != Qv3GifFailureNone) {
        fprintf(stderr, "append_frame: nothing appended to %s (failure %d, system error %u)%s\n",
                argv[1], failure, report.systemError,
                report.undoFailed ? ": the file may have changed" : "");
        return 1;
    }
    printf("%s: frame %llu appended %s\n", argv[1], (unsigned long long)report.framesBefore,
           report.rewritten ? "in a new file moved over it" : "where the file stands");
    return 0;
}
