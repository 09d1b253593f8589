// Two and four steps of the dictionary at once. Once the dictionary holds
// a string, a lookup of it gives the same code until the next clear, for
// every string but "0 0" (see lzw_dictionary.h). So the result of two
// lookups in a row that both found their string, neither of them "0 0", is
// kept for the epoch and used again: one lookup for two pixels where the
// image repeats itself, and one for four from two such pairs in a row.
#ifndef QV3GIF_STEP_CACHES_H
#define QV3GIF_STEP_CACHES_H

#include "lzw_dictionary.h"
#include "write_context.h"

#include <cstdint>

class StepCaches {
  public:
    explicit StepCaches(GifWriteContext &gifWrite) : gifWrite_(gifWrite) {}

    // Entries of earlier epochs are out of date by their tag.
    void Start() { epoch_ = gifWrite_.pairEpoch; }

    // The code reached from `prefix` through `first` and `second`, or 0.
    QV3_INLINE uint32_t FindPair(uint32_t prefix, uint32_t first, uint32_t second) const {
        const uint64_t pair = gifWrite_.pairSteps[PairIndex(prefix, first, second)];
        return (pair >> 12) == PairTag(prefix, first, second) ? static_cast<uint32_t>(pair) & 0xFFF
                                                              : 0;
    }
    QV3_INLINE void KeepPair(uint32_t prefix, uint32_t first, uint32_t second, uint32_t code) {
        gifWrite_.pairSteps[PairIndex(prefix, first, second)] =
            (PairTag(prefix, first, second) << 12) | code;
    }

    // The code reached from `prefix` through the four pixels of `four`
    // (the first in the low byte), or 0.
    QV3_INLINE uint32_t FindQuad(uint32_t prefix, uint32_t four) const {
        const uint64_t *quads = gifWrite_.quadSteps + QuadHash(four);
#if defined(__GNUC__)
        asm("" : "+r"(quads)); // the prefix added by the load (see lzw_dictionary.h)
#endif
        const uint64_t quad = quads[prefix];
        return ((quad ^ QuadTag(prefix, four)) & ~kQuadCode) == 0
                   ? static_cast<uint32_t>(quad >> kQuadCodeShift)
                   : 0;
    }
    QV3_INLINE void KeepQuad(uint32_t prefix, uint32_t four, uint32_t code) {
        gifWrite_.quadSteps[QuadHash(four) + prefix] =
            QuadTag(prefix, four) | uint64_t{code} << kQuadCodeShift;
    }

  private:
    static constexpr uint32_t kEpochShift = 40;
    static constexpr uint32_t kQuadCodeShift = 52;
    static constexpr uint64_t kQuadCode = uint64_t{0xFFF} << kQuadCodeShift;

    static QV3_INLINE uint32_t PairIndex(uint32_t prefix, uint32_t first, uint32_t second) {
        return (prefix ^ (first << 4) ^ (second << 1) ^ (second << 9)) & 4095;
    }
    // A quad's place is a hash of its pixels plus its prefix code; the hash
    // is the dictionary's Fibonacci hashing (lzw_dictionary.h).
    static QV3_INLINE uint32_t QuadHash(uint32_t pixels) {
        return pixels * 0x9E3779B1u >> 20;
    }
    // A quad's entry is one number of 64 bits: its four pixels (bits 0 to
    // 31), the prefix code (32 to 43), the low 8 bits of the epoch (44 to
    // 51) and the code it leads to (52 to 63); the table is emptied whenever
    // those bits come round to 0, so that an entry of 256 epochs before is
    // never taken. A pair's packs the epoch, the prefix code (bits 16 to 27)
    // and its two pixels (8 to 15, 0 to 7) into one number, which goes above
    // the pair's 12-bit code, so that one comparison checks all of them.
    QV3_INLINE uint64_t QuadTag(uint32_t prefix, uint32_t four) const {
        return uint64_t{epoch_ & 0xFF} << 44 | uint64_t{prefix} << 32 | four;
    }
    QV3_INLINE uint64_t PairTag(uint32_t prefix, uint32_t first, uint32_t second) const {
        return (uint64_t{epoch_} << (kEpochShift - 12)) | (prefix << 16) | (first << 8) | second;
    }

    GifWriteContext &gifWrite_;
    uint32_t epoch_ = 0;
};

#endif
