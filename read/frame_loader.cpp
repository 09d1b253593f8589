// The frame loader: walks to the chosen frame, builds the DIB header and
// color table, and has the decoder fill the rows.
#include "gif_layout.h"
#include "read.h"
#include "read_context.h"

#include <cstring>

namespace {

struct LoadCall {
    const char *path;
    int32_t frameIndex;
    int32_t quiet;
    HGLOBAL dib;
};

uint32_t BytesLeft() {
    return gifRead.cursor < gifRead.dataEnd
               ? static_cast<uint32_t>(gifRead.dataEnd - gifRead.cursor)
               : 0;
}

// Converts `entries` file entries (red, green, blue) at the cursor into
// RGBQUADs and moves past them: 0 when the data ends inside the table.
int32_t ReadColorTable(RGBQUAD *table, uint32_t entries) {
    if (BytesLeft() < 3 * entries) return 0;
    const uint8_t *file = gifRead.cursor;
    for (uint32_t i = 0; i < entries; ++i, file += 3) {
        table[i].rgbBlue = file[2];
        table[i].rgbGreen = file[1];
        table[i].rgbRed = file[0];
        table[i].rgbReserved = 0;
    }
    gifRead.cursor = file;
    return 1;
}

int32_t Fail() {
    ReleaseReadBuffers();
    return 0;
}

int32_t LoadFrame(void *context) {
    auto &call = *static_cast<LoadCall *>(context);
    if (!LoadFileBuffer(call.path)) return 0;
    if (!AllocReadTables()) return Fail();
    uint16_t formatCode = 0;
    if (BytesLeft() < kSignatureBytes + kScreenDescriptorBytes) return Fail();
    if (!CheckSignature(gifRead.cursor, formatCode)) return Fail();
    const uint8_t screenPacked = gifRead.cursor[kSignatureBytes + 4];
    gifRead.cursor += kSignatureBytes + kScreenDescriptorBytes;
    const int32_t colorResolution = ColorResolutionOf(screenPacked);
    const int32_t globalBits = TableBitsOf(screenPacked);
    if ((screenPacked & kColorTableFlag) && !ReadColorTable(gifRead.globalColors, 1u << globalBits))
        return Fail();

    int32_t frameCounter = 0;
    uint8_t packed = 0;
    for (;;) {
        if (gifRead.cursor >= gifRead.dataEnd) return Fail();
        const uint8_t introducer = *gifRead.cursor++;
        if (introducer == kTrailer) return Fail(); // the chosen frame does not exist
        if (introducer == kExtensionIntroducer) {
            const uint8_t label = *gifRead.cursor;
            AdvanceCursor(1);
            SkipExtension(label);
            continue;
        }
        if (introducer != kImageIntroducer) continue; // stray bytes are passed over
        if (BytesLeft() < kImageDescriptorBytes) return Fail();
        gifRead.imageWidth = ReadLittle16(gifRead.cursor + 4);
        gifRead.imageHeight = ReadLittle16(gifRead.cursor + 6);
        packed = gifRead.cursor[8];
        gifRead.cursor += kImageDescriptorBytes;
        if ((packed & kColorTableFlag) &&
            !ReadColorTable(gifRead.localColors, 1u << TableBitsOf(packed)))
            return Fail();
        if (frameCounter == call.frameIndex) break;
        ++frameCounter;
        AdvanceCursor(1); // LZW minimum code size
        SkipSubBlocks();
    }

    const bool hasLocalTable = (packed & kColorTableFlag) != 0;
    const int32_t tableBits = hasLocalTable ? TableBitsOf(packed) : globalBits;
    const uint32_t paletteEntries = 1u << tableBits;
    const int32_t depth = colorResolution > tableBits ? colorResolution : tableBits;
    const uint16_t bitCount = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
    // Width and height are at most 65535, so the stride is at most 65536 and
    // the whole block stays below 2^32 bytes; it is still computed wide.
    const uint32_t rowStride = ((uint32_t{gifRead.imageWidth} * bitCount + 31) / 32) * 4;
    const uint64_t pixelBytes = uint64_t{gifRead.imageHeight} * rowStride;
    const uint64_t dibBytes = sizeof(BITMAPINFOHEADER) + 4ull * paletteEntries + pixelBytes;
    if (dibBytes > UINT32_MAX) return Fail();

    gifRead.dibBlock = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(dibBytes));
    if (gifRead.dibBlock == nullptr) return Fail();
    auto *dib = static_cast<uint8_t *>(GlobalLock(gifRead.dibBlock));
    if (dib == nullptr) {
        GlobalFree(gifRead.dibBlock);
        gifRead.dibBlock = nullptr;
        return Fail();
    }
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = gifRead.imageWidth;
    header.biHeight = gifRead.imageHeight;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<uint32_t>(pixelBytes);
    header.biClrUsed = paletteEntries == (1u << bitCount) ? 0 : paletteEntries;
    std::memcpy(dib, &header, sizeof header);
    std::memcpy(dib + sizeof header, hasLocalTable ? gifRead.localColors : gifRead.globalColors,
                4 * paletteEntries);
    gifRead.dibHeader = reinterpret_cast<BITMAPINFOHEADER *>(dib);
    gifRead.dibBits = dib + sizeof header + 4 * paletteEntries;
    gifRead.rowStride = rowStride;

    if (!DecodeImageData(gifRead.imageWidth, (packed & kInterlaceFlag) != 0, call.quiet)) {
        GlobalUnlock(gifRead.dibBlock);
        GlobalFree(gifRead.dibBlock);
        gifRead.dibBlock = nullptr;
        return Fail();
    }
    GlobalUnlock(gifRead.dibBlock);
    call.dib = gifRead.dibBlock;
    gifRead.dibBlock = nullptr;
    ReleaseReadBuffers();
    return 1;
}

void DropBlock(HGLOBAL &block) {
    if (block == nullptr) return;
    GlobalUnlock(block);
    GlobalFree(block);
    block = nullptr;
}

} // namespace

HGLOBAL LoadGifFrame(const char *path, int32_t frameIndex, int32_t quiet) {
    ClearReadHandles();
    gifRead.dibBlock = nullptr;
    gifRead.rowBufferBlock = nullptr;
    LoadCall call = {path, frameIndex, quiet, nullptr};
    if (RunFaultGuarded(LoadFrame, &call)) return call.dib;
    // A fault leaves whatever the load held at that moment.
    DropBlock(gifRead.rowBufferBlock);
    DropBlock(gifRead.dibBlock);
    ReleaseReadBuffers();
    return nullptr;
}
