// Frame append: the target's frames are written again, the new frame last,
// into a new file beside the target, which is then moved over it in one
// step. For each carried frame the append chooses (ChooseCarry,
// copied_streams.h): a frame whose code stream is the one the encoder would
// write for its pixels has that stream copied; any other is decoded and
// encoded again. Either way the bytes are the same.
// The target is only read until that move, so a failure at any point
// leaves it as it was.
// Appends to one target hold a lock on it from the first read to the move,
// so that concurrent appends take turns and none is lost.
#include "copied_streams.h"
#include "read.h"
#include "write.h"
#include "write_context.h"

namespace {

// The append notes its failures, and the read side's, in the record of
// the running call; a write's reason joins them as soon as the write
// returns, so that the first reason of the call stays first.
template <class Write> auto Passing(GifWriteContext &gifWrite, Write write) {
    const auto result = write();
    PassOnWriteFailure(gifWrite);
    return result;
}

// Deletes the file being built, and closes the frame run if one is open.
int32_t Abandon(GifWriteContext &gifWrite, const char *building, bool sequenceOpen) {
    if (sequenceOpen) CloseFrameSequence(ModuleReadContext());
    Passing(gifWrite, [&] { return KeepOutputOpen(gifWrite, false); });
    DataFileDelete(building);
    return 0;
}

// What `ask` (DataFileVersion) says of the file at
// `path`; 0 when it cannot be opened.
uint64_t AskFile(const char *path, uint64_t(WINAPI *ask)(int32_t)) {
    const int32_t file = DataFileReadOpen(path);
    if (file == -1) return 0;
    const uint64_t answer = ask(file);
    DataFileClose(file);
    return answer;
}

// Moves the finished animation, built beside the target, over it, once
// it holds `frames` frames as the reading side walks it. `readVersion` is
// the version of the target that the frames came from (0: the target did
// not exist), asked again right before the move: a target that another
// writer changed meanwhile, or made, is left to that writer.
int32_t ReplaceTarget(const char *built, const char *target, uint64_t readVersion,
                      uint64_t frames) {
    // Read privately: no view of the file being built outlives it. What
    // is held of the target is let go first.
    ReleaseHeldFile(ModuleReadContext());
    HoldLoadedFile(ModuleReadContext(), built, true);
    uint64_t walked = 0;
    const int32_t end = DescribeGifFile(ModuleReadContext(), built, GifFileDescriber{}, walked);
    ReleaseHeldFile(ModuleReadContext());
    if (end != GifWalkComplete || walked != frames) {
        NoteFailure(ModuleFailure(), FailureChanged);
        return 0;
    }
    if (AskFile(target, DataFileVersion) != readVersion) {
        NoteFailure(ModuleFailure(), FailureChanged);
        return 0;
    }
    if (!DataFileCommitReplace(built, target)) {
        NoteFailure(ModuleFailure(), FailureCannotWrite);
        return 0;
    }
    return 1;
}

// Whether a walk of the target that did not reach its trailer means that
// it holds no frame to carry (no GIF, or one that ends before any whole
// frame): it is then replaced by the single image. Any other failure (a
// file that changed, cannot be read, memory, a fault) is no answer, and
// fails the append with the target as it was.
bool HoldsNoFrame(const char *path) {
    const int32_t reason = ModuleFailure().reason;
    if (reason == FailureNotGif) return true;
    if (reason != FailureNoTrailer && reason != FailureCutShort) return false;
    // A damaged GIF that holds a frame has frames that cannot be counted:
    // refused, so that none is lost.
    ForgetFailure(ModuleFailure());
    HGLOBAL probe = LoadGifFrame(ModuleReadContext(), path, 0, 1);
    if (probe != nullptr) {
        GlobalFree(probe);
        NoteFailure(ModuleFailure(), FailureCutShort, ModuleFailure().frame);
        return false;
    }
    const int32_t why = ModuleFailure().reason;
    if (why != FailureNoTrailer && why != FailureCutShort && why != FailureNoSuchFrame &&
        why != FailureNotGif)
        return false;
    ForgetFailure(ModuleFailure());
    return true;
}

int32_t RebuildWithFrame(GifWriteContext &gifWrite, const char *path, bool missing, HGLOBAL dib,
                         int32_t interlaced, int32_t transparent, int32_t red, int32_t green,
                         int32_t blue, int32_t delay, const char *comment, int32_t quiet) {
    // The target as it stands before anything of it is read (0: missing).
    const uint64_t seen = missing ? 0 : AskFile(path, DataFileVersion);
    if (!missing && seen == 0) {
        NoteFailure(ModuleFailure(), FailureCannotOpen);
        return 0;
    }
    // The walk gives the progress total and, when it reaches the trailer,
    // the number of frames that must all be carried over. Its status does
    // not outlast it.
    ImageInfo scratch = {};
    const int32_t progressTotal =
        missing ? 0 : SurveyGifFile(ModuleReadContext(), path, 0, &scratch);
    const bool complete = !missing && ReportedStatus(gifWrite) == StatusOk;
    const uint16_t frameTotal = complete ? scratch.frameTotal : 0;
    gifWrite.hooks.setStatus(gifWrite.hooks.context, StatusFailed);
    // A target that ends before its trailer is replaced only when it holds
    // no frame, as that version: one that changed meanwhile is no answer.
    if (!missing && !complete && (!HoldsNoFrame(path) || AskFile(path, DataFileVersion) != seen)) {
        NoteFailure(ModuleFailure(), FailureChanged);
        return 0;
    }
    // The new frame is checked first: a DIB the writer cannot take fails the
    // call before any work is done.
    if (!CheckWritableDib(dib)) return 0;

    char building[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(path, building, sizeof building)) {
        NoteFailure(ModuleFailure(), FailureCannotWrite);
        return 0;
    }

    GifSaveParams params = {building,        nullptr, interlaced, transparent,   red,  green, blue,
                            WriteFirstFrame, delay,   "",         progressTotal, quiet};
    int32_t frameCount = 0;
    // The version the frames come from, the one the move is checked
    // against; a run that opens reads its own.
    uint64_t readVersion = seen;
    if (complete) {
        // Every frame up to the trailer is carried over. The walk counted
        // them in 16 bits only, so the run goes by the trailer, and a file
        // of 65536 frames is not taken for one without any. The run reads
        // the target into memory of its own: the streams that are proven are
        // the ones copied, whatever another writer does to the file.
        if (!OpenFrameSequenceCopy(ModuleReadContext(), path, readVersion))
            return Abandon(gifWrite, building, false);
        if (readVersion != seen) {
            NoteFailure(ModuleFailure(), FailureChanged);
            return Abandon(gifWrite, building, true);
        }
        // The file being built stays open from frame to frame (and the run
        // keeps the guard's handlers installed until it closes).
        KeepOutputOpen(gifWrite, true);
        CarriedFrames carried(uint32_t{frameTotal} + 1, interlaced);
        const auto fail = [&] {
            carried.Finish();
            return Abandon(gifWrite, building, true);
        };
        for (;; ++frameCount) {
            int32_t ended = 0;
            // The loader reports to the same window, with the call's quiet
            // flag. A frame that does not come (damaged data, no memory, a
            // cancel, which sets StatusCancelled) fails the append.
            SequenceFrame frame;
            if (!StepFrameSequence(ModuleReadContext(), frame, ended)) {
                if (ended) break;
                return fail();
            }
            const Carry carry = carried.ChooseCarry(static_cast<uint32_t>(frameCount), frame);
            params.dib = TakeSequenceFrame(ModuleReadContext(), quiet, FrameMadeFor(carry), ended,
                                           carried.Record());
            if (params.dib == nullptr) return fail();
            if (!carried.MakeKnownReports(quiet)) {
                NoteFailure(ModuleFailure(), FailureCancelled);
                GlobalFree(params.dib);
                return fail();
            }
            uint32_t streamBytes = 0;
            const uint8_t *stream = carried.StreamToCopy(streamBytes);
            params.mode = frameCount == 0 ? WriteFirstFrame : WriteNextFrame;
            // The stream stays in the loaded file until the next frame.
            const int32_t written = Passing(gifWrite, [&] {
                return stream != nullptr
                           ? WriteGifImageCopyingStream(gifWrite, params, stream, streamBytes)
                           : WriteGifImage(gifWrite, params);
            });
            GlobalFree(params.dib);
            if (!written) return fail();
        }
        carried.Finish();
        CloseFrameSequence(ModuleReadContext());
        if (static_cast<uint16_t>(frameCount) != frameTotal)
            return Abandon(gifWrite, building, false);
    }

    params.dib = dib;
    params.mode = frameCount > 0 ? WriteLastFrame : WriteSingle;
    params.comment = comment;
    const int32_t lastWritten = Passing(gifWrite, [&] { return WriteGifImage(gifWrite, params); });
    if (!Passing(gifWrite, [&] { return KeepOutputOpen(gifWrite, false); }) || !lastWritten)
        return Abandon(gifWrite, building, false);
    if (!ReplaceTarget(building, path, readVersion, uint64_t(frameCount) + 1))
        return Abandon(gifWrite, building, false);
    return 1;
}

} // namespace

int32_t AppendGifFrame(GifWriteContext &gifWrite, const char *path, HGLOBAL dib, int32_t interlaced,
                       int32_t transparent, int32_t red, int32_t green, int32_t blue, int32_t delay,
                       const char *comment, int32_t quiet) {
    // The file that a link finally names is the target. An animation cannot
    // be rebuilt inside a device or pipe: refused before it is opened.
    char target[QV3_PATH_BYTES] = {};
    const int32_t kind = DataFileTarget(path, target, sizeof target);
    if (kind != TargetMissing && kind != TargetRegular) return 0;
    const int32_t lock = DataFileLockTarget(target);
    if (lock == -1) return 0;
    // The walk, a probe and the frame run read one copy of the target, read
    // once into memory of the append's own.
    HoldLoadedFile(ModuleReadContext(), target, true);
    const int32_t result =
        RebuildWithFrame(gifWrite, target, kind == TargetMissing, dib, interlaced, transparent, red,
                         green, blue, delay, comment, quiet);
    ReleaseHeldFile(ModuleReadContext());
    DataFileUnlockTarget(lock);
    return result;
}
