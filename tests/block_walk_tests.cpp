// Every walk over a file's blocks (the survey, the file description, the
// frame run, its peek and the loader) on the same cases: they agree on
// where the blocks are, how many whole frames there are and whether the
// trailer is reached.
#include "qv3gif.h"
#include "read.h"
#include "test_files.h"

#include <gtest/gtest.h>

namespace {

// What each walk made of one file.
struct Walks {
    int32_t survey;        // the info export's result: > 0 once the trailer is reached
    uint16_t surveyFrames; // frameTotal, when it is
    int32_t described;     // the description's end
    uint64_t describedFrames;
    bool runEnded;      // the frame run reached the trailer
    uint32_t runFrames; // frames the run showed (each passed over)
    uint32_t peeked;    // frames the peek saw from the run's start
    uint32_t loaded;    // frames 0, 1, ... that load, up to the first that does not
};

Walks WalkAll(const Bytes &file) {
    TempFolder folder;
    const std::string path = folder.File("w.gif");
    WriteBytes(path, file);
    const int32_t blocks = CountGlobalBlocks();
    Walks walks = {};
    ImageInfo info = {};
    walks.survey = _QV3GifFileInfo(path.c_str(), 0, &info);
    walks.surveyFrames = info.frameTotal;
    const GifFileDescriber describer = {};
    walks.described =
        DescribeGifFile(ModuleReadContext(), path.c_str(), describer, walks.describedFrames);
    if (OpenFrameSequence(ModuleReadContext(), path.c_str())) {
        SequenceFrame frames[16];
        walks.peeked = PeekSequenceFrames(ModuleReadContext(), frames, 16);
        for (;;) {
            int32_t ended = 0;
            SequenceFrame frame;
            HGLOBAL dib = nullptr;
            if (StepFrameSequence(ModuleReadContext(), frame, ended))
                dib = TakeSequenceFrame(ModuleReadContext(), 1, RunFrameMade::PassedOver, ended);
            EXPECT_EQ(dib, nullptr);
            if (ended != 2) {
                walks.runEnded = ended == 1;
                break;
            }
            ++walks.runFrames;
        }
        CloseFrameSequence(ModuleReadContext());
    }
    for (;; ++walks.loaded) {
        HGLOBAL dib = LoadGifFrame(ModuleReadContext(), path.c_str(), int32_t(walks.loaded), 1);
        if (dib == nullptr) break;
        GlobalFree(dib);
    }
    EXPECT_EQ(CountGlobalBlocks(), blocks) << "no walk holds anything afterwards";
    return walks;
}

GifBuilder &Frame(GifBuilder &gif) {
    return gif.Descriptor(2, 1, 0).ImageData(2, EncodeLzw({1, 2}, 2));
}

GifBuilder TwoFrames(const Bytes &between) {
    GifBuilder gif;
    gif.Header().Screen(2, 1, 0x81);
    Frame(gif).Raw(between);
    Frame(gif);
    return gif;
}

} // namespace

TEST(BlockWalk, EveryWalkAgreesOnEachCase) {
    struct Case {
        const char *name;
        Bytes file;
        bool complete;
        uint32_t frames;
    } cases[] = {
        {"two frames", TwoFrames({}).Trailer().bytes, true, 2},
        {"a stray byte between blocks", TwoFrames({0x42}).Trailer().bytes, true, 2},
        // The bytes after an unknown label are read as introducers.
        {"an unknown extension label", TwoFrames({0x21, 0x99, 0x07}).Trailer().bytes, true, 2},
        // A first block of size 0 is not a terminator: the next byte is the
        // first sub-block's length, and the trailer bytes inside it are data.
        {"a graphic control whose first block is empty",
         TwoFrames({0x21, 0xF9, 0x00, 0x03, 0x3B, 0x3B, 0x3B, 0x00}).Trailer().bytes, true, 2},
        {"a comment", TwoFrames({0x21, 0xFE, 0x02, 'h', 'i', 0x00}).Trailer().bytes, true, 2},
        {"no trailer", TwoFrames({}).bytes, false, 2},
        {"a comment without its terminator", TwoFrames({}).Raw({0x21, 0xFE, 0x02, 'h', 'i'}).bytes,
         false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Walks walks = WalkAll(c.file);
        EXPECT_EQ(walks.survey > 0, c.complete);
        if (c.complete) {
            EXPECT_EQ(walks.surveyFrames, c.frames);
        }
        EXPECT_EQ(walks.described, c.complete ? GifWalkComplete : GifWalkNoTrailer);
        EXPECT_EQ(walks.describedFrames, c.frames);
        EXPECT_EQ(walks.runEnded, c.complete);
        EXPECT_EQ(walks.runFrames, c.frames);
        EXPECT_EQ(walks.peeked, c.frames);
        EXPECT_EQ(walks.loaded, c.frames);
    }
}

// The file cut after every byte: no walk reaches a trailer; the run and
// its peek see the frames whose descriptor is whole, one more than the
// description's whole frames at most (the frame whose data is cut), and
// every whole frame loads.
TEST(BlockWalk, EveryWalkAgreesOnAFileCutAnywhere) {
    const Bytes file = TwoFrames({0x21, 0xF9, 0x04, 0x01, 0x02, 0x00, 0x00, 0x00}).Trailer().bytes;
    for (size_t length = 0; length < file.size(); ++length) {
        SCOPED_TRACE("cut after " + std::to_string(length) + " bytes");
        const Walks walks = WalkAll(Bytes(file.begin(), file.begin() + length));
        EXPECT_LE(walks.survey, 0);
        EXPECT_NE(walks.described, GifWalkComplete);
        EXPECT_FALSE(walks.runEnded);
        EXPECT_EQ(walks.peeked, walks.runFrames);
        EXPECT_GE(walks.runFrames, walks.describedFrames);
        EXPECT_LE(walks.runFrames, walks.describedFrames + 1);
        EXPECT_GE(walks.loaded, walks.describedFrames);
    }
}
