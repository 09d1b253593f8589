// Why a call failed, recorded by the step that failed: the first failure
// of a call is kept (what follows from it is not a reason of its own), and
// each call starts with none. The values are those of the host
// interface's Qv3GifFailure. Each context (the exports' one, each handle)
// has a record of its own; both the read and the write side note in it.
#ifndef QV3GIF_FAILURE_H
#define QV3GIF_FAILURE_H

#include <cstdint>

enum FailureReason : int32_t {
    FailureNone = 0,
    FailureCannotOpen = 1,  // the file cannot be opened or read (GetLastError says why)
    FailureNotGif = 2,      // no GIF87a or GIF89a signature and screen
    FailureCutShort = 3,    // the data ends inside frame `frame` (the whole frames before it)
    FailureNoTrailer = 4,   // the data ends between blocks
    FailureNoSuchFrame = 5, // the file has `frame` frames
    FailureNoPixels = 6,    // frame `frame` is `width` x `height`, with a side of 0
    FailureDamaged = 7,     // frame `frame`'s image data is damaged
    FailureTooLarge = 8,    // the frame's DIB or the file is larger than 4 GB
    FailureOutOfMemory = 9,
    FailureCancelled = 10,
    FailureChanged = 11, // another writer changed the file while it was read
    FailureFault = 12,   // a memory fault ended the call (a mapped file cut short under it)
    FailureCannotWrite =
        13,              // a file of the write cannot be made or written (GetLastError says why)
    FailureBadCall = 14, // an argument the call does not take, or no frame run open
};

struct FailureRecord {
    int32_t reason;
    uint64_t frame;
    uint16_t width, height;
};

inline void ForgetFailure(FailureRecord &record) {
    record = {};
}

// Keeps the first reason of a call.
inline void NoteFailure(FailureRecord &record, FailureReason reason, uint64_t frame = 0,
                        uint16_t width = 0, uint16_t height = 0) {
    if (record.reason == FailureNone) record = {reason, frame, width, height};
}

#endif
