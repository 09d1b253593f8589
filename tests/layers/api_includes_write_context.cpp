// Must not compile with the folders the exports see: the writing layer's
// state is its own.
#include "write_context.h"
