// What every fuzz target shares: blocks above 64 MiB fail as memory running
// out would, so that an input declaring a huge frame is refused at once
// instead of spending the run zeroing gigabytes.
#include "fuzz_limits.h"
#include "qv3kernel_testing.h"

#include <cstddef>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    LimitGlobalBlockBytes(uint64_t{64} << 20);
    return 0;
}

std::string FuzzOutputPath(const char *name) {
    const char *folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/qv3gif-" + name + "-" +
           std::to_string(getpid()) + ".gif";
}
