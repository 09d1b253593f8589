// Runs the command-line tool and captures what it prints.
#pragma once

#include <string>

struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

// `arguments` is a shell-quoted argument string.
ToolRun RunTool(const std::string &arguments);
// The same, the command line led by `prefix` (another command that runs the
// tool, such as "timeout 20" or one that changes the user).
ToolRun RunToolWith(const std::string &prefix, const std::string &arguments);
// The tool run on a terminal of its own (through script(1)): `out` is all
// that it wrote there, stdout and stderr together.
ToolRun RunToolOnTerminal(const std::string &arguments);
std::string Quote(const std::string &text);
