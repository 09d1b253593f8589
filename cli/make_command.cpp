// qv3gif make: an animation from images, in one pass.
#include "tool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct MakeArguments {
    std::string out;
    std::vector<std::string> inputs;
    std::vector<int32_t> delays = {10}; // the last one goes on for the frames after it
    bool delaysGiven = false;
    int32_t loop = 0;
    bool transparent = false;
    int32_t rgb[3] = {0, 0, 0};
    std::string comment;
    bool quiet = false, force = false, interlace = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    ColorReduction reduction;
    int32_t disposal = 0; // of the images' frames; 0: keep, and written as the parts they change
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
            out.delaysGiven = true;
        } else if (arg == "--disposal") {
            out.disposal = DisposalNamed(hasValue ? args[++i] : "");
            if (out.disposal < 1) return "--disposal takes keep, background or previous (1, 2, 3)";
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

// A frame to be: an image file, read when the module asks for it, or a
// frame of a GIF input as a viewer shows it, made before (the module runs
// one call at a time, so the source cannot load a GIF while it writes).
struct Piece {
    std::string path;
    HGLOBAL dib = nullptr; // a GIF's frame, owned
    int32_t delay = -1;    // a GIF's frame's own, -1 for an image
    ImageTransparency transparency = {};
    int32_t disposal = 0; // 0: keep
    int32_t left = 0, top = 0;
    uint64_t runs = 0; // of one color along its rows, as CropPiece counted them
};

bool IsGifFile(const std::string &path) {
    char head[4] = {};
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const bool gif = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "GIF8", 4) == 0;
    std::fclose(file);
    return gif;
}

// A part of the screen: where a frame goes, or what changed.
struct Rect {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool Empty() const { return right <= left || bottom <= top; }
};

// The smallest rectangle outside which the two screens (RGBA, `width`
// pixels a row) are the same.
Rect Changed(const uint8_t *was, const uint8_t *now, uint32_t width, uint32_t height) {
    Rect changed = {width, height, 0, 0};
    for (uint32_t y = 0; y < height; ++y) {
        const size_t row = size_t(y) * width * 4;
        if (std::memcmp(was + row, now + row, size_t(width) * 4) == 0) continue;
        uint32_t first = 0, last = width;
        while (std::memcmp(was + row + 4 * first, now + row + 4 * first, 4) == 0) ++first;
        while (std::memcmp(was + row + 4 * (last - 1), now + row + 4 * (last - 1), 4) == 0) --last;
        changed.left = std::min(changed.left, first);
        changed.right = std::max(changed.right, last);
        changed.top = std::min(changed.top, y);
        changed.bottom = y + 1;
    }
    return changed;
}

// Whether drawing over `base` can show `now`: a pixel that a frame leaves
// transparent shows what is under it, so one that is transparent in `now`
// must be transparent in `base` too.
bool CanShowOver(const uint8_t *base, const uint8_t *now, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i)
        if (now[4 * i + 3] == 0 && base[4 * i + 3] != 0) return false;
    return true;
}

// The part `rect` of a screen as a piece's palette DIB, placed at its
// corner. With `under`, what the frame is drawn over: the pixels that
// show the same there are made transparent, which gives a frame only the
// colors that change (and runs of one index where little does). Without
// it, reduced as `how` says where the part has more colors than a GIF
// holds, unless `exactly`. False where the colors are more than a
// palette holds, and not reduced.
bool CropPiece(const uint8_t *screen, uint32_t width, Rect rect, const uint8_t *under,
               const MakeArguments &settings, Piece &piece, std::string &error,
               bool exactly = false) {
    const uint32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    std::vector<uint8_t> part(size_t(w) * h * 4);
    piece.runs = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const size_t from = (size_t(rect.top + y) * width + rect.left) * 4;
        uint8_t *into = &part[size_t(y) * w * 4];
        std::memcpy(into, screen + from, size_t(w) * 4);
        if (under != nullptr)
            for (uint32_t x = 0; x < w; ++x)
                if (std::memcmp(into + 4 * x, under + from + 4 * x, 4) == 0) into[4 * x + 3] = 0;
        // Runs of one color, all transparent pixels one color.
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *pixel = into + 4 * x;
            const bool same =
                x > 0 && (pixel[3] == 0 && pixel[-1] == 0   ? true
                          : pixel[3] != 0 && pixel[-1] != 0 ? std::memcmp(pixel, pixel - 4, 3) == 0
                                                            : false);
            piece.runs += same ? 0 : 1;
        }
    }
    PaletteImage image;
    ImageTransparency transparency;
    ColorReduction how = settings.reduction;
    const bool made = under != nullptr || exactly
                          ? PaletteFromRgba(part.data(), w, h, image, transparency, error) &&
                                image.colors.size() <= size_t(settings.reduction.colors)
                          : PaletteOrReduced(part.data(), w, h, how, image, transparency, error);
    if (!made) return false;
    HGLOBAL dib = DibFromPaletteImage(image, error);
    if (dib == nullptr) return false;
    if (piece.dib != nullptr) GlobalFree(piece.dib);
    piece.dib = dib;
    piece.transparency = transparency;
    piece.left = int32_t(rect.left);
    piece.top = int32_t(rect.top);
    return true;
}

// The part `part` of the screen `now`, to be drawn over `under`: whole, or
// with what shows the same made transparent where the colors of what
// changes fit a palette, whichever leaves fewer runs of one color, which
// is what LZW's bytes follow. (The module is not asked to encode both: an
// image's frame is made while it writes the animation.)
bool ChangedPiece(const uint8_t *now, uint32_t width, Rect part, const uint8_t *under,
                  const MakeArguments &settings, Piece &piece, std::string &error) {
    Piece sparse = piece;
    sparse.dib = nullptr;
    std::string unused;
    if (!CropPiece(now, width, part, under, settings, sparse, unused))
        return CropPiece(now, width, part, nullptr, settings, piece, error);
    if (CropPiece(now, width, part, nullptr, settings, piece, unused, true) &&
        piece.runs <= sparse.runs) {
        GlobalFree(sparse.dib);
        return true;
    }
    if (piece.dib != nullptr) GlobalFree(piece.dib);
    piece = sparse;
    return true;
}

// The frames of a GIF input as shown. Its first frame is the part of the
// screen that is not transparent, or, after another input, the whole
// screen, which shows that input through it and is cleared after it; each
// frame after it is the part of the screen that changed from the frame
// before, drawn over what that frame left, or over what is left once that
// frame's part is cleared where pixels must become transparent again (or
// once the whole screen is, where no part would do). The last one is the
// whole screen, clearing it after it, unless the GIF is `alone` (the one
// input) and its first frame has no transparent pixel. Each part is a
// palette image, reduced as `how` says where it has more colors than a GIF
// holds; what a viewer shows is the same.
bool GifPieces(const std::string &path, const MakeArguments &settings, bool alone,
               std::vector<Piece> &pieces, std::string &error) {
    // The first input starts on an empty screen; one after another input
    // shows it through its first frame, which then clears it.
    const bool onEmpty = pieces.empty();
    const FileFrames file = DescribeFrames(path);
    if (file.end != Qv3GifWalkComplete || file.count == 0) {
        error = "cannot read " + path + ": " + WhyFrameCannotLoad(path, 0);
        return false;
    }
    const uint64_t canvas = uint64_t(file.CanvasWidth()) * file.CanvasHeight();
    if (canvas == 0) {
        error = "the screen of " + path + " has no pixels, and its frames none to show";
        return false;
    }
    if (settings.maxPixels != 0 && canvas > settings.maxPixels) {
        error = "the screen of " + path + " has " + PixelLimitText(canvas, settings.maxPixels);
        return false;
    }
    if (!Qv3GifOpenFrames(path.c_str())) {
        error = "cannot read " + path;
        return false;
    }
    const uint32_t width = file.CanvasWidth(), height = file.CanvasHeight();
    const Rect whole = {0, 0, width, height};
    FrameComposer composer(width, height);
    std::vector<uint8_t> before, base; // the screen the frame before showed; what is under this one
    Rect beforeRect = whole;           // the part the frame before was
    // The last frame is whole, clearing the screen after it, where what is
    // shown next may show through: another input's frame, or this one's
    // first frame when the animation starts again and it has transparent
    // pixels. (A viewer shows the first frame over an empty screen, as the
    // last one left it or not.)
    bool lastWhole = !alone;
    bool ok = true;
    for (uint64_t i = 0; i < file.count && ok; ++i) {
        int32_t ended = 0;
        HGLOBAL frame = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
        if (frame == nullptr || CancelRequested()) {
            error = "cannot read frame " + std::to_string(i) + " of " + path;
            ok = false;
            break;
        }
        if (i > 0) composer.Dispose();
        composer.Draw(frame, file.frames[i]);
        GlobalFree(frame);
        const uint8_t *now = composer.Canvas();
        Piece piece;
        piece.path = path;
        piece.delay = file.frames[i].delay;
        piece.disposal = 2;
        Rect part = whole;
        if (i == 0 && onEmpty) {
            // Over an empty screen, the part that is not transparent (the
            // screen's transparent pixels are zero bytes).
            part = Changed(std::vector<uint8_t>(size_t(canvas) * 4, 0).data(), now, width, height);
            if (part.Empty()) part = {0, 0, 1, 1};
        }
        if (i > 0) {
            // What the frame before leaves under this one: all of it (kept),
            // or all but its part (cleared), or nothing (it becomes the
            // whole screen, cleared).
            Piece &last = pieces.back();
            base = before;
            last.disposal = 1;
            if ((i == 1 && !onEmpty) || !CanShowOver(base.data(), now, size_t(canvas))) {
                last.disposal = 2;
                for (uint32_t y = beforeRect.top; y < beforeRect.bottom; ++y)
                    std::memset(&base[(size_t(y) * width + beforeRect.left) * 4], 0,
                                size_t(beforeRect.right - beforeRect.left) * 4);
                if (!CanShowOver(base.data(), now, size_t(canvas))) {
                    std::fill(base.begin(), base.end(), 0);
                    ok = CropPiece(before.data(), width, whole, nullptr, settings, last, error);
                }
            }
            if (i + 1 < file.count || !lastWhole) {
                part = Changed(base.data(), now, width, height);
                if (part.Empty()) part = {0, 0, 1, 1}; // a frame shows no change with one pixel
            }
        }
        ok = ok && (i > 0 ? ChangedPiece(now, width, part, base.data(), settings, piece, error)
                          : CropPiece(now, width, part, nullptr, settings, piece, error));
        if (!ok) {
            if (piece.dib != nullptr) GlobalFree(piece.dib);
            break;
        }
        if (i == 0)
            for (size_t p = 0; p < canvas && !lastWhole; ++p) lastWhole = now[4 * p + 3] == 0;
        pieces.push_back(piece);
        before.assign(now, now + canvas * 4);
        beforeRect = part;
    }
    Qv3GifCloseFrames();
    return ok;
}

// Gives the module each piece as a frame; an image's DIB is freed when the
// next frame is asked for.
struct Frames {
    const MakeArguments &settings;
    std::vector<Piece> pieces;
    HGLOBAL current = nullptr;
    bool drawBar = false;
    std::string failure;
    // Where every input is an image, each is drawn over the screen as the
    // frames before left it, and its frame is the part that changed.
    bool parts = false;
    FrameComposer screen{0, 0};
    std::vector<uint8_t> shown; // the screen before the frame
};

// An image's frame as the part of the screen it changes: its pixels
// drawn over what the frames before showed (those of alpha 0 leave it, as
// every frame keeps what is under it), the part that differs made a frame
// placed where it is, with what shows the same made transparent where that
// is smaller. The first frame, and one that changes the whole image where
// it has no transparent pixel, stay as they were read.
bool ImageAsPart(Frames &frames, HGLOBAL &dib, uint32_t index, Piece &piece,
                 ImageTransparency &transparency, std::string &error) {
    const auto *bytes = static_cast<const uint8_t *>(GlobalLock(dib));
    if (bytes == nullptr) return true;
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    GlobalUnlock(dib);
    const uint32_t width = uint32_t(header.biWidth), height = uint32_t(std::abs(header.biHeight));
    FrameComposer &screen = frames.screen;
    screen.Grow(width, height);
    const int32_t transparent =
        transparency.present
            ? PaletteIndexOf(dib, transparency.red, transparency.green, transparency.blue)
            : -1;
    Qv3GifFrameDescription place = {};
    place.width = uint16_t(width);
    place.height = uint16_t(height);
    place.transparent = transparent;
    frames.shown.assign(screen.Canvas(),
                        screen.Canvas() + size_t(screen.Width()) * screen.Height() * 4);
    screen.Draw(dib, place);
    if (index == 0) return true;
    const Rect part =
        Changed(frames.shown.data(), screen.Canvas(), screen.Width(), screen.Height());
    Piece made;
    if (part.Empty()) {
        if (!CropPiece(screen.Canvas(), screen.Width(), {0, 0, 1, 1}, nullptr, frames.settings,
                       made, error))
            return false;
    } else {
        if (!ChangedPiece(screen.Canvas(), screen.Width(), part, frames.shown.data(),
                          frames.settings, made, error))
            return false;
        // A part that is the whole image, none of it transparent, is the
        // image as it was read.
        if (!made.transparency.present && transparent < 0 && part.left == 0 && part.top == 0 &&
            part.right == width && part.bottom == height) {
            GlobalFree(made.dib);
            return true;
        }
    }
    GlobalFree(dib);
    dib = made.dib;
    transparency = made.transparency;
    piece.left = made.left;
    piece.top = made.top;
    return true;
}

int32_t GiveFrame(void *context, uint32_t index, Qv3GifFrameToWrite *frame) {
    auto &frames = *static_cast<Frames *>(context);
    const MakeArguments &settings = frames.settings;
    if (frames.current != nullptr) GlobalFree(frames.current);
    frames.current = nullptr;
    if (CancelRequested()) return 0;
    Piece &piece = frames.pieces[index];
    ImageTransparency transparency = piece.transparency;
    HGLOBAL dib = piece.dib;
    if (dib == nullptr) {
        std::string error;
        ColorReduction how = settings.reduction;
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
        if (frames.parts &&
            !ImageAsPart(frames, frames.current, index, piece, transparency, error)) {
            frames.failure = "cannot make the frame of " + piece.path + ": " + error;
            return 0;
        }
        dib = frames.current;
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
    frame->red = settings.transparent ? settings.rgb[0] : transparency.red;
    frame->green = settings.transparent ? settings.rgb[1] : transparency.green;
    frame->blue = settings.transparent ? settings.rgb[2] : transparency.blue;
    frame->disposal = piece.disposal;
    frame->left = piece.left;
    frame->top = piece.top;
    if (frames.drawBar) DrawFramesBar(index + 1, frames.pieces.size());
    return 1;
}

} // namespace

int RunMake(const Arguments &args) {
    MakeArguments parsed;
    if (const std::string error = Parse(args, parsed); !error.empty())
        return UsageError(("make: " + error).c_str());
    for (const std::string &input : parsed.inputs)
        if (input == "-") return UsageError("make: the images must be files, not -");
    // The module writes an animation beside its target and moves it over
    // it, widening the screen at the file's start as frames come: a pipe,
    // a device or a directory cannot take one. (It refuses them itself;
    // this says why.)
    if (struct stat target; ::stat(parsed.out.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        std::fprintf(stderr,
                     "qv3gif: cannot make %s: it is %s, and an animation is written whole into a "
                     "file; nothing was written\n",
                     parsed.out.c_str(),
                     S_ISDIR(target.st_mode)    ? "a directory"
                     : S_ISFIFO(target.st_mode) ? "a pipe"
                                                : "a device or other special file");
        return kExitFailed;
    }
    Frames frames = {parsed, {}, nullptr, false, "", false, FrameComposer(0, 0), {}};
    const auto freeGifFrames = [&] {
        for (Piece &piece : frames.pieces)
            if (piece.dib != nullptr) GlobalFree(piece.dib);
    };
    InstallProgressBar(true); // the cancel only: the bar counts frames
    for (const std::string &input : parsed.inputs) {
        if (!IsGifFile(input)) {
            Piece image;
            image.path = input;
            image.disposal = parsed.disposal;
            frames.pieces.push_back(image);
            continue;
        }
        std::string error;
        if (!GifPieces(input, parsed, parsed.inputs.size() == 1, frames.pieces, error)) {
            freeGifFrames();
            SetProgressHooks(nullptr);
            if (CancelRequested()) return kExitFailed;
            std::fprintf(stderr, "qv3gif: cannot make %s: %s; nothing was written\n",
                         parsed.out.c_str(), error.c_str());
            return kExitFailed;
        }
    }
    frames.drawBar = !parsed.quiet && isatty(STDERR_FILENO);
    // Parts of images where no GIF's frames come between them, no color of
    // --transparent is to be seen through, and each frame is kept.
    frames.parts = !parsed.transparent && parsed.disposal <= 1;
    for (const Piece &piece : frames.pieces) frames.parts = frames.parts && piece.dib == nullptr;
    SetLastError(0);
    const int32_t made = Qv3GifWriteAnimation(
        parsed.out.c_str(), uint32_t(frames.pieces.size()), uint16_t(parsed.loop),
        parsed.comment.empty() ? nullptr : parsed.comment.c_str(), GiveFrame, &frames);
    const DWORD systemReason = GetLastError();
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
    int32_t kind = 0;
    const std::string target = frames.failure.empty() ? TargetReason(parsed.out, kind) : "";
    const std::string why = !frames.failure.empty() ? frames.failure
                            : !target.empty()       ? target
                            : systemReason != 0     ? std::strerror(int(systemReason))
                                                    : "a frame is not a palette image the "
                                                      "module can write, or the file cannot be "
                                                      "made";
    std::fprintf(stderr, "qv3gif: cannot make %s: %s; nothing was written\n", parsed.out.c_str(),
                 why.c_str());
    return kExitFailed;
}
