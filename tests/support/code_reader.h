// Reads a GIF code stream back into its codes, with the width rule that
// decoders use, for checking what an encoder wrote.
#pragma once

#include "gif_builder.h"

#include <vector>

struct ReadCodeEntry {
    uint32_t code;
    int width;
};

// `data`: the image data's sub-block bytes joined (no length bytes).
std::vector<ReadCodeEntry> ReadCodes(const Bytes &data, int minCodeSize);

// The sub-blocks of the image data of the first image in a GIF file:
// (their sizes, their bytes joined).
std::pair<std::vector<int>, Bytes> FirstImageData(const Bytes &gif);
// The same sub-blocks as they stand in the file: length bytes and data, no
// terminator.
Bytes FirstImageSubBlocks(const Bytes &gif);
