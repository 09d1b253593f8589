/*
 * Assembles GIF files by appending each part to one byte vector, and encodes pixels as LZW codes
 * for the image data. The builder's calls chain and write in call order with no check of it, so
 * the caller must follow the file's order: header, screen, extensions and images, trailer.
 * EncodeLzw chooses the codes and their widths, and CodePacker turns them into bytes.
 */
#include "gif_builder.h"

#include <cstring>
#include <map>

GifBuilder &GifBuilder::Raw(std::initializer_list<uint8_t> data) {
    bytes.insert(bytes.end(), data);
    return *this;
}

GifBuilder &GifBuilder::Raw(const Bytes &data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

GifBuilder &GifBuilder::Header(const char *signature) {
    bytes.insert(bytes.end(), signature, signature + std::strlen(signature));
    return *this;
}

static void PutTable(Bytes &out, uint8_t packed, const Bytes &colors) {
    if (!(packed & 0x80)) return;
    // A `packed` of 0x81 gives 4 entries, 12 bytes. Surplus colors are cut off, and a missing
    // entry n becomes the gray n, n, n.
    size_t size = 3u << ((packed & 7) + 1);
    for (size_t i = 0; i < size; ++i)
        out.push_back(i < colors.size() ? colors[i] : static_cast<uint8_t>(i / 3));
}

GifBuilder &GifBuilder::Screen(uint16_t width, uint16_t height, uint8_t packed,
                               const Bytes &colors) {
    Raw({uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), packed, 0, 0});
    PutTable(bytes, packed, colors);
    return *this;
}

GifBuilder &GifBuilder::Descriptor(uint16_t width, uint16_t height, uint8_t packed, uint16_t left,
                                   uint16_t top, const Bytes &colors) {
    Raw({0x2C, uint8_t(left), uint8_t(left >> 8), uint8_t(top), uint8_t(top >> 8), uint8_t(width),
         uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), packed});
    PutTable(bytes, packed, colors);
    return *this;
}

// `blockSize` must be 1 to 255: the length is stored in one byte, and with 0 the loop would not
// advance. Empty data gives only the code size and the terminator.
GifBuilder &GifBuilder::ImageData(uint8_t minCodeSize, const Bytes &data, int blockSize) {
    bytes.push_back(minCodeSize);
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(blockSize, data.size() - at);
        bytes.push_back(static_cast<uint8_t>(n));
        bytes.insert(bytes.end(), data.begin() + at, data.begin() + at + n);
        at += n;
    }
    bytes.push_back(0);
    return *this;
}

GifBuilder &GifBuilder::Image(uint16_t width, uint16_t height, uint8_t packed, const Bytes &pixels,
                              uint8_t minCodeSize, const Bytes &localColors) {
    Descriptor(width, height, packed, 0, 0, localColors);
    return ImageData(minCodeSize, EncodeLzw(pixels, minCodeSize));
}

// Each block should hold 1 to 255 bytes, since a length byte of 0 reads as the terminator.
GifBuilder &GifBuilder::Extension(uint8_t label, const std::vector<Bytes> &subBlocks) {
    Raw({0x21, label});
    for (const Bytes &block : subBlocks) {
        bytes.push_back(static_cast<uint8_t>(block.size()));
        Raw(block);
    }
    bytes.push_back(0);
    return *this;
}

GifBuilder &GifBuilder::Trailer() {
    return Raw({0x3B});
}

// `code` must fit in `width` bits, or it would spill into the next code. Fewer than 8 bits wait
// between calls, so a 12-bit code has room. Putting 4, 1, 5 at width 3 gives the byte 0x4C and
// leaves one bit, 1, waiting.
void CodePacker::Put(uint32_t code, int width) {
    bits |= code << count;
    count += width;
    while (count >= 8) {
        bytes.push_back(static_cast<uint8_t>(bits));
        bits >>= 8;
        count -= 8;
    }
}

// The last byte's unused high bits are zero.
Bytes CodePacker::Finish() {
    if (count > 0) bytes.push_back(static_cast<uint8_t>(bits));
    bits = 0;
    count = 0;
    return bytes;
}

// Keeps the longest known string in `current` and writes its code when the next pixel would make
// an unknown one. Pixels 0, 0, 0 with minCodeSize 2 give 4 (clear), 0, 6, 5 (end), where 6 is the
// entry made just before it is used.
Bytes EncodeLzw(const Bytes &pixels, int minCodeSize) {
    const uint32_t clear = 1u << minCodeSize;
    CodePacker packer;
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
    uint32_t next = clear + 2;
    int width = minCodeSize + 1;
    packer.Put(clear, width);
    if (pixels.empty()) {
        packer.Put(clear + 1, width);
        return packer.Finish();
    }
    uint32_t current = pixels[0];
    for (size_t i = 1; i < pixels.size(); ++i) {
        auto key = std::make_pair(current, pixels[i]);
        auto found = table.find(key);
        if (found != table.end()) {
            current = found->second;
            continue;
        }
        packer.Put(current, width);
        if (next < 4096) {
            table[key] = next++;
            // The entry just made may be the very next code: once entry 8 exists, 3 bits are too
            // few. A decoder makes its entries one code later, so its own test is for equality.
            if (next > (1u << width) && width < 12) ++width;
        } else {
            // The clear code still goes out at the old width; only the codes after it start narrow
            // again.
            packer.Put(clear, width);
            table.clear();
            next = clear + 2;
            width = minCodeSize + 1;
        }
        current = pixels[i];
    }
    packer.Put(current, width);
    packer.Put(clear + 1, width);
    return packer.Finish();
}
