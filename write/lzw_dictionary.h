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
// So the lookups are served by structures of our own, and the classic
// table is followed only far enough to tell when the entry of key 0 is
// taken over: which of its slots are taken (a byte each, in the block of
// the hash table), filled in only while "0 0" is in the dictionary or
// being made, from the keys of the codes made before it otherwise.
// Strings of a root code and a pixel, most of those of a photograph, have a
// place of their own in a table of 256 x 256; the others sit in a
// well-spread hash table with linear probing.
#ifndef QV3GIF_LZW_DICTIONARY_H
#define QV3GIF_LZW_DICTIONARY_H

#include "write_context.h"

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define QV3_INLINE inline __attribute__((always_inline))
#else
#define QV3_INLINE inline
#endif

// The tag of a dictionary epoch (the strings between two clears), which
// marks the entries of the root-pair table and the step caches as current;
// `gifWrite.pairEpoch` runs on over images, so that nothing is emptied at
// a clear. Every table marked by it is emptied when it wraps.
constexpr uint32_t kMaxEpoch = (1u << 20) - 1;

void StartEpoch();

class LzwDictionary {
  public:
    // Where a lookup ended, for the insert that follows a miss.
    struct Spot {
        uint32_t key;
        uint32_t place;
        bool root;
    };

    LzwDictionary(uint32_t clearCode, uint8_t *classicSlots)
        : clearCode_(clearCode), classic_(classicSlots) {}

    // An empty dictionary, after a clear (or before the first code).
    void Clear() {
        StartEpoch();
        epochTag_ = gifWrite.pairEpoch << 12;
        for (uint32_t i = 0; i < gifWrite.quickUsed; ++i)
            gifWrite.quickSlots[gifWrite.quickPlaces[i]] = kEmpty;
        gifWrite.quickUsed = 0;
        if (classicFilled_) std::memset(classic_, kSlotFree, kHashTableSize);
        classicFilled_ = false;
        classicUpTo_ = clearCode_ + 2;
        zeroSlot_ = -1;
    }

    // The code of the string `prefix` then `pixel`, or 0 when the
    // dictionary does not hold it (no string has code 0).
    QV3_INLINE uint32_t Find(uint32_t prefix, uint32_t pixel, Spot &spot) const {
        spot.key = (pixel << 12) + prefix;
        if (prefix < clearCode_) {
            spot.root = true;
            spot.place = prefix << 8 | pixel;
            const uint32_t entry = gifWrite.rootPairs[spot.place];
            return (entry & ~0xFFFu) == epochTag_ ? entry & 0xFFF : 0;
        }
        spot.root = false;
        uint32_t place = QuickPlace(spot.key);
        uint32_t entry = gifWrite.quickSlots[place];
        while (entry != kEmpty && (entry & 0xFFFFF) != spot.key) {
            place = (place + 1) & kQuickMask;
            entry = gifWrite.quickSlots[place];
        }
        spot.place = place;
        return entry >> 20;
    }

    // Makes `code` the string of a lookup that missed at `spot`.
    QV3_INLINE void Insert(const Spot &spot, uint32_t code) {
        gifWrite.keyOfCode[code] = spot.key;
        if (spot.root) {
            gifWrite.rootPairs[spot.place] = epochTag_ | code;
        } else {
            gifWrite.quickSlots[spot.place] = code << 20 | spot.key;
            gifWrite.quickPlaces[gifWrite.quickUsed++] = static_cast<uint16_t>(spot.place);
        }
        // The classic table matters only while "0 0" is in it or is going
        // in; before that, the codes wait in keyOfCode.
        if (spot.key == 0 || zeroSlot_ >= 0) FollowClassicTable(code);
    }

  private:
    static constexpr uint32_t kEmpty = 0; // codes are at least 6, so no entry is 0
    static constexpr uint32_t kQuickMask = (1u << 14) - 1;
    static constexpr uint8_t kSlotFree = 0, kSlotTaken = 1, kSlotZero = 2;

    static QV3_INLINE uint32_t QuickPlace(uint32_t key) { return (key * 0x9E3779B1u) >> 18; }

    // The slots of the classic table up to and including `code`'s.
    void FollowClassicTable(uint32_t code) {
        classicFilled_ = true;
        for (; classicUpTo_ <= code; ++classicUpTo_) {
            const uint32_t key = gifWrite.keyOfCode[classicUpTo_];
            const int32_t slot = ClassicSlotOf(key);
            if (classic_[slot] == kSlotZero) {
                // "0 0" is taken over: gone until it is made again.
                gifWrite.rootPairs[0] = 0;
                zeroSlot_ = -1;
            }
            classic_[slot] = key == 0 ? kSlotZero : kSlotTaken;
            if (key == 0) zeroSlot_ = slot;
        }
    }

    // Where the classic table puts a key that it does not hold.
    int32_t ClassicSlotOf(uint32_t key) const {
        int32_t slot = static_cast<int32_t>(((key >> 12) << 4) ^ (key & 0xFFF));
        if (classic_[slot] == kSlotFree) return slot;
        const int32_t step = slot == 0 ? 1 : kHashTableSize - slot;
        do {
            slot -= step;
            slot += (slot >> 31) & kHashTableSize; // below 0: wrap
        } while (classic_[slot] == kSlotTaken);
        return slot;
    }

    uint32_t clearCode_;
    uint8_t *classic_; // kHashTableSize slots
    uint32_t epochTag_ = 0;
    uint32_t classicUpTo_ = 0; // the first code not yet placed in classic_
    int32_t zeroSlot_ = -1;    // the slot of "0 0" while the dictionary holds it
    bool classicFilled_ = true;
};

#endif
