// The save export: the depth check, the progress window, and the writer or
// frame append.
#include "one_call_at_a_time.h"
#include "qv3gif.h"
#include "read.h"
#include "write.h"

extern "C" QV3GIF_API int32_t WINAPI
_QV3GifFileSave(const char *path, HGLOBAL dib, int32_t interlaced, int32_t transparent, int32_t red,
                int32_t green, int32_t blue, int32_t saveMode, int32_t delay, const char *comment,
                int32_t quiet, int32_t progressArg1, int32_t progressArg2, int32_t progressArg3) {
    const ExportCall exclusive;
    if (!exclusive.entered()) return 0;
    SetErrorStatus(StatusFailed);
    const ImageInfo kind = GetImageKind(dib);
    if (kind.bitsPerPixel >= 16) {
        SetErrorStatus(StatusUnsupportedImage);
        return 0;
    }
    if (!quiet && !PercentDlgOpen(progressArg1, progressArg2, progressArg3)) {
        SetErrorStatus(StatusNoProgressWindow);
        return 0;
    }
    GifWriteContext &context = ModuleWriteContext();
    int32_t result = 0;
    if (saveMode == 0) {
        // The caller's delay is not written for a single image.
        const GifSaveParams params = {path, dib,         interlaced, transparent, red, green,
                                      blue, WriteSingle, 0,          comment,     0,   quiet};
        result = WriteSingleImageSafely(context, params);
    } else if (saveMode == 1) {
        result = AppendGifFrame(context, path, dib, interlaced, transparent, red, green, blue,
                                delay, comment, quiet);
    }
    // Any other mode writes nothing and fails.
    PassOnWriteFailure(context);
    if (!quiet) PercentDlgClose();
    if (result != 0) {
        SetErrorStatus(StatusOk);
        ForgetFailure(
            ModuleFailure()); // what the walk of a target without frames met is no failure
    }
    return result;
}
