// An append that keeps the look of an animation that any tool wrote: every
// byte before its trailer stays, and the new frame follows its last one
// with a graphic control and a place of its own.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Where the trailer of a whole GIF stream is: the offset of its 0x3B, or 0
// when the stream is not whole (the tool's own walk, block by block).
size_t TrailerOffset(const Bytes &gif) {
    const size_t size = gif.size();
    if (size < 13 || std::memcmp(gif.data(), "GIF8", 4) != 0) return 0;
    size_t at = 13;
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    const auto skipSubBlocks = [&](size_t from) -> size_t {
        while (from < size && gif[from] != 0) from += size_t(gif[from]) + 1;
        return from < size ? from + 1 : 0;
    };
    while (at < size) {
        const uint8_t introducer = gif[at];
        if (introducer == 0x3B) return at;
        if (introducer == 0x21) {
            if (at + 2 > size || (at = skipSubBlocks(at + 2)) == 0) return 0;
        } else if (introducer == 0x2C) {
            if (at + 10 > size) return 0;
            const uint8_t packed = gif[at + 9];
            at += 10;
            if (packed & 0x80) at += 3u << ((packed & 7) + 1);
            if (at + 1 > size || (at = skipSubBlocks(at + 1)) == 0) return 0;
        } else {
            return 0;
        }
    }
    return 0;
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
    // The export writes it into a folder of this process's own (mode 0700),
    // where nobody else can put a link in its way.
    char folder[MAX_PATH] = {};
    if (GetTempPathA(MAX_PATH - 1, folder) == 0) {
        error = "no temporary folder";
        return false;
    }
    std::string made = std::string(folder) + "qv3gif-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        error = std::string("no folder can be made in the temporary folder ") + folder + ": " +
                std::strerror(errno);
        return false;
    }
    const std::string name = made + "/frame.gif";
    const int32_t saved =
        _QV3GifFileSave(name.c_str(), dib, frame.interlaced, frame.transparent, frame.red,
                        frame.green, frame.blue, 0, 0, nullptr, 1, 0, 0, 0);
    Bytes gif;
    if (saved) {
        const int32_t file = DataFileReadOpen(name.c_str());
        const uint32_t size = file == -1 ? 0 : DataFileSize(file);
        gif.resize(size);
        if (size == 0 || __hread(file, gif.data(), int32_t(size)) != int32_t(size)) gif.clear();
        if (file != -1) DataFileClose(file);
    }
    ::unlink(name.c_str());
    ::rmdir(made.c_str());
    if (!saved || gif.size() < 13) {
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
    const size_t trailer = TrailerOffset(gif);
    if (trailer <= at) {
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
    Bytes gif;
    {
        const int32_t file = DataFileReadOpen(target);
        if (file == -1) return fail(std::strerror(int(GetLastError())));
        gif.resize(DataFileSize(file));
        const bool read = __hread(file, gif.data(), int32_t(gif.size())) == int32_t(gif.size());
        DataFileClose(file);
        if (!read) return fail("it cannot be read whole");
    }
    const size_t trailer = TrailerOffset(gif);
    if (trailer == 0) return fail("it is not a whole GIF file");
    EncodedFrame encoded;
    std::string why;
    if (!EncodeFrame(dib, frame, encoded, why)) return fail(why);

    // The file's bytes up to its trailer are written as they were read,
    // with the header mended in place; the new frame and a trailer follow.
    Bytes &head = gif;
    head[4] = '9'; // a graphic control needs GIF89a
    // The screen grows to hold the frame where it reaches past it.
    const uint32_t right = frame.left + uint32_t(encoded.width);
    const uint32_t bottom = frame.top + uint32_t(encoded.height);
    if (right > 65535 || bottom > 65535) return fail("the frame reaches past 65535 pixels");
    if (right > Little16(&head[6])) {
        head[6] = uint8_t(right);
        head[7] = uint8_t(right >> 8);
    }
    if (bottom > Little16(&head[8])) {
        head[8] = uint8_t(bottom);
        head[9] = uint8_t(bottom >> 8);
    }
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

    // Replaced whole: a new file beside it, moved over it once complete.
    char beside[QV3_PATH_BYTES] = {};
    if (!DataFileCreateBeside(target, beside, sizeof beside))
        return fail(std::strerror(int(GetLastError())));
    const int32_t file = DataFileCreateOpen(beside);
    const bool written = file != -1 &&
                         __hwrite(file, head.data(), int32_t(trailer)) == int32_t(trailer) &&
                         __hwrite(file, out.data(), int32_t(out.size())) == int32_t(out.size());
    if (file != -1) DataFileClose(file);
    if (!written || CancelRequested() || !DataFileCommitReplace(beside, target)) {
        const std::string reason =
            CancelRequested() ? "cancelled" : std::strerror(int(GetLastError()));
        DataFileDelete(beside);
        return fail(reason);
    }
    DataFileUnlockTarget(lock);
    return 1;
}
