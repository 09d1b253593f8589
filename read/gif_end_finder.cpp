// Where a GIF's data ends, found as its bytes come (see read.h): the steps
// of the walk over blocks, one byte at a time, with the lengths that the
// blocks give skipped whole.
#include "gif_format.h"
#include "read.h"

#include <cstring>

void GifEndFinder::SkipThen(uint64_t bytes, Step after) {
    step_ = bytes == 0 ? after : Skip;
    count_ = bytes;
    after_ = after;
}

size_t GifEndFinder::Feed(const uint8_t *bytes, size_t size) {
    size_t i = 0;
    while (i < size && state_ == Walking) {
        if (step_ == Skip) {
            const uint64_t step = count_ < size - i ? count_ : size - i;
            i += static_cast<size_t>(step);
            count_ -= step;
            if (count_ == 0) step_ = after_;
            continue;
        }
        const uint8_t byte = bytes[i++];
        switch (step_) {
        case Header: {
            // The signature and the logical screen, then the global table.
            head_[count_++] = byte;
            if (count_ < kSignatureBytes + kScreenDescriptorBytes) break;
            uint16_t formatCode = 0;
            if (!CheckSignature(head_, formatCode)) {
                state_ = NotGif;
                break;
            }
            const uint8_t packed = head_[kSignatureBytes + 4];
            SkipThen((packed & kColorTableFlag) ? 3u << TableBitsOf(packed) : 0, Between);
            break;
        }
        case Between:
            // Any byte that starts no block is passed over.
            if (byte == kTrailer) state_ = Found;
            if (byte == kImageIntroducer) step_ = Descriptor, count_ = 0;
            if (byte == kExtensionIntroducer) step_ = Label;
            break;
        case Label:
            // Plain text, graphic control and application extensions have
            // a fixed part (its size, then its bytes) and sub-blocks after
            // it, even where that size is 0; a comment has sub-blocks
            // alone; an unknown label's bytes are introducers.
            step_ = byte == 0xF9                   ? ControlSize
                    : byte == 0x01 || byte == 0xFF ? FixedSize
                    : byte == 0xFE                 ? Chain
                                                   : Between;
            break;
        case FixedSize:
            SkipThen(byte, Chain);
            break;
        case ControlSize:
            // A graphic control's fixed part: its delay, where it holds one.
            controlSize_ = byte;
            count_ = 0;
            step_ = byte == 0 ? Chain : Control;
            break;
        case Control:
            if (count_ < sizeof control_) control_[count_] = byte;
            if (++count_ < controlSize_) break;
            if (controlSize_ >= 4) delay_ = static_cast<uint16_t>(control_[1] | control_[2] << 8);
            step_ = Chain;
            break;
        case Chain:
        case ImageChain:
            if (byte != 0) {
                SkipThen(byte, step_);
                break;
            }
            if (step_ == ImageChain) {
                // A whole frame, with the last graphic control before it.
                ++frames_;
                lastDelay_ = delay_;
                delay_ = 0;
            }
            step_ = Between;
            break;
        case Descriptor:
            // Left, top, width, height, then the packed byte.
            if (++count_ == kImageDescriptorBytes)
                SkipThen((byte & kColorTableFlag) ? 3u << TableBitsOf(byte) : 0, CodeSize);
            break;
        case CodeSize:
            step_ = ImageChain;
            break;
        case Skip:
            break;
        }
    }
    walked_ += i;
    return state_ == Found ? i : size;
}
