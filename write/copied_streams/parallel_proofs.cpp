// Proofs made ahead of the frame run (see parallel_proofs.h). The threads are
// the system's own (POSIX threads); each takes frames one at a time from a
// shared counter, with tables of its own, under a fault guard of its own.
// The run takes each frame's answer as soon as it is there, and while it
// waits for one it takes frames itself. Memory for the answers is the
// process's, not the module's blocks: it is a help that changes no result,
// and failing to get it only leaves the proofs to be made in turn.
#include "parallel_proofs.h"

#include "fault_guarded.h"
#include "gif_format.h"
#include "stream_proof.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

// Frames proven ahead at most, and room for their reports at most.
constexpr uint32_t kMostFrames = 65536;
constexpr uint64_t kMostReports = uint64_t{1} << 23;
constexpr uint32_t kMostThreads = 8;

uint32_t ThreadsToUse(uint32_t frames) {
#if defined(_WIN32)
    (void)frames;
    return 1;
#else
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    uint32_t threads = cores > 0 ? static_cast<uint32_t>(cores) : 1;
    if (threads > kMostThreads) threads = kMostThreads;
    // A host that wants no threads of ours (or fewer) says so in the
    // environment: QV3GIF_APPEND_THREADS=1 proves every frame in turn.
    if (const char *wanted = std::getenv("QV3GIF_APPEND_THREADS")) {
        char *end = nullptr;
        const unsigned long most = std::strtoul(wanted, &end, 10);
        if (end != wanted && *end == '\0' && most < threads)
            threads = most > 0 ? static_cast<uint32_t>(most) : 1;
    }
    if (threads > frames) threads = frames;
    return threads;
#endif
}

} // namespace

// What the threads share: the frames, the next one to take, and for each
// whether its proof is over (made, or ended by a fault).
struct ProofWork {
    ParallelProof *proofs;
    uint32_t count;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<uint8_t> *over = nullptr;
#if !defined(_WIN32)
    pthread_t threads[kMostThreads];
    uint32_t running = 0;
#endif
};

namespace {

struct Prover {
    ProofWork *work;
    ProofTables *tables;
    uint32_t taking; // the frame being proven; count when none
};

void Prove(ProofTables &tables, ParallelProof &proof) {
    if (proof.found.length == 0) {
        // Not looked for in the memory (it held nothing): the digest that
        // remembering the stream needs.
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

// Takes frame `index` if it is still to be taken and proves it; false when
// every frame has been taken.
int32_t TakeOne(Prover &prover) {
    ProofWork &work = *prover.work;
    // Asked first, so that a thread waiting for the last frames does not
    // count on past the end.
    if (work.next.load(std::memory_order_relaxed) >= work.count) return 0;
    const uint32_t index = work.next.fetch_add(1);
    if (index >= work.count) return 0;
    prover.taking = index;
    ParallelProof &proof = work.proofs[index];
    if (proof.reports != nullptr) Prove(*prover.tables, proof);
    prover.taking = work.count;
    work.over[index].store(1, std::memory_order_release);
    work.over[index].notify_all();
    return 1;
}

// Takes one frame under a fault guard of the calling thread; a fault ends
// that frame's proof unmade, and the frame counts as over.
bool TakeOneGuarded(Prover &prover) {
    prover.taking = prover.work->count;
    if (Guarded([&] { return TakeOne(prover); })) return true;
    if (prover.taking >= prover.work->count) return false; // nothing was left
    prover.work->over[prover.taking].store(1, std::memory_order_release);
    prover.work->over[prover.taking].notify_all();
    return true;
}

#if !defined(_WIN32)
void *ProveOnThread(void *context) {
    Prover prover = {static_cast<ProofWork *>(context), NewProofTables(), 0};
    if (prover.tables != nullptr)
        while (!prover.work->stop.load(std::memory_order_relaxed) && TakeOneGuarded(prover)) {
        }
    FreeProofTables(prover.tables);
    return nullptr;
}
#endif

} // namespace

ParallelProofs::~ParallelProofs() {
    Finish();
    delete[] proofs_;
    delete[] reportRoom_;
    FreeProofTables(ownTables_);
}

void ParallelProofs::Finish() {
    if (work_ == nullptr) return;
    work_->stop.store(true);
#if !defined(_WIN32)
    for (uint32_t t = 0; t < work_->running; ++t) pthread_join(work_->threads[t], nullptr);
#endif
    delete[] work_->over;
    delete work_;
    work_ = nullptr;
}

void ParallelProofs::Make(uint32_t frames, int32_t interlaced) {
    if (frames > kMostFrames) frames = kMostFrames;
    auto *seen = new (std::nothrow) SequenceFrame[frames];
    if (seen == nullptr) return;
    const uint32_t count = PeekSequenceFrames(ModuleReadContext(), seen, frames);
    proofs_ = new (std::nothrow) ParallelProof[count];
    if (proofs_ == nullptr) {
        delete[] seen;
        return;
    }
    count_ = count;
    // The memory of written streams first, in the run's order (unless it
    // holds nothing); the frames it does not know and that would be copied
    // get room for the reports of their proof (one a row at most, and one
    // more).
    const bool lookUp = AnyWrittenStreams();
    uint64_t reportsNeeded = 0;
    uint32_t toProve = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SequenceFrame &frame = seen[i];
        ParallelProof &proof = proofs_[i];
        proof = {};
        proof.frame = frame;
        proof.shape = {frame.width, frame.height, frame.bitCount, interlaced != 0};
        if (frame.interlaced != (interlaced != 0) ||
            frame.minCodeSize != MinCodeSizeFor(frame.bitCount) || frame.subBlockBytes == 0)
            continue;
        if (lookUp)
            proof.found = FindWrittenStream(frame.subBlocks, frame.subBlockBytes, proof.shape);
        if (proof.found.proven || reportsNeeded + frame.height + 1u > kMostReports) continue;
        proof.reportRoom = frame.height + 1u;
        reportsNeeded += proof.reportRoom;
        ++toProve;
    }
    delete[] seen;
    const uint32_t threads = ThreadsToUse(toProve);
    if (toProve < 2 || threads < 2) return; // proven in turn, as fast
    reportRoom_ = new (std::nothrow) uint16_t[reportsNeeded];
    ownTables_ = NewProofTables();
    work_ = new (std::nothrow) ProofWork;
    if (work_ != nullptr) work_->over = new (std::nothrow) std::atomic<uint8_t>[count];
    if (reportRoom_ == nullptr || ownTables_ == nullptr || work_ == nullptr ||
        work_->over == nullptr) {
        Finish(); // no thread is running yet
        return;
    }
    for (uint32_t i = 0; i < count; ++i) work_->over[i].store(0, std::memory_order_relaxed);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ParallelProof &proof = proofs_[i];
        if (proof.reportRoom == 0) continue;
        proof.reports = reportRoom_ + at;
        at += proof.reportRoom;
    }
    work_->proofs = proofs_;
    work_->count = count;
    // The threads go on while the run writes the frames already proven;
    // the run's own thread takes frames too while it waits for one.
#if !defined(_WIN32)
    // The threads take no signal meant for the process (a host's Ctrl-C
    // still goes to one of its own threads): all are blocked in them but
    // the faults, which the fault guard catches where they happen.
    sigset_t blocked, callers;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_SETMASK, &blocked, &callers);
    for (uint32_t t = 1; t < threads; ++t)
        if (pthread_create(&work_->threads[work_->running], nullptr, ProveOnThread, work_) == 0)
            ++work_->running;
    pthread_sigmask(SIG_SETMASK, &callers, nullptr);
#endif
}

const ParallelProof *ParallelProofs::Of(uint32_t index, const SequenceFrame &frame) {
    if (index >= count_) return nullptr;
    const ParallelProof &proof = proofs_[index];
    if (proof.frame.subBlocks != frame.subBlocks ||
        proof.frame.subBlockBytes != frame.subBlockBytes || proof.frame.width != frame.width ||
        proof.frame.height != frame.height || proof.frame.bitCount != frame.bitCount)
        return nullptr;
    if (work_ != nullptr && proof.reports != nullptr) {
        Prover prover = {work_, ownTables_, 0};
        // Frames still to take are taken here; once none is left, the run
        // sleeps until the thread proving this one is done.
        while (work_->over[index].load(std::memory_order_acquire) == 0)
            if (!TakeOneGuarded(prover)) work_->over[index].wait(0, std::memory_order_acquire);
    }
    return &proof;
}
