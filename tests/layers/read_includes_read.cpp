// Compiles with the reading layer's include folders: the control for the
// test that an include against the arrows fails.
#include "read.h"
