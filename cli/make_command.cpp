// qv3gif make: an animation from images, in one pass.
#include "tool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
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
    uint32_t Width() const { return Empty() ? 0 : right - left; }
    uint32_t Height() const { return Empty() ? 0 : bottom - top; }
};

// The smallest rectangle that holds both.
Rect Union(Rect a, Rect b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Whether `outer` holds all of `inner`.
bool Holds(Rect outer, Rect inner) {
    return outer.left <= inner.left && outer.top <= inner.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Rectangles to be looked at as few: their bounding box where it is no
// larger than they are together (frames that cover much the same part),
// else each that no other holds (small frames far apart).
std::vector<Rect> Cover(std::initializer_list<Rect> given) {
    const std::vector<Rect> rects(given);
    Rect box;
    uint64_t area = 0;
    for (const Rect &r : rects) {
        box = Union(box, r);
        area += uint64_t(r.Width()) * r.Height();
    }
    if (box.Empty() || uint64_t(box.Width()) * box.Height() <= area) return {box};
    std::vector<Rect> apart;
    for (size_t i = 0; i < rects.size(); ++i) {
        bool held = rects[i].Empty();
        // Of two alike, the first is kept.
        for (size_t j = 0; j < rects.size() && !held; ++j)
            held = j != i && Holds(rects[j], rects[i]) && (j < i || !Holds(rects[i], rects[j]));
        if (!held) apart.push_back(rects[i]);
    }
    return apart;
}

// What a frame covers of a screen of this size.
Rect OnScreen(const Qv3GifFrameDescription &frame, uint32_t width, uint32_t height) {
    return {std::min<uint32_t>(frame.left, width), std::min<uint32_t>(frame.top, height),
            std::min<uint32_t>(uint32_t(frame.left) + frame.width, width),
            std::min<uint32_t>(uint32_t(frame.top) + frame.height, height)};
}

// A rectangle of a screen as it was before the screen changed there.
struct Patch {
    Rect rect;
    std::vector<uint8_t> pixels; // rows of the rectangle's width
};

// The pixels of a screen (RGBA, `width` a row): those of `rest`, or
// transparent ones (zero bytes) where it is null, except in the patches'
// rectangles, where they are the patches' (which agree where they meet).
// The work of a frame then follows the rectangles that change, not the
// size of the screen.
struct ScreenView {
    const uint8_t *rest = nullptr;
    uint32_t width = 0;
    const std::vector<Patch> *patches = nullptr;

    // Row `y` from `left` to `right` into `into`.
    void Row(uint32_t y, uint32_t left, uint32_t right, uint8_t *into) const {
        if (rest == nullptr)
            std::memset(into, 0, size_t(right - left) * 4);
        else
            std::memcpy(into, rest + (size_t(y) * width + left) * 4, size_t(right - left) * 4);
        if (patches == nullptr) return;
        for (const Patch &patch : *patches) {
            const Rect &r = patch.rect;
            const uint32_t a = std::clamp(r.left, left, right),
                           b = std::clamp(r.right, left, right);
            if (y < r.top || y >= r.bottom || a >= b) continue;
            std::memcpy(into + size_t(a - left) * 4,
                        &patch.pixels[(size_t(y - r.top) * r.Width() + (a - r.left)) * 4],
                        size_t(b - a) * 4);
        }
    }
};

// Rectangles of a screen as they were, to be compared with it, or drawn
// under a frame, once it has changed there.
struct SavedRects {
    std::vector<Patch> patches;

    void Take(const uint8_t *screen, uint32_t width, const std::vector<Rect> &rects) {
        patches.resize(rects.size());
        for (size_t i = 0; i < rects.size(); ++i) {
            const Rect part = rects[i];
            patches[i].rect = part;
            patches[i].pixels.resize(size_t(part.Width()) * part.Height() * 4);
            for (uint32_t y = part.top; y < part.bottom; ++y)
                std::memcpy(&patches[i].pixels[size_t(y - part.top) * part.Width() * 4],
                            screen + (size_t(y) * width + part.left) * 4, size_t(part.Width()) * 4);
        }
    }
    // `part` made transparent, where the rectangles hold it.
    void Clear(Rect part) {
        for (Patch &patch : patches) {
            const Rect &r = patch.rect;
            const uint32_t left = std::max(part.left, r.left),
                           right = std::min(part.right, r.right);
            const uint32_t top = std::max(part.top, r.top),
                           bottom = std::min(part.bottom, r.bottom);
            for (uint32_t y = top; y < bottom && left < right; ++y)
                std::memset(&patch.pixels[(size_t(y - r.top) * r.Width() + (left - r.left)) * 4], 0,
                            size_t(right - left) * 4);
        }
    }
    // The screen `screen` as it was.
    ScreenView Over(const uint8_t *screen, uint32_t width) const {
        return {screen, width, &patches};
    }
};

// The smallest rectangle outside which the screens `was` and `now` (RGBA,
// `width` pixels a row) are the same, where they differ only in `within`.
Rect Changed(const ScreenView &was, const uint8_t *now, uint32_t width,
             const std::vector<Rect> &within) {
    Rect changed;
    for (const Rect &r : within) {
        std::vector<uint8_t> row(size_t(r.Width()) * 4);
        for (uint32_t y = r.top; y < r.bottom; ++y) {
            was.Row(y, r.left, r.right, row.data());
            const uint8_t *line = now + (size_t(y) * width + r.left) * 4;
            if (std::memcmp(row.data(), line, row.size()) == 0) continue;
            uint32_t first = 0, last = r.Width();
            while (std::memcmp(&row[4 * first], line + 4 * first, 4) == 0) ++first;
            while (std::memcmp(&row[4 * (last - 1)], line + 4 * (last - 1), 4) == 0) --last;
            changed = Union(changed, {r.left + first, y, r.left + last, y + 1});
        }
    }
    return changed;
}

// Whether drawing over `base` can show `now`: a pixel that a frame leaves
// transparent shows what is under it, so one that is transparent in `now`
// must be transparent in `base` too. They differ only in `within`.
bool CanShowOver(const ScreenView &base, const uint8_t *now, uint32_t width,
                 const std::vector<Rect> &within) {
    for (const Rect &r : within) {
        std::vector<uint8_t> row(size_t(r.Width()) * 4);
        for (uint32_t y = r.top; y < r.bottom; ++y) {
            base.Row(y, r.left, r.right, row.data());
            const uint8_t *line = now + (size_t(y) * width + r.left) * 4;
            for (uint32_t x = 0; x < r.Width(); ++x)
                if (line[4 * x + 3] == 0 && row[4 * x + 3] != 0) return false;
        }
    }
    return true;
}

// Runs of one color along a row of `w` pixels, all transparent pixels one
// color: what LZW's bytes follow.
uint64_t RowRuns(const uint8_t *row, uint32_t w) {
    uint64_t runs = 0;
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t *pixel = row + 4 * x;
        const bool same =
            x > 0 && (pixel[3] == 0 && pixel[-1] == 0   ? true
                      : pixel[3] != 0 && pixel[-1] != 0 ? std::memcmp(pixel, pixel - 4, 3) == 0
                                                        : false);
        runs += same ? 0 : 1;
    }
    return runs;
}

// The runs of the part `rect` of a screen.
uint64_t Runs(const ScreenView &screen, Rect rect) {
    std::vector<uint8_t> row(size_t(rect.Width()) * 4);
    uint64_t runs = 0;
    for (uint32_t y = rect.top; y < rect.bottom; ++y) {
        screen.Row(y, rect.left, rect.right, row.data());
        runs += RowRuns(row.data(), rect.Width());
    }
    return runs;
}

// The part `rect` of a screen as a piece's palette DIB, placed at its
// corner, with its runs. With `under`, what the frame is drawn over: the
// pixels that show the same there are made transparent, which gives a
// frame only the colors that change (and runs of one index where little
// does). Without it, reduced as `how` says where the part has more colors
// than a GIF holds, unless `exactly`. False where the colors are more than
// a palette holds, and not reduced.
bool CropPiece(const ScreenView &screen, Rect rect, const ScreenView *under,
               const MakeArguments &settings, Piece &piece, std::string &error,
               bool exactly = false) {
    const uint32_t w = rect.Width(), h = rect.Height();
    // Every byte is written below.
    const std::unique_ptr<uint8_t[]> part(new uint8_t[size_t(w) * h * 4]);
    std::vector<uint8_t> beneath(under != nullptr ? size_t(w) * 4 : 0);
    piece.runs = 0;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *into = &part[size_t(y) * w * 4];
        screen.Row(rect.top + y, rect.left, rect.right, into);
        if (under != nullptr) {
            under->Row(rect.top + y, rect.left, rect.right, beneath.data());
            for (uint32_t x = 0; x < w; ++x)
                if (std::memcmp(into + 4 * x, &beneath[4 * x], 4) == 0) into[4 * x + 3] = 0;
        }
        piece.runs += RowRuns(into, w);
    }
    PaletteImage image;
    ImageTransparency transparency;
    ColorReduction how = settings.reduction;
    const bool made = under != nullptr || exactly
                          ? PaletteFromRgba(part.get(), w, h, image, transparency, error) &&
                                image.colors.size() <= size_t(settings.reduction.colors)
                          : PaletteOrReduced(part.get(), w, h, how, image, transparency, error);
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
// is what LZW's bytes follow; the whole part is made only where it leaves
// no more. (The module is not asked to encode both: an image's frame is
// made while it writes the animation.)
bool ChangedPiece(const ScreenView &now, Rect part, const ScreenView &under,
                  const MakeArguments &settings, Piece &piece, std::string &error) {
    Piece sparse = piece;
    sparse.dib = nullptr;
    std::string unused;
    if (!CropPiece(now, part, &under, settings, sparse, unused))
        return CropPiece(now, part, nullptr, settings, piece, error);
    if (Runs(now, part) <= sparse.runs &&
        CropPiece(now, part, nullptr, settings, piece, unused, true)) {
        GlobalFree(sparse.dib);
        return true;
    }
    if (piece.dib != nullptr) GlobalFree(piece.dib);
    piece = sparse;
    return true;
}

// The frames of a GIF input as shown. Its first frame is the part of the
// screen that is not transparent (the whole screen where it is the only
// frame, which keeps the screen's size), or, after another input, the
// whole screen, which shows that input through it and is cleared after
// it; each frame after it is the part of the screen that changed from the
// frame before, drawn over what that frame left, or over what is left once
// that frame's part is cleared where pixels must become transparent again
// (or once the whole screen is, where no part would do). The last one is
// the whole screen, clearing it after it, unless the GIF is `alone` (the
// one input) and its first frame has no transparent pixel. Each part is a
// palette image, reduced as `how` says where it has more colors than a GIF
// holds; what a viewer shows is the same. Only the rectangles that change
// are looked at: the frame's, the one its disposal changes, and the part
// the frame before was.
bool GifPieces(const std::string &path, const FileFrames &file, const MakeArguments &settings,
               bool alone, std::vector<Piece> &pieces, std::string &error) {
    // The first input starts on an empty screen; one after another input
    // shows it through its first frame, which then clears it.
    const bool onEmpty = pieces.empty();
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
    struct Closer {
        ~Closer() { Qv3GifCloseFrames(); }
    } closer;
    const uint32_t width = file.CanvasWidth(), height = file.CanvasHeight();
    const Rect whole = {0, 0, width, height};
    const ScreenView transparent = {nullptr, width, nullptr};
    FrameComposer composer(width, height);
    // What the frame before showed where this one's screen differs from it;
    // what is under this one there.
    SavedRects before, base;
    Rect beforeRect = whole; // the part the frame before was
    // The last frame is whole, clearing the screen after it, where what is
    // shown next may show through: another input's frame, or this one's
    // first frame when the animation starts again and it has transparent
    // pixels. (A viewer shows the first frame over an empty screen, as the
    // last one left it or not.)
    bool lastWhole = !alone;
    for (uint64_t i = 0; i < file.count; ++i) {
        int32_t ended = 0;
        HGLOBAL frame = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
        if (frame == nullptr || CancelRequested()) {
            error = "cannot read frame " + std::to_string(i) + " of " + path;
            return false;
        }
        const Rect drawn = OnScreen(file.frames[i], width, height);
        // Where this frame's screen can differ from the one before it: the
        // rectangle that the frame before's disposal changes, this frame's,
        // and the part the frame before was, which may be cleared.
        std::vector<Rect> span;
        if (i > 0) {
            const Qv3GifFrameDescription &prior = file.frames[i - 1];
            const Rect disposed = prior.disposal == 2 || prior.disposal == 3
                                      ? OnScreen(prior, width, height)
                                      : Rect{};
            span = Cover({drawn, beforeRect, disposed});
            before.Take(composer.Canvas(), width, span);
            composer.Dispose();
        }
        composer.Draw(frame, file.frames[i]);
        GlobalFree(frame);
        const uint8_t *now = composer.Canvas();
        const ScreenView shown = {now, width, nullptr};
        if (i == 0) {
            // The screen starts transparent: it has a transparent pixel
            // where the frame does not cover it or has one.
            bool anyTransparent =
                drawn.left > 0 || drawn.top > 0 || drawn.right < width || drawn.bottom < height;
            for (uint32_t y = drawn.top; y < drawn.bottom && !anyTransparent; ++y)
                for (uint32_t x = drawn.left; x < drawn.right && !anyTransparent; ++x)
                    anyTransparent = now[(size_t(y) * width + x) * 4 + 3] == 0;
            lastWhole = lastWhole || anyTransparent;
        }
        Piece piece;
        piece.path = path;
        piece.delay = file.frames[i].delay;
        piece.disposal = 2;
        Rect part = whole;
        if (i == 0 && onEmpty && file.count > 1) {
            // Over an empty screen, the part that is not transparent.
            part = Changed(transparent, now, width, {drawn});
            if (part.Empty()) part = {0, 0, 1, 1};
        }
        ScreenView under = transparent;
        bool ok = true;
        if (i > 0) {
            // What the frame before leaves under this one: all of it (kept),
            // or all but its part (cleared), or nothing (it becomes the
            // whole screen, cleared).
            Piece &last = pieces.back();
            base = before;
            under = base.Over(now, width);
            last.disposal = 1;
            if ((i == 1 && !onEmpty) || !CanShowOver(under, now, width, span)) {
                last.disposal = 2;
                base.Clear(beforeRect);
                if (!CanShowOver(under, now, width, span)) {
                    under = transparent;
                    ok = CropPiece(before.Over(now, width), whole, nullptr, settings, last, error);
                }
            }
            if (i + 1 < file.count || !lastWhole) {
                part = under.rest == nullptr ? Changed(under, now, width, {whole})
                                             : Changed(under, now, width, span);
                if (part.Empty()) part = {0, 0, 1, 1}; // a frame shows no change with one pixel
            }
        }
        ok = ok && (i > 0 ? ChangedPiece(shown, part, under, settings, piece, error)
                          : CropPiece(shown, part, nullptr, settings, piece, error));
        if (!ok) {
            if (piece.dib != nullptr) GlobalFree(piece.dib);
            return false;
        }
        pieces.push_back(piece);
        beforeRect = part;
    }
    return true;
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
    SavedRects shown;           // the screen before the frame, where it is drawn
    bool reductionSaid = false; // once a run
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
    // The image changes the screen only where it lies.
    const Rect drawn = {0, 0, width, height};
    if (index > 0) frames.shown.Take(screen.Canvas(), screen.Width(), {drawn});
    screen.Draw(dib, place);
    if (index == 0) return true;
    const ScreenView now = {screen.Canvas(), screen.Width(), nullptr};
    const ScreenView was = frames.shown.Over(screen.Canvas(), screen.Width());
    const Rect part = Changed(was, screen.Canvas(), screen.Width(), {drawn});
    Piece made;
    if (part.Empty()) {
        if (!CropPiece(now, {0, 0, 1, 1}, nullptr, frames.settings, made, error)) return false;
    } else {
        if (!ChangedPiece(now, part, was, frames.settings, made, error)) return false;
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

int32_t FillFrame(Frames &frames, uint32_t index, Qv3GifFrameToWrite *frame) {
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
        // Said of the first image that needs it: the others are reduced alike.
        if (dib != nullptr && !how.said.empty() && !settings.quiet && !frames.reductionSaid) {
            EndBarLine();
            std::fprintf(stderr, "qv3gif: %s has %s\n", piece.path.c_str(), how.said.c_str());
            frames.reductionSaid = true;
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

// No exception leaves the source: the module is called through C, and a
// failed call removes what it began.
int32_t GiveFrame(void *context, uint32_t index, Qv3GifFrameToWrite *frame) {
    auto &frames = *static_cast<Frames *>(context);
    try {
        return FillFrame(frames, index, frame);
    } catch (const std::bad_alloc &) {
        frames.failure = "out of memory for frame " + std::to_string(index) + " (" +
                         frames.pieces[index].path + ")";
    } catch (const std::exception &failure) {
        frames.failure = failure.what();
    }
    return 0;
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
// than the limit and each input alone has not (one that has is refused as
// it is read). A GIF input's description goes to `described`.
std::string ScreenTooLarge(const MakeArguments &settings, const std::vector<char> &isGif,
                           std::vector<FileFrames> &described) {
    uint64_t width = 0, height = 0;
    bool eachFits = true;
    for (size_t i = 0; i < settings.inputs.size(); ++i) {
        uint64_t w = 0, h = 0;
        if (isGif[i]) {
            described[i] = DescribeFrames(settings.inputs[i]);
            w = described[i].CanvasWidth();
            h = described[i].CanvasHeight();
        } else if (!ImageFileSize(settings.inputs[i], w, h)) {
            continue; // its reader says why
        }
        eachFits = eachFits && (settings.maxPixels == 0 || w * h <= settings.maxPixels);
        width = std::max(width, w);
        height = std::max(height, h);
    }
    if (settings.maxPixels == 0 || !eachFits || width * height <= settings.maxPixels) return "";
    return "the frames need a screen of " + std::to_string(width) + " x " + std::to_string(height) +
           ", " + PixelLimitText(width * height, settings.maxPixels);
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
    std::vector<char> isGif;
    for (const std::string &input : parsed.inputs) isGif.push_back(IsGifFile(input) ? 1 : 0);
    std::vector<FileFrames> described(parsed.inputs.size());
    if (const std::string error = ScreenTooLarge(parsed, isGif, described); !error.empty()) {
        std::fprintf(stderr, "qv3gif: cannot make %s: %s; nothing was written\n",
                     parsed.out.c_str(), error.c_str());
        return kExitFailed;
    }
    Frames frames = {parsed, {}, nullptr, false, "", false, FrameComposer(0, 0), {}, false};
    const auto freeGifFrames = [&] {
        for (Piece &piece : frames.pieces)
            if (piece.dib != nullptr) GlobalFree(piece.dib);
    };
    InstallProgressBar(true); // the cancel only: the bar counts frames
    for (size_t i = 0; i < parsed.inputs.size(); ++i) {
        const std::string &input = parsed.inputs[i];
        if (!isGif[i]) {
            Piece image;
            image.path = input;
            image.disposal = parsed.disposal;
            frames.pieces.push_back(image);
            continue;
        }
        std::string error;
        bool made = false;
        try {
            made = GifPieces(input, described[i], parsed, parsed.inputs.size() == 1, frames.pieces,
                             error);
        } catch (const std::bad_alloc &) {
            error = "out of memory for the frames of " + input;
        }
        if (!made) {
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
