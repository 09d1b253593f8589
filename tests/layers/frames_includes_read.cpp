// Does not compile: the frames layer works on pixels, not on files, and
// sees no header of the reading layer.
#include "read.h"
