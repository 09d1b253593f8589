// "-" as an input file name: standard input spooled to a private temporary
// file for the module, which reads files by name.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

SpooledFile::~SpooledFile() {
    if (!path_.empty()) DataFileDelete(path_.c_str());
}

bool SpooledFile::Create(std::string &error) {
    char folder[MAX_PATH] = {};
    char name[QV3_PATH_BYTES] = {};
    if (GetTempPathA(MAX_PATH - 1, folder) == 0 ||
        GetTempFileNameInA(folder, "QV3", name, sizeof name) == 0) {
        error = std::string("no file can be made in the temporary folder ") + folder + ": " +
                std::strerror(errno);
        return false;
    }
    path_ = name;
    return true;
}

bool SpooledFile::FromStandardInput(std::string &error) {
    if (!Create(error)) return false;
    const int32_t file = DataFileCreateOpen(path_.c_str());
    bool ok = file >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR && !CancelRequested()) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = __hwrite(file, buffer, static_cast<int32_t>(got)) == got;
    }
    if (file >= 0) DataFileClose(file);
    if (!ok) error = std::string("standard input cannot be read: ") + std::strerror(errno);
    return ok;
}

bool ReadFromStandardInputFor(std::string &path, SpooledFile &input) {
    if (path != "-") return true;
    std::string error;
    if (!input.FromStandardInput(error)) {
        std::fprintf(stderr, "qv3gif: %s\n", error.c_str());
        return false;
    }
    path = input.Path();
    return true;
}
