// What the fuzz targets share.
#pragma once

#include <string>

// A file name of this process's own in TMPDIR (or /tmp), for a target that
// writes GIF files: `name` tells the targets apart.
std::string FuzzOutputPath(const char *name);

#include <cstddef>
#include <cstdint>
#include <vector>

// A GIF's frames as shown: the screen after each frame, and its delay.
struct ShownFrames {
    uint32_t width = 0, height = 0;
    std::vector<std::vector<uint8_t>> screens; // width x height x 4 each
    std::vector<uint16_t> delays;
};

// Decodes every frame of `length` bytes as shown into *shown. Returns the
// decoder's failure (Qv3GifFailureNone after the trailer), or -1 where the
// screens would take more than `budget` bytes in all.
int32_t DecodeShown(const uint8_t *bytes, size_t length, size_t budget, ShownFrames *shown);
