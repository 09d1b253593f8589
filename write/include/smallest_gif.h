// The pieces of a GIF file written as small as they can be: image data
// from indices by an LZW encoder that tries more than the classic stream
// (sub-blocks of 255 bytes, and when the dictionary fills, a clear code
// at once, later, or none, whichever is shortest), and the blocks around
// it appended to bytes in memory.
#ifndef QV3GIF_SMALLEST_GIF_H
#define QV3GIF_SMALLEST_GIF_H

#include <cstddef>
#include <cstdint>

#include "growing_array.h"

// Bytes appended one piece after another; without the memory for one,
// `failed` is set and the rest are let be.
struct GifBytes {
    GrowingArray<uint8_t> bytes;
    bool failed = false;
    void Append(const uint8_t *data, size_t count) {
        if (!failed && !bytes.Append(data, count)) failed = true;
    }
    void Push(uint8_t byte) { Append(&byte, 1); }
    void Zeros(size_t count) {
        static constexpr uint8_t kZeros[256] = {};
        while (count > 0) {
            const size_t piece = count < sizeof kZeros ? count : sizeof kZeros;
            Append(kZeros, piece);
            count -= piece;
        }
    }
    size_t size() const { return bytes.size(); }
    void Clear() {
        bytes.Clear();
        failed = false;
    }
};

// Encodes image data: the minimum code size byte, the sub-blocks and the
// terminator. The encoder keeps its dictionary's memory between calls;
// one encoder serves one thread.
class SmallestLzw {
  public:
    SmallestLzw();
    ~SmallestLzw();
    SmallestLzw(const SmallestLzw &) = delete;
    SmallestLzw &operator=(const SmallestLzw &) = delete;
    // False where there was no memory for the dictionary.
    bool Ready() const { return children_ != nullptr; }
    // `indices` (count of them, each below 1 << minCodeSize; minCodeSize
    // 2 to 8) replace `out`'s bytes. The shorter of the two streams; false
    // (out.failed) without the memory.
    bool Encode(const uint8_t *indices, size_t count, uint32_t minCodeSize, GifBytes &out);
    // The stream that clears when the dictionary fills, or (false) the one
    // that keeps the full dictionary to the end, or (whenWorse) keeps it
    // until its codes cover fewer pixels than they did.
    bool EncodeWith(const uint8_t *indices, size_t count, uint32_t minCodeSize, bool clearWhenFull,
                    GifBytes &out, bool whenWorse = false);

    // As Encode, where pixel i may show indices[i] or alternative[i]
    // alike (a pixel that shows the same as before, or transparent): the
    // string in the dictionary goes on with either.
    // `everyWay` false: the classic stream's clears alone.
    bool EncodeEither(const uint8_t *indices, const uint8_t *alternative, size_t count,
                      uint32_t minCodeSize, GifBytes &out, bool everyWay = true);

  private:
    const uint8_t *alternative_ = nullptr;
    uint16_t *children_; // of 4096 codes, 256 symbols each
    GifBytes other_;
};

// The minimum code size for a table of 1 << bits entries.
inline uint32_t MinCodeSizeOfBits(uint32_t bits) {
    return bits < 2 ? 2 : bits;
}
// "GIF89a" or "GIF87a", the logical screen (its background entry) and
// the global table (`bits` 0: none; else `colors` entries of `palette`,
// the rest of the 1 << bits black).
void AppendScreen(GifBytes &out, bool gif89a, uint16_t width, uint16_t height, uint8_t background,
                  uint8_t aspect, const uint8_t *palette, uint32_t colors, uint32_t bits);
// A graphic control extension: delay, disposal (0 to 7), transparent
// index or -1.
void AppendGraphicControl(GifBytes &out, uint16_t delay, uint8_t disposal, int32_t transparent);
// An image descriptor, its local table (as AppendScreen's), and its image
// data as SmallestLzw writes it (`data`, `dataLength` bytes).
void AppendImage(GifBytes &out, uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                 bool interlaced, const uint8_t *palette, uint32_t colors, uint32_t bits,
                 const uint8_t *data, size_t dataLength);

#endif
