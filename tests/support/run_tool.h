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
std::string Quote(const std::string &text);
