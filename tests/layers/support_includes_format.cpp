// Must not compile: the support headers sit below the format's facts.
#include "gif_format.h"
