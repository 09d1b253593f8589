// Files and folders for tests, and the corpus of real GIF files.
#pragma once

#include "gif_builder.h"

#include <string>
#include <vector>

// A private folder, removed with everything in it at the end of the test.
struct TempFolder {
    std::string path;
    TempFolder();
    ~TempFolder();
    std::string File(const std::string &name) const { return path + "/" + name; }
};

void WriteBytes(const std::string &path, const Bytes &bytes);
Bytes ReadBytes(const std::string &path);
bool FileExists(const std::string &path);
std::vector<std::string> FolderEntries(const std::string &path);

// Every .gif file of the shared corpus, as full paths, sorted.
std::vector<std::string> CorpusGifs();
// The tests that read the shared corpus skip, saying where they looked,
// when a clone stands without it.
bool CorpusPresent();
#define QV3_SKIP_WITHOUT_CORPUS()                                                                  \
    if (!CorpusPresent())                                                                          \
    GTEST_SKIP() << "no corpus at " QV3_CORPUS_DIR " (../shared/corpus beside the repository)"
