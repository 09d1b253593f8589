// qv3gif make: an animation from images, in one pass.
#include "tool.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

struct MakeArguments {
    std::string out;
    std::vector<std::string> inputs;
    std::vector<int32_t> delays = {10}; // the last one goes on for the frames after it
    int32_t loop = 0;
    bool transparent = false;
    int32_t rgb[3] = {0, 0, 0};
    std::string comment;
    bool quiet = false, force = false, interlace = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    ColorReduction reduction;
};

bool ParseDelays(std::string_view text, std::vector<int32_t> &delays) {
    delays.clear();
    while (!text.empty() || delays.empty()) {
        const size_t comma = text.find(',');
        int32_t delay = 0;
        if (!ParseInt32(text.substr(0, comma), delay) || delay < 0 || delay > 65535) return false;
        delays.push_back(delay);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

// A usage error's text, or empty.
std::string Parse(const Arguments &args, MakeArguments &out) {
    bool options = true;
    std::vector<std::string_view> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (!options || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (std::string error;
                   const int taken = ReductionOption(arg, hasValue ? &args[i + 1] : nullptr,
                                                     out.reduction, error)) {
            if (taken < 0) return error;
            ++i;
        } else if (arg == "--quiet") {
            out.quiet = true;
        } else if (arg == "--force") {
            out.force = true;
        } else if (arg == "--interlace") {
            out.interlace = true;
        } else if (arg == "--delay" || arg == "--delays") {
            if (!hasValue || !ParseDelays(args[++i], out.delays) ||
                (arg == "--delay" && out.delays.size() != 1))
                return std::string(arg) + " takes hundredths of a second, 0 to 65535" +
                       (arg == "--delays" ? ", for each frame: N,N,..." : "");
        } else if (arg == "--loop") {
            if (!hasValue || !ParseInt32(args[++i], out.loop) || out.loop < 0 || out.loop > 65535)
                return "--loop takes the times to play, 0 to 65535 (0: for ever)";
        } else if (arg == "--transparent") {
            if (!hasValue || !ParseRgb(args[++i], out.rgb))
                return "--transparent takes R,G,B, each 0 to 255";
            out.transparent = true;
        } else if (arg == "--comment") {
            if (!hasValue) return "--comment takes a text";
            out.comment = std::string(args[++i]);
        } else if (arg == "--max-pixels") {
            if (!hasValue || !ParseMaxPixels(args[++i], out.maxPixels))
                return "--max-pixels takes a number of pixels (0: no limit)";
        } else {
            return "unknown option " + std::string(arg);
        }
    }
    if (positional.size() < 2) return "OUT.gif and at least one image expected";
    out.out = std::string(positional[0]);
    for (size_t i = 1; i < positional.size(); ++i) out.inputs.emplace_back(positional[i]);
    if (out.out == "-") return "OUT.gif must be a file: an animation is written whole";
    if (const std::string wrong = OtherFormatName(out.out); !wrong.empty() && !out.force)
        return wrong;
    return "";
}

// Gives the module each input as a frame, read when it is asked for; the
// frame before it is freed then.
struct Frames {
    const MakeArguments &settings;
    HGLOBAL current = nullptr;
    bool drawBar = false;
    std::string failure;
};

int32_t GiveFrame(void *context, uint32_t index, Qv3GifFrameToWrite *frame) {
    auto &frames = *static_cast<Frames *>(context);
    const MakeArguments &settings = frames.settings;
    if (frames.current != nullptr) GlobalFree(frames.current);
    frames.current = nullptr;
    if (CancelRequested()) return 0;
    const std::string &input = settings.inputs[index];
    ImageTransparency transparency = {};
    std::string error;
    ColorReduction how = settings.reduction;
    frames.current = IsPngFile(input)
                         ? ReadPngFile(input, settings.maxPixels, transparency, how, error)
                         : ReadBmpFile(input, settings.maxPixels, transparency, how, error);
    if (frames.current != nullptr && !how.said.empty() && !settings.quiet) {
        EndBarLine();
        std::fprintf(stderr, "qv3gif: %s has %s\n", input.c_str(), how.said.c_str());
    }
    if (frames.current == nullptr) {
        frames.failure = "cannot read " + input + ": " + error;
        return 0;
    }
    frame->dib = frames.current;
    frame->delay = uint16_t(settings.delays[std::min(size_t(index), settings.delays.size() - 1)]);
    frame->interlaced = settings.interlace;
    // Pixels of alpha 0 are transparent, unless --transparent names a color.
    frame->transparent = settings.transparent || transparency.present;
    frame->red = settings.transparent ? settings.rgb[0] : transparency.red;
    frame->green = settings.transparent ? settings.rgb[1] : transparency.green;
    frame->blue = settings.transparent ? settings.rgb[2] : transparency.blue;
    if (frames.drawBar) DrawFramesBar(index + 1, settings.inputs.size());
    return 1;
}

} // namespace

int RunMake(const Arguments &args) {
    MakeArguments parsed;
    if (const std::string error = Parse(args, parsed); !error.empty())
        return UsageError(("make: " + error).c_str());
    for (const std::string &input : parsed.inputs)
        if (input == "-") return UsageError("make: the images must be files, not -");
    Frames frames = {parsed, nullptr, false, ""};
    frames.drawBar = !parsed.quiet && isatty(STDERR_FILENO);
    InstallProgressBar(true); // the cancel only: the bar counts frames
    SetLastError(0);
    const int32_t made = Qv3GifWriteAnimation(
        parsed.out.c_str(), uint32_t(parsed.inputs.size()), uint16_t(parsed.loop),
        parsed.comment.empty() ? nullptr : parsed.comment.c_str(), GiveFrame, &frames);
    const DWORD systemReason = GetLastError();
    if (frames.current != nullptr) GlobalFree(frames.current);
    SetProgressHooks(nullptr);
    EndBarLine();
    if (made) {
        if (!parsed.quiet)
            std::fprintf(stderr, "qv3gif: %zu frame%s written to %s\n", parsed.inputs.size(),
                         parsed.inputs.size() == 1 ? "" : "s", parsed.out.c_str());
        return kExitOk;
    }
    if (CancelRequested()) return kExitFailed;
    const std::string why = !frames.failure.empty() ? frames.failure
                            : systemReason != 0     ? std::strerror(int(systemReason))
                                                    : "a frame is not a palette image the "
                                                      "module can write, or the file cannot be "
                                                      "made";
    std::fprintf(stderr, "qv3gif: cannot make %s: %s; nothing was written\n", parsed.out.c_str(),
                 why.c_str());
    return kExitFailed;
}
