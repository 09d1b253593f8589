// Decoding and encoding speed of our module against giflib on the same
// images, in one run: megapixels per second for each and the ratio, output
// sizes, the cost of appending a frame to animations of 25 and 400 frames,
// the corpus's largest animations decoded frame by frame, and an animation
// built one append at a time.
#include "qv3gif.h"
#include "qv3gif_host.h"
#include "qv3kernel_testing.h"
#include "write.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <gif_lib.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef QV3_BENCH_WUFFS
#include "wuffs_gif_frames.h"
#endif
#ifdef QV3_BENCH_CGIF
#include "cgif_save.h"
#endif

namespace {

struct BenchFile {
    const char *name;
    int frames;
    double megapixels; // all frames
};

const BenchFile kFiles[] = {
    {"photo-1024.gif", 1, 1024.0 * 1024 / 1e6},
    {"flat-4096.gif", 1, 4096.0 * 4096 / 1e6},
    {"anim-100.gif", 100, 100 * 320.0 * 240 / 1e6},
    {"interlaced-1024.gif", 1, 1024.0 * 768 / 1e6},
};

std::string PathOf(const BenchFile &file) {
    return std::string(QV3_BENCH_DATA) + "/" + file.name;
}

void DecodeWithQv3Gif(benchmark::State &state, const BenchFile *file) {
    const std::string path = PathOf(*file);
    for (auto _ : state) {
        for (int frame = 0; frame < file->frames; ++frame) {
            HGLOBAL dib = _QV3GifFileLoad(path.c_str(), frame, 1, 0, 0, 0);
            if (dib == nullptr) {
                state.SkipWithError("load failed");
                return;
            }
            GlobalFree(dib);
        }
    }
    state.counters["MP/s"] =
        benchmark::Counter(file->megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void DecodeWithGiflib(benchmark::State &state, const BenchFile *file) {
    const std::string path = PathOf(*file);
    for (auto _ : state) {
        int error = 0;
        GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
        if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
            state.SkipWithError("giflib failed");
            return;
        }
        benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits[0]);
        DGifCloseFile(gif, &error);
    }
    state.counters["MP/s"] =
        benchmark::Counter(file->megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

std::string OutputPath(const char *who) {
    const char *shm = "/dev/shm";
    const std::string folder =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path().string();
    return folder + "/qv3gif-bench-" + who + ".gif";
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A DIB's pixels as giflib takes them: one index per byte, top row first,
// and its colors as a map of 2^depth entries.
struct GiflibImage {
    int width = 0, height = 0, depth = 0;
    std::vector<uint8_t> pixels;
    ColorMapObject *colors = nullptr;
};

GiflibImage ForGiflib(HGLOBAL dib) {
    GiflibImage image;
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    image.width = header.biWidth;
    image.height = header.biHeight;
    image.depth = header.biBitCount;
    const uint32_t entries = header.biClrUsed ? header.biClrUsed : 1u << header.biBitCount;
    std::vector<GifColorType> map(size_t{1} << image.depth);
    for (uint32_t i = 0; i < entries && i < map.size(); ++i)
        map[i] = {bytes[40 + 4 * i + 2], bytes[40 + 4 * i + 1], bytes[40 + 4 * i]};
    image.colors = GifMakeMapObject(int(map.size()), map.data());
    const size_t stride = ((size_t(image.width) * image.depth + 31) / 32) * 4;
    const uint8_t *rows = bytes + 40 + 4 * entries;
    image.pixels.resize(size_t(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t *from = rows + size_t(image.height - 1 - y) * stride;
        uint8_t *to = &image.pixels[size_t(y) * image.width];
        for (int x = 0; x < image.width; ++x)
            to[x] = image.depth == 8   ? from[x]
                    : image.depth == 4 ? (from[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                       : (from[x / 8] >> (7 - x % 8)) & 1;
    }
    GlobalUnlock(dib);
    return image;
}

bool SaveWithGiflib(const std::string &path, const GiflibImage &image) {
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    bool ok =
        gif != nullptr &&
        EGifPutScreenDesc(gif, image.width, image.height, image.depth, 0, image.colors) == GIF_OK &&
        EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < image.height; ++y)
        ok = EGifPutLine(gif, const_cast<uint8_t *>(&image.pixels[size_t(y) * image.width]),
                         image.width) == GIF_OK;
    if (gif != nullptr && EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    return ok;
}

// Our save export as a host calls it (mode 0: a new file, written beside
// the target and moved over it) and giflib's EGifPutLine on the same image,
// one after the other in rounds, so that the machine's moods fall on both;
// the best time of each, in seconds.
struct EncodeTimes {
    double ours = 1e9, theirs = 1e9, cgif = 0;
    uint64_t ourBytes = 0, theirBytes = 0, cgifBytes = 0;
};

// The DIB `dib` repacked at `bits` bits per pixel (1 or 4), its first
// 2^bits colors kept; null when an index does not fit.
HGLOBAL RepackedDib(HGLOBAL dib, int bits) {
    const GiflibImage image = ForGiflib(dib);
    GifFreeMapObject(image.colors);
    if (image.depth <= bits) return nullptr;
    for (uint8_t pixel : image.pixels)
        if (pixel >= (1u << bits)) return nullptr;
    const uint32_t entries = 1u << bits;
    const size_t stride = ((size_t(image.width) * bits + 31) / 32) * 4;
    HGLOBAL packed = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT,
                                 40 + 4 * entries + stride * size_t(image.height));
    auto *to = static_cast<uint8_t *>(GlobalLock(packed));
    const auto *from = static_cast<const uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header = {};
    std::memcpy(&header, from, sizeof header);
    header.biBitCount = uint16_t(bits);
    header.biClrUsed = 0;
    header.biSizeImage = uint32_t(stride * size_t(image.height));
    std::memcpy(to, &header, sizeof header);
    std::memcpy(to + 40, from + 40, 4 * entries);
    GlobalUnlock(dib);
    for (int y = 0; y < image.height; ++y) {
        uint8_t *row = to + 40 + 4 * entries + size_t(image.height - 1 - y) * stride;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t pixel = image.pixels[size_t(y) * image.width + x];
            if (bits == 4)
                row[x / 2] |= uint8_t(pixel << (x % 2 ? 0 : 4));
            else
                row[x / 8] |= uint8_t(pixel << (7 - x % 8));
        }
    }
    GlobalUnlock(packed);
    return packed;
}

// cgif on the same indices and colors; false without cgif or on failure.
bool SaveWithCgif(const std::string &path, const GiflibImage &image) {
#ifdef QV3_BENCH_CGIF
    std::vector<uint8_t> colors;
    for (int i = 0; i < image.colors->ColorCount; ++i) {
        const GifColorType &color = image.colors->Colors[i];
        colors.insert(colors.end(), {color.Red, color.Green, color.Blue});
    }
    return CgifSaveIndexed(path.c_str(), uint16_t(image.width), uint16_t(image.height),
                           colors.data(), uint16_t(image.colors->ColorCount),
                           image.pixels.data()) == 1;
#else
    (void)path;
    (void)image;
    return false;
#endif
}

EncodeTimes CompareEncode(HGLOBAL dib, const std::string &folder, double budgetSeconds) {
    const GiflibImage image = ForGiflib(dib);
    const std::string ours = folder + "/qv3gif-bench-ours.gif";
    const std::string theirs = folder + "/qv3gif-bench-giflib.gif";
    const std::string cgif = folder + "/qv3gif-bench-cgif.gif";
    EncodeTimes times;
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 3 || (Seconds(begin) < budgetSeconds && round < 2000); ++round) {
        auto start = std::chrono::steady_clock::now();
        if (_QV3GifFileSave(ours.c_str(), dib, 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 0, 0, 0) != 1)
            return {};
        times.ours = std::min(times.ours, Seconds(start));
        start = std::chrono::steady_clock::now();
        if (!SaveWithGiflib(theirs, image)) return {};
        times.theirs = std::min(times.theirs, Seconds(start));
        start = std::chrono::steady_clock::now();
        if (SaveWithCgif(cgif, image))
            times.cgif = times.cgif == 0 ? Seconds(start) : std::min(times.cgif, Seconds(start));
    }
    times.ourBytes = std::filesystem::file_size(ours);
    times.theirBytes = std::filesystem::file_size(theirs);
    if (times.cgif > 0) times.cgifBytes = std::filesystem::file_size(cgif);
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    std::filesystem::remove(cgif);
    GifFreeMapObject(image.colors);
    return times;
}

// The encoder on the benchmark's own images and on images made elsewhere
// (bench/make_encode_images.py), then the fixed cost of a save: a 64 x 64
// image into a RAM disk and into the build folder, where the flush goes to
// a disk.
void CompareEncoders() {
    std::vector<std::string> paths = {PathOf(kFiles[0]), PathOf(kFiles[1])};
    const std::filesystem::path photos(QV3_BENCH_PHOTOS);
    std::vector<std::string> made;
    if (std::filesystem::is_directory(photos))
        for (const auto &entry : std::filesystem::directory_iterator(photos))
            if (entry.path().extension() == ".gif") made.push_back(entry.path().string());
    std::sort(made.begin(), made.end());
    paths.insert(paths.end(), made.begin(), made.end());
    const std::string folder = std::filesystem::path(OutputPath("x")).parent_path().string();
    std::printf("\n%-22s %10s %9s %9s %9s %7s %7s %10s %10s %10s\n", "encode (save export)", "size",
                "qv3gif ms", "giflib ms", "cgif ms", "/giflib", "/cgif", "qv3gif B", "giflib B",
                "cgif B");
    double worstGiflib = 0, worstCgif = 0;
    // Each image as the loader gives it, and where its indices fit fewer
    // bits, as the packed DIB a host may hand over too.
    std::vector<std::pair<std::string, HGLOBAL>> images;
    for (const std::string &path : paths) {
        HGLOBAL dib = _QV3GifFileLoad(path.c_str(), 0, 1, 0, 0, 0);
        if (dib == nullptr) continue;
        const std::string name = std::filesystem::path(path).stem().string();
        images.emplace_back(name, dib);
        for (const int bits : {4, 1})
            if (HGLOBAL packed = RepackedDib(dib, bits)) {
                images.emplace_back(name + " " + std::to_string(bits) + "-bit", packed);
                break;
            }
    }
    for (auto &[fullName, dib] : images) {
        const auto *header = static_cast<const BITMAPINFOHEADER *>(GlobalLock(dib));
        const int width = header->biWidth, height = header->biHeight;
        GlobalUnlock(dib);
        const EncodeTimes times = CompareEncode(dib, folder, 1.5);
        GlobalFree(dib);
        if (times.ourBytes == 0) continue;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        std::string name = fullName;
        if (name.size() > 22) name = name.substr(0, 22);
        std::printf("%-22s %10s %9.3f %9.3f %9.3f %7.2f %7.2f %10llu %10llu %10llu\n", name.c_str(),
                    size.c_str(), times.ours * 1e3, times.theirs * 1e3, times.cgif * 1e3,
                    times.ours / times.theirs, times.cgif > 0 ? times.ours / times.cgif : 0.0,
                    static_cast<unsigned long long>(times.ourBytes),
                    static_cast<unsigned long long>(times.theirBytes),
                    static_cast<unsigned long long>(times.cgifBytes));
        worstGiflib = std::max(worstGiflib, times.ours / times.theirs);
        if (times.cgif > 0) worstCgif = std::max(worstCgif, times.ours / times.cgif);
    }
    std::printf("(the best times of each; /giflib and /cgif: our time over theirs; the bar: at "
                "most 0.33 of giflib's and below cgif's on every image) worst %.2f and %.2f\n",
                worstGiflib, worstCgif);

    std::vector<uint8_t> pixels(64 * 64);
    HGLOBAL small = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 1024 + 64 * 64);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(small));
    const BITMAPINFOHEADER header = {40, 64, 64, 1, 8, 0, 64 * 64, 0, 0, 0, 0};
    std::memcpy(bytes, &header, sizeof header);
    for (int i = 0; i < 64 * 64; ++i) bytes[40 + 1024 + i] = uint8_t((i * 7 + i / 64 * 3) % 200);
    GlobalUnlock(small);
    for (const std::string &where : {folder, std::string(QV3_BENCH_DATA)}) {
        const EncodeTimes times = CompareEncode(small, where, 0.5);
        std::printf("a 64 x 64 save into %s: qv3gif %.1f us, giflib %.1f us\n", where.c_str(),
                    times.ours * 1e6, times.theirs * 1e6);
    }
    GlobalFree(small);
}

// Appending one 64 x 64 frame to an animation of `frames` such frames, in
// seconds, the best of several runs; the animation is restored each time.
// Every frame's pixels are its own.
double AppendSeconds(int frames) {
    const std::string anim = OutputPath("append"), original = OutputPath("append-original");
    std::filesystem::remove(anim);
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 1024 + 64 * 64);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(dib));
    BITMAPINFOHEADER header = {40, 64, 64, 1, 8, 0, 64 * 64, 0, 0, 0, 0};
    std::memcpy(bytes, &header, sizeof header);
    const auto paint = [bytes](int frame) {
        for (int i = 0; i < 64 * 64; ++i)
            bytes[40 + 1024 + i] = uint8_t((i * 7 + i / 64 * 3 + frame * 13) % 200);
    };
    for (int i = 0; i < frames; ++i) {
        paint(i);
        GifSaveParams params = {
            anim.c_str(), dib, 0, 0, 0, 0, 0, i == 0 ? WriteFirstFrame : WriteNextFrame, 4,
            nullptr,      0,   1};
        WriteGifImage(ModuleWriteContext(), params);
    }
    paint(frames);
    GlobalUnlock(dib);
    std::filesystem::copy_file(anim, original, std::filesystem::copy_options::overwrite_existing);
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        std::filesystem::copy_file(original, anim,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto start = std::chrono::steady_clock::now();
        _QV3GifFileSave(anim.c_str(), dib, 0, 0, 0, 0, 0, 1, 4, nullptr, 1, 0, 0, 0);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    GlobalFree(dib);
    std::filesystem::remove(anim);
    std::filesystem::remove(original);
    return best;
}

// Every frame of `path` as a host decodes an animation: the info export,
// then a load per frame; seconds, the best of `runs`. Frames and
// megapixels go to the out-parameters; 0 seconds when a load fails.
double DecodeAllFramesSeconds(const std::string &path, int runs, int &frames, double &megapixels) {
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        ImageInfo info = {};
        if (_QV3GifFileInfo(path.c_str(), 0, &info) != 1) return 0;
        frames = info.frameTotal;
        megapixels = 0;
        for (int frame = 0; frame < frames; ++frame) {
            HGLOBAL dib = _QV3GifFileLoad(path.c_str(), frame, 1, 0, 0, 0);
            if (dib == nullptr) return 0;
            const auto *header = static_cast<const BITMAPINFOHEADER *>(GlobalLock(dib));
            megapixels += header->biWidth * double(header->biHeight) / 1e6;
            GlobalUnlock(dib);
            GlobalFree(dib);
        }
        best = std::min(best, Seconds(start));
    }
    return best;
}

double SlurpSeconds(const std::string &path, int runs) {
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        int error = 0;
        GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
        if (gif == nullptr) return 0;
        const bool ok = DGifSlurp(gif) == GIF_OK;
        DGifCloseFile(gif, &error);
        if (!ok) return 0;
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Every frame through the host interface's frame run, which reads the file
// once (what the tool's `frames` uses), without writing anything.
double FrameRunSeconds(const std::string &path) {
    const auto start = std::chrono::steady_clock::now();
    if (!Qv3GifOpenFrames(path.c_str())) return 0;
    for (;;) {
        int32_t ended = 0;
        HGLOBAL dib = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
        if (dib != nullptr) GlobalFree(dib);
        if (ended == Qv3GifFramesEnded) break;
        if (dib == nullptr) {
            Qv3GifCloseFrames();
            return 0;
        }
    }
    Qv3GifCloseFrames();
    return Seconds(start);
}

double WuffsSeconds(const std::string &path) {
#ifdef QV3_BENCH_WUFFS
    const auto start = std::chrono::steady_clock::now();
    double megapixels = 0;
    if (WuffsDecodeGifFrames(path.c_str(), &megapixels) < 0) return 0;
    return Seconds(start);
#else
    (void)path;
    return 0;
#endif
}

// Every frame of each file, by each decoder in turn: through the exports
// (the info export, then a load per frame), the frame run, Wuffs and
// giflib's DGifSlurp; a table of the best times and their ratios.
void CompareDecoders(const char *title, const std::vector<std::string> &paths) {
    std::printf("\n%-36s %6s %9s %9s %9s %9s %7s %7s\n", title, "frames", "exports", "run", "wuffs",
                "giflib", "exp/wu", "run/wu");
    double logExports = 0, logRun = 0;
    int counted = 0;
    for (const std::string &path : paths) {
        int frames = 0;
        double megapixels = 0;
        // Each decoder in turn, in rounds for a third of a second (at least
        // five), the best of each: a small file takes a fraction of a
        // millisecond, and a handful of runs is at the machine's mercy.
        double exports = 1e9, run = 1e9, wuffs = 1e9, giflib = 1e9;
        const auto begin = std::chrono::steady_clock::now();
        for (int round = 0; round < 5 || (Seconds(begin) < 0.33 && round < 2000); ++round) {
            exports = std::min(exports, DecodeAllFramesSeconds(path, 1, frames, megapixels));
            run = std::min(run, FrameRunSeconds(path));
            wuffs = std::min(wuffs, WuffsSeconds(path));
            giflib = std::min(giflib, SlurpSeconds(path, 1));
        }
        if (exports == 0 || run == 0 || giflib == 0) continue;
        std::string name = std::filesystem::path(path).filename().string();
        if (name.size() > 36) name = "..." + name.substr(name.size() - 33);
        std::printf("%-36s %6d %9.3f %9.3f %9.3f %9.3f", name.c_str(), frames, exports * 1e3,
                    run * 1e3, wuffs * 1e3, giflib * 1e3);
        if (wuffs > 0) {
            std::printf(" %7.2f %7.2f", exports / wuffs, run / wuffs);
            logExports += std::log(exports / wuffs);
            logRun += std::log(run / wuffs);
            ++counted;
        }
        std::printf("\n");
    }
    std::printf("(milliseconds, the best of each; exp/wu and run/wu: our time / Wuffs' time)\n");
    if (counted > 0)
        std::printf("geometric mean over %d files: exports %.2f, frame run %.2f of Wuffs' time\n",
                    counted, std::exp(logExports / counted), std::exp(logRun / counted));
}

// The corpus's largest animations and the files that show the fixed cost of
// a call, decoded frame by frame through the exports (the info export, then
// a load per frame) beside the frame run, Wuffs and giflib's DGifSlurp.
void CompareAnimations() {
    const std::filesystem::path corpus(QV3_CORPUS_DIR);
    std::vector<std::pair<uintmax_t, std::string>> files;
    if (std::filesystem::is_directory(corpus)) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(corpus)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".gif") continue;
            ImageInfo info = {};
            if (_QV3GifFileInfo(entry.path().c_str(), 0, &info) == 1 && info.frameTotal > 1)
                files.emplace_back(entry.file_size(), entry.path().string());
        }
    }
    std::sort(files.rbegin(), files.rend());
    if (files.size() > 20) files.resize(20);
    for (const char *named :
         {"image-gif/tests/samples/gifplayer-muybridge.gif",
          "image-gif/tests/samples/sample_big.gif", "giflib/pic/fire.gif",
          "pillow/Tests/images/chi.gif", "npm-gifuct-js/package/demo/horses.gif"}) {
        const std::string path = (corpus / named).string();
        const bool listed = std::any_of(files.begin(), files.end(),
                                        [&](const auto &file) { return file.second == path; });
        if (!listed && std::filesystem::exists(path)) files.emplace_back(0, path);
    }
    files.emplace_back(0, std::string(QV3_BENCH_DATA) + "/anim-100.gif");
    std::vector<std::string> paths;
    for (const auto &file : files) paths.push_back(file.second);
    CompareDecoders("animation (every frame)", paths);
}

// Single images through the load export beside Wuffs: the bench's own and
// the ones made from Debian's photographs (a 16-color one among them,
// which a load gives as a 4-bit DIB).
void CompareSingleImages() {
    std::vector<std::string> paths;
    for (const BenchFile &file : kFiles)
        if (file.frames == 1) paths.push_back(PathOf(file));
    for (const char *name : {"retina-dithered.gif", "hubble-dithered.gif", "astronaut-1024.gif",
                             "pixel-art-8x.gif", "screen-2048.gif", "noise-768.gif"})
        paths.push_back(std::string(QV3_BENCH_PHOTOS) + "/" + name);
    CompareDecoders("single image", paths);
}

// The cost of one append by the number of frames it carries: flat, apart
// from copying bytes, when carried frames cost nothing but their bytes.
void CompareAppendCosts() {
    std::printf("\nappend one 64 x 64 frame (the best of 5), by the frames carried:\n");
    for (const int frames : {1, 25, 50, 99, 400}) {
        const double seconds = AppendSeconds(frames);
        std::printf("  %4d frames: %7.3f ms, %6.2f us a carried frame\n", frames, seconds * 1e3,
                    seconds / frames * 1e6);
    }
}

// What writing the file whole costs the system at each call, as the saves
// and appends do: bytes of each of `sizes` written beside `path` in pieces
// of 64 KB, flushed and renamed over it; seconds, the best of 3.
double RewriteSeconds(const std::string &path, const std::vector<uintmax_t> &sizes) {
    const std::string beside = path + ".rewrite";
    const std::vector<char> bytes(65536, 7);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::filesystem::remove(path);
        const auto start = std::chrono::steady_clock::now();
        for (const uintmax_t size : sizes) {
            FILE *file = std::fopen(beside.c_str(), "wb");
            if (file == nullptr) return 0;
            std::setvbuf(file, nullptr, _IONBF, 0);
            for (uintmax_t left = size; left > 0;) {
                const size_t piece = left < bytes.size() ? size_t(left) : bytes.size();
                if (std::fwrite(bytes.data(), 1, piece, file) != piece) break;
                left -= piece;
            }
            std::fflush(file);
            fsync(fileno(file));
            std::fclose(file);
            std::filesystem::rename(beside, path);
        }
        best = std::min(best, Seconds(start));
    }
    std::filesystem::remove(path);
    return best;
}

// A host building the 100-frame animation one frame at a time: one save,
// then 99 appends, beside giflib writing the same frames in one pass; and
// the time of the appends to 25, 50 and 99 frames.
void CompareAppendLoop() {
    const std::string source = PathOf(kFiles[2]);
    std::vector<HGLOBAL> dibs;
    for (int frame = 0; frame < kFiles[2].frames; ++frame)
        dibs.push_back(_QV3GifFileLoad(source.c_str(), frame, 1, 0, 0, 0));
    const std::string anim = OutputPath("append-loop");
    std::filesystem::remove(anim);
    std::vector<double> appendSeconds;
    std::vector<uintmax_t> sizes;
    double ours = 0; // the calls alone, not the look at each file's size
    for (size_t i = 0; i < dibs.size(); ++i) {
        const auto one = std::chrono::steady_clock::now();
        _QV3GifFileSave(anim.c_str(), dibs[i], 0, 0, 0, 0, 0, i == 0 ? 0 : 1, 4, nullptr, 1, 0, 0,
                        0);
        appendSeconds.push_back(Seconds(one));
        ours += appendSeconds.back();
        sizes.push_back(std::filesystem::file_size(anim));
    }
    const double rewrites = RewriteSeconds(anim, sizes);
    // giflib: the same frames, each with its own color table, in one pass.
    const std::string theirsPath = OutputPath("append-loop-giflib");
    const auto giflibStart = std::chrono::steady_clock::now();
    int error = 0;
    GifFileType *gif = EGifOpenFileName(theirsPath.c_str(), false, &error);
    bool ok = gif != nullptr && EGifPutScreenDesc(gif, 320, 240, 8, 0, nullptr) == GIF_OK;
    std::vector<uint8_t> row(320);
    for (HGLOBAL dib : dibs) {
        const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
        BITMAPINFOHEADER header;
        std::memcpy(&header, bytes, sizeof header);
        const uint32_t entries = header.biClrUsed ? header.biClrUsed : 1u << header.biBitCount;
        std::vector<GifColorType> map(256);
        for (uint32_t i = 0; i < entries && i < 256; ++i)
            map[i] = {bytes[40 + 4 * i + 2], bytes[40 + 4 * i + 1], bytes[40 + 4 * i]};
        ColorMapObject *colors = GifMakeMapObject(256, map.data());
        ok = ok &&
             EGifPutImageDesc(gif, 0, 0, header.biWidth, header.biHeight, false, colors) == GIF_OK;
        const size_t stride = ((size_t(header.biWidth) * header.biBitCount + 31) / 32) * 4;
        const uint8_t *rows = bytes + 40 + 4 * entries;
        for (int y = 0; ok && y < header.biHeight; ++y) {
            const uint8_t *from = rows + size_t(header.biHeight - 1 - y) * stride;
            for (int x = 0; x < header.biWidth; ++x)
                row[x] = header.biBitCount == 8   ? from[x]
                         : header.biBitCount == 4 ? (from[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                  : (from[x / 8] >> (7 - x % 8)) & 1;
            ok = EGifPutLine(gif, row.data(), header.biWidth) == GIF_OK;
        }
        GifFreeMapObject(colors);
        GlobalUnlock(dib);
    }
    if (gif != nullptr) EGifCloseFile(gif, &error);
    const double theirs = Seconds(giflibStart);
    std::printf("\nbuilding a %zu-frame animation of 320 x 240 frames: qv3gif one save and %zu "
                "appends %.2f s, giflib one pass %.3f s%s: %.1fx giflib's time\n",
                dibs.size(), dibs.size() - 1, ours, theirs, ok ? "" : " (giflib failed)",
                ours / theirs);
    std::printf("append to 25 frames %.1f ms, to 50 frames %.1f ms, to 99 frames %.1f ms\n",
                appendSeconds[25] * 1e3, appendSeconds[50] * 1e3, appendSeconds[99] * 1e3);
    std::printf("the files alone, each size written whole beside the last, flushed and renamed "
                "over it: %.3f s, %.1fx giflib's one pass\n",
                rewrites, rewrites / theirs);
    for (HGLOBAL dib : dibs) GlobalFree(dib);
    std::filesystem::remove(anim);
    std::filesystem::remove(theirsPath);
}

// Collects the rates to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto found = run.counters.find("MP/s");
            // The best of the repetitions: the machine's noise only ever
            // slows a run down.
            if (found == run.counters.end() || run.error_occurred ||
                run.run_type != Run::RT_Aggregate || run.aggregate_name != "max_rate")
                continue;
            rates[run.run_name.function_name] = found->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    // `codec_bench --encoders`: the encoders' table alone.
    if (argc > 1 && std::strcmp(argv[1], "--encoders") == 0) {
        CompareEncoders();
        return 0;
    }
    // `codec_bench --appends`: the appends' figures alone.
    if (argc > 1 && std::strcmp(argv[1], "--appends") == 0) {
        CompareAppendCosts();
        CompareAppendLoop();
        return 0;
    }
    // `codec_bench --decoders`: the decoders' tables alone.
    if (argc > 1 && std::strcmp(argv[1], "--decoders") == 0) {
        CompareSingleImages();
        CompareAnimations();
        return 0;
    }
    for (const BenchFile &file : kFiles) {
        using Function = void (*)(benchmark::State &, const BenchFile *);
        const std::pair<const char *, Function> runners[] = {{"decode/qv3gif/", DecodeWithQv3Gif},
                                                             {"decode/giflib/", DecodeWithGiflib}};
        for (auto [prefix, function] : runners)
            benchmark::RegisterBenchmark((prefix + std::string(file.name)).c_str(), function, &file)
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(9)
                ->ReportAggregatesOnly(true)
                ->ComputeStatistics("max_rate", [](const std::vector<double> &v) {
                    return *std::max_element(v.begin(), v.end());
                });
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-22s %14s %14s %8s %16s\n", "file", "qv3gif MP/s", "giflib MP/s", "ratio",
                "peak bytes/load");
    for (const BenchFile &file : kFiles) {
        const std::string ours = std::string("decode/qv3gif/") + file.name;
        const std::string theirs = std::string("decode/giflib/") + file.name;
        if (!reporter.rates.count(ours) || !reporter.rates.count(theirs)) continue;
        // Peak memory of one load of the last frame: the file, the DIB and
        // the working tables.
        ResetPeakGlobalBytes();
        const uint64_t heldBefore = PeakGlobalBytes();
        HGLOBAL dib = _QV3GifFileLoad(PathOf(file).c_str(), file.frames - 1, 1, 0, 0, 0);
        const uint64_t peak = PeakGlobalBytes() - heldBefore;
        GlobalFree(dib);
        std::printf("%-22s %14.1f %14.1f %7.2fx %16llu\n", file.name, reporter.rates[ours],
                    reporter.rates[theirs], reporter.rates[ours] / reporter.rates[theirs],
                    static_cast<unsigned long long>(peak));
    }
    CompareEncoders();
    CompareAppendCosts();
    CompareSingleImages();
    CompareAnimations();
    CompareAppendLoop();
    return 0;
}
