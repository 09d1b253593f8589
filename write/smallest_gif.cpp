// The encoder and blocks of smallest_gif.h.
#include "smallest_gif.h"

#include "gif_format.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kSubBlockBytes = 255;

// Codes packed low bit first into sub-blocks of 255 bytes.
class CodePacker {
  public:
    explicit CodePacker(GifBytes &out) : out_(out) {}
    void Put(uint32_t code, uint32_t width) {
        bits_ |= uint64_t{code} << count_;
        count_ += width;
        while (count_ >= 8) {
            Byte(static_cast<uint8_t>(bits_));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    void Finish() {
        if (count_ > 0) Byte(static_cast<uint8_t>(bits_));
        if (blockAt_ != 0 && !out_.failed)
            out_.bytes.data()[blockAt_] = static_cast<uint8_t>(out_.size() - blockAt_ - 1);
        out_.Push(0);
    }

  private:
    void Byte(uint8_t byte) {
        if (out_.failed) return;
        if (blockAt_ == 0 || out_.size() - blockAt_ - 1 == kSubBlockBytes) {
            if (blockAt_ != 0) out_.bytes.data()[blockAt_] = kSubBlockBytes;
            blockAt_ = out_.size();
            out_.Push(0);
        }
        out_.Push(byte);
    }
    GifBytes &out_;
    uint64_t bits_ = 0;
    uint32_t count_ = 0;
    size_t blockAt_ = 0; // the length byte of the open sub-block; 0: none yet
};

} // namespace

SmallestLzw::SmallestLzw()
    : children_(static_cast<uint16_t *>(std::calloc(size_t{kMaxCodes} * 256, sizeof(uint16_t)))) {}

SmallestLzw::~SmallestLzw() {
    std::free(children_);
}

bool SmallestLzw::Encode(const uint8_t *indices, size_t count, uint32_t minCodeSize,
                         GifBytes &out) {
    if (!EncodeWith(indices, count, minCodeSize, true, out)) return false;
    // The second stream differs only once the dictionary fills.
    if (count < kMaxCodes) return true;
    if (!EncodeWith(indices, count, minCodeSize, false, other_)) {
        out.failed = true;
        return false;
    }
    if (other_.size() < out.size()) {
        out.Clear();
        out.Append(other_.bytes.data(), other_.size());
    }
    if (!EncodeWith(indices, count, minCodeSize, true, other_, true)) {
        out.failed = true;
        return false;
    }
    if (other_.size() < out.size()) {
        out.Clear();
        out.Append(other_.bytes.data(), other_.size());
    }
    return !out.failed;
}

bool SmallestLzw::EncodeEither(const uint8_t *indices, const uint8_t *alternative, size_t count,
                               uint32_t minCodeSize, GifBytes &out, bool everyWay) {
    alternative_ = alternative;
    const bool encoded = everyWay ? Encode(indices, count, minCodeSize, out)
                                  : EncodeWith(indices, count, minCodeSize, true, out);
    alternative_ = nullptr;
    return encoded;
}

bool SmallestLzw::EncodeWith(const uint8_t *indices, size_t count, uint32_t minCodeSize,
                             bool clearWhenFull, GifBytes &out, bool whenWorse) {
    out.Clear();
    if (!Ready()) {
        out.failed = true;
        return false;
    }
    out.Push(static_cast<uint8_t>(minCodeSize));
    CodePacker packer(out);
    const uint32_t clear = 1u << minCodeSize, end = clear + 1;
    uint32_t next = clear + 2, width = minCodeSize + 1;
    // Each code's children by symbol (0: none, as no entry is made at code
    // 0): the rows of the single symbols wiped at each clear, a new code's
    // row when it is made.
    const size_t rowBytes = sizeof(uint16_t) << minCodeSize;
    auto reset = [&] {
        for (uint32_t code = 0; code < clear; ++code)
            std::memset(children_ + size_t{code} * 256, 0, rowBytes);
        next = clear + 2;
        width = minCodeSize + 1;
    };
    reset();
    packer.Put(clear, width);
    if (count == 0) {
        packer.Put(end, width);
        packer.Finish();
        return !out.failed;
    }
    uint32_t current = indices[0];
    // With whenWorse, a full dictionary is kept while its codes cover as
    // many pixels as they did in the best window of 256 codes since it
    // filled, and cleared once a window covers an eighth fewer.
    uint32_t windowCodes = 0;
    size_t windowStart = 0, bestWindow = 0;
    for (size_t i = 1; i < count; ++i) {
        const uint32_t symbol = indices[i];
        uint16_t *const row = children_ + size_t{current} * 256;
        if (row[symbol] != 0) {
            current = row[symbol];
            continue;
        }
        // A pixel that may take either symbol goes on with the other
        // where that one continues the string.
        if (alternative_ && row[alternative_[i]] != 0) {
            current = row[alternative_[i]];
            continue;
        }
        packer.Put(current, width);
        if (next < kMaxCodes) {
            row[symbol] = static_cast<uint16_t>(next);
            std::memset(children_ + size_t{next} * 256, 0, rowBytes);
            ++next;
            // The decoder reads the next code one entry behind the encoder.
            if (next - 1 == (1u << width) && width < 12) ++width;
        } else if (whenWorse) {
            if (++windowCodes == 256) {
                const size_t covered = i - windowStart;
                if (covered * 8 < bestWindow * 7) {
                    packer.Put(clear, width);
                    reset();
                    bestWindow = 0;
                } else if (covered > bestWindow) {
                    bestWindow = covered;
                }
                windowCodes = 0;
                windowStart = i;
            }
        } else if (clearWhenFull) {
            packer.Put(clear, width);
            reset();
        }
        current = symbol;
    }
    packer.Put(current, width);
    // The decoder adds an entry for that last code before it reads the end.
    if (next < kMaxCodes && next == (1u << width) && width < 12) ++width;
    packer.Put(end, width);
    packer.Finish();
    return !out.failed;
}

namespace {

void AppendTable(GifBytes &out, const uint8_t *palette, uint32_t colors, uint32_t bits) {
    out.Append(palette, size_t{3} * colors);
    out.Zeros((size_t{3} << bits) - size_t{3} * colors);
}

void Append16(GifBytes &out, uint16_t value) {
    out.Push(static_cast<uint8_t>(value));
    out.Push(static_cast<uint8_t>(value >> 8));
}

} // namespace

void AppendScreen(GifBytes &out, bool gif89a, uint16_t width, uint16_t height, uint8_t background,
                  uint8_t aspect, const uint8_t *palette, uint32_t colors, uint32_t bits) {
    const char *signature = gif89a ? "GIF89a" : "GIF87a";
    out.Append(reinterpret_cast<const uint8_t *>(signature), kSignatureBytes);
    Append16(out, width);
    Append16(out, height);
    // Colour resolution as deep as the table; no sort.
    const uint8_t depth = static_cast<uint8_t>(bits ? bits - 1 : 0);
    out.Push(static_cast<uint8_t>((bits ? kColorTableFlag | depth : 0) | (depth << 4)));
    out.Push(background);
    out.Push(aspect);
    if (bits) AppendTable(out, palette, colors, bits);
}

void AppendGraphicControl(GifBytes &out, uint16_t delay, uint8_t disposal, int32_t transparent) {
    out.Push(kExtensionIntroducer);
    out.Push(0xF9);
    out.Push(4);
    out.Push(static_cast<uint8_t>(((disposal & 7) << 2) | (transparent >= 0 ? 1 : 0)));
    Append16(out, delay);
    out.Push(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
    out.Push(0);
}

void AppendImage(GifBytes &out, uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                 bool interlaced, const uint8_t *palette, uint32_t colors, uint32_t bits,
                 const uint8_t *data, size_t dataLength) {
    out.Push(kImageIntroducer);
    Append16(out, left);
    Append16(out, top);
    Append16(out, width);
    Append16(out, height);
    out.Push(static_cast<uint8_t>((bits ? kColorTableFlag | (bits - 1) : 0) |
                                  (interlaced ? kInterlaceFlag : 0)));
    if (bits) AppendTable(out, palette, colors, bits);
    out.Append(data, dataLength);
}
