// The carried frames of an append (see copied_streams.h): for each, the
// choice to copy its stream or encode it again, from the memory of written
// streams, the proof made ahead or a proof now; and the reports of its
// decode made from a record.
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

// Copy the frame's stream or encode it again: the stream is copied where
// the encoder is known or proven to write it for the frame's pixels.
Carry Choose(CarriedStream &carried, const SequenceFrame &frame, SequenceReports &record) {
    carried.bytes = nullptr;
    const uint8_t minCodeSize = MinCodeSizeFor(frame.bitCount);
    // The rows come back in the order they were written only when the frame
    // is interlaced as the call writes it.
    carried.shape = {frame.width, frame.height, frame.bitCount, carried.interlaced != 0};
    if (!CopiesWrittenStreams() || frame.interlaced != (carried.interlaced != 0) ||
        frame.minCodeSize != minCodeSize)
        return Carry::EncodeAgain;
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
        if (!proven) return Carry::EncodeAgain;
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
        return Carry::CopyKnownReports;
    }
    record.record = recordedReports;
    record.recordCapacity = sizeof recordedReports / sizeof *recordedReports;
    return Carry::CopyCounting;
}

} // namespace

struct CarriedFrames::State {
    ParallelProofs ahead;
    int32_t interlaced;
    CarriedStream carried;
    SequenceReports record;
};

CarriedFrames::CarriedFrames(uint32_t frames, int32_t interlaced)
    : state_(new State{{}, interlaced, {}, {}}) {
    if (CopiesWrittenStreams()) state_->ahead.Make(frames, interlaced);
}

CarriedFrames::~CarriedFrames() {
    Finish();
    delete state_;
}

Carry CarriedFrames::ChooseCarry(uint32_t index, const SequenceFrame &frame) {
    state_->carried = {};
    state_->carried.interlaced = state_->interlaced;
    state_->carried.ahead = &state_->ahead;
    state_->carried.index = index;
    state_->record = {};
    return Choose(state_->carried, frame, state_->record);
}

SequenceReports *CarriedFrames::Record() {
    return &state_->record;
}

int32_t CarriedFrames::MakeKnownReports(int32_t quiet) {
    const CarriedStream &carried = state_->carried;
    for (uint32_t i = 0; i < carried.knownReportCount; ++i)
        if (!ReportProgressStep(carried.knownReports[i] + 1u, carried.shape.height, quiet))
            return 0;
    return 1;
}

const uint8_t *CarriedFrames::StreamToCopy(uint32_t &count) {
    CarriedStream &carried = state_->carried;
    const SequenceReports &record = state_->record;
    // A count whose reports were recorded now keeps them with the stream.
    if (record.record != nullptr && record.recorded <= record.recordCapacity)
        RememberWrittenStreamReports(carried.found, carried.shape, record.record, record.recorded);
    count = carried.count;
    return carried.bytes;
}

void CarriedFrames::Finish() {
    state_->ahead.Finish();
}
