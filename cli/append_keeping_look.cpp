// An append that keeps the look of an animation that any tool wrote: every
// byte before its trailer stays, and the new frame follows its last one
// with a graphic control and a place of its own.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The target's bytes up to its trailer, read a piece at a time and written
// on as they are read (to -1: only read), so that neither a copy of the
// whole file nor its pages are held: the blocks are walked (the tool's own
// walk) as the pieces pass.
class StreamedStream {
  public:
    StreamedStream(int32_t from, int32_t to) : from_(from), to_(to), piece_(kPieceBytes) {}
    // Where the trailer lies, once CopyToTrailer found it.
    uint64_t TrailerAt() const { return trailerAt_; }

    // The first piece, which holds at least the header and screen: false
    // when the file is shorter, or is no GIF stream.
    bool Start() { return Fill(0) && end_ >= 13 && std::memcmp(piece_.data(), "GIF8", 4) == 0; }
    uint8_t *Header() { return piece_.data(); }

    // Walks to the trailer, writing every byte before it: 1 when it is
    // found and written, 0 when the stream is not whole, -1 when a write
    // failed.
    int32_t CopyToTrailer() {
        uint64_t at = 13;
        if (piece_[10] & 0x80) at += 3u << ((piece_[10] & 7) + 1);
        for (;;) {
            const int introducer = ByteAt(at);
            if (introducer == 0x3B) {
                trailerAt_ = at;
                return Flush(at) ? 1 : -1;
            }
            if (introducer == 0x21) {
                at = SkipSubBlocks(at + 2);
            } else if (introducer == 0x2C) {
                const int packed = ByteAt(at + 9);
                if (packed < 0) return NotWhole();
                at += 10;
                if (packed & 0x80) at += 3u << ((packed & 7) + 1);
                at = SkipSubBlocks(at + 1);
            } else {
                return NotWhole();
            }
            if (at == 0) return NotWhole();
        }
    }

  private:
    static constexpr size_t kPieceBytes = 256 * 1024;

    // Where the walk stopped short of a trailer: a write that failed, or a
    // file that ends first.
    int32_t NotWhole() const { return failed_ ? -1 : 0; }
    // Past the terminator of the sub-blocks that start at `from`; 0 when
    // the file ends first.
    uint64_t SkipSubBlocks(uint64_t from) {
        int length;
        while ((length = ByteAt(from)) > 0) from += uint64_t(length) + 1;
        return length == 0 ? from + 1 : 0;
    }
    // The byte at offset `at`, the pieces before its own written on; -1
    // past the end of the file (or when a write failed).
    int ByteAt(uint64_t at) {
        while (at >= start_ + end_)
            if (!Flush(start_ + end_) || !Fill(start_ + end_)) return -1;
        return at < start_ ? -1 : piece_[size_t(at - start_)];
    }
    // Writes the current piece up to offset `upTo`.
    bool Flush(uint64_t upTo) {
        const int32_t count = int32_t(upTo - start_);
        if (to_ >= 0 && count > 0 && __hwrite(to_, piece_.data(), count) != count) failed_ = true;
        return !failed_;
    }
    // Reads the piece that starts at offset `at`: false at the end.
    bool Fill(uint64_t at) {
        start_ = at;
        end_ = 0;
        const int32_t got = __hread(from_, piece_.data(), int32_t(kPieceBytes));
        if (got <= 0) return false;
        end_ = size_t(got);
        return true;
    }

    int32_t from_, to_;
    Bytes piece_;
    uint64_t start_ = 0; // the file offset of the piece's first byte
    size_t end_ = 0;     // the bytes of the piece read
    uint64_t trailerAt_ = 0;
    bool failed_ = false;
};

// The header's bytes that an append changes: the version (a graphic
// control needs GIF89a) and a screen grown to hold the new frame.
void MendHeader(uint8_t *head, uint32_t right, uint32_t bottom) {
    head[4] = '9';
    if (right > Little16(&head[6])) {
        head[6] = uint8_t(right);
        head[7] = uint8_t(right >> 8);
    }
    if (bottom > Little16(&head[8])) {
        head[8] = uint8_t(bottom);
        head[9] = uint8_t(bottom >> 8);
    }
}

bool WriteAt(int32_t file, uint64_t at, const uint8_t *bytes, size_t count) {
    return __llseek(file, int32_t(at), 0) == int32_t(at) &&
           __hwrite(file, bytes, int32_t(count)) == int32_t(count);
}

// The new blocks written where the target stands, when it ends with its
// trailer and has this one name: every byte before the trailer stays where
// it is, and only the new frame's bytes are written, not the whole file.
// The order keeps the file whole at every moment: the new blocks and the
// trailer after them go past the old trailer, the header's changes (valid
// for the old frames alone) go in place, all of it reaches the disk, and
// only then is the old trailer overwritten, one byte, with the first byte
// of the new blocks. A failure before that puts the file back as it was.
// 1: appended; 0: refused or failed, with `reason`; -1: the file is to be
// replaced whole instead; -2: failed, and the file may not be as it was.
int AppendInPlace(const char *target, const Bytes &blocks, uint32_t right, uint32_t bottom,
                  std::string &reason) {
    const int32_t file = DataFileOpen(target);
    if (file == -1) return -1;
    struct stat before;
    if (::fstat(file, &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
        uint64_t(before.st_size) + blocks.size() >= uint64_t(INT32_MAX)) {
        DataFileClose(file);
        return -1;
    }
    const uint64_t size = uint64_t(before.st_size);
    const uint64_t version = DataFileVersion(file);
    StreamedStream stream(file, -1);
    uint8_t head[13];
    int32_t walked = 0;
    if (stream.Start()) {
        std::memcpy(head, stream.Header(), sizeof head);
        walked = stream.CopyToTrailer();
    }
    if (walked != 1 || stream.TrailerAt() + 1 != size) {
        // Not whole, or bytes after its trailer: the rewrite says why, or
        // drops them.
        DataFileClose(file);
        return -1;
    }
    if (version == 0 || DataFileVersion(file) != version) {
        DataFileClose(file);
        reason = "it changed while it was read";
        return 0;
    }
    if (CancelRequested()) {
        DataFileClose(file);
        reason = "cancelled";
        return 0;
    }
    uint8_t mended[13];
    std::memcpy(mended, head, sizeof mended);
    MendHeader(mended, right, bottom);
    const uint64_t trailer = stream.TrailerAt();
    const bool headChanges = std::memcmp(mended, head, sizeof head) != 0;
    errno = 0;
    bool headWritten = false, flipped = false;
    bool done = WriteAt(file, trailer + 1, blocks.data() + 1, blocks.size() - 1);
    if (done && headChanges) {
        headWritten = true;
        done = WriteAt(file, 4, mended + 4, 6);
    }
    done = done && ::fsync(file) == 0;
    if (done) {
        flipped = true;
        done = WriteAt(file, trailer, blocks.data(), 1) && ::fdatasync(file) == 0;
    }
    if (!done) {
        reason = std::strerror(errno != 0 ? errno : EIO);
        // What was written over goes back: the old trailer, the header;
        // then the old length.
        const uint8_t trailerByte = 0x3B;
        const bool putBack = (!flipped || WriteAt(file, trailer, &trailerByte, 1)) &&
                             (!headWritten || WriteAt(file, 4, head + 4, 6)) &&
                             ::ftruncate(file, off_t(size)) == 0 && ::fsync(file) == 0;
        DataFileClose(file);
        if (!putBack) {
            reason += ", and it could not be put back as it was";
            return -2;
        }
        return 0;
    }
    // The name may have been moved to another file meanwhile: the frame
    // went into the file that the name led to when the append began.
    struct stat now;
    const bool stillNamed =
        ::stat(target, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
    DataFileClose(file);
    if (!stillNamed) {
        reason = "it was replaced while the frame was written";
        return 0;
    }
    return 1;
}

// The new frame as the save export writes it alone: its colors, its
// transparent index and its image data (minimum code size, sub-blocks,
// terminator).
struct EncodedFrame {
    uint16_t width = 0, height = 0;
    uint8_t tableBits = 0; // the table has 2 << tableBits entries
    Bytes table;
    int32_t transparent = -1;
    bool interlaced = false;
    Bytes imageData;
};

bool EncodeFrame(HGLOBAL dib, const KeptLookFrame &frame, EncodedFrame &out, std::string &error) {
    // The file the save export would write for the frame alone, made in
    // memory.
    uint32_t length = 0;
    HGLOBAL made = Qv3GifSaveToMemory(dib, frame.interlaced, frame.transparent, frame.red,
                                      frame.green, frame.blue, nullptr, &length);
    Bytes gif;
    if (made != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(GlobalLock(made));
        if (bytes != nullptr) gif.assign(bytes, bytes + length);
        GlobalUnlock(made);
        GlobalFree(made);
    }
    if (gif.size() < 13) {
        error = CancelRequested() ? "cancelled" : "the frame cannot be written as a GIF image";
        return false;
    }
    // Header, screen with the frame's table as the global one, a graphic
    // control, the image descriptor, the image data, the trailer.
    out.tableBits = gif[10] & 7;
    const size_t tableBytes = size_t(3) << (out.tableBits + 1);
    size_t at = 13;
    out.table.assign(gif.begin() + long(at), gif.begin() + long(at + tableBytes));
    at += tableBytes;
    if (at + 8 <= gif.size() && gif[at] == 0x21 && gif[at + 1] == 0xF9) {
        if (gif[at + 3] & 1) out.transparent = gif[at + 6];
        at += 8;
    }
    if (at + 10 > gif.size() || gif[at] != 0x2C) {
        error = "the frame cannot be written as a GIF image";
        return false;
    }
    out.width = Little16(&gif[at + 5]);
    out.height = Little16(&gif[at + 7]);
    out.interlaced = (gif[at + 9] & 0x40) != 0;
    at += 10;
    // The file is the export's own: its trailer is its last byte.
    const size_t trailer = gif.size() - 1;
    if (trailer <= at || gif[trailer] != 0x3B) {
        error = "the frame cannot be written as a GIF image";
        return false;
    }
    out.imageData.assign(gif.begin() + long(at), gif.begin() + long(trailer));
    return true;
}

void Put16(Bytes &bytes, uint32_t value) {
    bytes.push_back(uint8_t(value));
    bytes.push_back(uint8_t(value >> 8));
}

} // namespace

int AppendKeepingLook(const std::string &path, HGLOBAL dib, const KeptLookFrame &frame,
                      std::string &error) {
    char target[QV3_PATH_BYTES] = {};
    if (DataFileTarget(path.c_str(), target, sizeof target) != TargetRegular) {
        error = "it is not a regular file";
        return 0;
    }
    // Appends to one file take turns, from the read to the replace.
    const int32_t lock = DataFileLockTarget(target);
    if (lock == -1) {
        error = CancelRequested() ? "cancelled" : std::strerror(int(GetLastError()));
        return 0;
    }
    const auto fail = [&](const std::string &why) {
        DataFileUnlockTarget(lock);
        error = why;
        return 0;
    };
    EncodedFrame encoded;
    std::string why;
    if (!EncodeFrame(dib, frame, encoded, why)) return fail(why);
    const uint32_t right = frame.left + uint32_t(encoded.width);
    const uint32_t bottom = frame.top + uint32_t(encoded.height);
    if (right > 65535 || bottom > 65535) return fail("the frame reaches past 65535 pixels");

    Bytes out;
    const Bytes graphicControl = {
        0x21,
        0xF9,
        0x04,
        uint8_t((frame.disposal & 7) << 2 | (encoded.transparent >= 0 ? 1 : 0)),
        uint8_t(frame.delay),
        uint8_t(frame.delay >> 8),
        uint8_t(encoded.transparent >= 0 ? encoded.transparent : 0),
        0x00};
    out.insert(out.end(), graphicControl.begin(), graphicControl.end());
    out.push_back(0x2C);
    Put16(out, frame.left);
    Put16(out, frame.top);
    Put16(out, encoded.width);
    Put16(out, encoded.height);
    out.push_back(uint8_t(0x80 | (encoded.interlaced ? 0x40 : 0) | encoded.tableBits));
    out.insert(out.end(), encoded.table.begin(), encoded.table.end());
    out.insert(out.end(), encoded.imageData.begin(), encoded.imageData.end());
    if (!frame.comment.empty()) {
        out.push_back(0x21);
        out.push_back(0xFE);
        for (size_t done = 0; done < frame.comment.size(); done += 255) {
            const size_t piece = std::min<size_t>(255, frame.comment.size() - done);
            out.push_back(uint8_t(piece));
            out.insert(out.end(), frame.comment.begin() + long(done),
                       frame.comment.begin() + long(done + piece));
        }
        out.push_back(0x00);
    }
    out.push_back(0x3B);

    const int inPlace = AppendInPlace(target, out, right, bottom, why);
    if (inPlace == 1) {
        DataFileUnlockTarget(lock);
        return 1;
    }
    if (inPlace == 0) return fail(why);
    if (inPlace == -2) {
        fail(why);
        return -1;
    }
    const int32_t source = DataFileReadOpen(target);
    if (source == -1) return fail(std::strerror(int(GetLastError())));
    // The file as it is before its first byte is read: one that a writer
    // changed meanwhile is refused, not mixed.
    const uint64_t version = DataFileVersion(source);
    // Replaced whole: a new file beside it, moved over it once complete.
    char beside[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(target, beside, sizeof beside)) {
        const std::string reason = std::strerror(int(GetLastError()));
        DataFileClose(source);
        return fail(reason);
    }
    const int32_t file = DataFileCreateOpen(beside);
    std::string reason;
    if (file == -1) {
        reason = std::strerror(int(GetLastError()));
    } else {
        // The file's bytes up to its trailer are written as they are read,
        // with the header mended; the new frame and a trailer follow.
        StreamedStream stream(source, file);
        if (!stream.Start()) {
            reason = "it is not a whole GIF file";
        } else {
            MendHeader(stream.Header(), right, bottom);
            const int32_t copied = stream.CopyToTrailer();
            if (copied == 0)
                reason = "it is not a whole GIF file";
            else if (copied < 0 ||
                     __hwrite(file, out.data(), int32_t(out.size())) != int32_t(out.size()))
                reason = std::strerror(int(GetLastError()));
            else if (version == 0 || DataFileVersion(source) != version)
                reason = "it changed while it was read";
        }
        DataFileClose(file);
    }
    DataFileClose(source);
    if (reason.empty() && CancelRequested()) reason = "cancelled";
    if (reason.empty() && !DataFileCommitReplace(beside, target))
        reason = std::strerror(int(GetLastError()));
    if (!reason.empty()) {
        DataFileDelete(beside);
        return fail(reason);
    }
    DataFileUnlockTarget(lock);
    return 1;
}
