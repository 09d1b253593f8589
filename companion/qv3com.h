/*
 * Qv3Com, the toolkit's companion library: files, the progress window,
 * the toolkit-wide error status and two DIB helpers. It knows nothing of
 * any image format.
 */
#ifndef QV3COM_H
#define QV3COM_H

#include "qv3kernel.h"

#include <stdint.h>

#if defined(_WIN32)
#if defined(QV3COM_BUILD)
#define QV3COM_API __declspec(dllexport)
#else
#define QV3COM_API __declspec(dllimport)
#endif
#else
#define QV3COM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The toolkit-wide error status, left for the host after each call. */
typedef enum ErrorStatus {
    StatusOk = 0,
    StatusCancelled = 1,
    StatusNoProgressWindow = 2,
    StatusUnsupportedImage = 4,
    StatusFailed = 6
} ErrorStatus;

/* Description of an image; 36 bytes, little-endian. Bytes 2 to 11 and 34
 * to 35 are the library's own and left alone by image modules. */
#pragma pack(push, 2)
typedef struct ImageInfo {
    int16_t bitsPerPixel;  /* 0 */
    uint8_t reserved1[10]; /* 2 */
    int32_t width;         /* 12 */
    int32_t height;        /* 16 */
    int32_t rowBytes;      /* 20: one row padded to a multiple of 4 bytes */
    uint32_t imageBytes;   /* 24: height x rowBytes */
    uint16_t formatCode;   /* 28: 6 GIF87a, 7 GIF89a; 0 for a DIB */
    uint16_t interlaced;   /* 30 */
    uint16_t frameTotal;   /* 32 */
    uint8_t reserved2[2];  /* 34 */
} ImageInfo;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ImageInfo) == 36, "ImageInfo is a 36-byte record");
static_assert(offsetof(ImageInfo, width) == 12 && offsetof(ImageInfo, height) == 16 &&
                  offsetof(ImageInfo, rowBytes) == 20 && offsetof(ImageInfo, imageBytes) == 24 &&
                  offsetof(ImageInfo, formatCode) == 28 && offsetof(ImageInfo, interlaced) == 30 &&
                  offsetof(ImageInfo, frameTotal) == 32,
              "ImageInfo field offsets");
#else
_Static_assert(sizeof(ImageInfo) == 36, "ImageInfo is a 36-byte record");
#endif

/* Records `status` for the host: the toolkit-wide status, which every
 * thread reads. It also ends the calling thread's own status (below). */
QV3COM_API void WINAPI SetErrorStatus(int32_t status);
/* Records `status` for the calling thread alone, for a call that was
 * refused because another thread's call runs: this thread's GetErrorStatus
 * returns it until the thread records a status with SetErrorStatus (or
 * ends it here with a negative status), while the call that runs and
 * every other thread go on with the toolkit-wide status. */
QV3COM_API void WINAPI SetThreadErrorStatus(int32_t status);
/* The calling thread's own status where it has one, else the toolkit-wide
 * status recorded last (StatusOk before any). */
QV3COM_API int32_t WINAPI GetErrorStatus(void);

/* The ImageInfo of a packed DIB: bitsPerPixel = biBitCount, width, height,
 * rowBytes and imageBytes at that depth; zero-filled for a bad handle. */
QV3COM_API ImageInfo WINAPI GetImageKind(HGLOBAL dib);
/* Bytes in one row of a DIB: bitsPerPixel x width bits, padded to a
 * multiple of 4 bytes. */
static inline uint64_t DibRowBytes(uint32_t bitsPerPixel, uint64_t width) {
    return (bitsPerPixel * width + 31) / 32 * 4;
}
/* Color-table entries of a DIB: biClrUsed when not 0, else 2^biBitCount
 * for 1 to 8 bits, else 0. */
QV3COM_API uint32_t WINAPI DibNumColors(const BITMAPINFOHEADER *header);

/* Progress window. Open: non-zero when the window is open. Progress: 0
 * when the user cancelled. The work goes to the hooks below. */
QV3COM_API int32_t WINAPI PercentDlgOpen(int32_t arg1, int32_t arg2, int32_t arg3);
QV3COM_API void WINAPI PercentDlgClose(void);
QV3COM_API int32_t WINAPI PercentProgress(uint32_t step, uint32_t total, int32_t low, int32_t high,
                                          int32_t quiet);

/* Files. Handles are 32-bit; -1 is no file. */
QV3COM_API int32_t WINAPI DataFileReadOpen(const char *path);
QV3COM_API int32_t WINAPI DataFileOpen(const char *path);       /* existing file, read and write */
QV3COM_API int32_t WINAPI DataFileCreateOpen(const char *path); /* created or truncated */
QV3COM_API uint32_t WINAPI DataFileSize(int32_t handle);
/* A block holding the first `size` bytes of the open file and then `slack`
 * zero bytes, made without reading the file where the system can map it;
 * null where it cannot (the caller then reads the file into a block of its
 * own) or when memory runs out. */
QV3COM_API HGLOBAL WINAPI DataFileViewBlock(int32_t handle, uint32_t size, uint32_t slack);
/* Whether a file of `size` bytes is better loaded as a view than copied:
 * a first load costs about the same either way (measured up to 16 MB), a
 * copy needs no fault guard at a later load, and a view shares the
 * system's pages where a copy doubles them, so only very large files are
 * viewed (4 MB and more). 0 where the system makes no views. */
QV3COM_API int32_t WINAPI DataFileViewWorthwhile(uint32_t size);
/* A block of the same kind whose bytes are read from the open file once,
 * into memory of its own: what the file does afterwards never reaches
 * them. Kept once freed, for DataFileKeptViewBlock, only where `settled`
 * asks for it and the file's stamps are settled as the read begins and the
 * same after it (then found again settled). Null where the system has no such block, or when memory
 * or the read fails (the caller then reads the file into a block itself). */
QV3COM_API HGLOBAL WINAPI DataFileCopyBlock(int32_t handle, uint32_t size, uint32_t slack,
                                            int32_t settled);
/* Non-zero for a block that shows a file's pages (DataFileViewBlock, or
 * such a view kept): a read of it faults where the file was cut short,
 * and wants the fault guard. 0 for a copy and for every other block. */
QV3COM_API int32_t WINAPI DataFileBlockMapped(HGLOBAL block);
/* The block that DataFileViewBlock or DataFileCopyBlock gave for the file `path` names, when
 * that block was freed last and the file is still as it was (the same
 * file, size and time stamps), without opening the file; its size goes to
 * `size`, and to `settled` whether the file's version was settled once the
 * view was handed out (see DataFileVersionSettled). Null otherwise (the
 * caller then opens the file). */
QV3COM_API HGLOBAL WINAPI DataFileKeptViewBlock(const char *path, uint32_t slack, uint32_t *size,
                                                int32_t *settled);
/* A number that stands for the open file as it is now (its identity, size
 * and time stamps): equal numbers before and after reading it mean that no
 * write changed it meanwhile. 0 on failure. */
QV3COM_API uint64_t WINAPI DataFileVersion(int32_t handle);
/* A number that stands for the open file's identity, size and last write
 * alone: a move of the file leaves it as it was, a write changes it. 0 on
 * failure. */
QV3COM_API uint64_t WINAPI DataFileWriteStamp(int32_t handle);
/* DataFileVersion, and to `settled` whether that version is settled: the
 * file's time stamps lie at least 2 seconds (the coarsest stamps of common
 * file systems) before now, so that any later write gives it other stamps
 * and the version stands for the bytes read from now on. A file written
 * within the last 2 seconds may be written again under the same stamps:
 * its version proves nothing beyond the read that checked it. */
QV3COM_API uint64_t WINAPI DataFileVersionSettled(int32_t handle, int32_t *settled);
/* Non-zero unless `block` is a view from DataFileViewBlock or
 * DataFileKeptViewBlock whose file changed since the view was made. */
QV3COM_API int32_t WINAPI DataFileBlockUnchanged(HGLOBAL block);
/* For a view block, a number that stands for the file it shows as the
 * view was made: blocks with one number show the same file, with the same
 * stamps since (a kept view handed out again keeps the number it had); the
 * same bytes only where those stamps were settled (DataFileKeptViewBlock's
 * `settled`). 0 for a block that is no view. */
QV3COM_API uint64_t WINAPI DataFileBlockVersion(HGLOBAL block);
/* Lets go of a view kept for a later load (see DataFileKeptViewBlock) once
 * its file was deleted, replaced or changed: the file is not held open for
 * nobody. */
QV3COM_API void WINAPI DataFileDropStaleViews(void);
QV3COM_API int32_t WINAPI __hread(int32_t handle, void *buffer, int32_t count); /* bytes read */
QV3COM_API int32_t WINAPI __hwrite(int32_t handle, const void *buffer,
                                   int32_t count); /* -1: failed */
QV3COM_API int32_t WINAPI __llseek(int32_t handle, int32_t offset,
                                   int32_t origin); /* 0 start, 1 here, 2 end */
QV3COM_API void WINAPI DataFileClose(int32_t handle);
/* Waits until what was written through `handle` is on the disk. Non-zero
 * on success. */
QV3COM_API int32_t WINAPI DataFileFlush(int32_t handle);
QV3COM_API int32_t WINAPI DataFileDelete(const char *path); /* non-zero when deleted */
/* Reads `count` bytes at offset `at` of the open file, whatever the
 * handle's place (which may move): the bytes read (fewer where the file
 * ends), -1 on failure. */
QV3COM_API int32_t WINAPI DataFileReadAt(int32_t handle, uint64_t at, void *buffer, int32_t count);
/* Writes `count` bytes at offset `at`, the same way: `count`, or -1 when
 * not all of them were written (GetLastError says why). */
QV3COM_API int32_t WINAPI DataFileWriteAt(int32_t handle, uint64_t at, const void *buffer,
                                          int32_t count);
/* The open file's size in bytes, -1 on failure. */
QV3COM_API int64_t WINAPI DataFileLength(int32_t handle);
/* How many names (hard links) the open file has; 0 on failure. */
QV3COM_API uint32_t WINAPI DataFileLinks(int32_t handle);
/* Cuts the open file to `size` bytes. Non-zero on success. */
QV3COM_API int32_t WINAPI DataFileTruncate(int32_t handle, uint64_t size);
/* Waits until the bytes written through `handle` are on the disk (its
 * times may follow later). Non-zero on success. */
QV3COM_API int32_t WINAPI DataFileFlushData(int32_t handle);
/* Non-zero when `path` leads to the open file itself, not to another file
 * moved to that name since it was opened. */
QV3COM_API int32_t WINAPI DataFileNamedBy(int32_t handle, const char *path);

/* What a path to be written names. DataFileTarget follows links to the
 * name that finally stands for the file (a dangling link: the name it
 * gives) and puts it into `target`:
 * - TargetMissing: nothing there yet; it is created under that name;
 * - TargetRegular: a regular file the caller may write; it is replaced
 *   whole (DataFileCreateBeside, then DataFileCommitReplace);
 * - TargetStream: a device, FIFO or socket; it is written straight through
 *   the name as given, never replaced or deleted;
 * - TargetUnusable (0): a folder, too many links, a name too long, or a
 *   file the caller may not write. */
typedef enum DataFileTargetKind {
    TargetUnusable = 0,
    TargetMissing = 1,
    TargetRegular = 2,
    TargetStream = 3
} DataFileTargetKind;
QV3COM_API int32_t WINAPI DataFileTarget(const char *path, char *target, int32_t targetBytes);
/* A new empty file in the folder of `target`, short-named, private until
 * it is committed; its name goes to `beside`. Non-zero on success. */
QV3COM_API int32_t WINAPI DataFileCreateBeside(const char *target, char *beside,
                                               int32_t besideBytes);
/* Moves the complete file `beside` over `target` in one step, flushed to
 * disk, keeping the replaced file's permissions (and its owner and group
 * where the caller may). Non-zero on success; `beside` stays on failure. */
QV3COM_API int32_t WINAPI DataFileCommitReplace(const char *beside, const char *target);
/* An exclusive lock that serializes the read-rebuild-replace of `target`
 * (a name from DataFileTarget) between processes: it waits for the lock and
 * holds it until DataFileUnlockTarget; a missing target is locked by its
 * folder. A replace by another process while waiting is seen, and the new
 * file locked. The lock, or -1. */
QV3COM_API int32_t WINAPI DataFileLockTarget(const char *target);
QV3COM_API void WINAPI DataFileUnlockTarget(int32_t lock);
/* Non-zero when the open file is a regular file (not a device or pipe). */
QV3COM_API int32_t WINAPI DataFileIsRegular(int32_t handle);

/* For hosts. The progress window is drawn by whoever installs hooks. */
typedef struct Qv3ProgressHooks {
    void *context;
    int32_t (*open)(void *context, int32_t arg1, int32_t arg2,
                    int32_t arg3); /* non-zero: the window is open */
    int32_t (*report)(void *context, uint32_t step, uint32_t total,
                      int32_t quiet); /* 0: the user cancelled */
    void (*close)(void *context);
} Qv3ProgressHooks;
/* null: the default, which opens, draws nothing and never cancels. The
 * record is copied. */
QV3COM_API void WINAPI SetProgressHooks(const Qv3ProgressHooks *hooks);
/* For hosts: asked when a wait of the file calls (for an append's lock, a
 * full pipe, a FIFO without a reader) is interrupted by a signal; non-zero
 * gives the wait up as the user's cancel (StatusCancelled). Without it, or
 * with null, the wait goes on. A failed file call leaves the system's
 * reason for GetLastError. */
QV3COM_API void WINAPI SetWaitInterruptHook(int32_t (*cancelled)(void *context), void *context);

#ifdef __cplusplus
}
#endif

#endif
