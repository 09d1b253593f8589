// The decoder handle (qv3gif_decode.h): a read context of its own over the
// file's bytes, its description walked once at the open, then the frame
// run, each frame's DIB unpacked to indices top row first, and drawn on a
// canvas of the handle's own for frames as shown.
#include "frames.h"
#include "growing_array.h"
#include "qv3gif_decode.h"
#include "read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <cstdio>
#endif

// Turns a GIF held whole in memory into one frame per call, as palette indices or as the finished
// picture with 4 bytes a pixel. Open reads the file or borrows the caller's bytes, Describe walks
// them once for the screen, comments, extensions and frame count, and the frame run is then opened
// over the same bytes. Next steps that run and unpacks the DIB, and Composed draws what Next gives
// on the canvas. Pointers to indices, colors and canvas lead into the handle's own buffers, which
// the next frame overwrites and the close frees. Composed calls are refused once a raw frame has
// gone out.
struct Qv3GifDecoder {
    GifReadContext *read = nullptr;
    Qv3GifDecodeOptions options = {};
    int32_t status = StatusOk; // the read side's status, the handle's own
    // Null for a handle opened over memory: `bytes` then points at the caller's data, which the
    // handle never frees.
    uint8_t *owned = nullptr;  // the file's bytes, read by the open
    const uint8_t *bytes = nullptr;
    size_t length = 0;

    Qv3GifScreen screen = {};
    // All comments end to end with nothing between them, cut apart by `commentEnds`.
    GrowingArray<uint8_t> commentBytes;
    GrowingArray<uint32_t> commentEnds; // where each comment ends in commentBytes
    // Every extension but graphic controls: where it is in the file's bytes,
    // and the frames before it.
    struct Extension {
        size_t at;
        uint32_t length, frame;
    };
    GrowingArray<Extension> extensions;
    // Counted up during the description walk, so an extension met before the first frame is stored
    // with 0. Afterwards it is the file's frame count.
    uint32_t framesDescribed = 0;

    uint8_t *indices = nullptr; // the handle's frame buffer
    // Grows to the largest frame met and never shrinks, so frames of like size share one
    // allocation.
    size_t indicesCapacity = 0;
    uint8_t palette[256 * 3] = {};
    // The DIB colors that palette was made from: a frame with the same
    // colors (every frame of the global table) needs no conversion.
    uint8_t paletteQuads[256 * 4] = {};
    // 0 until the first frame is unpacked, which makes that frame convert its colors whatever the
    // stored quads hold.
    uint32_t paletteColors = 0;

    // The screen frames as shown are drawn on: the logical screen, or where
    // it is 0 wide or high, as far as the frames reach.
    uint32_t shownWidth = 0, shownHeight = 0;
    frames::Canvas canvas;
    // Set only after the canvas has its memory, so a call that failed to make it can be tried
    // again.
    bool canvasMade = false;
    bool rawGiven = false; // a frame went out raw: the canvas would lack it

    int32_t ended = 0; // once the run is over: Qv3GifEndOfFrames or the failure
    // Has two uses: a list that could not grow during the description walk, and, in Next, a frame
    // passed over for its pixel count.
    bool tooLarge = false;
    // A frame decoded and not yet handed over (the caller's buffer was too
    // small), with what its call learnt of it.
    HGLOBAL pending = nullptr;
    RunFrame pendingFrame = {};
    uint32_t pendingDamage = 0;

    // The frame run is closed before its context is deleted, and the file's bytes are freed only
    // after both, since the run was opened over them.
    ~Qv3GifDecoder() {
        if (pending != nullptr) GlobalFree(pending);
        if (read != nullptr) {
            CloseFrameSequence(*read);
            DeleteReadContext(read);
        }
        std::free(owned);
        std::free(indices);
    }
};

namespace {

void HandleSetStatus(void *host, int32_t status) {
    static_cast<Qv3GifDecoder *>(host)->status = status;
}
int32_t HandleStatus(void *host) {
    return static_cast<Qv3GifDecoder *>(host)->status;
}
// A host without a callback gets 1, the answer that lets the work go on.
int32_t HandleProgress(void *host, uint32_t step, uint32_t total, int32_t) {
    const Qv3GifDecodeOptions &options = static_cast<Qv3GifDecoder *>(host)->options;
    return options.progress == nullptr ? 1 : options.progress(options.context, step, total);
}

// The reason is noted in the read context and read back from it, so that the code a call returns
// is the one Qv3GifDecoderFailure reports afterwards.
int32_t Fail(Qv3GifDecoder &decoder, FailureReason reason) {
    NoteFailure(*decoder.read, reason);
    return LastFailure(*decoder.read).reason;
}

// The whole file into memory of the handle's own.
int32_t ReadWholeFile(Qv3GifDecoder &decoder, const char *path) {
#ifndef _WIN32
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return Fail(decoder, FailureCannotOpen);
    struct stat info = {};
    int32_t result = FailureNone;
    // Only a regular file has a length in `st_size` that the single allocation below can rely on.
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        result = Fail(decoder, FailureCannotOpen);
    } else if (static_cast<uint64_t>(info.st_size) >= UINT32_MAX - 16) {
        result = Fail(decoder, FailureTooLarge);
    } else {
        const size_t size = static_cast<size_t>(info.st_size);
        // malloc(0) may return null, which would pass for a lack of memory, so an empty file still
        // asks for one byte.
        decoder.owned = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
        size_t done = 0;
        // A read may give less than was asked, so the loop goes on from `done` until the length
        // taken from fstat is reached.
        while (decoder.owned != nullptr && done < size) {
            const ssize_t got =
                ::pread(file, decoder.owned + done, size - done, static_cast<off_t>(done));
            // A signal broke the read off before any byte came: nothing is lost and the same range
            // is asked for again.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break; // an error, or a file cut short meanwhile
            done += static_cast<size_t>(got);
        }
        if (decoder.owned == nullptr)
            result = Fail(decoder, FailureOutOfMemory);
        else if (done != size)
            result = Fail(decoder, FailureCannotOpen);
        // Set after a failure too. This does no harm, as Open then deletes the whole handle.
        decoder.bytes = decoder.owned;
        decoder.length = done;
    }
    ::close(file);
    return result;
#else
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) return Fail(decoder, FailureCannotOpen);
    int32_t result = FailureNone;
    size_t size = 0;
    for (;;) {
        // Each round makes room for one more 65536 bytes behind those read. When realloc fails the
        // old block is still in `owned`, and the destructor frees it.
        uint8_t *grown = static_cast<uint8_t *>(std::realloc(decoder.owned, size + 65536));
        if (grown == nullptr) {
            result = Fail(decoder, FailureOutOfMemory);
            break;
        }
        decoder.owned = grown;
        const size_t got = std::fread(decoder.owned + size, 1, 65536, file);
        size += got;
        // A short read means the end or an error. A file of 70000 bytes gives 65536, then 4464,
        // and stops there; one of exactly 65536 takes a second round that reads 0.
        if (got < 65536) {
            if (std::ferror(file)) result = Fail(decoder, FailureCannotOpen);
            break;
        }
    }
    std::fclose(file);
    decoder.bytes = decoder.owned;
    decoder.length = size;
    return result;
#endif
}

// The description walk: screen, loop count and comments.
int32_t Describe(Qv3GifDecoder &decoder) {
    // Stands for no loop count in the file. The walk reports counts as 16-bit values, 0 to 65535,
    // so none can be mistaken for it.
    decoder.screen.loopCount = -1;
    GifFileDescriber describer = {};
    // The callbacks below capture nothing and reach the handle through this pointer alone.
    describer.context = &decoder;
    describer.screen = [](void *context, const char *version, uint16_t width, uint16_t height,
                          uint32_t globalColors, uint8_t background) {
        auto &handle = *static_cast<Qv3GifDecoder *>(context);
        handle.screen.width = width;
        handle.screen.height = height;
        handle.screen.gif89a = std::strcmp(version, "GIF89a") == 0 ? 1 : 0;
        handle.screen.background = background;
        // The table follows the screen descriptor, when all of it is there.
        if (globalColors != 0 && handle.length >= 13 + 3 * size_t{globalColors}) {
            // Left at 0 with a null palette when the file ends inside the table. 256 colors, for
            // example, need 13 + 768 = 781 bytes.
            handle.screen.globalColors = globalColors;
            // Points into the file's bytes and not at a copy, so it holds as long as they do.
            handle.screen.globalPalette = handle.bytes + 13;
        }
    };
    describer.loop = [](void *context, uint16_t count) {
        static_cast<Qv3GifDecoder *>(context)->screen.loopCount = count;
    };
    describer.comment = [](void *context, const uint8_t *bytes, uint32_t length) {
        auto &handle = *static_cast<Qv3GifDecoder *>(context);
        // The end is pushed after the bytes are in, so it counts this comment as well. Two
        // comments of 5 and 7 bytes leave the ends 5 and 12.
        if (!handle.commentBytes.Append(bytes, length) ||
            !handle.commentEnds.Push(static_cast<uint32_t>(handle.commentBytes.size())))
            handle.tooLarge = true; // no memory: the open fails
    };
    describer.block = [](void *context, const uint8_t *block, uint32_t length) {
        auto &handle = *static_cast<Qv3GifDecoder *>(context);
        // Kept as an offset, which needs `block` to point into the handle's own bytes.
        // Qv3GifDecoderExtension adds the offset to them again.
        const Qv3GifDecoder::Extension met = {static_cast<size_t>(block - handle.bytes), length,
                                              handle.framesDescribed};
        if (!handle.extensions.Push(met)) handle.tooLarge = true; // no memory: the open fails
    };
    describer.frame = [](void *context, const GifFrameDescription &frame) {
        auto &handle = *static_cast<Qv3GifDecoder *>(context);
        ++handle.framesDescribed;
        // Only a screen that gives no width takes it from its frames: one at left 10 and 50 wide
        // makes it at least 60. Height is judged apart from width.
        if (handle.screen.width == 0)
            handle.shownWidth = std::max(handle.shownWidth, uint32_t{frame.left} + frame.width);
        if (handle.screen.height == 0)
            handle.shownHeight = std::max(handle.shownHeight, uint32_t{frame.top} + frame.height);
    };
    uint64_t frames = 0;
    // The callbacks run inside this call, so the screen, lists and counts are filled when it
    // returns. `frames` is required by the call but not used here, since the handle keeps its own
    // count.
    const int32_t end =
        DescribeGifBytes(*decoder.read, decoder.bytes, decoder.length, describer, frames);
    if (end == GifWalkNotGif) return Fail(decoder, FailureNotGif);
    // Here `tooLarge` says that a comment or extension found no memory, hence this reason and not
    // the one for size.
    if (end == GifWalkUnreadable || decoder.tooLarge) return Fail(decoder, FailureOutOfMemory);
    // A size the file does give wins over the reach of its frames, even where a frame sticks out
    // past it.
    if (decoder.screen.width != 0) decoder.shownWidth = decoder.screen.width;
    if (decoder.screen.height != 0) decoder.shownHeight = decoder.screen.height;
    // A file cut short or without a trailer still gives the frames before.
    return FailureNone;
}

// Serves both ways of opening: a path that is not null chooses the file, otherwise `bytes` is used
// where it lies. *result stays null unless every step succeeds, and on failure the half-made
// handle is deleted here, so the caller has nothing to close.
int32_t Open(const uint8_t *bytes, size_t length, const char *path,
             const Qv3GifDecodeOptions *options, Qv3GifDecoder **result) {
    if (result == nullptr) return FailureBadCall;
    *result = nullptr;
    // Null bytes of length 0 pass here and are left for the walk to judge. Options must at least
    // hold their own size field, as it decides how much of them is copied.
    if ((path == nullptr && bytes == nullptr && length != 0) ||
        (options != nullptr && options->size < sizeof(uint32_t)))
        return FailureBadCall;
    auto *decoder = new (std::nothrow) Qv3GifDecoder;
    if (decoder == nullptr) return FailureOutOfMemory;
    if (options != nullptr) {
        // A caller with a shorter struct has only its own bytes read, and the fields past them
        // keep their zeros. What a longer one holds past the known fields is ignored.
        const size_t size = options->size < sizeof *options ? options->size : sizeof *options;
        std::memcpy(&decoder->options, options, size);
    }
    // Made before the file is read, because Fail notes every later reason in this context.
    decoder->read = NewReadContext({decoder, HandleSetStatus, HandleStatus, HandleProgress, false});
    if (decoder->read == nullptr) {
        delete decoder;
        return FailureOutOfMemory;
    }
    decoder->bytes = bytes;
    decoder->length = length;
    int32_t failure = path != nullptr ? ReadWholeFile(*decoder, path) : FailureNone;
    if (failure == FailureNone) failure = Describe(*decoder);
    if (failure == FailureNone &&
        !OpenFrameSequenceBytes(*decoder->read, decoder->bytes, decoder->length)) {
        failure = LastFailure(*decoder->read).reason;
        // A run that would not open but left no reason must not return FailureNone, which the
        // caller would take for success with a null handle.
        if (failure == FailureNone) failure = FailureNotGif;
    }
    if (failure != FailureNone) {
        delete decoder;
        return failure;
    }
    // Whatever the opening steps noted on the way to success is dropped, so that the handle starts
    // with no failure.
    ForgetFailure(*decoder->read);
    *result = decoder;
    return FailureNone;
}

// What is made of a frame, from its shape: frames beyond the limit are
// passed over (and fail), the rest decoded or salvaged.
RunFrameMade MadeOf(Qv3GifDecoder &decoder, const SequenceFrame &frame) {
    // Widened before the multiplication, so that a large frame cannot wrap round to a small count
    // and slip under the limit.
    const uint64_t pixels = uint64_t{frame.width} * frame.height;
    if (decoder.options.maxPixels != 0 && pixels > decoder.options.maxPixels) {
        // Tells Next why it gets no DIB for this frame.
        decoder.tooLarge = true;
        return RunFrameMade::PassedOver;
    }
    return decoder.options.salvage ? RunFrameMade::Salvaged : RunFrameMade::Decoded;
}

// The DIB's rows (bottom up, packed to 1, 4 or 8 bits) as indices, top
// row first, and its colors as RGB triples.
void Unpack(Qv3GifDecoder &decoder, const uint8_t *dib, uint8_t *indices, uint32_t &colors) {
    BITMAPINFOHEADER header;
    // Copied out so that the header's fields are read from an aligned struct, wherever the DIB
    // lies.
    std::memcpy(&header, dib, sizeof header);
    const uint32_t bitCount = header.biBitCount;
    // A count of 0 in a DIB header means the full table for its depth: 2, 16 or 256 colors.
    colors = header.biClrUsed != 0 ? header.biClrUsed : 1u << bitCount;
    const uint8_t *quads = dib + sizeof header;
    // The count is compared first, so that only as many quads are looked at as this frame has.
    if (colors != decoder.paletteColors ||
        std::memcmp(quads, decoder.paletteQuads, 4 * size_t{colors}) != 0) {
        uint8_t *palette = decoder.palette;
        for (uint32_t i = 0; i < colors; ++i) {
            // DIB quads are stored blue, green, red and a spare byte, so the first and third
            // change places and the fourth is dropped.
            palette[3 * i] = quads[4 * i + 2];
            palette[3 * i + 1] = quads[4 * i + 1];
            palette[3 * i + 2] = quads[4 * i];
        }
        std::memcpy(decoder.paletteQuads, quads, 4 * size_t{colors});
        decoder.paletteColors = colors;
    }
    const uint8_t *bits = quads + 4 * size_t{colors};
    const uint32_t width = static_cast<uint32_t>(header.biWidth);
    const uint32_t height = static_cast<uint32_t>(header.biHeight);
    // DIB rows are padded to whole 4-byte units. A row 10 pixels wide at 4 bits has 40 bits: (40 +
    // 31) / 32 = 2 units, so 8 bytes.
    const size_t stride = (size_t{width} * bitCount + 31) / 32 * 4;
    for (uint32_t y = 0; y < height && width != 0; ++y) {
        // The last stored row is the top one: at height 3, y = 0 reads row 2 and y = 2 reads row
        // 0.
        const uint8_t *row = bits + size_t{height - 1 - y} * stride;
        uint8_t *out = indices + size_t{y} * width;
        if (bitCount == 8) {
            std::memcpy(out, row, width);
        } else if (bitCount == 4) {
            // The high half of a byte is the left pixel: 0x3A gives index 3, then 10.
            for (uint32_t x = 0; x < width; ++x)
                out[x] = (x & 1) ? row[x / 2] & 0x0F : row[x / 2] >> 4;
        } else {
            // The highest bit is the leftmost pixel: 0xA0 starts a row with 1, 0, 1, 0.
            for (uint32_t x = 0; x < width; ++x) out[x] = (row[x / 8] >> (7 - (x & 7))) & 1;
        }
    }
}

// Works in two halves: a frame is decoded into `pending`, then unpacked and handed over. A call
// that fails in the second half leaves the frame pending, and the next call gives that same frame
// without stepping the run. With `indices` null the handle's own buffer is filled and `capacity`
// is not looked at.
int32_t Next(Qv3GifDecoder *decoder, Qv3GifFrame *frame, uint8_t *indices, size_t capacity) {
    if (decoder == nullptr) return FailureBadCall;
    GifReadContext &read = *decoder->read;
    ForgetFailure(read);
    if (frame == nullptr) return Fail(*decoder, FailureBadCall);
    if (decoder->ended == Qv3GifEndOfFrames) return Qv3GifEndOfFrames;
    // An earlier failure ends the run for good. It is noted again because the forgetting above has
    // just wiped it.
    if (decoder->ended != 0) return Fail(*decoder, static_cast<FailureReason>(decoder->ended));
    if (decoder->pending == nullptr) {
        int32_t end = 0;
        // The status and the size mark of an earlier call must not colour this one.
        decoder->status = StatusOk;
        decoder->tooLarge = false;
        SequenceFrame shape;
        HGLOBAL dib = nullptr;
        // When there is no further shape, `dib` stays null and `end` tells the regular end from a
        // failure.
        if (StepFrameSequence(read, shape, end))
            dib = TakeSequenceFrame(read, 0, MadeOf(*decoder, shape), end);
        if (end == 1) {
            decoder->ended = Qv3GifEndOfFrames;
            return Qv3GifEndOfFrames;
        }
        if (dib == nullptr) {
            // A frame passed over for its size yields no DIB, and this gives the failure its
            // proper reason before it is read back.
            if (decoder->tooLarge) NoteFailure(read, FailureTooLarge);
            int32_t reason = LastFailure(read).reason;
            // Without a noted reason the frame counts as damaged, so that `ended` is never set to
            // 0, which would let the run go on.
            if (reason == FailureNone) reason = Fail(*decoder, FailureDamaged);
            decoder->ended = reason;
            return reason;
        }
        decoder->pending = dib;
        // Copied at once, so that the frame and its damage stay together with the DIB however many
        // calls it takes to hand them over.
        decoder->pendingFrame = LastRunFrame(read);
        decoder->pendingDamage = LastDecodeDamage(read);
    }
    const RunFrame &given = decoder->pendingFrame;
    const size_t pixels = size_t{given.width} * given.height;
    // Asked before anything is unpacked, and `ended` stays 0: a frame of 100 by 50 offered 4000
    // bytes is refused and can be fetched again with 5000.
    if (indices != nullptr && capacity < pixels) return Fail(*decoder, FailureBadCall);
    if (indices == nullptr) {
        if (pixels > decoder->indicesCapacity) {
            // Freed before the new block is taken, as the old indices are not needed. The capacity
            // goes to 0 first, so a failed malloc leaves a null buffer with no claimed size.
            std::free(decoder->indices);
            decoder->indicesCapacity = 0;
            decoder->indices = static_cast<uint8_t *>(std::malloc(pixels));
            if (decoder->indices == nullptr) return Fail(*decoder, FailureOutOfMemory);
            decoder->indicesCapacity = pixels;
        }
        indices = decoder->indices;
    }
    uint32_t colors = 0;
    Unpack(*decoder, static_cast<const uint8_t *>(GlobalLock(decoder->pending)), indices, colors);
    GlobalUnlock(decoder->pending);
    // The indices and colors are out of the DIB by now. Clearing `pending` is what makes the next
    // call step the run.
    GlobalFree(decoder->pending);
    decoder->pending = nullptr;
    *frame = {given.left,
              given.top,
              given.width,
              given.height,
              indices,
              decoder->palette,
              colors,
              given.transparent,
              given.delay,
              given.disposal,
              static_cast<uint8_t>(given.interlaced ? 1 : 0),
              decoder->pendingDamage};
    return FailureNone;
}

// The canvas frames as shown are drawn on, made once: a screen beyond the
// pixel limit is refused before its memory is taken.
int32_t MakeCanvas(Qv3GifDecoder &decoder) {
    if (decoder.canvasMade) return FailureNone;
    // The same limit as for single frames, applied to the whole screen: many small frames may
    // stand on a huge one.
    const uint64_t pixels = uint64_t{decoder.shownWidth} * decoder.shownHeight;
    if (decoder.options.maxPixels != 0 && pixels > decoder.options.maxPixels)
        return Fail(decoder, FailureTooLarge);
    if (!decoder.canvas.Grow(decoder.shownWidth, decoder.shownHeight))
        return Fail(decoder, FailureOutOfMemory);
    decoder.canvasMade = true;
    return FailureNone;
}

// The next frame drawn on the handle's canvas: *rgba the canvas, or the
// canvas copied to `into` (at least `capacity` bytes).
// `into` may be null where the screen has no pixels.
int32_t Composed(Qv3GifDecoder *decoder, Qv3GifFrame *frame, const uint8_t **rgba, uint8_t *into,
                 size_t capacity) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    // Four bytes for each pixel of the shown screen, whatever the size of the frame being drawn.
    const size_t bytes = size_t{decoder->shownWidth} * decoder->shownHeight * 4;
    // `rgba` null means the copying form, and only then are `into` and its capacity checked. All
    // of this comes before Next, so a refused call uses up no frame.
    if (frame == nullptr || decoder->rawGiven ||
        (rgba == nullptr && (capacity < bytes || (into == nullptr && bytes != 0))))
        return Fail(*decoder, FailureBadCall);
    // Also before Next: a screen that is too large or finds no memory leaves the run where it was.
    if (const int32_t made = MakeCanvas(*decoder); made != FailureNone) return made;
    Qv3GifFrame given;
    // Null indices make Next use the handle's buffer, which the view below and the frame given to
    // the caller both point into.
    const int32_t result = Next(decoder, &given, nullptr, 0);
    if (result != FailureNone) return result;
    const frames::FrameView view = {given.left,   given.top,         given.width,
                                    given.height, given.indices,     given.palette,
                                    given.colors, given.transparent, given.disposal};
    // Each frame is drawn over what the earlier ones left, with its disposal handed along. That is
    // why every frame before it must have come through here too.
    if (!decoder->canvas.Draw(view)) return Fail(*decoder, FailureOutOfMemory);
    *frame = given;
    if (into != nullptr && bytes != 0) std::memcpy(into, decoder->canvas.Pixels(), bytes);
    if (rgba != nullptr) *rgba = decoder->canvas.Pixels();
    return FailureNone;
}

} // namespace

extern "C" QV3GIF_API int32_t Qv3GifDecoderOpenFile(const char *path,
                                                    const Qv3GifDecodeOptions *options,
                                                    Qv3GifDecoder **decoder) {
    // Open reads a null path as a request to use memory, so it has to be stopped here.
    if (path == nullptr) {
        if (decoder != nullptr) *decoder = nullptr;
        return FailureBadCall;
    }
    return Open(nullptr, 0, path, options, decoder);
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderOpenMemory(const uint8_t *bytes, size_t length,
                                                      const Qv3GifDecodeOptions *options,
                                                      Qv3GifDecoder **decoder) {
    // The bytes are not copied: the caller must keep them unchanged until the handle is closed,
    // since frames, extensions and the global palette are read from them.
    return Open(bytes, length, nullptr, options, decoder);
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderScreen(Qv3GifDecoder *decoder, Qv3GifScreen *screen) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    if (screen == nullptr) return Fail(*decoder, FailureBadCall);
    *screen = decoder->screen;
    return FailureNone;
}

namespace {

// The number of things of a kind the handle holds, `size` of it.
template <typename Size> int32_t GiveCount(Qv3GifDecoder *decoder, uint32_t *count, Size size) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    if (count == nullptr) return Fail(*decoder, FailureBadCall);
    *count = static_cast<uint32_t>(size(*decoder));
    return FailureNone;
}

} // namespace

extern "C" QV3GIF_API int32_t Qv3GifDecoderExtensionCount(Qv3GifDecoder *decoder, uint32_t *count) {
    return GiveCount(decoder, count,
                     [](const Qv3GifDecoder &handle) { return handle.extensions.size(); });
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderExtension(Qv3GifDecoder *decoder, uint32_t index,
                                                     Qv3GifExtension *extension) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    if (extension == nullptr || index >= decoder->extensions.size())
        return Fail(*decoder, FailureBadCall);
    const Qv3GifDecoder::Extension &met = decoder->extensions.data()[index];
    extension->bytes = decoder->bytes + met.at;
    extension->length = met.length;
    // The block starts at its introducer byte, so the label is its second byte and the length of
    // its first sub-block the third.
    const uint8_t *block = extension->bytes;
    extension->label = block[1];
    // Introducer, label and length byte take 3 bytes and the application's name 11. Asking for 14
    // keeps both comparisons inside the block.
    const bool looping = block[1] == 0xFF && met.length >= 14 && block[2] == 11 &&
                         (std::memcmp(block + 3, "NETSCAPE2.0", 11) == 0 ||
                          std::memcmp(block + 3, "ANIMEXTS1.0", 11) == 0);
    // The looping case comes before the plain application one, because both carry the label 0xFF.
    extension->kind = block[1] == 0xFE   ? Qv3GifExtensionComment
                      : looping          ? Qv3GifExtensionLooping
                      : block[1] == 0xFF ? Qv3GifExtensionApplication
                      : block[1] == 0x01 ? Qv3GifExtensionPlainText
                                         : Qv3GifExtensionOther;
    extension->frame = met.frame;
    return FailureNone;
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderFrameCount(Qv3GifDecoder *decoder, uint32_t *count) {
    return GiveCount(decoder, count,
                     [](const Qv3GifDecoder &handle) { return handle.framesDescribed; });
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderCommentCount(Qv3GifDecoder *decoder, uint32_t *count) {
    return GiveCount(decoder, count,
                     [](const Qv3GifDecoder &handle) { return handle.commentEnds.size(); });
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderComment(Qv3GifDecoder *decoder, uint32_t index,
                                                   const uint8_t **bytes, uint32_t *length) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    if (bytes == nullptr || length == nullptr || index >= decoder->commentEnds.size())
        return Fail(*decoder, FailureBadCall);
    // A comment starts where the one before it ended: with the ends 5 and 12, comment 1 starts at
    // 5 and is 7 long.
    const uint32_t start = index == 0 ? 0 : decoder->commentEnds.data()[index - 1];
    *bytes = decoder->commentBytes.data() + start;
    *length = decoder->commentEnds.data()[index] - start;
    return FailureNone;
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderNextFrame(Qv3GifDecoder *decoder, Qv3GifFrame *frame) {
    const int32_t result = Next(decoder, frame, nullptr, 0);
    // Only a frame really handed over counts. After a failed call the canvas still lacks nothing,
    // and composed calls stay open.
    if (result == FailureNone) decoder->rawGiven = true;
    return result;
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderNextFrameInto(Qv3GifDecoder *decoder, Qv3GifFrame *frame,
                                                         uint8_t *indices, size_t capacity) {
    // Next would take null as a wish for the handle's own buffer, so this form refuses it. A null
    // handle goes on to Next, which turns it away.
    if (decoder != nullptr && indices == nullptr) {
        ForgetFailure(*decoder->read);
        return Fail(*decoder, FailureBadCall);
    }
    const int32_t result = Next(decoder, frame, indices, capacity);
    if (result == FailureNone) decoder->rawGiven = true;
    return result;
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderShownSize(Qv3GifDecoder *decoder, uint32_t *width,
                                                     uint32_t *height) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    if (width == nullptr || height == nullptr) return Fail(*decoder, FailureBadCall);
    *width = decoder->shownWidth;
    *height = decoder->shownHeight;
    return FailureNone;
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderNextComposed(Qv3GifDecoder *decoder, Qv3GifFrame *frame,
                                                        const uint8_t **rgba) {
    // Composed would read a null `rgba` as the copying form, so it is refused here, with the
    // failure noted where there is a handle to note it in.
    if (rgba == nullptr) {
        if (decoder != nullptr) {
            ForgetFailure(*decoder->read);
            Fail(*decoder, FailureBadCall);
        }
        return FailureBadCall;
    }
    *rgba = nullptr;
    return Composed(decoder, frame, rgba, nullptr, 0);
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderNextComposedInto(Qv3GifDecoder *decoder,
                                                            Qv3GifFrame *frame, uint8_t *rgba,
                                                            size_t capacity) {
    return Composed(decoder, frame, nullptr, rgba, capacity);
}

// Frame after frame as shown, each screen copied to its place in `rgba`:
// one call for a whole file, for hosts whose every call costs them.
extern "C" QV3GIF_API int32_t Qv3GifDecoderNextComposedMany(Qv3GifDecoder *decoder,
                                                            Qv3GifFrame *frames, uint32_t count,
                                                            uint8_t *rgba, size_t capacity,
                                                            uint32_t *given) {
    if (decoder == nullptr) return FailureBadCall;
    ForgetFailure(*decoder->read);
    if (given == nullptr) return Fail(*decoder, FailureBadCall);
    *given = 0;
    // A screen beyond the limit is refused first, so that a caller learns it
    // before it makes room for the screens.
    if (decoder->rawGiven) return Fail(*decoder, FailureBadCall);
    if (const int32_t made = MakeCanvas(*decoder); made != FailureNone) return made;
    // Computed after the canvas is made, so a limit set in the options has already bounded the
    // screen.
    const size_t each = size_t{decoder->shownWidth} * decoder->shownHeight * 4;
    // Divided and not multiplied, so that a large `count` cannot overflow. A screen of 100 by 50
    // takes 20000 bytes: 70000 bytes hold 3 of them, and a count of 4 is refused.
    if (count != 0 && each != 0 && (rgba == nullptr || capacity / each < count))
        return Fail(*decoder, FailureBadCall);
    for (uint32_t i = 0; i < count; ++i) {
        Qv3GifFrame frame;
        const int32_t result =
            Composed(decoder, &frame, nullptr, each != 0 ? rgba + i * each : nullptr, each);
        // Frames done before this one stay valid and counted. Asking for 10 of a file with 3
        // returns Qv3GifEndOfFrames with *given at 3.
        if (result != FailureNone) return result;
        if (frames != nullptr) {
            // The handle's buffers hold the last frame only.
            frames[i] = frame;
            // The next round overwrites these buffers, so the pointers are cleared and not left to
            // show a later frame's data.
            frames[i].indices = nullptr;
            frames[i].palette = nullptr;
        }
        *given = i + 1;
    }
    return FailureNone;
}

extern "C" QV3GIF_API int32_t Qv3GifDecoderFailure(Qv3GifDecoder *decoder,
                                                   Qv3GifFailureDetail *detail) {
    if (decoder == nullptr) return FailureBadCall;
    // Unlike the other calls this one forgets nothing, so it can be asked again and gives the same
    // answer until the next call on the handle.
    const FailureRecord &failure = LastFailure(*decoder->read);
    if (detail != nullptr) *detail = {failure.reason, failure.frame, failure.width, failure.height};
    return failure.reason;
}

extern "C" QV3GIF_API void Qv3GifDecoderClose(Qv3GifDecoder *decoder) {
    // Deleting null does nothing, so a handle that was never opened may be closed.
    delete decoder;
}
