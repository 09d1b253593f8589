// Must not compile with the reading layer's include folders: reading never
// depends on writing.
#include "write.h"
