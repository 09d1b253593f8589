/* The benchmark's encoding peer: one indexed image written by cgif as a
 * GIF file. `colors` holds `entries` RGB triples (a power of two from 2 to
 * 256), `pixels` the image's indices row by row from the top. 1 when the
 * file was written. */
#ifndef QV3_BENCH_CGIF_SAVE_H
#define QV3_BENCH_CGIF_SAVE_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
int CgifSaveIndexed(const char *path, uint16_t width, uint16_t height, const uint8_t *colors,
                    uint16_t entries, const uint8_t *pixels);
#ifdef __cplusplus
}
#endif
#endif
