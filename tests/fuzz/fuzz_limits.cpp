// What every fuzz target shares: blocks above 64 MiB fail as memory running
// out would, so that an input declaring a huge frame is refused at once
// instead of spending the run zeroing gigabytes.
#include "qv3kernel.h"

#include <cstddef>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    LimitGlobalBlockBytes(uint64_t{64} << 20);
    return 0;
}
