// The loaded file, its bounded byte reader, the skipping of sub-blocks and
// extensions, and the working tables of a load.
#include "gif_format.h"
#include "read.h"
#include "read_context.h"

#include <cstring>

void EndFrameRunHold(GifReadContext &gifRead) {
    if (!gifRead.runHoldsFaultHandlers) return;
    gifRead.runHoldsFaultHandlers = false;
    ReleaseFaultHandlers();
}

void ClearReadHandles(GifReadContext &gifRead) {
    // A frame run left open holds blocks and the guard's handlers: a new
    // operation lets go of them rather than forget them.
    EndFrameRunHold(gifRead);
    gifRead.blocks.ReleaseAll();
    gifRead.fileBlock = nullptr;
    gifRead.stringStackBlock = nullptr;
    gifRead.suffixTableBlock = nullptr;
    gifRead.prefixTableBlock = nullptr;
    gifRead.blockBufferBlock = nullptr;
    gifRead.globalColorsBlock = nullptr;
    gifRead.localColorsBlock = nullptr;
    gifRead.blocks.Clear();
    gifRead.fileMapped = false;
}

void HoldLoadedFile(GifReadContext &gifRead, const char *path, bool privately) {
    gifRead.holdingFile = true;
    gifRead.heldFileBlock = nullptr;
    gifRead.heldPath = path;
    gifRead.nextLoad = privately ? FileLoad::Read : FileLoad::Kept;
}

int32_t LoadHeldFile(GifReadContext &gifRead, const char *path) {
    ClearReadHandles(gifRead);
    if (!LoadFileBuffer(gifRead, path)) return 0;
    ReleaseReadBuffers(gifRead); // the block goes to the hold
    return 1;
}

bool HeldFileMapped(GifReadContext &gifRead) {
    return gifRead.heldFileBlock != nullptr && gifRead.heldMapped;
}

void ReleaseHeldFile(GifReadContext &gifRead) {
    gifRead.holdingFile = false;
    gifRead.blocks.DropLockedBlock(gifRead.heldFileBlock);
}

namespace {

// The file's block is `view`, a view or a copy of its `size` bytes, of a
// version settled or not.
int32_t TakeFileView(GifReadContext &gifRead, HGLOBAL view, uint32_t size, bool settled) {
    gifRead.cursor = static_cast<const uint8_t *>(gifRead.blocks.TakeMade(gifRead.fileBlock, view));
    if (gifRead.cursor == nullptr) {
        NoteFailure(gifRead, FailureOutOfMemory);
        return 0;
    }
    gifRead.fileStart = gifRead.cursor;
    gifRead.dataEnd = gifRead.cursor + size;
    gifRead.viewVersion = DataFileBlockVersion(gifRead.fileBlock);
    gifRead.versionSettled = settled;
    gifRead.fileMapped = DataFileBlockMapped(gifRead.fileBlock) != 0;
    return 1;
}

// The open file read into a block of the context's own, as it is before
// the first byte is read: a read that another writer overlapped gives a
// mixture of two versions, and is refused.
int32_t ReadFileBlock(GifReadContext &gifRead, int32_t file, uint32_t size, uint64_t version,
                      bool settled) {
    // The file's bytes are read over whatever the block holds, so only the
    // padding after them is zeroed: the same block as a zero-filled one
    // without a pass over a large file's worth of memory.
    auto *start = static_cast<uint8_t *>(
        gifRead.blocks.Take(gifRead.fileBlock, size + kFileBlockSlack, GMEM_MOVEABLE));
    if (start == nullptr) {
        DataFileClose(file);
        NoteFailure(gifRead, FailureOutOfMemory);
        return 0;
    }
    std::memset(start + size, 0, kFileBlockSlack);
    gifRead.fileStart = start;
    gifRead.cursor = start;
    gifRead.dataEnd = start + size;
    for (uint32_t done = 0; done < size;) {
        uint32_t piece = size - done < kReadPieceBytes ? size - done : kReadPieceBytes;
        if (__hread(file, start + done, static_cast<int32_t>(piece)) !=
            static_cast<int32_t>(piece)) {
            NoteFailure(gifRead, FailureCannotOpen); // before the close, which keeps the reason
            DataFileClose(file);
            gifRead.blocks.Release(gifRead.fileBlock);
            return 0;
        }
        done += piece;
    }
    const bool unchanged = version != 0 && DataFileVersion(file) == version;
    DataFileClose(file);
    if (!unchanged) {
        gifRead.blocks.Release(gifRead.fileBlock);
        NoteFailure(gifRead, FailureChanged);
        return 0;
    }
    gifRead.fileVersion = version;
    gifRead.versionSettled = settled;
    return 1;
}

} // namespace

int32_t LoadFileBuffer(GifReadContext &gifRead, const char *path) {
    const FileLoad load = gifRead.nextLoad;
    gifRead.nextLoad = FileLoad::Kept;
    if (gifRead.holdingFile && gifRead.heldFileBlock != nullptr &&
        lstrcmpA(path, gifRead.heldPath) == 0) {
        // The bytes that the check of this call read; the block is still
        // locked, and its padding still zero. Its versions are the ones
        // that check's load left.
        gifRead.fileBlock = gifRead.heldFileBlock;
        gifRead.heldFileBlock = nullptr;
        gifRead.blocks.Hold(gifRead.fileBlock);
        gifRead.dataEnd = gifRead.heldDataEnd;
        gifRead.fileMapped = gifRead.heldMapped;
        gifRead.cursor = static_cast<const uint8_t *>(GlobalLock(gifRead.fileBlock));
        gifRead.fileStart = gifRead.cursor;
        GlobalUnlock(gifRead.fileBlock);
        return 1;
    }
    gifRead.fileVersion = 0;
    gifRead.viewVersion = 0;
    gifRead.versionSettled = false;
    gifRead.fileMapped = false;
    // A file loaded before and freed, unchanged since and settled when it
    // was read: its block again, found by one look at the name. A copy
    // settled when read stands for its bytes; a view shows the file as it is.
    if (load != FileLoad::Read) {
        uint32_t keptSize = 0;
        int32_t keptSettled = 0;
        if (HGLOBAL kept = DataFileKeptViewBlock(path, kFileBlockSlack, &keptSize, &keptSettled)) {
            if (load == FileLoad::Kept || DataFileBlockMapped(kept) == 0)
                return TakeFileView(gifRead, kept, keptSize, keptSettled != 0);
            GlobalFree(kept); // a view where a copy was asked for: kept again
        }
    }
    int32_t file = DataFileReadOpen(path);
    if (file == -1) {
        NoteFailure(gifRead, FailureCannotOpen);
        return 0;
    }
    // Stamps settled before the first byte is read move at any write from
    // then on, which the version then sees.
    int32_t settledNow = 0;
    const uint64_t version = DataFileVersionSettled(file, &settledNow);
    const bool settled = settledNow != 0;
    uint32_t size = DataFileSize(file);
    if (size > UINT32_MAX - kFileBlockSlack) {
        DataFileClose(file);
        NoteFailure(gifRead, FailureTooLarge);
        return 0;
    }
    // Where the system can, a very large file's block is a view of the file:
    // nothing is copied, and a file that is cut short meanwhile faults
    // inside the fault guard. Any other file is copied into memory of its
    // own, read once and kept for the next load where settled
    // (DataFileViewWorthwhile says which); one that would not be kept is
    // read into a block of this load's own, which costs less.
    const bool mapped = load == FileLoad::Kept && DataFileViewWorthwhile(size) != 0;
    if (load == FileLoad::Read || (!mapped && !settled))
        return ReadFileBlock(gifRead, file, size, version, settled);
    HGLOBAL block = mapped ? DataFileViewBlock(file, size, kFileBlockSlack)
                           : DataFileCopyBlock(file, size, kFileBlockSlack, settled ? 1 : 0);
    if (block == nullptr) return ReadFileBlock(gifRead, file, size, version, settled);
    // Settled stamps are the block's own only if no write came between.
    const bool unchanged = DataFileVersion(file) == version;
    DataFileClose(file);
    if (!mapped && !unchanged) {
        // A copy of a read that another writer overlapped.
        GlobalFree(block);
        NoteFailure(gifRead, FailureChanged);
        return 0;
    }
    return TakeFileView(gifRead, block, size, settled && unchanged);
}

bool LoadedFileUnchanged(GifReadContext &gifRead) {
    if (gifRead.fileBlock == nullptr || DataFileBlockUnchanged(gifRead.fileBlock) != 0) return true;
    NoteFailure(gifRead, FailureChanged);
    return false;
}

int32_t ReadStreamByte(GifReadContext &gifRead) {
    if (gifRead.cursor < gifRead.dataEnd) return *gifRead.cursor++;
    if (gifRead.cursor > gifRead.dataEnd) return -1;
    ++gifRead.cursor; // the one 0 after the data, not read: borrowed bytes have none
    return 0;
}

void AdvanceCursor(GifReadContext &gifRead, uint32_t count) {
    const uint8_t *limit = gifRead.dataEnd + 1;
    gifRead.cursor =
        static_cast<uint32_t>(limit - gifRead.cursor) > count ? gifRead.cursor + count : limit;
}

bool TablesKeptWithFile(GifReadContext &gifRead) {
    return gifRead.versionSettled && gifRead.viewVersion != 0 && !gifRead.fileMapped &&
           gifRead.fileBlock != nullptr;
}

int32_t AllocReadTables(GifReadContext &gifRead) {
    if (TablesKeptWithFile(gifRead)) {
        // The bytes of this version stay as they are from call to call, and
        // so does what is made of them once.
        if (gifRead.tablesVersion != gifRead.viewVersion) {
            std::memset(gifRead.keptStringStack, 0, sizeof gifRead.keptStringStack);
            std::memset(gifRead.keptGlobalColors, 0, sizeof gifRead.keptGlobalColors);
            std::memset(gifRead.keptLocalColors, 0, sizeof gifRead.keptLocalColors);
            gifRead.tablesVersion = gifRead.viewVersion;
            gifRead.globalColorsReady = false;
        }
        gifRead.stringStack = gifRead.keptStringStack;
        gifRead.globalColors = gifRead.keptGlobalColors;
        gifRead.localColors = gifRead.keptLocalColors;
        gifRead.suffixTable = nullptr;
        gifRead.prefixTable = nullptr;
        gifRead.blockBuffer = nullptr;
        return 1;
    }
    auto &blocks = gifRead.blocks;
    return (gifRead.stringStack =
                static_cast<uint8_t *>(blocks.Take(gifRead.stringStackBlock, 4096))) &&
           (gifRead.suffixTable =
                static_cast<uint8_t *>(blocks.Take(gifRead.suffixTableBlock, 4096))) &&
           (gifRead.prefixTable =
                static_cast<uint16_t *>(blocks.Take(gifRead.prefixTableBlock, 8192))) &&
           (gifRead.blockBuffer =
                static_cast<uint8_t *>(blocks.Take(gifRead.blockBufferBlock, 257))) &&
           (gifRead.globalColors =
                static_cast<RGBQUAD *>(blocks.Take(gifRead.globalColorsBlock, 1024))) &&
           (gifRead.localColors =
                static_cast<RGBQUAD *>(blocks.Take(gifRead.localColorsBlock, 1024)));
}

void ReleaseReadBuffers(GifReadContext &gifRead) {
    // Within a hold, the file block stays, locked, for the next load of the
    // same call.
    if (gifRead.holdingFile && gifRead.heldFileBlock == nullptr && gifRead.fileBlock != nullptr) {
        gifRead.heldDataEnd = gifRead.dataEnd;
        gifRead.heldMapped = gifRead.fileMapped;
        gifRead.heldFileBlock = gifRead.blocks.HandOver(gifRead.fileBlock, false);
    }
    gifRead.blocks.ReleaseAll();
}
