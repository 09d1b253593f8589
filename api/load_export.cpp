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
    GifReadContext &read = ModuleReadContext();
    // The check and the loader read the same file moments apart: the file
    // is loaded once, checked, and decoded from the same block.
    HoldLoadedFile(read, path);
    if (!LoadHeldFile(read, path)) {
        ReleaseHeldFile(read);
        return nullptr;
    }
    HGLOBAL dib = nullptr;
    const auto checkAndLoad = [&] {
        const bool valid = SurveyGifFile(read, path, frameIndex, nullptr) > 0;
        SetErrorStatus(StatusFailed);
        if (!valid) {
            ReleaseHeldFile(read);
            return;
        }
        if (!quiet && !PercentDlgOpen(progressArg1, progressArg2, progressArg3)) {
            ReleaseHeldFile(read);
            SetErrorStatus(StatusNoProgressWindow);
            return;
        }
        dib = LoadGifFrame(read, path, frameIndex, quiet);
        ReleaseHeldFile(read);
        if (!quiet) PercentDlgClose();
        if (dib != nullptr) SetErrorStatus(StatusOk);
    };
    // The module's own memory cannot fault; a view of the file can, where
    // the file is cut short: one guard around the walk and the load
    // installs its handlers once for the call.
    const int32_t finished = HeldFileMapped(read) ? Guarded(checkAndLoad) : Unguarded(checkAndLoad);
    if (!finished) ReleaseHeldFile(read);
    return dib;
}
