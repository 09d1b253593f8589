// The load export: the validity check, the progress window and the frame
// loader.
#include "qv3gif.h"
#include "read.h"

extern "C" QV3GIF_API HGLOBAL WINAPI _QV3GifFileLoad(const char *path, int32_t frameIndex,
                                                     int32_t quiet, int32_t progressArg1,
                                                     int32_t progressArg2, int32_t progressArg3) {
    SetErrorStatus(StatusFailed);
    ImageInfo scratch;
    const int32_t valid = _QV3GifFileInfo(path, frameIndex, &scratch);
    SetErrorStatus(StatusFailed);
    if (!valid) return nullptr;
    if (!quiet && !PercentDlgOpen(progressArg1, progressArg2, progressArg3)) {
        SetErrorStatus(StatusNoProgressWindow);
        return nullptr;
    }
    HGLOBAL dib = LoadGifFrame(path, frameIndex, quiet);
    if (!quiet) PercentDlgClose();
    if (dib != nullptr) SetErrorStatus(StatusOk);
    return dib;
}
