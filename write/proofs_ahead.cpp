// Proofs made ahead of the frame run (see proofs_ahead.h). The threads are
// the system's own (POSIX threads); each takes frames one at a time from a
// shared counter, with tables of its own, under a fault guard of its own,
// and the run waits for all of them before it goes on. Memory for the
// answers is the process's, not the module's blocks: it is a help that
// changes no result, and failing to get it only leaves the proofs to be
// made in turn.
#include "proofs_ahead.h"

#include "gif_layout.h"
#include "stream_proof.h"

#include <atomic>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

// Frames proven ahead at most, and room for their reports at most.
constexpr uint32_t kMostFrames = 65536;
constexpr uint64_t kMostReports = uint64_t{1} << 23;
constexpr uint32_t kMostThreads = 8;

struct SharedWork {
    AheadProof *proofs;
    uint32_t count;
    std::atomic<uint32_t> next{0};
};

struct Prover {
    SharedWork *work;
    ProofTables *tables;
};

// Proves frames until none is left; the frame being proven when a fault
// ends the guard stays unproven, and the others are left to other threads.
int32_t ProveFrames(void *context) {
    SharedWork &work = *static_cast<Prover *>(context)->work;
    ProofTables &tables = *static_cast<Prover *>(context)->tables;
    for (;;) {
        const uint32_t index = work.next.fetch_add(1);
        if (index >= work.count) break;
        AheadProof &proof = work.proofs[index];
        if (proof.reports == nullptr) continue;
        if (proof.found.length == 0) {
            // Not looked for in the memory (it held nothing): the digest
            // that remembering the stream needs.
            StreamDigest digest;
            digest.Add(proof.frame.subBlocks, proof.frame.subBlockBytes);
            digest.Finish(proof.found.digest, proof.found.length);
        }
        SequenceReports reports;
        reports.record = proof.reports;
        reports.recordCapacity = proof.reportRoom;
        proof.proven = IsEncoderStream(tables, proof.frame.subBlocks, proof.frame.subBlockBytes,
                                       proof.shape, &reports);
        proof.reportCount = reports.recorded;
        proof.reportsFit = reports.recorded <= reports.recordCapacity;
        proof.asked = true;
    }
    return 1;
}

// A thread's part of the work, with tables of its own that outlive its
// fault guard.
void *ProveOnThread(void *context) {
    Prover prover = {static_cast<SharedWork *>(context), NewProofTables()};
    if (prover.tables != nullptr) RunFaultGuarded(ProveFrames, &prover);
    FreeProofTables(prover.tables);
    return nullptr;
}

uint32_t ThreadsToUse(uint32_t frames) {
#if defined(_WIN32)
    (void)frames;
    return 1;
#else
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    uint32_t threads = cores > 0 ? static_cast<uint32_t>(cores) : 1;
    if (threads > kMostThreads) threads = kMostThreads;
    if (threads > frames) threads = frames;
    return threads;
#endif
}

} // namespace

ProofsAhead::~ProofsAhead() {
    delete[] proofs_;
    delete[] reportRoom_;
}

void ProofsAhead::Make(uint32_t frames, int32_t interlaced) {
    if (frames > kMostFrames) frames = kMostFrames;
    auto *seen = new (std::nothrow) SequenceFrame[frames];
    if (seen == nullptr) return;
    const uint32_t count = PeekSequenceFrames(seen, frames);
    proofs_ = new (std::nothrow) AheadProof[count];
    if (proofs_ == nullptr) {
        delete[] seen;
        return;
    }
    count_ = count;
    // The memory of written streams first, in the run's order (unless it
    // holds nothing); the frames it does not know and that would be copied
    // get room for the reports of their proof (one a row at most, and one
    // more).
    const bool lookUp = AnyProvenStreams();
    uint64_t reportsNeeded = 0;
    uint32_t toProve = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SequenceFrame &frame = seen[i];
        AheadProof &proof = proofs_[i];
        proof = {};
        proof.frame = frame;
        proof.shape = {frame.width, frame.height, frame.bitCount, interlaced != 0};
        if (frame.interlaced != (interlaced != 0) ||
            frame.minCodeSize != MinCodeSizeFor(frame.bitCount) || frame.subBlockBytes == 0)
            continue;
        if (lookUp)
            proof.found = FindProvenStream(frame.subBlocks, frame.subBlockBytes, proof.shape);
        if (proof.found.proven || reportsNeeded + frame.height + 1u > kMostReports) continue;
        proof.reportRoom = frame.height + 1u;
        reportsNeeded += proof.reportRoom;
        ++toProve;
    }
    delete[] seen;
    const uint32_t threads = ThreadsToUse(toProve);
    if (toProve < 2 || threads < 2) return; // proven in turn, as fast
    reportRoom_ = new (std::nothrow) uint16_t[reportsNeeded];
    if (reportRoom_ == nullptr) return;
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        AheadProof &proof = proofs_[i];
        if (proof.reportRoom == 0) continue;
        proof.reports = reportRoom_ + at;
        at += proof.reportRoom;
    }
    SharedWork work{proofs_, count};
#if !defined(_WIN32)
    pthread_t started[kMostThreads];
    uint32_t running = 0;
    for (uint32_t t = 1; t < threads; ++t)
        if (pthread_create(&started[running], nullptr, ProveOnThread, &work) == 0) ++running;
#endif
    ProveOnThread(&work);
#if !defined(_WIN32)
    for (uint32_t t = 0; t < running; ++t) pthread_join(started[t], nullptr);
#endif
}

const AheadProof *ProofsAhead::Of(uint32_t index, const SequenceFrame &frame) const {
    if (index >= count_) return nullptr;
    const AheadProof &proof = proofs_[index];
    if (proof.frame.subBlocks != frame.subBlocks ||
        proof.frame.subBlockBytes != frame.subBlockBytes || proof.frame.width != frame.width ||
        proof.frame.height != frame.height || proof.frame.bitCount != frame.bitCount)
        return nullptr;
    return &proof;
}
