/*
 * Qv3Gif: the GIF module of the toolkit. Three exports, called one at a
 * time (the module is not re-entrant); every argument and result is 32
 * bits wide on the module's 32-bit home platform. Each export sets
 * StatusFailed in the companion library on entry; the host reads the final
 * status with GetErrorStatus.
 */
#ifndef QV3GIF_H
#define QV3GIF_H

#include "qv3com.h"

#if defined(_WIN32)
#define QV3GIF_API
#else
#define QV3GIF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Describes frame `frameIndex` (from 0 over the image descriptors; a
 * negative index counts as 0) of the GIF87a or GIF89a file `path` in the
 * caller's `info`. The file is walked from the header to the trailer
 * without decoding image data. formatCode is written once the signature is
 * accepted; bitsPerPixel, width, height, rowBytes, imageBytes and
 * interlaced when the chosen frame is met; frameTotal at the trailer. Other
 * fields, and all of them for a frame that does not exist, keep what the
 * caller put there.
 * Result: 1 when the walk reaches the trailer and the frames' heights add
 * up to more than 0, otherwise 0.
 * Status: StatusOk once the trailer is reached (also when the heights add
 * up to 0), otherwise StatusFailed.
 */
QV3GIF_API int32_t WINAPI _QV3GifFileInfo(const char *path, int32_t frameIndex, ImageInfo *info);

/*
 * Decodes frame `frameIndex` (from 0; a negative index or one past the last
 * frame gives 0) of the file `path` into a new packed DIB: BITMAPINFOHEADER,
 * the frame's own color table (2^bits entries, biClrUsed set when that is
 * not 2^biBitCount) and the rows, bottom row first, at 1, 4 or 8 bits per
 * pixel. The file must pass the info walk first (valid signature, trailer
 * reached, heights adding up to more than 0). Unless `quiet` is non-zero the
 * progress window is opened with the three progress arguments and closed
 * again; progress is reported per row.
 * Result: the DIB's handle, unlocked; the caller owns it and frees it with
 * GlobalFree. 0 when no DIB was made; nothing is held then.
 * Status: StatusOk with a DIB; StatusNoProgressWindow when the window cannot
 * be opened; StatusCancelled when the user cancelled; StatusFailed else.
 */
QV3GIF_API HGLOBAL WINAPI _QV3GifFileLoad(const char *path, int32_t frameIndex, int32_t quiet,
                                          int32_t progressArg1, int32_t progressArg2,
                                          int32_t progressArg3);

/*
 * Writes the packed DIB `dib` (1, 4 or 8 bits per pixel, bottom-up, width
 * and height 1 to 65535, at most 256 colors) as a GIF89a file.
 * saveMode 0: `path` becomes a file with this single image; it is written
 * beside `path` and moved over it once complete, so a failure leaves what
 * stood there untouched. saveMode 1: `dib` becomes the new last frame of the
 * animation in `path`, which is rebuilt into a new file beside it and moved
 * over it (a target without frames becomes a single image); every frame gets
 * `delay` (hundredths of a second), the looping extension is written and
 * only this call's comment is kept. `interlaced`, `transparent` with `red`,
 * `green`, `blue` (the transparent color, looked up in each frame's colors)
 * and `comment` (null or empty: none) apply to every image written. The DIB
 * stays the caller's; it is only read. Progress window as for the load.
 * An append may check the carried frames on threads of its own (up to 8,
 * all ended before it returns, blocking every signal but the faults); the
 * environment variable QV3GIF_APPEND_THREADS=N sets how many at most (1:
 * none, every frame in turn on the caller's thread).
 * Result: 1 when the file is written, 0 otherwise (then no file is left that
 * was not there, and a target is byte for byte as it was).
 * Status: StatusOk on success; StatusUnsupportedImage for 16 or more bits
 * per pixel; StatusNoProgressWindow; StatusCancelled; StatusFailed else
 * (also for any saveMode but 0 and 1).
 */
QV3GIF_API int32_t WINAPI _QV3GifFileSave(const char *path, HGLOBAL dib, int32_t interlaced,
                                          int32_t transparent, int32_t red, int32_t green,
                                          int32_t blue, int32_t saveMode, int32_t delay,
                                          const char *comment, int32_t quiet, int32_t progressArg1,
                                          int32_t progressArg2, int32_t progressArg3);

#ifdef __cplusplus
}
#endif

#endif
