// The info export: the information walk, with its result read as a count
// of rows.
#include "one_call_at_a_time.h"
#include "qv3gif.h"
#include "read.h"

extern "C" QV3GIF_API int32_t WINAPI _QV3GifFileInfo(const char *path, int32_t frameIndex,
                                                     ImageInfo *info) {
    const ExportCall call;
    if (!call.entered()) return 0;
    if (path == nullptr || info == nullptr) {
        SetErrorStatus(StatusFailed);
        NoteFailure(ModuleFailure(), FailureBadCall);
        return 0;
    }
    return SurveyGifFile(ModuleReadContext(), path, frameIndex, info) > 0 ? 1 : 0;
}
