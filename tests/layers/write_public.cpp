// Compiles with the folders the writing layer sees: its own headers, the
// reading layer's public one and the format's facts.
#include "copied_streams.h"
#include "gif_format.h"
#include "read.h"
#include "write_context.h"
