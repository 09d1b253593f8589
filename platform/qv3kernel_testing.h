/*
 * The kernel layer's failure injection and counters, for the tests and
 * benchmarks of this tree: exported by the layer, never installed.
 */
#ifndef QV3KERNEL_TESTING_H
#define QV3KERNEL_TESTING_H

#include "qv3kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every allocation past the next `successes` ones fails (-1 ends it). */
QV3KERNEL_API void FailGlobalAllocAfter(int32_t successes);
/* The next file copy writes `bytes` bytes of the copy and then fails, as a
 * full disk would (-1 ends it). */
QV3KERNEL_API void FailFileCopyAfter(int64_t bytes);
/* The most bytes held in blocks at once since the last reset, and the reset
 * (to what is held now). */
QV3KERNEL_API uint64_t PeakGlobalBytes(void);
QV3KERNEL_API void ResetPeakGlobalBytes(void);
#if !defined(_WIN32)
/* For fuzzing: blocks above `bytes` fail like memory running out (0: the
 * 4 GiB - 1 limit again). */
QV3KERNEL_API void LimitGlobalBlockBytes(uint64_t bytes);
#endif

#ifdef __cplusplus
}
#endif

#endif
