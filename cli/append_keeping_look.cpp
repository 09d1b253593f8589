// An append that keeps the look of an animation that any tool wrote: the
// library's append (Qv3GifAppendFrame) keeps every byte before its trailer;
// the tool gives it the frame and says what its report means.
#include "qv3gif_append.h"
#include "qv3gif_host.h"
#include "tool.h"

#include <cerrno>
#include <cstring>

// A change during the read is named outright; other failures go through FailureWords, and when
// that has no words a general phrase stands in, so the result is never empty.
std::string UnreadableWords(const std::string &path) {
    Qv3GifFailureDetail detail = {};
    if (Qv3GifLastFailure(&detail) == Qv3GifFailureChanged) return "it changed while it was read";
    const std::string words = FailureWords(detail, path);
    return words.empty() ? "it cannot be read" : words;
}

// Fills `out` so that its frame points into its own image and palette buffers: `out` has to stay
// alive and unchanged for as long as the frame is in use. False when PaletteImageOfDib cannot turn
// the DIB into a palette image.
bool IndexedFrameOfDib(HGLOBAL dib, const KeptLookFrame &look, IndexedFrame &out) {
    if (!PaletteImageOfDib(dib, out.image)) return false;
    // Cleared first, so that a reused `out` keeps no colors of an earlier frame. The colors are
    // then laid end to end, and the list must be complete before data() is taken below, since
    // growing it may move it.
    out.palette.clear();
    for (const auto &color : out.image.colors)
        out.palette.insert(out.palette.end(), color.begin(), color.end());
    Qv3GifFrame &frame = out.frame;
    frame = {};
    frame.left = uint16_t(look.left);
    frame.top = uint16_t(look.top);
    frame.width = uint16_t(out.image.width);
    frame.height = uint16_t(out.image.height);
    frame.indices = out.image.indices.data();
    frame.palette = out.palette.data();
    frame.colors = uint32_t(out.image.colors.size());
    frame.transparent =
        look.transparent ? PaletteIndexOf(dib, look.red, look.green, look.blue) : -1;
    frame.delay = look.delay;
    frame.disposal = look.disposal;
    frame.interlaced = look.interlaced ? 1 : 0;
    return true;
}

namespace {

// What the append's report says, in the tool's words.
std::string ReportWords(const Qv3GifAppendReport &report, const std::string &path, bool create) {
    // A new file's failure without the system's reason is said as such.
    const auto system = [&]() -> std::string {
        // Two cases share the missing system reason: a file being created gets its own words,
        // while an existing one falls to EIO, because strerror(0) would describe a success.
        if (report.systemError == 0 && create) return "it cannot be written";
        return std::strerror(report.systemError != 0 ? int(report.systemError) : EIO);
    };
    switch (report.failure.reason) {
    case Qv3GifFailureNotGif:
    case Qv3GifFailureCutShort:
    case Qv3GifFailureNoTrailer:
        return "it is not a whole GIF file";
    case Qv3GifFailureChanged:
        // The reason alone is too broad here; the event tells a file that was cut, and now holds a
        // stray byte, from one that was replaced. Anything else was a change during the reading.
        if (report.event == Qv3GifAppendCutMeanwhile)
            return "another program cut it while the frame was written, and its file now holds "
                   "one byte of the frame at " +
                   std::to_string(report.strayByteAt);
        if (report.event == Qv3GifAppendRenamedMeanwhile)
            return "it was replaced while the frame was written";
        return "it changed while it was read";
    case Qv3GifFailureCannotOpen:
        if (report.event == Qv3GifAppendNotRegular) return "it is not a regular file";
        return system();
    case Qv3GifFailureCannotWrite:
        if (report.event == Qv3GifAppendNewFileWrong)
            return "the new file does not hold the frames it should";
        // The same undoFailed makes AppendKeepingLook return -1, so the words and the result
        // agree.
        return system() + (report.undoFailed ? ", and it could not be put back as it was" : "");
    case Qv3GifFailureBadCall:
        return "the frame cannot be written as a GIF image";
    default: {
        const std::string words = FailureWords(report.failure, path);
        return words.empty() ? "it cannot be written" : words;
    }
    }
}

} // namespace

// Returns 1 when the frame was appended, 0 when it was not, and -1 when it failed and the file
// could not be put back as it was. `error` is set for 0 and -1.
int AppendKeepingLook(const std::string &path, HGLOBAL dib, const KeptLookFrame &look,
                      std::string &error, bool create) {
    IndexedFrame indexed;
    if (!IndexedFrameOfDib(dib, look, indexed)) {
        error = "the frame cannot be written as a GIF image";
        return 0;
    }
    const Qv3GifFrame &frame = indexed.frame;
    // Tested on `look`, not on the frame's own left and top, which are already cut to 16 bits: a
    // left of 65536 would read there as 0. An edge at exactly 65535 passes: left 65000 with width
    // 535 is accepted, with 536 refused.
    if (look.left + frame.width > 65535 || look.top + frame.height > 65535) {
        error = "the frame reaches past 65535 pixels";
        return 0;
    }
    Qv3GifAppendOptions options = {};
    options.size = sizeof options;
    options.flags =
        (look.lastDelay ? Qv3GifAppendLastDelay : 0) | (create ? Qv3GifAppendCreate : 0);
    options.comment = look.comment.empty() ? nullptr : look.comment.c_str();
    // Returning 0 asks the append to stop; a cancelled append is worded below without going
    // through ReportWords.
    options.progress = [](void *, uint64_t, uint64_t) -> int32_t {
        return CancelRequested() ? 0 : 1;
    };
    Qv3GifAppendReport report = {};
    report.size = sizeof report;
    const int32_t failure = Qv3GifAppendFrame(path.c_str(), &frame, &options, &report);
    if (failure == Qv3GifFailureNone) return 1;
    error = failure == Qv3GifFailureCancelled ? "cancelled" : ReportWords(report, path, create);
    return report.undoFailed ? -1 : 0;
}
