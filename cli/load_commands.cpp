// qv3gif load and qv3gif frames: frames to BMP files.
#include "read.h"
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LoadArguments {
    std::vector<std::string_view> positional;
    bool quiet = false;
    uint64_t maxPixels = kDefaultMaxPixels;
};

bool SplitArguments(const Arguments &args, LoadArguments &out) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--quiet") {
            out.quiet = true;
        } else if (arg == "--max-pixels") {
            if (i + 1 == args.size() || !ParseMaxPixels(args[++i], out.maxPixels)) return false;
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            return false;
        } else {
            out.positional.push_back(arg);
        }
    }
    return true;
}

// Loads one frame and writes it: kExitOk, or kExitFailed with the reason on
// stderr and no file written.
int LoadToBmp(const std::string &gif, int32_t frame, const std::string &bmp,
              const LoadArguments &options) {
    // A frame larger than the limit is refused before anything is made
    // for it.
    ImageInfo declared = {};
    if (options.maxPixels != 0 && _QV3GifFileInfo(gif.c_str(), frame, &declared) == 1 &&
        uint64_t(declared.width) * uint64_t(declared.height) > options.maxPixels) {
        std::fprintf(stderr,
                     "qv3gif: frame %d of %s has %llu pixels, more than the limit of %llu "
                     "(--max-pixels N changes it; 0: no limit)\n",
                     frame, gif.c_str(),
                     static_cast<unsigned long long>(uint64_t(declared.width) * declared.height),
                     static_cast<unsigned long long>(options.maxPixels));
        return kExitFailed;
    }
    InstallProgressBar(options.quiet);
    HGLOBAL dib = _QV3GifFileLoad(gif.c_str(), frame, 0, 0, 0, 0);
    const int32_t status = GetErrorStatus();
    SetProgressHooks(nullptr);
    if (dib == nullptr) {
        if (CancelRequested()) return kExitFailed;
        ImageInfo info = {};
        if (status == StatusFailed && _QV3GifFileInfo(gif.c_str(), 0, &info) == 1 &&
            (frame < 0 || frame >= info.frameTotal)) {
            std::fprintf(stderr, "qv3gif: %s has no frame %d: its frames are 0 to %d (%s)\n",
                         gif.c_str(), frame, info.frameTotal - 1, StatusName(status));
            return kExitFailed;
        }
        return ModuleFailure(
            "frame " + std::to_string(frame) + " of " + gif + " could not be loaded", status);
    }
    std::string error;
    const bool written = WriteBmpFile(bmp, dib, error);
    GlobalFree(dib);
    if (!written) {
        std::fprintf(stderr, "qv3gif: cannot write %s: %s\n", bmp.c_str(), error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

int RunLoad(const Arguments &args) {
    LoadArguments parsed;
    if (!SplitArguments(args, parsed))
        return UsageError("load: unknown option, or --max-pixels without a number");
    if (parsed.positional.size() != 3) return UsageError("load: FILE FRAME OUT.bmp expected");
    int32_t frame = 0;
    if (!ParseInt32(parsed.positional[1], frame))
        return UsageError("load: FRAME must be a whole number");
    return LoadToBmp(std::string(parsed.positional[0]), frame, std::string(parsed.positional[2]),
                     parsed);
}

int RunFrames(const Arguments &args) {
    LoadArguments parsed;
    if (!SplitArguments(args, parsed))
        return UsageError("frames: unknown option, or --max-pixels without a number");
    if (parsed.positional.size() != 2) return UsageError("frames: FILE OUTDIR expected");
    const std::string gif(parsed.positional[0]);
    const std::string folder(parsed.positional[1]);
    ImageInfo info = {};
    if (_QV3GifFileInfo(gif.c_str(), 0, &info) == 0)
        return ModuleFailure(gif + " cannot be read as a GIF file with image rows",
                             GetErrorStatus());
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "qv3gif: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    // One read of the file for all frames: the module's frame run, after the
    // check that the load export makes.
    if (!OpenFrameSequence(gif.c_str()))
        return ModuleFailure(gif + " cannot be read as a GIF file with image rows", StatusFailed);
    struct Limit {
        uint64_t maxPixels;
    } limit = {parsed.maxPixels};
    const SequencePixelsWanted withinLimit = [](const SequenceFrame &frame, SequenceReports &,
                                                void *context) {
        const uint64_t most = static_cast<Limit *>(context)->maxPixels;
        return most != 0 && uint64_t{frame.width} * frame.height > most ? int32_t{SequencePassOver}
                                                                        : int32_t{SequenceDecode};
    };
    InstallProgressBar(true); // the cancel only: the bar counts frames
    const bool drawBar = !parsed.quiet && isatty(STDERR_FILENO);
    uint64_t written = 0;
    int result = kExitOk;
    for (uint64_t frame = 0;; ++frame) {
        int32_t ended = 0;
        HGLOBAL dib = NextSequenceFrame(0, ended, withinLimit, &limit);
        if (ended == 1) break;
        if (ended == 2) {
            std::fprintf(stderr,
                         "qv3gif: frame %llu of %s is larger than the limit of %llu pixels "
                         "(--max-pixels N changes it; 0: no limit); nothing was written for it\n",
                         static_cast<unsigned long long>(frame), gif.c_str(),
                         static_cast<unsigned long long>(parsed.maxPixels));
            result = kExitFailed;
            continue;
        }
        if (dib == nullptr) {
            if (!CancelRequested())
                std::fprintf(stderr, "qv3gif: frame %llu of %s could not be loaded (%s)\n",
                             static_cast<unsigned long long>(frame), gif.c_str(),
                             StatusName(GetErrorStatus()));
            result = kExitFailed;
            break;
        }
        char name[40];
        std::snprintf(name, sizeof name, "/frame-%03llu.bmp",
                      static_cast<unsigned long long>(frame));
        std::string error;
        const bool saved = WriteBmpFile(folder + name, dib, error);
        GlobalFree(dib);
        if (!saved) {
            std::fprintf(stderr, "qv3gif: cannot write %s%s: %s\n", folder.c_str(), name,
                         error.c_str());
            result = kExitFailed;
            break;
        }
        ++written;
        if (drawBar)
            std::fprintf(stderr, "\r%llu of %u frames", static_cast<unsigned long long>(written),
                         info.frameTotal);
    }
    CloseFrameSequence();
    SetProgressHooks(nullptr);
    if (drawBar) std::fputc('\n', stderr);
    if (!parsed.quiet)
        std::fprintf(stderr, "qv3gif: %llu frame%s written to %s\n",
                     static_cast<unsigned long long>(written), written == 1 ? "" : "s",
                     folder.c_str());
    if (result != kExitOk) return result;
    return kExitOk;
}
