// A greedy LZW encoder that takes a near match where it saves codes: the
// string being matched goes on with the pixel's own index where the
// dictionary has it, else with the nearest index whose color is close
// enough that the dictionary has; only when neither is there is a code
// written and the string made.
#include "lossy_lzw.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kCodes = 4096;

// Codes packed least significant bit first into sub-blocks.
class Packer {
  public:
    explicit Packer(GrowingArray<uint8_t> &out) : out_(out) {}
    bool Put(uint32_t code, uint32_t width) {
        bits_ |= uint64_t(code) << count_;
        count_ += width;
        while (count_ >= 8) {
            block_[size_++] = uint8_t(bits_);
            bits_ >>= 8;
            count_ -= 8;
            if (size_ == 255 && !Flush()) return false;
        }
        return true;
    }
    bool Finish() {
        if (count_ > 0) {
            block_[size_++] = uint8_t(bits_);
            count_ = 0;
        }
        return (size_ == 0 || Flush()) && out_.Push(0);
    }

  private:
    bool Flush() {
        const uint8_t size = uint8_t(size_);
        const bool held = out_.Push(size) && out_.Append(block_, size_);
        size_ = 0;
        return held;
    }
    GrowingArray<uint8_t> &out_;
    uint64_t bits_ = 0;
    uint32_t count_ = 0, size_ = 0;
    uint8_t block_[256];
};

// For each index, the indices that may stand for it, nearest first.
struct NearLists {
    static constexpr uint32_t kMost = 255;
    uint8_t lists[256][kMost];
    uint8_t sizes[256] = {};

    void Make(const NearColors &nearby, uint32_t indices) {
        const auto color = [&](uint32_t i, int c) {
            return i < nearby.colors ? int32_t(nearby.palette[3 * i + c]) : 0;
        };
        const int64_t most = int64_t(nearby.tolerance) * nearby.tolerance;
        for (uint32_t i = 0; i < indices; ++i) {
            int64_t distances[kMost];
            uint32_t size = 0;
            if (nearby.tolerance != 0 && int32_t(i) != nearby.transparent)
                for (uint32_t j = 0; j < indices; ++j) {
                    if (j == i || int32_t(j) == nearby.transparent) continue;
                    int64_t d = 0;
                    for (int c = 0; c < 3; ++c)
                        d += int64_t(color(i, c) - color(j, c)) * (color(i, c) - color(j, c));
                    if (d > most || (size == kMost && d >= distances[kMost - 1])) continue;
                    // Kept in order, the farthest dropped when full.
                    uint32_t at = size < kMost ? size++ : kMost - 1;
                    while (at > 0 && distances[at - 1] > d) {
                        distances[at] = distances[at - 1];
                        lists[i][at] = lists[i][at - 1];
                        --at;
                    }
                    distances[at] = d;
                    lists[i][at] = uint8_t(j);
                }
            sizes[i] = uint8_t(size);
        }
    }
};

} // namespace

bool AppendLossyImageData(GrowingArray<uint8_t> &out, const uint8_t *indices, size_t count,
                          uint8_t minCodeSize, const NearColors &nearby, uint8_t *taken) {
    const size_t before = out.size();
    const uint32_t clear = 1u << minCodeSize, end = clear + 1;
    // The dictionary: (code, index) to the code of that string, valid
    // where its stamp is the dictionary's generation.
    auto *table = static_cast<uint32_t *>(std::calloc(size_t(kCodes) * 256, sizeof(uint32_t)));
    auto *nearLists = static_cast<NearLists *>(std::malloc(sizeof(NearLists)));
    bool held = table != nullptr && nearLists != nullptr && out.Push(minCodeSize);
    if (held) {
        new (nearLists) NearLists;
        nearLists->Make(nearby, clear);
        Packer packer(out);
        uint32_t generation = 1, width = minCodeSize + 1u, next = clear + 2;
        const auto emit = [&](uint32_t code) {
            held = held && packer.Put(code, width);
            if (next > (1u << width) - 1 && width < 12) ++width;
        };
        const auto child = [&](uint32_t code, uint32_t index) -> int32_t {
            const uint32_t entry = table[code * 256 + index];
            return entry >> 12 == generation ? int32_t(entry & 0xFFF) : -1;
        };
        // Whether what shows under pixel i is near enough its color that
        // the transparent index may stand for it.
        const int64_t most = int64_t(nearby.tolerance) * nearby.tolerance;
        const auto showsThrough = [&](size_t i, uint8_t index) {
            if (nearby.under == nullptr || nearby.transparent < 0 || index == nearby.transparent ||
                nearby.under[4 * i + 3] == 0)
                return false;
            int64_t d = 0;
            for (int c = 0; c < 3; ++c) {
                const int32_t own = index < nearby.colors ? nearby.palette[3 * index + c] : 0;
                d += int64_t(own - nearby.under[4 * i + c]) * (own - nearby.under[4 * i + c]);
            }
            return d <= most;
        };
        emit(clear);
        if (count != 0) {
            uint32_t current = indices[0];
            taken[0] = indices[0];
            for (size_t i = 1; i < count && held; ++i) {
                const uint8_t index = indices[i];
                int32_t found = child(current, index);
                uint8_t took = index;
                if (found < 0 && showsThrough(i, index)) {
                    took = uint8_t(nearby.transparent);
                    found = child(current, took);
                }
                for (uint32_t n = 0; found < 0 && n < nearLists->sizes[index]; ++n) {
                    took = nearLists->lists[index][n];
                    found = child(current, took);
                }
                if (found >= 0) {
                    current = uint32_t(found);
                    taken[i] = took;
                    continue;
                }
                taken[i] = index;
                emit(current);
                if (next < kCodes) {
                    table[current * 256 + index] = generation << 12 | next;
                    ++next;
                } else {
                    emit(clear);
                    ++generation;
                    width = minCodeSize + 1u;
                    next = clear + 2;
                }
                current = index;
            }
            emit(current);
        }
        emit(end);
        held = held && packer.Finish();
    }
    std::free(table);
    std::free(nearLists);
    if (!held) out.Shorten(before);
    return held;
}
