// Pieces shared by the commands of the qv3gif tool.
#ifndef QV3GIF_TOOL_H
#define QV3GIF_TOOL_H

#include "qv3gif.h"
#include "qv3gif_frames.h"
#include "qv3gif_host.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Frames were written from a damaged file: the whole ones, and the rows of
// the damaged one as far as the data goes.
constexpr int kExitSalvaged = 3;

using Arguments = std::vector<std::string_view>;

// Numbers of more than one byte in files: little-endian (GIF, BMP) and
// big-endian (PNG).
inline uint16_t Little16(const uint8_t *at) {
    return uint16_t(at[0] | at[1] << 8);
}
inline uint32_t Little32(const uint8_t *at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
inline uint32_t Big32(const uint8_t *at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

const char *StatusName(int32_t status);
// Prints the message, the usage line of the command it names ("cmd: ...")
// and where the whole help is; kExitUsage.
int UsageError(const char *message);
// Whether the arguments before any "--" ask for help; the command's help.
bool AsksForHelp(const Arguments &args);
int CommandHelpText(std::string_view name);
bool IsCommand(std::string_view name);
// Every command's usage line and summary, then what they share.
std::string OverviewText();

// What a failure leaves behind, as its message ends.
enum class Left { Unsaid, NothingWritten, NothingChanged };
// "qv3gif: WHAT: REASON; nothing was ... (ASIDE)" on stderr, on a line of
// its own; kExitFailed. An empty reason or aside is left out.
int SayFailure(const std::string &what, const std::string &reason, Left left = Left::Unsaid,
               const std::string &aside = "");
// "qv3gif: warning: TEXT" and "qv3gif: TEXT" on stderr.
void SayWarning(const std::string &text);
void SayNotice(const std::string &text);
// A whole signed 32-bit number, or false.
bool ParseInt32(std::string_view text, int32_t &value);
// For an OUT.gif whose extension names another image format: a usage
// error's text, else empty.
std::string OtherFormatName(const std::string &gif);
// A color "R,G,B", each 0 to 255, or false.
bool ParseRgb(std::string_view text, int32_t rgb[3]);
// A whole number of pixels, 0 or more, or false.
bool ParseMaxPixels(std::string_view text, uint64_t &value);
// Says on stderr why the module returned 0, naming the status; kExitFailed.
int ModuleFailure(const std::string &what, int32_t status);

// The largest frame or input image that the tool takes by default, in
// pixels: the size that image libraries treat as a decompression bomb.
constexpr uint64_t kDefaultMaxPixels = 178956970;

// A color of an input image that is to be transparent, as if --transparent
// named it.
struct ImageTransparency {
    bool present;
    uint8_t red, green, blue;
};
using PngTransparency = ImageTransparency;

// How an image of more colors than a GIF holds, or of partial alpha, is
// made a palette image: at most `colors` entries (the transparent one
// included), dithered or not; pixels of alpha below `alphaThreshold` are
// transparent, the rest opaque. `said` gets what was done, for stderr.
struct ColorReduction {
    uint32_t colors = 256;
    enum Dither { DitherFloydSteinberg, DitherNone } dither = DitherFloydSteinberg;
    uint32_t alphaThreshold = 128;
    std::string said;
};

// The options of save, append and make, each command taking those of its
// bits: one table gives their words, values and usage.
enum ImageOptionBits : uint32_t {
    OptionInterlace = 1u << 0,
    OptionTransparent = 1u << 1,
    OptionComment = 1u << 2,
    OptionReduction = 1u << 3, // --colors, --dither, --alpha-threshold
    OptionQuiet = 1u << 4,
    OptionForce = 1u << 5,
    OptionMaxPixels = 1u << 6,
    OptionDelay = 1u << 7,
    OptionDelays = 1u << 8,
    OptionDisposal = 1u << 9,
    OptionAt = 1u << 10,
    OptionLoop = 1u << 11,
    OptionRebuild = 1u << 12,
    OptionFrame = 1u << 13, // a GIF input's frame
};
struct ImageOptions {
    std::vector<std::string_view> positional;
    bool interlace = false, quiet = false, force = false, rebuild = false;
    bool transparent = false;
    int32_t rgb[3] = {0, 0, 0};
    std::string comment;
    ColorReduction reduction;
    uint64_t maxPixels = kDefaultMaxPixels;
    std::vector<int32_t> delays; // --delay's one or --delays' each; empty: neither
    bool delayGiven = false, delaysGiven = false;
    int32_t disposal = -1; // -1: not given
    int32_t left = 0, top = 0;
    int32_t loop = 0; // -1: none (play once)
    bool loopGiven = false;
    int32_t frame = 0;
};
// The options of `args` that the bits `takes` allow into `out`, the other
// arguments into its positional ones ("--" ends the options): a usage
// error's text, or empty.
std::string ParseImageOptions(const Arguments &args, uint32_t takes, ImageOptions &out);
// " [--at X,Y] [--delay N] ...": the usage of the options `takes` allows.
std::string OptionsUsage(uint32_t takes);

// Turns SIGINT, SIGTERM and SIGHUP into a cancel of the work under way.
void InstallCancelSignals();
// True once such a signal came; its number, or 0.
bool CancelRequested();
int CancelSignal();

// Installs the progress hooks, which carry a cancel to the module; the bar
// is drawn on stderr when it is a terminal and the command is not quiet.
void InstallProgressBar(bool quiet);
// One bar for a run over frames: `done` of `total`, redrawn in place.
void DrawFramesBar(uint64_t done, uint64_t total);
// Ends the line of a bar drawn on stderr, if one is, so that a message
// starts on a line of its own.
void EndBarLine();
// Why a file cannot be written at `path` where the target or the folder it
// goes into is the reason, with the system's words, or empty; `kind` gets
// what DataFileTarget makes of the path.
std::string TargetReason(const std::string &path, int32_t &kind);
// Why `path` cannot be read as a file at all ("it is a directory"), or empty.
std::string NotAFile(const std::string &path);
// The name of a disposal method: keep, background, previous.
const char *DisposalName(uint8_t disposal);
// The disposal method that `text` names (a name of DisposalName's, or its
// number, 0 to 3), or -1.
int32_t DisposalNamed(std::string_view text);

// Writes `header` and then `bytes` to `path`: standard output for "-", a
// device or pipe straight, a file by a new file beside it that is moved
// over it when whole, so that it appears complete or not at all. Links are
// followed to the file they name. False with the reason in `error`.
bool WriteImageFile(const std::string &path, const uint8_t *header, size_t headerBytes,
                    const uint8_t *bytes, size_t size, std::string &error);
// A packed DIB block as a BMP file (14-byte file header, then the block's
// bytes as they are), written as WriteImageFile writes.
bool WriteBmpFile(const std::string &path, HGLOBAL dib, std::string &error);

// Reads an uncompressed BMP file with a 40-byte info header ("-": standard
// input) into a new packed DIB (bottom-up, color table right after the
// header), or null with the reason in `error`. Only the bytes its headers
// declare are read, and an image of more than `maxPixels` pixels (0: no
// limit) is refused before anything is allocated for it.
HGLOBAL ReadBmpFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                    ColorReduction &how, std::string &error);
// The width and height that a PNG, BMP or WebP header declares (`head`,
// the first `got` bytes of a file), or false where it is none or cut short.
bool DeclaredImageSize(const uint8_t *head, size_t got, uint64_t &width, uint64_t &height);

// What an append with these settings would do to the look of the file at
// a path: nothing (changes empty), or what changes; a file there that is not
// a whole GIF is named in notWhole (the module would replace it by one
// frame).
struct AppendSettings {
    int32_t delay;
    bool transparent;
    int32_t red, green, blue;
    uint32_t width, height; // of the new frame
};
struct AppendLook {
    bool exists = false;
    bool unreadable = false; // it cannot be read, or changed while it was
    std::string notWhole;
    uint64_t framesRead = 0; // of a file that is not whole
    std::string changes;
};
AppendLook CheckAppendLook(const std::string &path, const AppendSettings &settings);

// A frame appended keeping the look of the animation: its place, delay,
// disposal and transparent color, and a comment after it (empty: none).
struct KeptLookFrame {
    int32_t interlaced, transparent, red, green, blue;
    uint16_t delay;
    bool lastDelay; // the delay of the target's last frame instead, read under the lock
    uint8_t disposal;
    uint32_t left, top;
    std::string comment;
};
// Appends `dib` to the whole GIF at `path` keeping every byte before its
// trailer (Qv3GifAppendFrame: the version becomes GIF89a; the screen grows
// where the frame reaches past it); with `create`, a path where no file
// stands gets a GIF of the frame alone. 1; 0 with the reason in `error`
// and the file as it was; -1 with the reason when a failed write could not
// be undone.
int AppendKeepingLook(const std::string &path, HGLOBAL dib, const KeptLookFrame &frame,
                      std::string &error, bool create = false);
// Why the module's last walk of `path` found it unreadable: "it changed
// while it was read", or what the failure's record says.
std::string UnreadableWords(const std::string &path);

// What an indexed PNG of a frame keeps besides its pixels: its transparent
// index (-1: none) as tRNS, its place on the screen as oFFs.
struct PngPlace {
    int32_t transparent = -1;
    int32_t left = 0, top = 0;
};
// A file's frames as its description gives them (Qv3GifDescribeFile).
struct FileFrames {
    int32_t end = Qv3GifWalkUnreadable;
    uint64_t count = 0; // whole frames met
    uint32_t screenWidth = 0, screenHeight = 0;
    int32_t loop = -1; // the first looping extension's count; -1 without one
    std::vector<Qv3GifFrameDescription> frames;
    // The screen that frames as shown fill: the logical screen, or the
    // frames' extent where a file gives none.
    uint32_t CanvasWidth() const {
        uint32_t width = screenWidth;
        if (width == 0)
            for (const Qv3GifFrameDescription &f : frames)
                width = std::max<uint32_t>(width, uint32_t(f.left) + f.width);
        return width;
    }
    uint32_t CanvasHeight() const {
        uint32_t height = screenHeight;
        if (height == 0)
            for (const Qv3GifFrameDescription &f : frames)
                height = std::max<uint32_t>(height, uint32_t(f.top) + f.height);
        return height;
    }
    // What a PNG of frame `index` keeps of it.
    PngPlace PlaceOf(uint64_t index) const {
        if (index >= frames.size()) return {};
        const Qv3GifFrameDescription &f = frames[index];
        return {f.transparent, f.left, f.top};
    }
};

FileFrames DescribeFrames(const std::string &path);

// Why the module's call that just failed failed, in words, from the reason
// it recorded (Qv3GifLastFailure); empty when it recorded none. Read it
// before the next call of the module, which starts without one.
std::string FailureText(const std::string &path);
// The same for a reason given, of the file `path`.
std::string FailureWords(const Qv3GifFailureDetail &detail, const std::string &path);
// Why frame `frame` of `path` cannot be loaded, in words (the system's
// reason, "not a GIF file", "cut short in frame N", "no trailer", no such
// frame, or damaged image data): `known` (what FailureText said just after
// the failing call) where it says something, else from a walk of the file.
std::string WhyFrameCannotLoad(const std::string &path, int32_t frame,
                               const std::string &known = "");

// A private temporary file for "-" as an input: standard input copied into
// it, up to what the stream's header says it can need (a PNG or BMP image's
// declared rows, a GIF's frames at the pixel limit `maxPixels`, 0: none).
// Removed when the object goes.
class SpooledFile {
  public:
    SpooledFile() = default;
    SpooledFile(const SpooledFile &) = delete;
    SpooledFile &operator=(const SpooledFile &) = delete;
    ~SpooledFile();
    bool Create(std::string &error);
    bool FromStandardInput(std::string &error, uint64_t maxPixels);
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
};

// An image of at most 256 colors: indices (top row first) and colors (red,
// green, blue).
struct PaletteImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> indices;
    std::vector<std::array<uint8_t, 3>> colors;
};
// A DIB's pixels as an indexed frame placed as `look` says (its delay,
// disposal, interlacing, its transparent index of the transparent color),
// pointing into the image and palette held beside it. False for a DIB
// that is no palette image.
struct IndexedFrame {
    PaletteImage image;
    std::vector<uint8_t> palette;
    Qv3GifFrame frame = {};
};
bool IndexedFrameOfDib(HGLOBAL dib, const KeptLookFrame &look, IndexedFrame &out);
// RGBA pixels as a palette image, as Qv3GifReduceRgba makes it: exactly
// when they fit `how.colors` and have no partial alpha, else reduced;
// `how.said` tells. False with the reason in `error`.
bool PaletteOrReduced(const uint8_t *rgba, uint32_t width, uint32_t height, ColorReduction &how,
                      PaletteImage &image, ImageTransparency &transparency, std::string &error);
// The reduction that Qv3GifReduceRgba takes for `how`.
Qv3GifReduction ReductionOf(const ColorReduction &how);
// A palette image of the indices and palette that the frames calls give.
void TakePalette(PaletteImage &image, uint32_t width, uint32_t height, const uint8_t *indices,
                 const uint8_t *palette, uint32_t colors, int32_t transparentEntry,
                 ImageTransparency &transparency);
// A new packed DIB of `bits` per pixel with these colors, locked: its rows
// (zeros, bottom row first), or null with the reason in `error`.
uint8_t *NewPaletteDib(HGLOBAL &dib, uint32_t width, uint32_t height, uint32_t bits,
                       const std::vector<std::array<uint8_t, 3>> &colors, std::string &error);
// The first entry of a DIB's colors that is red, green, blue, or -1: the one
// that the writer makes transparent.
int32_t PaletteIndexOf(HGLOBAL dib, int32_t red, int32_t green, int32_t blue);
// "N pixels, more than the limit of M (--max-pixels ...)".
std::string PixelLimitText(uint64_t pixels, uint64_t limit);
// Why an image that its header declares `width` x `height` is refused
// before anything is allocated for it (empty, past 65535 on a side, past
// `maxPixels`, 0: no limit), or empty.
std::string ImageSizeRefusal(uint64_t width, uint64_t height, uint64_t maxPixels);
// A new packed DIB of `indices` (rows top first) with these colors, at the
// fewest bits that hold the palette and every index, of those that the
// writer takes (1, 4 or 8): the GIF's codes then start as narrow as its
// colors allow, as other GIF writers make them, and a load gives the image
// back at that depth. Null with the reason in `error`.
HGLOBAL DibOfIndices(const uint8_t *indices, uint32_t width, uint32_t height,
                     const std::vector<std::array<uint8_t, 3>> &colors, std::string &error);
// The same of a palette image.
HGLOBAL DibFromPaletteImage(const PaletteImage &image, std::string &error);
// The indices (rows top first) and colors of a palette DIB of 1, 4 or 8
// bits; false for any other.
bool PaletteImageOfDib(HGLOBAL dib, PaletteImage &image);
// PNG files. Written: indexed, at the DIB's depth, with its colors and
// indices. Read: palette images exactly; gray, RGB and RGBA images of at
// most 256 colors as a palette of their colors, and others reduced as
// `how` says; pixels of alpha 0 become one transparent entry, whose color
// goes to `transparency` (as if --transparent named it). Null or false
// with the reason in `error`.
bool IsPngFile(const std::string &path);
bool WritePngFile(const std::string &path, HGLOBAL dib, const PngPlace &place, std::string &error);
// An RGBA image (rows top first, 4 bytes a pixel) as a PNG file.
bool WriteRgbaPngFile(const std::string &path, const uint8_t *rgba, uint32_t width, uint32_t height,
                      std::string &error);
// The format a frame is written in: from --format, else from OUT's
// extension (.png, .bmp; none, "-" and what is not a regular file: BMP).
// Empty with a usage error's text in `error` for another extension.
std::string OutputFormat(const std::string &out, const std::string &format, std::string &error);
HGLOBAL ReadPngFile(const std::string &path, uint64_t maxPixels, PngTransparency &transparency,
                    ColorReduction &how, std::string &error);
// JPEG (libjpeg-turbo) and WebP (libwebp) files, read as RGB or RGBA
// and made palette images as `how` says. The size the header declares is
// refused past `maxPixels` (0: no limit) before the pixels are allocated;
// a damaged or cut file is refused with the reason. Null with it in `error`.
HGLOBAL ReadJpegFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                     ColorReduction &how, std::string &error);
// Of an animated WebP, frame `frame` as shown (the canvas after it).
HGLOBAL ReadWebpFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                     ColorReduction &how, std::string &error, int32_t frame = 0);
// The canvas that a WebP file's first chunk declares, or false.
bool DeclaredWebpSize(const uint8_t *head, size_t got, uint64_t &width, uint64_t &height);

// What a file is by its first bytes.
// Of those the tool does not read, the common ones are named too.
enum class ImageKind { Unknown, Empty, Gif, Png, Bmp, Jpeg, Webp, Text, Tiff, Heif, Avif, Pdf };
ImageKind KindOfHead(const uint8_t *head, size_t got);
ImageKind KindOfFile(const std::string &path);
// "a PNG file", "a text file", ...; empty for Unknown.
const char *KindName(ImageKind kind);
// The image of a PNG, BMP, JPEG or WebP file, or frame `frame` of a GIF or
// an animated WebP as a viewer shows it (the screen after it), as a
// palette DIB by the reader of its kind; a file of another kind is
// refused naming what it is.
HGLOBAL ReadImageFile(const std::string &path, uint64_t maxPixels, ImageTransparency &transparency,
                      ColorReduction &how, std::string &error, int32_t frame = 0);

// For a path of "-": standard input spooled into `input`, whose path then
// takes its place. False, with the reason on stderr, when it cannot be read.
bool ReadFromStandardInputFor(std::string &path, SpooledFile &input, uint64_t maxPixels);
// The whole of the file at `path` ("-": standard input) in `bytes`: 0;
// the system's error number where it cannot be opened or read; -1 where a
// regular file changed while it was read (its size or the times of its
// last write or change moved, or its bytes were not its size), whose
// bytes are then no one version of it.
int ReadWholeInput(const std::string &path, std::vector<uint8_t> &bytes);
// The name that messages give `path`: "standard input" for the file it is
// spooled to, else the path.
const char *ShownName(const std::string &path);

// The frames of an animation composed as a viewer shows them, on a canvas
// of the module's (Qv3GifCanvasDraw): the screen starts transparent; each
// frame is drawn after the disposal of the one before it. Out of memory
// is thrown (std::bad_alloc), as the tool's containers throw it.
class FrameComposer {
  public:
    FrameComposer(uint32_t width, uint32_t height);
    ~FrameComposer();
    FrameComposer(const FrameComposer &) = delete;
    FrameComposer &operator=(const FrameComposer &) = delete;
    // A larger screen, what is shown at its top left as it was, the rest
    // transparent.
    void Grow(uint32_t width, uint32_t height);
    void Draw(HGLOBAL dib, const Qv3GifFrameDescription &frame);
    // The screen as shown, RGBA, rows top first, until the next call.
    const uint8_t *Canvas() const { return shown_; }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

  private:
    Qv3GifCanvas *canvas_ = nullptr;
    const uint8_t *shown_ = nullptr;
    uint32_t width_, height_;
    std::vector<uint8_t> indices_;
};

// Files written on threads of their own while the caller goes on: a frame
// composed, its file written beside the next one's composing. Jobs run in
// any order; at most a few wait at a time, so the memory they hold stays
// bounded. The first job that fails ends the taking of new ones.
class ParallelWrites {
  public:
    // `threads` 0: the processors there are, up to 8; 1: every job in turn
    // on the caller's thread.
    explicit ParallelWrites(unsigned threads = 0);
    ~ParallelWrites();
    ParallelWrites(const ParallelWrites &) = delete;
    ParallelWrites &operator=(const ParallelWrites &) = delete;
    // A job writes `name` and says why it could not; false once a job has
    // failed (this one is not run then).
    bool Run(const std::string &name, std::function<bool(std::string &error)> job);
    // Waits for every job: the number that succeeded, and the first
    // failure's name and reason (empty when none failed).
    uint64_t Finish(std::string &failedName, std::string &error);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

int RunInfo(const Arguments &args);
int RunSave(const Arguments &args);
int RunAppend(const Arguments &args);
int RunLoad(const Arguments &args);
int RunFrames(const Arguments &args);
int RunMake(const Arguments &args);
int RunEdit(const Arguments &args);
int RunOptimize(const Arguments &args);

#endif
