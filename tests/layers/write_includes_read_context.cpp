// Must not compile with the folders the writing layer sees: the reading
// layer's state is its own.
#include "read_context.h"
