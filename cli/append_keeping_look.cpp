// An append that keeps the look of an animation that any tool wrote: every
// byte before its trailer stays, and the new frame follows its last one
// with a graphic control and a place of its own.
#include "qv3gif_host.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

} // namespace

std::string UnreadableWords(const std::string &path) {
    Qv3GifFailureDetail detail = {};
    if (Qv3GifLastFailure(&detail) == Qv3GifFailureChanged) return "it changed while it was read";
    const std::string words = FailureWords(detail, path);
    return words.empty() ? "it cannot be read" : words;
}

namespace {

// The bytes that the module's walk reads as the target's, up to its
// trailer (Qv3GifFindTrailer): the tool walks no block of its own, so that
// it and the module agree on every file.
struct WalkedTarget {
    Qv3GifTrailer trailer = {};
    std::string reason; // why there is none
};

bool FindTrailer(const char *target, WalkedTarget &walked) {
    const int32_t end = Qv3GifFindTrailer(target, &walked.trailer);
    if (end == Qv3GifWalkComplete) return true;
    walked.reason =
        end != Qv3GifWalkUnreadable ? "it is not a whole GIF file" : UnreadableWords(target);
    return false;
}

// Whether the open file is still the version `version`: asked right before
// each write into it, and before a file is moved over it.
bool Unchanged(int32_t file, uint64_t version) {
    return version != 0 && DataFileVersion(file) == version;
}

bool WriteAt(int32_t file, uint64_t at, const uint8_t *bytes, size_t count) {
    return ::pwrite(file, bytes, count, off_t(at)) == ssize_t(count);
}

bool ReadAt(int32_t file, uint64_t at, uint8_t *bytes, size_t count) {
    return ::pread(file, bytes, count, off_t(at)) == ssize_t(count);
}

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

// Whether the header must change for the new frame.
bool HeaderChanges(const Qv3GifTrailer &trailer, uint32_t right, uint32_t bottom) {
    return !trailer.gif89a || right > trailer.screenWidth || bottom > trailer.screenHeight;
}

// The new blocks written where the target stands, when it ends with its
// trailer, has this one name and keeps its header (a frame within its
// screen, GIF89a): every byte before the trailer stays where it is, and
// only the new frame's bytes are written. The order keeps the file whole
// at every moment: the new blocks and the trailer after them go past the
// old trailer and reach the disk, and only then is the old trailer
// overwritten, one byte, with the first byte of the new blocks. Right
// before each write the file must still be the version walked (or the one
// the append's own write left): a file that another writer changed is left
// to it, and the blocks written past its trailer are taken away again only
// while they are the last bytes of a file of the length they made.
// 1: appended; 0: refused or failed, with `reason`; -1: the file is to be
// replaced whole instead; -2: failed, and the file may not be as it was.
int AppendInPlace(const char *target, const Bytes &blocks, uint32_t right, uint32_t bottom,
                  std::string &reason) {
    const int32_t file = DataFileOpen(target);
    if (file == -1) return -1;
    struct stat before;
    WalkedTarget walked;
    const auto close = [&](int result) {
        DataFileClose(file);
        return result;
    };
    if (::fstat(file, &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
        uint64_t(before.st_size) + blocks.size() >= uint64_t(INT32_MAX))
        return close(-1);
    const uint64_t version = DataFileVersion(file);
    if (!FindTrailer(target, walked)) {
        reason = walked.reason;
        return close(0);
    }
    const Qv3GifTrailer &trailer = walked.trailer;
    if (trailer.version != version || !Unchanged(file, version)) {
        reason = "it changed while it was read";
        return close(0);
    }
    // Bytes after its trailer (dropped), or a header to change: replaced
    // whole.
    if (trailer.at + 1 != trailer.size || HeaderChanges(trailer, right, bottom)) return close(-1);
    if (CancelRequested()) {
        reason = "cancelled";
        return close(0);
    }
    const uint64_t size = trailer.size, end = size + blocks.size() - 1;
    errno = 0;
    if (!Unchanged(file, version)) {
        reason = "it changed while it was read";
        return close(0);
    }
    bool done = WriteAt(file, trailer.at + 1, blocks.data() + 1, blocks.size() - 1);
    // The version that this write left, the one asked before the next.
    const uint64_t extended = DataFileVersion(file);
    done = done && ::fsync(file) == 0;
    // The blocks are taken away again while they (or the part of them that
    // a failed write left) are the file's last bytes: true when the file
    // has its old length again.
    const auto takeBack = [&]() {
        struct stat now;
        if (::fstat(file, &now) != 0 || uint64_t(now.st_size) < size || uint64_t(now.st_size) > end)
            return false;
        Bytes tail(size_t(uint64_t(now.st_size) - size));
        if (!ReadAt(file, size, tail.data(), tail.size()) ||
            !std::equal(tail.begin(), tail.end(), blocks.begin() + 1))
            return false;
        return tail.empty() || (::ftruncate(file, off_t(size)) == 0 && ::fsync(file) == 0);
    };
    if (done) {
        // The old trailer must still be there, in the version this write
        // left: then it is overwritten, the last write.
        uint8_t old = 0;
        if (!Unchanged(file, extended) || !ReadAt(file, trailer.at, &old, 1) || old != 0x3B) {
            takeBack();
            reason = "it changed while it was read";
            return close(0);
        }
        done = WriteAt(file, trailer.at, blocks.data(), 1) && ::fdatasync(file) == 0;
        // A writer that cut the file between the last look and that byte
        // has a file of its own with the byte in it (and zeros before it
        // where the file was shorter): that is no append, and is said.
        struct stat written;
        if (done && (::fstat(file, &written) != 0 || uint64_t(written.st_size) != end)) {
            reason = "another program cut it while the frame was written, and its file now "
                     "holds one byte of the frame at " +
                     std::to_string(trailer.at);
            return close(-2);
        }
        if (done) {
            // The name may have been moved to another file meanwhile: the
            // frame went into the file that the name led to when the append
            // began.
            struct stat now;
            const bool stillNamed = ::stat(target, &now) == 0 && now.st_dev == before.st_dev &&
                                    now.st_ino == before.st_ino;
            if (!stillNamed) {
                reason = "it was replaced while the frame was written";
                return close(0);
            }
            return close(1);
        }
        reason = std::strerror(errno != 0 ? errno : EIO);
        // The old trailer goes back, then the old length.
        const uint8_t trailerByte = 0x3B;
        if (!WriteAt(file, trailer.at, &trailerByte, 1) || !takeBack()) {
            reason += ", and it could not be put back as it was";
            return close(-2);
        }
        return close(0);
    }
    reason = std::strerror(errno != 0 ? errno : EIO);
    if (!takeBack()) {
        reason += ", and it could not be put back as it was";
        return close(-2);
    }
    return close(0);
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
    // The pace of the last frame, of the file as it stands under the lock.
    uint16_t delay = frame.delay;
    if (frame.lastDelay) {
        uint64_t frames = 0;
        Qv3GifFileDescriber lastFrame = {&delay, nullptr, nullptr, nullptr,
                                         [](void *c, const Qv3GifFrameDescription *f) {
                                             *static_cast<uint16_t *>(c) = f->delay;
                                         }};
        const int32_t walked = Qv3GifDescribeFile(target, &lastFrame, &frames);
        if (walked == Qv3GifWalkUnreadable) return fail(UnreadableWords(target));
        if (walked != Qv3GifWalkComplete || frames == 0) return fail("it is not a whole GIF file");
    }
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
        uint8_t(delay),
        uint8_t(delay >> 8),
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
    // The file as it is before its first byte is read: the walk must have
    // read this version, and the bytes copied must be of it too.
    const uint64_t version = DataFileVersion(source);
    WalkedTarget walked;
    if (!FindTrailer(target, walked)) {
        DataFileClose(source);
        return fail(walked.reason);
    }
    const Qv3GifTrailer trailer = walked.trailer;
    if (trailer.version != version) {
        DataFileClose(source);
        return fail("it changed while it was read");
    }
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
        Bytes piece(256 * 1024);
        for (uint64_t at = 0; at < trailer.at && reason.empty();) {
            const int32_t count = int32_t(std::min<uint64_t>(piece.size(), trailer.at - at));
            if (__hread(source, piece.data(), count) != count) {
                reason = "it changed while it was read";
                break;
            }
            if (at == 0) MendHeader(piece.data(), right, bottom);
            if (__hwrite(file, piece.data(), count) != count)
                reason = std::strerror(int(GetLastError()));
            at += uint64_t(count);
        }
        if (reason.empty() &&
            __hwrite(file, out.data(), int32_t(out.size())) != int32_t(out.size()))
            reason = std::strerror(int(GetLastError()));
        // Flushed now, before the last look at the target: the move that
        // follows it then has nothing to wait for, and the moment in which
        // another writer goes unseen stays as short as a rename.
        if (reason.empty() && ::fsync(file) != 0) reason = std::strerror(errno);
        DataFileClose(file);
    }
    // The new file, walked as the module walks it, holds one frame more
    // than the version read.
    WalkedTarget built;
    if (reason.empty() && !Unchanged(source, version)) reason = "it changed while it was read";
    if (reason.empty() &&
        (!FindTrailer(beside, built) || built.trailer.frames != trailer.frames + 1 ||
         built.trailer.at + 1 != built.trailer.size))
        reason = "the new file does not hold the frames it should";
    if (reason.empty() && CancelRequested()) reason = "cancelled";
    // Asked once more right before the move: a target that another writer
    // changed or replaced meanwhile is left to it.
    if (reason.empty()) {
        const int32_t now = DataFileReadOpen(target);
        if (now == -1 || !Unchanged(now, version) || !Unchanged(source, version))
            reason = "it changed while it was read";
        DataFileClose(now);
    }
    DataFileClose(source);
    if (reason.empty() && !DataFileCommitReplace(beside, target))
        reason = std::strerror(int(GetLastError()));
    if (!reason.empty()) {
        DataFileDelete(beside);
        return fail(reason);
    }
    DataFileUnlockTarget(lock);
    return 1;
}
