// The codes that the encoder's loop gives, written out as GIF image data:
// each at the width the dictionary has reached (below), the first code in
// the low bits, and cut into sub-blocks of 254 bytes.
//
// The loop only lists the codes (its data codes, and the clear code where
// the dictionary starts again); the width of each follows from the list
// alone, so it is worked out here, off the loop's path: a code goes out at
// the current width, which then grows by one when the next code to be made
// is above the largest code of that width (at 12 bits it stays), and each
// data code but the one before a clear makes a new code. After a clear the
// width starts again.
#ifndef QV3GIF_CODE_WRITER_H
#define QV3GIF_CODE_WRITER_H

#include <cstdint>

struct GifWriteContext;

class CodeWriter {
  public:
    CodeWriter(GifWriteContext &gifWrite, uint32_t initWidth);

    // Writes codes[0 .. count) (data codes and clear codes) after those of
    // earlier calls; whole sub-blocks go to the output as they fill.
    void Write(const uint16_t *codes, uint32_t count);
    // The last prefix code and the end code, then every byte left.
    void Finish(uint32_t lastCode);

  private:
    void Put(uint32_t code);
    void PutRun(const uint16_t *codes, uint32_t count);
    void AfterDataCode();
    void HandOnSubBlocks(bool end);

    GifWriteContext &gifWrite_;
    uint32_t initWidth_, clearCode_;
    uint32_t width_;
    uint32_t maxCode_;  // 2^width - 1, or 4096 at 12 bits so that the width stops there
    uint32_t nextCode_; // the code that the next data code makes
    uint64_t bits_ = 0; // the bits that do not make a whole byte yet, 0 to 7 of them
    uint32_t count_ = 0;
    uint8_t *out_; // the byte that holds them, in the context's codeBytes
};

#endif
