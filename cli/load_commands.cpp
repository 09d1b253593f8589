// qv3gif load and qv3gif frames: frames to PNG and BMP files.
#include "qv3gif_host.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loads one frame of a GIF file, or every frame, and writes PNG or BMP files. RunLoad and
// RunFrames split their arguments, refuse bad usage and then call the module; DescribeFrames walks
// the file to learn its frames and how its data ends. Pixels come back as a global memory handle
// that the code here writes and frees. With --coalesce, a FrameComposer draws the frames on one
// canvas in file order. The module's last failure and its open frame run are shared state, so a
// failure's text is taken before the next call, and frames are asked for between an open and a
// close.
struct LoadArguments {
    std::vector<std::string_view> positional;
    bool quiet = false;
    std::string format; // "png", "bmp" or empty
    uint64_t maxPixels = kDefaultMaxPixels;
    bool coalesce = false; // frames as shown
};

// A usage error's text, or empty.
std::string SplitArguments(const Arguments &args, LoadArguments &out) {
    // Goes false at the first "--", after which every argument is positional: "-- --quiet" names a
    // file called --quiet. The positional entries are views into the text behind args, which has
    // to outlive them.
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--quiet") {
            out.quiet = true;
        } else if (options && arg == "--coalesce") {
            out.coalesce = true;
        } else if (options && arg == "--format") {
            // The value is checked through i + 1 before it is taken; the ++i below then steps over
            // it, so the loop does not meet it again as a positional argument. A --format with
            // nothing after it fails on the first test, before args[i + 1] is read.
            if (i + 1 == args.size() || (args[i + 1] != "png" && args[i + 1] != "bmp"))
                return "--format takes png or bmp";
            out.format = std::string(args[++i]);
        } else if (options && arg == "--max-pixels") {
            if (i + 1 == args.size() || !ParseMaxPixels(args[++i], out.maxPixels))
                return "--max-pixels takes a number of pixels (0: no limit)";
        } else if (options && arg.size() > 1 && arg[0] == '-' &&
                   !(arg[1] >= '0' && arg[1] <= '9')) {
            // Not reached by "-" alone, which can stand for standard output, nor by a dash and a
            // digit: a FRAME of "-1" goes on to ParseInt32 instead of being called an unknown
            // option.
            return "unknown option " + std::string(arg);
        } else {
            out.positional.push_back(arg);
        }
    }
    return "";
}

// What a file's first bytes say it is, for one that is no GIF.
std::string LooksLike(const std::string &path) {
    const ImageKind kind = KindOfFile(path);
    return kind == ImageKind::Unknown || kind == ImageKind::Gif
               ? ""
               : std::string(" (it is ") + KindName(kind) + ")";
}

} // namespace

FileFrames DescribeFrames(const std::string &path) {
    FileFrames file;
    Qv3GifFileDescriber describer = {
        &file,
        [](void *c, const char *, uint16_t width, uint16_t height, uint32_t, uint8_t) {
            static_cast<FileFrames *>(c)->screenWidth = width;
            static_cast<FileFrames *>(c)->screenHeight = height;
        },
        [](void *c, uint16_t count) {
            FileFrames &file = *static_cast<FileFrames *>(c);
            if (file.loop < 0) file.loop = count;
        },
        nullptr,
        [](void *c, const Qv3GifFrameDescription *frame) {
            static_cast<FileFrames *>(c)->frames.push_back(*frame);
        }};
    file.end = Qv3GifDescribeFile(path.c_str(), &describer, &file.count);
    return file;
}

std::string OutputFormat(const std::string &out, const std::string &format, std::string &error) {
    // The order decides: a --format given wins over any name, then "-" and a name that leads to a
    // stream are BMP, and only then is the extension looked at. `error` is set only where "" is
    // returned.
    if (!format.empty()) return format;
    if (out == "-") return "bmp";
    char target[QV3_PATH_BYTES];
    if (DataFileTarget(out.c_str(), target, sizeof target) == TargetStream) return "bmp";
    const size_t slash = out.find_last_of('/');
    const size_t dot = out.find_last_of('.');
    // A dot counts only in the last part of the path: in "out.d/frame" the dot at 3 comes before
    // the slash at 5, so the name has no extension and BMP is taken.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "bmp";
    std::string extension = out.substr(dot + 1);
    for (char &c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "png" || extension == "bmp") return extension;
    error =
        "OUT must end in .png or .bmp (or give --format png or --format bmp), not ." + extension;
    return "";
}

std::string NotAFile(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "it is a directory";
    return "";
}

std::string FailureWords(const Qv3GifFailureDetail &detail, const std::string &path) {
    switch (detail.reason) {
    case Qv3GifFailureCannotOpen: {
        const uint32_t error = GetLastError();
        return error != 0 ? std::strerror(int(error)) : "the file cannot be read";
    }
    case Qv3GifFailureNotGif:
        return "not a GIF file" + LooksLike(path);
    case Qv3GifFailureCutShort:
        return "cut short in frame " + std::to_string(detail.frame);
    case Qv3GifFailureNoTrailer:
        return "no trailer";
    case Qv3GifFailureNoSuchFrame:
        return detail.frame == 0
                   ? "it has no frames"
                   : "no such frame: its frames are 0 to " + std::to_string(detail.frame - 1);
    case Qv3GifFailureNoPixels:
        return "frame " + std::to_string(detail.frame) + " has no pixels (it is " +
               std::to_string(detail.width) + " x " + std::to_string(detail.height) + ")";
    case Qv3GifFailureDamaged:
        return "damaged image data in frame " + std::to_string(detail.frame);
    case Qv3GifFailureTooLarge:
        return "too large: a frame's image would take more than 4 GB";
    case Qv3GifFailureOutOfMemory:
        return "out of memory";
    case Qv3GifFailureCancelled:
        return "cancelled";
    case Qv3GifFailureChanged:
        return "the file changed while it was read";
    case Qv3GifFailureFault:
        return "a memory fault ended the read (the file was cut short meanwhile)";
    case Qv3GifFailureBadCall:
        return "the module refused the call: it was given what it does not take";
    default:
        return "";
    }
}

std::string FailureText(const std::string &path) {
    // The detail is that of the module's last failure, so callers ask for it right after the call
    // that failed, before a close or a new walk can replace it.
    Qv3GifFailureDetail detail = {};
    Qv3GifLastFailure(&detail);
    return FailureWords(detail, path);
}

std::string WhyFrameCannotLoad(const std::string &path, int32_t frame, const std::string &known) {
    if (const std::string why = NotAFile(path); !why.empty()) return why;
    if (!known.empty()) return known;
    // No reason at hand: the file's description tells it, in the same words.
    const FileFrames file = DescribeFrames(path);
    const uint64_t frames = file.count;
    // The answer when the walk finds nothing wrong: the file is whole, the frame is there and has
    // pixels, so its image data is what is left to blame. A negative frame wraps here, but each
    // way it can take through the switch replaces the detail or returns before it is worded.
    Qv3GifFailureDetail detail = {Qv3GifFailureDamaged, uint64_t(frame), 0, 0};
    switch (file.end) {
    case Qv3GifWalkUnreadable: {
        const std::string why = FailureText(path);
        return why.empty() ? "the file cannot be read" : why;
    }
    case Qv3GifWalkNotGif:
        detail = {Qv3GifFailureNotGif, 0, 0, 0};
        break;
    case Qv3GifWalkCutShort:
        detail = {Qv3GifFailureCutShort, frames, 0, 0};
        break;
    case Qv3GifWalkNoTrailer:
        detail = {Qv3GifFailureNoTrailer, 0, 0, 0};
        break;
    default:
        if (frame < 0 || uint64_t(frame) >= frames) {
            // The count goes in the frame's place, as FailureWords expects for this reason. The
            // test above also keeps the index into file.frames below in range.
            detail = {Qv3GifFailureNoSuchFrame, frames, 0, 0};
        } else if (const Qv3GifFrameDescription &described = file.frames[size_t(frame)];
                   described.width == 0 || described.height == 0) {
            detail = {Qv3GifFailureNoPixels, uint64_t(frame), described.width, described.height};
        }
        break;
    }
    return FailureWords(detail, path);
}

namespace {

// Loads one frame and writes it: kExitOk, or kExitFailed with the reason on
// stderr and no file written.
int LoadComposed(const std::string &gif, int32_t frame, const std::string &out,
                 const LoadArguments &options);

// Says on stderr what damage the decode of a frame met and let pass (the
// frame is decoded as the format's rules have it, and the exit status stays).
void SayDamage(const std::string &gif, uint64_t frame, uint32_t damage) {
    if (damage == 0) return;
    EndBarLine();
    std::string what;
    if (damage & Qv3GifDamageUndefinedCode) what = "codes its dictionary did not hold yet";
    if (damage & Qv3GifDamageRowsMissing)
        what += std::string(what.empty() ? "" : ", and ") +
                "too little data for its last rows (left 0)";
    SayWarning("frame " + std::to_string(frame) + " of " + ShownName(gif) +
               " has damaged image data: " + what);
}

// Says on stderr that frame `frame` of a damaged file was given: with the
// rows decoded before the damage (`rowsOnly`), or whole.
void SaySalvaged(const std::string &gif, const FileFrames &file, int32_t frame, bool rowsOnly) {
    const std::string damage = file.end == Qv3GifWalkCutShort
                                   ? "cut short in frame " + std::to_string(file.count)
                                   : "it has no trailer";
    SayNotice(std::string(ShownName(gif)) + " is damaged (" + damage + "): frame " +
              std::to_string(frame) +
              (rowsOnly ? " has its rows before the damage, the rest left 0"
                        : ", before the damage, is whole"));
}

// A frame as the run's `wanted` hook saw it, for the frame that a cut file
// ends in, which the file's description lacks.
Qv3GifFrameDescription DescriptionOf(const Qv3GifFrameShape &shape) {
    Qv3GifFrameDescription frame = {};
    frame.left = shape.left;
    frame.top = shape.top;
    frame.width = shape.width;
    frame.height = shape.height;
    frame.bitsPerPixel = shape.bitsPerPixel;
    frame.interlaced = shape.interlaced;
    frame.disposal = shape.disposal;
    frame.transparent = shape.transparent;
    return frame;
}

// Frame `frame` of a damaged file (cut short, or without its trailer),
// which the load export refuses: a whole frame before the damage, or the
// rows of the frame the data ends in; null when there is no such frame.
// Says on stderr what was damaged; `salvaged` is set then.
HGLOBAL SalvageFrame(const std::string &gif, int32_t frame, bool &salvaged) {
    const FileFrames file = DescribeFrames(gif);
    const bool cutShort = file.end == Qv3GifWalkCutShort;
    if ((!cutShort && file.end != Qv3GifWalkNoTrailer) || frame < 0 ||
        uint64_t(frame) > file.count || (uint64_t(frame) == file.count && !cutShort))
        return nullptr;
    if (!Qv3GifOpenFrames(gif.c_str())) return nullptr;
    struct Wanted {
        uint64_t frame, seen;
    } wanted = {uint64_t(frame), 0};
    HGLOBAL dib = nullptr;
    int32_t ended = 0;
    for (int32_t i = 0; i <= frame; ++i) {
        dib = Qv3GifNextFrame(
            1,
            [](void *context, const Qv3GifFrameShape *) {
                auto &w = *static_cast<Wanted *>(context);
                return w.seen++ < w.frame ? int32_t{Qv3GifFramePassOver}
                                          : int32_t{Qv3GifFrameSalvage};
            },
            &wanted, &ended);
        if (ended != Qv3GifFramePassedOver) break;
    }
    Qv3GifCloseFrames();
    if (dib == nullptr) return nullptr;
    salvaged = true;
    SaySalvaged(gif, file, frame, ended == Qv3GifFrameSalvaged);
    return dib;
}

int LoadToBmp(const std::string &gif, int32_t frame, const std::string &bmp,
              const LoadArguments &options) {
    if (options.coalesce) return LoadComposed(gif, frame, bmp, options);
    // A frame larger than the limit is refused before anything is made
    // for it.
    ImageInfo declared = {};
    if (options.maxPixels != 0 && _QV3GifFileInfo(gif.c_str(), frame, &declared) == 1 &&
        uint64_t(declared.width) * uint64_t(declared.height) > options.maxPixels) {
        std::fprintf(
            stderr, "qv3gif: frame %d of %s has %s\n", frame, ShownName(gif),
            PixelLimitText(uint64_t(declared.width) * declared.height, options.maxPixels).c_str());
        return kExitFailed;
    }
    InstallProgressBar(options.quiet);
    HGLOBAL dib = _QV3GifFileLoad(gif.c_str(), frame, 0, 0, 0, 0);
    const int32_t status = GetErrorStatus();
    const std::string failure = dib == nullptr ? FailureText(gif) : "";
    SetProgressHooks(nullptr);
    bool salvaged = false;
    if (dib != nullptr) SayDamage(gif, uint64_t(frame), Qv3GifLastFrameDamage());
    if (dib == nullptr && status == StatusFailed && !CancelRequested())
        dib = SalvageFrame(gif, frame, salvaged);
    if (dib == nullptr) {
        if (CancelRequested()) return kExitFailed;
        if (status == StatusFailed) {
            return SayFailure(
                "cannot load frame " + std::to_string(frame) + " of " + ShownName(gif),
                WhyFrameCannotLoad(gif, frame, failure), Left::Unsaid, StatusName(status));
        }
        return ModuleFailure("frame " + std::to_string(frame) + " of " +
                                 std::string(ShownName(gif)) + " could not be loaded",
                             status);
    }
    std::string error;
    const bool written =
        OutputFormat(bmp, options.format, error) == "png"
            ? WritePngFile(bmp, dib, DescribeFrames(gif).PlaceOf(uint64_t(frame)), error)
            : WriteBmpFile(bmp, dib, error);
    GlobalFree(dib);
    if (!written) {
        return SayFailure("cannot write " + bmp, error);
    }
    if (salvaged) return kExitSalvaged;
    return kExitOk;
}

// Frame `frame` as a viewer shows it: the frames up to it composed on the
// screen, written as an RGBA PNG file.
int LoadComposed(const std::string &gif, int32_t frame, const std::string &out,
                 const LoadArguments &options) {
    const FileFrames file = DescribeFrames(gif);
    // A damaged file gives its whole frames, and the frame it is cut short
    // in with the rows decoded before the damage.
    const bool cutShort = file.end == Qv3GifWalkCutShort;
    const bool damaged = cutShort || file.end == Qv3GifWalkNoTrailer;
    const uint64_t frames = file.count + (cutShort ? 1 : 0);
    if ((file.end != Qv3GifWalkComplete && !damaged) || frame < 0 || uint64_t(frame) >= frames) {
        return SayFailure("cannot load frame " + std::to_string(frame) + " of " + ShownName(gif),
                          WhyFrameCannotLoad(gif, frame));
    }
    const uint64_t canvasPixels = uint64_t(file.CanvasWidth()) * file.CanvasHeight();
    if (options.maxPixels != 0 && canvasPixels > options.maxPixels) {
        return SayFailure(std::string("the screen of ") + ShownName(gif) + " has " +
                              PixelLimitText(canvasPixels, options.maxPixels),
                          "");
    }
    InstallProgressBar(true); // the cancel only
    if (!Qv3GifOpenFrames(gif.c_str())) {
        const std::string why = WhyFrameCannotLoad(gif, 0, FailureText(gif));
        return SayFailure(std::string("cannot read the frames of ") + ShownName(gif), why,
                          Left::Unsaid, StatusName(StatusFailed));
    }
    FrameComposer composer(file.CanvasWidth(), file.CanvasHeight());
    struct Run {
        uint64_t whole, seen;
        Qv3GifFrameShape shape;
    } run = {file.count, 0, {}};
    const Qv3GifFrameWanted wanted = [](void *context, const Qv3GifFrameShape *shape) {
        auto &r = *static_cast<Run *>(context);
        r.shape = *shape;
        return r.seen++ < r.whole ? int32_t{Qv3GifFrameDecode} : int32_t{Qv3GifFrameSalvage};
    };
    int32_t ended = 0;
    for (int32_t i = 0; i <= frame; ++i) {
        HGLOBAL dib = Qv3GifNextFrame(1, wanted, &run, &ended);
        if (dib == nullptr) {
            const std::string failure = FailureText(gif);
            Qv3GifCloseFrames();
            SetProgressHooks(nullptr);
            if (CancelRequested()) return kExitFailed;
            return SayFailure("cannot compose frame " + std::to_string(frame) + " of " +
                                  ShownName(gif) + ": frame " + std::to_string(i),
                              WhyFrameCannotLoad(gif, i, failure));
        }
        composer.Draw(dib, uint64_t(i) < file.frames.size() ? file.frames[size_t(i)]
                                                            : DescriptionOf(run.shape));
        GlobalFree(dib);
    }
    Qv3GifCloseFrames();
    SetProgressHooks(nullptr);
    std::string error;
    if (!WriteRgbaPngFile(out, composer.Canvas(), composer.Width(), composer.Height(), error)) {
        return SayFailure("cannot write " + out, error);
    }
    if (!damaged) return kExitOk;
    SaySalvaged(gif, file, frame, ended == Qv3GifFrameSalvaged);
    return kExitSalvaged;
}

// --coalesce writes RGBA PNG files only: a usage error's text, or empty.
std::string CoalesceFormat(const LoadArguments &parsed, const std::string &out) {
    if (!parsed.coalesce) return "";
    std::string error;
    // A --format given is judged alone; otherwise the name is. "-" or a name without an extension
    // means BMP and is refused unless --format png is given. RunFrames passes an empty name, so
    // only its --format is checked.
    if (!parsed.format.empty() ? parsed.format != "png"
                               : !out.empty() && OutputFormat(out, "", error) != "png")
        return "--coalesce writes PNG files (frames as shown, with their transparency)";
    return "";
}

} // namespace

int RunLoad(const Arguments &args) {
    LoadArguments parsed;
    if (const std::string error = SplitArguments(args, parsed); !error.empty())
        return UsageError(("load: " + error).c_str());
    if (parsed.positional.size() != 3) return UsageError("load: FILE FRAME OUT expected");
    std::string formatError;
    // Asked only for its error; LoadToBmp works the format out again. Here a bad name is a usage
    // error, found before any frame is decoded.
    if (OutputFormat(std::string(parsed.positional[2]), parsed.format, formatError).empty())
        return UsageError(("load: " + formatError).c_str());
    if (const std::string error = CoalesceFormat(parsed, std::string(parsed.positional[2]));
        !error.empty())
        return UsageError(("load: " + error).c_str());
    int32_t frame = 0;
    if (!ParseInt32(parsed.positional[1], frame))
        return UsageError("load: FRAME must be a whole number");
    if (parsed.positional[2] == "-" && isatty(STDOUT_FILENO))
        return UsageError("load: standard output is a terminal, which shows no image: "
                          "redirect it to a file or a pipe, or name OUT");
    std::string gif(parsed.positional[0]);
    // Declared in this scope so that it outlives LoadToBmp, which reads the input by the name in
    // `gif`. When the call below returns false, the run ends as failed with nothing more said
    // here.
    SpooledFile input;
    if (!ReadFromStandardInputFor(gif, input, parsed.maxPixels)) return kExitFailed;
    return LoadToBmp(gif, frame, std::string(parsed.positional[2]), parsed);
}

namespace {

// Frames above the limit are passed over, and so are those before
// `resumeAt` when the run starts again after a damaged frame. The frame a
// damaged file ends in is salvaged: its rows before the damage.
struct FrameLimit {
    uint64_t maxPixels;
    uint64_t salvageFrom;
    uint64_t resumeAt = 0, seen = 0;
    Qv3GifFrameShape shape = {}; // of the frame asked about last

    static int32_t Wanted(void *context, const Qv3GifFrameShape *frame) {
        auto &l = *static_cast<FrameLimit *>(context);
        l.shape = *frame;
        const uint64_t index = l.seen++;
        if (index < l.resumeAt) return Qv3GifFramePassOver;
        if (l.maxPixels != 0 && uint64_t{frame->width} * frame->height > l.maxPixels)
            return Qv3GifFramePassOver;
        return index >= l.salvageFrom ? Qv3GifFrameSalvage : Qv3GifFrameDecode;
    }
};

// `qv3gif frames`: every frame of a file into a folder, one module frame
// run for all of them, each file written on a thread of its own while the
// next frame is decoded.
class FramesExtraction {
  public:
    FramesExtraction(const LoadArguments &parsed, const std::string &gif, const std::string &folder)
        : parsed_(parsed), gif_(gif), folder_(folder) {}

    int Run() {
        if (const int refused = Open(); refused >= 0) return refused;
        InstallProgressBar(true); // the cancel only: the bar counts frames
        for (uint64_t frame = 0;; ++frame) {
            // A damaged file has no trailer to end the run: it ends after
            // the frames the description found.
            if (salvage_ && frame >= total_) break;
            if (!Next(frame)) break;
        }
        return Finish();
    }

  private:
    // Describes the file, makes the folder and opens the frame run: an exit
    // status where it cannot, else -1.
    int Open() {
        ImageInfo info = {};
        // A damaged file (cut short, or without its trailer) gives what
        // there is of it: its whole frames, and the rows of the frame it
        // ends in.
        const bool whole = _QV3GifFileInfo(gif_.c_str(), 0, &info) == 1;
        const std::string infoFailure = whole ? "" : FailureText(gif_);
        const int32_t infoStatus = GetErrorStatus();
        file_ = DescribeFrames(gif_);
        cutShort_ = file_.end == Qv3GifWalkCutShort;
        salvage_ = !whole && (cutShort_ || (file_.end == Qv3GifWalkNoTrailer && file_.count > 0));
        if (!whole && !salvage_) {
            return SayFailure(std::string("cannot read the frames of ") + ShownName(gif_),
                              WhyFrameCannotLoad(gif_, 0, infoFailure), Left::Unsaid,
                              StatusName(infoStatus));
        }
        if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
            return SayFailure("cannot make " + folder_, std::strerror(errno));
        }
        drawBar_ = !parsed_.quiet && isatty(STDERR_FILENO);
        // The bar's total: every frame the file holds, counted without the
        // info record's 16-bit field. The walk shares the read layer's
        // state, so it comes before the frame run opens.
        total_ = file_.count + (salvage_ && cutShort_ ? 1 : 0);
        for (uint64_t last = total_ > 0 ? total_ - 1 : 0; last >= 1000; last /= 10) ++digits_;
        const uint64_t canvasPixels = uint64_t(file_.CanvasWidth()) * file_.CanvasHeight();
        if (parsed_.coalesce && parsed_.maxPixels != 0 && canvasPixels > parsed_.maxPixels) {
            return SayFailure(std::string("the screen of ") + ShownName(gif_) + " has " +
                                  PixelLimitText(canvasPixels, parsed_.maxPixels),
                              "");
        }
        if (parsed_.coalesce) composer_.emplace(file_.CanvasWidth(), file_.CanvasHeight());
        // One read of the file for all frames: the module's frame run,
        // after the check that the load export makes.
        if (!Qv3GifOpenFrames(gif_.c_str())) {
            const std::string why = WhyFrameCannotLoad(gif_, 0, FailureText(gif_));
            return SayFailure(std::string("cannot read the frames of ") + ShownName(gif_), why,
                              Left::Unsaid, StatusName(StatusFailed));
        }
        limit_ = {parsed_.maxPixels, salvage_ && cutShort_ ? file_.count : UINT64_MAX};
        return -1;
    }

    // Frame `frame` of the run: written, passed over or failed. False ends
    // the run.
    bool Next(uint64_t &frame) {
        int32_t ended = 0;
        HGLOBAL dib = Qv3GifNextFrame(0, FrameLimit::Wanted, &limit_, &ended);
        if (ended == Qv3GifFramesEnded) return false;
        if (dib != nullptr && ended == Qv3GifFrameGiven)
            SayDamage(gif_, frame, Qv3GifLastFrameDamage());
        if (ended == Qv3GifFrameSalvaged) {
            SayNotice("frame " + std::to_string(frame) + " of " + ShownName(gif_) +
                      " is damaged: its rows before the damage are written, the rest left 0");
        }
        if (ended == Qv3GifFramePassedOver && limit_.seen <= limit_.resumeAt) {
            --frame; // a frame before the damaged one, written already
            return true;
        }
        // A message starts a line of its own below the bar.
        if (ended == Qv3GifFramePassedOver || dib == nullptr) EndBarLine();
        if (ended == Qv3GifFramePassedOver) {
            result_ =
                SayFailure("frame " + std::to_string(frame) + " of " + ShownName(gif_) +
                               " is larger than the limit of " + std::to_string(parsed_.maxPixels) +
                               " pixels (--max-pixels N changes it; 0: no limit)",
                           "", Left::NothingWritten);
            FrameDone();
            return true;
        }
        if (dib == nullptr) return GoOnAfterFailure(frame);
        if (!Write(frame, dib, ended)) return false;
        FrameDone();
        return true;
    }

    // The frame could not be decoded: the run starts again after it where
    // frames are left. False ends the run.
    bool GoOnAfterFailure(uint64_t frame) {
        if (CancelRequested()) {
            result_ = kExitFailed;
            return false;
        }
        Qv3GifFailureDetail detail = {};
        Qv3GifLastFailure(&detail);
        // The frame a file is cut short in, before any of its rows:
        // nothing of it to write, and the damage is said at the end.
        if (salvage_ && cutShort_ && frame == file_.count &&
            (detail.reason == Qv3GifFailureCutShort || detail.reason == Qv3GifFailureDamaged ||
             detail.reason == Qv3GifFailureNoTrailer)) {
            FrameDone();
            return false;
        }
        result_ = kExitFailed;
        const std::string why = FailureWords(detail, gif_);
        const bool more = frame + 1 < total_;
        Qv3GifCloseFrames();
        SayFailure("frame " + std::to_string(frame) + " of " + ShownName(gif_),
                   WhyFrameCannotLoad(gif_, int32_t(frame), why) +
                       (more ? "; going on with the next" : ""));
        if (!more) return false;
        // The run ends with a failure: it starts again, passing over the
        // frames up to this one.
        if (!Qv3GifOpenFrames(gif_.c_str())) return false;
        limit_.resumeAt = frame + 1;
        limit_.seen = 0;
        FrameDone();
        return true;
    }

    // Hands the frame's file to a writing thread (the DIB is its); false
    // where no thread takes it.
    bool Write(uint64_t frame, HGLOBAL dib, int32_t ended) {
        const bool png = parsed_.format == "png";
        // As many digits as the last frame's number needs (3 at least), so
        // that the names sort in frame order.
        char name[48];
        std::snprintf(name, sizeof name, "/frame-%0*llu.%s", digits_,
                      static_cast<unsigned long long>(frame), png ? "png" : "bmp");
        const std::string path = folder_ + name;
        // The frame a cut file ends in is described as the run saw it.
        const bool described = frame < file_.frames.size();
        if (ended == Qv3GifFrameSalvaged || !described) damagedWritten_ = true;
        if (composer_) {
            composer_->Draw(dib, described ? file_.frames[frame] : DescriptionOf(limit_.shape));
            GlobalFree(dib);
            const FrameComposer &shown = *composer_;
            std::vector<uint8_t> canvas(shown.Canvas(), shown.Canvas() + size_t(shown.Width()) *
                                                                             shown.Height() * 4);
            return writes_.Run(path, [path, canvas = std::move(canvas), width = shown.Width(),
                                      height = shown.Height()](std::string &error) {
                return WriteRgbaPngFile(path, canvas.data(), width, height, error);
            });
        }
        const PngPlace place =
            described ? file_.PlaceOf(frame)
                      : PngPlace{limit_.shape.transparent, limit_.shape.left, limit_.shape.top};
        const bool taken = writes_.Run(path, [path, dib, png, place](std::string &error) {
            const bool saved =
                png ? WritePngFile(path, dib, place, error) : WriteBmpFile(path, dib, error);
            GlobalFree(dib);
            return saved;
        });
        if (!taken) GlobalFree(dib);
        return taken;
    }

    void FrameDone() {
        ++done_;
        if (!drawBar_) return;
        const int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
        if (percent != drawnPercent_ || done_ == total_) DrawFramesBar(done_, total_);
        drawnPercent_ = percent;
    }

    // Waits for the writing threads, closes the run and says what was
    // written.
    int Finish() {
        std::string failedName, failure;
        const uint64_t written = writes_.Finish(failedName, failure);
        if (!failedName.empty()) result_ = SayFailure("cannot write " + failedName, failure);
        Qv3GifCloseFrames();
        SetProgressHooks(nullptr);
        EndBarLine();
        if (!parsed_.quiet)
            SayNotice(std::to_string(written) + " frame" + (written == 1 ? "" : "s") +
                      " written to " + folder_);
        if (result_ != kExitOk) return result_;
        if (!salvage_) return kExitOk;
        SayNotice(std::string(ShownName(gif_)) + " is damaged: " +
                  (cutShort_ ? "cut short in frame " + std::to_string(file_.count)
                             : "it has no trailer") +
                  "; the frames before the damage" +
                  (damagedWritten_ ? " and what there is of that frame" : "") + " were written");
        return kExitSalvaged;
    }

    const LoadArguments &parsed_;
    const std::string &gif_;
    const std::string &folder_;
    FileFrames file_;
    bool cutShort_ = false, salvage_ = false, drawBar_ = false;
    uint64_t total_ = 0, done_ = 0;
    int digits_ = 3, drawnPercent_ = -1;
    std::optional<FrameComposer> composer_;
    FrameLimit limit_ = {0, UINT64_MAX};
    int result_ = kExitOk;
    bool damagedWritten_ = false; // what there is of the frame a cut file ends in
    ParallelWrites writes_;
};

} // namespace

int RunFrames(const Arguments &args) {
    LoadArguments parsed;
    if (const std::string error = SplitArguments(args, parsed); !error.empty())
        return UsageError(("frames: " + error).c_str());
    if (parsed.positional.size() != 2) return UsageError("frames: FILE OUTDIR expected");
    if (const std::string error = CoalesceFormat(parsed, ""); !error.empty())
        return UsageError(("frames: " + error).c_str());
    // PNG unless --format bmp: what image viewers and users expect.
    if (parsed.coalesce || parsed.format.empty()) parsed.format = "png";
    std::string gif(parsed.positional[0]);
    const std::string folder(parsed.positional[1]);
    SpooledFile input;
    if (!ReadFromStandardInputFor(gif, input, parsed.maxPixels)) return kExitFailed;
    return FramesExtraction(parsed, gif, folder).Run();
}
