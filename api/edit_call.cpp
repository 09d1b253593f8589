// Edits of a whole GIF file in memory (qv3gif_edit.h): the source's
// blocks mapped by the read side, each frame of the new file copied where
// its blocks show what it showed and written anew by the encoder handle
// where they do not, the blocks that change made by the write side, and
// every other byte copied.
#include "qv3gif_edit.h"

#include "block_map.h"
#include "edit_blocks.h"
#include "frames.h"
#include "lossy_lzw.h"
#include "qv3gif_decode.h"
#include "qv3gif_encode.h"
#include "read.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Bytes = GrowingArray<uint8_t>;

// The blocks of one source frame: from `first` up to its image block;
// `control` the last graphic control among them, or -1.
struct Group {
    uint32_t first = 0, image = 0;
    int32_t control = -1;
};

// What the source's graphic control says of a frame.
struct Control {
    uint16_t delay = 0;
    uint8_t disposal = 0;
    int32_t transparent = -1;
    const uint8_t *original = nullptr; // its 8 bytes where it has that shape
};

// A source frame whose look an edit needs: as decoded, and the screen as
// shown after it.
struct SourceFrame {
    bool needed = false;
    frames::FrameView view = {};
    frames::Buffer<uint8_t> indices, palette, shown;
};

// A frame of the new file.
struct Planned {
    uint32_t source = 0;
    uint8_t disposal = 0;
    bool rewritten = false;
    frames::FrameView view = {}; // as it is drawn: the source's, or the new one
    frames::Buffer<uint8_t> indices;
    frames::Palette palette;
};

struct Failed {
    int32_t reason = Qv3GifFailureNone;
    uint64_t frame = 0;
};

int32_t NoStatus(void *) {
    return StatusOk;
}
void SetNoStatus(void *, int32_t) {}
int32_t NoProgress(void *, uint32_t, uint32_t, int32_t) {
    return 1;
}

Control ControlOf(const uint8_t *bytes, const GifBlockMap &map, const Group &group) {
    Control control;
    if (group.control < 0) return control;
    const uint8_t *at = bytes + map.blocks.data()[group.control].introducer;
    if (at[2] < 4) return control;
    control.disposal = uint8_t((at[3] >> 2) & 7);
    control.delay = uint16_t(at[4] | at[5] << 8);
    control.transparent = (at[3] & 1) ? at[6] : -1;
    if (at[2] == 4 && at[7] == 0) control.original = at;
    return control;
}

// The pieces the look of the new frames is worked out with: one canvas,
// and the screen before the frame being planned.
class LookPlanner {
  public:
    LookPlanner(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    bool Start() {
        const size_t bytes = size_t(width_) * height_ * 4;
        return before_.Allocate(bytes) && beforeLast_.Allocate(bytes) &&
               indices_.Allocate(size_t(width_) * height_ + 1);
    }

    // Plans frame `planned` after the frames planned before it (`last`
    // the one right before, null for the first).
    bool Plan(Planned *last, Planned &planned, const SourceFrame &source) {
        if (last != nullptr) {
            std::memcpy(beforeLast_.data(), before_.data(), before_.size());
            if (!After(*last, before_.data())) return false;
        }
        const uint8_t *expected = source.shown.data();
        if (Shows(source.view, expected)) return Keep(planned, source);
        if (last != nullptr && Hidden(expected)) {
            // Pixels to be shown transparent that the frame before leaves
            // opaque: that frame clears its rectangle, or else all of the
            // screen, written anew over all of it.
            if (last->disposal != 2) {
                last->disposal = 2;
                last->view.disposal = 2;
                if (!After(*last, before_.data())) return false;
                if (Shows(source.view, expected)) return Keep(planned, source);
            }
            if (Hidden(expected)) {
                if (!Rewrite(*last, beforeLast_.data(), lastExpected_, false)) return false;
                last->disposal = last->view.disposal = 2;
                if (!After(*last, before_.data())) return false;
                if (Shows(source.view, expected)) return Keep(planned, source);
            }
        }
        if (!Rewrite(planned, before_.data(), expected, true)) return false;
        planned.disposal = planned.view.disposal = 1;
        lastExpected_ = expected;
        return true;
    }

  private:
    bool Keep(Planned &planned, const SourceFrame &source) {
        planned.view = source.view;
        planned.disposal = source.view.disposal;
        planned.rewritten = false;
        lastExpected_ = source.shown.data();
        return true;
    }

    // The screen after `frame`, drawn over the screen before it, is
    // disposed of: what the next frame is drawn over.
    bool After(const Planned &frame, uint8_t *into) {
        const uint8_t none = 0;
        const frames::FrameView empty = {0, 0, 0, 0, &none, &none, 0, -1, 0};
        if (!canvas_.Show(beforeLast_.data(), width_, height_) || !canvas_.Draw(frame.view) ||
            !canvas_.Draw(empty))
            return false;
        std::memcpy(into, canvas_.Pixels(), before_.size());
        return true;
    }

    // Whether `view` drawn over the screen before it shows `expected`.
    bool Shows(const frames::FrameView &view, const uint8_t *expected) {
        if (!canvas_.Show(before_.data(), width_, height_) || !canvas_.Draw(view)) return false;
        return std::memcmp(canvas_.Pixels(), expected, before_.size()) == 0;
    }

    // Whether `expected` has transparent pixels where the screen before
    // it does not: no frame drawn over it can show them.
    bool Hidden(const uint8_t *expected) const {
        const uint8_t *before = before_.data();
        for (size_t i = 3; i < before_.size(); i += 4)
            if (expected[i] == 0 && before[i] != 0) return true;
        return false;
    }

    // `planned` made the frame that shows `expected` over `before`: the
    // part that changes, or the whole screen.
    bool Rewrite(Planned &planned, const uint8_t *before, const uint8_t *expected, bool part) {
        const size_t stride = size_t(width_) * 4;
        frames::Change change;
        if (!frames::Difference(before, stride, expected, stride, width_, height_, reduction_,
                                part ? unsigned(frames::kFindPart) : 0u, indices_.data(),
                                planned.palette, change))
            return false;
        if (change.width == 0 || change.height == 0) {
            // Nothing changes: one transparent pixel keeps the frame's time.
            change = {0, 0, 1, 1};
            indices_[0] = 0;
            planned.palette.colors = 1;
            planned.palette.transparent = 0;
            std::memset(planned.palette.rgb, 0, 3);
        }
        const size_t pixels = size_t(change.width) * change.height;
        if (!planned.indices.Allocate(pixels)) return false;
        std::memcpy(planned.indices.data(), indices_.data(), pixels);
        planned.view = {change.left,
                        change.top,
                        change.width,
                        change.height,
                        planned.indices.data(),
                        &planned.palette.rgb[0][0],
                        planned.palette.colors,
                        planned.palette.transparent,
                        planned.view.disposal};
        planned.rewritten = true;
        return true;
    }

    uint32_t width_, height_;
    frames::Canvas canvas_;
    frames::Buffer<uint8_t> before_, beforeLast_, indices_;
    const uint8_t *lastExpected_ = nullptr;
    frames::Reduction reduction_;
};

// Every needed source frame decoded and shown, in one run over the file.
Failed DecodeNeeded(const uint8_t *bytes, size_t length, uint64_t maxPixels, bool screens,
                    SourceFrame *sources, uint32_t count, uint32_t &width, uint32_t &height) {
    Qv3GifDecoder *decoder = nullptr;
    const Qv3GifDecodeOptions options = {sizeof options, 0, maxPixels, nullptr, nullptr};
    int32_t result = Qv3GifDecoderOpenMemory(bytes, length, &options, &decoder);
    if (result != Qv3GifFailureNone) return {result, 0};
    Failed failed;
    Qv3GifDecoderShownSize(decoder, &width, &height);
    const size_t screenBytes = size_t(width) * height * 4;
    for (uint32_t i = 0; i < count && failed.reason == Qv3GifFailureNone; ++i) {
        Qv3GifFrame frame = {};
        const uint8_t *rgba = nullptr;
        result = Qv3GifDecoderNextComposed(decoder, &frame, &rgba);
        if (result != Qv3GifFailureNone) {
            Qv3GifFailureDetail detail = {};
            Qv3GifDecoderFailure(decoder, &detail);
            failed = {result == Qv3GifEndOfFrames ? Qv3GifFailureNoSuchFrame : result,
                      result == Qv3GifEndOfFrames ? i : detail.frame};
            break;
        }
        SourceFrame &source = sources[i];
        if (!source.needed) continue;
        const size_t pixels = size_t(frame.width) * frame.height;
        if (!source.indices.Allocate(pixels + 1) || !source.palette.Allocate(768) ||
            (screens && !source.shown.Allocate(screenBytes + 4))) {
            failed.reason = Qv3GifFailureOutOfMemory;
            break;
        }
        if (pixels != 0) std::memcpy(source.indices.data(), frame.indices, pixels);
        if (frame.colors != 0)
            std::memcpy(source.palette.data(), frame.palette, size_t(frame.colors) * 3);
        if (screens && screenBytes != 0) std::memcpy(source.shown.data(), rgba, screenBytes);
        source.view = {frame.left,
                       frame.top,
                       frame.width,
                       frame.height,
                       source.indices.data(),
                       source.palette.data(),
                       frame.colors,
                       frame.transparent,
                       frame.disposal};
    }
    Qv3GifDecoderClose(decoder);
    return failed;
}

// The image block of a frame written anew: its rectangle, indices and
// palette encoded by an encoder handle, and taken from the file it made.
bool AppendEncodedImage(GifReadContext &gifRead, const Planned &planned, uint32_t width,
                        uint32_t height, Bytes &out, Failed &failed) {
    Qv3GifEncodeOptions options = {};
    options.size = sizeof options;
    options.loopCount = -1;
    options.flags = Qv3GifEncodeOneFrameAnimated;
    options.wholeFrames = 1;
    Qv3GifEncoder *encoder = nullptr;
    int32_t result = Qv3GifEncoderToMemory(width, height, &options, &encoder);
    const frames::FrameView &view = planned.view;
    const Qv3GifFrame frame = {uint16_t(view.left),
                               uint16_t(view.top),
                               uint16_t(view.width),
                               uint16_t(view.height),
                               view.indices,
                               view.palette,
                               view.colors,
                               view.transparent,
                               0,
                               planned.disposal,
                               0,
                               0};
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    if (result == Qv3GifFailureNone) result = Qv3GifEncoderAddFrame(encoder, &frame);
    if (result == Qv3GifFailureNone) result = Qv3GifEncoderFinish(encoder, &bytes, &length);
    bool appended = false;
    if (result == Qv3GifFailureNone) {
        GifBlockMap map;
        if (MapGifBlocks(gifRead, bytes, length, map) == GifWalkComplete) {
            for (size_t i = 0; i < map.blocks.size() && !appended; ++i) {
                const GifBlock &block = map.blocks.data()[i];
                if (block.kind != GifBlockKind::Image) continue;
                appended = true;
                if (!out.Append(bytes + block.introducer,
                                block.at + block.bytes - block.introducer))
                    result = Qv3GifFailureOutOfMemory;
            }
        }
        if (!appended && result == Qv3GifFailureNone) result = Qv3GifFailureOutOfMemory;
    }
    Qv3GifEncoderClose(encoder);
    if (result != Qv3GifFailureNone) failed.reason = result;
    return failed.reason == Qv3GifFailureNone;
}

// The edit, once its arguments are checked.
class Editor {
  public:
    Editor(const uint8_t *bytes, size_t length, const Qv3GifEdit &edit)
        : bytes_(bytes), length_(length), edit_(edit) {}
    ~Editor() {
        delete[] groups_;
        delete[] sources_;
        delete[] planned_;
        if (read_ != nullptr) DeleteReadContext(read_);
    }

    Failed Run(Bytes &out) {
        read_ = NewReadContext({nullptr, SetNoStatus, NoStatus, NoProgress, false});
        if (read_ == nullptr) return {Qv3GifFailureOutOfMemory, 0};
        const int32_t end = MapGifBlocks(*read_, bytes_, length_, map_);
        if (end != GifWalkComplete)
            return {end == GifWalkNotGif      ? Qv3GifFailureNotGif
                    : end == GifWalkCutShort  ? Qv3GifFailureCutShort
                    : end == GifWalkNoTrailer ? Qv3GifFailureNoTrailer
                                              : Qv3GifFailureOutOfMemory,
                    map_.images};
        if (Failed failed = Select(); failed.reason != Qv3GifFailureNone) return failed;
        if (Failed failed = PlanLooks(); failed.reason != Qv3GifFailureNone) return failed;
        return Write(out);
    }

    uint32_t Frames() const { return count_; }
    uint32_t Rewritten() const {
        uint32_t rewritten = 0;
        for (uint32_t k = 0; k < count_; ++k) rewritten += planned_[k].rewritten ? 1 : 0;
        return rewritten;
    }

  private:
    Failed Select() {
        const uint32_t images = map_.images;
        count_ = edit_.frames != nullptr ? edit_.frameCount : images;
        if (count_ == 0) return {Qv3GifFailureBadCall, 0};
        if ((edit_.changes & Qv3GifEditDelay) && edit_.delays != nullptr &&
            edit_.delayCount != count_)
            return {Qv3GifFailureBadCall, 0};
        groups_ = new (std::nothrow) Group[images];
        sources_ = new (std::nothrow) SourceFrame[images];
        planned_ = new (std::nothrow) Planned[count_];
        if (groups_ == nullptr || sources_ == nullptr || planned_ == nullptr)
            return {Qv3GifFailureOutOfMemory, 0};
        uint32_t image = 0, first = 0;
        for (uint32_t i = 0; i < map_.blocks.size(); ++i) {
            const GifBlockKind kind = map_.blocks.data()[i].kind;
            if (kind == GifBlockKind::Control) groups_[image].control = int32_t(i);
            if (kind != GifBlockKind::Image) continue;
            groups_[image].first = first;
            groups_[image].image = i;
            first = i + 1;
            ++image;
        }
        tailFirst_ = first;
        identity_ = true;
        for (uint32_t k = 0; k < count_; ++k) {
            const uint32_t source = edit_.frames != nullptr ? edit_.frames[k] : k;
            if (source >= images) return {Qv3GifFailureNoSuchFrame, images};
            planned_[k].source = source;
            planned_[k].disposal = ControlOf(bytes_, map_, groups_[source]).disposal;
            identity_ &= source == k;
        }
        identity_ &= count_ == images;
        return {};
    }

    // Which frames are copied and which written anew, for frames that no
    // longer follow the frames they followed.
    Failed PlanLooks() {
        if (identity_ && edit_.lossy == 0) return {};
        for (uint32_t k = 0; k < count_; ++k) sources_[planned_[k].source].needed = true;
        if (Failed failed = DecodeNeeded(bytes_, length_, edit_.maxPixels, !identity_, sources_,
                                         map_.images, width_, height_);
            failed.reason != Qv3GifFailureNone)
            return failed;
        if (identity_) {
            // Every frame where it was: its indices, for the lossy stream.
            for (uint32_t k = 0; k < count_; ++k) planned_[k].view = sources_[k].view;
            return {};
        }
        LookPlanner planner(width_, height_);
        if (!planner.Start()) return {Qv3GifFailureOutOfMemory, 0};
        for (uint32_t k = 0; k < count_; ++k) {
            if (!planner.Plan(k == 0 ? nullptr : &planned_[k - 1], planned_[k],
                              sources_[planned_[k].source]))
                return {Qv3GifFailureOutOfMemory, k};
        }
        return {};
    }

    bool Dropped(GifBlockKind kind) const {
        return (kind == GifBlockKind::Comment && edit_.dropComments != 0) ||
               (kind == GifBlockKind::Looping && (edit_.changes & Qv3GifEditLoop));
    }

    bool Copy(Bytes &out, uint32_t block) const {
        const GifBlock &b = map_.blocks.data()[block];
        return out.Append(bytes_ + b.at, b.bytes);
    }

    uint16_t DelayOf(uint32_t k, const Control &control) const {
        if (!(edit_.changes & Qv3GifEditDelay)) return control.delay;
        return edit_.delays != nullptr ? edit_.delays[k] : uint16_t(edit_.delay);
    }

    // Frame k's blocks: those that went with it in the source (but for the
    // first frame's, which stay at the head), its graphic control, its image.
    bool WriteFrame(Bytes &out, uint32_t k, Failed &failed) {
        const Planned &planned = planned_[k];
        const Group &group = groups_[planned.source];
        const Control control = ControlOf(bytes_, map_, group);
        const uint16_t delay = DelayOf(k, control);
        const int32_t transparent =
            planned.rewritten ? planned.view.transparent : control.transparent;
        const bool controlKept =
            !planned.rewritten && delay == control.delay && planned.disposal == control.disposal;
        for (uint32_t i = group.first; i < group.image; ++i) {
            const GifBlockKind kind = map_.blocks.data()[i].kind;
            if (int32_t(i) == group.control) {
                if (controlKept ? !Copy(out, i)
                                : !AppendGraphicControl(out, delay, planned.disposal, transparent,
                                                        control.original))
                    return false;
                written_ |= !controlKept;
            } else if ((planned.source != 0 || kind == GifBlockKind::Control) && !Dropped(kind) &&
                       !Copy(out, i)) {
                return false;
            }
        }
        if (group.control < 0 && !controlKept) {
            if (!AppendGraphicControl(out, delay, planned.disposal, transparent, nullptr))
                return false;
            written_ = true;
        }
        if (planned.rewritten)
            return AppendEncodedImage(*read_, planned, width_, height_, out, failed);
        if (edit_.lossy == 0) return Copy(out, group.image);
        return AppendLossyImage(out, group.image, planned.view);
    }

    // The source's image descriptor and local table, not interlaced, and
    // its indices encoded again taking near matches, a transparent one
    // where what the new file shows under a pixel is near it.
    bool AppendLossyImage(Bytes &out, uint32_t block, const frames::FrameView &view) {
        const GifBlock &b = map_.blocks.data()[block];
        const uint8_t *descriptor = bytes_ + b.introducer;
        const uint8_t packed = descriptor[9];
        const uint32_t table = (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0;
        const size_t start = out.size();
        const size_t pixels = size_t(view.width) * view.height;
        if (!under_.Reserve(pixels * 4 + 4) || !taken_.Reserve(pixels + 1) ||
            !out.Append(descriptor, 10 + table))
            return false;
        out.data()[start + 9] = uint8_t(packed & ~0x40);
        // The screen before the frame, its disposal done, under its rectangle.
        const uint8_t none = 0;
        const frames::FrameView empty = {0, 0, 0, 0, &none, &none, 0, -1, 0};
        if (!shownCanvas_.Draw(empty)) return false;
        const uint8_t *screen = shownCanvas_.Pixels();
        for (uint32_t y = 0; y < view.height; ++y)
            for (uint32_t x = 0; x < view.width; ++x) {
                uint8_t *to = under_.data() + (size_t(y) * view.width + x) * 4;
                const uint64_t sx = uint64_t(view.left) + x, sy = uint64_t(view.top) + y;
                if (sx < width_ && sy < height_)
                    std::memcpy(to, screen + (sy * width_ + sx) * 4, 4);
                else
                    std::memset(to, 0, 4);
            }
        const uint8_t codeSize = descriptor[10 + table];
        const NearColors nearby = {view.palette, view.colors, view.transparent, edit_.lossy,
                                   under_.data()};
        if (!AppendLossyImageData(out, view.indices, pixels,
                                  uint8_t(codeSize < 2   ? 2
                                          : codeSize > 8 ? 8
                                                         : codeSize),
                                  nearby, taken_.data())) {
            out.Shorten(start);
            return false;
        }
        // The source's own block where it is no larger: exact, and smaller.
        const size_t original = b.at + b.bytes - b.introducer;
        if (out.size() - start >= original) {
            out.Shorten(start);
            return out.Append(descriptor, original) && Drawn(view);
        }
        frames::FrameView drawn = view;
        drawn.indices = taken_.data();
        return Drawn(drawn);
    }

    // The new file's screen after a frame it shows (for the lossy frames
    // that follow).
    bool Drawn(const frames::FrameView &view) {
        if (edit_.lossy == 0) return true;
        return shownCanvas_.Draw(view);
    }

    Failed Write(Bytes &out) {
        Failed failed;
        const auto noMemory = [&] {
            if (failed.reason == Qv3GifFailureNone) failed.reason = Qv3GifFailureOutOfMemory;
            return failed;
        };
        if (!out.Append(bytes_, map_.headBytes)) return noMemory();
        if (edit_.lossy != 0 && !shownCanvas_.Grow(width_, height_)) return noMemory();
        if ((edit_.changes & Qv3GifEditLoop) && edit_.loopCount >= 0) {
            if (!AppendLoopingExtension(out, uint16_t(edit_.loopCount))) return noMemory();
            written_ = true;
        }
        // The blocks before the first frame but its graphic control stay
        // at the head, whichever frame comes first.
        const uint32_t headEnd = map_.images != 0 ? groups_[0].image : tailFirst_;
        for (uint32_t i = 0; i < headEnd; ++i) {
            const GifBlockKind kind = map_.blocks.data()[i].kind;
            if (kind != GifBlockKind::Control && !Dropped(kind) && !Copy(out, i)) return noMemory();
        }
        for (uint32_t k = 0; k < count_; ++k)
            if (!WriteFrame(out, k, failed)) return noMemory();
        for (uint32_t i = tailFirst_; i < map_.blocks.size(); ++i)
            if (!Dropped(map_.blocks.data()[i].kind) && !Copy(out, i)) return noMemory();
        for (uint32_t c = 0; c < edit_.commentCount; ++c) {
            const char *text = edit_.comments[c];
            if (!AppendComment(out, reinterpret_cast<const uint8_t *>(text), std::strlen(text)))
                return noMemory();
            written_ = true;
        }
        // The trailer and what follows it, with the stray bytes before it.
        const uint32_t rest = map_.blocks.size() != 0
                                  ? map_.blocks.data()[map_.blocks.size() - 1].at +
                                        map_.blocks.data()[map_.blocks.size() - 1].bytes
                                  : map_.headBytes;
        if (!out.Append(bytes_ + rest, length_ - rest)) return noMemory();
        // A block of GIF89a's in a GIF87a file makes it GIF89a.
        if (written_ && std::memcmp(out.data(), "GIF87a", 6) == 0) out.data()[4] = '9';
        return failed;
    }

    const uint8_t *bytes_;
    size_t length_;
    const Qv3GifEdit &edit_;
    GifReadContext *read_ = nullptr;
    GifBlockMap map_;
    Group *groups_ = nullptr;
    SourceFrame *sources_ = nullptr;
    Planned *planned_ = nullptr;
    uint32_t count_ = 0, tailFirst_ = 0;
    uint32_t width_ = 0, height_ = 0;
    bool identity_ = true, written_ = false;
    // The new file's screen as shown, and the buffers of a lossy frame.
    frames::Canvas shownCanvas_;
    frames::Buffer<uint8_t> under_, taken_;
};

bool BadEdit(const Qv3GifEdit &edit) {
    if ((edit.changes & Qv3GifEditDelay) && edit.delays == nullptr &&
        (edit.delay < 0 || edit.delay > 65535))
        return true;
    if ((edit.changes & Qv3GifEditLoop) && (edit.loopCount < -1 || edit.loopCount > 65535))
        return true;
    if (edit.commentCount != 0 && edit.comments == nullptr) return true;
    if (edit.lossy > 441) return true;
    for (uint32_t c = 0; c < edit.commentCount; ++c)
        if (edit.comments[c] == nullptr) return true;
    return false;
}

} // namespace

int32_t Qv3GifEditBytes(const uint8_t *bytes, size_t length, const Qv3GifEdit *edit,
                        Qv3GifEdited *edited, Qv3GifFailureDetail *detail) {
    Failed failed;
    Qv3GifEdit options = {};
    if (edit != nullptr) {
        const size_t size = edit->size < sizeof options ? edit->size : sizeof options;
        std::memcpy(&options, edit, size);
    }
    if (edited != nullptr) *edited = {};
    if (edited == nullptr || edit == nullptr || (bytes == nullptr && length != 0) ||
        BadEdit(options)) {
        failed.reason = Qv3GifFailureBadCall;
    } else {
        Bytes out;
        Editor editor(bytes != nullptr ? bytes : reinterpret_cast<const uint8_t *>(""), length,
                      options);
        failed = editor.Run(out);
        if (failed.reason == Qv3GifFailureNone) {
            auto *copy = static_cast<uint8_t *>(std::malloc(out.size() + 1));
            if (copy == nullptr) {
                failed.reason = Qv3GifFailureOutOfMemory;
            } else {
                std::memcpy(copy, out.data(), out.size());
                *edited = {copy, out.size(), editor.Frames(), editor.Rewritten()};
            }
        }
    }
    if (detail != nullptr) *detail = {failed.reason, failed.frame, 0, 0};
    return failed.reason;
}

void Qv3GifEditedFree(Qv3GifEdited *edited) {
    if (edited == nullptr) return;
    std::free(edited->bytes);
    *edited = {};
}
