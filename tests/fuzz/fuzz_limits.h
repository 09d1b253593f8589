// What the fuzz targets share.
#pragma once

#include <string>

// A file name of this process's own in TMPDIR (or /tmp), for a target that
// writes GIF files: `name` tells the targets apart.
std::string FuzzOutputPath(const char *name);
