// The encoder's dictionary: the strings made since the last clear, with the
// one way in which the classic hash table of the compress program differs
// from a plain LZW dictionary, so that the code stream is the classic one
// bit for bit.
//
// The classic table: 5003 slots; a string of prefix code c and pixel p has
// the key (p << 12) + c and the primary slot (p << 4) ^ c. A lookup that
// finds its primary slot taken by another key probes on with the step
// 5003 - slot (1 from slot 0); the probe also ends, as at an empty slot, at
// a slot whose key is 0, and a new string goes where the probe ended. The
// key 0 is the string "pixel 0 after pixel 0", and this is the difference:
// its entry can be taken over by a later string, which removes "0 0" from
// the dictionary until it is made again. Nothing else is ever lost. A slot
// that holds another key never changes until the clear, so the probe of a
// key that is in the table passes the same slots as when it was put there
// and finds it; and a key put in after "0 0" stops at its slot and takes it
// rather than passing it. So a lookup finds a string exactly when it was
// made since the clear and is not an entry of key 0 that was taken over.
//
// A worked example (8-bit image, codes from 258): the pixels 30, 31, ...,
// 45 make the strings 258 to 272, one for each two neighbours; 272 is
// "44 45". Then 44 45 17 makes 274 = (272, 17), whose primary slot is
// (17 << 4) ^ 272 = 0. Then 0 0 makes 276 = "0 0": slot 0 is taken, so it
// goes one step down, to slot 5002. 5 156 makes 278 in slot
// (156 << 4) ^ 5 = 2501; 21 157 has the same primary slot, (157 << 4) ^ 21 =
// 2501, taken, and probes on by 5003 - 2501 to slot 5002, where it ends at
// the key 0 and writes 280 over it. The pixels 0 0 0 that follow are coded
// 0, 282 (a new "0 0" made on the way), where a plain LZW encoder, which
// still knows 276, writes 276, 0.
//
// So the lookups are served by a hash table of our own, and the classic
// table is followed only far enough to tell when the entry of key 0 is
// taken over: which of its slots are taken (a byte each, in the block of
// the hash table), brought up to date from the keys of the codes made
// whenever "0 0" is about to be looked up, the one lookup whose answer
// depends on it.
//
// Our table: places that hold a string's key and code in one number; a
// string's first place is a hash of its pixel (worked out while the lookup
// before waits) plus its prefix code, an addition that the load does in
// its address, so that nothing but the load stands between the code one
// lookup finds and the next lookup. Linear probing, over 32K places and
// 4096 more, so that the table is at most an eighth full and a probe past
// the first place is rare. A lookup is a load and a comparison, which
// matters because each one waits for the one before it. (The table,
// 144 KB, is held by the second-level cache; one of 32 KB that the first
// level holds probes so often that it is slower, and one of 64 KB probed
// often enough to cost a tenth more than this.)
#ifndef QV3GIF_LZW_DICTIONARY_H
#define QV3GIF_LZW_DICTIONARY_H

#include "classic_table.h"
#include "compiler_hints.h"
#include "gif_format.h"
#include "write_context.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The tag of a dictionary epoch (the strings between two clears), which
// marks the entries of the step caches as current; the context's `pairEpoch`
// runs on over images, so that the caches are not emptied at a clear. They
// are emptied when it wraps.
constexpr uint32_t kMaxEpoch = (1u << 20) - 1;

void StartEpoch(GifWriteContext &gifWrite);

// Follows the classic table far enough to tell when the entry of "0 0" is
// taken over: which of its slots are taken (a byte each), brought up to
// date from the keys of the codes made (the context's keyOfCode) whenever "0 0"
// is about to be looked up, the one lookup whose answer depends on it.
class ClassicZeroWatch {
  public:
    explicit ClassicZeroWatch(GifWriteContext &gifWrite)
        : gifWrite_(gifWrite), classic_(gifWrite_.classicSlots) {}

    // After a clear that makes `firstCode` the next code.
    void Clear(uint32_t firstCode) {
        if (classicFilled_) std::memset(classic_, kSlotFree, kClassicSlots);
        classicFilled_ = false;
        classicUpTo_ = firstCode;
        zero_ = ZeroPlace::None;
    }

    // Before a lookup of "0 0": the classic table brought up to the codes
    // below `nextCode`, with `forget(code)` called for each "0 0" whose
    // slot a later string took.
    //
    // Most often there is nothing to follow. A probe past the primary slot
    // s visits 2s, 3s, ... (mod 5003), and from slot 0 it visits 5002, 5001,
    // ...: none comes back to slot 0 before the whole table was passed,
    // which never happens as it is never more than 77 % full. So slot 0 is
    // only ever taken by a string whose primary slot it is ((p << 4) ^ c =
    // 0, that is c = 16 p), and "0 0" made while it is free goes there and
    // stays until the clear.
    template <class Forget> void BeforeFindingZero(uint32_t nextCode, Forget forget) {
        if (zero_ == ZeroPlace::None) {
            // "0 0" is about to be made, with code nextCode.
            zero_ = ZeroPlace::InSlotZero;
            for (uint32_t code = classicUpTo_; code < nextCode; ++code)
                if (ClassicPrimarySlot(gifWrite_.keyOfCode[code]) == 0) zero_ = ZeroPlace::Followed;
        }
        if (zero_ != ZeroPlace::Followed) return;
        classicFilled_ = true;
        for (; classicUpTo_ < nextCode; ++classicUpTo_) {
            const uint32_t key = gifWrite_.keyOfCode[classicUpTo_];
            const int32_t slot = ClassicSlotOf(key);
            if (classic_[slot] == kSlotZero) forget(zeroCode_);
            classic_[slot] = key == 0 ? kSlotZero : kSlotTaken;
            if (key == 0) zeroCode_ = classicUpTo_;
        }
    }

  private:
    static constexpr uint8_t kSlotFree = 0, kSlotTaken = 1, kSlotZero = 2;

    enum class ZeroPlace : uint8_t {
        None,       // "0 0" was not made since the clear
        InSlotZero, // it was, in slot 0, and stays there
        Followed,   // it went, or may go, elsewhere: the classic table is followed
    };

    static int32_t ClassicPrimarySlot(uint32_t key) {
        return ::ClassicPrimarySlot(key & 0xFFF, key >> 12);
    }

    // Where the classic table puts a key that it does not hold.
    int32_t ClassicSlotOf(uint32_t key) const {
        return ClassicSlotFor(
            ClassicPrimarySlot(key), [&](int32_t slot) { return classic_[slot] != kSlotFree; },
            [&](int32_t slot) { return classic_[slot] != kSlotTaken; });
    }

    GifWriteContext &gifWrite_;
    uint8_t *classic_;         // kClassicSlots slots
    uint32_t classicUpTo_ = 0; // the first code not yet placed in classic_
    uint32_t zeroCode_ = 0;    // the code of the last "0 0" made
    ZeroPlace zero_ = ZeroPlace::None;
    bool classicFilled_ = true;
};

class LzwDictionary {
  public:
    LzwDictionary(GifWriteContext &gifWrite, uint32_t clearCode)
        : gifWrite_(gifWrite), clearCode_(clearCode), classic_(gifWrite) {}

    // An empty dictionary, after a clear (or before the first code) that
    // makes `firstCode` the next code.
    void Clear(uint32_t firstCode) {
        StartEpoch(gifWrite_);
        std::memset(gifWrite_.stringAt, 0, sizeof gifWrite_.stringAt);
        classic_.Clear(firstCode);
    }

    // The entry (key and code) of the string `prefix` then `pixel`, or 0
    // when the dictionary does not hold it; `place` is where it is, or
    // where it goes.
    QV3_INLINE uint32_t FindEntry(uint32_t prefix, uint32_t pixel, uint32_t &place) const {
        const uint32_t key = (pixel << 12) + prefix;
        // The places of the pixel's strings begin at its hash: the prefix
        // code is added by the load's own address arithmetic.
        const uint32_t *strings = gifWrite_.stringAt + PixelHash(pixel);
#if defined(__GNUC__)
        // Kept as a pointer of its own, so that the compiler does not fold
        // the hash into the prefix with an addition before the load.
        asm("" : "+r"(strings));
#endif
        uint32_t entry = strings[prefix];
        place = PixelHash(pixel) + prefix;
        // Found or free at the first place, told apart without a branch (a
        // free place holds key 0 with code 0); probing on is the rare case.
        // (The smaller of two numbers is not 0 exactly when neither is: one
        // branch, not one for each.)
        if (QV3_UNLIKELY(std::min(entry, (entry >> 12) ^ key) != 0)) {
            do {
                place = place + 1 == kStringPlaces ? 0 : place + 1;
                entry = gifWrite_.stringAt[place];
            } while (std::min(entry, (entry >> 12) ^ key) != 0);
        }
        // Here the place holds the string, or is free and holds 0.
        return entry;
    }

    // The code of the string `prefix` then `pixel`, or 0 when the
    // dictionary does not hold it (no string has code 0).
    QV3_INLINE uint32_t Find(uint32_t prefix, uint32_t pixel, uint32_t &place) const {
        return FindEntry(prefix, pixel, place) & 0xFFF;
    }

    // Brings the first place of the lookup of `prefix` then `pixel` into the
    // cache.
    QV3_INLINE void Prefetch(uint32_t prefix, uint32_t pixel) const {
        __builtin_prefetch(&gifWrite_.stringAt[PixelHash(pixel) + prefix]);
    }

    // Puts the string of `key` at `place` with `code`, the one that Find
    // gave there, or `nextCode` where it missed; so the branch-free step
    // calls it without asking which it was. The key goes to nextCode's
    // entry either way: a find leaves there a key that the next miss writes
    // over before the code is made, and the found code's entry already
    // holds its key. Code 4096, the one past the last, may be given; the
    // clear that follows forgets it.
    QV3_INLINE void InsertOrKeep(uint32_t place, uint32_t key, uint32_t code, uint32_t nextCode) {
        gifWrite_.stringAt[place] = key << 12 | (code & 0xFFF);
        gifWrite_.keyOfCode[nextCode] = key;
    }
    // Makes `code` the string of `key` at the `place` where Find missed it.
    QV3_INLINE void Insert(uint32_t place, uint32_t key, uint32_t code) {
        InsertOrKeep(place, key, code, code);
    }

    // Before a lookup of "0 0": the string forgotten where a later string
    // took its slot in the classic table.
    void BeforeFindingZero(uint32_t nextCode) {
        classic_.BeforeFindingZero(nextCode, [&](uint32_t zeroCode) { ForgetZero(zeroCode); });
    }

  private:
    static constexpr uint32_t kPlaceBits = kStringPlaceBits;
    // Fibonacci hashing (Knuth, The Art of Computer Programming, volume 3,
    // section 6.4): the multiplier is a prime near 2^32 divided by the
    // golden ratio, and the top bits of the product are the place.
    static QV3_INLINE uint32_t PixelHash(uint32_t pixel) {
        return (pixel * 0x9E3779B1u) >> (32 - kPlaceBits);
    }
    // "0 0" stays in its place, with a key that no lookup asks for (no
    // string has the clear code as its prefix), so that the probes that
    // pass the place still go on to what lies beyond.
    void ForgetZero(uint32_t zeroCode) {
        // Its probe starts at place 0 (prefix 0, pixel 0), and it is there
        // or further on; the walk stops at a free place all the same.
        for (uint32_t place = 0; gifWrite_.stringAt[place] != 0;
             place = place + 1 == kStringPlaces ? 0 : place + 1) {
            if (gifWrite_.stringAt[place] != zeroCode) continue;
            gifWrite_.stringAt[place] = clearCode_ << 12 | zeroCode;
            return;
        }
    }

    GifWriteContext &gifWrite_;
    uint32_t clearCode_;
    ClassicZeroWatch classic_;
};

// The dictionary of an image whose pixels are all below 64 (a 4-bit DIB, or
// an 8-bit one that holds no others): the code after each code and pixel
// in a table indexed by both, a column of every code for each pixel (8 KB
// a column; 16, 32 or 64 columns, as the pixels need), so that a lookup is
// one load with nothing to compare and no probe; a clear empties the
// table. (Emptying each code's row as the code is made costs more: the
// loop without a branch on the find would do it at every pixel.)
// "0 0" is the one entry that the classic table can lose; it is followed as
// LzwDictionary follows it, and a "0 0" taken over is removed from its row.
// The interface is LzwDictionary's, so that the encoder's loop takes either.
class DirectDictionary {
  public:
    DirectDictionary(GifWriteContext &gifWrite, uint32_t)
        : gifWrite_(gifWrite), classic_(gifWrite) {}

    // The first clear of an image empties the columns it uses (an image
    // before may have left entries in them; those of other columns are
    // never read). A clear after a dictionary's worth of codes empties them
    // too, up to 32 columns (256 KB); beyond, it empties just the places of
    // the codes made, each told by its key. (The places are scattered, and
    // a store to each costs more than emptying 256 KB whole, but less than
    // 512 KB.)
    QV3_NOINLINE void Clear(uint32_t firstCode) {
        StartEpoch(gifWrite_);
        if (!started_ || gifWrite_.directColumns <= 32) {
            std::memset(gifWrite_.codeAfter, 0,
                        gifWrite_.directColumns * kColumn * sizeof(uint16_t));
            started_ = true;
        } else {
            for (uint32_t code = firstCode; code <= kMaxCodes; ++code) {
                const uint32_t key = gifWrite_.keyOfCode[code];
                gifWrite_.codeAfter[PlaceOf(key & 0xFFF, key >> 12)] = 0;
            }
        }
        classic_.Clear(firstCode);
    }

    // The code of the string `prefix` then `pixel`, or 0; `place` is its
    // entry. The table is kept a column for each pixel, so that the prefix
    // code is added by the load's own address arithmetic (as in
    // LzwDictionary::FindEntry).
    QV3_INLINE uint32_t FindEntry(uint32_t prefix, uint32_t pixel, uint32_t &place) const {
        const uint16_t *codes = gifWrite_.codeAfter + pixel * kColumn;
#if defined(__GNUC__)
        asm("" : "+r"(codes));
#endif
        place = PlaceOf(prefix, pixel);
        return codes[prefix];
    }
    QV3_INLINE uint32_t Find(uint32_t prefix, uint32_t pixel, uint32_t &place) const {
        return FindEntry(prefix, pixel, place);
    }
    QV3_INLINE void Prefetch(uint32_t prefix, uint32_t pixel) const {
        __builtin_prefetch(&gifWrite_.codeAfter[PlaceOf(prefix, pixel)]);
    }

    // As LzwDictionary's: `code` at `place` either way, and nextCode's key.
    QV3_INLINE void InsertOrKeep(uint32_t place, uint32_t key, uint32_t code, uint32_t nextCode) {
        gifWrite_.codeAfter[place] = static_cast<uint16_t>(code);
        gifWrite_.keyOfCode[nextCode] = key;
    }
    QV3_INLINE void Insert(uint32_t place, uint32_t key, uint32_t code) {
        InsertOrKeep(place, key, code, code);
    }

    void BeforeFindingZero(uint32_t nextCode) {
        classic_.BeforeFindingZero(nextCode, [this](uint32_t zeroCode) {
            if (gifWrite_.codeAfter[0] == zeroCode) gifWrite_.codeAfter[0] = 0;
        });
    }

  private:
    static constexpr uint32_t kColumn = 4097; // every code and the one past the last
    static QV3_INLINE uint32_t PlaceOf(uint32_t prefix, uint32_t pixel) {
        return pixel * kColumn + prefix;
    }
    GifWriteContext &gifWrite_;
    ClassicZeroWatch classic_;
    bool started_ = false;
};

#endif
