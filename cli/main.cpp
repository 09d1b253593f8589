// qv3gif: a command-line host of the GIF module.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char *const kUsage =
    "usage:\n"
    "  qv3gif info FILE [--json]                describe a whole GIF file, every frame\n"
    "  qv3gif info FILE FRAME [--json]          the module's record of one frame\n"
    "  qv3gif load FILE FRAME OUT.bmp [--quiet] write one frame as a BMP file (\"-\": stdout)\n"
    "  qv3gif frames FILE OUTDIR [--quiet]      write every frame as OUTDIR/frame-000.bmp, ...\n"
    "  qv3gif save IN.bmp OUT.gif [--interlace] [--transparent R,G,B] [--comment TEXT] [--quiet]\n"
    "                                           write a 1-, 4- or 8-bit BMP file as a GIF file\n"
    "  qv3gif append IN.bmp ANIM.gif [--delay N] [--interlace] [--transparent R,G,B]\n"
    "                [--comment TEXT] [--quiet] [--rebuild]\n"
    "                                           add a BMP file as the last frame of an animation\n"
    "  qv3gif --help                            this text\n"
    "\n"
    "Frames count from 0; delays are in hundredths of a second. A progress bar is drawn on stderr "
    "when it is a terminal,\n"
    "unless --quiet is given. load, frames, save and append refuse an image of more than\n"
    "178956970 pixels unless --max-pixels N says otherwise (0: no limit). Ctrl-C cancels\n"
    "and leaves every file as it was.\n"
    "append rebuilds the animation from its frames' pixels: where that would change how it\n"
    "looks (offsets, disposal, transparency, delays, loop count, screen), or would replace a\n"
    "file that is not a whole GIF, it refuses and says what would change, unless --rebuild.\n"
    "Exit status: 0 on success, 1 when the module fails (the reason on stderr), 2 for a\n"
    "usage error.\n";

} // namespace

const char *StatusName(int32_t status) {
    switch (status) {
    case StatusOk:
        return "StatusOk";
    case StatusCancelled:
        return "StatusCancelled";
    case StatusNoProgressWindow:
        return "StatusNoProgressWindow";
    case StatusUnsupportedImage:
        return "StatusUnsupportedImage";
    case StatusFailed:
        return "StatusFailed";
    default:
        return "StatusUnknown";
    }
}

int UsageError(const char *message) {
    std::fprintf(stderr, "qv3gif: %s\n%s", message, kUsage);
    return kExitUsage;
}

int ModuleFailure(const std::string &what, int32_t status) {
    const char *why = "";
    switch (status) {
    case StatusFailed:
        why = ": the file is missing, unreadable, not GIF87a or GIF89a, damaged or cut short, or "
              "memory ran out";
        break;
    case StatusCancelled:
        why = ": cancelled";
        break;
    case StatusNoProgressWindow:
        why = ": the progress window could not be opened";
        break;
    case StatusUnsupportedImage:
        why = ": the image kind is not supported";
        break;
    default:
        break;
    }
    std::fprintf(stderr, "qv3gif: %s%s (%s)\n", what.c_str(), why, StatusName(status));
    return kExitFailed;
}

bool ParseMaxPixels(std::string_view text, uint64_t &value) {
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(copy.c_str(), &end, 10);
    if (copy.empty() || copy[0] == '-' || *end != '\0' || errno != 0) return false;
    value = parsed;
    return true;
}

bool ParseInt32(std::string_view text, int32_t &value) {
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

int main(int argc, char **argv) {
    Arguments args(argv + 1, argv + argc);
    if (args.empty()) return UsageError("no command given");
    std::string_view command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    InstallCancelSignals();
    int result = kExitUsage;
    if (command == "info")
        result = RunInfo(args);
    else if (command == "load")
        result = RunLoad(args);
    else if (command == "frames")
        result = RunFrames(args);
    else if (command == "save")
        result = RunSave(args);
    else if (command == "append")
        result = RunAppend(args);
    else
        return UsageError("unknown command");
    // A cancel by signal: the module has removed what it began, and the
    // exit status says which signal ended the run.
    if (CancelRequested()) {
        std::fprintf(stderr, "qv3gif: cancelled\n");
        return 128 + CancelSignal();
    }
    return result;
}
