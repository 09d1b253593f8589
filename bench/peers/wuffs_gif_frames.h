/* Every frame of the GIF file `path` decoded by Wuffs: the number of
 * frames, or -1 when the file cannot be read or decoded whole. */
#ifndef QV3_BENCH_WUFFS_GIF_FRAMES_H
#define QV3_BENCH_WUFFS_GIF_FRAMES_H
#ifdef __cplusplus
extern "C" {
#endif
int WuffsDecodeGifFrames(const char *path, double *megapixels);
#ifdef __cplusplus
}
#endif
#endif
