// The fault guard for C++ callers: `Guarded([&] { ... })` runs the lambda
// under the guard, `OutsideGuard([&] { ... })` runs the host's code outside
// it (qv3kernel.h says what each does). The lambda's captures take the
// place of a context structure passed as void *. A lambda that returns
// nothing counts as returning 1; after a fault Guarded returns 0.
#ifndef QV3GIF_FAULT_GUARDED_H
#define QV3GIF_FAULT_GUARDED_H

#include "qv3kernel.h"

#include <cstdint>
#include <type_traits>

// The lambda run as Guarded runs it, without the guard: for a caller that
// needs none (one that reads no mapped file).
template <class Body> int32_t Unguarded(Body &&body) {
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        return 1;
    } else {
        return static_cast<int32_t>(body());
    }
}

namespace fault_guarded {

template <class Body> int32_t Run(void *context) {
    return Unguarded(*static_cast<Body *>(context));
}

} // namespace fault_guarded

// As with RunFaultGuarded, the lambda must hold no object whose destructor
// would have to run: a fault leaves it at once.
template <class Body> int32_t Guarded(Body &&body) {
    using Held = std::remove_reference_t<Body>;
    return RunFaultGuarded(fault_guarded::Run<Held>,
                           const_cast<void *>(static_cast<const void *>(&body)));
}

template <class Body> int32_t OutsideGuard(Body &&body) {
    using Held = std::remove_reference_t<Body>;
    return RunOutsideFaultGuard(fault_guarded::Run<Held>,
                                const_cast<void *>(static_cast<const void *>(&body)));
}

#endif
