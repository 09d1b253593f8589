// Packed DIBs in movable blocks, for tests that write GIFs.
#pragma once

#include "gif_builder.h"
#include "qv3kernel.h"

#include <array>
#include <vector>

// A bottom-up packed DIB of `bits` (1, 4 or 8) per pixel from `pixels`
// (width x height, top row first) and `colors` (red, green, blue each),
// biClrUsed set when `colors` is not 2^bits long. The caller frees it.
HGLOBAL MakeDib(int width, int height, int bits, const Bytes &pixels,
                const std::vector<std::array<uint8_t, 3>> &colors);
