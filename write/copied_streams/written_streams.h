// Code streams that this module's encoder wrote in this process, for the
// append: a carried frame whose stream is one of them, with the same size,
// depth and interlacing, would be encoded again to the very same bytes,
// since the encoder is a function of the pixels and those come back from
// its stream unchanged. Such a frame's stream is copied instead.
//
// Remembered are a keyed 128-bit digest of the stream's sub-blocks (length
// bytes included, terminator not), their length and the frame's shape.
// The key is drawn anew in every process, so that no file can be made to
// match a stream that it does not hold. The memory changes no result: a
// frame found in it is written with exactly the bytes that encoding it
// would give, and one not found is encoded.
#ifndef QV3GIF_WRITTEN_STREAMS_H
#define QV3GIF_WRITTEN_STREAMS_H

#include "stream_digest.h"

#include <cstddef>
#include <cstdint>

struct StreamShape {
    uint16_t width, height;
    uint16_t bitCount;
    bool interlaced;
};

// A stream of this digest and length was written by the encoder for a frame
// of `shape`.
void RememberWrittenStream(const uint64_t digest[2], uint64_t length, StreamShape shape);
// What is known of the sub-blocks at `bytes` as a frame of `shape`: whether
// the encoder wrote them, and the progress reports that decoding them makes
// (the rows completed at each; null until recorded).
struct StreamLookup {
    bool proven = false;
    uint64_t digest[2] = {0, 0};
    uint64_t length = 0;
    const uint16_t *reports = nullptr;
    uint32_t reportCount = 0;
};
StreamLookup FindWrittenStream(const uint8_t *bytes, uint32_t count, StreamShape shape);
// Whether any stream is remembered: while none is, a lookup finds nothing.
bool AnyWrittenStreams();
// Keeps the reports of a proven stream's decode with it.
void RememberWrittenStreamReports(const StreamLookup &found, StreamShape shape,
                                  const uint16_t *reports, uint32_t count);

// Forgets every stream, so that the next append proves or encodes every
// frame again.
void ForgetWrittenStreams();
// Whether appends copy the streams of carried frames that are known or
// proven to be the encoder's (the default), or encode every carried frame
// (for tests that compare the two ways).
void CopyWrittenStreams(bool copy);
bool CopiesWrittenStreams();
// How many streams were found so far (for tests and benchmarks).
uint64_t WrittenStreamsFound();

#endif
