// qv3gif make: an animation from images, in one pass.
#include "tool.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Makes one GIF animation from image files and GIF inputs in a single run. RunMake has Parse fill
// a MakeArguments, then turns each input into Piece entries: an image becomes one piece that holds
// just its path, while GifPieces composes a GIF at once into a piece for each frame.
// Qv3GifWriteAnimation then asks GiveFrame for the pieces by index, and GiveFrame loads an image
// at that moment or hands over the DIB made before. The two sides share a Frames object, which
// carries the settings, the DIBs still to be freed and the reason for a failure.
struct MakeArguments {
    std::string out;
    std::vector<std::string> inputs;
    std::vector<int32_t> delays = {10}; // the last one goes on for the frames after it
    // Tells a delay that was asked for from the default of 10: GIF frames keep their own delays
    // while this is false.
    bool delaysGiven = false;
    int32_t loop = 0;
    bool transparent = false;
    int32_t rgb[3] = {0, 0, 0};
    std::string comment;
    bool quiet = false, force = false, interlace = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    ColorReduction reduction;
};

// Splits at the commas and checks each number on its own: "5,10,20" gives {5, 10, 20}. The range
// is that of the 16-bit delay that GiveFrame writes. On false, delays holds the numbers read
// before the bad one, so the result must not be used.
bool ParseDelays(std::string_view text, std::vector<int32_t> &delays) {
    delays.clear();
    // The second condition makes the loop run at least once, so an empty text goes through the
    // number check instead of giving an empty list, which GiveFrame could not index.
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
            // What follows is positional even with a leading dash, so a file named -a.png can be
            // given after it.
            options = false;
        } else if (std::string error;
                   const int taken = ReductionOption(arg, hasValue ? &args[i + 1] : nullptr,
                                                     out.reduction, error)) {
            if (taken < 0) return error;
            // ReductionOption has used the next argument as its value, so it is stepped over here.
            ++i;
        } else if (arg == "--quiet") {
            out.quiet = true;
        } else if (arg == "--force") {
            out.force = true;
        } else if (arg == "--interlace") {
            out.interlace = true;
        } else if (arg == "--delay" || arg == "--delays") {
            // hasValue is tested before ++i, which keeps the index in range. The list parser
            // serves both spellings, and --delay then insists on a single number.
            if (!hasValue || !ParseDelays(args[++i], out.delays) ||
                (arg == "--delay" && out.delays.size() != 1))
                return std::string(arg) + " takes hundredths of a second, 0 to 65535" +
                       (arg == "--delays" ? ", for each frame: N,N,..." : "");
            out.delaysGiven = true;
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
    // --force lifts this refusal, and the name is then used as it stands.
    if (const std::string wrong = OtherFormatName(out.out); !wrong.empty() && !out.force)
        return wrong;
    return "";
}

// A frame to be: an image file, read when the module asks for it, or a
// frame of a GIF input as a viewer shows it, made before (the module runs
// one call at a time, so the source cannot load a GIF while it writes).
struct Piece {
    std::string path;
    HGLOBAL dib = nullptr; // a GIF's frame, owned
    int32_t delay = -1;    // a GIF's frame's own, -1 for an image
    // Filled here for a GIF's frame; for an image it stays at its default, and GiveFrame gets the
    // real one from the reader.
    ImageTransparency transparency = {};
    int32_t disposal = 0; // 0: keep
};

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

// The frames of a GIF input as shown, each a palette image (reduced as
// `how` says where a composed frame has more colors than a GIF holds).
bool GifPieces(const std::string &path, const MakeArguments &settings, std::vector<Piece> &pieces,
               std::string &error) {
    // The walk gives the count, the delays and the screen size before any frame is decoded. The
    // loop below relies on Qv3GifNextFrame giving the frames in the order of file.frames.
    const FileFrames file = DescribeFrames(path);
    if (file.end != Qv3GifWalkComplete || file.count == 0) {
        error = "cannot read " + path + ": " + WhyFrameCannotLoad(path, 0);
        return false;
    }
    const uint64_t canvas = uint64_t(file.CanvasWidth()) * file.CanvasHeight();
    if (settings.maxPixels != 0 && canvas > settings.maxPixels) {
        error = "the screen of " + path + " has " + PixelLimitText(canvas, settings.maxPixels);
        return false;
    }
    if (!Qv3GifOpenFrames(path.c_str())) {
        error = "cannot read " + path;
        return false;
    }
    FrameComposer composer(file.CanvasWidth(), file.CanvasHeight());
    bool ok = true;
    for (uint64_t i = 0; i < file.count && ok; ++i) {
        int32_t ended = 0;
        HGLOBAL frame = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
        if (frame == nullptr || CancelRequested()) {
            error = "cannot read frame " + std::to_string(i) + " of " + path;
            ok = false;
            break;
        }
        // The previous frame's disposal is applied only now, since the canvas had to stay as shown
        // until it was copied into that frame's piece. The first frame has nothing before it.
        if (i > 0) composer.Dispose();
        composer.Draw(frame, file.frames[i]);
        GlobalFree(frame);
        Piece piece;
        piece.path = path;
        piece.delay = file.frames[i].delay;
        // A frame as shown with transparent pixels is cleared after it, so
        // that the next one, shown whole, does not show it through them.
        piece.disposal = 2;
        PaletteImage image;
        // A fresh copy for each frame, because PaletteOrReduced writes its note into it and the
        // settings are const.
        ColorReduction how = settings.reduction;
        ok = PaletteOrReduced(composer.Canvas(), composer.Width(), composer.Height(), how, image,
                              piece.transparency, error) &&
             (piece.dib = DibFromPaletteImage(image, error)) != nullptr;
        // From here the DIB belongs to the list. After a later failure the pieces already pushed
        // stay there, and RunMake frees them.
        if (ok) pieces.push_back(piece);
    }
    // The loop leaves by break or by its condition, not by return, so the frames opened above are
    // closed on failure too.
    Qv3GifCloseFrames();
    return ok;
}

// Gives the module each piece as a frame; an image's DIB is freed when the
// next frame is asked for.
struct Frames {
    // Refers to the MakeArguments in RunMake, which must outlive the write.
    const MakeArguments &settings;
    std::vector<Piece> pieces;
    // The DIB of an image read by GiveFrame, owned here. A GIF frame's DIB is never put here,
    // since its piece owns it and it would be freed twice.
    HGLOBAL current = nullptr;
    bool drawBar = false;
    std::string failure;
};

int32_t GiveFrame(void *context, uint32_t index, Qv3GifFrameToWrite *frame) {
    auto &frames = *static_cast<Frames *>(context);
    const MakeArguments &settings = frames.settings;
    if (frames.current != nullptr) GlobalFree(frames.current);
    frames.current = nullptr;
    // Returning 0 stops the write. A cancel leaves failure empty, and RunMake asks CancelRequested
    // itself before it words a reason.
    if (CancelRequested()) return 0;
    const Piece &piece = frames.pieces[index];
    ImageTransparency transparency = piece.transparency;
    HGLOBAL dib = piece.dib;
    if (dib == nullptr) {
        std::string error;
        ColorReduction how = settings.reduction;
        // Stored in current as well, so that the next call, or RunMake after the last one, frees
        // it.
        dib = frames.current =
            IsPngFile(piece.path)
                ? ReadPngFile(piece.path, settings.maxPixels, transparency, how, error)
                : ReadBmpFile(piece.path, settings.maxPixels, transparency, how, error);
        if (dib != nullptr && !how.said.empty() && !settings.quiet) {
            EndBarLine();
            std::fprintf(stderr, "qv3gif: %s has %s\n", piece.path.c_str(), how.said.c_str());
        }
        if (dib == nullptr) {
            frames.failure = "cannot read " + piece.path + ": " + error;
            return 0;
        }
    }
    frame->dib = dib;
    // A GIF's frames keep their own delays unless --delay or --delays says.
    frame->delay =
        uint16_t(piece.delay >= 0 && !settings.delaysGiven
                     ? piece.delay
                     : settings.delays[std::min(size_t(index), settings.delays.size() - 1)]);
    frame->interlaced = settings.interlace;
    // Pixels of alpha 0 are transparent, unless --transparent names a color.
    frame->transparent = settings.transparent || transparency.present;
    // The transparent pixels are named to the module by color, not by palette index.
    frame->red = settings.transparent ? settings.rgb[0] : transparency.red;
    frame->green = settings.transparent ? settings.rgb[1] : transparency.green;
    frame->blue = settings.transparent ? settings.rgb[2] : transparency.blue;
    frame->disposal = piece.disposal;
    if (frames.drawBar) DrawFramesBar(index + 1, frames.pieces.size());
    return 1;
}

} // namespace

int RunMake(const Arguments &args) {
    MakeArguments parsed;
    if (const std::string error = Parse(args, parsed); !error.empty())
        return UsageError(("make: " + error).c_str());
    // Parse lets a lone - through as a positional argument; it is refused here because inputs are
    // opened by path, and a GIF more than once.
    for (const std::string &input : parsed.inputs)
        if (input == "-") return UsageError("make: the images must be files, not -");
    Frames frames = {parsed, {}, nullptr, false, ""};
    // Image pieces have a null dib and are passed over. The handles are not cleared, so this may
    // run once on each way out.
    const auto freeGifFrames = [&] {
        for (Piece &piece : frames.pieces)
            if (piece.dib != nullptr) GlobalFree(piece.dib);
    };
    InstallProgressBar(true); // the cancel only: the bar counts frames
    for (const std::string &input : parsed.inputs) {
        if (!IsGifFile(input)) {
            // The image is not read yet, so one decoded image at a time is in memory, and an
            // unreadable one is found during the write.
            frames.pieces.push_back({input});
            continue;
        }
        std::string error;
        if (!GifPieces(input, parsed, frames.pieces, error)) {
            freeGifFrames();
            SetProgressHooks(nullptr);
            if (CancelRequested()) return kExitFailed;
            std::fprintf(stderr, "qv3gif: cannot make %s: %s; nothing was written\n",
                         parsed.out.c_str(), error.c_str());
            return kExitFailed;
        }
    }
    frames.drawBar = !parsed.quiet && isatty(STDERR_FILENO);
    // Cleared so that a value other than 0 after the write comes from the write and not from the
    // reading before it.
    SetLastError(0);
    const int32_t made = Qv3GifWriteAnimation(
        parsed.out.c_str(), uint32_t(frames.pieces.size()), uint16_t(parsed.loop),
        parsed.comment.empty() ? nullptr : parsed.comment.c_str(), GiveFrame, &frames);
    // Taken before the cleanup below, whose calls could change it.
    const DWORD systemReason = GetLastError();
    // GiveFrame frees an image on the call after it, so the last one is still held here.
    if (frames.current != nullptr) GlobalFree(frames.current);
    freeGifFrames();
    SetProgressHooks(nullptr);
    EndBarLine();
    if (made) {
        if (!parsed.quiet)
            std::fprintf(stderr, "qv3gif: %zu frame%s written to %s\n", frames.pieces.size(),
                         frames.pieces.size() == 1 ? "" : "s", parsed.out.c_str());
        return kExitOk;
    }
    if (CancelRequested()) return kExitFailed;
    // The most exact reason wins: what GiveFrame noted, then the system's error, then a general
    // text.
    const std::string why = !frames.failure.empty() ? frames.failure
                            : systemReason != 0     ? std::strerror(int(systemReason))
                                                    : "a frame is not a palette image the "
                                                      "module can write, or the file cannot be "
                                                      "made";
    std::fprintf(stderr, "qv3gif: cannot make %s: %s; nothing was written\n", parsed.out.c_str(),
                 why.c_str());
    return kExitFailed;
}
