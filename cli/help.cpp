// The help of each command, and the overview made from them.
#include "tool.h"

#include <cstdio>
#include <string>

namespace {

// A command's usage line is its operands, its own options, then those of
// the shared table (ImageOptions) that it takes; its summary goes into the
// overview and its text into its own help.
struct CommandHelp {
    const char *name;
    const char *operands;
    // Starts with a space when not empty, because UsageOf joins it straight onto the operands.
    const char *ownOptions;
    // Option bits for OptionsUsage; 0 when the command takes none from the shared table, even if
    // ownOptions spells out an option of the same name, as load does with --quiet.
    uint32_t sharedOptions;
    // One line without a newline; OverviewText adds it.
    const char *summary;
    // Whole lines, the last one ended too, since CommandHelpText prints nothing after it.
    const char *text;
};

// What save, append and make have in common; each adds its own bits to these. A bit added here
// shows up in the usage of all three.
constexpr uint32_t kImageOptions = OptionInterlace | OptionTransparent | OptionComment |
                                   OptionReduction | OptionQuiet | OptionForce | OptionMaxPixels;

// The order here is the order of the overview, both in its usage lines and in its summaries. A new
// entry is found by FindCommand at once, but the general usage line in UsageError lists the names
// by hand and has to be extended with it.
const CommandHelp kCommands[] = {
    {"info", "FILE [FRAME]", " [--json]", 0,
     "describe a whole GIF file, every frame, or the module's record of one frame",
     "Without FRAME, describes the whole file: the screen, the loop count, every extension\n"
     "(an application's by its identifier) and comment before the frame it precedes, every\n"
     "frame with its place, table and its bits, the depth a load gives, interlacing, delay,\n"
     "disposal and transparency, the frame a cut file ends in, the bytes after the trailer.\n"
     "With FRAME, prints the module's record of that frame. --json prints one JSON object.\n"},
    {"load", "FILE FRAME OUT", " [--format png|bmp] [--coalesce] [--quiet] [--max-pixels N]", 0,
     "write one frame as a PNG or BMP file (\"-\": standard output)",
     "Writes frame FRAME (from 0) of FILE as a PNG file (OUT ending in .png) or a BMP file\n"
     "(.bmp, no extension, a device, or \"-\" for standard output), unless --format says.\n"
     "A PNG keeps the frame's transparent index and its place on the screen. --coalesce\n"
     "writes the frame as a viewer shows it: the screen with the frames up to it composed.\n"},
    {"frames", "FILE OUTDIR", " [--format png|bmp] [--coalesce] [--quiet] [--max-pixels N]", 0,
     "write every frame as OUTDIR/frame-000.png (or .bmp), ...",
     "Writes every frame as OUTDIR/frame-000.png, ..., reading FILE once: indexed PNG files\n"
     "(--format bmp: BMP files). --coalesce writes each frame as a viewer shows it, an RGBA\n"
     "PNG of the screen.\n"},
    {"save", "IN OUT.gif", "", kImageOptions | OptionFrame,
     "write a PNG, BMP, JPEG or WebP image or a GIF's frame as a GIF file",
     "Writes a PNG, BMP, JPEG or WebP file, or frame --frame N (0) of a GIF or an animated\n"
     "WebP as a viewer shows it (IN \"-\": standard input), as a GIF89a file: palette images\n"
     "exactly, others of at most 256 colors as a palette of their colors, and images of more\n"
     "(photos) reduced to --colors N (256), dithered unless --dither none; pixels of alpha\n"
     "below --alpha-threshold N (128) are transparent, the rest opaque. A palette of at most 2\n"
     "colors is written at 1 bit per pixel, of at most 16 at 4 (a palette BMP keeps its own).\n"
     "An OUT.gif named .png, .bmp and the like is refused unless --force.\n"},
    {"append", "IN ANIM.gif", "",
     kImageOptions | OptionFrame | OptionAt | OptionDelay | OptionDisposal | OptionRebuild,
     "add an image (as save takes it) as the last frame of an animation",
     "Adds an image, as save takes it, as the last frame of an animation, every byte before it\n"
     "kept: at --at X,Y, with --delay (the last frame's), --disposal D (keep, background,\n"
     "previous or unspecified; keep unless given) and --transparent of its own. --rebuild has\n"
     "the module rebuild it from its frames' pixels; where that would change how it looks, or\n"
     "replace a file that is not a whole GIF, it refuses and says what would change, unless\n"
     "--force.\n"},
    {"make", "OUT.gif IN...", "",
     kImageOptions | OptionDelay | OptionDelays | OptionLoop | OptionDisposal,
     "an animation from PNG, BMP, JPEG and WebP images and GIFs' frames",
     "Writes the PNG, BMP, JPEG and WebP images IN (and a GIF's frames as shown; one IN may be\n"
     "\"-\", standard input), in order, as the frames of an animation, in one pass:\n"
     "each at 0,0 with its delay (--delay for all, --delays for each, the last going on, no\n"
     "more than there are frames; 10 cs unless given), the screen as large as the largest.\n"
     "--loop N writes N as the count of repeats: browsers play the animation N+1 times (0,\n"
     "the default: for ever); --loop none plays it once. Without --loop, a GIF as the first\n"
     "IN gives its own count, or its absence; a GIF's comments and application extensions\n"
     "are kept. Pixels of alpha 0 are transparent, or those of --transparent. --disposal\n"
     "keep (the default; unspecified is written as keep), background or previous: what is\n"
     "done with an image's frame after it is shown. Each frame after the first is written as\n"
     "the part of the screen it changes, where it is (for images, where neither --transparent\n"
     "nor --disposal background or previous is given), each color table as small as its\n"
     "frame allows, one global table where the colors fit: a viewer shows the same.\n"},
    {"edit", "IN.gif OUT.gif",
     " [--frames LIST] [--delete LIST] [--reverse] [--loop N|forever|none] [--comment TEXT]"
     " [--no-comments] [--crop X,Y,WxH] [--flip horizontal|vertical] [--rotate 90|180|270]"
     " [--resize WxH] [--resize-light linear|srgb] [--lossy N]",
     OptionDelay | OptionDelays | OptionReduction | OptionQuiet | OptionForce | OptionMaxPixels,
     "select, reorder and reverse frames, set delays, loop and comments, resize, crop, rotate",
     "Writes IN (\"-\": standard input) as OUT (\"-\": standard output), edited. --frames keeps\n"
     "the frames of LIST in its order (N, A-B, B-A counting down, A- to the last, joined by\n"
     "commas; a frame may come more than once), --delete drops those of LIST, --reverse\n"
     "reverses what is left. --delay gives every frame one delay, --delays each its own (the\n"
     "last going on). --loop N writes N as the looping extension's count (browsers play the\n"
     "animation N+1 times), forever is 0, none writes none (played once). --comment adds a\n"
     "comment before the trailer (again for more); --no-comments drops the file's own.\n"
     "These change only the blocks they must: every other byte is copied. A frame whose\n"
     "look depended on frames that are left out or now come before it in another order is\n"
     "encoded again, as the part of the screen it must change to show what it showed.\n"
     "--crop, --flip, --rotate (clockwise), --resize (Wx_ or _xH keeps the aspect; the mean\n"
     "of the pixels each new pixel covers, in linear light unless --resize-light srgb),\n"
     "applied in that order, and --colors N or --dither encode every frame again from the\n"
     "frames as shown. --lossy N encodes every frame's image data again, a pixel taking the\n"
     "index of a color within N of its own (red, green, blue distance) where that saves codes.\n"},
    {"optimize", "IN.gif OUT.gif", "", OptionQuiet,
     "make a GIF file as small as it gets, every frame shown the same",
     "Writes IN (\"-\": standard input) as the smallest GIF file that shows the same frames,\n"
     "pixel for pixel, for as long: colour tables of the fewest entries, one global table\n"
     "where the colours fit, frames cropped to what changes, unchanged pixels transparent\n"
     "where that is smaller, frames that show the same as the one before merged (their\n"
     "delays added), each frame's data encoded again or kept, whichever is smaller. Loop\n"
     "count, comments and application extensions stay. OUT (\"-\": standard output) is never\n"
     "larger than IN: a file that cannot be made smaller, or is damaged or cut short, is\n"
     "written as it is. Prints the sizes on stderr unless --quiet.\n"},
};

// Goes at the end of the overview only; the help of a single command doesn't repeat it.
const char *const kNotes =
    "-- ends the options, so that a name may begin with -; --name=value is --name value.\n"
    "Frames count from 0; delays are in hundredths of a second. A progress bar is drawn on\n"
    "stderr when it is a terminal, unless --quiet is given. An image or frame of more than\n"
    "178956970 pixels is refused unless --max-pixels N says otherwise (0: no limit).\n"
    "Ctrl-C cancels and leaves every file as it was.\n"
    "Exit status: 0 on success; 1 when a file cannot be read or written or the module fails\n"
    "(the reason on stderr); 2 for a usage error; 3 when load or frames wrote frames of a\n"
    "damaged file; 128+N when signal N cancelled the run.\n";

// Matches the whole name, case included, and gives null for an unknown one. The pointer is into
// the constant table, so it stays valid for the whole run.
const CommandHelp *FindCommand(std::string_view name) {
    for (const CommandHelp &command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

// One unbroken line without a newline, such as "qv3gif info FILE [FRAME] [--json]" followed by
// what OptionsUsage gives for the shared bits. Wrapped relies on the two spaces, after the
// program's name and after the command's, that are put in here.
std::string UsageOf(const CommandHelp &command) {
    return std::string("qv3gif ") + command.name + " " + command.operands + command.ownOptions +
           OptionsUsage(command.sharedOptions);
}

// A usage line broken before a bracket where it passes `width`, the lines
// after the first lined up under the command's operands.
std::string Wrapped(const std::string &usage, const std::string &indent, size_t width) {
    // The column after the second space, where the operands start: in "qv3gif info FILE" the
    // spaces are at 6 and 11, so hang is 12.
    const size_t hang = usage.find(' ', usage.find(' ') + 1) + 1;
    std::string out = indent, line;
    // Spaces inside brackets don't end a word, so "[--format png|bmp]" is never split across
    // lines.
    int depth = 0;
    size_t start = 0;
    // Runs one step past the last character: that extra pass has no space to find and is what
    // hands the last word on.
    for (size_t i = 0; i <= usage.size(); ++i) {
        if (i < usage.size()) {
            depth += usage[i] == '[' ? 1 : usage[i] == ']' ? -1 : 0;
            if (usage[i] != ' ' || depth != 0) continue;
        }
        const std::string word = usage.substr(start, i - start);
        start = i + 1;
        // The width counts the hanging spaces but not the indent. With 94, a line of 80 takes a
        // word of 13 (80 + 1 + 13 = 94) and breaks before one of 14. A word too long for any line
        // isn't cut: it goes on a line of its own and runs over. The check for an empty line keeps
        // the first word from being preceded by a blank line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + indent;
            line = std::string(hang, ' ') + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
    }
    // The last line is still in line, not yet in out, and gets its newline here, so a result
    // always ends in one.
    return out + line + "\n";
}

} // namespace

// True only for names in the table. "help" isn't one of them, though the overview offers it, so a
// caller has to deal with it separately.
bool IsCommand(std::string_view name) {
    return FindCommand(name) != nullptr;
}

// Builds the text and leaves printing to the caller: the wrapped usage lines, a blank line, a
// summary for each command, then the notes.
std::string OverviewText() {
    std::string text = "usage:\n";
    for (const CommandHelp &command : kCommands) text += Wrapped(UsageOf(command), "  ", 94);
    text += "\n";
    for (const CommandHelp &command : kCommands) {
        const std::string name = command.name;
        // Names are padded to 8 characters to line the summaries up: "info" gets 4 spaces. A name
        // of 8 or more, such as "optimize", gets one space instead; without that case the unsigned
        // subtraction would give no space at 8 and wrap to a huge count beyond it.
        text += "  " + name + std::string(name.size() < 8 ? 8 - name.size() : 1, ' ') +
                command.summary + "\n";
    }
    text += "  qv3gif help CMD or qv3gif CMD --help: the help of one command; qv3gif --version\n\n";
    return text + kNotes;
}

// Stops at "--", after which "--help" may be the name of a file: "a.gif -h" asks for help, "-- -h"
// doesn't. Each argument is looked at by itself, without regard to whether it follows an option
// that takes a value.
bool AsksForHelp(const Arguments &args) {
    for (std::string_view arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// Prints to stdout and returns the exit status. For an unknown name the message starts with
// "help:", which is no command in the table, so UsageError falls back to the general usage line.
int CommandHelpText(std::string_view name) {
    const CommandHelp *command = FindCommand(name);
    if (command == nullptr) return UsageError(("help: no command " + std::string(name)).c_str());
    // The indent is as wide as "usage: ", 7 characters. It is cut from the first line, where that
    // word is printed instead, and stays on the others so that they line up. Wrapped has already
    // ended the text with a newline, so the format adds none.
    const std::string usage = Wrapped(UsageOf(*command), "       ", 94).substr(7);
    std::printf("usage: %s%s", usage.c_str(), command->text);
    return kExitOk;
}

// Returns the usage exit status, so that a caller can report and return in one statement. It
// writes to stderr, which keeps the message out of an image or GIF being sent to standard output.
int UsageError(const char *message) {
    // "cmd: ..." names the command whose usage line is shown.
    const std::string_view text(message);
    // Only the text before the first colon is looked up: "load: ..." shows the usage of load. With
    // no colon, or with something else before it, the lookup finds nothing and the general line is
    // shown, so a message without a command is fine too.
    const size_t colon = text.find(':');
    const CommandHelp *command =
        colon == std::string_view::npos ? nullptr : FindCommand(text.substr(0, colon));
    // Not wrapped, unlike in the help: the usage goes out as one line however long it is.
    const std::string usage =
        command != nullptr
            ? UsageOf(*command)
            : "qv3gif COMMAND ... (info, load, frames, save, make, append, edit, optimize)";
    std::fprintf(stderr, "qv3gif: %s\nusage: %s\nRun 'qv3gif --help' for every command.\n", message,
                 usage.c_str());
    return kExitUsage;
}
