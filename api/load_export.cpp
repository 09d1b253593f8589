// The load export: the validity check, the progress window and the frame
// loader.
#include "one_call_at_a_time.h"
#include "qv3gif.h"
#include "read.h"

namespace {

struct LoadCall {
    const char *path;
    int32_t frameIndex, quiet, progressArg1, progressArg2, progressArg3;
    HGLOBAL dib;
};

int32_t CheckAndLoad(void *context) {
    LoadCall &call = *static_cast<LoadCall *>(context);
    // The check and the loader read the same file moments apart: the file
    // is read once, checked, and decoded from the same block.
    HoldLoadedFile(ModuleReadContext(), call.path);
    ImageInfo scratch;
    const int32_t valid =
        SurveyGifFile(ModuleReadContext(), call.path, call.frameIndex, &scratch) > 0;
    SetErrorStatus(StatusFailed);
    if (!valid) {
        ReleaseHeldFile(ModuleReadContext());
        return 1;
    }
    if (!call.quiet && !PercentDlgOpen(call.progressArg1, call.progressArg2, call.progressArg3)) {
        ReleaseHeldFile(ModuleReadContext());
        SetErrorStatus(StatusNoProgressWindow);
        return 1;
    }
    call.dib = LoadGifFrame(ModuleReadContext(), call.path, call.frameIndex, call.quiet);
    ReleaseHeldFile(ModuleReadContext());
    if (!call.quiet) PercentDlgClose();
    if (call.dib != nullptr) SetErrorStatus(StatusOk);
    return 1;
}

} // namespace

extern "C" QV3GIF_API HGLOBAL WINAPI _QV3GifFileLoad(const char *path, int32_t frameIndex,
                                                     int32_t quiet, int32_t progressArg1,
                                                     int32_t progressArg2, int32_t progressArg3) {
    const ExportCall exclusive;
    if (!exclusive.entered()) return nullptr;
    SetErrorStatus(StatusFailed);
    if (path == nullptr) {
        NoteFailure(ModuleFailure(), FailureBadCall);
        return nullptr;
    }
    LoadCall call = {path, frameIndex, quiet, progressArg1, progressArg2, progressArg3, nullptr};
    // The walk and the load each run under the fault guard; one guard around
    // both installs its handlers once for the call.
    if (!RunFaultGuarded(CheckAndLoad, &call)) ReleaseHeldFile(ModuleReadContext());
    return call.dib;
}
