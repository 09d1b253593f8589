// The reason of the running call's failure (see read.h).
#include "read.h"

namespace {
FailureRecord failure;
} // namespace

void ForgetFailure() {
    failure = {};
}

void NoteFailure(FailureRecord &record, FailureReason reason, uint64_t frame, uint16_t width,
                 uint16_t height) {
    if (record.reason == FailureNone) record = {reason, frame, width, height};
}

void NoteFailure(FailureReason reason, uint64_t frame, uint16_t width, uint16_t height) {
    NoteFailure(failure, reason, frame, width, height);
}

const FailureRecord &LastFailure() {
    return failure;
}
