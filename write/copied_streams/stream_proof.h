// Whether a frame's image data is the very stream that this encoder writes
// for the pixels it decodes to, told from its codes alone. An append that
// carries the frame over copies such a stream instead of decoding it and
// encoding the pixels again, with the same bytes as the result.
//
// The encoder's stream is fixed by its pixels: a clear code first; then,
// from each string, the longest one in the dictionary that the pixels go
// on with; after every code the string of that code and the next pixel
// made a new entry, until 4095 - clearCode codes have been written since
// the clear, when a clear code comes instead (unless the image ends there);
// the end code after the last pixel; the codes packed from the low bit up,
// the last byte padded with zero bits, in sub-blocks of 254 bytes and a
// shorter last one. A decoder sees the same dictionary one code later, so
// at each code it can ask what the encoder asked: did the string of the
// code before, with this code's first pixel, already have an entry? If it
// did, the encoder would have gone on with it, and the stream is not ours.
//
// The one lookup this cannot answer is that of "0 0", whose entry the
// encoder can lose (see lzw_dictionary.h): a stream that writes code 0 before
// pixel 0 while "0 0" has an entry is not taken as proven, and is encoded.
#ifndef QV3GIF_STREAM_PROOF_H
#define QV3GIF_STREAM_PROOF_H

#include "written_streams.h"
#include "read.h"

#include <cstdint>

// `subBlocks`: the frame's sub-blocks, length bytes included, terminator
// not, `count` bytes in all (0: no terminator ends them). With `reports`,
// a proven stream's progress reports as a decode makes them go to its
// record (the rows completed at each; see SequenceReports).
bool IsEncoderStream(const uint8_t *subBlocks, uint32_t count, StreamShape shape,
                     SequenceReports *reports = nullptr);

// A proof needs tables of its own: the one above uses the module's, and a
// thread that proves beside the module's takes a set with NewProofTables
// (null when memory runs out) and proves with it.
struct ProofTables;
ProofTables *NewProofTables();
void FreeProofTables(ProofTables *tables);
bool IsEncoderStream(ProofTables &tables, const uint8_t *subBlocks, uint32_t count,
                     StreamShape shape, SequenceReports *reports);

#endif
