// The decoder and encoder handles as a host uses them, beside Wuffs:
//   handle_bench --threads [SECONDS]   the corpus decoded as shown on 1, 2,
//                                      4 and 8 threads, and by Wuffs on one
//   handle_bench --frames              the corpus's 20 largest animations,
//                                      frame by frame, each way beside Wuffs
//   handle_bench --walk PATH memory|path none|raw|shown
//                                      one file opened and, unless none, run
//                                      to its end: the driver for strace -c
//   handle_bench --encode GIF COUNT OUT.gif
//                                      COUNT frames of GIF as shown, as RGBA,
//                                      encoded through the encoder handle
// Every figure is the best of alternating rounds, so that the machine's
// moods fall on every side alike.
#include "qv3gif_decode.h"
#include "qv3gif_encode.h"
#include "qv3gif_frames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef QV3_BENCH_WUFFS
#include "wuffs_gif_frames.h"
#endif

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// How a file is decoded: raw frames, or each frame drawn on a canvas (the
// screen as a browser shows it after it).
enum class Way { Raw, Shown };

// Every frame of an open decoder; the pixels decoded (of the frames'
// rectangles), or -1 on a failure. The canvas is made for the file, as a
// host showing it would.
double RunFrames(Qv3GifDecoder *decoder, Way way, int *frames = nullptr) {
    Qv3GifScreen screen;
    if (Qv3GifDecoderScreen(decoder, &screen) != Qv3GifFailureNone) return -1;
    Qv3GifCanvas *canvas = nullptr;
    if (way == Way::Shown && Qv3GifCanvasNew(screen.width, screen.height, &canvas) != 0) return -1;
    double pixels = 0;
    int count = 0;
    for (;;) {
        Qv3GifFrame frame;
        const int32_t got = Qv3GifDecoderNextFrame(decoder, &frame);
        if (got == Qv3GifEndOfFrames) break;
        const uint8_t *rgba = nullptr;
        if (got != Qv3GifFailureNone ||
            (canvas != nullptr && Qv3GifCanvasDraw(canvas, &frame, &rgba) != 0)) {
            pixels = -1;
            break;
        }
        pixels += double(frame.width) * frame.height;
        ++count;
    }
    Qv3GifCanvasFree(canvas);
    if (frames != nullptr) *frames = count;
    return pixels;
}

double DecodeMemory(const std::vector<uint8_t> &bytes, Way way, int *frames = nullptr) {
    Qv3GifDecoder *decoder = nullptr;
    if (Qv3GifDecoderOpenMemory(bytes.data(), bytes.size(), nullptr, &decoder) != 0) return -1;
    const double pixels = RunFrames(decoder, way, frames);
    Qv3GifDecoderClose(decoder);
    return pixels;
}

double DecodePath(const std::string &path, Way way) {
    Qv3GifDecoder *decoder = nullptr;
    if (Qv3GifDecoderOpenFile(path.c_str(), nullptr, &decoder) != 0) return -1;
    const double pixels = RunFrames(decoder, way);
    Qv3GifDecoderClose(decoder);
    return pixels;
}

double WuffsMemory(const std::vector<uint8_t> &bytes, bool shown) {
#ifdef QV3_BENCH_WUFFS
    double megapixels = 0;
    return WuffsDecodeGifMemory(bytes.data(), bytes.size(), shown ? 1 : 0, &megapixels) < 0
               ? -1
               : megapixels * 1e6;
#else
    (void)bytes;
    (void)shown;
    return -1;
#endif
}

struct CorpusFile {
    std::string path;
    std::vector<uint8_t> bytes;
    double pixels = 0; // of every frame's rectangle
    int frames = 0;
};

// The corpus's files that the handle decodes whole, without salvage, and
// Wuffs too (where it is built in), largest first; `skipped` counts the
// rest (damaged, cut short or not GIFs at all).
std::vector<CorpusFile> LoadCorpus(int &skipped) {
    std::vector<CorpusFile> files;
    skipped = 0;
    const std::filesystem::path corpus(QV3_CORPUS_DIR);
    if (!std::filesystem::is_directory(corpus)) return files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".gif") continue;
        CorpusFile file{entry.path().string(), ReadFile(entry.path().string())};
        file.pixels = DecodeMemory(file.bytes, Way::Shown, &file.frames);
#ifdef QV3_BENCH_WUFFS
        const bool wuffsReads = WuffsMemory(file.bytes, true) >= 0;
#else
        const bool wuffsReads = true;
#endif
        if (file.pixels < 0 || !wuffsReads) {
            ++skipped;
            continue;
        }
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const CorpusFile &a, const CorpusFile &b) {
        return a.bytes.size() > b.bytes.size();
    });
    return files;
}

// `passes` passes over the files, shared out to `threads` threads a file
// at a time (largest first in each pass, so that no thread is left with a
// large file at the end): seconds of the whole.
double DecodeOnThreads(const std::vector<CorpusFile> &files, int threads, int passes, bool wuffs) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const size_t items = files.size() * size_t(passes);
    const auto work = [&] {
        for (size_t item; (item = next.fetch_add(1)) < items;) {
            const CorpusFile &file = files[item % files.size()];
            const double pixels =
                wuffs ? WuffsMemory(file.bytes, true) : DecodeMemory(file.bytes, Way::Shown);
            if (pixels < 0) failed = true;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    for (std::thread &thread : pool) thread.join();
    const double seconds = Seconds(start);
    return failed ? -1 : seconds;
}

int CompareThreads(double budget) {
    int skipped = 0;
    const std::vector<CorpusFile> files = LoadCorpus(skipped);
    if (files.empty()) {
        std::fprintf(stderr, "no corpus at %s\n", QV3_CORPUS_DIR);
        return 1;
    }
    double pixels = 0, bytes = 0;
    for (const CorpusFile &file : files) {
        pixels += file.pixels;
        bytes += double(file.bytes.size());
    }
    std::printf("the corpus: %zu files that decode whole (%d others left out), %.1f MB, "
                "%.1f megapixels of frames; decoded from memory, frames as shown\n",
                files.size(), skipped, bytes / 1e6, pixels / 1e6);
    std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());
    // Each run does `threads` times a one-thread run's work, so that every
    // run lasts about as long.
    const double once = DecodeOnThreads(files, 1, 1, false);
    const int passes = std::max(1, int(std::lround(0.25 / once)));
    const int counts[] = {1, 2, 4, 8};
    double best[2][4] = {{1e9, 1e9, 1e9, 1e9}, {1e9, 1e9, 1e9, 1e9}};
#ifdef QV3_BENCH_WUFFS
    const int sides = 2;
#else
    const int sides = 1;
#endif
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 3 || Seconds(begin) < budget; ++round)
        for (int i = 0; i < 4; ++i)
            for (int side = 0; side < sides; ++side) {
                const double seconds =
                    DecodeOnThreads(files, counts[i], passes * counts[i], side == 1);
                if (seconds < 0) return 1;
                best[side][i] = std::min(best[side][i], seconds / counts[i]);
            }
    // Wuffs shares nothing between its decoders either: its speed-up is
    // what the machine gives, beside which the handle's is to be read.
    std::printf("\n%8s %10s %8s %8s %10s %8s %8s %11s\n", "threads", "handle MP/s", "speed-up",
                "linear", "Wuffs MP/s", "speed-up", "linear", "handle/Wuffs");
    for (int i = 0; i < 4; ++i) {
        const double ours = best[0][i] / passes, theirs = best[1][i] / passes;
        std::printf("%8d %10.0f %8.2f %7.0f%% %10.0f %8.2f %7.0f%% %11.2f\n", counts[i],
                    pixels / ours / 1e6, best[0][0] / best[0][i],
                    100 * best[0][0] / best[0][i] / counts[i], pixels / theirs / 1e6,
                    best[1][0] / best[1][i], 100 * best[1][0] / best[1][i] / counts[i],
                    ours / theirs);
    }
    std::printf("(handle/Wuffs: the handle's time over Wuffs' time on as many threads)\n");
    std::printf("(the best of the rounds; a pass: every file once, through a decoder handle and "
                "a canvas of its own)\n");
    return 0;
}

// The corpus's 20 largest animations, every frame, each way in turn in
// rounds: the handle raw from memory and from the path, Wuffs into its
// indexed canvas, the handle's frames drawn on a canvas, Wuffs as shown.
int CompareFrames() {
    int skipped = 0;
    std::vector<CorpusFile> files = LoadCorpus(skipped);
    std::erase_if(files, [](const CorpusFile &file) { return file.frames < 2; });
    // A file that the corpus holds twice counts once.
    files.erase(
        std::unique(files.begin(), files.end(),
                    [](const CorpusFile &a, const CorpusFile &b) { return a.bytes == b.bytes; }),
        files.end());
    if (files.size() > 20) files.resize(20);
    std::printf("%-38s %6s %8s %8s %8s %8s %8s %7s %7s %7s\n", "animation", "frames", "raw", "path",
                "wuffs", "shown", "wu-shown", "raw/wu", "path/wu", "shown/wu");
    double logRaw = 0, logPath = 0, logShown = 0;
    for (const CorpusFile &file : files) {
        double raw = 1e9, path = 1e9, wuffs = 1e9, shown = 1e9, wuffsShown = 1e9;
        const auto time = [](double &best, const auto &run) {
            const auto start = std::chrono::steady_clock::now();
            if (run() < 0) return;
            best = std::min(best, Seconds(start));
        };
        const auto begin = std::chrono::steady_clock::now();
        for (int round = 0; round < 5 || (Seconds(begin) < 0.5 && round < 2000); ++round) {
            time(raw, [&] { return DecodeMemory(file.bytes, Way::Raw); });
            time(path, [&] { return DecodePath(file.path, Way::Raw); });
            time(wuffs, [&] { return WuffsMemory(file.bytes, false); });
            time(shown, [&] { return DecodeMemory(file.bytes, Way::Shown); });
            time(wuffsShown, [&] { return WuffsMemory(file.bytes, true); });
        }
        std::string name = std::filesystem::path(file.path).filename().string();
        if (name.size() > 38) name = "..." + name.substr(name.size() - 35);
        std::printf("%-38s %6d %8.3f %8.3f %8.3f %8.3f %8.3f %7.2f %7.2f %7.2f\n", name.c_str(),
                    file.frames, raw * 1e3, path * 1e3, wuffs * 1e3, shown * 1e3, wuffsShown * 1e3,
                    raw / wuffs, path / wuffs, shown / wuffsShown);
        logRaw += std::log(raw / wuffs);
        logPath += std::log(path / wuffs);
        logShown += std::log(shown / wuffsShown);
    }
    const double n = double(files.size());
    std::printf("(milliseconds, the best of each; raw and wuffs from memory, path: the handle "
                "reading the file)\ngeometric mean: raw %.2f, path %.2f, shown %.2f of Wuffs' "
                "time\n",
                std::exp(logRaw / n), std::exp(logPath / n), std::exp(logShown / n));
    return 0;
}

// One file opened from memory or from its path and, unless `run` is
// "none", decoded to its end: strace -c of this with none and with all
// frames tells what the frames cost in system calls.
int Walk(const std::string &path, const std::string &from, const std::string &run) {
    const std::vector<uint8_t> bytes = from == "memory" ? ReadFile(path) : std::vector<uint8_t>();
    Qv3GifDecoder *decoder = nullptr;
    const int32_t opened =
        from == "memory" ? Qv3GifDecoderOpenMemory(bytes.data(), bytes.size(), nullptr, &decoder)
                         : Qv3GifDecoderOpenFile(path.c_str(), nullptr, &decoder);
    if (opened != 0) return 1;
    int frames = 0;
    double pixels = 0;
    if (run != "none") pixels = RunFrames(decoder, run == "raw" ? Way::Raw : Way::Shown, &frames);
    Qv3GifDecoderClose(decoder);
    std::printf("%d frames, %.0f pixels\n", frames, pixels);
    return pixels < 0 ? 1 : 0;
}

// The first `count` frames of `source` as shown, RGBA, then encoded
// through the encoder handle in memory as `qv3gif make` makes an
// animation of images: the first whole, each after it the part that
// changed (Qv3GifDifferenceRgba), kept under the next (disposal 1), 4
// hundredths of a second each, looping for ever. The best of rounds;
// the file goes to `out`.
int Encode(const std::string &source, int count, const std::string &out) {
    const std::vector<uint8_t> bytes = ReadFile(source);
    Qv3GifDecoder *decoder = nullptr;
    Qv3GifScreen screen;
    if (Qv3GifDecoderOpenMemory(bytes.data(), bytes.size(), nullptr, &decoder) != 0 ||
        Qv3GifDecoderScreen(decoder, &screen) != 0)
        return 1;
    const uint32_t width = screen.width, height = screen.height;
    const size_t stride = size_t(width) * 4;
    Qv3GifCanvas *canvas = nullptr;
    if (Qv3GifCanvasNew(width, height, &canvas) != 0) return 1;
    std::vector<std::vector<uint8_t>> frames;
    for (Qv3GifFrame frame; int(frames.size()) < count &&
                            Qv3GifDecoderNextFrame(decoder, &frame) == Qv3GifFailureNone;) {
        const uint8_t *rgba = nullptr;
        if (Qv3GifCanvasDraw(canvas, &frame, &rgba) != 0) return 1;
        frames.emplace_back(rgba, rgba + stride * height);
    }
    Qv3GifCanvasFree(canvas);
    Qv3GifDecoderClose(decoder);
    if (int(frames.size()) < count) return 1;

    std::vector<uint8_t> indices(size_t(width) * height), result;
    // How a frame is made: whole, reduced alone; the part that changed in
    // the RGBA screens; or as `make` does with images: each reduced whole,
    // then the part in which the reduced screens differ.
    enum Making { Whole, Parts, AsMake };
    std::vector<uint8_t> reduced[2];
    const auto reduce = [&](const uint8_t *rgba, Qv3GifChange &change) {
        uint32_t colors = 0;
        if (Qv3GifReduceRgba(rgba, width, height, nullptr, indices.data(), change.palette, &colors,
                             &change.transparent, nullptr) != 0)
            return false;
        change.left = change.top = 0;
        change.width = width;
        change.height = height;
        change.colors = colors;
        return true;
    };
    // The reduced image's RGBA, as the screen shows it.
    const auto shownOf = [&](const Qv3GifChange &change, std::vector<uint8_t> &rgba) {
        rgba.resize(stride * height);
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            const uint8_t at = indices[i];
            const bool clear = int32_t(at) == change.transparent;
            for (int c = 0; c < 3; ++c) rgba[4 * i + c] = clear ? 0 : change.palette[3 * at + c];
            rgba[4 * i + 3] = clear ? 0 : 255;
        }
    };
    const auto encode = [&](Making making) {
        Qv3GifEncodeOptions options = {};
        options.size = sizeof options;
        Qv3GifEncoder *encoder = nullptr;
        if (Qv3GifEncoderToMemory(width, height, &options, &encoder) != 0) return false;
        bool ok = true;
        for (size_t i = 0; ok && i < frames.size(); ++i) {
            Qv3GifChange change;
            Qv3GifFrame frame = {};
            const uint8_t *before = i == 0 ? nullptr : frames[i - 1].data();
            const uint8_t *after = frames[i].data();
            if (making == AsMake) {
                ok = reduce(after, change);
                shownOf(change, reduced[i % 2]);
                before = i == 0 ? nullptr : reduced[(i - 1) % 2].data();
                after = reduced[i % 2].data();
            }
            if (ok && i > 0 && making != Whole) {
                Qv3GifChange part;
                std::vector<uint8_t> whole;
                if (making == AsMake) whole = indices;
                ok = Qv3GifDifferenceRgba(before, stride, after, stride, width, height, nullptr,
                                          Qv3GifDifferenceFindPart, indices.data(), &part) == 0;
                if (ok && part.width == 0) // nothing changed: one pixel as it is
                    ok = Qv3GifDifferenceRgba(nullptr, stride, after, stride, 1, 1, nullptr,
                                              Qv3GifDifferenceOpaque, indices.data(), &part) == 0;
                if (making == AsMake && part.width == width && part.height == height &&
                    part.transparent < 0 && change.transparent < 0)
                    indices = whole; // the whole image, as it was reduced
                else
                    change = part;
            } else if (ok && making != AsMake) {
                ok = reduce(after, change);
            }
            frame.left = uint16_t(change.left);
            frame.top = uint16_t(change.top);
            frame.width = uint16_t(change.width);
            frame.height = uint16_t(change.height);
            frame.indices = indices.data();
            frame.palette = change.palette;
            frame.colors = change.colors;
            frame.transparent = change.transparent;
            frame.delay = 4;
            frame.disposal = 1;
            ok = ok && Qv3GifEncoderAddFrame(encoder, &frame) == 0;
        }
        const uint8_t *file = nullptr;
        size_t length = 0;
        ok = ok && Qv3GifEncoderFinish(encoder, &file, &length) == 0;
        if (ok) result.assign(file, file + length);
        Qv3GifEncoderClose(encoder);
        return ok;
    };
    double best[3] = {1e9, 1e9, 1e9};
    size_t sizes[3] = {0, 0, 0};
    std::vector<uint8_t> asMake;
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 3 || (Seconds(begin) < 3 && round < 50); ++round)
        for (const Making making : {Whole, Parts, AsMake}) {
            const auto start = std::chrono::steady_clock::now();
            if (!encode(making)) return 1;
            best[making] = std::min(best[making], Seconds(start));
            sizes[making] = result.size();
            if (making == AsMake) asMake = result;
        }
    std::ofstream(out + ".as-make.gif", std::ios::binary)
        .write(reinterpret_cast<const char *>(asMake.data()), std::streamsize(asMake.size()));
    encode(Parts);
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char *>(result.data()), std::streamsize(result.size()));
    std::printf("%d frames of %u x %u as RGBA, through the encoder handle:\n"
                "  each whole (Qv3GifReduceRgba)           %8.1f ms %9zu bytes\n"
                "  the parts that change (DifferenceRgba)  %8.1f ms %9zu bytes\n"
                "  as make: reduced whole, then the parts  %8.1f ms %9zu bytes\n",
                count, width, height, best[Whole] * 1e3, sizes[Whole], best[Parts] * 1e3,
                sizes[Parts], best[AsMake] * 1e3, sizes[AsMake]);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--threads")
        return CompareThreads(args.size() > 1 ? std::stod(args[1]) : 10);
    if (!args.empty() && args[0] == "--frames") return CompareFrames();
    if (args.size() == 4 && args[0] == "--walk") return Walk(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "--encode")
        return Encode(args[1], std::stoi(args[2]), args[3]);
    std::fprintf(stderr, "usage: handle_bench --threads [SECONDS] | --frames | --walk PATH "
                         "memory|path none|raw|shown | --encode GIF COUNT OUT.gif\n");
    return 2;
}
