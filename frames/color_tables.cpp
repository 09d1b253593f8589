// The smallest color tables: a table holds as many entries as the highest
// index of its frame needs, rounded up to a power of two; frames whose
// colors fit one table share it.
#include "frames.h"

#include <cstring>

namespace frames {

uint8_t SmallestTableBits(uint32_t entries) {
    uint8_t bits = 1;
    while (bits < 8 && (1u << bits) < entries) ++bits;
    return bits;
}

uint32_t EntriesUsed(const uint8_t *indices, size_t count, bool used[256]) {
    std::memset(used, 0, 256 * sizeof(bool));
    for (size_t i = 0; i < count; ++i) used[indices[i]] = true;
    uint32_t entries = 256;
    while (entries > 1 && !used[entries - 1]) --entries;
    return entries;
}

int SharedTable::Find(uint32_t rgb) const {
    uint32_t place = (rgb * 0x9E3779B1u) >> (32 - kPlaceBits);
    while (keys_[place] != 0) {
        if (keys_[place] == (rgb | kUsed)) return entries_[place];
        place = (place + 1) & (kPlaces - 1);
    }
    return -1;
}

void SharedTable::Insert(uint32_t rgb, uint8_t entry) {
    uint32_t place = (rgb * 0x9E3779B1u) >> (32 - kPlaceBits);
    while (keys_[place] != 0) place = (place + 1) & (kPlaces - 1);
    keys_[place] = rgb | kUsed;
    entries_[place] = entry;
}

namespace {
uint32_t KeyOf(const uint8_t *rgb) {
    return uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
}
} // namespace

bool SharedTable::Add(const Palette &palette, const bool used[256]) {
    uint32_t added = 0;
    bool slot = transparent_ < 0 && palette.transparent >= 0 && used[palette.transparent];
    uint32_t fresh[256];
    for (uint32_t i = 0; i < palette.colors; ++i) {
        if (!used[i] || int32_t(i) == palette.transparent) continue;
        const uint32_t key = KeyOf(palette.rgb[i]);
        if (Find(key) >= 0) continue;
        bool twice = false; // an entry of the same color met earlier in this palette
        for (uint32_t j = 0; j < added && !twice; ++j) twice = fresh[j] == key;
        if (!twice) fresh[added++] = key;
    }
    if (colors_ + added + (slot ? 1 : 0) > 256) return false;
    for (uint32_t j = 0; j < added; ++j) {
        rgb_[colors_][0] = uint8_t(fresh[j] >> 16);
        rgb_[colors_][1] = uint8_t(fresh[j] >> 8);
        rgb_[colors_][2] = uint8_t(fresh[j]);
        Insert(fresh[j], uint8_t(colors_++));
    }
    if (slot) {
        // Its color is the frame's transparent one, which none of its
        // pixels shows.
        std::memcpy(rgb_[colors_], palette.rgb[palette.transparent], 3);
        transparent_ = int32_t(colors_++);
    }
    return true;
}

bool SharedTable::Map(const Palette &palette, const bool used[256], uint8_t map[256]) const {
    for (uint32_t i = 0; i < palette.colors; ++i) {
        map[i] = 0;
        if (!used[i]) continue;
        if (int32_t(i) == palette.transparent) {
            if (transparent_ < 0) return false;
            map[i] = uint8_t(transparent_);
            continue;
        }
        const int entry = Find(KeyOf(palette.rgb[i]));
        if (entry < 0) return false;
        map[i] = uint8_t(entry);
    }
    return true;
}

} // namespace frames
