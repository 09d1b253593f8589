// The writing side: the GIF stream writer, the LZW encoder beneath it and
// frame append above it.
#ifndef QV3GIF_WRITE_H
#define QV3GIF_WRITE_H

#include "qv3com.h"

#include <cstddef>
#include <cstdint>

// Everything one writer holds (write_context.h): every call below works on
// the context it is given and on nothing global, so that writers on
// contexts of their own run at once on any threads.
struct GifWriteContext;

// What a context reports to and asks of whoever runs the write.
struct WriteHooks {
    // Step `step` of `total` done (the rows encoded so far): false when
    // the host cancelled, after which status answers StatusCancelled.
    bool (*progress)(void *context, uint32_t step, uint32_t total, int32_t quiet);
    int32_t (*status)(void *context);
    void (*setStatus)(void *context, int32_t status);
    void *context;
};

// The module's context, for the exports and the host interface, which run
// one call at a time: its hooks are the companion's status and progress
// window.
GifWriteContext &ModuleWriteContext();
// A context of its own with these hooks; null when there is no memory.
// Freed with FreeWriteContext.
GifWriteContext *NewWriteContext(const WriteHooks &hooks);
void FreeWriteContext(GifWriteContext *context);
// The first reason noted by the context's writes since it was forgotten.
struct FailureRecord;
FailureRecord &WriteFailure(GifWriteContext &gifWrite);
// Notes the context's reason in the record of the running export call
// (read.h), where the exports' failures are asked for, and forgets it.
void PassOnWriteFailure(GifWriteContext &gifWrite);

enum WriteMode : int32_t {
    WriteSingle = 0,     // creates the file: one image with a global color table
    WriteFirstFrame = 1, // creates the file: the first frame of a looping animation
    WriteNextFrame = 2,  // appends a frame to a file begun in WriteFirstFrame
    WriteLastFrame = 4,  // as WriteNextFrame, with the comment at the end
    WriteOnlyFrame = 5,  // creates the file: an animation of this one frame, the comment after it
};

// Twelve 32-bit fields on the module's home platform.
struct GifSaveParams {
    const char *path;
    HGLOBAL dib; // locked for the call, never freed
    int32_t interlaced;
    int32_t transparent;
    int32_t red, green, blue; // the transparent color; low 8 bits count
    int32_t mode;             // a WriteMode
    int32_t delay;            // hundredths of a second; not written in WriteSingle
    const char *comment;      // written in WriteSingle and WriteLastFrame when not empty
    int32_t progressTotal;    // replaced by the image height in WriteSingle
    int32_t quiet;
};

// 1 when the DIB is one the writer can take: 1, 4 or 8 bits per pixel,
// width and height from 1 to 65535, at most 256 colors, and a block that
// holds its header, color table and rows. Touches no file.
int32_t CheckWritableDib(HGLOBAL dib);

// Writes one image in the given mode: 1 when the file is complete and
// closed, 0 on failure (a DIB it cannot take, no file, no memory, a failed
// write, a cancel), after which the file is deleted. Sets no status but
// StatusCancelled.
int32_t WriteGifImage(GifWriteContext &gifWrite, const GifSaveParams &params);

// WriteGifImage for a frame whose image data is `stream` (its sub-blocks,
// without the terminator) exactly as the encoder would write it for the
// DIB's pixels: the stream is copied, with the progress reports that the
// encoding would make, and the DIB's pixels are not read.
int32_t WriteGifImageCopyingStream(GifWriteContext &gifWrite, const GifSaveParams &params,
                                   const uint8_t *stream, uint32_t streamBytes);

// With `keep`, the file that WriteGifImage writes a first or next frame
// into stays open for the frame that follows it, until a last frame, a
// failure or KeepOutputOpen(false), which closes it; a file must be closed
// before it is deleted or moved. While it stays open, the frame's last
// bytes may still wait to be written: the file is whole once closed.
// False when those bytes could not be written.
bool KeepOutputOpen(GifWriteContext &gifWrite, bool keep);

// The single-image file that WriteGifImage would write in WriteSingle,
// made in memory: a new block of its bytes, `length` of them, which the
// caller frees with GlobalFree; null on failure. No file is touched.
HGLOBAL WriteSingleImageToMemory(GifWriteContext &gifWrite, const GifSaveParams &params,
                                 uint32_t &length);

// The length of the single-image file that WriteSingleImageToMemory makes,
// its table of 1 << tableBits entries and codes as narrow as that allows
// (tableBits 0: as the save export writes it); 0 on failure.
size_t SingleImageBytes(GifWriteContext &gifWrite, const GifSaveParams &params, uint8_t tableBits);

// A single-image file written beside `params.path` and moved over it once
// complete, so that a failure never damages what stood there.
int32_t WriteSingleImageSafely(GifWriteContext &gifWrite, const GifSaveParams &params);

// Adds `dib` as a new last frame of the animation in `path`, rebuilding it
// in a temporary file that then replaces the target; a target without
// frames becomes a single-image file. 1 on success; 0 with the target as
// it was and no temporary file left. Sets no status but StatusCancelled.
int32_t AppendGifFrame(GifWriteContext &gifWrite, const char *path, HGLOBAL dib, int32_t interlaced,
                       int32_t transparent, int32_t red, int32_t green, int32_t blue, int32_t delay,
                       const char *comment, int32_t quiet);

// An animation written in one pass, frame after frame as `next` gives them
// (frame `index` of `frameCount`, into `frame`; 0 fails the call), each
// frame at its own place with its own delay, transparent color and
// disposal, the screen as large as the frames reach, the looping
// extension with `loopCount` (0: for ever), `comment` after the last frame;
// one frame makes a single image. The file is written beside `path` and
// moved over it once complete. 1 on success; 0 with
// `path` as it was. Sets no status but StatusCancelled.
struct AnimationFrame {
    HGLOBAL dib;
    int32_t delay;
    int32_t interlaced;
    int32_t transparent, red, green, blue;
    int32_t disposal;  // 0: 1 (keep), as every frame of the module's animations
    int32_t left, top; // the frame's place on the screen
    // 0: a table of 2, 16 or 256 entries for the DIB's colors; 1 to 8: of
    // 1 << tableBits entries, the codes starting as narrow as it allows.
    int32_t tableBits;
    // The DIB's indices are the global table's (AnimationStream), and the
    // frame writes no table of its own.
    int32_t usesGlobal;
};
typedef int32_t (*AnimationFrameSource)(void *context, uint32_t index, AnimationFrame *frame);
int32_t WriteAnimation(GifWriteContext &gifWrite, const char *path, uint32_t frameCount,
                       uint16_t loopCount, const char *comment, AnimationFrameSource next,
                       void *context);

// An animation written a frame at a time, as the frames come, into a file
// or into memory: the same file that WriteAnimation writes for the same
// frames. Each frame is written when the next one comes or at Finish,
// since only then is it known whether it is the last (or the only one).
// Every call fails (0) after a failure; the context's record says why.
class AnimationStream {
  public:
    // `path` null: into memory. A path's file is written beside it and
    // moved over it at Finish; a device or pipe is written straight
    // through, which only a screen given in full allows (the screen is
    // never widened there). `loopCount` -1: no looping extension; screen
    // 0 x 0: as large as the frames reach, else that size (frames must
    // lie inside it). `comment` (or null) goes after the last frame.
    AnimationStream(GifWriteContext &gifWrite, const char *path, int32_t loopCount,
                    uint16_t screenWidth, uint16_t screenHeight, const char *comment);
    ~AnimationStream(); // an unfinished stream leaves no file
    AnimationStream(const AnimationStream &) = delete;
    AnimationStream &operator=(const AnimationStream &) = delete;

    // 1 when the stream could start (the file beside the path made).
    int32_t Started() const { return started_; }
    // One frame alone is written as an animation too (WriteOnlyFrame), not
    // as a single image: a host that adds frames to the file later keeps
    // its looping extension, delay and disposal.
    void AnimateOneFrame() { animateOneFrame_ = true; }
    // The global table the file starts with: `colors` entries (1 to 256,
    // red, green, blue) padded to 1 << `bits`, copied; only before the
    // first frame is written, and for an animation (a single image writes
    // its own frame's table).
    void SetGlobalTable(const uint8_t *rgb, uint32_t colors, uint8_t bits);
    // Takes `frame.dib` (freed by the stream, even on failure); the frame's
    // transparent index is `transparentIndex` (-1: none), its disposal as
    // given, its transparent color not read. `blocks` (`blockBytes`, or
    // none) are extension blocks written as they are before the frame.
    int32_t Add(const AnimationFrame &frame, int32_t transparentIndex,
                const uint8_t *blocks = nullptr, uint32_t blockBytes = 0);
    // Extension blocks written as they are after the last frame, before
    // the comment; copied.
    bool SetLastBlocks(const uint8_t *blocks, uint32_t blockBytes);
    // The file complete (moved into place), or in memory `bytes` and
    // `length`, held by the stream until it goes.
    int32_t Finish(const uint8_t **bytes, size_t *length);

  private:
    int32_t WritePending(int32_t mode);
    void Abandon();

    GifWriteContext &gifWrite_;
    const char *comment_;
    bool toMemory_, throughDevice_;
    int32_t started_ = 0;
    bool failed_ = false, finished_ = false, animateOneFrame_ = false;
    uint32_t written_ = 0; // frames written so far
    AnimationFrame pending_ = {};
    int32_t pendingTransparent_ = -1;
    char target_[QV3_PATH_BYTES] = {};
    char beside_[QV3_PATH_BYTES] = {};
    struct Memory;
    Memory *memory_ = nullptr;
    struct Blocks;
    Blocks *blocks_ = nullptr; // before the frame held, and after the last
    uint8_t global_[3 * 256] = {};
    uint32_t globalColors_ = 0;
    uint8_t globalBits_ = 0;
};

// The blocks that `dib` adds as the new last frame of a GIF file, made in
// memory as an animation's only frame is written: its graphic control
// (the delay and disposal as given, `transparentIndex`, -1: none), its
// image descriptor at left, top with a color table of its own, its image
// data, `comment` (null or empty: none) and a trailer, into `blocks`. Takes
// `dib` (freed, even on failure). False on failure, the context's record
// saying why (StatusCancelled where the host cancelled).
template <class T> class GrowingArray;
bool WriteAppendedFrameBlocks(GifWriteContext &gifWrite, const AnimationFrame &frame,
                              int32_t transparentIndex, const char *comment,
                              GrowingArray<uint8_t> &blocks);

// The image data sub-blocks of the prepared image (see gif_writer.cpp):
// 1 when written, 0 when the user cancelled (StatusCancelled set).
int32_t EncodeImageData(GifWriteContext &gifWrite, int32_t interlaced, int32_t progressTotal,
                        int32_t quiet);
// The same for an image whose pixels are all 0 or 1, with a dictionary
// indexed by code (two_valued_encoder.cpp); `taken` says whether the image
// was such an image and so was encoded.
int32_t EncodeIfTwoValued(GifWriteContext &gifWrite, int32_t interlaced, int32_t progressTotal,
                          int32_t quiet, bool &taken);

#endif
