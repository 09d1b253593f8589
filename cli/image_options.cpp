// The options that save, append and make share: one table, one parser,
// the same words and values for every command that takes an option.
#include "tool.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <strings.h>

// Turns command-line words into an ImageOptions, driven by one table of options. ParseImageOptions
// walks the arguments, looks each option up among those the command takes, sets flags itself and
// hands values to TakeValue; OptionsUsage prints the same table. The result is an error text,
// empty on success, and after an error the options may be half filled and should not be used. The
// number parsers accept a text only as a whole and leave the target alone when they refuse it.
bool ParseMaxPixels(std::string_view text, uint64_t &value) {
    // strtoull needs a closing zero byte, which a string_view does not promise.
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(copy.c_str(), &end, 10);
    // An empty text would otherwise parse as 0, which means no limit. strtoull takes a leading
    // minus and wraps the value round, so that sign is turned down by hand; errno catches numbers
    // too large for the type.
    if (copy.empty() || copy[0] == '-' || *end != '\0' || errno != 0) return false;
    value = parsed;
    return true;
}

std::string OtherFormatName(const std::string &gif) {
    // GIF bytes under another format's name would mislead whoever opens it.
    const size_t dot = gif.find_last_of('.'), slash = gif.find_last_of('/');
    // A dot before the last slash belongs to a directory: in "out.d/anim" the dot is at 3 and the
    // slash at 5, so the name has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    const std::string extension = gif.substr(dot + 1);
    for (const char *other : {"png", "bmp", "jpg", "jpeg", "webp", "tif", "tiff", "ico"})
        if (strcasecmp(extension.c_str(), other) == 0)
            return gif + " names a ." + extension +
                   " file, and a GIF file is written (--force writes it all the same)";
    return "";
}

// Takes exactly three numbers. For "255,0,10" the first two end at a comma and the third is all
// that is left, so "1,2,3,4" fails on "3,4". On failure rgb may already hold the first values.
bool ParseRgb(std::string_view text, int32_t rgb[3]) {
    for (int i = 0; i < 3; ++i) {
        const size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos || !ParseInt32(text.substr(0, comma), rgb[i]) ||
            rgb[i] < 0 || rgb[i] > 255)
            return false;
        text = i < 2 ? text.substr(comma + 1) : std::string_view();
    }
    return true;
}

bool ParseInt32(std::string_view text, int32_t &value) {
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(copy.c_str(), &end, 10);
    // long has 64 bits on many platforms, so a number can pass strtol without an errno and still
    // not fit; the range test keeps the cast below exact.
    if (copy.empty() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

namespace {

// One row for each option name. Several names may share a bit, as the three of OptionReduction do,
// and a command then takes all of them or none.
struct OptionRow {
    uint32_t bit;
    const char *name;
    const char *value; // shown in the usage line; null: the option takes none
};

// In the order the usage lines show them.
const OptionRow kOptions[] = {
    {OptionAt, "--at", "X,Y"},
    {OptionDelay, "--delay", "N"},
    {OptionDelays, "--delays", "N,N,..."},
    {OptionLoop, "--loop", "N|none"},
    {OptionDisposal, "--disposal", "D"},
    {OptionInterlace, "--interlace", nullptr},
    {OptionTransparent, "--transparent", "R,G,B"},
    {OptionComment, "--comment", "TEXT"},
    {OptionReduction, "--colors", "N"},
    {OptionReduction, "--dither", "none|floyd-steinberg"},
    {OptionReduction, "--alpha-threshold", "N"},
    {OptionQuiet, "--quiet", nullptr},
    {OptionFrame, "--frame", "N"},
    {OptionMaxPixels, "--max-pixels", "N"},
    {OptionRebuild, "--rebuild", nullptr},
    {OptionForce, "--force", nullptr},
};

// Matches whole names only, so "--at=1,2" is not found. An option this command does not take gives
// null just like an unknown one, and both get the same error.
const OptionRow *FindOption(std::string_view name, uint32_t takes) {
    for (const OptionRow &row : kOptions)
        if ((row.bit & takes) && name == row.name) return &row;
    return nullptr;
}

// Delays "N,N,...", each 0 to 65535, none empty.
bool ParseDelays(std::string_view text, std::vector<int32_t> &delays) {
    delays.clear();
    for (;;) {
        const size_t comma = text.find(',');
        int32_t delay = 0;
        // With no comma left, substr(0, npos) is the whole rest. "10,20" gives 10 and then 20;
        // "10," leaves an empty text after the comma, which ParseInt32 refuses.
        if (!ParseInt32(text.substr(0, comma), delay) || delay < 0 || delay > 65535) return false;
        delays.push_back(delay);
        if (comma == std::string_view::npos) return true;
        text = text.substr(comma + 1);
    }
}

// The value of one option into `out`: a usage error's text, or empty.
std::string TakeValue(std::string_view name, std::string_view value, ImageOptions &out) {
    int32_t number = 0;
    if (name == "--at") {
        const size_t comma = value.find(',');
        // The second part must be a number to its end, so "3,4,5" fails on "4,5". The numbers land
        // in out before their range is tested, which is harmless as an error ends the command
        // line.
        if (comma == std::string_view::npos || !ParseInt32(value.substr(0, comma), out.left) ||
            !ParseInt32(value.substr(comma + 1), out.top) || out.left < 0 || out.left > 65535 ||
            out.top < 0 || out.top > 65535)
            return "--at takes X,Y, each 0 to 65535";
    } else if (name == "--delay" || name == "--delays") {
        // Parsed into a local list first, so a bad value leaves out.delays as it was. Both options
        // fill the same list; the two flags record which one did.
        std::vector<int32_t> delays;
        if (!ParseDelays(value, delays) || (name == "--delay" && delays.size() != 1))
            return std::string(name) + " takes hundredths of a second, 0 to 65535" +
                   (name == "--delays" ? ", for each frame: N,N,..." : "");
        out.delays = delays;
        (name == "--delay" ? out.delayGiven : out.delaysGiven) = true;
    } else if (name == "--loop") {
        // -1 stands for none, which keeps it apart from 0, a loop for ever.
        out.loopGiven = true;
        if (value == "none")
            out.loop = -1;
        else if (!ParseInt32(value, out.loop) || out.loop < 0 || out.loop > 65535)
            return "--loop takes the loop count, 0 to 65535 (0: for ever; N: browsers play N + 1 "
                   "times), or none (play once)";
    } else if (name == "--disposal") {
        out.disposal = DisposalNamed(value);
        if (out.disposal < 0)
            return "--disposal takes keep, background, previous or unspecified (1, 2, 3, 0)";
    } else if (name == "--transparent") {
        if (!ParseRgb(value, out.rgb)) return "--transparent takes R,G,B, each 0 to 255";
        out.transparent = true;
    } else if (name == "--comment") {
        out.comment = std::string(value);
    } else if (name == "--colors") {
        // The number goes through a signed local so that a negative one is refused before the cast
        // to unsigned could make it huge.
        if (!ParseInt32(value, number) || number < 2 || number > 256)
            return "--colors takes the most colors of the palette, 2 to 256";
        out.reduction.colors = uint32_t(number);
    } else if (name == "--dither") {
        if (value == "none")
            out.reduction.dither = ColorReduction::DitherNone;
        else if (value == "floyd-steinberg")
            out.reduction.dither = ColorReduction::DitherFloydSteinberg;
        else
            return "--dither takes none or floyd-steinberg";
    } else if (name == "--alpha-threshold") {
        // 256 is allowed on purpose: no alpha byte reaches it, so every pixel counts as below. At
        // 0 none does.
        if (!ParseInt32(value, number) || number < 0 || number > 256)
            return "--alpha-threshold takes the alpha, 0 to 256, below which a pixel is "
                   "transparent";
        out.reduction.alphaThreshold = uint32_t(number);
    } else if (name == "--frame") {
        if (!ParseInt32(value, out.frame) || out.frame < 0)
            return "--frame takes the frame of a GIF input, from 0";
    } else if (name == "--max-pixels") {
        if (!ParseMaxPixels(value, out.maxPixels))
            return "--max-pixels takes a number of pixels (0: no limit)";
    }
    return "";
}

// What an option given without its value needs, as its usage error says.
std::string MissingValue(std::string_view name, ImageOptions &scratch) {
    // An empty text is a valid comment, so TakeValue would report no error for it. The other
    // options with a value all refuse an empty one, and their refusal doubles as the message here.
    if (name == "--comment") return "--comment takes a text";
    return TakeValue(name, "", scratch);
}

} // namespace

// Options and positional arguments may be mixed in any order. A value option given twice keeps its
// later value.
std::string ParseImageOptions(const Arguments &args, uint32_t takes, ImageOptions &out) {
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" and an empty argument are positional, and after "--" so is everything, which
        // lets a file name start with a dash.
        if (!options || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        const OptionRow *row = FindOption(arg, takes);
        if (row == nullptr) return "unknown option " + std::string(arg);
        if (row->value == nullptr) {
            // The bit picks the flag, and whatever is not named here ends at out.force. A new
            // option without a value needs its own branch, or it would act as --force.
            bool &flag = row->bit == OptionInterlace ? out.interlace
                         : row->bit == OptionQuiet   ? out.quiet
                         : row->bit == OptionRebuild ? out.rebuild
                                                     : out.force;
            flag = true;
            continue;
        }
        if (i + 1 == args.size()) {
            // TakeValue may write fields before it finds the value bad, so it gets a throwaway
            // object.
            ImageOptions scratch;
            return MissingValue(arg, scratch);
        }
        // The next argument is the value whatever it looks like: "--at -1,2" is told its range is
        // wrong, not that "-1,2" is an unknown option.
        if (std::string error = TakeValue(arg, args[++i], out); !error.empty()) return error;
    }
    // Tested after the loop, so the order of the two options makes no difference.
    if (out.delayGiven && out.delaysGiven)
        return "--delay gives every frame one delay and --delays each its own: give one of them";
    return "";
}

// Each option the command takes adds a leading space and brackets, as in " [--at X,Y]
// [--interlace]", so the text can follow a command's name directly.
std::string OptionsUsage(uint32_t takes) {
    std::string usage;
    for (const OptionRow &row : kOptions) {
        if (!(row.bit & takes)) continue;
        usage += std::string(" [") + row.name;
        if (row.value != nullptr) usage += std::string(" ") + row.value;
        usage += "]";
    }
    return usage;
}
