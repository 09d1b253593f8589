/*
 * Gives tests temporary folders, whole-file reads and writes, and sorted listings of folders and
 * of the corpus. A TempFolder makes its folder on construction and removes it on destruction, so
 * paths built with File hold only while it lives. Sorting makes listings comparable, since
 * directory iteration has no set order.
 */
#include "test_files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

TempFolder::TempFolder() {
#if defined(_WIN32)
    static std::random_device seed;
    static std::mt19937 names(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("qv3test-" + std::to_string(names()));
        std::error_code error;
        // False also when the name is taken, so the next random name is tried.
        if (fs::create_directory(candidate, error)) {
            path = candidate.generic_string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
#else
    std::string pattern = (fs::temp_directory_path() / "qv3test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
#endif
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A test may have taken rights away from the folder; without them its entries could not be
    // removed. Errors are dropped, as a destructor must not throw.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

void WriteBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string &path) {
    return fs::exists(path);
}

std::vector<std::string> FolderEntries(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool CorpusPresent() {
    std::error_code error;
    return fs::is_directory(QV3_CORPUS_DIR, error);
}

std::vector<std::string> CorpusGifs() {
    std::vector<std::string> files;
    std::error_code error;
    // An error ends the walk, and the files found until then are returned.
    for (auto it = fs::recursive_directory_iterator(QV3_CORPUS_DIR, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file()) continue;
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext == ".gif") files.push_back(it->path().generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}
