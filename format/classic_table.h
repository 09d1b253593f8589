// The hash table of the classic compress program, whose probes fix the
// code stream that GIF writers have long produced: 5003 slots; the string
// of prefix code c and pixel p has the key (p << 12) + c and the primary
// slot (p << 4) ^ c. A key whose primary slot is taken probes on with the
// step 5003 - slot (1 from slot 0), and its probe ends at a slot that is
// free or holds the key 0 ("0 0"), where a new key goes. The encoder's
// dictionary and the proof of an encoder's stream both follow it, and must
// agree on every slot.
#ifndef QV3GIF_CLASSIC_TABLE_H
#define QV3GIF_CLASSIC_TABLE_H

#include "compiler_hints.h"

#include <cstdint>

constexpr int32_t kClassicSlots = 5003; // prime

inline int32_t ClassicPrimarySlot(uint32_t prefix, uint32_t pixel) {
    return static_cast<int32_t>((pixel << 4) ^ prefix);
}

// Where a new key whose primary slot is `slot` goes: `taken(slot)` is true
// for a slot that holds a key, `endsProbe(slot)` for a slot where a probe
// past the primary one stops (free, or holding the key 0).
template <class Taken, class EndsProbe>
QV3_INLINE int32_t ClassicSlotFor(int32_t slot, Taken taken, EndsProbe endsProbe) {
    if (!taken(slot)) return slot;
    const int32_t step = slot == 0 ? 1 : kClassicSlots - slot;
    do {
        slot -= step;
        if (slot < 0) slot += kClassicSlots;
    } while (!endsProbe(slot));
    return slot;
}

#endif
