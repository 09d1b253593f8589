// The module's read context and the contexts of handles.
#include "read_context.h"

#include "qv3com.h"

#include <new>

namespace {

void CompanionSetStatus(void *, int32_t status) {
    SetErrorStatus(status);
}
int32_t CompanionStatus(void *) {
    return GetErrorStatus();
}
int32_t CompanionProgress(void *, uint32_t step, uint32_t total, int32_t quiet) {
    return PercentProgress(step, total, 0, 100, quiet);
}

// The module's context: the companion's status and progress window, steps
// under the fault guard.
struct ModuleContext : GifReadContext {
    ModuleContext() : GifReadContext{} {
        hooks = {nullptr, CompanionSetStatus, CompanionStatus, CompanionProgress, true};
    }
} moduleRead;

} // namespace

GifReadContext &ModuleReadContext() {
    return moduleRead;
}

FailureRecord &ModuleFailure() {
    return moduleRead.failure;
}

FailureRecord &FailureOf(GifReadContext &gifRead) {
    return gifRead.failure;
}

GifReadContext *NewReadContext(const ReadHooks &hooks) {
    auto *context = new (std::nothrow) GifReadContext{};
    if (context != nullptr) context->hooks = hooks;
    return context;
}

void DeleteReadContext(GifReadContext *context) {
    delete context;
}
