// The keyed 128-bit digest that identifies a code stream the encoder
// wrote: the writer feeds it each sub-block as it is cut, and the memory of
// written streams (written_streams.h) looks streams up by it. The key is
// drawn anew in every process and never leaves it.
#ifndef QV3GIF_STREAM_DIGEST_H
#define QV3GIF_STREAM_DIGEST_H

#include <cstddef>
#include <cstdint>

// A digest of bytes that arrive in pieces.
class StreamDigest {
  public:
    StreamDigest();
    void Add(const uint8_t *bytes, size_t count);
    // The digest of everything added, and how many bytes that was.
    void Finish(uint64_t out[2], uint64_t &length) const;

    // One keyed SipHash state.
    struct Lane {
        uint64_t v0, v1, v2, v3;
    };

  private:
    // Two of them, the even words in the first and the odd ones in the
    // second, so that the rounds of one do not wait for the other's.
    Lane lanes_[2];
    uint64_t tail_ = 0; // bytes not yet mixed, lowest first
    uint64_t length_ = 0;
};

#endif
