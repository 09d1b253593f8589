// Qv3GifOptimize: the frames of a file as shown (the decoder handle),
// grouped where one shows the same as the one before, then written again
// frame by frame over what the new file shows so far: the pixel work is
// the frames layer's (smallest_frames.h), the blocks and image data the
// write layer's (smallest_gif.h), the input's own blocks listed by the
// read layer (block_list.h).
#include "block_list.h"
#include "frames.h"
#include "qv3com.h"
#include "qv3gif_decode.h"
#include "qv3gif_optimize.h"
#include "smallest_frames.h"
#include "smallest_gif.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

using frames::Buffer;
using frames::Rect;

// The most pixels of a frame or of the screen (see Open).
constexpr uint64_t kMostPixels = uint64_t{1} << 26;

// How a run ended: a file made, the input not taken whole, no memory.
enum class Outcome { Made, NotWhole, NoMemory };

struct DecoderCloser {
    void operator()(Qv3GifDecoder *decoder) const { Qv3GifDecoderClose(decoder); }
};
using DecoderPtr = std::unique_ptr<Qv3GifDecoder, DecoderCloser>;

// Frames as shown: one of them and how many of the file's it stands for.
struct ShownFrame {
    uint32_t first, count;
    uint32_t delay;
};

// The frames that follow one another, each over what the file shows
// after the one before.
class Optimizer {
  public:
    // `allowGlobal`: one global table where the colours fit; else a table
    // of each frame's own.
    Optimizer(const uint8_t *bytes, size_t length, bool allowGlobal)
        : bytes_(bytes), length_(length), allowGlobal_(allowGlobal) {}
    bool UsedGlobal() const { return global_; }
    // The new file into `out`.
    Outcome Run(GifBytes &out);

  private:
    Outcome Open(DecoderPtr &decoder);
    Outcome Survey();
    // The pending frame written, with its disposal and rectangle final.
    Outcome WritePending();
    // Bytes of the pending frame's own image data with the table it needs
    // (0: the global one serves), where that data, drawn as the input drew
    // it, shows the same and leaves the same screen; SIZE_MAX where not.
    size_t InputDataBytes(const Rect &rect, uint32_t &copyBits) const;
    void WriteExtensionsBefore(uint32_t image);

    const uint8_t *bytes_;
    size_t length_;
    bool allowGlobal_;
    GifBlockList list_;
    uint32_t width_ = 0, height_ = 0;
    GrowingArray<ShownFrame> shown_;
    bool global_ = false;
    int32_t background_ = -1; // the screen's background entry, where one has the input's colour
    frames::SmallPalette globalPalette_;
    frames::ColorSet colors_;
    frames::ColorIndex index_;
    SmallestLzw lzw_;
    GifBytes body_;
    size_t nextExtension_ = 0;
    bool extended_ = false;

    // The frame waiting for the next one to say its disposal: its screen
    // (after), what it is drawn over (before), its input frame.
    struct Pending {
        Buffer<uint8_t> before, after;
        Rect rect;
        uint32_t delay = 0;
        uint8_t disposal = 1;
        Qv3GifFrame input{};
        Buffer<uint8_t> inputIndices;
        uint8_t inputPalette[768] = {};
        uint32_t image = 0;
        bool any = false;
    } pending_;
    Buffer<uint8_t> indices_, alternative_, bestIndices_, bestAlternative_, shown2_;
    GifBytes data_, bestData_;
};

Outcome Optimizer::Open(DecoderPtr &decoder) {
    // A frame of more than 64 million pixels is taken for damage (a few
    // files declare frames of 65535 x 65535 over a screen of a few
    // hundred): the file is kept as it is, without decoding gigabytes.
    const Qv3GifDecodeOptions limited = {sizeof limited, 0, kMostPixels, nullptr, nullptr};
    Qv3GifDecoder *opened = nullptr;
    const int32_t failure = Qv3GifDecoderOpenMemory(bytes_, length_, &limited, &opened);
    decoder.reset(opened);
    return failure == Qv3GifFailureNone          ? Outcome::Made
           : failure == Qv3GifFailureOutOfMemory ? Outcome::NoMemory
                                                 : Outcome::NotWhole;
}

// The first pass: the frames that show something new, their delays, and
// whether every colour shown fits one table with a transparent entry.
Outcome Optimizer::Survey() {
    DecoderPtr decoder;
    if (const Outcome opened = Open(decoder); opened != Outcome::Made) return opened;
    if (Qv3GifDecoderShownSize(decoder.get(), &width_, &height_) != Qv3GifFailureNone)
        return Outcome::NotWhole;
    if (width_ == 0 || height_ == 0 || width_ > 65535 || height_ > 65535 ||
        uint64_t{width_} * height_ > kMostPixels)
        return Outcome::NotWhole;
    const size_t screenBytes = size_t(width_) * height_ * 4;
    Buffer<uint8_t> &last = shown2_;
    if (!last.Allocate(screenBytes)) return Outcome::NoMemory;
    uint32_t frames = 0;
    for (uint32_t frame = 0;; ++frame) {
        Qv3GifFrame raw;
        const uint8_t *rgba = nullptr;
        const int32_t result = Qv3GifDecoderNextComposed(decoder.get(), &raw, &rgba);
        if (result == Qv3GifEndOfFrames) break;
        if (result == Qv3GifFailureOutOfMemory) return Outcome::NoMemory;
        if (result != Qv3GifFailureNone || raw.damage != 0) return Outcome::NotWhole;
        if (frame >= list_.images.size()) return Outcome::NotWhole;
        frames = frame + 1;
        const bool same = frame > 0 && std::memcmp(last.data(), rgba, screenBytes) == 0;
        ShownFrame *previous = shown_.size() ? &shown_.data()[shown_.size() - 1] : nullptr;
        // Browsers wait at least a tenth of a second on shorter delays:
        // only frames both kept for as long as they say are merged.
        if (same && previous->delay >= 2 && raw.delay >= 2 &&
            previous->delay + raw.delay <= 65535) {
            previous->count++;
            previous->delay += raw.delay;
            continue;
        }
        if (!shown_.Push({frame, 1, raw.delay})) return Outcome::NoMemory;
        // Only what changed can bring colours not met before.
        if (!colors_.Overflow())
            colors_.AddOpaque(rgba, width_,
                              frame == 0
                                  ? Rect{0, 0, width_, height_}
                                  : frames::ChangedBounds(last.data(), rgba, width_, height_));
        std::memcpy(last.data(), rgba, screenBytes);
    }
    if (shown_.size() == 0 || frames != list_.images.size()) return Outcome::NotWhole;
    if (allowGlobal_ && !colors_.Overflow()) {
        Qv3GifScreen screen;
        if (Qv3GifDecoderScreen(decoder.get(), &screen) != Qv3GifFailureNone)
            return Outcome::NotWhole;
        global_ = frames::BuildPalette(colors_, colors_.Count() < 256, screen.globalPalette,
                                       screen.globalColors, -1, globalPalette_);
        // Viewers that show the background colour where the screen is
        // transparent (ImageMagick, gifsicle) find the input's: an entry
        // of that colour, else the transparent entry given it (its colour
        // is never drawn).
        if (global_ && screen.background < screen.globalColors) {
            const uint8_t *wanted = screen.globalPalette + size_t{3} * screen.background;
            for (uint32_t slot = 0; slot < globalPalette_.colors; ++slot)
                if (globalPalette_.real[slot] &&
                    std::memcmp(globalPalette_.rgb[slot], wanted, 3) == 0) {
                    background_ = static_cast<uint8_t>(slot);
                    break;
                }
            if (background_ < 0 && globalPalette_.transparent >= 0) {
                background_ = globalPalette_.transparent;
                std::memcpy(globalPalette_.rgb[background_], wanted, 3);
            }
        }
    }
    colors_.Clear();
    return Outcome::Made;
}

void Optimizer::WriteExtensionsBefore(uint32_t image) {
    while (nextExtension_ < list_.extensions.size() &&
           list_.extensions.data()[nextExtension_].imagesBefore <= image) {
        const ListedExtension &extension = list_.extensions.data()[nextExtension_++];
        if (extension.label == 0xF9) continue; // each frame gets its own control
        body_.Append(extension.bytes, extension.length);
        extended_ = true;
    }
}

// Whether `inner` lies inside `outer`.
bool Inside(const Rect &inner, const Rect &outer) {
    return inner.left >= outer.left && inner.top >= outer.top &&
           inner.left + inner.width <= outer.left + outer.width &&
           inner.top + inner.height <= outer.top + outer.height;
}

size_t Optimizer::InputDataBytes(const Rect &rect, uint32_t &copyBits) const {
    const Pending &p = pending_;
    const uint8_t *preferred = p.inputPalette;
    const uint32_t preferredColors = std::min<uint32_t>(p.input.colors, 256);
    const Rect inputRect{p.input.left, p.input.top, p.input.width, p.input.height};
    if ((p.disposal == 2 && !(inputRect == rect)) || inputRect.Empty() ||
        !frames::ShowsAfter(p.before.data(), p.after.data(), width_, height_, inputRect,
                            p.inputIndices.data(), preferred, preferredColors, p.input.transparent))
        return SIZE_MAX;
    const Rect changed = frames::ChangedBounds(p.before.data(), p.after.data(), width_, height_);
    if (!changed.Empty() && !Inside(changed, inputRect)) return SIZE_MAX;
    uint32_t highest = p.input.transparent >= 0 ? p.input.transparent : 0;
    const size_t pixels = size_t(inputRect.width) * inputRect.height;
    for (size_t i = 0; i < pixels; ++i) highest = std::max<uint32_t>(highest, p.inputIndices[i]);
    // The data decodes to these indices under a table of the size the
    // input gave it: codes past that table, or rows past the frame, come
    // out otherwise under a table of another size. So the copy keeps the
    // input table's size.
    copyBits = frames::SmallestTableBits(p.input.colors);
    if (p.input.colors != 1u << copyBits || highest >= p.input.colors) return SIZE_MAX;
    // The global table serves where it is of that size and agrees on every
    // entry used.
    const bool globalAgrees =
        global_ && copyBits == globalPalette_.bits && highest < preferredColors &&
        std::memcmp(globalPalette_.rgb, preferred, size_t{3} * (highest + 1)) == 0;
    if (globalAgrees) copyBits = 0;
    return list_.images.data()[p.image].dataLength + (copyBits ? size_t{3} << copyBits : 0) +
           (p.input.transparent >= 0 ? 8 : 0);
}

Outcome Optimizer::WritePending() {
    Pending &p = pending_;
    const Rect rect = p.rect;
    // The encoder's data: of the palettes and the ways to write what
    // shows the same, the one of the fewest bytes.
    size_t bestBytes = SIZE_MAX;
    frames::SmallPalette local, bestPalette;
    bool bestLocal = false, memory = true;
    // Each way is measured by the classic stream (a clear when the
    // dictionary fills); the best is then encoded every way the encoder
    // knows. Its indices (and for Either its second choices) are kept.
    const size_t pixels = size_t(rect.width) * rect.height;
    bool bestEither = false;
    auto keep = [&](const frames::SmallPalette &palette, bool isLocal, bool either) {
        const size_t bytes = data_.size() + (isLocal ? size_t{3} << palette.bits : 0) +
                             (palette.transparent >= 0 ? 8 : 0);
        if (bytes >= bestBytes) return;
        bestBytes = bytes;
        bestPalette = palette;
        bestLocal = isLocal;
        bestEither = either;
        if (!bestIndices_.Reserve(pixels) || (either && !bestAlternative_.Reserve(pixels))) {
            memory = false;
            return;
        }
        std::memcpy(bestIndices_.data(), indices_.data(), pixels);
        if (either) std::memcpy(bestAlternative_.data(), alternative_.data(), pixels);
    };
    auto indicesFor = [&](const frames::SmallPalette &palette, frames::Unchanged how,
                          Buffer<uint8_t> &into) {
        index_.Set(palette);
        if (frames::FrameIndices(p.before.data(), p.after.data(), width_, rect, index_,
                                 palette.transparent, how, into))
            return true;
        memory = false;
        return false;
    };
    auto consider = [&](const frames::SmallPalette &palette, bool isLocal, frames::Unchanged how) {
        if (!memory || !indicesFor(palette, how, indices_)) return;
        if (!lzw_.EncodeWith(indices_.data(), pixels, MinCodeSizeOfBits(palette.bits), true,
                             data_)) {
            memory = false;
            return;
        }
        keep(palette, isLocal, false);
    };
    const uint8_t *preferred = p.inputPalette;
    const uint32_t preferredColors = std::min<uint32_t>(p.input.colors, 256);
    // Each pixel that shows the same as before written as it is or as
    // transparent, whichever the encoder's string goes on with (either
    // one the first choice).
    auto considerEither = [&](const frames::SmallPalette &palette, bool isLocal) {
        if (!memory || !indicesFor(palette, frames::Unchanged::Opaque, indices_) ||
            !indicesFor(palette, frames::Unchanged::Transparent, alternative_))
            return;
        for (int turn = 0; turn < 2 && memory; ++turn) {
            if (turn == 1) indices_.Swap(alternative_);
            if (!lzw_.EncodeEither(indices_.data(), alternative_.data(), pixels,
                                   MinCodeSizeOfBits(palette.bits), data_, false)) {
                memory = false;
                return;
            }
            keep(palette, isLocal, true);
        }
    };
    // Pixels that must be transparent; pixels that show the same as
    // before (without any, every way of writing them is one).
    bool transparentNeeded = false, anyUnchanged = false;
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        const size_t at = (size_t(y) * width_ + rect.left) * 4;
        const uint8_t *a = p.after.data() + at, *b = p.before.data() + at;
        for (uint32_t x = 0; x < rect.width; ++x, a += 4, b += 4) {
            if (a[3] == 0)
                transparentNeeded = true;
            else if (std::memcmp(a, b, 4) == 0)
                anyUnchanged = true;
        }
    }
    // The colours of the pixels that change alone, for a frame that makes
    // every other pixel transparent.
    auto changedColors = [&] {
        colors_.Clear();
        for (uint32_t y = rect.top; y < rect.top + rect.height; ++y)
            for (uint32_t x = rect.left; x < rect.left + rect.width; ++x) {
                const size_t at = (size_t(y) * width_ + x) * 4;
                if (p.after[at + 3] != 0 && std::memcmp(&p.after[at], &p.before[at], 4) != 0)
                    colors_.Add(frames::PixelColor(&p.after[at]));
            }
    };
    // A full global table: the transparent entry one whose colour the
    // frame does not need.
    auto spareEntry = [&](frames::SmallPalette &palette) {
        for (uint32_t slot = 0; slot < globalPalette_.colors; ++slot)
            if (!colors_.Has(frames::PixelColor(globalPalette_.rgb[slot]))) {
                palette = globalPalette_;
                palette.transparent = static_cast<int32_t>(slot);
                palette.real[slot] = false;
                return true;
            }
        return false;
    };
    if (global_ && globalPalette_.transparent >= 0) {
        consider(globalPalette_, false, frames::Unchanged::Opaque);
        if (anyUnchanged) {
            consider(globalPalette_, false, frames::Unchanged::Transparent);
            consider(globalPalette_, false, frames::Unchanged::Runs);
            considerEither(globalPalette_, false);
        }
    } else if (global_) {
        if (!transparentNeeded) consider(globalPalette_, false, frames::Unchanged::Opaque);
        colors_.Clear();
        colors_.AddOpaque(p.after.data(), width_, rect);
        if (spareEntry(local)) {
            consider(local, false, frames::Unchanged::Opaque);
            if (anyUnchanged) {
                consider(local, false, frames::Unchanged::Runs);
                considerEither(local, false);
            }
        }
        changedColors();
        if (anyUnchanged && spareEntry(local))
            consider(local, false, frames::Unchanged::Transparent);
    } else {
        colors_.Clear();
        colors_.AddOpaque(p.after.data(), width_, rect);
        if (!transparentNeeded && frames::BuildPalette(colors_, false, preferred, preferredColors,
                                                       p.input.transparent, local))
            consider(local, true, frames::Unchanged::Opaque);
        if (frames::BuildPalette(colors_, true, preferred, preferredColors, p.input.transparent,
                                 local)) {
            // Opaque with the transparent entry only where it must be.
            if (transparentNeeded) consider(local, true, frames::Unchanged::Opaque);
            if (anyUnchanged) {
                consider(local, true, frames::Unchanged::Transparent);
                consider(local, true, frames::Unchanged::Runs);
                considerEither(local, true);
            }
        }
        changedColors();
        if (anyUnchanged && frames::BuildPalette(colors_, true, preferred, preferredColors,
                                                 p.input.transparent, local))
            consider(local, true, frames::Unchanged::Transparent);
    }
    if (!memory) return Outcome::NoMemory;
    if (bestBytes == SIZE_MAX) return Outcome::NotWhole;
    const bool encoded =
        bestEither ? lzw_.EncodeEither(bestIndices_.data(), bestAlternative_.data(), pixels,
                                       MinCodeSizeOfBits(bestPalette.bits), bestData_, true)
                   : lzw_.Encode(bestIndices_.data(), pixels, MinCodeSizeOfBits(bestPalette.bits),
                                 bestData_);
    if (!encoded) return Outcome::NoMemory;
    bestBytes = bestData_.size() + (bestLocal ? size_t{3} << bestPalette.bits : 0) +
                (bestPalette.transparent >= 0 ? 8 : 0);
    const ListedImage &image = list_.images.data()[p.image];
    uint32_t copyBits = 0;
    const bool copy = InputDataBytes(rect, copyBits) < bestBytes;
    WriteExtensionsBefore(p.image);
    const int32_t transparent = copy ? p.input.transparent : bestPalette.transparent;
    if (p.delay != 0 || p.disposal > 1 || transparent >= 0) {
        AppendGraphicControl(body_, static_cast<uint16_t>(p.delay), p.disposal, transparent);
        extended_ = true;
    }
    if (copy) {
        AppendImage(body_, p.input.left, p.input.top, p.input.width, p.input.height,
                    image.interlaced, preferred, std::min(preferredColors, 1u << copyBits),
                    copyBits, image.data, image.dataLength);
    } else {
        AppendImage(body_, static_cast<uint16_t>(rect.left), static_cast<uint16_t>(rect.top),
                    static_cast<uint16_t>(rect.width), static_cast<uint16_t>(rect.height), false,
                    &bestPalette.rgb[0][0], bestPalette.colors, bestLocal ? bestPalette.bits : 0,
                    bestData_.bytes.data(), bestData_.size());
    }
    return body_.failed ? Outcome::NoMemory : Outcome::Made;
}

Outcome Optimizer::Run(GifBytes &out) {
    if (!colors_.Ready() || !index_.Ready() || !lzw_.Ready()) return Outcome::NoMemory;
    const Listed listed = ListGifBlocks(bytes_, length_, list_);
    if (listed != Listed::Whole)
        return listed == Listed::NoMemory ? Outcome::NoMemory : Outcome::NotWhole;
    for (size_t i = 0; i < list_.extensions.size(); ++i)
        if (list_.extensions.data()[i].label == 0x01)
            return Outcome::NotWhole; // plain text: drawn by few viewers, not by the canvas
    if (const Outcome surveyed = Survey(); surveyed != Outcome::Made) return surveyed;
    DecoderPtr decoder;
    if (const Outcome opened = Open(decoder); opened != Outcome::Made) return opened;
    const size_t screenBytes = size_t(width_) * height_ * 4;
    Pending &p = pending_;
    // What the new file shows so far, and what the next frame is drawn over.
    Buffer<uint8_t> &before = shown2_;
    if (!before.Allocate(screenBytes) || !p.before.Allocate(screenBytes) ||
        !p.after.Allocate(screenBytes))
        return Outcome::NoMemory;
    size_t next = 0;
    for (uint32_t frame = 0; next < shown_.size(); ++frame) {
        Qv3GifFrame raw;
        const uint8_t *rgba = nullptr;
        const int32_t result = Qv3GifDecoderNextComposed(decoder.get(), &raw, &rgba);
        if (result == Qv3GifFailureOutOfMemory) return Outcome::NoMemory;
        if (result != Qv3GifFailureNone) return Outcome::NotWhole;
        if (shown_.data()[next].first != frame) continue;
        if (p.any) {
            // What the frame before leaves: cleared where this one shows
            // transparent what it covered.
            std::memcpy(before.data(), p.after.data(), screenBytes);
            const Rect undrawable = frames::UndrawableBounds(p.after.data(), rgba, width_, height_);
            if (!undrawable.Empty()) {
                p.disposal = 2;
                p.rect = frames::Union(p.rect, undrawable);
                frames::ClearRect(before.data(), width_, p.rect);
            }
            if (const Outcome written = WritePending(); written != Outcome::Made) return written;
        }
        p.before.Swap(before);
        std::memcpy(p.after.data(), rgba, screenBytes);
        p.rect = frames::ChangedBounds(p.before.data(), p.after.data(), width_, height_);
        if (p.rect.Empty()) p.rect = {0, 0, 1, 1};
        p.delay = shown_.data()[next].delay;
        p.disposal = 1;
        p.input = raw;
        const size_t inputPixels = size_t(raw.width) * raw.height;
        if (!p.inputIndices.Reserve(inputPixels)) return Outcome::NoMemory;
        if (inputPixels) std::memcpy(p.inputIndices.data(), raw.indices, inputPixels);
        std::memcpy(p.inputPalette, raw.palette, size_t{3} * std::min<uint32_t>(raw.colors, 256));
        p.image = frame;
        p.any = true;
        ++next;
    }
    if (const Outcome written = WritePending(); written != Outcome::Made) return written;
    WriteExtensionsBefore(static_cast<uint32_t>(list_.images.size()));
    out.Clear();
    AppendScreen(out, list_.gif89a || extended_, static_cast<uint16_t>(width_),
                 static_cast<uint16_t>(height_), static_cast<uint8_t>(std::max(background_, 0)),
                 list_.aspect, &globalPalette_.rgb[0][0], global_ ? globalPalette_.colors : 0,
                 global_ ? globalPalette_.bits : 0);
    out.Append(body_.bytes.data(), body_.size());
    out.Push(0x3B);
    return out.failed || body_.failed ? Outcome::NoMemory : Outcome::Made;
}

uint8_t *CopyOut(const uint8_t *bytes, size_t length) {
    auto *copy = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    if (copy && length) std::memcpy(copy, bytes, length);
    return copy;
}

// 0 read, 1 cannot open or read, 2 no memory.
// What stands for a regular file's version while it is read: its size and
// the times of its last write and change.
bool SameVersion(const struct stat &before, const struct stat &after) {
    return before.st_size == after.st_size && before.st_mtime == after.st_mtime &&
           before.st_ctime == after.st_ctime
#ifndef _WIN32
           && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec
#endif
        ;
}

// 0; 1 where it cannot be read; 2 out of memory; 3 where a regular file
// changed while it was read (its bytes are then no one version of it).
int ReadWhole(const char *path, GrowingArray<uint8_t> &bytes) {
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) return 1;
    struct stat before = {}, after = {};
    const bool regular = fstat(fileno(file), &before) == 0 && S_ISREG(before.st_mode);
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        if (!bytes.Append(chunk, got)) {
            std::fclose(file);
            return 2;
        }
    const bool read = !std::ferror(file);
    const bool changed =
        regular && (fstat(fileno(file), &after) != 0 || !SameVersion(before, after) ||
                    uint64_t(bytes.size()) != uint64_t(before.st_size));
    std::fclose(file);
    if (!read) return 1;
    return changed ? 3 : 0;
}

bool WriteAll(const char *path, const uint8_t *bytes, size_t length) {
    std::FILE *file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes, 1, length, file) == length;
    return std::fclose(file) == 0 && written;
}

// Written beside the target and moved over it once whole; a device or
// pipe straight through.
bool WriteReplacing(const char *path, const uint8_t *bytes, size_t length) {
    char target[QV3_PATH_BYTES], beside[QV3_PATH_BYTES];
    const int32_t kind = DataFileTarget(path, target, sizeof target);
    if (kind == TargetUnusable) return false;
    if (kind == TargetStream) return WriteAll(target, bytes, length);
    if (!DataFileCreateBeside(target, beside, sizeof beside)) return false;
    if (WriteAll(beside, bytes, length) && DataFileCommitReplace(beside, target)) return true;
    DataFileDelete(beside);
    return false;
}

} // namespace

extern "C" {

QV3GIF_API int32_t WINAPI Qv3GifOptimize(const uint8_t *bytes, size_t length, uint8_t **out,
                                         size_t *outLength, uint32_t *kept) {
    if (out) *out = nullptr;
    if (outLength) *outLength = 0;
    if (bytes == nullptr || out == nullptr || outLength == nullptr) return Qv3GifFailureBadCall;
    if (length < 13 || std::memcmp(bytes, "GIF", 3) != 0) return Qv3GifFailureNotGif;
    GifBytes made, other;
    uint32_t why = Qv3GifOptimizeNotWhole;
    // With a global table where the colours fit, else (or where that
    // fails) with tables of the frames' own. Both, the smaller kept, gave
    // 200 bytes fewer of 8.7 MB on the benchmark's files in a third more
    // time.
    bool tryLocal = true;
    for (int turn = 0; turn < 2 && (turn == 0 || tryLocal); ++turn) {
        auto optimizer =
            std::unique_ptr<Optimizer>(new (std::nothrow) Optimizer(bytes, length, turn == 0));
        if (!optimizer) return Qv3GifFailureOutOfMemory;
        GifBytes &into = turn == 0 ? made : other;
        const Outcome outcome = optimizer->Run(into);
        if (outcome == Outcome::NoMemory) return Qv3GifFailureOutOfMemory;
        if (turn == 0) tryLocal = outcome != Outcome::Made;
        if (outcome != Outcome::Made) continue;
        if (turn == 1 && why != Qv3GifOptimizeNotWhole && other.size() >= made.size()) continue;
        if (turn == 1) {
            made.Clear();
            made.Append(other.bytes.data(), other.size());
            if (made.failed) return Qv3GifFailureOutOfMemory;
        }
        why = made.size() < length ? Qv3GifOptimizeMade : Qv3GifOptimizeNoSmaller;
    }
    const bool fresh = why == Qv3GifOptimizeMade;
    const size_t resultLength = fresh ? made.size() : length;
    *out = CopyOut(fresh ? made.bytes.data() : bytes, resultLength);
    if (*out == nullptr) return Qv3GifFailureOutOfMemory;
    *outLength = resultLength;
    if (kept) *kept = why;
    return Qv3GifFailureNone;
}

QV3GIF_API void WINAPI Qv3GifOptimizeFree(uint8_t *bytes) {
    std::free(bytes);
}

QV3GIF_API int32_t WINAPI Qv3GifOptimizeFile(const char *in, const char *out, uint32_t *kept) {
    if (in == nullptr || out == nullptr) return Qv3GifFailureBadCall;
    GrowingArray<uint8_t> input;
    const int read = ReadWhole(in, input);
    if (read != 0)
        return read == 1   ? Qv3GifFailureCannotOpen
               : read == 3 ? Qv3GifFailureChanged
                           : Qv3GifFailureOutOfMemory;
    static const uint8_t kNone = 0;
    uint8_t *made = nullptr;
    size_t length = 0;
    const int32_t failure =
        Qv3GifOptimize(input.size() ? input.data() : &kNone, input.size(), &made, &length, kept);
    if (failure != Qv3GifFailureNone) return failure;
    const bool written = WriteReplacing(out, made, length);
    Qv3GifOptimizeFree(made);
    return written ? Qv3GifFailureNone : Qv3GifFailureCannotWrite;
}

} // extern "C"
