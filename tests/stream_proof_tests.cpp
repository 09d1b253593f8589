// The proof that a stream is the encoder's own must never say yes to a
// stream that encoding its pixels would not give again, and should say yes
// to every stream the encoder writes: checked against the reference decoder
// and encoder on the encoder's streams, on streams changed from them, on
// plain LZW streams, and on every frame of the corpus.
#include "gif_format.h"
#include "read.h"
#include "reference_encoder.h"
#include "stream_proof.h"
#include "test_files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

namespace {

struct Frame {
    Bytes subBlocks;
    int width, height, bits;
    bool interlaced;
    StreamShape Shape() const {
        return {uint16_t(width), uint16_t(height), uint16_t(bits), interlaced};
    }
};

// Whether the reference encoder writes `frame`'s stream again for the
// pixels that the reference decoder reads from it.
bool WrittenAgain(const Frame &frame) {
    return ReferenceWritesAgain(frame.subBlocks, frame.width, frame.height, frame.bits,
                                frame.interlaced);
}

bool Proven(const Frame &frame) {
    return IsEncoderStream(frame.subBlocks.data(), uint32_t(frame.subBlocks.size()), frame.Shape());
}

Frame Encoded(const Bytes &pixels, int width, int height, int bits, bool interlaced,
              bool plainDictionary = false) {
    return {ReferenceEncode(pixels, width, height, bits, interlaced, 0, uint32_t(height),
                            plainDictionary)
                .subBlocks,
            width, height, bits, interlaced};
}

// Random images that fill the dictionary and clear it, many of them mostly
// of index 0, so that "0 0" is made, looked up and taken over.
Bytes RandomPixels(std::mt19937 &rng, size_t count, int bits, int style) {
    Bytes pixels(count);
    const uint32_t range = 1u << bits;
    for (size_t i = 0; i < count; ++i) {
        switch (style) {
        case 0:
            pixels[i] = uint8_t(rng() % range);
            break;
        case 1:
            pixels[i] = uint8_t(rng() % 3 ? 0 : rng() % range);
            break;
        case 2:
            pixels[i] = uint8_t((i / 7 + i % 5) % range);
            break;
        default:
            pixels[i] = uint8_t(rng() % 2 ? 0 : rng() % 200 % range);
            break;
        }
    }
    return pixels;
}

// The sub-blocks' data joined, and cut again into blocks of `size`.
Bytes CutAgain(const Bytes &subBlocks, size_t size) {
    Bytes data;
    for (size_t at = 0; at < subBlocks.size(); at += 1 + subBlocks[at])
        data.insert(data.end(), subBlocks.begin() + at + 1,
                    subBlocks.begin() + at + 1 + subBlocks[at]);
    Bytes cut;
    for (size_t at = 0; at < data.size(); at += size) {
        const size_t piece = std::min(size, data.size() - at);
        cut.push_back(uint8_t(piece));
        cut.insert(cut.end(), data.begin() + at, data.begin() + at + piece);
    }
    return cut;
}

} // namespace

TEST(StreamProof, TheEncodersStreamsAreProvenAndPlainOnesOnlyWhereTheyAgree) {
    std::mt19937 rng(1222);
    int differing = 0;
    for (int round = 0; round < 800; ++round) {
        const int bits = (int[]){1, 4, 8}[round % 3];
        const int width = 1 + int(rng() % (round % 4 == 0 ? 400 : 60));
        const int height = 1 + int(rng() % (round % 4 == 0 ? 150 : 30));
        const bool interlaced = rng() % 2;
        const Bytes pixels = RandomPixels(rng, size_t(width) * height, bits, int(rng() % 4));
        const Frame ours = Encoded(pixels, width, height, bits, interlaced);
        ASSERT_TRUE(Proven(ours)) << "round " << round;
        // A plain LZW encoder writes the same stream until "0 0" is taken
        // over in the classic table; from there on its stream is not ours.
        const Frame plain = Encoded(pixels, width, height, bits, interlaced, true);
        ASSERT_EQ(Proven(plain), plain.subBlocks == ours.subBlocks) << "round " << round;
        differing += plain.subBlocks != ours.subBlocks;
    }
    EXPECT_GT(differing, 3);

    // The stream where "0 0" is taken over (the encoder writes 0, 282 where
    // a plain encoder writes 276, 0), and "0 0" made again and again.
    Bytes takenOver;
    for (int p = 30; p <= 45; ++p) takenOver.push_back(uint8_t(p));
    for (int p : {44, 45, 17, 0, 0, 5, 156, 21, 157, 0, 0, 0}) takenOver.push_back(uint8_t(p));
    const int length = int(takenOver.size());
    EXPECT_TRUE(Proven(Encoded(takenOver, length, 1, 8, false)));
    EXPECT_FALSE(Proven(Encoded(takenOver, length, 1, 8, false, true)));
    const Bytes zeros(60000, 0);
    EXPECT_TRUE(Proven(Encoded(zeros, 300, 200, 8, false)));
}

TEST(StreamProof, ChangedStreamsOnlyWhenTheEncoderWritesThemAgain) {
    std::mt19937 rng(5);
    const Bytes pixels = RandomPixels(rng, 120 * 90, 8, 3);
    const Frame ours = Encoded(pixels, 120, 90, 8, false);
    ASSERT_TRUE(Proven(ours));
    ASSERT_GT(ours.subBlocks.size(), 3 * 255u);
    struct Change {
        const char *what;
        Frame frame;
    };
    std::vector<Change> changes;
    Frame frame = ours;
    frame.subBlocks = CutAgain(ours.subBlocks, 255);
    changes.push_back({"sub-blocks of 255 bytes", frame});
    frame.subBlocks = CutAgain(ours.subBlocks, 100);
    changes.push_back({"sub-blocks of 100 bytes", frame});
    frame = ours;
    frame.subBlocks.back() |= 0x80; // the padding of the last byte, unless the code fills it
    changes.push_back({"a padding bit set", frame});
    frame = ours;
    frame.subBlocks.push_back(0);
    ++frame.subBlocks[ours.subBlocks.size() - 1 - (ours.subBlocks.size() - 1) % 255];
    changes.push_back({"a byte after the end code", frame});
    frame = ours;
    frame.height = 91;
    changes.push_back({"pixels short of the image", frame});
    frame = ours;
    frame.height = 89;
    changes.push_back({"pixels past the image", frame});
    frame = ours;
    frame.bits = 4; // same stream, but 4-bit codes are not its codes
    changes.push_back({"another depth", frame});
    frame = Encoded(Bytes(pixels.begin(), pixels.end() - 1), 119 * 90 + 89, 1, 8, false);
    frame.width = 120;
    frame.height = 90;
    changes.push_back({"one pixel short", frame});
    for (const Change &change : changes) {
        EXPECT_FALSE(Proven(change.frame)) << change.what;
        EXPECT_FALSE(WrittenAgain(change.frame)) << change.what;
    }

    // Bits flipped one at a time: whatever the proof accepts, the encoder
    // writes again for the pixels it decodes to. (A flipped bit of a
    // literal often makes another stream of the encoder's.)
    int accepted = 0, refused = 0;
    for (size_t bit = 0; bit < ours.subBlocks.size() * 8; bit += 23) {
        Frame flipped = ours;
        flipped.subBlocks[bit / 8] ^= uint8_t(1u << (bit % 8));
        const bool proven = Proven(flipped);
        if (proven) {
            ASSERT_TRUE(WrittenAgain(flipped)) << "bit " << bit;
        }
        accepted += proven;
        refused += !proven;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

TEST(StreamProof, EveryCorpusFrameAsTheReferenceEncoderSaysOfIt) {
    QV3_SKIP_WITHOUT_CORPUS();
    const std::filesystem::path corpus(QV3_CORPUS_DIR);
    int frames = 0, proven = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".gif") continue;
        if (!OpenFrameSequence(ModuleReadContext(), entry.path().string().c_str())) continue;
        std::vector<Frame> seen;
        for (int32_t ended = 0; seen.size() < 200;) {
            SequenceFrame frame;
            if (!StepFrameSequence(ModuleReadContext(), frame, ended)) break;
            if (frame.subBlockBytes != 0 && frame.minCodeSize == MinCodeSizeFor(frame.bitCount) &&
                uint64_t{frame.width} * frame.height <= 300'000)
                seen.push_back({Bytes(frame.subBlocks, frame.subBlocks + frame.subBlockBytes),
                                frame.width, frame.height, frame.bitCount, frame.interlaced});
            if (TakeSequenceFrame(ModuleReadContext(), 1, RunFrameMade::PassedOver, ended) !=
                    nullptr ||
                ended != 2)
                break;
        }
        CloseFrameSequence(ModuleReadContext());
        for (const Frame &frame : seen) {
            const bool yes = Proven(frame);
            ASSERT_EQ(yes, WrittenAgain(frame))
                << entry.path() << " frame of " << frame.width << " x " << frame.height;
            proven += yes;
            ++frames;
        }
    }
    EXPECT_GT(frames, 300);
    EXPECT_GT(proven, 10);
    std::printf("%d corpus frames, %d of them proven\n", frames, proven);
}
