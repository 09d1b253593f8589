// Pieces shared by the commands of the qv3gif tool.
#ifndef QV3GIF_TOOL_H
#define QV3GIF_TOOL_H

#include "qv3gif.h"

#include <string>
#include <string_view>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using Arguments = std::vector<std::string_view>;

const char *StatusName(int32_t status);
int UsageError(const char *message);
// A whole signed 32-bit number, or false.
bool ParseInt32(std::string_view text, int32_t &value);
// Says on stderr why the module returned 0, naming the status; kExitFailed.
int ModuleFailure(const std::string &what, int32_t status);

// Draws a bar on stderr while the module works, when stderr is a terminal
// and the command is not quiet.
void InstallProgressBar(bool quiet);

// Writes a packed DIB block as a BMP file (14-byte file header, then the
// block's bytes as they are) atomically: the file appears whole or not at
// all. False with errno-based message in `error`.
bool WriteBmpFile(const std::string &path, HGLOBAL dib, std::string &error);

// Reads an uncompressed BMP file with a 40-byte info header into a new
// packed DIB (bottom-up, color table right after the header), or null
// with the reason in `error`.
HGLOBAL ReadBmpFile(const std::string &path, std::string &error);

int RunInfo(const Arguments &args);
int RunSave(const Arguments &args);
int RunAppend(const Arguments &args);
int RunLoad(const Arguments &args);
int RunFrames(const Arguments &args);

#endif
