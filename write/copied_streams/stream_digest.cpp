// The stream digest (see stream_digest.h), built from SipHash-1-3 (one round
// a word, three to finish, as hash tables that must withstand chosen keys
// use it) with its 128-bit output:
// two lanes, keyed at random once a process, take the even and the odd
// words, and the second lane's output is hashed into the first at the end.
// The key never leaves the process, and nothing outside sees a digest.
#include "stream_digest.h"

#include <bit>
#include <cstring>
#include <random>

static_assert(std::endian::native == std::endian::little, "words are loaded little-endian");

namespace {

struct Key {
    uint64_t k0, k1;
};

const Key &ProcessKey() {
    static const Key key = [] {
        std::random_device source;
        auto draw = [&source] { return uint64_t{source()} << 32 | source(); };
        return Key{draw(), draw()};
    }();
    return key;
}

constexpr uint64_t Rotate(uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

void Round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
}

using Lane = StreamDigest::Lane;

// A lane keyed with k0 and k1, ready for the 128-bit output.
Lane StartLane(uint64_t k0, uint64_t k1) {
    return {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull ^ 0xee,
            k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
}

void MixWord(Lane &l, uint64_t word) {
    l.v3 ^= word;
    Round(l.v0, l.v1, l.v2, l.v3);
    l.v0 ^= word;
}

// The 128-bit output of a lane whose last word is mixed.
void FinishLane(Lane l, uint64_t out[2]) {
    l.v2 ^= 0xee;
    for (int i = 0; i < 3; ++i) Round(l.v0, l.v1, l.v2, l.v3);
    out[0] = l.v0 ^ l.v1 ^ l.v2 ^ l.v3;
    l.v1 ^= 0xdd;
    for (int i = 0; i < 3; ++i) Round(l.v0, l.v1, l.v2, l.v3);
    out[1] = l.v0 ^ l.v1 ^ l.v2 ^ l.v3;
}

} // namespace

StreamDigest::StreamDigest() {
    const Key &key = ProcessKey();
    lanes_[0] = StartLane(key.k0, key.k1);
    // The second lane has a key of its own, drawn from the same one.
    lanes_[1] = StartLane(Rotate(key.k0, 32) ^ 0x9e3779b97f4a7c15ull,
                          Rotate(key.k1, 32) ^ 0xc2b2ae3d27d4eb4full);
}

void StreamDigest::Add(const uint8_t *bytes, size_t count) {
    // Bytes are gathered into little-endian words of 8; word n goes to lane
    // n % 2.
    size_t pending = length_ % 8;
    size_t lane = (length_ / 8) % 2;
    length_ += count;
    while (count > 0 && pending != 0) {
        tail_ |= uint64_t{*bytes++} << (8 * pending);
        --count;
        if (++pending == 8) {
            MixWord(lanes_[lane], tail_);
            lane ^= 1;
            tail_ = 0;
            pending = 0;
        }
    }
    if (lane == 1 && count >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        MixWord(lanes_[1], word);
        lane = 0;
        bytes += 8;
        count -= 8;
    }
    // Pairs of words, one to each lane: the two rounds run side by side.
    Lane even = lanes_[0], odd = lanes_[1];
    for (; count >= 16; bytes += 16, count -= 16) {
        uint64_t first, second;
        std::memcpy(&first, bytes, 8);
        std::memcpy(&second, bytes + 8, 8);
        MixWord(even, first);
        MixWord(odd, second);
    }
    lanes_[0] = even;
    lanes_[1] = odd;
    if (count >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        MixWord(lanes_[0], word);
        bytes += 8;
        count -= 8;
    }
    for (size_t i = 0; i < count; ++i) tail_ |= uint64_t{bytes[i]} << (8 * i);
}

void StreamDigest::Finish(uint64_t out[2], uint64_t &length) const {
    // The odd lane's own output goes into the even lane as two words, then
    // the bytes left over with the length in the top byte.
    uint64_t odd[2];
    FinishLane(lanes_[1], odd);
    Lane even = lanes_[0];
    MixWord(even, odd[0]);
    MixWord(even, odd[1]);
    MixWord(even, tail_ | (length_ << 56));
    FinishLane(even, out);
    length = length_;
}
