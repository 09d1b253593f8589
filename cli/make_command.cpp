// qv3gif make: an animation from images, in one pass.
#include "tool.h"

#include "qv3gif_decode.h"
#include "qv3gif_encode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct MakeArguments {
    std::string out;
    std::vector<std::string> inputs;
    std::vector<int32_t> delays = {10}; // the last one goes on for the frames after it
    bool delaysGiven = false;
    bool eachDelay = false; // --delays: one for each frame, no more
    int32_t loop = 0;       // -1: no looping extension
    bool loopGiven = false;
    bool transparent = false;
    int32_t rgb[3] = {0, 0, 0};
    std::string comment;
    bool quiet = false, force = false, interlace = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    ColorReduction reduction;
    int32_t disposal = 0; // of the images' frames; 0: keep, and written as the parts they change
};

constexpr uint32_t kMakeOptions = OptionInterlace | OptionTransparent | OptionComment |
                                  OptionReduction | OptionQuiet | OptionForce | OptionMaxPixels |
                                  OptionDelay | OptionDelays | OptionLoop | OptionDisposal;

// A usage error's text, or empty.
std::string Parse(const Arguments &args, MakeArguments &out) {
    ImageOptions given;
    if (std::string error = ParseImageOptions(args, kMakeOptions, given); !error.empty())
        return error;
    const std::vector<std::string_view> &positional = given.positional;
    if (!given.delays.empty()) out.delays = given.delays;
    out.delaysGiven = given.delayGiven || given.delaysGiven;
    out.eachDelay = given.delaysGiven;
    out.loop = given.loop;
    out.loopGiven = given.loopGiven;
    out.transparent = given.transparent;
    std::copy(given.rgb, given.rgb + 3, out.rgb);
    out.comment = given.comment;
    out.quiet = given.quiet;
    out.force = given.force;
    out.interlace = given.interlace;
    out.maxPixels = given.maxPixels;
    out.reduction = given.reduction;
    // The writer writes unspecified as keep, as viewers take it.
    out.disposal = given.disposal < 0 ? 0 : given.disposal;
    if (positional.size() < 2) return "OUT.gif and at least one image expected";
    out.out = std::string(positional[0]);
    for (size_t i = 1; i < positional.size(); ++i) out.inputs.emplace_back(positional[i]);
    if (out.out == "-") return "OUT.gif must be a file: an animation is written whole";
    if (const std::string wrong = OtherFormatName(out.out); !wrong.empty() && !out.force)
        return wrong;
    return "";
}

// Goes by the content, not the file name: the first four bytes are the same in GIF87a and GIF89a.
// A file that cannot be opened or is shorter counts as no GIF, so it becomes an image piece and
// its error comes up when GiveFrame reads it.
bool IsGifFile(const std::string &path) {
    char head[4] = {};
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const bool gif = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "GIF8", 4) == 0;
    std::fclose(file);
    return gif;
}

// A part of the screen.
struct Rect {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The smallest rectangle that holds both (an empty one adds nothing),
// inside a screen of this size.
Rect Union(Rect a, Rect b, uint32_t width, uint32_t height) {
    const auto empty = [](Rect r) { return r.right <= r.left || r.bottom <= r.top; };
    const Rect both = empty(a)   ? b
                      : empty(b) ? a
                                 : Rect{std::min(a.left, b.left), std::min(a.top, b.top),
                                        std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
    return {std::min(both.left, width), std::min(both.top, height), std::min(both.right, width),
            std::min(both.bottom, height)};
}

// The encoder and what the run says of it.
struct MakeRun {
    const MakeArguments &settings;
    Qv3GifEncoder *encoder = nullptr;
    uint32_t screenWidth = 0, screenHeight = 0; // 0 x 0: as the frames reach
    uint64_t made = 0, total = 0;               // frames
    bool drawBar = false;
    bool reductionSaid = false; // once a run
    std::string failure;        // of an input, in words
    // Where a GIF is among the inputs: the screen as the frames handed so
    // far show it (screenWidth x screenHeight, RGBA), and a GIF's screen,
    // cleared before the input after it is shown.
    bool asShown = false, started = false;
    std::vector<uint8_t> screen;
    Rect clearNext;
};

int32_t ToBar(void *, uint64_t, uint64_t) {
    return CancelRequested() ? 0 : 1;
}

// The delay of frame `index`: a GIF's frames keep their own unless
// --delay or --delays says.
uint16_t DelayOf(const MakeArguments &settings, uint64_t index, int32_t own) {
    if (own >= 0 && !settings.delaysGiven) return uint16_t(own);
    return uint16_t(settings.delays[std::min(size_t(index), settings.delays.size() - 1)]);
}

// Adds RGBA pixels (rows of `stride` bytes) as the next frame.
bool AddPixels(MakeRun &run, const uint8_t *rgba, size_t stride, Qv3GifRgbaFrame frame) {
    if (CancelRequested()) return false;
    frame.channels = 4;
    frame.interlaced = run.settings.interlace ? 1 : 0;
    const int32_t failure = Qv3GifEncoderAddRgba(run.encoder, rgba, uint32_t(stride), &frame);
    if (failure != Qv3GifFailureNone) return false;
    for (uint32_t y = 0; run.asShown && y < frame.height; ++y)
        std::memcpy(&run.screen[(size_t(frame.top + y) * run.screenWidth + frame.left) * 4],
                    rgba + y * stride, size_t(frame.width) * 4);
    ++run.made;
    if (run.drawBar) DrawFramesBar(run.made, run.total);
    return true;
}

// The first frame of an input (`width` x `height` RGBA at 0,0, rows of
// `stride` bytes). After another input it is drawn over the screen as that
// one left it (a GIF's screen cleared after its last frame), its pixels of
// alpha 0 showing what is there, and the whole screen is handed over.
bool AddFirst(MakeRun &run, const uint8_t *rgba, size_t stride, uint32_t width, uint32_t height,
              Qv3GifRgbaFrame place) {
    place.left = place.top = 0;
    place.width = width;
    place.height = height;
    if (!run.started || !run.asShown) {
        run.started = true;
        return AddPixels(run, rgba, stride, place);
    }
    const Rect cleared = run.clearNext;
    for (uint32_t y = cleared.top; y < cleared.bottom; ++y)
        std::memset(&run.screen[(size_t(y) * run.screenWidth + cleared.left) * 4], 0,
                    size_t(cleared.right - cleared.left) * 4);
    run.clearNext = {};
    std::vector<uint8_t> whole(run.screen);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *pixel = rgba + y * stride + size_t(x) * 4;
            if (pixel[3] != 0) std::memcpy(&whole[(size_t(y) * run.screenWidth + x) * 4], pixel, 4);
        }
    place.width = run.screenWidth;
    place.height = run.screenHeight;
    return AddPixels(run, whole.data(), size_t(run.screenWidth) * 4, place);
}

// An image file as the next frame: its palette image (reduced as the
// settings say, the notice said once a run) as RGBA, the transparent color
// of --transparent or of the image with alpha 0, at 0,0 (where a GIF is
// among the inputs, drawn over what the input before left).
bool AddImage(MakeRun &run, const std::string &path) {
    const MakeArguments &settings = run.settings;
    std::string error;
    ImageTransparency transparency = {};
    ColorReduction how = settings.reduction;
    HGLOBAL dib = ReadImageFile(path, settings.maxPixels, transparency, how, error);
    if (dib == nullptr) {
        run.failure = std::string("cannot read ") + ShownName(path) + ": " + error;
        return false;
    }
    if (!how.said.empty() && !settings.quiet && !run.reductionSaid) {
        // Said of the first image that needs it: the others are reduced alike.
        EndBarLine();
        SayNotice(std::string(ShownName(path)) + " has " + how.said);
        run.reductionSaid = true;
    }
    PaletteImage image;
    const bool read = PaletteImageOfDib(dib, image);
    const int32_t transparent =
        settings.transparent
            ? PaletteIndexOf(dib, settings.rgb[0], settings.rgb[1], settings.rgb[2])
        : transparency.present
            ? PaletteIndexOf(dib, transparency.red, transparency.green, transparency.blue)
            : -1;
    GlobalFree(dib);
    if (!read) {
        run.failure = "cannot read " + path + ": not a palette image";
        return false;
    }
    const uint32_t width = image.width, height = image.height;
    std::vector<uint8_t> rgba(size_t(width) * height * 4, 0);
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint8_t index = image.indices[size_t(y) * image.width + x];
            uint8_t *pixel = &rgba[(size_t(y) * width + x) * 4];
            if (index == transparent || index >= image.colors.size()) continue;
            std::memcpy(pixel, image.colors[index].data(), 3);
            pixel[3] = 255;
        }
    Qv3GifRgbaFrame frame = {};
    frame.width = width;
    frame.height = height;
    frame.delay = DelayOf(settings, run.made, -1);
    // Unspecified is written as keep, as viewers take it.
    frame.disposal = uint8_t(settings.disposal == 0 ? 1 : settings.disposal);
    if (!AddFirst(run, rgba.data(), size_t(width) * 4, width, height, frame)) {
        run.failure = "cannot make the frame of " + path;
        return false;
    }
    return true;
}

// A GIF input's frames as shown: each the part of the screen its frame and
// the disposal of the one before can change (its first frame the whole
// screen, what lies past its own screen transparent); the encoder finds
// what changed and how each frame is to be disposed of.
bool AddGif(MakeRun &run, const std::string &path, const FileFrames &file) {
    const std::string name(ShownName(path));
    const MakeArguments &settings = run.settings;
    if (file.end != Qv3GifWalkComplete || file.count == 0) {
        run.failure = "cannot read " + name + ": " + WhyFrameCannotLoad(path, 0);
        return false;
    }
    const uint64_t canvas = uint64_t(file.CanvasWidth()) * file.CanvasHeight();
    if (canvas == 0) {
        run.failure = "the screen of " + name + " has no pixels, and its frames none to show";
        return false;
    }
    if (settings.maxPixels != 0 && canvas > settings.maxPixels) {
        run.failure =
            "the screen of " + name + " has " + PixelLimitText(canvas, settings.maxPixels);
        return false;
    }
    Qv3GifDecodeOptions options = {};
    options.size = sizeof options;
    options.maxPixels = settings.maxPixels;
    Qv3GifDecoder *decoder = nullptr;
    if (Qv3GifDecoderOpenFile(path.c_str(), &options, &decoder) != Qv3GifFailureNone) {
        run.failure = "cannot read " + name;
        return false;
    }
    struct Closer {
        Qv3GifDecoder *decoder;
        ~Closer() { Qv3GifDecoderClose(decoder); }
    } closer{decoder};
    uint32_t width = 0, height = 0;
    Qv3GifDecoderShownSize(decoder, &width, &height);
    // Its comments and application extensions go where they were, before
    // the frame they preceded; the looping one is the encoder's to write.
    uint32_t extensions = 0, nextExtension = 0;
    Qv3GifDecoderExtensionCount(decoder, &extensions);
    const auto keepExtensionsBefore = [&](uint64_t frame) {
        for (; nextExtension < extensions; ++nextExtension) {
            Qv3GifExtension extension = {};
            Qv3GifDecoderExtension(decoder, nextExtension, &extension);
            if (extension.frame > frame) return true;
            if (extension.kind != Qv3GifExtensionComment &&
                extension.kind != Qv3GifExtensionApplication)
                continue;
            if (Qv3GifEncoderAddBlock(run.encoder, extension.bytes, extension.length) !=
                Qv3GifFailureNone)
                return false;
        }
        return true;
    };
    Rect disposed; // what the frame before's disposal changes
    const bool afterAnother = run.asShown && run.started;
    for (uint64_t i = 0;; ++i) {
        Qv3GifFrame frame = {};
        const uint8_t *shown = nullptr;
        const int32_t got = Qv3GifDecoderNextComposed(decoder, &frame, &shown);
        if (got == Qv3GifEndOfFrames) {
            if (!keepExtensionsBefore(UINT64_MAX)) {
                run.failure = "out of memory";
                return false;
            }
            run.clearNext = {0, 0, width, height};
            break;
        }
        if (got != Qv3GifFailureNone || CancelRequested()) {
            Qv3GifFailureDetail detail = {got, 0, 0, 0};
            Qv3GifDecoderFailure(decoder, &detail);
            const std::string why = FailureWords(detail, name);
            run.failure = "cannot read frame " + std::to_string(i) + " of " + name +
                          (why.empty() ? "" : ": " + why);
            return false;
        }
        const Rect drawn = {frame.left, frame.top, uint32_t(frame.left) + frame.width,
                            uint32_t(frame.top) + frame.height};
        Rect part = Union(drawn, disposed, width, height);
        disposed = frame.disposal == 2 || frame.disposal == 3 ? drawn : Rect{};
        Qv3GifRgbaFrame place = {};
        place.delay = DelayOf(settings, run.made, frame.delay);
        const size_t stride = size_t(width) * 4;
        if (i == 0) {
            if (!keepExtensionsBefore(0) || !AddFirst(run, shown, stride, width, height, place)) {
                run.failure = "cannot make frame 0 of " + path;
                return false;
            }
            continue;
        }
        // The first frame showed the input before through it; the GIF's
        // own screen shows from the second on.
        if (i == 1 && afterAnother) part = {0, 0, width, height};
        if (part.right <= part.left || part.bottom <= part.top) part = {0, 0, 1, 1};
        if (!keepExtensionsBefore(i)) {
            run.failure = "out of memory";
            return false;
        }
        place.left = uint16_t(part.left);
        place.top = uint16_t(part.top);
        place.width = part.right - part.left;
        place.height = part.bottom - part.top;
        if (!AddPixels(run, shown + part.top * stride + size_t(part.left) * 4, stride, place)) {
            run.failure = "cannot make frame " + std::to_string(i) + " of " + name;
            return false;
        }
    }
    return true;
}

// The width and height that the header of the image file `path` declares,
// or false where it cannot be read or is not a PNG or BMP header.
bool ImageFileSize(const std::string &path, uint64_t &width, uint64_t &height) {
    uint8_t head[32] = {};
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return DeclaredImageSize(head, got, width, height);
}

// The screen that the inputs need together, as their headers declare it,
// refused before anything is allocated for it where it has more pixels
// than the limit. An input that alone has more is refused first, as its
// reader would refuse it: the screen is allocated before the first input
// is read. A GIF input's description goes to `described`.
std::string ScreenTooLarge(const MakeArguments &settings, const std::vector<char> &isGif,
                           std::vector<FileFrames> &described, uint64_t &width, uint64_t &height) {
    width = height = 0;
    for (size_t i = 0; i < settings.inputs.size(); ++i) {
        uint64_t w = 0, h = 0;
        if (isGif[i]) {
            described[i] = DescribeFrames(settings.inputs[i]);
            w = described[i].CanvasWidth();
            h = described[i].CanvasHeight();
        } else if (!ImageFileSize(settings.inputs[i], w, h)) {
            continue; // its reader says why
        }
        if (settings.maxPixels != 0 && w * h > settings.maxPixels) {
            const std::string name(ShownName(settings.inputs[i]));
            return (isGif[i] ? "the screen of " + name : "cannot read " + name + ": the image") +
                   " has " + PixelLimitText(w * h, settings.maxPixels);
        }
        width = std::max(width, w);
        height = std::max(height, h);
    }
    if (settings.maxPixels == 0 || width * height <= settings.maxPixels) return "";
    return "the frames need a screen of " + std::to_string(width) + " x " + std::to_string(height) +
           ", " + PixelLimitText(width * height, settings.maxPixels);
}

} // namespace

int RunMake(const Arguments &args) {
    MakeArguments parsed;
    if (const std::string error = Parse(args, parsed); !error.empty())
        return UsageError(("make: " + error).c_str());
    // One input may be "-": standard input, spooled to a file first.
    if (std::count(parsed.inputs.begin(), parsed.inputs.end(), "-") > 1)
        return UsageError("make: standard input (-) can be one input only");
    SpooledFile standardInput;
    for (std::string &input : parsed.inputs)
        if (!ReadFromStandardInputFor(input, standardInput, parsed.maxPixels)) return kExitFailed;
    // An animation is written beside its target and moved over it, its
    // screen widened at the file's start as frames come: a pipe, a device
    // or a directory cannot take one.
    if (struct stat target; ::stat(parsed.out.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        const char *kind = S_ISDIR(target.st_mode)    ? "a directory"
                           : S_ISFIFO(target.st_mode) ? "a pipe"
                                                      : "a device or other special file";
        return SayFailure("cannot make " + parsed.out,
                          std::string("it is ") + kind +
                              ", and an animation is written whole into a file",
                          Left::NothingWritten);
    }
    std::vector<char> isGif;
    for (const std::string &input : parsed.inputs) isGif.push_back(IsGifFile(input) ? 1 : 0);
    std::vector<FileFrames> described(parsed.inputs.size());
    uint64_t width = 0, height = 0;
    if (const std::string error = ScreenTooLarge(parsed, isGif, described, width, height);
        !error.empty())
        return SayFailure("cannot make " + parsed.out, error, Left::NothingWritten);
    const bool anyGif = std::find(isGif.begin(), isGif.end(), 1) != isGif.end();
    MakeRun run{parsed, nullptr, 0, 0, 0, 0, false, false, "", false, false, {}, {}};
    for (size_t i = 0; i < parsed.inputs.size(); ++i)
        run.total += isGif[i] ? described[i].count : 1;
    if (parsed.eachDelay && parsed.delays.size() > run.total) {
        return UsageError(("make: --delays gives " + std::to_string(parsed.delays.size()) +
                           " delays for " + std::to_string(run.total) + " frame" +
                           (run.total == 1 ? "" : "s"))
                              .c_str());
    }
    // Where a GIF is among the inputs, every frame is what the screen shows
    // (the encoder chooses how each is disposed of), on a screen as large
    // as every input needs; images alone are drawn one over the other.
    if (anyGif) {
        run.screenWidth = uint32_t(std::min<uint64_t>(width, 65535));
        run.screenHeight = uint32_t(std::min<uint64_t>(height, 65535));
        run.asShown = true;
        run.screen.assign(size_t(run.screenWidth) * run.screenHeight * 4, 0);
    }
    // A GIF alone keeps its loop count, or its absence, unless --loop says.
    int32_t loop = parsed.loop;
    if (!parsed.loopGiven && isGif[0]) loop = described[0].loop;
    Qv3GifEncodeOptions options = {};
    options.size = sizeof options;
    options.loopCount = loop;
    options.comment = parsed.comment.empty() ? nullptr : parsed.comment.c_str();
    options.progress = ToBar;
    options.flags =
        uint32_t{Qv3GifEncodeSmallTables} | (anyGif ? uint32_t{Qv3GifEncodeAsShown} : 0u);
    options.reduction = ReductionOf(parsed.reduction);
    // Frames of --transparent's color, or not kept, are written whole.
    options.wholeFrames = parsed.transparent || parsed.disposal > 1 ? 1 : 0;
    InstallProgressBar(true); // the cancel only: the bar counts frames
    run.drawBar = !parsed.quiet && isatty(STDERR_FILENO);
    errno = 0;
    int32_t failure = Qv3GifEncoderToFile(parsed.out.c_str(), run.screenWidth, run.screenHeight,
                                          &options, &run.encoder);
    bool made = failure == Qv3GifFailureNone;
    try {
        for (size_t i = 0; i < parsed.inputs.size() && made; ++i)
            made = isGif[i] ? AddGif(run, parsed.inputs[i], described[i])
                            : AddImage(run, parsed.inputs[i]);
    } catch (const std::bad_alloc &) {
        run.failure = "out of memory";
        made = false;
    }
    if (made) failure = Qv3GifEncoderFinish(run.encoder, nullptr, nullptr);
    made = made && failure == Qv3GifFailureNone;
    Qv3GifFailureDetail detail = {failure, 0, 0, 0};
    if (run.encoder != nullptr && !made) Qv3GifEncoderFailure(run.encoder, &detail);
    const int systemError = errno;
    Qv3GifEncoderClose(run.encoder);
    SetProgressHooks(nullptr);
    EndBarLine();
    if (made) {
        if (!parsed.quiet)
            SayNotice(std::to_string(run.made) + " frame" + (run.made == 1 ? "" : "s") +
                      " written to " + parsed.out);
        return kExitOk;
    }
    if (CancelRequested() || detail.reason == Qv3GifFailureCancelled) return kExitFailed;
    int32_t kind = 0;
    const std::string target = run.failure.empty() ? TargetReason(parsed.out, kind) : "";
    const std::string why = !run.failure.empty() && detail.reason != Qv3GifFailureOutOfMemory
                                ? run.failure
                            : detail.reason == Qv3GifFailureOutOfMemory ? "out of memory"
                            : !target.empty()                           ? target
                            : systemError != 0                          ? std::strerror(systemError)
                                               : FailureWords(detail, parsed.out);
    return SayFailure("cannot make " + parsed.out, why, Left::NothingWritten);
}
