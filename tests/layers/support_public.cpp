// Compiles with the folders the support headers see: their own and the
// companion's.
#include "compiler_hints.h"
#include "growing_array.h"
#include "progress_step.h"
