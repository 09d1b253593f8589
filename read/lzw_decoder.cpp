// The LZW decoder of GIF image data: one loop over the codes, which sorts
// each code the same way whatever is done with the pixels (an entry, the
// entry about to be made, a damaged chain, the end, the end of the data, a
// clear) and hands each string to a sink:
//   - RowSink writes the rows of the DIB (lzw_codes.h reads the codes,
//     row_placement.h places the rows);
//   - TailSink takes the codes after the image's last row, where only the
//     row count and, of an interlaced image, row 0 still change;
//   - CountSink counts pixels alone, for a caller that wants no pixels.
// Progress reports, results and the checks of damaged data are the loop's,
// and so the same for every sink.
//
// The hot state (bit buffer, code state, row position) lives in locals of
// one call, passed by value to anything that is not inlined, so that the
// compiler keeps it in registers across the pixel stores.
#include "compiler_hints.h"
#include "lzw_codes.h"
#include "progress_step.h"
#include "read.h"
#include "read_context.h"
#include "row_placement.h"

#include <bit>
#include <cassert>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "chunks are stored little-endian");

namespace {

// What the loop carries from code to code, and into the tail.
struct LoopState {
    // What the next code must be checked for first: a first code (at the
    // start and after every clear code), or rows completed by a slow path,
    // after which a progress report may be due.
    uint32_t attention;
    uint16_t rowsReported;
    uint32_t prevCode;
    uint8_t prevFirst;
};
constexpr uint32_t kAwaitingFirstCode = 1, kRowsMayHaveMoved = 2;

// What the loop needs of the call besides the codes; the rows' width and
// order are gifRead.rowWidth and rowsInterlaced.
struct LoopSettings {
    uint32_t minCodeSize;
    int32_t quiet;
};

int32_t DecodeTail(GifReadContext &gifRead, CodeState state, uint32_t code, LoopState loop,
                   LoopSettings settings, uint32_t pixelsInRow);

// Every way out of the loop notes how much of the dictionary it used.
QV3_INLINE int32_t Ended(GifReadContext &gifRead, const CodeState &state, int32_t result) {
    NoteDictionaryTouched(gifRead, state);
    return result;
}

// The codes from `code` (read, not yet looked at) to the end code. A sink
// gives: kNotesDamage, whether codes that no entry held yet are noted in
// decodeDamage; kEndsInTail, whether PastLastRow is asked once rows moved;
// First (the first code after a clear, a root), Entry (a well-formed
// entry's string, `first` its first pixel) and Chain (a damaged chain, then
// `lastPixel` when not negative; -1 for a loop), each true when rows may
// have moved; Grow (an entry made), Reported (the rows of a report) and
// Finish (after the end code).
template <class Sink>
QV3_INLINE int32_t RunCodes(GifReadContext &gifRead, CodeState state, Sink &sink, LoopState loop,
                            uint32_t code, LoopSettings settings) {
    const uint32_t endCode = state.clearCode + 1;
    // The loop's own state in scalars, which stay in registers.
    uint32_t attention = loop.attention;
    uint16_t rowsReported = loop.rowsReported;
    uint32_t prevCode = loop.prevCode;
    uint8_t prevFirst = loop.prevFirst;
    const uint32_t minCodeSize = settings.minCodeSize;
    const int32_t quiet = settings.quiet;
    // The entry a string makes, then the next code.
    const auto next = [&](uint8_t first) QV3_INLINE_LAMBDA {
        // (prevCode and prevFirst move on with a full dictionary too; until
        // the next clear code nothing reads them.)
        sink.Grow(state, prevCode, first);
        prevCode = code;
        prevFirst = first;
        code = ReadCode(gifRead, state);
    };
    for (;;) {
        // What a slow path or a clear code left to check, on the code that
        // follows it.
        while (QV3_UNLIKELY(attention != 0)) {
            if (attention & kRowsMayHaveMoved) {
                if constexpr (Sink::kEndsInTail) {
                    // Past the last row (of the last pass), only the row
                    // count and row 0 of an interlaced image change any more.
                    if (sink.PastLastRow())
                        return DecodeTail(gifRead, state, code,
                                          {attention, rowsReported, prevCode, prevFirst}, settings,
                                          sink.PixelsInRow());
                }
                attention &= ~kRowsMayHaveMoved;
                // A report before the next code whenever a row was completed
                // since the last one; none before the end code.
                if (gifRead.rowsEmitted != rowsReported) {
                    if (code == endCode) goto finished;
                    rowsReported = gifRead.rowsEmitted;
                    sink.Reported(rowsReported);
                    if (!ReportReadProgress(gifRead, rowsReported + 1u, gifRead.imageHeight, quiet))
                        return Ended(gifRead, state, 0);
                }
            }
            if (attention & kAwaitingFirstCode) {
                if (code == endCode) goto finished;
                if (code == kEndOfData) return Ended(gifRead, state, 0);
                if (code != state.clearCode) {
                    // The first code makes no entry; one that names no entry
                    // yet is taken as 0.
                    if (code >= state.nextCode) {
                        code = 0;
                        if constexpr (Sink::kNotesDamage)
                            gifRead.decodeDamage |= kDamageUndefinedCode;
                    }
                    prevCode = code;
                    prevFirst = static_cast<uint8_t>(code);
                    attention = sink.First(prevFirst) ? kRowsMayHaveMoved : 0;
                }
                code = ReadCode(gifRead, state);
            }
        }

        // A string that may have moved rows leaves the inner loop with its
        // first pixel in `pending` and its entry not yet made, so that the
        // loop's own path has no test of its own on that.
        uint8_t pending = 0;
        for (;;) {
            uint8_t first;
            const uint32_t lengthMinus1 = gifRead.lengthMinus1[code];
            if (QV3_LIKELY(lengthMinus1 < kUndefinedEntry)) {
                // A root or a well-formed entry.
                if (QV3_UNLIKELY(sink.Entry(code, lengthMinus1, first))) {
                    pending = first;
                    break;
                }
                next(first);
                continue;
            }
            if (lengthMinus1 == kUndefinedEntry) {
                if constexpr (Sink::kNotesDamage)
                    if (code != state.nextCode) gifRead.decodeDamage |= kDamageUndefinedCode;
                // The entry this code is about to make (or, from damaged
                // data, a code beyond it, which is read the same way): the
                // string of prevCode and its own first pixel.
                if (QV3_LIKELY(gifRead.lengthMinus1[prevCode] < kUndefinedEntry)) {
                    // That is the new entry itself, so it is made first and
                    // written like any other; the first pixel of a
                    // well-formed prevCode is prevFirst.
                    first = prevFirst;
                    const uint32_t made = state.nextCode;
                    sink.Grow(state, prevCode, first);
                    const bool moved = sink.Entry(made, gifRead.lengthMinus1[made], first);
                    prevCode = code;
                    code = ReadCode(gifRead, state);
                    if (QV3_UNLIKELY(moved)) {
                        attention = kRowsMayHaveMoved;
                        break;
                    }
                    continue;
                }
                const int32_t moved = sink.Chain(prevCode, prevFirst, first);
                if (moved < 0) return Ended(gifRead, state, 0);
                if (moved) {
                    pending = first;
                    break;
                }
                next(first);
                continue;
            }
            // A damaged chain: the same steps as the one above, kept apart
            // (joined, clang's loop keeps more of its state on the stack).
            if (lengthMinus1 == kWildEntry) {
                const int32_t moved = sink.Chain(code, -1, first);
                if (moved < 0) return Ended(gifRead, state, 0);
                if (moved) {
                    pending = first;
                    break;
                }
                next(first);
                continue;
            }
            if (code == endCode) goto finished;
            if (code == kEndOfData) return Ended(gifRead, state, 0); // inside a sub-block
            ClearDictionary(gifRead, state, minCodeSize);
            attention = kAwaitingFirstCode;
            code = ReadCode(gifRead, state);
            break;
        }
        if (attention == 0) {
            next(pending);
            attention = kRowsMayHaveMoved;
        }
    }
finished:
    sink.Finish();
    return Ended(gifRead, state, 1);
}

// The rows of the DIB, written as the strings come.
struct RowSink {
    GifReadContext &gifRead;
    static constexpr bool kNotesDamage = true, kEndsInTail = true;
    RowWriter writer;
    uint32_t firstCode;

    QV3_INLINE bool First(uint8_t pixel) { return EmitPixel(gifRead, writer, pixel); }
    QV3_INLINE bool Entry(uint32_t code, uint32_t lengthMinus1, uint8_t &first) {
        return EmitEntry(gifRead, writer, code, lengthMinus1, first);
    }
    QV3_INLINE int32_t Chain(uint32_t code, int32_t lastPixel, uint8_t &first) {
        const Expansion expansion = ExpandChain(gifRead, writer, firstCode, code, lastPixel);
        if (expansion.first < 0) return -1;
        writer = expansion.writer;
        first = static_cast<uint8_t>(expansion.first);
        return 1;
    }
    QV3_INLINE void Grow(CodeState &state, uint32_t prefix, uint8_t pixel) {
        AddEntry(gifRead, state.nextCode, prefix, pixel);
        AdvanceNextCode(state);
    }
    void Reported(uint16_t) {}
    QV3_INLINE bool PastLastRow() const {
        const bool past = gifRead.rowsInterlaced ? gifRead.interlacePass == 4
                                                 : gifRead.rowCursor >= gifRead.imageHeight;
        return past && gifRead.rowWidth > 0;
    }
    uint32_t PixelsInRow() const {
        return static_cast<uint32_t>(writer.cursor - (writer.End() - gifRead.rowWidth));
    }
    // Data that ends before the last row is complete: the part collected so
    // far is placed, the rows after it stay 0.
    void Finish() {
        RestoreSpill(gifRead);
        const uint8_t *rowStart = writer.End() - gifRead.rowWidth;
        if (writer.cursor != rowStart)
            PlaceRow(gifRead, rowStart, static_cast<uint32_t>(writer.cursor - rowStart),
                     gifRead.rowsInterlaced);
    }
};

// Where a string's pixels come from: a well-formed entry's chunks, or the
// links of a damaged chain (then `lastPixel`, when not negative, ends it).
struct StringSource {
    uint32_t code;
    int32_t lastPixel;
    bool chained;
};

// The pixels from `from` to the end of a string of `length` pixels, in
// stringScratch: pixel i at the returned address + i - from. Only the chunks
// or links from there on are visited.
const uint8_t *StringSuffix(GifReadContext &gifRead, StringSource source, uint32_t firstCode,
                            uint32_t length, uint32_t from) {
    uint8_t *out = gifRead.stringScratch;
    if (!source.chained) {
        const uint32_t firstChunk = from / 8;
        uint32_t code = source.code;
        for (uint32_t chunk = (length - 1) / 8;; --chunk) {
            const uint64_t bytes = gifRead.tailChunk[code];
            std::memcpy(out + 8 * (chunk - firstChunk), &bytes, 8);
            if (chunk == firstChunk) break;
            code = gifRead.chunkPrefix[code];
        }
        return out + (from - 8 * firstChunk);
    }
    // Links give the string back to front.
    uint32_t index = length;
    uint32_t code = source.code;
    if (source.lastPixel >= 0) out[--index - from] = static_cast<uint8_t>(source.lastPixel);
    while (index > from && code >= firstCode) {
        out[--index - from] = gifRead.linkSuffix[code];
        code = gifRead.linkPrefix[code];
    }
    if (index > from) out[--index - from] = static_cast<uint8_t>(code);
    return out;
}

// The codes after the image's last row: in an image without interlacing
// every row they make is dropped; in an interlaced one every row goes to
// image row 0 once the last pass is over, so that only the last whole row
// and the part after it are seen. The sink counts the pixels of each string,
// for the row count of the progress reports, and, for an interlaced image,
// writes only the pixels that end up in row 0, while the dictionary and the
// checks of damaged data run as for any code. A code then costs at most two
// rows' worth of pixels whatever its string's length.
struct TailSink {
    GifReadContext &gifRead;
    static constexpr bool kNotesDamage = false, kEndsInTail = false;
    uint32_t width;
    bool interlaced;
    uint32_t firstCode;
    uint32_t pixelsInRow; // of the row being collected, which is in rowBuffer

    uint8_t FirstOf(uint32_t entry) const {
        return entry < firstCode ? static_cast<uint8_t>(entry) : gifRead.firstPixel[entry];
    }
    // A string of `length` pixels: rows it completes are counted; of an
    // interlaced image, the last of them is placed, and the pixels after it
    // are collected.
    bool Emit(StringSource source, uint32_t length) {
        uint8_t *const row = gifRead.rowBuffer;
        const uint32_t start = pixelsInRow, end = start + length;
        if (end < width) {
            if (interlaced)
                std::memcpy(row + start, StringSuffix(gifRead, source, firstCode, length, 0),
                            length);
            pixelsInRow = end;
            return false;
        }
        const uint32_t rowsDone = end / width;
        const uint32_t lastRowEnd = rowsDone * width;
        if (interlaced) {
            const uint32_t lastRowStart = lastRowEnd - width;
            const uint32_t from = lastRowStart > start ? lastRowStart - start : 0;
            const uint8_t *pixels = StringSuffix(gifRead, source, firstCode, length, from);
            const uint32_t into = start + from - lastRowStart;
            std::memcpy(row + into, pixels, width - into);
            if (gifRead.imageHeight > 0) PackRow(gifRead, DibRow(gifRead, 0), row, width);
            std::memcpy(row, pixels + (lastRowEnd - start - from), end - lastRowEnd);
        }
        gifRead.rowsEmitted = static_cast<uint16_t>(gifRead.rowsEmitted + rowsDone);
        pixelsInRow = end - lastRowEnd;
        return true;
    }
    bool First(uint8_t pixel) { return Emit({pixel, -1, false}, 1); }
    bool Entry(uint32_t code, uint32_t lengthMinus1, uint8_t &first) {
        first = FirstOf(code);
        return Emit({code, -1, false}, lengthMinus1 + 1);
    }
    int32_t Chain(uint32_t code, int32_t lastPixel, uint8_t &first) {
        const uint32_t length =
            ChainLength(gifRead, code, lastPixel >= 0 ? 1 : 0, firstCode, first);
        if (length == 0) return -1;
        return Emit({code, lastPixel, true}, length);
    }
    QV3_INLINE void Grow(CodeState &state, uint32_t prefix, uint8_t pixel) {
        const uint32_t entry = state.nextCode;
        AddEntry(gifRead, entry, prefix, pixel);
        AdvanceNextCode(state);
        gifRead.firstPixel[entry] = FirstOf(prefix);
    }
    void Reported(uint16_t) {}
    // The part of a row collected last is placed like any row.
    void Finish() {
        if (pixelsInRow != 0) PlaceRow(gifRead, gifRead.rowBuffer, pixelsInRow, interlaced);
    }
};

QV3_NOINLINE int32_t DecodeTail(GifReadContext &gifRead, CodeState state, uint32_t code,
                                LoopState loop, LoopSettings settings, uint32_t pixelsInRow) {
    TailSink sink = {gifRead, gifRead.rowWidth, gifRead.rowsInterlaced, state.clearCode + 2,
                     pixelsInRow};
    // The first pixels of the entries made so far, in the order they were
    // made: a well-formed entry's prefix is older than the entry. Not needed
    // when the end code follows the last row, as it most often does.
    if (code != state.clearCode + 1) {
        for (uint32_t entry = sink.firstCode; entry < state.nextCode && entry < kMaxCodes;
             ++entry) {
            const uint32_t prefix = gifRead.linkPrefix[entry];
            gifRead.firstPixel[entry] =
                prefix < sink.firstCode ? static_cast<uint8_t>(prefix) : gifRead.firstPixel[prefix];
        }
    }
    return RunCodes(gifRead, state, sink, loop, code, settings);
}

// The codes of an image whose pixels are not wanted, read and counted as a
// decode reads them: the same result, the same progress reports, and row
// counts that move as the rows would complete, but no pixel and no chunk is
// made. A string's length depends only on its chain of prefixes, so the
// dictionary keeps links and lengths alone.
struct CountSink {
    GifReadContext &gifRead;
    static constexpr bool kNotesDamage = false, kEndsInTail = false;
    uint32_t width;
    uint32_t firstCode;
    SequenceReports *record;
    uint32_t pixelsInRow = 0;

    QV3_INLINE bool Emit(uint32_t count) {
        pixelsInRow += count;
        if (pixelsInRow < width) return false;
        const uint32_t rows = pixelsInRow / width;
        gifRead.rowsEmitted = static_cast<uint16_t>(gifRead.rowsEmitted + rows);
        pixelsInRow -= rows * width;
        return true;
    }
    QV3_INLINE bool First(uint8_t) { return Emit(1); }
    QV3_INLINE bool Entry(uint32_t, uint32_t lengthMinus1, uint8_t &) {
        return Emit(lengthMinus1 + 1);
    }
    int32_t Chain(uint32_t code, int32_t lastPixel, uint8_t &first) {
        const uint32_t length =
            ChainLength(gifRead, code, lastPixel >= 0 ? 1 : 0, firstCode, first);
        if (length == 0) return -1;
        return Emit(length);
    }
    QV3_INLINE void Grow(CodeState &state, uint32_t prefix, uint8_t) {
        AddLengthOnlyEntry(gifRead, state.nextCode, prefix);
        AdvanceNextCode(state);
    }
    void Reported(uint16_t rows) {
        if (record == nullptr) return;
        if (record->recorded < record->recordCapacity) record->record[record->recorded] = rows;
        ++record->recorded;
    }
    // The part of a row collected last counts as a row, as its placement does.
    void Finish() {
        if (pixelsInRow != 0) ++gifRead.rowsEmitted;
    }
};

QV3_NOINLINE int32_t CountCodes(GifReadContext &gifRead, CodeState state, CountSink sink,
                                LoopState start, LoopSettings settings) {
    // The first code is read before the state is copied into the loop: as
    // arguments of one call the two would come in either order.
    const uint32_t code = ReadCode(gifRead, state);
    return RunCodes(gifRead, state, sink, start, code, settings);
}

// A frame run keeps its row buffer from frame to frame, as wide as the
// widest frame so far; whatever else decodes lets it go with its other
// blocks.
uint8_t *TakeRowBuffer(GifReadContext &gifRead, uint32_t bytes) {
    if (gifRead.rowBufferBlock != nullptr && gifRead.rowBufferBytes >= bytes) {
        std::memset(gifRead.rowBuffer, 0, bytes);
        return gifRead.rowBuffer;
    }
    gifRead.blocks.Release(gifRead.rowBufferBlock);
    auto *buffer = static_cast<uint8_t *>(gifRead.blocks.Take(gifRead.rowBufferBlock, bytes));
    gifRead.rowBufferBytes = buffer != nullptr ? bytes : 0;
    return buffer;
}

// The decode itself; DecodeImageData notes what damage it let pass.
int32_t DecodeRows(GifReadContext &gifRead, int32_t width, int32_t interlaced, int32_t quiet,
                   bool pixels, SequenceReports *reports) {
    gifRead.rowCursor = 0;
    gifRead.rowsEmitted = 0;
    gifRead.spillAt = nullptr;
    gifRead.interlacePass = 0;
    const int32_t minCodeSize = ReadStreamByte(gifRead);
    if (minCodeSize < 2 || minCodeSize > 9) return 0;
    CodeState state;
    ResetDecoder(state, static_cast<uint32_t>(minCodeSize));
    StartDictionary(gifRead, state.clearCode);

    const uint32_t rowWidth = static_cast<uint32_t>(width) & 0xFFFF;
    // Room for a tail chunk's spill past the row's end.
    gifRead.rowBuffer = TakeRowBuffer(gifRead, rowWidth + 8);
    if (gifRead.rowBuffer == nullptr) {
        NoteFailure(gifRead, FailureOutOfMemory);
        return 0;
    }
    gifRead.rowWidth = rowWidth;
    gifRead.rowsInterlaced = interlaced != 0;
    const LoopSettings settings = {static_cast<uint32_t>(minCodeSize), quiet};
    const LoopState start = {kAwaitingFirstCode, 0, 0, 0};
    const uint32_t firstCode = state.clearCode + 2;

    if (!pixels && rowWidth > 0) {
        // Rows are counted as they complete, the same whatever the order
        // they would be placed in.
        const bool recording = reports != nullptr && reports->record != nullptr;
        return CountCodes(gifRead, state,
                          {gifRead, rowWidth, firstCode, recording ? reports : nullptr}, start,
                          settings);
    }
    // The loop notes how much of the dictionary it used.
    RowSink sink = {gifRead, WriterFor(StartRow(gifRead), rowWidth), firstCode};
    const uint32_t code = ReadCode(gifRead, state);
    return RunCodes(gifRead, state, sink, start, code, settings);
}

} // namespace

int32_t DecodeImageData(GifReadContext &gifRead, int32_t width, int32_t interlaced, int32_t quiet,
                        bool pixels, SequenceReports *reports) {
    gifRead.decodeDamage = 0;
    const int32_t decoded = DecodeRows(gifRead, width, interlaced, quiet, pixels, reports);
    RestoreSpill(gifRead); // a decode that ended inside a row

    if (gifRead.rowsEmitted < gifRead.imageHeight) gifRead.decodeDamage |= kDamageRowsMissing;
    return decoded;
}
