// Decoding speed of our loader against giflib's DGifSlurp on the same
// files, in one run; megapixels per second for each and the ratio.
#include "qv3gif.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <gif_lib.h>
#include <map>
#include <string>
#include <vector>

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
        HGLOBAL dib = _QV3GifFileLoad(PathOf(file).c_str(), file.frames - 1, 1, 0, 0, 0);
        const uint64_t peak = PeakGlobalBytes();
        GlobalFree(dib);
        std::printf("%-22s %14.1f %14.1f %7.2fx %16llu\n", file.name, reporter.rates[ours],
                    reporter.rates[theirs], reporter.rates[ours] / reporter.rates[theirs],
                    static_cast<unsigned long long>(peak));
    }
    return 0;
}
