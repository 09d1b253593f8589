// The load export: the validity check, the progress window and the frame
// loader.
#include "qv3gif.h"
#include "read.h"

extern "C" QV3GIF_API HGLOBAL WINAPI _QV3GifFileLoad(const char *path, int32_t frameIndex,
                                                     int32_t quiet, int32_t progressArg1,
                                                     int32_t progressArg2, int32_t progressArg3) {
    SetErrorStatus(StatusFailed);
    // The check and the loader read the same file moments apart: the file
    // is read once, checked, and decoded from the same block.
    HoldLoadedFile(path);
    ImageInfo scratch;
    const int32_t valid = _QV3GifFileInfo(path, frameIndex, &scratch);
    SetErrorStatus(StatusFailed);
    if (!valid) {
        ReleaseHeldFile();
        return nullptr;
    }
    if (!quiet && !PercentDlgOpen(progressArg1, progressArg2, progressArg3)) {
        ReleaseHeldFile();
        SetErrorStatus(StatusNoProgressWindow);
        return nullptr;
    }
    HGLOBAL dib = LoadGifFrame(path, frameIndex, quiet);
    ReleaseHeldFile();
    if (!quiet) PercentDlgClose();
    if (dib != nullptr) SetErrorStatus(StatusOk);
    return dib;
}
