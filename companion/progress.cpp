// The progress window, drawn by the host's hooks. Without hooks it opens,
// draws nothing and never cancels.
#include "qv3com.h"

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
    struct Open {
        int32_t arg1, arg2, arg3;
    } call = {arg1, arg2, arg3};
    return RunOutsideFaultGuard(
        [](void *context) {
            const Open &open = *static_cast<Open *>(context);
            return activeHooks.open(activeHooks.context, open.arg1, open.arg2, open.arg3);
        },
        &call);
}

void WINAPI PercentDlgClose(void) {
    if (activeHooks.close == CloseSilently) return;
    RunOutsideFaultGuard(
        [](void *) {
            activeHooks.close(activeHooks.context);
            return int32_t{1};
        },
        nullptr);
}

// The low and high bounds of the bar (0 and 100) are fixed by the callers;
// the hook gets the raw step and total and scales them itself.
int32_t WINAPI PercentProgress(uint32_t step, uint32_t total, int32_t, int32_t, int32_t quiet) {
    if (activeHooks.report == ReportSilently) return 1;
    struct Report {
        uint32_t step, total;
        int32_t quiet;
    } call = {step, total, quiet};
    return RunOutsideFaultGuard(
        [](void *context) {
            const Report &report = *static_cast<Report *>(context);
            return activeHooks.report(activeHooks.context, report.step, report.total, report.quiet);
        },
        &call);
}

} // extern "C"
