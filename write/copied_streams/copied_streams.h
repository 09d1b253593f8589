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

// What an append does with a carried frame: copies its stream, or decodes
// its pixels and encodes them again.
enum class Carry : int32_t {
    EncodeAgain,
    // Copied; its rows are counted for the progress reports of its decode,
    // and the reports are kept with the stream.
    CopyCounting,
    // Copied; the reports of its decode are known, and made from their
    // record (MakeKnownReports).
    CopyKnownReports
};
// What the frame run makes of a frame so carried: the pixels only for a
// frame encoded again.
inline RunFrameMade FrameMadeFor(Carry carry) {
    return carry == Carry::EncodeAgain    ? RunFrameMade::Decoded
           : carry == Carry::CopyCounting ? RunFrameMade::Counted
                                          : RunFrameMade::Described;
}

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

    // The choice for the run's frame `index`, which the run's step tells as
    // `frame`: its stream copied where the encoder is known or proven to
    // write it for the frame's pixels, else encoded again. Once a frame, in
    // the run's order, before the frame is taken.
    Carry ChooseCarry(uint32_t index, const SequenceFrame &frame);
    // The record that the run's count of the frame fills (CopyCounting).
    SequenceReports *Record();
    // After the frame came: the progress reports of its decode, for a frame
    // copied with known reports; 0 when the host cancelled
    // (StatusCancelled).
    int32_t MakeKnownReports(int32_t quiet);
    // After the frame came: keeps the reports that counting it made, and
    // gives the stream to copy (null: its DIB is encoded).
    const uint8_t *StreamToCopy(uint32_t &count);
    // Ends the proofs: before the run is closed, since they read its file.
    void Finish();

  private:
    struct State;
    State *state_;
};

#endif
