/*
 * Builds a shell command line for the tool, runs it with empty standard input and returns its exit
 * code, stdout and stderr; the public runners differ only in what they put before or around the
 * tool's path.
 */
#include "run_tool.h"
#include "test_files.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>

std::string Quote(const std::string &text) {
    std::string quoted = "'";
    // A single quote ends the quoting, is added escaped and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ToolRun RunTool(const std::string &arguments) {
    return RunToolWith("", arguments);
}

namespace {
ToolRun RunShell(const std::string &shellCommand) {
    TempFolder folder;
    std::string errPath = folder.File("stderr");
    std::string command = shellCommand + " 2>" + Quote(errPath) + " </dev/null";
    ToolRun run{-1, "", ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
    int status = pclose(pipe);
    // -1 stands for a shell ended by a signal, as for one that did not start.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Bytes err = ReadBytes(errPath);
    run.err.assign(err.begin(), err.end());
    return run;
}
} // namespace

ToolRun RunToolWith(const std::string &prefix, const std::string &arguments) {
    return RunShell(prefix + " " + std::string(QV3_TOOL_PATH) + " " + arguments);
}

ToolRun RunToolOnTerminal(const std::string &arguments) {
    return RunShell("script -qec " + Quote(std::string(QV3_TOOL_PATH) + " " + arguments) +
                    " /dev/null");
}
