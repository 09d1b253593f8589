// qv3gif info: the description of a whole file, or the record of one frame.
#include "qv3gif_host.h"
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the length of the sequence. A continuation byte in
        // this place, or one from 0xF8 up, begins no sequence and gives 0.
        const size_t length = lead < 0x80         ? 1
                              : lead >> 5 == 0x6  ? 2
                              : lead >> 4 == 0xE  ? 3
                              : lead >> 3 == 0x1E ? 4
                                                  : 0;
        // A sequence that the end of the text cuts off is refused before its missing bytes are
        // read.
        if (length == 0 || i + length > text.size()) return false;
        // The shifted mask keeps the payload of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. C3 A9 thus becomes 3 << 6 | 0x29 = 0xE9.
        uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 0x2) return false;
            point = point << 6 | (next & 0x3F);
        }
        // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0,
        // which is below 0x80 and so an overlong form.
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Text from a file (a name, a comment) as UTF-8: as it is where its bytes
// are UTF-8, else each byte as the ISO-8859-1 character it stands for.
std::string AsUtf8(std::string_view text) {
    // The choice is made for the text as a whole: a single malformed byte makes every byte from
    // 0x80 up count as ISO-8859-1.
    if (IsUtf8(text)) return std::string(text);
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // ISO-8859-1 codes equal the first 256 code points, so two bytes always do: E9 becomes
            // C0 | 3 = C3 and 80 | 29 = A9.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A JSON string, always valid: UTF-8 (see AsUtf8), with quotes, backslashes
// and control characters escaped.
void PrintJsonString(std::string_view raw) {
    // Converted first, so that the escaping below only ever meets valid UTF-8 and can pass bytes
    // from 0x80 on unchanged.
    const std::string text = AsUtf8(raw);
    std::putchar('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            std::printf("\\%c", c);
        } else if (c < 0x20) {
            std::printf("\\u%04x", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('"');
}

// An extension as the walk met it: its label, an application extension's
// identifier, a comment's text, and the whole frames before it.
struct ExtensionMet {
    uint8_t label;
    std::string identifier; // of an application extension
    bool application = false;
    std::string comment;
    // As a count of frames already met, it is also the index of the frame that would come next.
    size_t beforeFrame;
};

// What the module's walk of a whole file met.
struct FileDescription {
    // Stays empty until the walk has reported the screen. Both printers take an empty version to
    // mean that nothing about the file is known.
    std::string version;
    uint16_t width = 0, height = 0;
    uint32_t globalColors = 0;
    uint8_t background = 0;
    int32_t loop = -1; // none
    std::vector<std::string> comments;
    std::vector<Qv3GifFrameDescription> frames;
    std::vector<ExtensionMet> extensions;
    // cutMet says the file ends inside a frame; cutPlaced says that frame's position and size were
    // still read, so only then may the fields of `cut` be shown.
    bool cutPlaced = false, cutMet = false;
    Qv3GifFrameDescription cut = {};
};

// The bits of a table of `colors` entries (a power of two).
uint32_t TableBits(uint32_t colors) {
    // Counts up to the first power of two that holds the colors: 4 gives 2, 256 gives 8, and 0 or
    // 1 gives 0.
    uint32_t bits = 0;
    while (bits < 31 && (1u << bits) < colors) ++bits;
    return bits;
}

std::string Bits(uint32_t bits) {
    return std::to_string(bits) + (bits == 1 ? " bit" : " bits");
}

// Null marks a label without a name. The JSON then writes null and the text output falls back to
// the number.
const char *LabelName(uint8_t label) {
    switch (label) {
    case Qv3GifLabelGraphicControl:
        return "graphic control";
    case Qv3GifLabelComment:
        return "comment";
    case Qv3GifLabelPlainText:
        return "plain text";
    case Qv3GifLabelApplication:
        return "application";
    default:
        return nullptr;
    }
}

// An identifier as a line shows it: printable ASCII as it is, any other
// byte as "?".
std::string Printable(const std::string &text) {
    // Keeps control bytes from a file's identifier out of the terminal, and the line in one piece.
    std::string out;
    for (unsigned char c : text) out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    return out;
}

// A comment on lines of its own: UTF-8 (as AsUtf8 makes it), a line
// break as a new line indented by two, other control characters as "?".
std::string CommentLines(const std::string &raw) {
    std::string out;
    const std::string text = AsUtf8(raw);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Of a CR LF pair the CR is dropped and the LF makes the break, so the pair gives one new
        // line and not two. A CR on its own still breaks the line.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\n' || c == '\r')
            out += "\n  ";
        else
            out += c < 0x20 && c != '\t' ? '?' : c == 0x7F ? '?' : char(c);
    }
    return out;
}

} // namespace

// The field in a GIF has three bits, so 4 to 7 can occur and share one name.
const char *DisposalName(uint8_t disposal) {
    switch (disposal) {
    case 0:
        return "unspecified";
    case 1:
        return "keep";
    case 2:
        return "background";
    case 3:
        return "previous";
    default:
        return "reserved";
    }
}

// Compares with DisposalName itself, so the words read and the words printed cannot drift apart.
// "background" and "2" both give 2; "reserved" and "4" are outside the loop and give -1.
int32_t DisposalNamed(std::string_view text) {
    for (uint8_t disposal = 0; disposal < 4; ++disposal)
        if (text == DisposalName(disposal) || text == std::to_string(disposal)) return disposal;
    return -1;
}

namespace {

// A complete walk and one cut short both give an empty text; the caller words the cut itself,
// since that needs the frame's number.
const char *WalkEndText(int32_t end) {
    switch (end) {
    case Qv3GifWalkNotGif:
        return "not a GIF file";
    case Qv3GifWalkNoTrailer:
        return "no trailer";
    case Qv3GifWalkUnreadable:
        return "the file cannot be read";
    default:
        return "";
    }
}

// Whether an extension comes before a frame: a whole one, or the one a
// cut file ends in.
bool PrecedesAFrame(size_t beforeFrame, const FileDescription &file) {
    // In a file of 3 whole frames, an extension met after the third has beforeFrame 3. It precedes
    // a frame only if the file was cut inside frame 3; otherwise it trails the last one.
    return beforeFrame < file.frames.size() || (file.cutMet && beforeFrame == file.frames.size());
}

// Where an extension stands among the frames, for a line.
std::string Before(size_t beforeFrame, const FileDescription &file) {
    if (PrecedesAFrame(beforeFrame, file)) return "before frame " + std::to_string(beforeFrame);
    return file.frames.empty() ? "with no frame after it" : "after the last frame";
}

// Serves whole frames and the cut one alike, so both have the same keys.
void PrintJsonFrame(const Qv3GifFrameDescription &f) {
    std::printf("{\"left\":%u,\"top\":%u,\"width\":%u,\"height\":%u,"
                "\"bitsPerPixel\":%u,\"colors\":%u,\"tableBits\":%u,\"localTable\":%s,"
                "\"interlaced\":%s,\"delay\":%u,\"disposal\":%u,\"transparent\":",
                f.left, f.top, f.width, f.height, f.bitsPerPixel, f.colors, TableBits(f.colors),
                f.localTable ? "true" : "false", f.interlaced ? "true" : "false", f.delay,
                f.disposal);
    // A negative index means that the frame has no transparent color.
    if (f.transparent < 0)
        std::printf("null}");
    else
        std::printf("%d}", f.transparent);
}

// Writes one object on one line whatever the walk's end was, so a reader always gets JSON that
// closes. Without a version it holds just the file's name and the error.
void PrintJson(const FileDescription &file, const char *shown, int32_t end, uint64_t trailing,
               const std::string &error) {
    std::printf("{\"file\":");
    PrintJsonString(shown);
    if (!file.version.empty()) {
        std::printf(",\"version\":\"%s\",\"screen\":{\"width\":%u,\"height\":%u,"
                    "\"colors\":%u,\"tableBits\":%u,\"background\":%u}",
                    file.version.c_str(), file.width, file.height, file.globalColors,
                    file.globalColors ? TableBits(file.globalColors) : 0, file.background);
        if (file.loop < 0)
            std::printf(",\"loop\":null");
        else
            std::printf(",\"loop\":%d", file.loop);
        std::printf(",\"comments\":[");
        for (size_t i = 0; i < file.comments.size(); ++i) {
            if (i) std::putchar(',');
            PrintJsonString(file.comments[i]);
        }
        // Every extension in file order: its label, its name (null for an
        // unknown label), an application's identifier, a comment's text,
        // and the frame it precedes (null after the last).
        std::printf("],\"extensions\":[");
        for (size_t i = 0; i < file.extensions.size(); ++i) {
            const ExtensionMet &e = file.extensions[i];
            std::printf("%s{\"label\":%u,\"name\":", i ? "," : "", e.label);
            if (const char *name = LabelName(e.label); name != nullptr)
                PrintJsonString(name);
            else
                std::printf("null");
            if (e.application) {
                std::printf(",\"identifier\":");
                PrintJsonString(e.identifier);
            }
            if (e.label == Qv3GifLabelComment) {
                std::printf(",\"text\":");
                PrintJsonString(e.comment);
            }
            if (PrecedesAFrame(e.beforeFrame, file))
                std::printf(",\"beforeFrame\":%zu}", e.beforeFrame);
            else
                std::printf(",\"beforeFrame\":null}");
        }
        std::printf("],\"frames\":[");
        for (size_t i = 0; i < file.frames.size(); ++i) {
            if (i) std::putchar(',');
            PrintJsonFrame(file.frames[i]);
        }
        std::printf("]");
        // Bytes after the trailer have a meaning only if the trailer was reached, so the key is
        // left out for any other end.
        if (end == Qv3GifWalkComplete)
            std::printf(",\"trailingBytes\":%llu", static_cast<unsigned long long>(trailing));
        // A frame cut before its position was known has no values to print, so it shows only
        // through the error.
        if (file.cutMet && file.cutPlaced) {
            std::printf(",\"cutFrame\":");
            PrintJsonFrame(file.cut);
        }
    }
    if (end != Qv3GifWalkComplete) {
        std::printf(",\"error\":");
        PrintJsonString(error);
    }
    std::printf("}\n");
}

// "local table of 4 colors (2 bits), loaded as 4 bits per pixel": the
// file's own depth, then the DIB's that a load gives.
std::string Depths(const Qv3GifFrameDescription &f) {
    // The two depths can differ, so both are told: the table's own bits and the bits per pixel of
    // the loaded DIB.
    return std::string(f.localTable ? "local" : "global") + " table of " +
           std::to_string(f.colors) + " colors (" + Bits(TableBits(f.colors)) + "), loaded as " +
           Bits(f.bitsPerPixel) + " per pixel";
}

void PrintText(const FileDescription &file, const char *shown, int32_t end, uint64_t trailing) {
    // Nothing is printed without a screen; the caller's failure message then is the whole output.
    if (file.version.empty()) return;
    std::printf("%s: %s, screen %u x %u, ", shown, file.version.c_str(), file.width, file.height);
    if (file.globalColors)
        std::printf("global table of %u colors (%s), background %u", file.globalColors,
                    Bits(TableBits(file.globalColors)).c_str(), file.background);
    else
        std::printf("no global table");
    if (file.loop == 0)
        std::printf(", loops for ever");
    else if (file.loop == 1)
        std::printf(", loops once");
    else if (file.loop > 1)
        std::printf(", loops %d times", file.loop);
    std::printf(", %zu frame%s", file.frames.size(), file.frames.size() == 1 ? "" : "s");
    uint64_t duration = 0;
    // Delays are hundredths of a second and are summed in 64 bits. A total of 250 prints as 2.50
    // s.
    for (const Qv3GifFrameDescription &f : file.frames) duration += f.delay;
    if (file.frames.size() > 1)
        std::printf(" lasting %llu.%02llu s", static_cast<unsigned long long>(duration / 100),
                    static_cast<unsigned long long>(duration % 100));
    if (end == Qv3GifWalkComplete && trailing > 0)
        std::printf(", %llu byte%s after the trailer", static_cast<unsigned long long>(trailing),
                    trailing == 1 ? "" : "s");
    std::putchar('\n');
    // Each frame after the extensions before it; graphic controls are
    // told in the frame's own line.
    size_t next = 0;
    // `next` is shared by all calls and only moves forward, so each extension is handled once.
    // That relies on the list being in file order, where beforeFrame never falls.
    const auto extensionsBefore = [&](size_t frame) {
        for (; next < file.extensions.size() && file.extensions[next].beforeFrame <= frame;
             ++next) {
            const ExtensionMet &e = file.extensions[next];
            const std::string where = Before(e.beforeFrame, file);
            if (e.label == Qv3GifLabelComment) {
                std::printf("comment %s: %s\n", where.c_str(), CommentLines(e.comment).c_str());
            } else if (e.application) {
                // Has to come before the lookup of the name: an application extension has a name
                // as well, and would lose its identifier there.
                std::printf("application extension %s, %s\n", Printable(e.identifier).c_str(),
                            where.c_str());
            } else if (const char *name = LabelName(e.label); name == nullptr) {
                std::printf("extension of unknown label %u (0x%02X), %s\n", e.label, e.label,
                            where.c_str());
            } else if (e.label != Qv3GifLabelGraphicControl) {
                std::printf("%s extension, %s\n", name, where.c_str());
            }
        }
    };
    for (size_t i = 0; i < file.frames.size(); ++i) {
        extensionsBefore(i);
        const Qv3GifFrameDescription &f = file.frames[i];
        std::printf("frame %zu: %u x %u at %u,%u, %s, %s, delay %u cs, disposal %u (%s)", i,
                    f.width, f.height, f.left, f.top, Depths(f).c_str(),
                    f.interlaced ? "interlaced" : "not interlaced", f.delay, f.disposal,
                    DisposalName(f.disposal));
        if (f.transparent >= 0) std::printf(", transparent %d", f.transparent);
        std::putchar('\n');
    }
    // With a cut frame, the extensions that lead up to it must print before its line. Without one,
    // SIZE_MAX lets through all that follow the last frame.
    extensionsBefore(file.cutMet ? file.frames.size() : SIZE_MAX);
    if (file.cutMet && file.cutPlaced) {
        const Qv3GifFrameDescription &f = file.cut;
        std::printf("frame %zu: %u x %u at %u,%u, %s, cut short: the file ends in its data\n",
                    file.frames.size(), f.width, f.height, f.left, f.top, Depths(f).c_str());
    } else if (file.cutMet) {
        std::printf("frame %zu: cut short: the file ends in its image descriptor\n",
                    file.frames.size());
    }
    extensionsBefore(SIZE_MAX);
}

// `shown` is the name the output gives the file.
int DescribeWholeFile(const char *path, const char *shown, bool json) {
    // The walk reports through plain callbacks that carry a context pointer. Each lambda therefore
    // captures nothing and casts that pointer back to `file`, which must outlive the call to
    // Qv3GifDescribeBlocks.
    FileDescription file;
    Qv3GifFileDescriber describer = {
        &file,
        [](void *c, const char *version, uint16_t width, uint16_t height, uint32_t colors,
           uint8_t background) {
            auto &f = *static_cast<FileDescription *>(c);
            f.version = version;
            f.width = width;
            f.height = height;
            f.globalColors = colors;
            f.background = background;
        },
        [](void *c, uint16_t count) { static_cast<FileDescription *>(c)->loop = count; },
        [](void *c, const uint8_t *bytes, uint32_t length) {
            // The text without the one zero byte that some encoders end it
            // with; shown by AsUtf8's rule.
            if (length > 0 && bytes[length - 1] == 0) --length;
            auto &f = *static_cast<FileDescription *>(c);
            f.comments.emplace_back(reinterpret_cast<const char *>(bytes), length);
            // The comment's extension was met just before its text.
            if (!f.extensions.empty() && f.extensions.back().label == Qv3GifLabelComment)
                f.extensions.back().comment = f.comments.back();
        },
        [](void *c, const Qv3GifFrameDescription *frame) {
            static_cast<FileDescription *>(c)->frames.push_back(*frame);
        }};
    Qv3GifBlockDescriber blocks = {};
    blocks.size = sizeof blocks;
    blocks.context = &file;
    blocks.extension = [](void *c, uint8_t label, const uint8_t *identifier, uint32_t length) {
        auto &f = *static_cast<FileDescription *>(c);
        // The frame count at this moment fixes the extension's place, so frames have to be
        // appended as soon as they are reported.
        ExtensionMet met = {label, "", label == Qv3GifLabelApplication, "", f.frames.size()};
        // A null identifier leaves the string empty, as assign may not be given a null pointer.
        if (identifier != nullptr)
            met.identifier.assign(reinterpret_cast<const char *>(identifier), length);
        f.extensions.push_back(met);
    };
    blocks.cut = [](void *c, const Qv3GifFrameDescription *frame, int32_t placed) {
        auto &f = *static_cast<FileDescription *>(c);
        f.cutMet = true;
        f.cutPlaced = placed != 0;
        f.cut = *frame;
    };
    uint64_t whole = 0, trailing = 0;
    const int32_t end = Qv3GifDescribeBlocks(path, &describer, &blocks, &whole, &trailing);
    // whole counts the complete frames, which makes it the index of the frame that was cut.
    std::string error = end == Qv3GifWalkCutShort ? "cut short in frame " + std::to_string(whole)
                                                  : std::string(WalkEndText(end));
    // Adds what the file really is, as in "not a GIF file (it is a PNG file)". Unknown has no name
    // to add, and Gif would contradict the sentence.
    if (end == Qv3GifWalkNotGif) {
        const ImageKind kind = KindOfFile(path);
        if (kind != ImageKind::Unknown && kind != ImageKind::Gif)
            error += std::string(" (it is ") + KindName(kind) + ")";
    }
    if (end == Qv3GifWalkUnreadable) {
        // The reason the walk recorded (the system's, for a file that does
        // not open).
        if (const std::string why = FailureText(path); !why.empty()) error = why;
    }
    // Comes last so that it wins over the walk's reason: a path that is no file is better
    // explained by that than by what reading it gave.
    if (const std::string why = NotAFile(path); !why.empty()) error = why;
    // Printed for failures as well, so a damaged file still shows the frames read before the
    // damage.
    if (json)
        PrintJson(file, shown, end, trailing, error);
    else
        PrintText(file, shown, end, trailing);
    if (end == Qv3GifWalkComplete) return kExitOk;
    return SayFailure(shown, error);
}

} // namespace

// Without a FRAME the whole file is walked and described; with one, the module's record of that
// single frame is printed. The first positional argument is the file and the second the frame.
// Their data() is used as a C string, so each view must end at a zero byte.
int RunInfo(const std::vector<std::string_view> &args) {
    const char *path = nullptr;
    const char *frameText = nullptr;
    bool json = false;
    bool options = true;
    for (std::string_view arg : args) {
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--json") {
            // An argument that starts with a dash and a digit is let through as positional, so
            // "-1" can be given as FRAME. A lone "-" passes too, as the name of standard input.
            json = true;
        } else if (options && arg.size() > 1 && arg[0] == '-' &&
                   !(arg[1] >= '0' && arg[1] <= '9')) {
            return UsageError(("info: unknown option " + std::string(arg)).c_str());
        } else if (path == nullptr) {
            path = arg.data();
        } else if (frameText == nullptr) {
            frameText = arg.data();
        } else {
            return UsageError("info: too many arguments");
        }
    }
    if (path == nullptr) return UsageError("info: no FILE given");
    // Declared at this level because path may point into its string until the command ends.
    SpooledFile input;
    // Keeps the name as the user typed it. For standard input the messages say "-" and not the
    // path of the spooled copy.
    const char *shown = path;
    if (std::strcmp(path, "-") == 0) {
        std::string error;
        if (!input.FromStandardInput(error, kDefaultMaxPixels)) return SayFailure(error, "");
        path = input.Path().c_str();
    }
    if (frameText == nullptr) return DescribeWholeFile(path, shown, json);
    int32_t frame = 0;
    if (frameText != nullptr && !ParseInt32(frameText, frame))
        return UsageError("info: FRAME must be a whole number");

    ImageInfo info;
    // With --json the record is printed even when the call fails, so its fields need a defined
    // value.
    std::memset(&info, 0, sizeof info);
    int32_t result = _QV3GifFileInfo(path, frame, &info);
    // Read straight after the call it belongs to, before anything else is asked of the module.
    int32_t status = GetErrorStatus();
    const std::string failure = result == 1 ? "" : FailureText(path);
    // The JSON carries result and status as they are, for success and failure alike; the exit code
    // is settled further down.
    if (json) {
        std::printf("{\"result\":%d,\"status\":", result);
        PrintJsonString(StatusName(status));
        std::printf(",\"info\":{\"bitsPerPixel\":%d,\"width\":%d,\"height\":%d,\"rowBytes\":%d,"
                    "\"imageBytes\":%u,\"formatCode\":%u,\"interlaced\":%u,\"frameTotal\":%u}}\n",
                    info.bitsPerPixel, info.width, info.height, info.rowBytes, info.imageBytes,
                    info.formatCode, info.interlaced, info.frameTotal);
    } else if (result == 1) {
        const char *format = info.formatCode == 6 ? "GIF87a" : "GIF89a";
        std::printf("%s: %s, %u frame%s\n", shown, format, info.frameTotal,
                    info.frameTotal == 1 ? "" : "s");
        // The module reads a negative index as 0, and so does this line,
        // which says what the record says.
        if (frame < info.frameTotal && info.width > 0) {
            std::printf(
                "frame %d%s: %d x %d, %s per pixel, %s, rows of %d bytes, %u bytes in all\n", frame,
                frame < 0 ? " (read as 0)" : "", info.width, info.height,
                Bits(uint32_t(info.bitsPerPixel)).c_str(),
                info.interlaced ? "interlaced" : "not interlaced", info.rowBytes, info.imageBytes);
        } else {
            std::printf("frame %d: no such frame\n", frame);
        }
    }
    // A frame the file does not have is a failure, as for load.
    if (result == 1 && (frame >= info.frameTotal || info.width == 0)) {
        // With --json only the exit code tells of the missing frame, beside the record already
        // printed. The text output adds the valid range: a total of 3 gives 0 to 2.
        if (!json)
            SayFailure(std::string(shown) + " has no frame " + std::to_string(frame),
                       "its frames are 0 to " + std::to_string(info.frameTotal - 1));
        return kExitFailed;
    }
    if (result == 1) return kExitOk;
    // The call failed although the status is ok, which has a message of its own because no status
    // text would explain it.
    if (status == StatusOk)
        return ModuleFailure(std::string(shown) + " holds no image rows", status);
    // The detailed reason is used only for the general failed status and if there is one. Other
    // statuses go to ModuleFailure below, which is given the status itself.
    if (!failure.empty() && status == StatusFailed) {
        return SayFailure(std::string(shown) + " cannot be read as a GIF file",
                          WhyFrameCannotLoad(path, frame, failure), Left::Unsaid,
                          StatusName(status));
    }
    return ModuleFailure(std::string(shown) + " cannot be read as a GIF file", status);
}
