// qv3gif: a command-line host of the GIF module.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <strings.h>

namespace {

const char *const kUsage =
    "usage:\n"
    "  qv3gif info FILE [--json]                describe a whole GIF file, every frame\n"
    "  qv3gif info FILE FRAME [--json]          the module's record of one frame\n"
    "  qv3gif load FILE FRAME OUT [--format png|bmp] [--coalesce] [--quiet]\n"
    "                                           write one frame as a PNG or BMP file (\"-\": "
    "stdout)\n"
    "  qv3gif frames FILE OUTDIR [--format png|bmp] [--coalesce] [--quiet]\n"
    "                                           write every frame as OUTDIR/frame-000.bmp, ...\n"
    "  qv3gif save IN OUT.gif [--interlace] [--transparent R,G,B] [--comment TEXT] [--quiet]\n"
    "                                           write a PNG or BMP file as a GIF file\n"
    "  qv3gif append IN.png|IN.bmp ANIM.gif [--delay N] [--interlace] [--transparent R,G,B]\n"
    "                [--comment TEXT] [--quiet] [--rebuild]\n"
    "                                           add a PNG or BMP file as the last frame of an "
    "animation\n"
    "  qv3gif make OUT.gif IN... [--delay N | --delays N,N,...] [--loop N]\n"
    "              [--transparent R,G,B] [--comment TEXT] [--interlace] [--quiet]\n"
    "                                           an animation from PNG and BMP images\n"
    "  qv3gif help CMD, qv3gif CMD --help       the help of one command\n"
    "  qv3gif --version                         the version\n"
    "  qv3gif --help                            this text\n"
    "\n"
    "-- ends the options, so that a name may begin with -.\n"
    "Frames count from 0; delays are in hundredths of a second. A progress bar is drawn on stderr "
    "when it is a terminal,\n"
    "unless --quiet is given. load, frames, save and append refuse an image of more than\n"
    "178956970 pixels unless --max-pixels N says otherwise (0: no limit). Ctrl-C cancels\n"
    "and leaves every file as it was.\n"
    "append keeps every byte of the animation before its trailer; --rebuild has the module\n"
    "rebuild it, refusing where that would change how it looks unless --force.\n"
    "Exit status: 0 on success, 1 when the module fails (the reason on stderr), 2 for a\n"
    "usage error.\n";

// Each command's usage line and what it does, for usage errors and for
// `qv3gif help CMD` / `qv3gif CMD --help`.
struct CommandHelp {
    const char *name;
    const char *usage;
    const char *text;
};
const CommandHelp kCommands[] = {
    {"info", "qv3gif info FILE [FRAME] [--json]",
     "Without FRAME, describes the whole file: the screen, the loop count, the comments and\n"
     "every frame with its place, depth, table, interlacing, delay, disposal and transparency.\n"
     "With FRAME, prints the module's record of that frame. --json prints one JSON object.\n"},
    {"load",
     "qv3gif load FILE FRAME OUT [--format png|bmp] [--coalesce] [--quiet] [--max-pixels N]",
     "Writes frame FRAME (from 0) of FILE as a PNG file (OUT ending in .png) or a BMP file\n"
     "(.bmp, no extension, a device, or \"-\" for standard output), unless --format says.\n"
     "A PNG keeps the frame's transparent index and its place on the screen. --coalesce\n"
     "writes the frame as a viewer shows it: the screen with the frames up to it composed.\n"},
    {"frames",
     "qv3gif frames FILE OUTDIR [--format png|bmp] [--coalesce] [--quiet] [--max-pixels N]",
     "Writes every frame as OUTDIR/frame-000.bmp (or .png), ..., reading FILE once.\n"
     "--coalesce writes each frame as a viewer shows it, an RGBA PNG of the screen.\n"},
    {"save",
     "qv3gif save IN.png|IN.bmp OUT.gif [--interlace] [--transparent R,G,B] [--comment TEXT] "
     "[--quiet] [--max-pixels N] [--force] [--colors N] [--dither none|floyd-steinberg] "
     "[--alpha-threshold N]",
     "Writes a PNG or BMP file (IN \"-\": standard input) as a GIF89a file: palette images\n"
     "exactly, others of at most 256 colors as a palette of their colors, and images of more\n"
     "reduced to --colors N (256), dithered unless --dither none; pixels of alpha below\n"
     "--alpha-threshold N (128) are transparent, the rest opaque. A palette of at most 2\n"
     "colors is written at 1 bit per pixel, of at most 16 at 4 (a palette BMP keeps its own).\n"},
    {"append",
     "qv3gif append IN.png|IN.bmp ANIM.gif [--at X,Y] [--delay N] [--disposal D] [--interlace] "
     "[--transparent R,G,B] [--comment TEXT] [--quiet] [--max-pixels N] [--rebuild [--force]] "
     "[--colors N] [--dither none|floyd-steinberg] [--alpha-threshold N]",
     "Adds a PNG or BMP file as the last frame of an animation, every byte before it kept: at\n"
     "--at X,Y, with --delay (the last frame's), --disposal (keep) and --transparent of its own.\n"
     "--rebuild has the module rebuild it from its frames' pixels; where that would change how\n"
     "it looks, or replace a file that is not a whole GIF, it refuses and says what would\n"
     "change, unless --force.\n"},
    {"make",
     "qv3gif make OUT.gif IN... [--delay N | --delays N,N,...] [--loop N] [--disposal D] "
     "[--transparent R,G,B] "
     "[--comment TEXT] [--interlace] [--quiet] [--max-pixels N] [--force] [--colors N] "
     "[--dither none|floyd-steinberg] [--alpha-threshold N]",
     "Writes the PNG and BMP images IN (and a GIF's frames as shown), in order, as the frames\n"
     "of an animation, in one pass:\n"
     "each at 0,0 with its delay (--delay for all, --delays for each, the last going on;\n"
     "10 cs unless given), the screen as large as the largest, looping --loop times (0, the\n"
     "default: for ever). Pixels of alpha 0 are transparent, or those of --transparent.\n"
     "--disposal keep (the default), background or previous: what is done with an image's\n"
     "frame after it is shown. Each frame after the first is written as the part of the screen\n"
     "it changes, where it is (for images, where every IN is one and neither --transparent nor\n"
     "another --disposal is given): a viewer shows the same.\n"},
};

const CommandHelp *FindCommand(std::string_view name) {
    for (const CommandHelp &command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

} // namespace

bool AsksForHelp(const Arguments &args) {
    for (std::string_view arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

int CommandHelpText(std::string_view name) {
    const CommandHelp *command = FindCommand(name);
    if (command == nullptr) return UsageError(("help: no command " + std::string(name)).c_str());
    std::printf("usage: %s\n%s", command->usage, command->text);
    return kExitOk;
}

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
    // "cmd: ..." names the command whose usage line is shown.
    const std::string_view text(message);
    const size_t colon = text.find(':');
    const CommandHelp *command =
        colon == std::string_view::npos ? nullptr : FindCommand(text.substr(0, colon));
    if (command != nullptr)
        std::fprintf(stderr, "qv3gif: %s\nusage: %s\n", message, command->usage);
    else
        std::fprintf(stderr,
                     "qv3gif: %s\nusage: qv3gif COMMAND ... (info, load, frames, save, make, "
                     "append)\n",
                     message);
    std::fprintf(stderr, "Run 'qv3gif --help' for every command.\n");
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

std::string OtherFormatName(const std::string &gif) {
    // GIF bytes under another format's name would mislead whoever opens it.
    const size_t dot = gif.find_last_of('.'), slash = gif.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    const std::string extension = gif.substr(dot + 1);
    for (const char *other : {"png", "bmp", "jpg", "jpeg", "webp", "tif", "tiff", "ico"})
        if (strcasecmp(extension.c_str(), other) == 0)
            return gif + " names a ." + extension +
                   " file, and a GIF file is written (--force writes it all the same)";
    return "";
}

bool ParseRgb(std::string_view text, int32_t rgb[3]) {
    for (int i = 0; i < 3; ++i) {
        const size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos || !ParseInt32(text.substr(0, comma), rgb[i]) ||
            rgb[i] < 0 || rgb[i] > 255)
            return false;
        text = i < 2 ? text.substr(comma + 1) : std::string_view();
    }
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
    // "--name=value" is "--name value", up to the "--" that ends the options.
    std::vector<std::string> split;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t equals = arg.find('=');
        const bool optionsEnded = std::find(split.begin(), split.end(), "--") != split.end();
        if (!optionsEnded && arg.size() > 2 && arg.substr(0, 2) == "--" &&
            equals != std::string_view::npos) {
            split.emplace_back(arg.substr(0, equals));
            split.emplace_back(arg.substr(equals + 1));
        } else {
            split.emplace_back(arg);
        }
    }
    Arguments args(split.begin(), split.end());
    if (args.empty()) return UsageError("no command given");
    std::string_view command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || (command == "help" && args.empty())) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("qv3gif %s\n", QV3GIF_VERSION);
        return kExitOk;
    }
    if (command == "help") return CommandHelpText(args.front());
    if (FindCommand(command) != nullptr && AsksForHelp(args)) return CommandHelpText(command);
    int (*run)(const Arguments &) = command == "info"     ? RunInfo
                                    : command == "load"   ? RunLoad
                                    : command == "frames" ? RunFrames
                                    : command == "save"   ? RunSave
                                    : command == "append" ? RunAppend
                                    : command == "make"   ? RunMake
                                                          : nullptr;
    if (run == nullptr) return UsageError(("unknown command " + std::string(command)).c_str());
    InstallCancelSignals();
    int result = kExitFailed;
    try {
        result = run(args);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "\nqv3gif: out of memory\n");
        return kExitFailed;
    }
    // A cancel by signal: the module has removed what it began, and the
    // exit status says which signal ended the run. A signal that came once
    // the work was done (the file replaced, the frame appended) cancels
    // nothing: the run succeeded, and says so.
    if (CancelRequested() && result != kExitOk) {
        EndBarLine();
        std::fprintf(stderr, "qv3gif: cancelled\n");
        return 128 + CancelSignal();
    }
    return result;
}
