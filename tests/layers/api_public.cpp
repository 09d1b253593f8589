// Compiles with the folders the exports see: the public headers of the
// reading and writing layers, and their own.
#include "one_call_at_a_time.h"
#include "qv3gif_host.h"
#include "read.h"
#include "write.h"
