// Fuzz target of the encoder: any bytes make a small palette DIB (size,
// depth, interlacing and pixels from the input; pixels of index 0 as often
// as the input likes), which the writer encodes; its image data must be,
// byte for byte, what the plain reference encoder writes for the same
// pixels. The proof that a stream is the encoder's must say yes to it, and
// of the stream with one bit flipped (chosen by the input) only say yes
// when the reference encoder writes that stream again for its pixels.
#include "code_reader.h"
#include "dib_builder.h"
#include "fuzz_limits.h"
#include "qv3gif.h"
#include "reference_encoder.h"
#include "stream_proof.h"
#include "test_files.h"
#include "write.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const std::string path = FuzzOutputPath("fuzz-encode");
    const int bits = (int[]){1, 4, 8}[data[0] % 3];
    // At most 8192 pixels: enough for a dictionary that fills and clears.
    const int width = 1 + data[1] % 128, height = 1 + data[2] % 64;
    const bool interlaced = data[3] & 1;
    // The rest of the input, repeated, gives the pixels: with few distinct
    // bytes the dictionary fills and clears; a mask keeps them in range.
    const int mask = (1 << bits) - 1;
    const int spread = data[3] >> 1; // 0: any index, else at most spread + 1 of them
    data += 4;
    size -= 4;
    Bytes pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const int value = size ? data[i % size] : 0;
        pixels[i] = uint8_t((spread ? value % (spread + 1) : value) & mask);
    }

    HGLOBAL dib = MakeDib(width, height, bits, pixels,
                          std::vector<std::array<uint8_t, 3>>(size_t{1} << bits, {1, 2, 3}));
    GifSaveParams params = {path.c_str(), dib, interlaced, 0, 0, 0, 0,
                            WriteSingle,  0,   nullptr,    0, 1};
    if (WriteGifImage(ModuleWriteContext(), params) != 1) std::abort();
    GlobalFree(dib);
    Bytes blocks = FirstImageSubBlocks(ReadBytes(path));
    const ReferenceStream expected =
        ReferenceEncode(pixels, width, height, bits, interlaced, 0, uint32_t(height));
    if (blocks != expected.subBlocks) std::abort();

    const StreamShape shape = {uint16_t(width), uint16_t(height), uint16_t(bits), interlaced};
    if (!IsEncoderStream(blocks.data(), uint32_t(blocks.size()), shape)) std::abort();
    const size_t flip = (size_t(size ? data[size - 1] : 0) * 131 + size) % (blocks.size() * 8);
    blocks[flip / 8] ^= uint8_t(1u << (flip % 8));
    if (IsEncoderStream(blocks.data(), uint32_t(blocks.size()), shape) &&
        !ReferenceWritesAgain(blocks, width, height, bits, interlaced))
        std::abort();
    return 0;
}
