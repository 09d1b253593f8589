// The lossless append (qv3gif_append.h): the target read whole into memory
// of the call's own and walked by the read layer, the new frame's blocks
// made by the write layer, and the file written where it stands or
// replaced whole, each write asked against the version that was read.
#include "qv3gif_append.h"

#include "growing_array.h"
#include "indexed_frame.h"
#include "qv3gif_encode.h"
#include "read.h"
#include "write.h"

#include <cstddef>
#include <cstring>

namespace {

// The header's bytes that the module reads files within, and the first
// byte of the file past the screen.
constexpr uint64_t kMostFileBytes = 0xFFFFFFFFull - 16;
constexpr size_t kHeaderBytes = 13;
constexpr uint8_t kTrailer = 0x3B;

// One append: its options, its report, its read and write contexts, and
// the status they share.
struct Append {
    Qv3GifAppendOptions options = {};
    Qv3GifAppendReport report = {};
    GifReadContext *read = nullptr;
    GifWriteContext *write = nullptr;
    int32_t status = StatusOk;
    uint64_t rows = 0; // of the new frame

    ~Append() {
        if (read != nullptr) DeleteReadContext(read);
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
int32_t ReadProgress(void *, uint32_t, uint32_t, int32_t) {
    return 1;
}

// The target as it was read: its bytes, the version they are of, and
// what the module's walk found in them.
struct Target {
    GrowingArray<uint8_t> bytes;
    uint64_t version = 0;
    int32_t end = GifWalkUnreadable;
    GifFileEnd trailer = {};
    uint64_t frames = 0;
    uint16_t screenWidth = 0, screenHeight = 0;
    bool gif89a = false;
    uint16_t lastDelay = 0;
};

// The open file read whole and walked; false with the failure noted.
bool ReadAndWalk(Append &append, int32_t file, Target &target, bool takeVersion) {
    const uint64_t version = DataFileVersion(file);
    const int64_t length = DataFileLength(file);
    if (version == 0 || length < 0) return append.FailOfSystem(Qv3GifFailureCannotOpen), false;
    if (uint64_t(length) >= kMostFileBytes) return append.Fail(Qv3GifFailureTooLarge), false;
    target.bytes.Clear();
    if (!target.bytes.Extend(size_t(length))) return append.Fail(Qv3GifFailureOutOfMemory), false;
    if (length > 0 && DataFileReadAt(file, 0, target.bytes.data(), int32_t(length)) != length)
        return append.Fail(Qv3GifFailureChanged), false;
    // The bytes are of one version: none changed while they were read.
    if (DataFileVersion(file) != version) return append.Fail(Qv3GifFailureChanged), false;
    if (takeVersion) target.version = version;
    const GifFileDescriber describer = {
        &target,
        [](void *c, const char *format, uint16_t width, uint16_t height, uint32_t, uint8_t) {
            auto &walked = *static_cast<Target *>(c);
            walked.screenWidth = width;
            walked.screenHeight = height;
            walked.gif89a = format[4] == '9';
        },
        nullptr, nullptr,
        [](void *c, const GifFrameDescription &frame) {
            static_cast<Target *>(c)->lastDelay = frame.delay;
        }};
    target.end = DescribeGifBytes(*append.read, target.bytes.data(), target.bytes.size(), describer,
                                  target.frames, &target.trailer);
    return true;
}

// Why a walk that stopped before the trailer did.
int32_t WalkReason(const Target &target) {
    return target.end == GifWalkNotGif      ? Qv3GifFailureNotGif
           : target.end == GifWalkCutShort  ? Qv3GifFailureCutShort
           : target.end == GifWalkNoTrailer ? Qv3GifFailureNoTrailer
                                            : Qv3GifFailureCannotOpen;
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
    const uint64_t size = read.trailer.size, at = read.trailer.trailerAt;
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
int32_t AppendByRewrite(Append &append, int32_t source, const char *target, Target &read,
                        const GrowingArray<uint8_t> &blocks, uint32_t right, uint32_t bottom) {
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
        std::memcpy(head, read.bytes.data(), kHeaderBytes);
        MendHeader(head, right, bottom);
        const uint64_t kept = read.trailer.trailerAt - kHeaderBytes;
        SetLastError(0);
        const bool written =
            DataFileWriteAt(file, 0, head, kHeaderBytes) == int32_t(kHeaderBytes) &&
            DataFileWriteAt(file, kHeaderBytes, read.bytes.data() + kHeaderBytes, int32_t(kept)) ==
                int32_t(kept) &&
            DataFileWriteAt(file, read.trailer.trailerAt, blocks.data(), int32_t(blocks.size())) ==
                int32_t(blocks.size()) &&
            DataFileFlush(file) != 0;
        if (!written) result = append.FailOfSystem(Qv3GifFailureCannotWrite);
        // The new file, walked as the module walks it, holds one frame
        // more than the version read, and ends with its trailer.
        DataFileClose(file);
        if (result == Qv3GifFailureNone) {
            Target built;
            const int32_t again = DataFileReadOpen(beside);
            if (again == -1) {
                result = append.FailOfSystem(Qv3GifFailureCannotWrite);
            } else if (!ReadAndWalk(append, again, built, false)) {
                result = append.report.failure.reason;
            } else if (built.end != GifWalkComplete || built.frames != read.frames + 1 ||
                       built.trailer.trailerAt + 1 != built.trailer.size) {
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
    const AnimationFrame given = {dib, delay, frame.interlaced, 0,          0,
                                  0,   0,     frame.disposal,   frame.left, frame.top};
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
    int32_t result = Qv3GifFailureNone;
    if (!ReadAndWalk(append, file, read, true)) {
        result = append.report.failure.reason;
    } else if (read.end != GifWalkComplete) {
        result = append.Fail(WalkReason(read), read.frames);
    } else {
        append.report.framesBefore = read.frames;
        const uint16_t delay =
            (append.options.flags & Qv3GifAppendLastDelay) != 0 && read.frames > 0 ? read.lastDelay
                                                                                   : frame.delay;
        GrowingArray<uint8_t> blocks;
        const uint32_t right = uint32_t{frame.left} + frame.width;
        const uint32_t bottom = uint32_t{frame.top} + frame.height;
        if (MakeBlocks(append, frame, delay, blocks)) {
            // A header to change, bytes after the trailer, a second name, a
            // file that is no regular one or could not be opened for
            // writing: replaced whole.
            const bool inPlace = writable && read.gif89a && right <= read.screenWidth &&
                                 bottom <= read.screenHeight &&
                                 read.trailer.trailerAt + 1 == read.trailer.size &&
                                 DataFileIsRegular(file) != 0 && DataFileLinks(file) == 1 &&
                                 read.trailer.size + blocks.size() < uint64_t(INT32_MAX);
            result = inPlace ? AppendInPlace(append, file, target, read, blocks)
                             : AppendByRewrite(append, file, target, read, blocks, right, bottom);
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
    append.read = NewReadContext({&append, SetStatus, Status, ReadProgress, false});
    append.write = NewWriteContext(WriteHooks{WriteProgress, Status, SetStatus, &append});
    if (append.read == nullptr || append.write == nullptr) return give(Qv3GifFailureOutOfMemory);
    return give(Run(append, path, *frame));
}
