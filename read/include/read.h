// The reading side: the loaded file and its byte reader, the information
// walk over a GIF file's blocks, and (in frame_loader / lzw_decoder) the
// decoding of one frame into a packed DIB.
#ifndef QV3GIF_READ_H
#define QV3GIF_READ_H

#include "failure.h"
#include "qv3com.h"

#include <cstddef>
#include <cstdint>

// The reading side's state lives in a context: the exports and the host
// interface share the module's one (ModuleReadContext, one call at a time),
// and each handle has its own. The context reaches the host's status and
// progress window through its hooks, and runs its steps under the fault
// guard or not, so that the code is the same for both.
struct GifReadContext;

struct ReadHooks {
    void *host;
    void (*setStatus)(void *host, int32_t status);
    int32_t (*status)(void *host);
    // A step of a long operation: 0 when the host cancels it.
    int32_t (*progress)(void *host, uint32_t step, uint32_t total, int32_t quiet);
    // Steps run under the fault guard (a mapped file that is cut short
    // faults): the exports' context. A handle reads private memory or the
    // caller's bytes and installs nothing.
    bool faultGuarded;
};

// The module's context, with the companion's status and progress window;
// its failure record is the module's, which the write side notes in too.
GifReadContext &ModuleReadContext();
FailureRecord &ModuleFailure();
// A context of a handle's own, with its hooks: null without memory for it.
GifReadContext *NewReadContext(const ReadHooks &hooks);
void DeleteReadContext(GifReadContext *context);

FailureRecord &FailureOf(GifReadContext &gifRead);
inline void ForgetFailure(GifReadContext &gifRead) {
    ForgetFailure(FailureOf(gifRead));
}
inline void NoteFailure(GifReadContext &gifRead, FailureReason reason, uint64_t frame = 0,
                        uint16_t width = 0, uint16_t height = 0) {
    NoteFailure(FailureOf(gifRead), reason, frame, width, height);
}
inline const FailureRecord &LastFailure(GifReadContext &gifRead) {
    return FailureOf(gifRead);
}

// Loads the whole file into a locked block of N + 10 bytes (the file, then
// zeros): 1 with fileBlock, cursor and dataEnd set, or 0 holding nothing.
// A file that another writer changes while it is loaded is refused (0):
// what is loaded is one version of the file. A view of a file (large files,
// where the system can map them) shows the file's pages as they are: a read
// that ends on success asks LoadedFileUnchanged first.
int32_t LoadFileBuffer(GifReadContext &gifRead, const char *path);
// True unless the loaded file is a view whose file changed since it was
// made: then what was read of it may mix two versions.
bool LoadedFileUnchanged(GifReadContext &gifRead);
// Within one call that walks a file and then loads a frame of it (the load
// export): while held, a file block that a release would free is kept
// instead, and the next LoadFileBuffer of the same path takes it over, so
// that the file is read once. With `privately`, the first load reads the
// file into memory of its own, never a view. ReleaseHeldFile frees what
// is kept and ends the hold.
void HoldLoadedFile(GifReadContext &gifRead, const char *path, bool privately = false);
// Within a hold, loads the file now, for the walk and load that follow:
// 1, or 0 with the reason noted and nothing held.
int32_t LoadHeldFile(GifReadContext &gifRead, const char *path);
// Whether the held file's block maps the file (reads of it fault where the
// file was cut short) rather than being memory of the module's own.
bool HeldFileMapped(GifReadContext &gifRead);
void ReleaseHeldFile(GifReadContext &gifRead);
// The next byte of the loaded file (0 to 255); past the file's last byte one
// 0, then -1 with the cursor no longer moving.
int32_t ReadStreamByte(GifReadContext &gifRead);
// Moves the cursor on by `count` bytes, no further than just past the
// reader's final 0 (dataEnd + 1): every place beyond reads as the end.
void AdvanceCursor(GifReadContext &gifRead, uint32_t count);
// Passes over a chain of data sub-blocks up to and including its terminator.
void SkipSubBlocks(GifReadContext &gifRead);
// Passes over the rest of an extension whose label byte has just been read.
void SkipExtension(GifReadContext &gifRead, int32_t label);
// Passes over extensions and stray bytes to the next image descriptor or
// the trailer: its introducer byte, with the cursor after it; -1 when the
// data ends first. The survey and the loader walk a file with it.
int32_t NextImageOrTrailer(GifReadContext &gifRead);
// 1 for "GIF87a" / "GIF89a" as the first six bytes, with its format code
// (6 or 7) in formatCode; 0 otherwise.
int32_t CheckSignature(const uint8_t *bytes, uint16_t &formatCode);
// Takes the six working tables: 1 when all are held; after 0 the caller
// calls ReleaseReadBuffers. For a copy of a file kept from call to call
// (settled), the context's own tables, set up once for that copy, take
// their place: nothing is allocated, and the global table is converted
// at the first load of the copy only.
int32_t AllocReadTables(GifReadContext &gifRead);
// Frees whatever is held of the working tables and the file block.
void ReleaseReadBuffers(GifReadContext &gifRead);
// Before a walk starts: frees what a frame run left open held, and forgets
// the other handles (freed already, or never taken).
void ClearReadHandles(GifReadContext &gifRead);
// Lets go of the fault guard's handlers that an open frame run holds.
void EndFrameRunHold(GifReadContext &gifRead);

// The information walk: checks the file, walks its blocks to the trailer,
// describes frame `frameIndex` in `info` (null: no description wanted) and
// returns the sum of the heights of all frames, or 0 when the trailer is
// not reached. Reads of a mapped file and the writes into `info` run under
// the fault guard; holds nothing afterwards. Leaves StatusOk when the trailer is
// reached, StatusFailed otherwise.
int32_t SurveyGifFile(GifReadContext &gifRead, const char *path, int32_t frameIndex,
                      ImageInfo *info);

// Decodes one frame of the GIF file `path` into a new packed DIB: a block
// handle, unlocked, owned by the caller; 0 when no DIB was made (no such
// frame, damaged data, no memory, a cancel). Runs under the fault guard and
// holds nothing else afterwards. Sets no status but StatusCancelled.
HGLOBAL LoadGifFrame(GifReadContext &gifRead, const char *path, int32_t frameIndex, int32_t quiet);

// A run over the frames of one file in order, reading the file once: open,
// then the next frame until `ended` is 1 (the trailer) or a failure (0 with
// ended 0: damaged data, no memory, a cancel), then close. Each frame's DIB
// is the one LoadGifFrame gives for its index; the caller owns it. The
// file stays loaded until CloseFrameSequence, which must follow every open.
// Hosts reach the run through the host interface (qv3gif_host.h).
//
// A caller that chooses what is made of each frame steps to it first
// (StepFrameSequence), which tells the frame's facts and makes nothing,
// and then takes it (TakeSequenceFrame) as it chose.
struct SequenceFrame {
    uint16_t width, height;
    uint16_t bitCount; // of the DIB the loader makes
    bool interlaced;
    uint8_t minCodeSize;      // the byte before the image data
    const uint8_t *subBlocks; // the image data's sub-blocks, without the terminator
    uint32_t subBlockBytes;   // 0 when no terminator ends them within the file
    uint64_t subBlocksAt;     // where they begin, counted from the file's first byte
    // Its place on the screen and the graphic control since the frame
    // before (transparent -1: none); set by the frame run only.
    uint16_t left = 0, top = 0;
    uint8_t disposal = 0;
    int32_t transparent = -1;
};
// What TakeSequenceFrame makes of the frame stepped to.
enum class RunFrameMade : int32_t {
    // The DIB a load gives.
    Decoded,
    // As Decoded, but a frame whose data is damaged or cut short still gives
    // its DIB, with the rows decoded before the damage (the rest 0), and
    // `ended` 3.
    Salvaged,
    // The DIB's header and colors, every block and progress report as a
    // decode makes them, its pixels 0: the image data is walked only for
    // the row count of the reports, which go to the record when one is given.
    Counted,
    // The DIB's header and colors alone: the image data is not read, no
    // progress report is made, and the pixel bytes are as the block came.
    Described,
    // Nothing: null with `ended` 2, and the run goes on with the next frame.
    PassedOver
};
// The progress reports of a counted frame (the rows completed at each
// report, in order): `record` receives them as the count makes them
// (recorded = all of them, or more than recordCapacity when they did not
// fit).
struct SequenceReports {
    uint16_t *record = nullptr;
    uint32_t recordCapacity = 0;
    uint32_t recorded = 0;
};
int32_t OpenFrameSequence(GifReadContext &gifRead, const char *path);
// The same run over a copy of the file's bytes in memory of its own, for a
// caller that reads them more than once and must see one version (the
// append copies what it proved); `version` gets the version read, to ask
// the file later whether it is still that one (DataFileVersion).
int32_t OpenFrameSequenceCopy(GifReadContext &gifRead, const char *path, uint64_t &version);
// The next frame, decoded.
HGLOBAL NextSequenceFrame(GifReadContext &gifRead, int32_t quiet, int32_t &ended);
// The walk to the next frame: 1 with its facts in `frame`, the frame then
// waiting for TakeSequenceFrame; 0 at the trailer (`ended` 1) or on a
// failure (`ended` 0), among them a frame whose facts cannot be told (too
// large for a DIB, or its data past the end), which fails as its decode
// would. Its sub-blocks stay where they are until the run is closed.
int32_t StepFrameSequence(GifReadContext &gifRead, SequenceFrame &frame, int32_t &ended);
// Makes the frame stepped to as `made` says and moves the run past it:
// its DIB, or null (passed over: `ended` 2; else a failure). `record`, for
// a frame Counted, receives its progress reports.
HGLOBAL TakeSequenceFrame(GifReadContext &gifRead, int32_t quiet, RunFrameMade made, int32_t &ended,
                          SequenceReports *record = nullptr);
void CloseFrameSequence(GifReadContext &gifRead);
// The same run over the caller's bytes, read in place (no copy, no fault
// guard): they stay alive and unchanged until CloseFrameSequence.
int32_t OpenFrameSequenceBytes(GifReadContext &gifRead, const uint8_t *bytes, size_t length);
// The frame the run walked to last, as its descriptor and the graphic
// control before it say (transparent -1: none).
struct RunFrame {
    uint16_t left, top, width, height;
    uint16_t delay;
    uint8_t disposal;
    int32_t transparent;
    bool interlaced;
};
RunFrame LastRunFrame(GifReadContext &gifRead);
// The frames still ahead in an open run, as StepFrameSequence will tell them, into
// `frames` (at most `limit`), without moving the run on: up to the trailer
// or a frame that cannot be walked. Their sub-blocks stay where they are
// until the run is closed. How many were seen.
uint32_t PeekSequenceFrames(GifReadContext &gifRead, SequenceFrame *frames, uint32_t limit);

// The description of a whole file, for hosts (through the host interface):
// its screen, the count of its first looping extension (NETSCAPE2.0 or
// ANIMEXTS1.0, sub-block 1), its comments in file order (each whole), and each frame with its
// place, the DIB a load gives for it (bits per pixel, the entries of its own table) and the last
// graphic control since the previous frame. Nothing is decoded. The result says where the walk
// ended; `frames` is the number of whole frames met.
struct GifFrameDescription {
    uint16_t left, top, width, height;
    uint16_t bitsPerPixel; // 1, 4 or 8, as a load gives it
    uint32_t colors;       // entries of the frame's own table
    bool localTable, interlaced;
    uint16_t delay;      // hundredths of a second; 0 without a graphic control
    uint8_t disposal;    // 0 to 7
    int32_t transparent; // the index, or -1
};
enum GifWalkEnd : int32_t {
    GifWalkComplete = 0,   // the trailer was reached
    GifWalkNotGif = 1,     // no GIF87a or GIF89a signature and screen
    GifWalkCutShort = 2,   // the data ends inside frame `frames`
    GifWalkNoTrailer = 3,  // the data ends between blocks
    GifWalkUnreadable = 4, // the file cannot be read
};
struct GifFileDescriber {
    void *context;
    void (*screen)(void *context, const char *version, uint16_t width, uint16_t height,
                   uint32_t globalColors, uint8_t background);
    void (*loop)(void *context, uint16_t count);
    void (*comment)(void *context, const uint8_t *bytes, uint32_t length);
    void (*frame)(void *context, const GifFrameDescription &frame);
    // Each extension as the walk meets it: its label and, of an application
    // extension, its first sub-block (the identifier), else null and 0.
    void (*extension)(void *context, uint8_t label, const uint8_t *identifier,
                      uint32_t length) = nullptr;
    // The frame that the data ends in: `placed` when its descriptor is
    // whole (else only its graphic control is known).
    void (*cut)(void *context, const GifFrameDescription &frame, bool placed) = nullptr;
    // Every extension but a graphic control, whole as the file holds it
    // (from its 0x21 through its terminator), as the walk passes it.
    void (*block)(void *context, const uint8_t *block, uint32_t length) = nullptr;
};
// Where the walk found the trailer, for a walk that reached it: its offset
// and the file's size (a file whose trailer is its last byte has
// trailerAt + 1 == size).
struct GifFileEnd {
    uint64_t trailerAt = 0;
    uint64_t size = 0;
};
int32_t DescribeGifFile(GifReadContext &gifRead, const char *path,
                        const GifFileDescriber &describer, uint64_t &frames,
                        GifFileEnd *end = nullptr);
// The same description of the caller's bytes, read in place.
int32_t DescribeGifBytes(GifReadContext &gifRead, const uint8_t *bytes, size_t length,
                         const GifFileDescriber &describer, uint64_t &frames,
                         GifFileEnd *end = nullptr);

// Where a GIF's data ends, found as its bytes come in pieces of any size:
// its blocks followed as the walk over blocks (block_walk.h) follows them,
// so that the end found is the trailer that a walk of the whole data
// finds, with what the file description (DescribeGifFile) says of the
// screen and the frames before it. Stray bytes between blocks are passed
// over, and an unknown extension's bytes are read as introducers, as
// there.
class GifEndFinder {
  public:
    enum State : uint8_t { Walking, Found, NotGif };
    // How many of the `size` bytes come before the end, the trailer
    // included: `size` where the end is not among them (or the data is no
    // GIF).
    size_t Feed(const uint8_t *bytes, size_t size);
    State state() const { return state_; }
    // The bytes fed up to the end (the trailer's offset + 1 once Found).
    uint64_t walked() const { return walked_; }
    // The header's signature and logical screen (once 13 bytes are fed).
    const uint8_t *header() const { return head_; }
    // Whole frames met so far, and the delay of the last one's graphic
    // control (0 without one).
    uint64_t frames() const { return frames_; }
    uint16_t lastDelay() const { return lastDelay_; }
    // Whether the bytes so far end inside a frame (its descriptor, table
    // or image data), where a walk of them is cut short; elsewhere it ends
    // between blocks (or inside an extension) with no trailer.
    bool InsideFrame() const {
        const Step step = step_ == Skip ? after_ : step_;
        return step == Descriptor || step == CodeSize || step == ImageChain;
    }

  private:
    enum Step : uint8_t {
        Header,
        Skip,
        Between,
        Label,
        Chain,
        FixedSize,
        ControlSize,
        Control,
        Descriptor,
        CodeSize,
        ImageChain
    };
    void SkipThen(uint64_t bytes, Step after);
    State state_ = Walking;
    Step step_ = Header, after_ = Between;
    uint64_t count_ = 0, walked_ = 0, frames_ = 0;
    uint8_t head_[13] = {};
    // The graphic control's first sub-block as it comes, and the delay of
    // the last one since the previous frame.
    uint8_t control_[4] = {};
    uint32_t controlSize_ = 0;
    uint16_t delay_ = 0, lastDelay_ = 0;
};

// What the last decode met of damaged data and let pass: bit 1, codes that
// the dictionary did not hold yet (a first code read as 0, a later one as
// the entry it is about to make); bit 2, data that ended before the frame's
// last row (those rows 0).
uint32_t LastDecodeDamage(GifReadContext &gifRead);

// Fills the rows of the DIB described by gifRead (dibHeader, dibBits,
// rowStride, imageHeight) from the image data at the cursor (its minimum
// code size byte). 1 when the data ends at an end code or block terminator,
// 0 on damaged data, no memory or a cancel (then StatusCancelled).
// With `pixels` false, the codes are read and counted as a decode reads
// them (the same result, reports and blocks) but no pixel is written.
int32_t DecodeImageData(GifReadContext &gifRead, int32_t width, int32_t interlaced, int32_t quiet,
                        bool pixels = true, struct SequenceReports *reports = nullptr);

#endif
