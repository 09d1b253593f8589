#include "code_writer.h"
#include "stream_digest.h"

#include "gif_format.h"
#include "write.h"
#include "write_context.h"

#include <algorithm>
#include <cstring>

CodeWriter::CodeWriter(GifWriteContext &gifWrite, uint32_t initWidth)
    : gifWrite_(gifWrite), initWidth_(initWidth), clearCode_(1u << (initWidth - 1)),
      width_(initWidth), maxCode_((1u << initWidth) - 1), nextCode_(clearCode_ + 2),
      out_(gifWrite.codeBytes) {}

void CodeWriter::Put(uint32_t code) {
    // Eight bytes are stored at once: codeBytes has room past its limit.
    bits_ |= uint64_t{code} << count_;
    count_ += width_;
    std::memcpy(out_, &bits_, 8);
    out_ += count_ >> 3;
    bits_ >>= count_ & ~7u;
    count_ &= 7;
}

void CodeWriter::AfterDataCode() {
    if (nextCode_ > maxCode_) {
        ++width_;
        maxCode_ = width_ == 12 ? kMaxCodes : (1u << width_) - 1;
    }
}

void CodeWriter::Write(const uint16_t *codes, uint32_t count) {
    for (uint32_t i = 0; i < count;) {
        // The codes up to the next change of width, or up to the one before
        // a clear, all go out at this width and each makes a code: four at
        // a time. A list starts with the first image's clear code.
        uint32_t run = width_ < 12 ? maxCode_ + 1 - nextCode_ : kMaxCodes - nextCode_;
        run = codes[i] == clearCode_ ? 0 : std::min(run, count - i);
        PutRun(codes + i, run);
        nextCode_ += run;
        i += run;
        if (i == count) break;
        const uint32_t code = codes[i++];
        Put(code);
        if (code == clearCode_) {
            width_ = initWidth_;
            maxCode_ = (1u << width_) - 1;
            nextCode_ = clearCode_ + 2;
            continue;
        }
        AfterDataCode();
        // At 4096 the data code is followed by a clear instead.
        if (nextCode_ < kMaxCodes) ++nextCode_;
    }
    if (out_ >= gifWrite_.codeBytes + kCodeBytesLimit) HandOnSubBlocks(false);
}

void CodeWriter::PutRun(const uint16_t *codes, uint32_t count) {
    const uint32_t width = width_;
    if (width == 12) {
        // Most codes of a large image: four of them are six whole bytes, so
        // the bits left over stay as many, and only they wait for the
        // four before.
        for (; count >= 4; count -= 4, codes += 4) {
            const uint64_t four = uint64_t{codes[0]} | uint64_t{codes[1]} << 12 |
                                  uint64_t{codes[2]} << 24 | uint64_t{codes[3]} << 36;
            const uint64_t all = bits_ | four << count_;
            std::memcpy(out_, &all, 8);
            out_ += 6;
            bits_ = all >> 48;
        }
    }
    for (; count >= 4; count -= 4, codes += 4) {
        // Four codes of at most 12 bits, 48 bits in all, above at most 7.
        const uint64_t four = uint64_t{codes[0]} | uint64_t{codes[1]} << width |
                              uint64_t{codes[2]} << 2 * width | uint64_t{codes[3]} << 3 * width;
        bits_ |= four << count_;
        count_ += 4 * width;
        std::memcpy(out_, &bits_, 8);
        out_ += count_ >> 3;
        bits_ >>= count_ & ~7u;
        count_ &= 7;
    }
    for (; count > 0; --count) Put(*codes++);
}

void CodeWriter::Finish(uint32_t lastCode) {
    Put(lastCode);
    AfterDataCode();
    Put(clearCode_ + 1);
    HandOnSubBlocks(true);
}

void CodeWriter::HandOnSubBlocks(bool end) {
    // At the end, the last bits go in a byte of their own, zeros above.
    if (end && count_ > 0) ++out_;
    uint8_t *const start = gifWrite_.codeBytes;
    const uint32_t bytes = static_cast<uint32_t>(out_ - start);
    uint32_t done = 0;
    while (bytes - done >= kPacketLimit || (end && done < bytes)) {
        const uint32_t length = std::min(bytes - done, kPacketLimit);
        gifWrite_.packetBuffer[0] = static_cast<uint8_t>(length);
        std::memcpy(gifWrite_.packetBuffer + 1, start + done, length);
        // The digest of an animation frame's stream is of its sub-blocks,
        // taken as they are cut.
        if (gifWrite_.streamDigest != nullptr)
            gifWrite_.streamDigest->Add(gifWrite_.packetBuffer, length + 1);
        WriteOutput(gifWrite_, gifWrite_.packetBuffer, static_cast<int32_t>(length + 1));
        done += length;
    }
    std::memmove(start, start + done, bytes - done);
    out_ = start + (bytes - done);
}
