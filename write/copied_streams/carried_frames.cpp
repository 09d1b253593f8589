// The carried frames of an append (see copied_streams.h): for each, the
// memory of written streams, the proof made ahead or a proof now, and the
// reports of its decode made from a record.
#include "copied_streams.h"

#include "gif_format.h"
#include "progress_step.h"
#include "parallel_proofs.h"
#include "stream_proof.h"

namespace {

// A carried frame whose stream the encoder wrote, in this shape: it is
// copied, and its pixels are not needed. The reports of its decode are
// made from a record: the proof's, or the one kept with the stream.
struct CarriedStream {
    int32_t interlaced; // the call's
    ParallelProofs *ahead;
    uint32_t index; // of the frame in the run
    const uint8_t *bytes = nullptr;
    uint32_t count = 0;
    StreamShape shape = {};
    StreamLookup found;
    // The reports that counting the copied stream makes, made from its
    // record after the frame came (null: the frame run counted it).
    const uint16_t *knownReports = nullptr;
    uint32_t knownReportCount = 0;
};

// Room for the reports of one frame's decode: at most one per row, and one
// more for a row count that wraps.
uint16_t recordedReports[65537];

int32_t PixelsWanted(const SequenceFrame &frame, SequenceReports &reports, void *context) {
    auto &carried = *static_cast<CarriedStream *>(context);
    carried.bytes = nullptr;
    const uint8_t minCodeSize = MinCodeSizeFor(frame.bitCount);
    // The rows come back in the order they were written only when the frame
    // is interlaced as the call writes it.
    carried.shape = {frame.width, frame.height, frame.bitCount, carried.interlaced != 0};
    if (!CopiesWrittenStreams() || frame.interlaced != (carried.interlaced != 0) ||
        frame.minCodeSize != minCodeSize)
        return SequenceDecode;
    const ParallelProof *ahead = carried.ahead->Of(carried.index, frame);
    if (ahead != nullptr && !ahead->asked && !ahead->found.proven) ahead = nullptr;
    carried.found = ahead != nullptr
                        ? ahead->found
                        : FindWrittenStream(frame.subBlocks, frame.subBlockBytes, carried.shape);
    if (!carried.found.proven) {
        // Written by another process, or another encoder: its codes say
        // whether encoding its pixels would give it again, and give the
        // reports that counting them would make (proven ahead, or now).
        bool proven = false, fit = false;
        const uint16_t *record = recordedReports;
        uint32_t recorded = 0;
        if (ahead != nullptr) {
            proven = ahead->proven;
            fit = ahead->reportsFit;
            record = ahead->reports;
            recorded = ahead->reportCount;
        } else {
            SequenceReports proof;
            proof.record = recordedReports;
            proof.recordCapacity = sizeof recordedReports / sizeof *recordedReports;
            proven = IsEncoderStream(frame.subBlocks, frame.subBlockBytes, carried.shape, &proof);
            fit = proof.recorded <= proof.recordCapacity;
            recorded = proof.recorded;
        }
        if (!proven) return SequenceDecode;
        RememberWrittenStream(carried.found.digest, carried.found.length, carried.shape);
        carried.found.proven = true;
        if (fit) {
            RememberWrittenStreamReports(carried.found, carried.shape, record, recorded);
            carried.found.reports = record;
            carried.found.reportCount = recorded;
        }
    }
    carried.bytes = frame.subBlocks;
    carried.count = frame.subBlockBytes;
    if (carried.found.reports != nullptr) {
        carried.knownReports = carried.found.reports;
        carried.knownReportCount = carried.found.reportCount;
        return SequenceReportsKnown;
    }
    reports.record = recordedReports;
    reports.recordCapacity = sizeof recordedReports / sizeof *recordedReports;
    return SequenceCountOnly;
}

} // namespace

struct CarriedFrames::State {
    ParallelProofs ahead;
    int32_t interlaced;
    CarriedStream carried;
};

CarriedFrames::CarriedFrames(uint32_t frames, int32_t interlaced)
    : state_(new State{{}, interlaced, {}}) {
    if (CopiesWrittenStreams()) state_->ahead.Make(frames, interlaced);
}

CarriedFrames::~CarriedFrames() {
    Finish();
    delete state_;
}

void CarriedFrames::Start(uint32_t index) {
    state_->carried = {};
    state_->carried.interlaced = state_->interlaced;
    state_->carried.ahead = &state_->ahead;
    state_->carried.index = index;
}

int32_t CarriedFrames::Wanted(const SequenceFrame &frame, SequenceReports &reports, void *context) {
    return PixelsWanted(frame, reports, &static_cast<CarriedFrames *>(context)->state_->carried);
}

int32_t CarriedFrames::MakeKnownReports(int32_t quiet) {
    const CarriedStream &carried = state_->carried;
    for (uint32_t i = 0; i < carried.knownReportCount; ++i)
        if (!ReportProgressStep(carried.knownReports[i] + 1u, carried.shape.height, quiet))
            return 0;
    return 1;
}

const uint8_t *CarriedFrames::StreamToCopy(const SequenceReports &reports, uint32_t &count) {
    CarriedStream &carried = state_->carried;
    // A count whose reports were recorded now keeps them with the stream.
    if (reports.record != nullptr && reports.recorded <= reports.recordCapacity)
        RememberWrittenStreamReports(carried.found, carried.shape, reports.record,
                                     reports.recorded);
    count = carried.count;
    return carried.bytes;
}

void CarriedFrames::Finish() {
    state_->ahead.Finish();
}
