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
    bool eachDelay = false; // --delays: one for each frame, no more
    int32_t loop = 0;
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

// The part `rect` of a screen, its rows one after another.
std::vector<uint8_t> PixelsOf(const ScreenView &screen, Rect rect) {
    std::vector<uint8_t> pixels(size_t(rect.Width()) * rect.Height() * 4);
    for (uint32_t y = rect.top; y < rect.bottom; ++y)
        screen.Row(y, rect.left, rect.right, &pixels[size_t(y - rect.top) * rect.Width() * 4]);
    return pixels;
}

// The frame that shows the screen `now` over `under` (null: over nothing
// but what it shows) in `region`, as Qv3GifDifferenceRgba makes it with
// `flags`, reduced as the settings say: a piece's palette DIB, placed at
// its corner, and the part of the screen it is in `part` (empty: nothing
// differs, and no piece).
bool PieceOf(const ScreenView *under, const ScreenView &now, Rect region, uint32_t flags,
             const MakeArguments &settings, Piece &piece, Rect &part, std::string &error) {
    part = {};
    if (region.Empty() && (flags & Qv3GifDifferenceFindPart)) return true;
    const std::vector<uint8_t> after = PixelsOf(now, region);
    const bool transparent =
        under == nullptr || (under->rest == nullptr && under->patches == nullptr);
    const std::vector<uint8_t> before =
        transparent ? std::vector<uint8_t>() : PixelsOf(*under, region);
    std::vector<uint8_t> indices(after.size() / 4);
    const Qv3GifReduction how = ReductionOf(settings.reduction);
    Qv3GifChange change;
    const size_t stride = size_t(region.Width()) * 4;
    if (Qv3GifDifferenceRgba(transparent ? nullptr : before.data(), stride, after.data(), stride,
                             region.Width(), region.Height(), &how, flags, indices.data(),
                             &change) != Qv3GifFailureNone) {
        error = "out of memory";
        return false;
    }
    if (change.width == 0) return true;
    part = {region.left + change.left, region.top + change.top,
            region.left + change.left + change.width, region.top + change.top + change.height};
    PaletteImage image;
    ImageTransparency transparency;
    TakePalette(image, change.width, change.height, indices.data(), change.palette, change.colors,
                change.transparent, transparency);
    HGLOBAL dib = DibFromPaletteImage(image, error);
    if (dib == nullptr) return false;
    if (piece.dib != nullptr) GlobalFree(piece.dib);
    piece.dib = dib;
    piece.transparency = transparency;
    piece.left = int32_t(part.left);
    piece.top = int32_t(part.top);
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
        // A frame that shows no change is one pixel.
        const Rect onePixel = {0, 0, 1, 1};
        bool ok = true;
        if (i == 0) {
            // Over an empty screen, the part that is not transparent.
            const bool find = onEmpty && file.count > 1;
            ok = PieceOf(nullptr, shown, find ? drawn : whole,
                         uint32_t{Qv3GifDifferenceOpaque} |
                             (find ? uint32_t{Qv3GifDifferenceFindPart} : 0u),
                         settings, piece, part, error);
            if (ok && part.Empty())
                ok = PieceOf(nullptr, shown, onePixel, Qv3GifDifferenceOpaque, settings, piece,
                             part, error);
        } else {
            // What the frame before leaves under this one: all of it (kept),
            // or all but its part (cleared), or nothing (it becomes the
            // whole screen, cleared).
            Piece &last = pieces.back();
            base = before;
            ScreenView under = base.Over(now, width);
            last.disposal = 1;
            if ((i == 1 && !onEmpty) || !CanShowOver(under, now, width, span)) {
                last.disposal = 2;
                base.Clear(beforeRect);
                if (!CanShowOver(under, now, width, span)) {
                    under = transparent;
                    Rect unused;
                    ok = PieceOf(nullptr, before.Over(now, width), whole, Qv3GifDifferenceOpaque,
                                 settings, last, unused, error);
                }
            }
            // The part that changed: where the screens can differ, the
            // rectangles looked at (or the whole screen, over nothing).
            Rect region;
            for (const Rect &r : span) region = Union(region, r);
            if (under.rest == nullptr) region = whole;
            if (ok && (i + 1 < file.count || !lastWhole)) {
                ok = PieceOf(&under, shown, region, Qv3GifDifferenceFindPart, settings, piece, part,
                             error);
                if (ok && part.Empty())
                    ok = PieceOf(&under, shown, onePixel, 0, settings, piece, part, error);
            } else if (ok) {
                ok = PieceOf(&under, shown, whole, 0, settings, piece, part, error);
            }
        }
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
    Piece made;
    Rect part;
    if (!PieceOf(&was, now, drawn, Qv3GifDifferenceFindPart, frames.settings, made, part, error))
        return false;
    if (part.Empty()) {
        if (!PieceOf(nullptr, now, {0, 0, 1, 1}, Qv3GifDifferenceOpaque, frames.settings, made,
                     part, error))
            return false;
    } else if (!made.transparency.present && transparent < 0 && part.left == 0 && part.top == 0 &&
               part.right == width && part.bottom == height) {
        // A part that is the whole image, none of it transparent, is the
        // image as it was read.
        GlobalFree(made.dib);
        return true;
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
            ReadImageFile(piece.path, settings.maxPixels, transparency, how, error);
        // Said of the first image that needs it: the others are reduced alike.
        if (dib != nullptr && !how.said.empty() && !settings.quiet && !frames.reductionSaid) {
            SayNotice(std::string(ShownName(piece.path)) + " has " + how.said);
            frames.reductionSaid = true;
        }
        if (dib == nullptr) {
            frames.failure = std::string("cannot read ") + ShownName(piece.path) + ": " + error;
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
    // One input may be "-": standard input, spooled to a file first.
    if (std::count(parsed.inputs.begin(), parsed.inputs.end(), "-") > 1)
        return UsageError("make: standard input (-) can be one input only");
    SpooledFile standardInput;
    for (std::string &input : parsed.inputs)
        if (!ReadFromStandardInputFor(input, standardInput, parsed.maxPixels)) return kExitFailed;
    // The module writes an animation beside its target and moves it over
    // it, widening the screen at the file's start as frames come: a pipe,
    // a device or a directory cannot take one. (It refuses them itself;
    // this says why.)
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
    if (const std::string error = ScreenTooLarge(parsed, isGif, described); !error.empty()) {
        return SayFailure("cannot make " + parsed.out, error, Left::NothingWritten);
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
            return SayFailure("cannot make " + parsed.out, error, Left::NothingWritten);
        }
    }
    if (parsed.eachDelay && parsed.delays.size() > frames.pieces.size()) {
        freeGifFrames();
        SetProgressHooks(nullptr);
        const size_t count = frames.pieces.size();
        return UsageError(("make: --delays gives " + std::to_string(parsed.delays.size()) +
                           " delays for " + std::to_string(count) + " frame" +
                           (count == 1 ? "" : "s"))
                              .c_str());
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
            SayNotice(std::to_string(frames.pieces.size()) + " frame" +
                      (frames.pieces.size() == 1 ? "" : "s") + " written to " + parsed.out);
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
    return SayFailure("cannot make " + parsed.out, why, Left::NothingWritten);
}
