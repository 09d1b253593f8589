// The strict walk of block_list.h: any byte out of place ends it with false.
#include "block_list.h"

#include "gif_format.h"

namespace {

// The end of the sub-blocks starting at `at` (past their terminator), or
// null where the data ends first.
const uint8_t *PastSubBlocks(const uint8_t *at, const uint8_t *end) {
    while (at < end) {
        const uint8_t size = *at;
        if (size == 0) return at + 1;
        if (static_cast<size_t>(end - at) <= size) return nullptr;
        at += size + 1;
    }
    return nullptr;
}

} // namespace

Listed ListGifBlocks(const uint8_t *bytes, size_t length, GifBlockList &list) {
    if (length < kSignatureBytes + kScreenDescriptorBytes) return Listed::NotWhole;
    if (bytes[0] != 'G' || bytes[1] != 'I' || bytes[2] != 'F' || bytes[3] != '8' ||
        (bytes[4] != '7' && bytes[4] != '9') || bytes[5] != 'a')
        return Listed::NotWhole;
    list.gif89a = bytes[4] == '9';
    const uint8_t *const end = bytes + length;
    const uint8_t *at = bytes + kSignatureBytes;
    list.screenWidth = ReadLittle16(at);
    list.screenHeight = ReadLittle16(at + 2);
    const uint8_t packed = at[4];
    list.aspect = at[6];
    at += kScreenDescriptorBytes;
    if (packed & kColorTableFlag) {
        const size_t tableBytes = size_t{3} << TableBitsOf(packed);
        if (static_cast<size_t>(end - at) < tableBytes) return Listed::NotWhole;
        at += tableBytes;
    }
    while (at < end) {
        const uint8_t introducer = *at;
        if (introducer == kTrailer) return Listed::Whole;
        if (introducer == kExtensionIntroducer) {
            if (end - at < 3) return Listed::NotWhole;
            // The decoder reads an unknown label's bytes as introducers, and
            // the first block of a plain text, graphic control or
            // application extension as its header even when it is empty:
            // neither is a run of sub-blocks ending at the first empty one.
            const uint8_t label = at[1];
            const bool headed = label == 0x01 || label == 0xF9 || label == 0xFF;
            if ((!headed && label != 0xFE) || (headed && at[2] == 0)) return Listed::NotWhole;
            const uint8_t *past = PastSubBlocks(at + 2, end);
            if (!past) return Listed::NotWhole;
            if (!list.extensions.Push({at[1], at, static_cast<size_t>(past - at),
                                       static_cast<uint32_t>(list.images.size())}))
                return Listed::NoMemory;
            at = past;
        } else if (introducer == kImageIntroducer) {
            if (static_cast<size_t>(end - at) < 1 + kImageDescriptorBytes + 1)
                return Listed::NotWhole;
            ListedImage image;
            image.left = ReadLittle16(at + 1);
            image.top = ReadLittle16(at + 3);
            image.width = ReadLittle16(at + 5);
            image.height = ReadLittle16(at + 7);
            const uint8_t imagePacked = at[9];
            image.interlaced = (imagePacked & kInterlaceFlag) != 0;
            at += 1 + kImageDescriptorBytes;
            if (imagePacked & kColorTableFlag) {
                const size_t tableBytes = size_t{3} << TableBitsOf(imagePacked);
                if (static_cast<size_t>(end - at) < tableBytes + 1) return Listed::NotWhole;
                at += tableBytes;
            }
            if (at >= end) return Listed::NotWhole;
            const uint8_t *past = PastSubBlocks(at + 1, end);
            if (!past) return Listed::NotWhole;
            image.data = at;
            image.dataLength = static_cast<size_t>(past - at);
            if (!list.images.Push(image)) return Listed::NoMemory;
            at = past;
        } else {
            return Listed::NotWhole;
        }
    }
    return Listed::NotWhole;
}
