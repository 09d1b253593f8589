// The lossless append (qv3gif_append.h): the target read a piece at a time
// through a buffer of the call's own and walked by the read layer's walk
// as it comes (GifEndFinder), the new frame's blocks made by the write
// layer, and the file written where it stands or replaced whole, each
// write asked against the version that was walked.
#include "qv3gif_append.h"

#include "growing_array.h"
#include "indexed_frame.h"
#include "qv3gif_encode.h"
#include "read.h"
#include "write.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The header's bytes that the module reads files within, and the first
// byte of the file past the screen.
constexpr uint64_t kMostFileBytes = 0xFFFFFFFFull - 16;
constexpr size_t kHeaderBytes = 13;
constexpr uint8_t kTrailer = 0x3B;

// One append: its options, its report, its write context and the status
// it reports to.
struct Append {
    Qv3GifAppendOptions options = {};
    Qv3GifAppendReport report = {};
    GifWriteContext *write = nullptr;
    int32_t status = StatusOk;
    uint64_t rows = 0; // of the new frame

    ~Append() {
        if (write != nullptr) FreeWriteContext(write);
    }

    int32_t Fail(int32_t reason, uint64_t frame = 0) {
        report.failure = {reason, frame, 0, 0};
        return reason;
    }
    // A file call failed: the system's reason with it.
    int32_t FailOfSystem(int32_t reason) {
        report.systemError = GetLastError();
        return Fail(reason);
    }
    // Whether the host lets the append go on (a step of `rows` done).
    bool GoesOn(uint64_t done) {
        if (status == StatusCancelled) return false;
        if (options.progress == nullptr || options.progress(options.context, done, rows) != 0)
            return true;
        status = StatusCancelled;
        return false;
    }
};

void SetStatus(void *host, int32_t status) {
    static_cast<Append *>(host)->status = status;
}
int32_t Status(void *host) {
    return static_cast<Append *>(host)->status;
}
bool WriteProgress(void *host, uint32_t step, uint32_t, int32_t) {
    return static_cast<Append *>(host)->GoesOn(step);
}

// The pieces a file is read in: small enough to stay in the caches, so
// that a walk costs a copy of the file and no new memory for it.
constexpr int32_t kPieceBytes = 256 * 1024;

// The target as it was walked: the version its bytes are of, and what the
// module's walk found in them.
struct Target {
    uint64_t version = 0;
    uint64_t size = 0;
    GifEndFinder walk;
    uint8_t header[kHeaderBytes] = {};
    bool complete() const { return walk.state() == GifEndFinder::Found; }
    uint64_t trailerAt() const { return walk.walked() - 1; }
    uint16_t screenWidth() const { return uint16_t(header[6] | header[7] << 8); }
    uint16_t screenHeight() const { return uint16_t(header[8] | header[9] << 8); }
    bool gif89a() const { return header[4] == '9'; }
};

// The open file read in pieces into `piece` and walked up to its trailer;
// false with the failure noted. The bytes walked are of one version: none
// changed while they were read.
bool ReadAndWalk(Append &append, int32_t file, Target &target, GrowingArray<uint8_t> &piece) {
    const uint64_t version = DataFileVersion(file);
    const int64_t length = DataFileLength(file);
    if (version == 0 || length < 0) return append.FailOfSystem(Qv3GifFailureCannotOpen), false;
    if (uint64_t(length) >= kMostFileBytes) return append.Fail(Qv3GifFailureTooLarge), false;
    if (piece.size() == 0 && !piece.Extend(kPieceBytes))
        return append.Fail(Qv3GifFailureOutOfMemory), false;
    target.version = version;
    target.size = uint64_t(length);
    for (uint64_t at = 0; at < target.size && target.walk.state() == GifEndFinder::Walking;) {
        const int32_t count = int32_t(std::min<uint64_t>(kPieceBytes, target.size - at));
        if (DataFileReadAt(file, at, piece.data(), count) != count)
            return append.Fail(Qv3GifFailureChanged), false;
        if (at < kHeaderBytes)
            std::memcpy(target.header + at, piece.data(),
                        size_t(std::min<uint64_t>(kHeaderBytes - at, uint64_t(count))));
        target.walk.Feed(piece.data(), size_t(count));
        at += uint64_t(count);
    }
    if (DataFileVersion(file) != version) return append.Fail(Qv3GifFailureChanged), false;
    return true;
}

// Why a walk that stopped before the trailer did, as the file description
// says it: no GIF, the data ending inside a frame, or between blocks.
int32_t WalkReason(const Target &target) {
    if (target.walk.state() == GifEndFinder::NotGif || target.size < kHeaderBytes)
        return Qv3GifFailureNotGif;
    return target.walk.InsideFrame() ? Qv3GifFailureCutShort : Qv3GifFailureNoTrailer;
}

// Whether the open file is still the version `version`: asked right before
// each write into it, and before a file is moved over it.
bool Unchanged(int32_t file, uint64_t version) {
    return file != -1 && version != 0 && DataFileVersion(file) == version;
}

// The new blocks written where the target stands (see qv3gif_append.h):
// past the old trailer first, then, once they are on the disk, the old
// trailer overwritten with their first byte, so that the file is whole at
// every moment. Right before each write the file must still be the
// version read (or the one the append's own write left); blocks written
// past the trailer are taken away again only while they are the last
// bytes of a file of the length they made.
int32_t AppendInPlace(Append &append, int32_t file, const char *target, const Target &read,
                      const GrowingArray<uint8_t> &blocks) {
    const uint64_t size = read.size, at = read.trailerAt();
    const uint64_t end = size + blocks.size() - 1;
    const uint8_t *const tail = blocks.data() + 1;
    const size_t tailBytes = blocks.size() - 1;
    if (!append.GoesOn(append.rows)) return append.Fail(Qv3GifFailureCancelled);
    if (!Unchanged(file, read.version)) return append.Fail(Qv3GifFailureChanged);
    SetLastError(0);
    bool done = DataFileWriteAt(file, size, tail, int32_t(tailBytes)) == int32_t(tailBytes);
    // The version that this write left, the one asked before the next.
    const uint64_t extended = DataFileVersion(file);
    done = done && DataFileFlush(file) != 0;
    const DWORD writeError = GetLastError();
    // True when the file has its old length again.
    const auto takeBack = [&]() {
        const int64_t now = DataFileLength(file);
        if (now < 0 || uint64_t(now) < size || uint64_t(now) > end) return false;
        const size_t written = size_t(uint64_t(now) - size);
        GrowingArray<uint8_t> found;
        if (written > 0 &&
            (!found.Extend(written) ||
             DataFileReadAt(file, size, found.data(), int32_t(written)) != int32_t(written) ||
             std::memcmp(found.data(), tail, written) != 0))
            return false;
        return written == 0 || (DataFileTruncate(file, size) != 0 && DataFileFlush(file) != 0);
    };
    const auto failWrite = [&](DWORD error) {
        append.report.systemError = error != 0 ? error : 5; // EIO
        if (!takeBack()) append.report.undoFailed = 1;
        return append.Fail(Qv3GifFailureCannotWrite);
    };
    if (!done) return failWrite(writeError);
    // The old trailer must still be there, in the version this write left:
    // then it is overwritten, the last write.
    uint8_t old = 0;
    if (!Unchanged(file, extended) || DataFileReadAt(file, at, &old, 1) != 1 || old != kTrailer) {
        takeBack();
        return append.Fail(Qv3GifFailureChanged);
    }
    SetLastError(0);
    done = DataFileWriteAt(file, at, blocks.data(), 1) == 1 && DataFileFlushData(file) != 0;
    if (!done) {
        const DWORD error = GetLastError();
        // The old trailer goes back where the write reached it, then the
        // old length.
        uint8_t now = 0;
        const bool untouched = DataFileReadAt(file, at, &now, 1) == 1 && now == kTrailer;
        if (!untouched && DataFileWriteAt(file, at, &kTrailer, 1) != 1) {
            append.report.systemError = error != 0 ? error : 5;
            append.report.undoFailed = 1;
            return append.Fail(Qv3GifFailureCannotWrite);
        }
        return failWrite(error);
    }
    // A writer that cut the file between the last look and that byte has
    // a file of its own with the byte in it (and zeros before it where the
    // file was shorter): that is no append, and is said.
    const int64_t written = DataFileLength(file);
    if (written < 0 || uint64_t(written) != end) {
        append.report.event = Qv3GifAppendCutMeanwhile;
        append.report.strayByteAt = at;
        append.report.undoFailed = 1;
        return append.Fail(Qv3GifFailureChanged);
    }
    // The name may have been moved to another file meanwhile: the frame
    // went into the file that the name led to when the append began.
    if (!DataFileNamedBy(file, target)) {
        append.report.event = Qv3GifAppendRenamedMeanwhile;
        return append.Fail(Qv3GifFailureChanged);
    }
    return Qv3GifFailureNone;
}

// The header's bytes that an append changes: the version (a graphic
// control needs GIF89a) and a screen grown to hold the new frame.
void MendHeader(uint8_t *head, uint32_t right, uint32_t bottom) {
    head[4] = '9';
    if (right > uint32_t(head[6] | head[7] << 8)) {
        head[6] = uint8_t(right);
        head[7] = uint8_t(right >> 8);
    }
    if (bottom > uint32_t(head[8] | head[9] << 8)) {
        head[8] = uint8_t(bottom);
        head[9] = uint8_t(bottom >> 8);
    }
}

// The target replaced whole: a new file beside it with the target's bytes
// up to its trailer (the header mended), the new blocks after them; walked
// as the module walks it and flushed before the last look at the target,
// then moved over it.
int32_t AppendByRewrite(Append &append, int32_t source, const char *target, const Target &read,
                        const GrowingArray<uint8_t> &blocks, uint32_t right, uint32_t bottom,
                        GrowingArray<uint8_t> &piece) {
    char beside[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(target, beside, sizeof beside))
        return append.FailOfSystem(Qv3GifFailureCannotWrite);
    append.report.rewritten = 1;
    int32_t result = Qv3GifFailureNone;
    const int32_t file = DataFileCreateOpen(beside);
    if (file == -1) {
        result = append.FailOfSystem(Qv3GifFailureCannotWrite);
    } else {
        uint8_t head[kHeaderBytes];
        std::memcpy(head, read.header, kHeaderBytes);
        MendHeader(head, right, bottom);
        SetLastError(0);
        // The bytes up to the trailer are copied a piece at a time; the
        // version asked after the copy says they are the version walked.
        bool written = DataFileWriteAt(file, 0, head, kHeaderBytes) == int32_t(kHeaderBytes);
        bool changed = false;
        for (uint64_t at = kHeaderBytes; written && !changed && at < read.trailerAt();) {
            const int32_t count = int32_t(std::min<uint64_t>(kPieceBytes, read.trailerAt() - at));
            changed = DataFileReadAt(source, at, piece.data(), count) != count;
            written = changed || DataFileWriteAt(file, at, piece.data(), count) == count;
            at += uint64_t(count);
        }
        written = written && !changed &&
                  DataFileWriteAt(file, read.trailerAt(), blocks.data(), int32_t(blocks.size())) ==
                      int32_t(blocks.size()) &&
                  DataFileFlush(file) != 0;
        if (changed)
            result = append.Fail(Qv3GifFailureChanged);
        else if (!written)
            result = append.FailOfSystem(Qv3GifFailureCannotWrite);
        DataFileClose(file);
        // The new file, walked as the module walks it, holds one frame
        // more than the version read, and ends with its trailer.
        if (result == Qv3GifFailureNone) {
            Target built;
            const int32_t again = DataFileReadOpen(beside);
            if (again == -1) {
                result = append.FailOfSystem(Qv3GifFailureCannotWrite);
            } else if (!ReadAndWalk(append, again, built, piece)) {
                result = append.report.failure.reason;
            } else if (!built.complete() || built.walk.frames() != read.walk.frames() + 1 ||
                       built.walk.walked() != built.size) {
                append.report.event = Qv3GifAppendNewFileWrong;
                result = append.Fail(Qv3GifFailureCannotWrite);
            }
            if (again != -1) DataFileClose(again);
        }
    }
    if (result == Qv3GifFailureNone && !Unchanged(source, read.version))
        result = append.Fail(Qv3GifFailureChanged);
    if (result == Qv3GifFailureNone && !append.GoesOn(append.rows))
        result = append.Fail(Qv3GifFailureCancelled);
    // Asked once more right before the move: a target that another writer
    // changed or replaced meanwhile is left to it.
    if (result == Qv3GifFailureNone) {
        const int32_t now = DataFileReadOpen(target);
        if (!Unchanged(now, read.version) || !Unchanged(source, read.version))
            result = append.Fail(Qv3GifFailureChanged);
        if (now != -1) DataFileClose(now);
    }
    if (result == Qv3GifFailureNone && !DataFileCommitReplace(beside, target))
        result = append.FailOfSystem(Qv3GifFailureCannotWrite);
    if (result != Qv3GifFailureNone) DataFileDelete(beside);
    return result;
}

// The frame's blocks, made by the writer: false with the failure noted.
bool MakeBlocks(Append &append, const Qv3GifFrame &frame, uint16_t delay,
                GrowingArray<uint8_t> &blocks) {
    HGLOBAL dib = IndexedFrameDib(frame);
    if (dib == nullptr) return append.Fail(Qv3GifFailureOutOfMemory), false;
    const AnimationFrame given = {dib, delay,          frame.interlaced, 0,         0, 0,
                                  0,   frame.disposal, frame.left,       frame.top, 0, 0};
    if (WriteAppendedFrameBlocks(*append.write, given, frame.transparent, append.options.comment,
                                 blocks))
        return true;
    const FailureRecord &noted = WriteFailure(*append.write);
    append.Fail(append.status == StatusCancelled ? Qv3GifFailureCancelled
                : noted.reason != FailureNone    ? noted.reason
                                                 : Qv3GifFailureOutOfMemory);
    return false;
}

// A path where no file stands: the frame alone, as an animation of one
// frame, written by the encoder handle.
int32_t CreateWithFrame(Append &append, const char *target, const Qv3GifFrame &frame) {
    Qv3GifEncodeOptions options = {};
    options.size = sizeof options;
    options.loopCount = 0;
    options.comment = append.options.comment;
    options.flags = Qv3GifEncodeOneFrameAnimated;
    options.progress = append.options.progress;
    options.context = append.options.context;
    append.report.rewritten = 1;
    Qv3GifEncoder *encoder = nullptr;
    SetLastError(0);
    int32_t failure = Qv3GifEncoderToFile(target, 0, 0, &options, &encoder);
    if (failure == Qv3GifFailureNone) failure = Qv3GifEncoderAddFrame(encoder, &frame);
    if (failure == Qv3GifFailureNone) failure = Qv3GifEncoderFinish(encoder, nullptr, nullptr);
    Qv3GifFailureDetail detail = {failure, 0, 0, 0};
    if (encoder != nullptr) Qv3GifEncoderFailure(encoder, &detail);
    Qv3GifEncoderClose(encoder);
    if (failure == Qv3GifFailureNone) return failure;
    if (failure == Qv3GifFailureCannotWrite) append.report.systemError = GetLastError();
    append.report.failure = detail;
    return failure;
}

// The append with the target locked.
int32_t AppendLocked(Append &append, const char *target, const Qv3GifFrame &frame) {
    bool writable = true;
    int32_t file = DataFileOpen(target);
    if (file == -1) {
        writable = false;
        file = DataFileReadOpen(target);
    }
    if (file == -1) return append.FailOfSystem(Qv3GifFailureCannotOpen);
    Target read;
    GrowingArray<uint8_t> piece;
    int32_t result = Qv3GifFailureNone;
    if (!ReadAndWalk(append, file, read, piece)) {
        result = append.report.failure.reason;
    } else if (!read.complete()) {
        result = append.Fail(WalkReason(read), read.walk.frames());
    } else {
        append.report.framesBefore = read.walk.frames();
        const uint16_t delay =
            (append.options.flags & Qv3GifAppendLastDelay) != 0 && read.walk.frames() > 0
                ? read.walk.lastDelay()
                : frame.delay;
        GrowingArray<uint8_t> blocks;
        const uint32_t right = uint32_t{frame.left} + frame.width;
        const uint32_t bottom = uint32_t{frame.top} + frame.height;
        if (MakeBlocks(append, frame, delay, blocks)) {
            // A header to change, bytes after the trailer, a second name, a
            // file that is no regular one or could not be opened for
            // writing: replaced whole.
            const bool inPlace = writable && read.gif89a() && right <= read.screenWidth() &&
                                 bottom <= read.screenHeight() && read.walk.walked() == read.size &&
                                 DataFileIsRegular(file) != 0 && DataFileLinks(file) == 1 &&
                                 read.size + blocks.size() < uint64_t(INT32_MAX);
            result =
                inPlace ? AppendInPlace(append, file, target, read, blocks)
                        : AppendByRewrite(append, file, target, read, blocks, right, bottom, piece);
        } else {
            result = append.report.failure.reason;
        }
    }
    DataFileClose(file);
    return result;
}

int32_t Run(Append &append, const char *path, const Qv3GifFrame &frame) {
    char target[QV3_PATH_BYTES] = {};
    SetLastError(0);
    int32_t kind = DataFileTarget(path, target, sizeof target);
    const bool creates = (append.options.flags & Qv3GifAppendCreate) != 0;
    if (kind == TargetMissing && !creates) {
        append.report.systemError = 2; // ENOENT
        return append.Fail(Qv3GifFailureCannotOpen);
    }
    if (kind != TargetRegular && kind != TargetMissing) {
        append.report.event = Qv3GifAppendNotRegular;
        return append.FailOfSystem(Qv3GifFailureCannotOpen);
    }
    // Appends to one file take turns, from the read to the write; a file
    // that another one made meanwhile is appended to.
    const int32_t lock = DataFileLockTarget(target);
    if (lock == -1) return append.FailOfSystem(Qv3GifFailureCannotOpen);
    if (kind == TargetMissing) kind = DataFileTarget(path, target, sizeof target);
    int32_t result;
    if (kind == TargetMissing)
        result = CreateWithFrame(append, target, frame);
    else if (kind == TargetRegular)
        result = AppendLocked(append, target, frame);
    else
        result = append.FailOfSystem(Qv3GifFailureCannotOpen);
    DataFileUnlockTarget(lock);
    return result;
}

} // namespace

extern "C" QV3GIF_API int32_t WINAPI Qv3GifAppendFrame(const char *path, const Qv3GifFrame *frame,
                                                       const Qv3GifAppendOptions *options,
                                                       Qv3GifAppendReport *report) {
    constexpr uint32_t kFlags = Qv3GifAppendLastDelay | Qv3GifAppendCreate;
    if (report != nullptr && report->size != sizeof *report) return Qv3GifFailureBadCall;
    Append append;
    append.report.size = sizeof append.report;
    const auto give = [&](int32_t result) {
        if (result != Qv3GifFailureNone && append.report.failure.reason == Qv3GifFailureNone)
            append.report.failure = {result, 0, 0, 0};
        if (result == Qv3GifFailureNone) append.report.failure = {};
        if (report != nullptr) *report = append.report;
        return result;
    };
    if (options != nullptr) {
        if (options->size != sizeof *options || (options->flags & ~kFlags) != 0)
            return give(Qv3GifFailureBadCall);
        append.options = *options;
    }
    if (path == nullptr || frame == nullptr || !IndexedFrameTaken(*frame, 0, 0))
        return give(Qv3GifFailureBadCall);
    append.rows = frame->height;
    append.write = NewWriteContext(WriteHooks{WriteProgress, Status, SetStatus, &append});
    if (append.write == nullptr) return give(Qv3GifFailureOutOfMemory);
    return give(Run(append, path, *frame));
}
