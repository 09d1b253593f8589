// Does not compile: the frames layer sees no header of the interface
// above it.
#include "qv3gif_frames.h"
