// A step of a long operation reported to the host's progress window, the
// one way that decoding, encoding and writing report: a host that answers
// 0 cancels the operation, which then ends with StatusCancelled.
#ifndef QV3GIF_PROGRESS_STEP_H
#define QV3GIF_PROGRESS_STEP_H

#include "qv3com.h"

#include <cstdint>

// False when the host cancelled.
inline bool ReportProgressStep(uint32_t step, uint32_t total, int32_t quiet) {
    if (PercentProgress(step, total, 0, 100, quiet) != 0) return true;
    SetErrorStatus(StatusCancelled);
    return false;
}

#endif
