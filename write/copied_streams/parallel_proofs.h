// The proofs of an append's carried frames, made before the frame run
// reaches them and on several threads where the system has them: each
// frame's proof (see stream_proof.h) depends on its own bytes alone, so
// the frames ahead in the run are looked at once, those that the memory of
// written streams does not know are proven side by side, and the run then
// takes each frame's answer as it comes to it. The answers are the ones a
// proof in turn would give; a frame that was not proven ahead (no memory
// for it, a thread that could not start, a fault) is proven in turn.
#ifndef QV3GIF_PARALLEL_PROOFS_H
#define QV3GIF_PARALLEL_PROOFS_H

#include "written_streams.h"
#include "read.h"

#include <cstdint>

struct ParallelProof {
    SequenceFrame frame; // as the run will see it
    StreamShape shape;
    StreamLookup found;  // the memory of written streams, asked first
    uint32_t reportRoom; // entries of `reports` for a frame to prove; 0: none
    uint16_t *reports;
    bool asked;      // proven ahead: the answer is `proven`
    bool proven;     // the stream is the encoder's
    bool reportsFit; // the proof's reports, reportCount of them, are in `reports`
    uint32_t reportCount;
};

class ParallelProofs {
  public:
    ParallelProofs() = default;
    ~ParallelProofs();
    ParallelProofs(const ParallelProofs &) = delete;
    ParallelProofs &operator=(const ParallelProofs &) = delete;

    // Looks at up to `frames` frames ahead in the open run and starts the
    // proofs of those that an append with `interlaced` would copy.
    void Make(uint32_t frames, int32_t interlaced);
    // What was found out ahead about the run's frame `index`, which the run
    // now shows as `frame`, once its proof is over; null when nothing was.
    const ParallelProof *Of(uint32_t index, const SequenceFrame &frame);
    // Stops the proofs and waits for their threads: before the run is
    // closed, since they read the file it holds.
    void Finish();

  private:
    ParallelProof *proofs_ = nullptr;
    uint32_t count_ = 0;
    uint16_t *reportRoom_ = nullptr;
    struct ProofWork *work_ = nullptr;        // while proofs are made
    struct ProofTables *ownTables_ = nullptr; // for the run's own thread
};

#endif
