/* Writes a GIF file's frames in reverse order, played once, through the
 * edit call: every block the edit does not change is copied, and a frame
 * whose look depended on the frames before it is encoded again.
 * Usage: edit_frames IN OUT */
#include <qv3gif_edit.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: edit_frames IN OUT\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    size_t length = 0, capacity = 1 << 16;
    uint8_t *bytes = malloc(capacity);
    size_t got;
    while (bytes != NULL && (got = fread(bytes + length, 1, capacity - length, in)) > 0) {
        length += got;
        if (length == capacity) {
            uint8_t *grown = realloc(bytes, capacity * 2);
            if (grown == NULL) free(bytes);
            bytes = grown;
            capacity *= 2;
        }
    }
    fclose(in);
    if (bytes == NULL) return 1;

    /* How many frames: the edit of every frame says. */
    Qv3GifEdit edit = {sizeof edit};
    Qv3GifEdited edited;
    Qv3GifFailureDetail detail;
    if (Qv3GifEditBytes(bytes, length, &edit, &edited, &detail) != Qv3GifFailureNone) {
        fprintf(stderr, "edit_frames: %s cannot be edited (failure %d)\n", argv[1], detail.reason);
        free(bytes);
        return 1;
    }
    uint32_t count = edited.frames;
    Qv3GifEditedFree(&edited);
    uint32_t *order = malloc(count * sizeof *order);
    for (uint32_t i = 0; order != NULL && i < count; ++i) order[i] = count - 1 - i;
    edit.frames = order;
    edit.frameCount = count;
    edit.changes = Qv3GifEditLoop;
    edit.loopCount = -1;
    int32_t result = Qv3GifEditBytes(bytes, length, &edit, &edited, &detail);
    free(order);
    free(bytes);
    if (result != Qv3GifFailureNone) return 1;
    FILE *out = fopen(argv[2], "wb");
    int written = out != NULL && fwrite(edited.bytes, 1, edited.length, out) == edited.length;
    if (out != NULL && fclose(out) != 0) written = 0;
    printf("%s: %u frames reversed, %u encoded again\n", argv[2], edited.frames, edited.rewritten);
    Qv3GifEditedFree(&edited);
    return written ? 0 : 1;
}
