// The loaded file, its bounded byte reader, the skipping of sub-blocks and
// extensions, and the working tables of a load.
#include "read.h"
#include "read_context.h"

#include <cstring>

GifReadContext gifRead;

namespace {

// Takes one zero-filled locked table: 1, or 0 holding nothing of it.
int32_t TakeTable(HGLOBAL &handle, void *&address, uint32_t bytes) {
    handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (handle == nullptr) return 0;
    address = GlobalLock(handle);
    if (address == nullptr) {
        GlobalFree(handle);
        handle = nullptr;
        return 0;
    }
    return 1;
}

} // namespace

void DropBlock(HGLOBAL &handle) {
    if (handle == nullptr) return;
    GlobalUnlock(handle);
    GlobalFree(handle);
    handle = nullptr;
}

void ClearReadHandles() {
    gifRead.fileBlock = nullptr;
    gifRead.stringStackBlock = nullptr;
    gifRead.suffixTableBlock = nullptr;
    gifRead.prefixTableBlock = nullptr;
    gifRead.blockBufferBlock = nullptr;
    gifRead.globalColorsBlock = nullptr;
    gifRead.localColorsBlock = nullptr;
}

void HoldLoadedFile(const char *path) {
    gifRead.holdingFile = true;
    gifRead.heldFileBlock = nullptr;
    gifRead.heldPath = path;
}

void ReleaseHeldFile() {
    gifRead.holdingFile = false;
    DropBlock(gifRead.heldFileBlock);
}

int32_t LoadFileBuffer(const char *path) {
    if (gifRead.holdingFile && gifRead.heldFileBlock != nullptr &&
        lstrcmpA(path, gifRead.heldPath) == 0) {
        // The bytes that the check of this call read; the block is still
        // locked, and its padding still zero.
        gifRead.fileBlock = gifRead.heldFileBlock;
        gifRead.heldFileBlock = nullptr;
        gifRead.dataEnd = gifRead.heldDataEnd;
        gifRead.cursor = static_cast<const uint8_t *>(GlobalLock(gifRead.fileBlock));
        GlobalUnlock(gifRead.fileBlock);
        return 1;
    }
    int32_t file = DataFileReadOpen(path);
    if (file == -1) return 0;
    uint32_t size = DataFileSize(file);
    if (size > UINT32_MAX - kFileBlockSlack) {
        DataFileClose(file);
        return 0;
    }
    // Where the system can, a large file's block is a view of the file:
    // nothing is copied, and a file that is cut short meanwhile faults
    // inside the fault guard. A small file is read: mapping it costs more.
    gifRead.fileBlock =
        size >= kViewFileBytes ? DataFileViewBlock(file, size, kFileBlockSlack) : nullptr;
    if (gifRead.fileBlock != nullptr) {
        DataFileClose(file);
        gifRead.cursor = static_cast<const uint8_t *>(GlobalLock(gifRead.fileBlock));
        if (gifRead.cursor == nullptr) {
            DropBlock(gifRead.fileBlock);
            return 0;
        }
        gifRead.dataEnd = gifRead.cursor + size;
        return 1;
    }
    // The file's bytes are read over whatever the block holds, so only the
    // padding after them is zeroed: the same block as a zero-filled one
    // without a pass over a large file's worth of memory.
    gifRead.fileBlock = GlobalAlloc(GMEM_MOVEABLE, size + kFileBlockSlack);
    if (gifRead.fileBlock == nullptr) {
        DataFileClose(file);
        return 0;
    }
    auto *start = static_cast<uint8_t *>(GlobalLock(gifRead.fileBlock));
    if (start == nullptr) {
        DataFileClose(file);
        GlobalFree(gifRead.fileBlock);
        gifRead.fileBlock = nullptr;
        return 0;
    }
    std::memset(start + size, 0, kFileBlockSlack);
    gifRead.cursor = start;
    gifRead.dataEnd = start + size;
    for (uint32_t done = 0; done < size;) {
        uint32_t piece = size - done < kReadPieceBytes ? size - done : kReadPieceBytes;
        if (__hread(file, start + done, static_cast<int32_t>(piece)) !=
            static_cast<int32_t>(piece)) {
            DataFileClose(file);
            DropBlock(gifRead.fileBlock);
            return 0;
        }
        done += piece;
    }
    DataFileClose(file);
    return 1;
}

int32_t ReadStreamByte() {
    if (gifRead.cursor > gifRead.dataEnd) return -1;
    return *gifRead.cursor++;
}

void AdvanceCursor(uint32_t count) {
    const uint8_t *limit = gifRead.dataEnd + 1;
    gifRead.cursor =
        static_cast<uint32_t>(limit - gifRead.cursor) > count ? gifRead.cursor + count : limit;
}

void SkipSubBlocks() {
    // ReadStreamByte and AdvanceCursor in one loop over the block lengths:
    // the walk to a late frame passes over every sub-block before it.
    const uint8_t *at = gifRead.cursor;
    const uint8_t *const limit = gifRead.dataEnd + 1;
    while (at < limit) {
        const uint32_t size = *at++;
        if (size == 0) break;
        at = static_cast<uint32_t>(limit - at) > size ? at + size : limit;
    }
    gifRead.cursor = at;
}

void SkipExtension(int32_t label) {
    switch (label & 0xFF) {
    case 0x01: // plain text
    case 0xF9: // graphic control
    case 0xFF: // application
    {
        int32_t size = ReadStreamByte();
        for (int32_t i = 0; i < size; ++i) ReadStreamByte();
        SkipSubBlocks();
        return;
    }
    case 0xFE: // comment
        SkipSubBlocks();
        return;
    default:
        // An unknown label has no known layout: the bytes after it are read
        // as introducers, one by one.
        return;
    }
}

int32_t AllocReadTables() {
    void *address = nullptr;
    if (!TakeTable(gifRead.stringStackBlock, address, 4096)) return 0;
    gifRead.stringStack = static_cast<uint8_t *>(address);
    if (!TakeTable(gifRead.suffixTableBlock, address, 4096)) return 0;
    gifRead.suffixTable = static_cast<uint8_t *>(address);
    if (!TakeTable(gifRead.prefixTableBlock, address, 8192)) return 0;
    gifRead.prefixTable = static_cast<uint16_t *>(address);
    if (!TakeTable(gifRead.blockBufferBlock, address, 257)) return 0;
    gifRead.blockBuffer = static_cast<uint8_t *>(address);
    if (!TakeTable(gifRead.globalColorsBlock, address, 1024)) return 0;
    gifRead.globalColors = static_cast<RGBQUAD *>(address);
    if (!TakeTable(gifRead.localColorsBlock, address, 1024)) return 0;
    gifRead.localColors = static_cast<RGBQUAD *>(address);
    return 1;
}

void ReleaseReadBuffers() {
    DropBlock(gifRead.stringStackBlock);
    DropBlock(gifRead.suffixTableBlock);
    DropBlock(gifRead.prefixTableBlock);
    DropBlock(gifRead.blockBufferBlock);
    DropBlock(gifRead.globalColorsBlock);
    DropBlock(gifRead.localColorsBlock);
    if (gifRead.holdingFile && gifRead.heldFileBlock == nullptr && gifRead.fileBlock != nullptr) {
        gifRead.heldFileBlock = gifRead.fileBlock;
        gifRead.heldDataEnd = gifRead.dataEnd;
        gifRead.fileBlock = nullptr;
        return;
    }
    DropBlock(gifRead.fileBlock);
}
