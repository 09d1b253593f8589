/*
 * The companion's failure injection, for the tests of this tree: exported
 * by the library, never installed.
 */
#ifndef QV3COM_TESTING_H
#define QV3COM_TESTING_H

#include "qv3com.h"
#include "qv3kernel_testing.h"

#ifdef __cplusplus
extern "C" {
#endif

/* After `successes` more writes succeed, every __hwrite fails; -1 ends it. */
QV3COM_API void WINAPI FailFileWritesAfter(int32_t successes);
/* The seconds by which a file's stamps must lie before now for its version
 * to count as settled (DataFileVersionSettled); -1 puts back the 2. */
QV3COM_API void WINAPI SetVersionSettleSeconds(int32_t seconds);
/* Versions (DataFileVersion, DataFileWriteStamp, DataFileVersionSettled's
 * number) take a file's times cut down to whole multiples of `seconds`, as
 * a file system with stamps that coarse keeps them, so that a same-size
 * rewrite keeps the version; 0 takes them as they are. Whether a version
 * is settled is still asked of the times as they are. */
QV3COM_API void WINAPI SetVersionStampGrain(int32_t seconds);
/* Files of `bytes` bytes and more are worth a view (DataFileViewWorthwhile);
 * -1 puts back the 4 MB. */
QV3COM_API void WINAPI SetFileViewFromBytes(int64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
