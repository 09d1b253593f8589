// The facts of the GIF format that reading and writing share: block labels
// and sizes, packed-byte fields, code limits, the interlace passes, the
// depth a load gives a frame and the minimum code size a write gives a DIB.
#ifndef QV3GIF_GIF_FORMAT_H
#define QV3GIF_GIF_FORMAT_H

#include <cstdint>

constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageIntroducer = 0x2C;

constexpr int kSignatureBytes = 6;
constexpr int kScreenDescriptorBytes = 7; // width 2, height 2, packed 1, background 1, aspect 1
constexpr int kImageDescriptorBytes =
    9; // after the introducer: left 2, top 2, width 2, height 2, packed 1

// Codes are at most 12 bits wide: 4096 of them. Codes, entries and
// dictionary sizes are uint32_t on both sides.
constexpr uint32_t kMaxCodes = 4096;

// The interlace passes: the first image row of each and the step between
// its rows. Pass 4, after the last, starts at row 0 and does not move.
constexpr uint32_t kInterlacePassStart[5] = {0, 4, 2, 1, 0};
constexpr uint32_t kInterlacePassStep[5] = {8, 8, 4, 2, 0};

constexpr uint8_t kColorTableFlag = 0x80; // screen and image descriptor packed bytes
constexpr uint8_t kInterlaceFlag = 0x40;  // image descriptor packed byte

inline uint16_t ReadLittle16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline int32_t ColorResolutionOf(uint8_t screenPacked) {
    return ((screenPacked >> 4) & 7) + 1;
}
inline int32_t TableBitsOf(uint8_t packed) {
    return (packed & 7) + 1;
}
// The bits of a frame's own color table: the local one when the image
// descriptor has one, else the screen's.
inline int32_t FrameTableBitsOf(uint8_t screenPacked, uint8_t imagePacked) {
    return TableBitsOf((imagePacked & kColorTableFlag) ? imagePacked : screenPacked);
}
// The bits per pixel of the DIB that a load makes of a frame: the depth of
// its own table against the screen's color resolution, as 1, 4 or 8. (The
// information walk's depth grows over all frames instead: the two differ on
// purpose.)
inline uint16_t LoadedBitCountOf(uint8_t screenPacked, uint8_t imagePacked) {
    const int32_t tableBits = FrameTableBitsOf(screenPacked, imagePacked);
    const int32_t resolution = ColorResolutionOf(screenPacked);
    const int32_t depth = resolution > tableBits ? resolution : tableBits;
    return depth == 1 ? 1 : depth <= 4 ? 4 : 8;
}
// The minimum code size that the writer gives a DIB of `bitCount` bits.
inline uint8_t MinCodeSizeFor(uint32_t bitCount) {
    return bitCount <= 1 ? 2 : static_cast<uint8_t>(bitCount);
}

#endif
