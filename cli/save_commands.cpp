// qv3gif save and qv3gif append: PNG, BMP, JPEG, WebP files and GIFs'
// frames to GIF files.
#include "qv3gif_encode.h"
#include "tool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

std::string TargetReason(const std::string &path, int32_t &kind) {
    char target[QV3_PATH_BYTES];
    errno = 0;
    kind = DataFileTarget(path.c_str(), target, sizeof target);
    if (kind == TargetUnusable && errno != 0) return std::strerror(errno);
    if (kind != TargetMissing && kind != TargetRegular) return "";
    // The folder that the new file goes into.
    const std::string named(target);
    const size_t slash = named.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : named.substr(0, slash);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder " + folder + ": " + std::strerror(errno);
    return "";
}

namespace {

struct SaveArguments {
    std::vector<std::string_view> positional;
    bool interlace = false, quiet = false, transparent = false, rebuild = false, force = false;
    int32_t red = 0, green = 0, blue = 0, delay = 0;
    bool delayGiven = false;
    int32_t disposal = 1;
    int32_t left = 0, top = 0;
    int32_t frame = 0; // of a GIF input
    uint64_t maxPixels = kDefaultMaxPixels;
    std::string comment;
    ColorReduction reduction;
};

constexpr uint32_t kSaveOptions = OptionInterlace | OptionTransparent | OptionComment |
                                  OptionReduction | OptionQuiet | OptionForce | OptionMaxPixels |
                                  OptionFrame;
constexpr uint32_t kAppendOptions =
    kSaveOptions | OptionDelay | OptionDisposal | OptionAt | OptionRebuild;

// Usage error text, or empty.
std::string Parse(const Arguments &args, bool append, SaveArguments &out) {
    ImageOptions given;
    if (std::string error = ParseImageOptions(args, append ? kAppendOptions : kSaveOptions, given);
        !error.empty())
        return error;
    out.positional = given.positional;
    out.interlace = given.interlace;
    out.quiet = given.quiet;
    out.force = given.force;
    out.rebuild = given.rebuild;
    out.transparent = given.transparent;
    out.red = given.rgb[0];
    out.green = given.rgb[1];
    out.blue = given.rgb[2];
    out.delayGiven = given.delayGiven;
    out.delay = given.delayGiven ? given.delays[0] : 0;
    out.disposal = given.disposal < 0 ? 1 : given.disposal;
    out.left = given.left;
    out.top = given.top;
    out.maxPixels = given.maxPixels;
    out.frame = given.frame;
    out.comment = given.comment;
    out.reduction = given.reduction;
    if (out.positional.size() != 2)
        return "IN (PNG, BMP, JPEG, WebP or GIF) and a GIF file expected";
    const std::string gif(out.positional[1]);
    if (const std::string wrong = OtherFormatName(gif); !wrong.empty() && !out.force) return wrong;
    if (gif == "-" && isatty(STDOUT_FILENO))
        return "standard output is a terminal, which shows no image: redirect it to a file or "
               "a pipe";
    return "";
}

// A target that cannot be read, or changed while it was read, holds frames
// that an append must not lose: it fails, and nothing is changed.
int RefuseUnreadable(const std::string &gif) {
    return SayFailure("cannot append to " + gif, UnreadableWords(gif), Left::NothingChanged);
}

// The frame of a palette DIB, placed and timed as the arguments say; its
// indices and palette in `image` and `palette`. False with the reason.
bool FrameOfDib(HGLOBAL dib, const SaveArguments &a, PaletteImage &image,
                std::vector<uint8_t> &palette, Qv3GifFrame &frame, std::string &error) {
    if (!PaletteImageOfDib(dib, image)) {
        error = "the frame cannot be written as a GIF image";
        return false;
    }
    if (uint32_t(a.left) + image.width > 65535 || uint32_t(a.top) + image.height > 65535) {
        error = "the frame reaches past 65535 pixels";
        return false;
    }
    for (const auto &color : image.colors)
        palette.insert(palette.end(), color.begin(), color.end());
    frame = {};
    frame.left = uint16_t(a.left);
    frame.top = uint16_t(a.top);
    frame.width = uint16_t(image.width);
    frame.height = uint16_t(image.height);
    frame.indices = image.indices.data();
    frame.palette = palette.data();
    frame.colors = uint32_t(image.colors.size());
    frame.transparent = a.transparent ? PaletteIndexOf(dib, a.red, a.green, a.blue) : -1;
    frame.delay = uint16_t(a.delay);
    frame.disposal = uint8_t(a.disposal);
    frame.interlaced = a.interlace ? 1 : 0;
    return true;
}

// The frame through an encoder into `target`; the failure, and its words
// in `error`.
int32_t Encode(const char *target, const Qv3GifFrame &frame, const Qv3GifEncodeOptions &options,
               const std::string &gif, std::string &error) {
    Qv3GifEncoder *encoder = nullptr;
    errno = 0;
    int32_t failure = Qv3GifEncoderToFile(target, 0, 0, &options, &encoder);
    if (failure == Qv3GifFailureNone) failure = Qv3GifEncoderAddFrame(encoder, &frame);
    if (failure == Qv3GifFailureNone) failure = Qv3GifEncoderFinish(encoder, nullptr, nullptr);
    Qv3GifFailureDetail detail = {failure, 0, 0, 0};
    if (encoder != nullptr) Qv3GifEncoderFailure(encoder, &detail);
    const int systemError = errno;
    Qv3GifEncoderClose(encoder);
    if (failure == Qv3GifFailureCannotWrite)
        error = systemError != 0 ? std::strerror(systemError) : "it cannot be written";
    else if (failure != Qv3GifFailureNone)
        error = FailureWords(detail, gif);
    return failure;
}

// A save into a file (missing or regular): one image, its global table as
// small as its indices allow. 1; 0 where it failed (nothing written).
int SaveToFile(const std::string &gif, HGLOBAL dib, const SaveArguments &a) {
    PaletteImage image;
    std::vector<uint8_t> palette;
    Qv3GifFrame frame;
    std::string error;
    if (!FrameOfDib(dib, a, image, palette, frame, error)) return 0;
    Qv3GifEncodeOptions options = {};
    options.size = sizeof options;
    options.comment = a.comment.empty() ? nullptr : a.comment.c_str();
    options.flags = Qv3GifEncodeSmallTables;
    options.progress = [](void *, uint64_t, uint64_t) -> int32_t {
        return CancelRequested() ? 0 : 1;
    };
    return Encode(gif.c_str(), frame, options, gif, error) == Qv3GifFailureNone ? 1 : 0;
}

// The frame that an append adds, as the arguments place it; without
// --delay it keeps the pace of the target's last frame.
KeptLookFrame LookOf(const SaveArguments &a) {
    return {a.interlace,      a.transparent,     a.red,         a.green,
            a.blue,           uint16_t(a.delay), !a.delayGiven, uint8_t(a.disposal),
            uint32_t(a.left), uint32_t(a.top),   a.comment};
}

// An append that makes the file: the frame as the first of an animation
// (looping for ever as make writes by default), with its delay, disposal
// and place, the screen as far as it reaches. 1; 0 with the reason in
// `error`; -1 when the file exists.
int AppendToNewFile(const std::string &gif, HGLOBAL dib, const SaveArguments &a,
                    std::string &error) {
    char target[QV3_PATH_BYTES] = {};
    if (DataFileTarget(gif.c_str(), target, sizeof target) != TargetMissing) return -1;
    return AppendKeepingLook(gif, dib, LookOf(a), error, true) == 1 ? 1 : 0;
}

// The image that `save` and `append` write: read from a file or standard
// input ("-"), its transparent pixels named in `a`. Null where it cannot
// be read, which is then said.
HGLOBAL ReadSaveImage(SaveArguments &a, std::string &shown) {
    std::string image(a.positional[0]);
    shown = image == "-" ? "standard input" : image;
    std::string error;
    // The input's kind by its first bytes. Standard input is spooled
    // first, so that it can be looked at.
    SpooledFile input;
    if (image == "-") {
        if (!input.FromStandardInput(error, a.maxPixels)) {
            SayFailure(error, "", Left::NothingWritten);
            return nullptr;
        }
        image = input.Path();
    }
    ImageTransparency transparency = {};
    HGLOBAL dib = ReadImageFile(image, a.maxPixels, transparency, a.reduction, error, a.frame);
    // Pixels of alpha 0 are transparent, as if --transparent named them.
    if (dib != nullptr && transparency.present && !a.transparent) {
        a.transparent = true;
        a.red = transparency.red;
        a.green = transparency.green;
        a.blue = transparency.blue;
    }
    if (dib != nullptr && !a.reduction.said.empty() && !a.quiet)
        SayNotice(shown + " has " + a.reduction.said);
    if (dib == nullptr) {
        SayFailure("cannot read " + shown, error, Left::NothingWritten);
        return nullptr;
    }
    if (a.transparent && PaletteIndexOf(dib, a.red, a.green, a.blue) < 0)
        SayWarning("no entry of " + shown + "'s palette is " + std::to_string(a.red) + "," +
                   std::to_string(a.green) + "," + std::to_string(a.blue) +
                   ": nothing of it will be transparent");
    return dib;
}

// An append to a whole GIF keeps its look: every byte before its trailer
// stays. A file that cannot be read, or changed while it was read (another
// append may be writing it), is no file without frames: it is walked again
// once the append holds its lock. The exit status, or -1 where the target
// is for the module's rebuild (the DIB then still the caller's).
int AppendKeepingItsLook(const std::string &gif, HGLOBAL dib, const SaveArguments &a) {
    char target[QV3_PATH_BYTES] = {};
    uint64_t frames = 0;
    const bool regular = DataFileTarget(gif.c_str(), target, sizeof target) == TargetRegular;
    const int32_t walked =
        regular ? Qv3GifDescribeFile(target, nullptr, &frames) : Qv3GifWalkNotGif;
    if (walked != Qv3GifWalkUnreadable && (walked != Qv3GifWalkComplete || frames == 0)) return -1;
    InstallProgressBar(true); // the cancel only
    std::string why;
    const int appended = AppendKeepingLook(gif, dib, LookOf(a), why);
    SetProgressHooks(nullptr);
    GlobalFree(dib);
    if (appended == 1) return kExitOk;
    if (CancelRequested() && appended == 0) return kExitFailed;
    return SayFailure("cannot append to " + gif, why,
                      appended == 0 ? Left::NothingChanged : Left::Unsaid);
}

// A damaged GIF with frames is refused by the module too: its frames
// cannot all be carried. The tool says which frame.
bool RefuseDamaged(const std::string &gif, const AppendLook &look) {
    if (look.notWhole.empty() || look.framesRead == 0) return false;
    SayFailure("cannot append to " + gif,
               look.notWhole + ", and a rebuild would lose the frames after that",
               Left::NothingChanged);
    return true;
}

// The rebuild keeps each frame's pixels and nothing else: without --force
// the tool says so before anything changes. The exit status of a refusal,
// or -1 where the rebuild may go on.
int RefuseRebuild(const std::string &gif, const AppendSettings &settings) {
    const AppendLook look = CheckAppendLook(gif, settings);
    if (look.unreadable) return RefuseUnreadable(gif);
    if (RefuseDamaged(gif, look)) return kExitFailed;
    const std::string why =
        !look.notWhole.empty()  ? gif + " would be replaced by a one-frame GIF: " + look.notWhole
        : !look.changes.empty() ? "appending would change how " + gif + " looks: " + look.changes
                                : "";
    if (why.empty()) return -1;
    return SayFailure(why, "", Left::NothingChanged, "--rebuild --force appends all the same");
}

// What the module's save or rebuild met, in words: the target, the
// temporary folder, the system's reason, or the module's status.
int SayWhyTheModuleFailed(const std::string &gif, const std::string &shown, int32_t saveMode,
                          int32_t status, DWORD systemReason, const Qv3GifFailureDetail &failure) {
    const std::string failureText = FailureWords(failure, gif);
    const std::string verb = saveMode == 0 ? "cannot write " : "cannot append to ";
    // What the module met in the target or its memory, where that is the
    // reason (a file it cannot make or write is told below, with the folder).
    if (status == StatusFailed && !failureText.empty() &&
        failure.reason != Qv3GifFailureCannotWrite && failure.reason != Qv3GifFailureCannotOpen) {
        return SayFailure(verb + gif, failureText, Left::NothingChanged, StatusName(status));
    }
    if (status == StatusUnsupportedImage) {
        return SayFailure(shown + " is not a palette image",
                          "the module writes palette images only (1, 4 or 8 bits per pixel)",
                          Left::Unsaid, StatusName(status));
    }
    // Where the target itself is the reason, say so.
    int32_t kind = TargetUnusable;
    if (status == StatusFailed) {
        if (const std::string why = TargetReason(gif, kind); !why.empty()) {
            return SayFailure(verb + gif, why, Left::Unsaid, StatusName(status));
        }
    }
    if (status == StatusFailed && (kind == TargetMissing || kind == TargetRegular)) {
        // For an append, the temporary folder, with the system's reason.
        char temporary[MAX_PATH] = {};
        if (saveMode == 1 &&
            (GetTempPathA(MAX_PATH - 1, temporary) == 0 || ::access(temporary, W_OK | X_OK) != 0)) {
            return SayFailure(verb + gif,
                              std::string("the temporary folder ") + temporary + ": " +
                                  std::strerror(errno),
                              Left::Unsaid, StatusName(status));
        }
    }
    if (status == StatusFailed && systemReason != 0) {
        // A file call failed (a full disk, a file size limit, too few
        // descriptors): the system's reason.
        return SayFailure(verb + gif, std::strerror(int(systemReason)), Left::NothingChanged,
                          StatusName(status));
    }
    if (status == StatusFailed && saveMode == 1 && kind == TargetStream) {
        return SayFailure("cannot append to " + gif,
                          "it is a device, FIFO or socket, and an animation is rebuilt whole "
                          "and replaced",
                          Left::Unsaid, StatusName(status));
    }
    return ModuleFailure(verb + gif, status);
}

int SaveBmp(const SaveArguments &given, int32_t saveMode) {
    SaveArguments a = given;
    std::string gif(a.positional[1]);
    // "-": the GIF goes to standard output: straight into a pipe or a
    // terminal, and a file that it is redirected to is replaced whole.
    if (gif == "-") {
        if (saveMode == 1) return UsageError("append: ANIM.gif must be a file, not -");
        gif = "/dev/stdout";
    }
    std::string shown;
    HGLOBAL dib = ReadSaveImage(a, shown);
    if (dib == nullptr) return kExitFailed;
    if (saveMode == 1) {
        std::string why;
        const int made = AppendToNewFile(gif, dib, a, why);
        if (made >= 0) {
            GlobalFree(dib);
            if (made == 1) return kExitOk;
            return SayFailure("cannot append to " + gif, why, Left::NothingWritten);
        }
        if (!a.rebuild) {
            if (const int appended = AppendKeepingItsLook(gif, dib, a); appended >= 0)
                return appended;
        }
    }
    AppendSettings settings = {};
    if (saveMode == 1) {
        const auto *header = static_cast<const BITMAPINFOHEADER *>(GlobalLock(dib));
        settings = {a.delay,
                    a.transparent,
                    a.red,
                    a.green,
                    a.blue,
                    static_cast<uint32_t>(header->biWidth),
                    static_cast<uint32_t>(header->biHeight)};
        GlobalUnlock(dib);
        if (!a.force) {
            if (const int refused = RefuseRebuild(gif, settings); refused >= 0) {
                GlobalFree(dib);
                return refused;
            }
        }
    }
    if (saveMode == 0) {
        // A file gets the encoder's image, its table as small as its
        // indices allow; where that fails, the module's save says why.
        char target[QV3_PATH_BYTES] = {};
        const int32_t kind = DataFileTarget(gif.c_str(), target, sizeof target);
        if (kind == TargetMissing || kind == TargetRegular) {
            InstallProgressBar(true); // the cancel only
            const int saved = SaveToFile(gif, dib, a);
            SetProgressHooks(nullptr);
            if (saved == 1 || CancelRequested()) {
                GlobalFree(dib);
                return saved == 1 ? kExitOk : kExitFailed;
            }
        }
    }
    InstallProgressBar(a.quiet);
    SetLastError(0);
    const int32_t result = _QV3GifFileSave(
        gif.c_str(), dib, a.interlace, a.transparent, a.red, a.green, a.blue, saveMode, a.delay,
        a.comment.empty() ? nullptr : a.comment.c_str(), 0, 0, 0, 0);
    const int32_t status = GetErrorStatus();
    const DWORD systemReason = GetLastError();
    Qv3GifFailureDetail failure = {};
    Qv3GifLastFailure(&failure);
    SetProgressHooks(nullptr);
    GlobalFree(dib);
    if (result == 1) return kExitOk;
    if (CancelRequested()) return kExitFailed;
    if (saveMode == 1 && a.force && RefuseDamaged(gif, CheckAppendLook(gif, settings)))
        return kExitFailed;
    return SayWhyTheModuleFailed(gif, shown, saveMode, status, systemReason, failure);
}
} // namespace

// A usage error is returned before any file is opened, prefixed with the command's name.
int RunSave(const Arguments &args) {
    SaveArguments parsed;
    if (const std::string error = Parse(args, false, parsed); !error.empty())
        return UsageError(("save: " + error).c_str());
    return SaveBmp(parsed, 0);
}

// Passing true admits --rebuild, --delay, --disposal and --at, and mode 1 makes SaveBmp refuse "-"
// as the GIF.
int RunAppend(const Arguments &args) {
    SaveArguments parsed;
    if (const std::string error = Parse(args, true, parsed); !error.empty())
        return UsageError(("append: " + error).c_str());
    return SaveBmp(parsed, 1);
}
