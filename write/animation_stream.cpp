// An animation written a frame at a time (see write.h): each frame goes out
// through WriteGifImage in the mode that WriteAnimation gives it, one frame
// behind the caller, so that the bytes are the ones WriteAnimation writes.
#include "write.h"
#include "write_context.h"

#include <cstring>
#include <new>

// The whole GIF when no path is given. The stream owns it, so the pointer that Finish hands out is
// valid only while the stream lives.
struct AnimationStream::Memory {
    GrowingArray<uint8_t> bytes;
};

// Extension blocks waiting to be written: "before" goes ahead of the pending frame and is emptied
// after that write, "after" waits for the last frame.
struct AnimationStream::Blocks {
    GrowingArray<uint8_t> before, after;
};

// Picks one of three outputs: memory for a null path, the target itself for a stream, or a file
// beside the target that Finish moves into place. A failure returns before started_ is set, and
// Add and Finish then refuse. A negative loop count means no looping extension.
AnimationStream::AnimationStream(GifWriteContext &gifWrite, const char *path, int32_t loopCount,
                                 uint16_t screenWidth, uint16_t screenHeight, const char *comment)
    : gifWrite_(gifWrite), comment_(comment != nullptr ? comment : ""), toMemory_(path == nullptr),
      throughDevice_(false) {
    // These settings stay in the caller's context until the destructor resets them, so two streams
    // must not share one context at the same time.
    gifWrite_.disposalAsGiven = true;
    gifWrite_.noLooping = loopCount < 0;
    gifWrite_.loopCount = static_cast<uint16_t>(loopCount < 0 ? 0 : loopCount);
    gifWrite_.forgetStreams = true;
    gifWrite_.leastScreenWidth = screenWidth;
    gifWrite_.leastScreenHeight = screenHeight;
    if (toMemory_) {
        memory_ = new (std::nothrow) Memory;
        if (memory_ == nullptr) {
            NoteFailure(gifWrite_.failure, FailureOutOfMemory);
            return;
        }
        gifWrite_.memoryOutput = &memory_->bytes;
        started_ = 1;
        return;
    }
    const int32_t kind = DataFileTarget(path, target_, sizeof target_);
    if (kind == TargetStream) {
        // Written straight through: only a screen given in full, which no
        // frame widens, needs no going back.
        if (screenWidth == 0 || screenHeight == 0) {
            NoteFailure(gifWrite_.failure, FailureBadCall);
            return;
        }
        throughDevice_ = true;
    } else if (kind != TargetMissing && kind != TargetRegular) {
        NoteFailure(gifWrite_.failure, FailureCannotWrite);
        return;
    } else if (!DataFileCreateBeside(target_, beside_, sizeof beside_)) {
        // An empty name tells Abandon that there is no file to delete.
        beside_[0] = 0;
        NoteFailure(gifWrite_.failure, FailureCannotWrite);
        return;
    }
    // The file stays open from frame to frame.
    KeepOutputOpen(gifWrite_, true);
    started_ = 1;
}

// Abandons an unfinished animation first, while the output is still set up. The context's pointers
// into this object, memoryOutput and globalTable, are cleared so that they don't outlive it.
AnimationStream::~AnimationStream() {
    if (!finished_) Abandon();
    gifWrite_.memoryOutput = nullptr;
    gifWrite_.disposalAsGiven = gifWrite_.noLooping = gifWrite_.forgetStreams = false;
    gifWrite_.loopCount = 0;
    gifWrite_.leastScreenWidth = gifWrite_.leastScreenHeight = 0;
    gifWrite_.globalTable = nullptr;
    gifWrite_.globalColors = gifWrite_.globalBits = 0;
    delete memory_;
    delete blocks_;
}

// Closes the output before deleting the file beside the target. The DIB pointer and the name are
// cleared, so a second call, as from the destructor, frees and deletes nothing twice.
void AnimationStream::Abandon() {
    if (pending_.dib != nullptr) GlobalFree(pending_.dib);
    pending_.dib = nullptr;
    KeepOutputOpen(gifWrite_, false);
    if (beside_[0] != 0) DataFileDelete(beside_);
    beside_[0] = 0;
    failed_ = true;
}

// Ignored once a frame has been written, or when the colors don't fit the bits: 5 colors with 2
// bits fail, since 5 > 4. Because writing runs one frame behind, a call after the first Add still
// counts. The colors are copied, so the caller may drop its array.
void AnimationStream::SetGlobalTable(const uint8_t *rgb, uint32_t colors, uint8_t bits) {
    if (written_ != 0 || colors == 0 || colors > 256 || bits < 1 || bits > 8 ||
        colors > (1u << bits))
        return;
    std::memcpy(global_, rgb, 3 * size_t{colors});
    globalColors_ = colors;
    globalBits_ = bits;
    gifWrite_.globalTable = global_;
    gifWrite_.globalColors = colors;
    gifWrite_.globalBits = bits;
}

// Writes the held frame and frees its DIB whether or not the write succeeds. A failure abandons
// the whole stream.
int32_t AnimationStream::WritePending(int32_t mode) {
    const AnimationFrame &frame = pending_;
    const char *path = toMemory_ ? "" : throughDevice_ ? target_ : beside_;
    const GifSaveParams params = {path, frame.dib, frame.interlaced, 0,        0, 0,
                                  0,    mode,      frame.delay,      comment_, 0, 1};
    gifWrite_.frameDisposal = static_cast<uint8_t>(frame.disposal);
    gifWrite_.frameLeft = static_cast<uint16_t>(frame.left);
    gifWrite_.frameTop = static_cast<uint16_t>(frame.top);
    gifWrite_.transparentByIndex = true;
    gifWrite_.frameTransparent = pendingTransparent_;
    gifWrite_.frameTableBits = static_cast<uint8_t>(frame.tableBits);
    // A single image is written with its own colors as the global table, so it can't refer to a
    // shared one.
    gifWrite_.frameUsesGlobal = frame.usesGlobal != 0 && mode != WriteSingle;
    if (blocks_ != nullptr) {
        gifWrite_.blocksBefore = blocks_->before.data();
        gifWrite_.blocksBeforeBytes = static_cast<uint32_t>(blocks_->before.size());
        const bool last = mode == WriteSingle || mode == WriteLastFrame || mode == WriteOnlyFrame;
        gifWrite_.blocksAfter = last ? blocks_->after.data() : nullptr;
        gifWrite_.blocksAfterBytes = last ? static_cast<uint32_t>(blocks_->after.size()) : 0;
    }
    const int32_t written = WriteGifImage(gifWrite_, params);
    // The context outlives this frame, so its per-frame values are reset before the next write.
    // The "before" bytes may be cleared only now, since the write read them through a pointer.
    gifWrite_.blocksBefore = gifWrite_.blocksAfter = nullptr;
    gifWrite_.blocksBeforeBytes = gifWrite_.blocksAfterBytes = 0;
    if (blocks_ != nullptr) blocks_->before.Clear();
    gifWrite_.frameTableBits = 0;
    gifWrite_.frameUsesGlobal = false;
    gifWrite_.frameDisposal = 0;
    gifWrite_.frameLeft = gifWrite_.frameTop = 0;
    gifWrite_.transparentByIndex = false;
    GlobalFree(pending_.dib);
    pending_.dib = nullptr;
    if (!written) {
        // A file written after a failure is removed by the write itself
        // unless it never opened; the rest goes here.
        NoteFailure(gifWrite_.failure, FailureCannotWrite); // unless the write gave a reason
        Abandon();
        return 0;
    }
    ++written_;
    return 1;
}

// Replaces blocks set earlier, while an empty call leaves them in place. They are read when the
// last frame is written, so this must come before Finish.
bool AnimationStream::SetLastBlocks(const uint8_t *blocks, uint32_t blockBytes) {
    if (blockBytes == 0) return true;
    if (blocks_ == nullptr && (blocks_ = new (std::nothrow) Blocks) == nullptr) return false;
    blocks_->after.Clear();
    return blocks_->after.Append(blocks, blockBytes);
}

// Takes over frame.dib even when it fails. The frame is only held, because its mode depends on
// whether another follows: after adding A, B and C, A has gone out as the first frame, B as a next
// one, and C waits for Finish to write it as the last.
int32_t AnimationStream::Add(const AnimationFrame &frame, int32_t transparentIndex,
                             const uint8_t *blocks, uint32_t blockBytes) {
    if (!started_ || failed_ || finished_) {
        GlobalFree(frame.dib);
        NoteFailure(gifWrite_.failure, FailureBadCall);
        return 0;
    }
    // The held frame must go out before the new blocks are appended, or they would land in front
    // of the wrong frame.
    if (pending_.dib != nullptr &&
        !WritePending(written_ == 0 ? WriteFirstFrame : WriteNextFrame)) {
        GlobalFree(frame.dib);
        return 0;
    }
    if (blockBytes != 0 &&
        ((blocks_ == nullptr && (blocks_ = new (std::nothrow) Blocks) == nullptr) ||
         !blocks_->before.Append(blocks, blockBytes))) {
        GlobalFree(frame.dib);
        NoteFailure(gifWrite_.failure, FailureOutOfMemory);
        Abandon();
        return 0;
    }
    pending_ = frame;
    pendingTransparent_ = transparentIndex;
    return 1;
}

// Needs a held frame, so a stream without frames is refused. On success a second call is refused
// too.
int32_t AnimationStream::Finish(const uint8_t **bytes, size_t *length) {
    if (!started_ || failed_ || finished_ || pending_.dib == nullptr) {
        NoteFailure(gifWrite_.failure, FailureBadCall);
        return 0;
    }
    const int32_t mode = written_ != 0      ? WriteLastFrame
                         : animateOneFrame_ ? WriteOnlyFrame
                                            : WriteSingle;
    if (!WritePending(mode)) return 0;
    // The file must be closed with its last bytes written before it replaces the target. Until
    // then an earlier file at the target stays as it was.
    if (!KeepOutputOpen(gifWrite_, false) ||
        (beside_[0] != 0 && !DataFileCommitReplace(beside_, target_))) {
        NoteFailure(gifWrite_.failure, FailureCannotWrite);
        Abandon();
        return 0;
    }
    // The file now has the target's name, so nothing is left for Abandon to delete.
    beside_[0] = 0;
    finished_ = true;
    if (bytes != nullptr) *bytes = toMemory_ ? memory_->bytes.data() : nullptr;
    if (length != nullptr) *length = toMemory_ ? memory_->bytes.size() : 0;
    return 1;
}

bool WriteAppendedFrameBlocks(GifWriteContext &gifWrite, const AnimationFrame &frame,
                              int32_t transparentIndex, const char *comment,
                              GrowingArray<uint8_t> &blocks) {
    // The file of this frame alone, without a looping extension: its
    // header and screen (no global table: the frame's is its own) come
    // before the blocks.
    constexpr size_t kFileStart = 13;
    // Points into the memory of "alone", so the bytes must be copied before that stream goes out
    // of scope.
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    AnimationStream alone(gifWrite, nullptr, -1, 0, 0, comment);
    alone.AnimateOneFrame();
    if (!alone.Started()) {
        // Add was not reached, so the DIB is still freed here. From Add on, the stream takes care
        // of it.
        GlobalFree(frame.dib);
        return false;
    }
    if (!alone.Add(frame, transparentIndex) || !alone.Finish(&bytes, &length)) return false;
    blocks.Clear();
    // Skips the 6-byte signature and the 7-byte screen descriptor. A file with nothing after them
    // counts as a failure.
    if (length <= kFileStart || !blocks.Append(bytes + kFileStart, length - kFileStart)) {
        NoteFailure(gifWrite.failure, FailureOutOfMemory);
        return false;
    }
    return true;
}
