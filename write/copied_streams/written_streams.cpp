// The memory of streams the encoder wrote (see written_streams.h), looked
// up by their digests (stream_digest.h).
#include "written_streams.h"

#include <cstring>
#include <new>
#include <memory>
#include <utility>

namespace {

// One remembered stream; a table where each digest has one place, and a
// newer stream takes the place of an older one there.
struct Proven {
    uint64_t digest[2];
    uint64_t length;
    StreamShape shape;
    bool used;
    uint64_t reportsAt; // where in the report pool its reports begin, counted since the start
    uint32_t reportCount;
    bool hasReports;
};
constexpr size_t kProvenPlaces = 8192;

// The reports of all proven streams, one after the other, the oldest
// written over by the newest; a stream's reports are there while fewer
// than kReportPool have been written after them.
constexpr uint64_t kReportPool = uint64_t{1} << 21;

// Both (about 4.5 MB) are taken when the first stream is remembered, so
// that a host that only loads never holds them; without memory for them
// nothing is remembered, and every carried frame is encoded again.
std::unique_ptr<Proven[]> proven;
std::unique_ptr<uint16_t[]> reportPool;
bool TakePools() {
    if (proven == nullptr) proven.reset(new (std::nothrow) Proven[kProvenPlaces]());
    if (reportPool == nullptr) reportPool.reset(new (std::nothrow) uint16_t[kReportPool]);
    return proven != nullptr && reportPool != nullptr;
}
uint64_t reportsWritten = 0;
uint64_t found = 0;
bool copying = true;
bool remembered = false; // since the last ForgetWrittenStreams

bool SameShape(const StreamShape &a, const StreamShape &b) {
    return a.width == b.width && a.height == b.height && a.bitCount == b.bitCount &&
           a.interlaced == b.interlaced;
}

} // namespace

void RememberWrittenStream(const uint64_t digest[2], uint64_t length, StreamShape shape) {
    if (!TakePools()) return;
    Proven &place = proven[digest[0] % kProvenPlaces];
    remembered = true;
    // The same stream again (frames that repeat one image): its reports,
    // which depend on the stream and its shape alone, stay.
    if (place.used && place.digest[0] == digest[0] && place.digest[1] == digest[1] &&
        place.length == length && SameShape(place.shape, shape))
        return;
    place = {{digest[0], digest[1]}, length, shape, true, 0, 0, false};
}

bool AnyWrittenStreams() {
    return remembered;
}

namespace {

// The lookup of a stream by its digest and length.
StreamLookup LookUp(const uint64_t digest[2], uint64_t length, StreamShape shape) {
    StreamLookup result;
    result.digest[0] = digest[0];
    result.digest[1] = digest[1];
    result.length = length;
    if (proven == nullptr) return result; // nothing remembered yet
    const Proven &place = proven[result.digest[0] % kProvenPlaces];
    result.proven = place.used && place.digest[0] == result.digest[0] &&
                    place.digest[1] == result.digest[1] && place.length == result.length &&
                    SameShape(place.shape, shape);
    found += result.proven;
    // Reports are kept in a ring: those of this stream may have been
    // written over since.
    if (result.proven && place.hasReports &&
        reportsWritten - place.reportsAt <= kReportPool - place.reportCount) {
        result.reports = reportPool.get() + place.reportsAt % kReportPool;
        result.reportCount = place.reportCount;
        // A run that wraps round the end of the pool is not read in one piece.
        if (place.reportsAt % kReportPool + place.reportCount > kReportPool) {
            result.reports = nullptr;
            result.reportCount = 0;
        }
    }
    return result;
}

} // namespace

StreamLookup FindWrittenStream(const uint8_t *bytes, uint32_t count, StreamShape shape) {
    if (count == 0) return {};
    uint64_t digest[2], length = 0;
    StreamDigest streamDigest;
    streamDigest.Add(bytes, count);
    streamDigest.Finish(digest, length);
    return LookUp(digest, length, shape);
}

void RememberWrittenStreamReports(const StreamLookup &found, StreamShape shape,
                                  const uint16_t *reports, uint32_t count) {
    if (proven == nullptr || reportPool == nullptr) return;
    Proven &place = proven[found.digest[0] % kProvenPlaces];
    if (!found.proven || !place.used || place.digest[0] != found.digest[0] ||
        place.digest[1] != found.digest[1] || !SameShape(place.shape, shape) || count > kReportPool)
        return;
    // Each run starts where it fits whole.
    if (reportsWritten % kReportPool + count > kReportPool)
        reportsWritten += kReportPool - reportsWritten % kReportPool;
    std::memcpy(reportPool.get() + reportsWritten % kReportPool, reports, count * sizeof *reports);
    place.reportsAt = reportsWritten;
    place.reportCount = count;
    place.hasReports = true;
    reportsWritten += count;
}

uint64_t WrittenStreamsFound() {
    return found;
}

void ForgetWrittenStreams() {
    if (proven != nullptr)
        for (size_t i = 0; i < kProvenPlaces; ++i) proven[i].used = false;
    remembered = false;
}

void CopyWrittenStreams(bool copy) {
    copying = copy;
}

bool CopiesWrittenStreams() {
    return copying;
}
