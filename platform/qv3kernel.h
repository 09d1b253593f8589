/*
 * The kernel calls that the module and its companion need: movable global
 * memory blocks, string helpers, temporary files, file copy and the fault
 * guard of the reading side.
 *
 * On Windows the real kernel supplies everything but the fault guard; on
 * other systems this layer does (the .cpp files beside this header). Code above this layer
 * includes this header and nothing system-specific.
 */
#ifndef QV3KERNEL_H
#define QV3KERNEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#define QV3KERNEL_API

/* Test builds count the blocks of the real kernel: the calls that make and
 * free blocks go through the layer's counting versions, which call the
 * kernel. The module as shipped calls the kernel directly. */
#if defined(QV3_COUNTED_KERNEL) && !defined(QV3KERNEL_BUILD)
#define GlobalAlloc Qv3CountedGlobalAlloc
#define GlobalFree Qv3CountedGlobalFree
#define CopyFileA Qv3CountedCopyFileA
#endif
#ifdef __cplusplus
extern "C" {
#endif
HGLOBAL WINAPI Qv3CountedGlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL WINAPI Qv3CountedGlobalFree(HGLOBAL block);
BOOL WINAPI Qv3CountedCopyFileA(LPCSTR source, LPCSTR target, BOOL failIfExists);
#ifdef __cplusplus
}
#endif
#else

#if defined(QV3KERNEL_BUILD)
#define QV3KERNEL_API __attribute__((visibility("default")))
#else
#define QV3KERNEL_API
#endif

#define WINAPI

typedef struct GlobalBlockTag *HGLOBAL; /* opaque: never the block's address */
typedef int32_t BOOL;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef size_t SIZE_T;
typedef const char *LPCSTR;
typedef char *LPSTR;

/* The system's bitmap records, as laid out in a packed DIB. */
#pragma pack(push, 2)
typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;
typedef struct tagRGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;
#pragma pack(pop)
#define BI_RGB 0

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define MAX_PATH 260

#ifdef __cplusplus
extern "C" {
#endif

/* Movable global memory blocks. A handle names a block in the layer's own
 * table; a null, freed or unknown handle is refused (0 / null), never
 * dereferenced. Blocks are limited to 4 GiB - 1 bytes, as on a 32-bit
 * kernel. */

/* A new block of `bytes` bytes (zero-filled with GMEM_ZEROINIT), or null. */
QV3KERNEL_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
/* The block's address, its lock count raised by one; null for a bad handle
 * or a block of 0 bytes. */
QV3KERNEL_API void *GlobalLock(HGLOBAL block);
/* Lowers the lock count; non-zero while the block stays locked, 0 once it
 * is unlocked (or for a bad handle). */
QV3KERNEL_API BOOL GlobalUnlock(HGLOBAL block);
/* Frees the block, locked or not: null on success, the handle itself when
 * it names no block. */
QV3KERNEL_API HGLOBAL GlobalFree(HGLOBAL block);
/* The block's size in bytes, 0 for a bad handle. */
QV3KERNEL_API SIZE_T GlobalSize(HGLOBAL block);
/* A block of `fileBytes` + `slackBytes` bytes that holds the bytes of the
 * open file `fd` (from its start), then zeros, without reading them: the
 * file's pages are mapped privately (writes stay in the block). A file cut
 * short while the block is held faults where it ends (SIGBUS). Counted,
 * limited and freed like any block; null on failure. */
QV3KERNEL_API HGLOBAL GlobalAllocFileView(int fd, SIZE_T fileBytes, SIZE_T slackBytes);
/* A block like a view of `fd` (the same size, slack and numbering; kept
 * and found again by GlobalAllocKeptFileView the same way) whose pages
 * hold the file's bytes read once, privately: no later write or cut of
 * the file reaches them, and reading them never faults. Kept once freed
 * only where the file's modification and change times lay at or before
 * `keepStampedBy` (nanoseconds since 1970; 0: never kept) as the read
 * began, and the file's identity, size and stamps were the same after it:
 * then a later write moves the stamps it is found by. Null on failure
 * (memory, or a read that fails or ends early). */
QV3KERNEL_API HGLOBAL GlobalAllocFileCopy(int fd, SIZE_T fileBytes, SIZE_T slackBytes,
                                          int64_t keepStampedBy);
/* Non-zero for a block that maps a file's pages (GlobalAllocFileView, or
 * such a view kept): reading it faults where the file was cut short. */
QV3KERNEL_API BOOL GlobalFileViewMapped(HGLOBAL block);
/* The view of a file freed last and still kept, as a new block, when
 * `path` names that very file with the stamps it had when the view was
 * made (the same device, inode, size and time stamps) and the slack is the
 * same; its size goes to `fileBytes`. Null otherwise: then nothing is
 * opened or kept. Spares a host that loads frame after frame of one file
 * the opening of it. The same stamps are not the same bytes: a same-size
 * rewrite within the file system's stamp grain keeps them, and the view's
 * pages show the file as it is now. */
QV3KERNEL_API HGLOBAL GlobalAllocKeptFileView(const char *path, SIZE_T slackBytes,
                                              SIZE_T *fileBytes);
/* Non-zero when `block` is no view of a file, or its file has the size and
 * time stamps it had when the view was made: no write since moved them
 * (one within the file system's stamp grain may have kept them). */
QV3KERNEL_API BOOL GlobalFileViewUnchanged(HGLOBAL block);
/* The number of the mapping that the view block `block` shows: a new
 * view gets a number never given before, and a kept view handed out again
 * keeps its own, so two blocks with one number show one file with the same
 * stamps each time it was handed out. Not the same bytes: a same-size
 * rewrite within the stamp grain keeps the stamps. 0 for a block that is
 * no view. */
QV3KERNEL_API uint64_t GlobalFileViewSerial(HGLOBAL block);
/* Lets go of the kept view (unmapped, its file closed) when the file it
 * shows was deleted, replaced or changed since, so that a file the host is
 * done with is not held open. */
QV3KERNEL_API void GlobalDropStaleFileView(void);

/* Strings of 8-bit characters: byte comparison (<0, 0, >0) and length; a
 * null pointer counts as the empty string. */
QV3KERNEL_API int lstrcmpA(LPCSTR left, LPCSTR right);
QV3KERNEL_API int lstrlenA(LPCSTR text);

/* The temporary directory (TMPDIR, else /tmp) with a trailing slash. The
 * length copied without the terminator; the length needed with it when
 * the buffer is too small; 0 on failure. */
QV3KERNEL_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
/* Creates a new empty file in `directory` named prefix (at most 3
 * characters) + hex digits + ".tmp", exclusively, mode 0600, never through
 * a link, and puts its path into `tempFileName` (MAX_PATH bytes). `unique`
 * 0 picks the number; otherwise it is used as given. The number used, or 0
 * on failure. */
QV3KERNEL_API UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique,
                                    LPSTR tempFileName);
/* Copies `source` to `target`, creating or truncating it, as the system's
 * copy does: a failure can leave the target half written, so a caller that
 * must not lose the target copies to a new file and moves that over it.
 * With `failIfExists` non-zero an existing target is left alone and 0
 * returned. Non-zero on success. */
QV3KERNEL_API BOOL CopyFileA(LPCSTR source, LPCSTR target, BOOL failIfExists);
/* Renames `existing` to `target` in one step. With MOVEFILE_REPLACE_EXISTING
 * a file at `target` is replaced; with MOVEFILE_WRITE_THROUGH the file is
 * flushed to disk first. A target that the caller may not write (its mode,
 * a read-only file system) is refused, as the system refuses a read-only
 * file. The moved file takes the permissions of the file it replaces and,
 * where the caller may set them, its owner and group; a new file gets the
 * usual permissions. Non-zero on success. */
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
QV3KERNEL_API BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);

/* Files that GetTempFileNameA made are opened again only as themselves.
 * OpenCreatedTempFile opens `path` with `openFlags` (O_RDONLY, O_WRONLY or
 * O_RDWR, and O_TRUNC) when GetTempFileNameA of this process created it:
 * never through a link, and only while the name still leads to the file
 * that was created (its device and inode), so that nobody who may write the
 * folder can swap it for another file between two opens. The descriptor;
 * -1 when the name now leads elsewhere (errno EXDEV); -2 when `path` is no
 * such file, for the caller to open as usual. */
QV3KERNEL_API int OpenCreatedTempFile(LPCSTR path, int openFlags);
/* Unlinks a file that GetTempFileNameA created, only while its name still
 * leads to it, and forgets it: 1 when removed, 0 when not, -2 when `path`
 * is no such file. */
QV3KERNEL_API int DeleteCreatedTempFile(LPCSTR path);

/* The reason of the thread's last failed call of this layer or of the
 * companion's files, as the system gives it (an errno value here); calls
 * that succeed leave it as it was. */
QV3KERNEL_API DWORD GetLastError(void);
QV3KERNEL_API void SetLastError(DWORD error);

#ifdef __cplusplus
}
#endif
#endif /* !_WIN32 */

/* The longest path the module builds for a file of its own beside a
 * target: the system's limit (MAX_PATH on Windows). */
#if defined(_WIN32)
#define QV3_PATH_BYTES MAX_PATH
#else
#define QV3_PATH_BYTES 4096
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* GetTempFileNameA with the number chosen and a buffer of `nameBytes`
 * bytes, so that the names beside a target in a deep folder fit: the number
 * used, or 0 on failure (also when the name would not fit). */
QV3KERNEL_API UINT GetTempFileNameInA(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName,
                                      DWORD nameBytes);

/* Fault guard: runs body(context) and returns its result. A memory fault
 * inside it returns control here at once and the result is 0; the caller
 * then releases what the body held. The body must hold no objects whose
 * destructors would need to run. Guards may nest. C++ code calls both
 * through fault_guarded.h, with a lambda. */
typedef int32_t (*GuardedBody)(void *context);
QV3KERNEL_API int32_t RunFaultGuarded(GuardedBody body, void *context);
/* Runs body(context), code of the host's (a callback), outside the guards
 * of this thread: a fault in it is the host's own and reaches the host's
 * handlers, as it would without the guard. */
QV3KERNEL_API int32_t RunOutsideFaultGuard(GuardedBody body, void *context);

/* Keeps the guards' handlers in place from Hold to Release (they nest),
 * so that guards that run many times in turn (an append's carried frames,
 * the calls of a frame run) do not install and put back the handlers each
 * time. A hold belongs to the process: it may end on another thread than
 * the one that took it. A fault that no guard covers meanwhile goes where
 * it would go without the hold. */
QV3KERNEL_API void HoldFaultHandlers(void);
QV3KERNEL_API void ReleaseFaultHandlers(void);

/* For hosts: blocks allocated and not yet freed (of this layer only). */
QV3KERNEL_API int32_t CountGlobalBlocks(void);

#ifdef __cplusplus
}
#endif

#endif
