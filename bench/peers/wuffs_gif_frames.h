/* Every frame of a GIF file decoded by Wuffs, for the benchmark only. */
#ifndef QV3_BENCH_WUFFS_GIF_FRAMES_H
#define QV3_BENCH_WUFFS_GIF_FRAMES_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
/* The file at `path` read whole, then decoded into an indexed canvas: the
 * number of frames, or -1 when it cannot be read or decoded whole. */
int WuffsDecodeGifFrames(const char *path, double *megapixels);
/* `size` bytes in memory decoded into an indexed canvas (shown 0) or, as a
 * browser shows them (shown 1), into a canvas of 4 bytes a pixel that
 * starts transparent, each frame blended over it and disposed of (its
 * rectangle cleared, or put back as it was) before the next: the number of
 * frames, or -1. */
int WuffsDecodeGifMemory(const uint8_t *data, size_t size, int shown, double *megapixels);
#ifdef __cplusplus
}
#endif
#endif
