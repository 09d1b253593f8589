// qv3gif: a command-line host of the GIF module.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <strings.h>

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
        std::fputs(OverviewText().c_str(), stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("qv3gif %s\n", QV3GIF_VERSION);
        return kExitOk;
    }
    if (command == "help") return CommandHelpText(args.front());
    if (IsCommand(command) && AsksForHelp(args)) return CommandHelpText(command);
    int (*run)(const Arguments &) = command == "info"     ? RunInfo
                                    : command == "load"   ? RunLoad
                                    : command == "frames" ? RunFrames
                                    : command == "save"   ? RunSave
                                    : command == "append" ? RunAppend
                                    : command == "make"   ? RunMake
                                    : command == "edit"   ? RunEdit
                                                          : nullptr;
    if (run == nullptr) return UsageError(("unknown command " + std::string(command)).c_str());
    InstallCancelSignals();
    int result = kExitFailed;
    try {
        result = run(args);
    } catch (const std::bad_alloc &) {
        return SayFailure("out of memory", "");
    }
    // A cancel by signal: the module has removed what it began, and the
    // exit status says which signal ended the run. A signal that came once
    // the work was done (the file replaced, the frame appended) cancels
    // nothing: the run succeeded, and says so.
    if (CancelRequested() && result != kExitOk) {
        SayFailure("cancelled", "");
        return 128 + CancelSignal();
    }
    return result;
}
