// The progress window, drawn by the host's hooks. Without hooks it opens,
// draws nothing and never cancels.
#include "qv3com.h"

#include "fault_guarded.h"

namespace {

int32_t OpenSilently(void *, int32_t, int32_t, int32_t) {
    return 1;
}
int32_t ReportSilently(void *, uint32_t, uint32_t, int32_t) {
    return 1;
}
void CloseSilently(void *) {}

const Qv3ProgressHooks silentHooks = {nullptr, OpenSilently, ReportSilently, CloseSilently};
Qv3ProgressHooks activeHooks = silentHooks;

} // namespace

extern "C" {

void WINAPI SetProgressHooks(const Qv3ProgressHooks *hooks) {
    activeHooks = hooks != nullptr ? *hooks : silentHooks;
    if (activeHooks.open == nullptr) activeHooks.open = OpenSilently;
    if (activeHooks.report == nullptr) activeHooks.report = ReportSilently;
    if (activeHooks.close == nullptr) activeHooks.close = CloseSilently;
}

// The hooks are the host's code: they run outside the module's fault guard,
// so that a fault in them reaches the host's own handlers.
int32_t WINAPI PercentDlgOpen(int32_t arg1, int32_t arg2, int32_t arg3) {
    if (activeHooks.open == OpenSilently) return 1;
    return OutsideGuard([&] { return activeHooks.open(activeHooks.context, arg1, arg2, arg3); });
}

void WINAPI PercentDlgClose(void) {
    if (activeHooks.close == CloseSilently) return;
    OutsideGuard([] { activeHooks.close(activeHooks.context); });
}

// The low and high bounds of the bar (0 and 100) are fixed by the callers;
// the hook gets the raw step and total and scales them itself.
int32_t WINAPI PercentProgress(uint32_t step, uint32_t total, int32_t, int32_t, int32_t quiet) {
    if (activeHooks.report == ReportSilently) return 1;
    return OutsideGuard(
        [&] { return activeHooks.report(activeHooks.context, step, total, quiet); });
}

} // extern "C"
