// The load export: the validity check, the progress window and the frame
// loader.
#include "fault_guarded.h"
#include "one_call_at_a_time.h"
#include "qv3gif.h"
#include "read.h"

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
    HGLOBAL dib = nullptr;
    // The walk and the load each run under the fault guard; one guard around
    // both installs its handlers once for the call.
    const int32_t finished = Guarded([&] {
        // The check and the loader read the same file moments apart: the
        // file is read once, checked, and decoded from the same block.
        HoldLoadedFile(ModuleReadContext(), path);
        ImageInfo scratch;
        const bool valid = SurveyGifFile(ModuleReadContext(), path, frameIndex, &scratch) > 0;
        SetErrorStatus(StatusFailed);
        if (!valid) {
            ReleaseHeldFile(ModuleReadContext());
            return;
        }
        if (!quiet && !PercentDlgOpen(progressArg1, progressArg2, progressArg3)) {
            ReleaseHeldFile(ModuleReadContext());
            SetErrorStatus(StatusNoProgressWindow);
            return;
        }
        dib = LoadGifFrame(ModuleReadContext(), path, frameIndex, quiet);
        ReleaseHeldFile(ModuleReadContext());
        if (!quiet) PercentDlgClose();
        if (dib != nullptr) SetErrorStatus(StatusOk);
    });
    if (!finished) ReleaseHeldFile(ModuleReadContext());
    return dib;
}
