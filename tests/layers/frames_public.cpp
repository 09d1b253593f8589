// Compiles with the folders the frames layer sees: its own and the
// companion's.
#include "frames.h"
#include "qv3com.h"
