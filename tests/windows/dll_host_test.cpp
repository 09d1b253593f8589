// A host of the DLL, as the toolkit loads it: LoadLibraryA, then every
// export by name and by ordinal through GetProcAddress. Prints a summary
// line, since Wine's exit codes cannot be trusted.
#include "gif_builder.h"
#include "qv3com.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <io.h>
#include <windows.h>

namespace {

using InfoExport = int32_t(WINAPI *)(const char *, int32_t, ImageInfo *);
using LoadExport = HGLOBAL(WINAPI *)(const char *, int32_t, int32_t, int32_t, int32_t, int32_t);
using SaveExport = int32_t(WINAPI *)(const char *, HGLOBAL, int32_t, int32_t, int32_t, int32_t,
                                     int32_t, int32_t, int32_t, const char *, int32_t, int32_t,
                                     int32_t, int32_t);

// Check alone changes these two counts. Both summary lines and the exit code are built from them.
int passed = 0, failed = 0;

// An export as a function of the type it has.
template <typename Function> Function ExportOf(HMODULE module, LPCSTR name) {
    // GetProcAddress gives null for a name the module does not export, and the copied bits keep it
    // null, so main can test the typed pointer directly.
    FARPROC address = GetProcAddress(module, name);
    Function function;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Gives up the function type so that addresses found by name and by ordinal can be compared. Two
// missing exports would compare equal as null, which is why main checks the names first.
void *AddressOf(HMODULE module, LPCSTR name) {
    FARPROC address = GetProcAddress(module, name);
    void *plain;
    std::memcpy(&plain, &address, sizeof plain);
    return plain;
}

// A failed check is counted and the run goes on, so one run reports each failure it reaches.
void Check(bool ok, const char *what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what);
    }
}

} // namespace

int main() {
    // In binary mode the C runtime does not turn "\n" into "\r\n" in the output.
    _setmode(_fileno(stdout), _O_BINARY);
    HMODULE module = LoadLibraryA("Qv3Gif.dll");
    Check(module != nullptr, "LoadLibraryA");
    if (module == nullptr) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    auto info = ExportOf<InfoExport>(module, "_QV3GifFileInfo");
    auto load = ExportOf<LoadExport>(module, "_QV3GifFileLoad");
    auto save = ExportOf<SaveExport>(module, "_QV3GifFileSave");
    Check(info != nullptr && load != nullptr && save != nullptr, "exports by name");
    // MAKEINTRESOURCEA puts the number in the low word of the pointer, where GetProcAddress reads
    // it as an ordinal and not as a string.
    Check(AddressOf(module, MAKEINTRESOURCEA(1)) == AddressOf(module, "_QV3GifFileInfo") &&
              AddressOf(module, MAKEINTRESOURCEA(2)) == AddressOf(module, "_QV3GifFileLoad") &&
              AddressOf(module, MAKEINTRESOURCEA(3)) == AddressOf(module, "_QV3GifFileSave"),
          "ordinals 1, 2, 3");
    Check(AddressOf(module, MAKEINTRESOURCEA(4)) == nullptr, "no fourth export");

    char folder[MAX_PATH], path[MAX_PATH], copy[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // GetTempPathA ends the folder with a backslash, so the format adds none. The process id keeps
    // two running hosts off each other's files.
    std::snprintf(path, sizeof path, "%sqv3host-%lu.gif", folder, GetCurrentProcessId());
    std::snprintf(copy, sizeof copy, "%sqv3host-%lu-copy.gif", folder, GetCurrentProcessId());
    GifBuilder gif;
    gif.Header()
        .Screen(5, 3, 0xF7)
        .Image(5, 3, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 8)
        .Trailer();
    {
        // The stream lives in its own block so that it is flushed and closed before the DLL opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(gif.bytes.data()),
                  static_cast<std::streamsize>(gif.bytes.size()));
    }
    ImageInfo record = {};
    Check(info(path, 0, &record) == 1 && GetErrorStatus() == StatusOk, "info");
    Check(record.width == 5 && record.height == 3 && record.bitsPerPixel == 8 &&
              record.frameTotal == 1,
          "info record");
    // Address 16 is not null but lies in pages Windows never maps, so filling the record faults.
    // The export must turn that into a 0 result.
    Check(info(path, 0, reinterpret_cast<ImageInfo *>(16)) == 0 && GetErrorStatus() == StatusFailed,
          "a fault in the walk is caught");
    HGLOBAL dib = load(path, 0, 1, 0, 0, 0);
    Check(dib != nullptr && GetErrorStatus() == StatusOk, "load");
    if (dib != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
        BITMAPINFOHEADER header;
        std::memcpy(&header, bytes, sizeof header);
        Check(header.biWidth == 5 && header.biHeight == 3 && header.biBitCount == 8, "DIB header");
        // The top row is the third one stored: 40 header bytes, 256 * 4 = 1024 palette bytes, then
        // two rows of 5 pixels padded to 8 bytes each, which is offset 1080.
        const uint8_t *top = bytes + 40 + 1024 + 2 * 8;
        Check(top[0] == 1 && top[4] == 5, "DIB rows, bottom row first");
        GlobalUnlock(dib);
        Check(save(copy, dib, 0, 0, 0, 0, 0, 0, 0, "host", 1, 0, 0, 0) == 1 &&
                  GetErrorStatus() == StatusOk,
              "save");
        // The same DIB becomes a second, interlaced frame of the file just saved, so frame index 1
        // must exist.
        Check(save(copy, dib, 1, 1, 0, 0, 0, 1, 10, nullptr, 1, 0, 0, 0) == 1, "append");
        ImageInfo appended = {};
        Check(info(copy, 1, &appended) == 1 && appended.frameTotal == 2 && appended.interlaced == 1,
              "the appended file");
        Check(save(copy, dib, 0, 0, 0, 0, 0, 9, 0, nullptr, 1, 0, 0, 0) == 0 &&
                  GetErrorStatus() == StatusFailed,
              "an unknown save mode");
        GlobalFree(dib);
    }
    // Frame numbers start at 0, so 1 is already past the end of this one-frame file.
    Check(load(path, 1, 1, 0, 0, 0) == nullptr && GetErrorStatus() == StatusFailed,
          "no such frame");
    DeleteFileA(path);
    DeleteFileA(copy);
    // The pointers in info, load and save die with the module, so this comes after the last call
    // through them.
    Check(FreeLibrary(module) != 0, "FreeLibrary");
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
