// The encoder's loop for a 4-bit DIB, whose pixels are all below 16: the
// dictionary is a table indexed by code and pixel (DirectDictionary in
// lzw_dictionary.h), the stream the same bit for bit.
#include "encoder_loop.h"

int32_t EncodeWithDirectDictionary(int32_t interlaced, int32_t progressTotal, int32_t quiet) {
    return EncodePixels<DirectDictionary>(interlaced, progressTotal, quiet);
}
