// `qv3gif edit IN OUT`: frames selected, delays, the loop count and
// comments changed by the library's edit, every other byte kept; frames
// cropped, flipped, rotated, resized or given fewer colors through the
// frames as shown and the encoder.
#include "edit.h"
#include "qv3gif_edit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A range of frames, "A", "A-B" (B below A: counted down) or "A-" (to the
// last).
struct FrameRange {
    // Both ends are included. Where toEnd is set, `last` holds only a copy of `first` and is not
    // used: Expand takes the end from the file's frame count.
    uint32_t first, last;
    bool toEnd;
};

// A frame number or pixel count: negative numbers and a leading plus are refused. The test for
// empty text comes before text[0] is read.
bool ParseIndex(std::string_view text, uint32_t &value) {
    int32_t number = 0;
    if (!ParseInt32(text, number) || number < 0 || text.empty() || text[0] == '+') return false;
    value = uint32_t(number);
    return true;
}

// Splits at commas and appends to `ranges`, so a repeated --frames or --delete adds to the earlier
// one. Whether the frames exist is left to Expand, as the file is not read yet. "0,5-3,8-" gives 0
// to 0, 5 to 3, and 8 to the end. An empty item, as after a trailing comma, fails in ParseIndex;
// so does "-5", whose part before the dash is empty.
bool ParseRanges(std::string_view text, std::vector<FrameRange> &ranges) {
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const size_t dash = item.find('-');
        FrameRange range = {0, 0, false};
        if (!ParseIndex(item.substr(0, dash), range.first)) return false;
        range.last = range.first;
        if (dash != std::string_view::npos) {
            range.toEnd = dash + 1 == item.size();
            if (!range.toEnd && !ParseIndex(item.substr(dash + 1), range.last)) return false;
        }
        ranges.push_back(range);
        if (comma == std::string_view::npos) return true;
        text = text.substr(comma + 1);
    }
}

// "X,Y,WxH" or "WxH" (at 0,0); "WxH", "Wx_" or "_xH" for a size.
bool ParseSize(std::string_view text, uint32_t &width, uint32_t &height, bool blanks) {
    // With `blanks`, a "_" leaves its side at 0, which means to be worked out from the other:
    // "320x_" gives 320 and 0. A typed 0 is refused, so 0 cannot mean anything else.
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return false;
    const std::string_view w = text.substr(0, x), h = text.substr(x + 1);
    width = height = 0;
    if (!(blanks && w == "_") && (!ParseIndex(w, width) || width == 0 || width > 65535))
        return false;
    if (!(blanks && h == "_") && (!ParseIndex(h, height) || height == 0 || height > 65535))
        return false;
    // Refuses "_x_", which gives neither side.
    return width != 0 || height != 0;
}

// What the command line says. The ranges stay as typed until RunEdit knows how many frames the
// file has; only then is plan.frames filled, and plan.delays with it.
struct EditArguments {
    std::string in, out;
    std::vector<FrameRange> keep, drop;
    bool reverse = false;
    uint32_t lossy = 0;
    EditPlan plan;
    PixelEdits pixels;
    ImageOptions shared;
};

constexpr uint32_t kSharedOptions =
    OptionDelay | OptionDelays | OptionReduction | OptionQuiet | OptionForce | OptionMaxPixels;

// The command's own options out of `args`, the rest for the shared table.
std::string Parse(const Arguments &args, EditArguments &parsed) {
    // Returns the error's words, or an empty string when all is well. Arguments not known here are
    // passed on in their order, so that ParseImageOptions deals with the shared options, their
    // values and the two paths.
    Arguments rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            // The "--" itself is handed on with all that follows it, so nothing after it is taken
            // for an option of this command.
            rest.insert(rest.end(), args.begin() + long(i), args.end());
            break;
        }
        if (arg == "--reverse") {
            parsed.reverse = true;
            continue;
        }
        if (arg == "--no-comments") {
            parsed.plan.dropComments = true;
            continue;
        }
        // Only noted here: neither name is in kValued, so the option still goes to the shared
        // table, which reads its value. The note makes PixelEdits::Any() true and so sends the
        // frames through the encoder even when their pixels are otherwise untouched.
        if (arg == "--colors" || arg == "--dither") parsed.pixels.colorsGiven = true;
        static const char *const kValued[] = {"--frames",       "--delete", "--loop",   "--comment",
                                              "--crop",         "--flip",   "--rotate", "--resize",
                                              "--resize-light", "--lossy"};
        if (std::find_if(std::begin(kValued), std::end(kValued),
                         [&](const char *name) { return arg == name; }) == std::end(kValued)) {
            rest.push_back(arg);
            continue;
        }
        if (i + 1 == args.size()) return std::string(arg) + " takes a value";
        // The next argument is taken as the value whatever it looks like, even if it starts with a
        // dash.
        const std::string_view value = args[++i];
        PixelEdits &pixels = parsed.pixels;
        if (arg == "--frames" || arg == "--delete") {
            if (!ParseRanges(value, arg == "--frames" ? parsed.keep : parsed.drop))
                return std::string(arg) + " takes frames from 0: N, A-B or A-, joined by commas";
        } else if (arg == "--loop") {
            int32_t count = 0;
            // "forever" is the count 0 as a GIF file writes it, and "none" is -1. Without the
            // option the plan keeps its -2, which leaves the source's loop alone.
            if (value == "forever")
                parsed.plan.loop = 0;
            else if (value == "none")
                parsed.plan.loop = -1;
            else if (ParseInt32(value, count) && count >= 0 && count <= 65535)
                parsed.plan.loop = count;
            else
                return "--loop takes the count written in the file (0 to 65535), forever or none";
        } else if (arg == "--comment") {
            parsed.plan.comments.emplace_back(value);
        } else if (arg == "--crop") {
            // X,Y,WxH
            const size_t first = value.find(','), second = value.find(',', first + 1);
            // For "10,20,300x200" the commas are at 2 and 5: left is 10, top is the two characters
            // from 3, and the size is what follows 5. Blanks are not allowed, so both sides of the
            // size are given. Whether the rectangle lies on the screen cannot be told here.
            if (first == std::string_view::npos || second == std::string_view::npos ||
                !ParseIndex(value.substr(0, first), pixels.cropLeft) ||
                !ParseIndex(value.substr(first + 1, second - first - 1), pixels.cropTop) ||
                !ParseSize(value.substr(second + 1), pixels.cropWidth, pixels.cropHeight, false))
                return "--crop takes X,Y,WxH";
            pixels.crop = true;
        } else if (arg == "--flip") {
            if (value == "horizontal")
                pixels.flipHorizontal = true;
            else if (value == "vertical")
                pixels.flipVertical = true;
            else
                return "--flip takes horizontal or vertical";
        } else if (arg == "--rotate") {
            if (value != "90" && value != "180" && value != "270")
                return "--rotate takes 90, 180 or 270 (degrees clockwise)";
            // Only the three texts accepted above get here, so stoul cannot throw.
            pixels.rotate = uint32_t(std::stoul(std::string(value)));
        } else if (arg == "--resize") {
            if (!ParseSize(value, pixels.resizeWidth, pixels.resizeHeight, true))
                return "--resize takes WxH, Wx_ or _xH (_: keeping the aspect)";
            pixels.resize = true;
        } else if (arg == "--lossy") {
            int32_t tolerance = 0;
            if (!ParseInt32(value, tolerance) || tolerance < 0 || tolerance > 441)
                return "--lossy takes how far a pixel's color may move, 0 to 441";
            parsed.lossy = uint32_t(tolerance);
        } else if (arg == "--resize-light") {
            if (value != "linear" && value != "srgb") return "--resize-light takes linear or srgb";
            pixels.linearLight = value == "linear";
        }
    }
    if (std::string error = ParseImageOptions(rest, kSharedOptions, parsed.shared); !error.empty())
        return error;
    if (parsed.shared.positional.size() != 2) return "give IN and OUT";
    parsed.in = parsed.shared.positional[0];
    parsed.out = parsed.shared.positional[1];
    parsed.plan.reduction = parsed.shared.reduction;
    return "";
}

// The frames that the ranges name in a file of `count`, in order.
std::string Expand(const std::vector<FrameRange> &ranges, uint32_t count,
                   std::vector<uint32_t> &frames) {
    // Appends the frames of each range in the order typed, repeats included, and returns the
    // error's words or an empty string. No ranges give no frames and no error, even for a file of
    // no frames.
    for (const FrameRange &range : ranges) {
        const uint32_t last = range.toEnd ? (count == 0 ? 0 : count - 1) : range.last;
        // The larger end is checked, so ranges that run backwards are covered too. It also catches
        // an open range that starts too late: "9-" in a file of 5 frames has last 4, and 9 is
        // refused.
        if (std::max(range.first, last) >= count)
            return "there is no frame " + std::to_string(std::max(range.first, last)) +
                   ": the frames are 0 to " + std::to_string(count - 1);
        if (range.first <= last)
            for (uint32_t i = range.first; i <= last; ++i) frames.push_back(i);
        else
            for (uint32_t i = range.first + 1; i-- > last;) frames.push_back(i);
    }
    return "";
}

} // namespace

// Runs in a fixed order: arguments, the whole source into memory, its frame count, the plan, then
// one of two ways to make the new bytes, and the writing last. Every failure before that leaves
// OUT untouched.
int RunEdit(const Arguments &args) {
    EditArguments parsed;
    if (const std::string error = Parse(args, parsed); !error.empty())
        return UsageError(("edit: " + error).c_str());
    if (!parsed.shared.force)
        if (const std::string other = OtherFormatName(parsed.out); !other.empty())
            return UsageError(("edit: " + other).c_str());
    std::string in = parsed.in;
    SpooledFile spool;
    if (in == "-" && !ReadFromStandardInputFor(in, spool, parsed.shared.maxPixels))
        return kExitFailed;
    const std::string what = "cannot edit " + std::string(ShownName(in));
    std::vector<uint8_t> source;
    if (const std::string reason = NotAFile(in); !reason.empty())
        return SayFailure(what, reason, Left::NothingWritten);
    if (const int unread = ReadWholeInput(in, source); unread != 0)
        return SayFailure(what, unread < 0 ? "it changed while it was read" : std::strerror(unread),
                          Left::NothingWritten);

    // The frames counted in the bytes read, as the edit finds them: the
    // file is read once (a file that changed while it was read is refused
    // above), so a pipe is edited as it was read.
    static const uint8_t kNone = 0;
    // data() of an empty vector may be null; kNone gives the call a real address to go with the
    // length 0.
    const uint8_t *bytes = source.empty() ? &kNone : source.data();
    // An edit that asks for no change, made only to check the source and count its frames; its
    // output is freed at once, after the count is taken.
    Qv3GifEdit plain = {};
    plain.size = sizeof plain;
    Qv3GifEdited whole = {};
    Qv3GifFailureDetail detail = {};
    const int32_t walked = Qv3GifEditBytes(bytes, source.size(), &plain, &whole, &detail);
    const uint32_t count = whole.frames;
    Qv3GifEditedFree(&whole);
    // The plain edit is refused as a bad call only for a file of no frames:
    // that is refused below, as every edit that leaves none.
    if (walked != Qv3GifFailureNone && walked != Qv3GifFailureBadCall)
        return SayFailure(what, FailureWords(detail, in), Left::NothingWritten);
    EditPlan &plan = parsed.plan;
    // Order matters: frames are kept, then deleted, then reversed. --delete names frames of the
    // source, not places in the kept list, and removes every repeat: --frames 0-3,1 with --delete
    // 1 leaves 0, 2, 3, and --reverse makes that 3, 2, 0.
    std::vector<uint32_t> dropped;
    std::string error = Expand(parsed.keep, count, plan.frames);
    if (error.empty()) error = Expand(parsed.drop, count, dropped);
    if (!error.empty()) return UsageError(("edit: " + error).c_str());
    // Tests what was typed, not the expanded list: without --frames every frame is kept.
    if (parsed.keep.empty())
        for (uint32_t i = 0; i < count; ++i) plan.frames.push_back(i);
    std::erase_if(plan.frames, [&](uint32_t frame) {
        return std::find(dropped.begin(), dropped.end(), frame) != dropped.end();
    });
    if (parsed.reverse) std::reverse(plan.frames.begin(), plan.frames.end());
    if (plan.frames.empty()) return UsageError("edit: no frames would be left");
    const std::vector<int32_t> &given = parsed.shared.delays;
    if (parsed.shared.delaysGiven && given.size() > plan.frames.size())
        return UsageError(("edit: --delays gives " + std::to_string(given.size()) + " delays for " +
                           std::to_string(plan.frames.size()) + " frames")
                              .c_str());
    // --delay for every frame; --delays for each, the last going on.
    if (!given.empty())
        for (size_t k = 0; k < plan.frames.size(); ++k)
            plan.delays.push_back(given[std::min(k, given.size() - 1)]);

    std::vector<uint8_t> out;
    uint32_t rewritten = 0;
    // Pixel edits need the frames decoded and encoded again; without them the library's edit works
    // on the source's bytes directly. Both ways leave the finished file in `out`.
    if (parsed.pixels.Any()) {
        if (!EncodeEditedFrames(source, plan, parsed.pixels, parsed.shared.maxPixels, out, error))
            return SayFailure(what, error, Left::NothingWritten);
        rewritten = uint32_t(plan.frames.size());
        if (parsed.lossy != 0) {
            // The frames made, their streams made again taking near matches.
            Qv3GifEdit edit = {};
            // Only the tolerance is set. The plan's frame numbers refer to the source and must not
            // be applied again to the file just made: after --frames 5 that file has a single
            // frame, number 0.
            edit.size = sizeof edit;
            edit.lossy = parsed.lossy;
            Qv3GifEdited made = {};
            Qv3GifFailureDetail detail = {};
            if (Qv3GifEditBytes(out.data(), out.size(), &edit, &made, &detail) != Qv3GifFailureNone)
                return SayFailure(what, FailureWords(detail, in), Left::NothingWritten);
            // Copied before the free below, which ends the life of made.bytes.
            out.assign(made.bytes, made.bytes + made.length);
            Qv3GifEditedFree(&made);
        }
    } else {
        std::vector<uint16_t> delays(plan.delays.begin(), plan.delays.end());
        // These pointers, like those to the delays and frames, borrow from `plan` and the local
        // vectors, which must stay unchanged until the edit has returned.
        std::vector<const char *> comments;
        for (const std::string &comment : plan.comments) comments.push_back(comment.c_str());
        Qv3GifEdit edit = {};
        edit.size = sizeof edit;
        edit.frames = plan.frames.data();
        edit.frameCount = uint32_t(plan.frames.size());
        // The flag is set only when delays were given; otherwise the edit is not asked to change
        // them. The loop count below works the same way, with -2 for not given.
        if (!delays.empty()) {
            edit.changes |= Qv3GifEditDelay;
            edit.delays = delays.data();
            edit.delayCount = uint32_t(delays.size());
        }
        if (plan.loop != -2) {
            edit.changes |= Qv3GifEditLoop;
            edit.loopCount = plan.loop;
        }
        edit.dropComments = plan.dropComments ? 1 : 0;
        edit.comments = comments.data();
        edit.commentCount = uint32_t(comments.size());
        edit.maxPixels = parsed.shared.maxPixels;
        edit.lossy = parsed.lossy;
        Qv3GifEdited made = {};
        Qv3GifFailureDetail detail = {};
        if (Qv3GifEditBytes(source.data(), source.size(), &edit, &made, &detail) !=
            Qv3GifFailureNone)
            return SayFailure(what, FailureWords(detail, in), Left::NothingWritten);
        out.assign(made.bytes, made.bytes + made.length);
        rewritten = made.rewritten;
        Qv3GifEditedFree(&made);
    }
    // No header is passed, as `out` is already a complete file. IN was read whole before this, and
    // a regular OUT is replaced only by a finished copy, so the two may name the same file.
    if (!WriteImageFile(parsed.out, nullptr, 0, out.data(), out.size(), error))
        return SayFailure("cannot write " + parsed.out, error, Left::NothingWritten);
    // With "-" the GIF itself goes to standard output, and no notice is given.
    if (!parsed.shared.quiet && parsed.out != "-") {
        const size_t frames = plan.frames.size();
        std::string notice = std::to_string(frames) + " frame" + (frames == 1 ? "" : "s") +
                             " written to " + parsed.out;
        // After pixel edits every frame was encoded again because that was asked for, so the
        // explanation is given only for the library's own edit.
        if (rewritten != 0 && !parsed.pixels.Any())
            notice += " (" + std::to_string(rewritten) + " encoded again: what they showed " +
                      "depended on frames now left out or moved)";
        SayNotice(notice);
    }
    return kExitOk;
}
