// The proof that a frame's image data is the encoder's own stream (see
// stream_proof.h): one pass over its codes with the dictionary a decoder
// keeps, a bit for every string made (its prefix code and last pixel), and
// no pixel decoded.
#include "stream_proof.h"

#include "classic_table.h"
#include "compiler_hints.h"
#include "gif_format.h"

#include <cstring>
#include <new>

constexpr uint32_t kGatheredBytes = 64 * 254;

// The working tables of a proof.
struct ProofTables {
    // One more than the codes: the loop writes the entry after the last.
    uint32_t infoOf[kMaxCodes + 1];
    // The prefix code and last pixel of each entry, as prefix << 8 | pixel.
    uint32_t stringOf[kMaxCodes];
    // Bit c * 256 + p: the string of code c followed by pixel p has an entry.
    uint64_t made[kMaxCodes * 256 / 64];
    // Every bit of `made` is 0. A walk that a fault ended leaves it false,
    // and the next walk starts from a cleared table.
    bool clean = false;
    // The keys in the classic table's slots (-1: free), followed only in an
    // epoch where "0 0" was made.
    int32_t classicKeys[kClassicSlots];
    // The data of the sub-blocks being read (see CodeReader).
    uint8_t gathered[kGatheredBytes + 16];
};

namespace {

constexpr uint32_t kNoCode = kMaxCodes;
// Up to how many strings made the bits of a dictionary are cleared one by
// one rather than with the whole table.
constexpr uint32_t kStringsClearedOneByOne = 1024;

// What the walk needs of a code's string in one number: its first pixel
// (bits 0-7), its length (from bit 8; at most 4096, so bits 21-30 stay 0),
// and whether the encoder can no longer reach it (bit 31: it goes through
// an entry of "0 0" that a later string took over).
constexpr uint32_t kLengthShift = 8, kLost = 1u << 31;
constexpr uint32_t FirstOf(uint32_t info) {
    return info & 0xFF;
}
// The length of a string that is not lost: nothing lies above it.
constexpr uint32_t LengthOfReachable(uint32_t info) {
    return info >> kLengthShift;
}

// The tables of proofs made by the module's own thread.
ProofTables ownTables;

// Sub-blocks as the encoder cuts them: 254 bytes each, the last 1 to 254.
bool CutAsTheEncoderCuts(const uint8_t *subBlocks, uint32_t count) {
    for (uint32_t at = 0; at < count;) {
        const uint32_t size = subBlocks[at];
        if (size == 0 || size > 254 || count - at - 1 < size) return false;
        at += 1 + size;
        if (size < 254 && at != count) return false;
    }
    return true;
}

// The codes of sub-blocks that CutAsTheEncoderCuts accepted, low bit
// first. Their data is gathered into one piece of up to 64 sub-blocks at
// a time, and each code is taken from the eight bytes at its bit position:
// the position is all that one code's reading waits for from the last.
// Past the last byte come zero bytes.
class CodeReader {
  public:
    CodeReader(const uint8_t *subBlocks, uint32_t count, uint8_t *gathered)
        : gathered_(gathered), next_(subBlocks), end_(subBlocks + count) {
        Gather();
    }

    bool Read(uint32_t width, uint32_t &code) {
        if (position_ > fastLimit_ && !Gather() && position_ + width > endPosition_) return false;
        code = CodeAt(gathered_, position_, (1u << width) - 1);
        position_ += width;
        return true;
    }
    // The code of `mask` bits at `position` of the gathered bytes, which a
    // caller that keeps the position itself may read up to FastLimit().
    static uint32_t CodeAt(const uint8_t *gathered, int64_t position, uint32_t mask) {
        const auto bit = static_cast<uint64_t>(position);
        uint64_t word;
        std::memcpy(&word, gathered + bit / 8, 8);
        return static_cast<uint32_t>(word >> (bit % 8)) & mask;
    }
    int64_t Position() const { return position_; }
    void SetPosition(int64_t position) { position_ = position; }
    int64_t FastLimit() const { return fastLimit_; }
    // Past the end code: nothing but the zero bits that pad its last byte.
    bool AtPaddedEnd() const {
        return next_ == end_ && (position_ + 7) / 8 == endPosition_ / 8 &&
               (position_ % 8 == 0 || (gathered_[position_ / 8] >> (position_ % 8)) == 0);
    }

  private:
    // Moves the bytes not yet read to the front and the next sub-blocks
    // after them; true when a code can be read at the position without
    // asking again.
    bool Gather() {
        if (next_ == end_) return false;
        const size_t from = static_cast<size_t>(position_ / 8);
        const size_t left = static_cast<size_t>(endPosition_ / 8) - from;
        std::memmove(gathered_, gathered_ + from, left);
        position_ %= 8;
        size_t filled = left;
        while (next_ < end_ && filled + 254 <= kGatheredBytes) {
            const uint32_t size = *next_;
            std::memcpy(gathered_ + filled, next_ + 1, size);
            filled += size;
            next_ += 1 + size;
        }
        std::memset(gathered_ + filled, 0, 8);
        endPosition_ = 8 * static_cast<int64_t>(filled);
        // Eight bytes can be loaded from any position up to fastLimit_
        // without passing the bytes gathered; the last piece has its
        // zeros after it, and only codes that end within it are read.
        fastLimit_ = next_ == end_ ? endPosition_ - 12 : endPosition_ - 64;
        return position_ <= fastLimit_;
    }

    uint8_t *const gathered_;
    const uint8_t *next_, *end_;
    int64_t position_ = 0, endPosition_ = 0, fastLimit_ = -1;
};

// Puts a new key where the classic table's probe ends (see
// lzw_dictionary.h) and says which slot that is.
int32_t ClassicInsert(ProofTables &tables, uint32_t code, uint32_t pixel) {
    const int32_t *keys = tables.classicKeys; // -1: free
    const int32_t slot = ClassicSlotFor(
        ClassicPrimarySlot(code, pixel), [keys](int32_t at) { return keys[at] >= 0; },
        [keys](int32_t at) { return keys[at] <= 0; });
    tables.classicKeys[slot] = static_cast<int32_t>((pixel << 12) + code);
    return slot;
}

class ProofWalk {
  public:
    ProofWalk(ProofTables &tables, const uint8_t *subBlocks, uint32_t count, StreamShape shape,
              SequenceReports *reports)
        : tables_(tables), reader_(subBlocks, count, tables.gathered),
          minCodeSize_(MinCodeSizeFor(shape.bitCount)), clearCode_(1u << minCodeSize_),
          pixelTotal_(uint64_t{shape.width} * shape.height), rowWidth_(shape.width),
          reports_(reports), nextCode_(clearCode_ + 2) {
        // Below the first entry, the pixels of this depth are strings of
        // one; every other code (the clear and end codes, pixels past the
        // depth, entries not yet made) is marked lost, so that one test
        // sends it out of the loop.
        const uint32_t literalLimit = 1u << shape.bitCount;
        for (uint32_t code = 0; code <= kMaxCodes; ++code)
            tables_.infoOf[code] = code < literalLimit ? code | 1u << kLengthShift : kLost;
    }
    ~ProofWalk() { ForgetStrings(); }

    bool Run() {
        const uint32_t endCode = clearCode_ + 1;
        uint32_t code = 0;
        if (!reader_.Read(minCodeSize_ + 1, code) || code != clearCode_) return false;
        bool firstEpoch = true;
        uint32_t previous = 0;
        for (;;) {
            // After a clear: a single pixel, which the string before the
            // clear did not go on with.
            if (!reader_.Read(minCodeSize_ + 1, code)) return false;
            if (code >= clearCode_ || (tables_.infoOf[code] & kLost) ||
                (!firstEpoch && Found(previous, code)))
                return false;
            ForgetStrings();
            firstEpoch = false;
            previous = code;
            uint32_t previousInfo = tables_.infoOf[code];
            CountPixels(1);
            uint32_t width = minCodeSize_ + 1, widthLimit = 1u << width;
            // The reader's position stays in a register: held in the reader,
            // it would be stored and loaded again around every store to the
            // tables, which may alias it for all the compiler knows.
            const uint8_t *const gathered = tables_.gathered;
            int64_t position = reader_.Position(), fastLimit = reader_.FastLimit();
            // Strings up to this one are followed in the classic table: "0 0"
            // alone, or all of them once "0 0" was made.
            uint32_t followedUpTo = 0;
            // The pixels still to come in this row, counted down.
            int32_t rowLeft = static_cast<int32_t>(rowWidth_ - pixelsInRow_);
            const auto keepRow = [&] { pixelsInRow_ = rowWidth_ - static_cast<uint32_t>(rowLeft); };
            for (;;) {
                if (QV3_LIKELY(position <= fastLimit)) {
                    code = CodeReader::CodeAt(gathered, position, widthLimit - 1);
                    position += width;
                } else {
                    reader_.SetPosition(position);
                    if (!reader_.Read(width, code)) return false;
                    position = reader_.Position();
                    fastLimit = reader_.FastLimit();
                }
                // The entry this code makes is known but for its last pixel;
                // written first, it serves a code that names it too.
                tables_.infoOf[nextCode_] = previousInfo + (1u << kLengthShift);
                const uint32_t info = tables_.infoOf[code];
                if (info & kLost) {
                    reader_.SetPosition(position);
                    keepRow();
                    break;
                }
                // The encoder wrote `previous` because its lookup of the
                // string with this code's first pixel failed; the entry it
                // made then is that string.
                const uint32_t string = previous << 8 | FirstOf(info);
                const uint64_t word = tables_.made[string / 64];
                if ((word >> (string % 64)) & 1) return false;
                tables_.made[string / 64] = word | uint64_t{1} << (string % 64);
                tables_.stringOf[nextCode_] = string;
                if (QV3_UNLIKELY(string <= followedUpTo)) {
                    if (!FollowZeroZero(string, nextCode_)) return false;
                    followedUpTo = followingClassic_ ? UINT32_MAX : 0;
                }
                ++nextCode_;
                rowLeft -= static_cast<int32_t>(LengthOfReachable(info));
                if (QV3_UNLIKELY(rowLeft <= 0)) {
                    keepRow();
                    CompleteRows();
                    rowLeft = static_cast<int32_t>(rowWidth_ - pixelsInRow_);
                }
                previous = code;
                previousInfo = info;
                if (QV3_UNLIKELY(nextCode_ == widthLimit)) {
                    if (nextCode_ == kMaxCodes) {
                        // Every code is taken: a clear or the end comes next.
                        reader_.SetPosition(position);
                        if (!reader_.Read(width, code)) return false;
                        position = reader_.Position();
                        keepRow();
                        break;
                    }
                    ++width;
                    widthLimit <<= 1;
                }
            }
            if (code == endCode) {
                const uint64_t pixels = rowsCounted_ * rowWidth_ + pixelsInRow_;
                // A decode makes no report at the end code: the one the last
                // code made is taken back.
                if (reportedAt_ == pixels && reports_ != nullptr) --reports_->recorded;
                return pixels == pixelTotal_ && reader_.AtPaddedEnd();
            }
            // A clear comes when the codes of the dictionary are used up.
            if (code != clearCode_ || nextCode_ != kMaxCodes) return false;
        }
    }

  private:
    // The rows complete as a decode's would, and a decode reports them at
    // the next code unless that is the end code: the report is made now and
    // taken back at the end code.
    void CountPixels(uint32_t count) {
        pixelsInRow_ += count;
        if (pixelsInRow_ >= rowWidth_) CompleteRows();
    }
    void CompleteRows() {
        const uint32_t rows = pixelsInRow_ / rowWidth_;
        rows_ = static_cast<uint16_t>(rows_ + rows);
        pixelsInRow_ -= rows * rowWidth_;
        rowsCounted_ += rows;
        if (rows_ == reported_ || reports_ == nullptr) return;
        reported_ = rows_;
        if (reports_->recorded < reports_->recordCapacity)
            reports_->record[reports_->recorded] = reported_;
        ++reports_->recorded;
        reportedAt_ = rowsCounted_ * rowWidth_ + pixelsInRow_;
    }

    // What the encoder's lookup of the string of `code` and `pixel` finds.
    // "0 0" has no bit (see FollowZeroZero).
    bool Found(uint32_t code, uint32_t pixel) const {
        const uint32_t string = code << 8 | pixel;
        if (string == 0) return zeroZero_ != kNoCode;
        return (tables_.made[string / 64] >> (string % 64)) & 1;
    }

    // For "0 0", and for every entry once "0 0" has been made since the
    // clear: the encoder's lookup of "0 0" found it only while its entry
    // stands in the classic table, which is followed from then on. False
    // when "0 0" was written where the encoder would have gone on with it.
    bool FollowZeroZero(uint32_t string, uint32_t made) {
        if (string == 0) {
            if (zeroZero_ != kNoCode) return false;
            // The bit of "0 0" stays 0: a new entry may be made for it.
            tables_.made[0] &= ~uint64_t{1};
            if (!followingClassic_) FollowClassic(made);
            zeroZero_ = made;
            zeroZeroSlot_ = ClassicInsert(tables_, 0, 0);
            return true;
        }
        const int32_t slot = ClassicInsert(tables_, string >> 8, string & 0xFF);
        if (zeroZero_ != kNoCode && slot == zeroZeroSlot_) LoseZeroZero();
        return true;
    }

    // From the first "0 0" of an epoch on, the classic table's slots are
    // followed, so that the walk sees when its entry is taken over: the
    // strings made before it are put in first, in the order of their codes.
    void FollowClassic(uint32_t zeroZeroCode) {
        std::memset(tables_.classicKeys, 0xFF, sizeof tables_.classicKeys);
        followingClassic_ = true;
        for (uint32_t code = clearCode_ + 2; code < zeroZeroCode; ++code)
            ClassicInsert(tables_, tables_.stringOf[code] >> 8, tables_.stringOf[code] & 0xFF);
    }

    // "0 0" and every string that goes on from it can no longer be reached.
    void LoseZeroZero() {
        tables_.infoOf[zeroZero_] |= kLost;
        for (uint32_t code = zeroZero_ + 1; code <= nextCode_; ++code)
            tables_.infoOf[code] |= tables_.infoOf[tables_.stringOf[code] >> 8] & kLost;
        zeroZero_ = kNoCode;
    }

    // Clears the bits of the strings made since the last clear, and marks
    // their codes (and the one the loop wrote ahead) as not made.
    void ForgetStrings() {
        const uint32_t firstCode = clearCode_ + 2;
        if (nextCode_ > firstCode + kStringsClearedOneByOne) {
            // A full dictionary's bits lie all over the table: clearing it
            // whole is faster than clearing them one by one.
            std::memset(tables_.made, 0, sizeof tables_.made);
        } else {
            for (uint32_t code = firstCode; code < nextCode_; ++code) {
                const uint32_t string = tables_.stringOf[code];
                tables_.made[string / 64] &= ~(uint64_t{1} << (string % 64));
            }
        }
        for (uint32_t code = firstCode; code < nextCode_; ++code) tables_.infoOf[code] = kLost;
        tables_.infoOf[nextCode_] = kLost;
        nextCode_ = clearCode_ + 2;
        zeroZero_ = kNoCode;
        followingClassic_ = false;
    }

    ProofTables &tables_;
    CodeReader reader_;
    const uint32_t minCodeSize_, clearCode_;
    const uint64_t pixelTotal_;
    const uint32_t rowWidth_;
    SequenceReports *const reports_;
    uint32_t pixelsInRow_ = 0;
    uint64_t rowsCounted_ = 0;
    uint64_t reportedAt_ = UINT64_MAX; // the pixels counted at the last report
    uint16_t rows_ = 0, reported_ = 0;
    uint32_t nextCode_;
    uint32_t zeroZero_ = kNoCode; // the code of "0 0" while the encoder finds it
    int32_t zeroZeroSlot_ = 0;
    bool followingClassic_ = false;
};

bool ProveWith(ProofTables &tables, const uint8_t *subBlocks, uint32_t count, StreamShape shape,
               SequenceReports *reports) {
    if (count == 0 || shape.width == 0 || shape.height == 0 ||
        !(shape.bitCount == 1 || shape.bitCount == 4 || shape.bitCount == 8) ||
        !CutAsTheEncoderCuts(subBlocks, count))
        return false;
    if (!tables.clean) std::memset(tables.made, 0, sizeof tables.made);
    tables.clean = false;
    bool proven = false;
    {
        ProofWalk walk(tables, subBlocks, count, shape, reports);
        proven = walk.Run();
    }
    tables.clean = true;
    return proven;
}

} // namespace

bool IsEncoderStream(const uint8_t *subBlocks, uint32_t count, StreamShape shape,
                     SequenceReports *reports) {
    return ProveWith(ownTables, subBlocks, count, shape, reports);
}

ProofTables *NewProofTables() {
    return new (std::nothrow) ProofTables;
}

void FreeProofTables(ProofTables *tables) {
    delete tables;
}

bool IsEncoderStream(ProofTables &tables, const uint8_t *subBlocks, uint32_t count,
                     StreamShape shape, SequenceReports *reports) {
    return ProveWith(tables, subBlocks, count, shape, reports);
}
