// The append's fast path: a carried frame whose code stream is the one this
// encoder writes for its pixels is copied, not decoded and encoded again;
// the result is the same bytes. Whether it is, the memory of the streams
// this process wrote says (written_streams.h), or else a proof from the
// stream's codes (stream_proof.h), made ahead of the run on threads of its
// own where there are several (parallel_proofs.h). The append sees this
// header only; the writer sees the digest it feeds each stream into
// (stream_digest.h) and the memory it remembers them in.
#ifndef QV3GIF_COPIED_STREAMS_H
#define QV3GIF_COPIED_STREAMS_H

#include "read.h"
#include "written_streams.h"

#include <cstdint>

// The carried frames of one append, in the order of the frame run that
// reads them.
class CarriedFrames {
  public:
    // For an open frame run of at most `frames` frames (from its start),
    // written again with `interlaced`: the proofs of the frames ahead start
    // here.
    CarriedFrames(uint32_t frames, int32_t interlaced);
    ~CarriedFrames();
    CarriedFrames(const CarriedFrames &) = delete;
    CarriedFrames &operator=(const CarriedFrames &) = delete;

    // Before the run's frame `index` is asked for: the run's `wanted` hook
    // is Wanted, with this object as its context, and `reports` the record
    // it fills.
    void Start(uint32_t index);
    static int32_t Wanted(const SequenceFrame &frame, SequenceReports &reports, void *context);
    // After the frame came: the progress reports of its decode, when the
    // run was told that they are known (SequenceReportsKnown); 0 when the
    // host cancelled (StatusCancelled).
    int32_t MakeKnownReports(int32_t quiet);
    // After the frame came: keeps the reports that counting it made, and
    // gives the stream to copy (null: its DIB is encoded).
    const uint8_t *StreamToCopy(const SequenceReports &reports, uint32_t &count);
    // Ends the proofs: before the run is closed, since they read its file.
    void Finish();

  private:
    struct State;
    State *state_;
};

#endif
