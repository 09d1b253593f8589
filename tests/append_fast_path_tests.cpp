// An append copies the streams of carried frames that this module's encoder
// wrote (remembered in this process, or proven from their codes) and
// encodes the others. Built both ways, with copies and with every carried
// frame encoded, an animation must come out byte for byte the same, with
// the same progress reports.
#include "code_reader.h"
#include "dib_builder.h"
#include "read.h"
#include "write.h"
#include "written_streams.h"
#include "qv3gif.h"
#include "test_files.h"
#include "test_guards.h"

#include <algorithm>
#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <thread>

namespace {

struct Reports {
    std::vector<std::pair<uint32_t, int32_t>> seen;
};

int32_t Record(void *context, uint32_t step, uint32_t, int32_t quiet) {
    static_cast<Reports *>(context)->seen.emplace_back(step, quiet);
    return 1;
}

// Random frames of every depth; some mostly of index 0, whose streams hold
// strings of key 0 (pixel 0 after prefix 0).
HGLOBAL CopyOfDib(HGLOBAL dib) {
    const SIZE_T bytes = GlobalSize(dib);
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(GlobalLock(copy), GlobalLock(dib), bytes);
    GlobalUnlock(dib);
    GlobalUnlock(copy);
    return copy;
}

HGLOBAL RandomFrame(std::mt19937 &rng) {
    const int bits = (int[]){1, 4, 8}[rng() % 3];
    const int width = 1 + int(rng() % 90), height = 1 + int(rng() % 40);
    const int colors = 1 + int(rng() % (1u << bits));
    const bool zeros = rng() % 3 == 0;
    Bytes pixels(size_t(width) * height);
    int run = 0;
    uint8_t value = 0;
    for (auto &p : pixels) {
        if (run-- <= 0) {
            value = zeros && rng() % 4 != 0 ? 0 : uint8_t(rng() % colors);
            run = int(rng() % 9);
        }
        p = value;
    }
    std::vector<std::array<uint8_t, 3>> palette;
    for (int i = 0; i < colors; ++i)
        palette.push_back({uint8_t(rng()), uint8_t(i * 3), uint8_t(rng() % 2 ? 255 : 0)});
    return MakeDib(width, height, bits, pixels, palette);
}

struct Step {
    HGLOBAL dib;
    int32_t interlaced, transparent, delay;
};

// Appends every step to `path` (which holds `start`), through the export,
// not quiet; the files after each step and the reports of all of them.
// Plain: every carried frame encoded. Remembered: copies of the streams
// this process wrote. Proven: the memory emptied before every append, so
// that each stream is proven from its codes (ahead of the run, on several
// threads, where there are more than one).
enum class Way { Plain, Remembered, Proven };

std::vector<Bytes> Build(
    const std::string &path, const Bytes &start, const std::vector<Step> &steps, Way way,
    Reports &reports, const std::function<void()> &started = [] {}) {
    if (start.empty())
        std::remove(path.c_str());
    else
        WriteBytes(path, start);
    started();
    Qv3ProgressHooks hooks = {&reports, nullptr, Record, nullptr};
    auto hooked = HooksInstalled(&hooks);
    std::vector<Bytes> files;
    CopyWrittenStreams(way != Way::Plain);
    for (const Step &step : steps) {
        if (way == Way::Proven) ForgetWrittenStreams();
        const int32_t result =
            _QV3GifFileSave(path.c_str(), step.dib, step.interlaced, step.transparent, 0, 0, 0, 1,
                            step.delay, "fast and plain", 0, 0, 0, 0);
        EXPECT_EQ(result, 1);
        files.push_back(ReadBytes(path));
    }
    CopyWrittenStreams(true);
    return files;
}

// The version of the file at `path` (DataFileVersion).
uint64_t VersionOfFile(const std::string &path) {
    const int32_t file = DataFileReadOpen(path.c_str());
    const uint64_t version = file != -1 ? DataFileVersion(file) : 0;
    if (file != -1) DataFileClose(file);
    return version;
}

} // namespace

TEST(AppendFastPath, TheSameFilesAsEncodingEveryFrame) {
    TempFolder folder;
    const std::string fast = folder.File("fast.gif"), plain = folder.File("plain.gif");
    const std::string proven = folder.File("proven.gif");
    std::mt19937 rng(20261222);
    std::vector<Bytes> starts = {{}};
    // Animations from other encoders, whose frames are all encoded anew by
    // the first append and copied by the later ones.
    for (const char *name : {"/wuffs/test/data/animated-red-blue.gif",
                             "/pillow/Tests/images/iss634.gif", "/giflib/pic/fire.gif"}) {
        const std::string corpus = std::string(QV3_CORPUS_DIR) + name;
        if (FileExists(corpus)) starts.push_back(ReadBytes(corpus));
    }
    int copied = 0;
    for (size_t s = 0; s < starts.size(); ++s) {
        std::vector<Step> steps;
        const int32_t interlaced = int32_t(s % 2);
        for (int i = 0; i < 12; ++i) {
            // Mostly the same settings, as a host appending in a loop; now
            // and then others, which a copy must not survive.
            // Now and then the frame before again, as a still stretch of an
            // animation repeats one image.
            const bool other = rng() % 5 == 0;
            const bool again = i > 0 && rng() % 4 == 0;
            steps.push_back({again ? CopyOfDib(steps.back().dib) : RandomFrame(rng),
                             other ? 1 - interlaced : interlaced, int32_t(rng() % 2),
                             int32_t(rng() % 30)});
        }
        Reports fastReports, provenReports, plainReports;
        const uint64_t foundBefore = WrittenStreamsFound();
        const std::vector<Bytes> fastFiles =
            Build(fast, starts[s], steps, Way::Remembered, fastReports);
        EXPECT_GT(WrittenStreamsFound(), foundBefore + 30) << "frames were copied";
        const std::vector<Bytes> provenFiles =
            Build(proven, starts[s], steps, Way::Proven, provenReports);
        const std::vector<Bytes> plainFiles =
            Build(plain, starts[s], steps, Way::Plain, plainReports);
        ASSERT_EQ(fastFiles.size(), plainFiles.size());
        ASSERT_EQ(provenFiles.size(), plainFiles.size());
        for (size_t i = 0; i < fastFiles.size(); ++i) {
            EXPECT_EQ(fastFiles[i], plainFiles[i]) << "start " << s << ", append " << i;
            EXPECT_EQ(provenFiles[i], plainFiles[i]) << "start " << s << ", append " << i;
        }
        EXPECT_EQ(fastReports.seen, plainReports.seen) << "start " << s;
        EXPECT_EQ(provenReports.seen, plainReports.seen) << "start " << s;
        for (const Step &step : steps) GlobalFree(step.dib);
        ++copied;
    }
    EXPECT_EQ(copied, int(starts.size()));
}

TEST(AppendFastPath, ACancelAtAnyReportOfACopiedFrameLeavesTheTarget) {
    TempFolder folder;
    const std::string path = folder.File("anim.gif");
    std::mt19937 rng(7);
    std::vector<Step> steps;
    for (int i = 0; i < 4; ++i) steps.push_back({RandomFrame(rng), 0, 0, 5});
    Reports built;
    Build(path, {}, steps, Way::Remembered, built);
    Build(path, ReadBytes(path), steps, Way::Remembered, built); // the frames' reports now recorded
    const Bytes before = ReadBytes(path);
    HGLOBAL dib = RandomFrame(rng);
    struct Cancelling {
        int at = 0, seen = 0;
    };
    for (int cancelAt = 1;; cancelAt += 7) {
        Cancelling state{cancelAt, 0};
        Qv3ProgressHooks hooks = {&state, nullptr,
                                  [](void *c, uint32_t, uint32_t, int32_t) -> int32_t {
                                      auto &s = *static_cast<Cancelling *>(c);
                                      return ++s.seen != s.at;
                                  },
                                  nullptr};
        auto hooked = HooksInstalled(&hooks);
        const int32_t result =
            _QV3GifFileSave(path.c_str(), dib, 0, 0, 0, 0, 0, 1, 5, nullptr, 0, 0, 0, 0);
        hooked.End();
        if (result == 1) break; // past the last report
        EXPECT_EQ(GetErrorStatus(), StatusCancelled) << cancelAt;
        EXPECT_EQ(state.seen, cancelAt);
        EXPECT_EQ(ReadBytes(path), before) << cancelAt;
        ASSERT_LT(cancelAt, 100000);
    }
    GlobalFree(dib);
    for (const Step &step : steps) GlobalFree(step.dib);
}

// The same file changed in place after an append, its size and every
// frame's place kept, is read again: a stream changed in it is not taken
// for the one written there. Also where the file system keeps the stamps
// of a same-size rewrite within its grain, so that the file's version is
// the one the append saw once it had moved the file into place.
TEST(AppendFastPath, AFileChangedInPlaceAfterAnAppendIsReadAgain) {
    TempFolder folder;
    const std::string fast = folder.File("fast.gif"), plain = folder.File("plain.gif");
    for (const bool coarse : {false, true}) {
        SCOPED_TRACE(coarse ? "stamps kept" : "stamps moved");
        auto grain = VersionStampsCoarsenedTo(coarse ? 1 << 30 : 0);
        std::mt19937 rng(11);
        std::vector<Step> steps;
        for (int i = 0; i < 4; ++i) steps.push_back({RandomFrame(rng), 0, 0, 5});
        Reports reports;
        Build(fast, {}, steps, Way::Remembered, reports);
        Bytes changed = ReadBytes(fast);
        // A byte of frame 2's codes, within its first sub-block.
        ASSERT_TRUE(OpenFrameSequence(ModuleReadContext(), fast.c_str()));
        SequenceFrame frames[8];
        ASSERT_EQ(PeekSequenceFrames(ModuleReadContext(), frames, 8), 4u);
        CloseFrameSequence(ModuleReadContext());
        ASSERT_GT(frames[2].subBlockBytes, 3u);
        changed[frames[2].subBlocksAt + 2] ^= 0x10;
        const uint64_t before = VersionOfFile(fast);
        const std::vector<Step> last = {{RandomFrame(rng), 0, 0, 5}};
        const std::vector<Bytes> fastFiles =
            Build(fast, changed, last, Way::Remembered, reports,
                  [&] { EXPECT_TRUE(!coarse || VersionOfFile(fast) == before); });
        const std::vector<Bytes> plainFiles = Build(plain, changed, last, Way::Plain, reports);
        EXPECT_EQ(fastFiles, plainFiles);
        for (const Step &step : steps) GlobalFree(step.dib);
        GlobalFree(last[0].dib);
    }
}

// The threads that prove carried frames are as many as the host allows:
// with QV3GIF_APPEND_THREADS=1 the append runs on the caller's thread
// alone, and the file is the same.
TEST(AppendFastPath, ThreadsAsTheHostAllows) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor";
    TempFolder folder;
    const std::string path = folder.File("anim.gif");
    std::mt19937 rng(7);
    HGLOBAL frame = RandomFrame(rng);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(_QV3GifFileSave(path.c_str(), frame, 0, 0, 0, 0, 0, i == 0 ? 0 : 1, 5, nullptr, 1,
                                  0, 0, 0),
                  1);
    const Bytes before = ReadBytes(path);
    const auto threadsNow = [] { return FolderEntries("/proc/self/task").size(); };
    struct Count {
        size_t most = 0;
        std::function<size_t()> now;
    } count = {0, threadsNow};
    Qv3ProgressHooks hooks = {&count, nullptr,
                              [](void *context, uint32_t, uint32_t, int32_t) -> int32_t {
                                  auto &c = *static_cast<Count *>(context);
                                  c.most = std::max(c.most, c.now());
                                  return 1;
                              },
                              nullptr};
    std::vector<Bytes> files;
    std::vector<size_t> most;
    for (const char *allowed : {"1", ""}) {
        WriteBytes(path, before);
        ForgetWrittenStreams(); // every carried frame proven from its codes
        if (*allowed != '\0')
            setenv("QV3GIF_APPEND_THREADS", allowed, 1);
        else
            unsetenv("QV3GIF_APPEND_THREADS");
        count.most = 0;
        const size_t alone = threadsNow();
        {
            auto hooked = HooksInstalled(&hooks);
            EXPECT_EQ(
                _QV3GifFileSave(path.c_str(), frame, 0, 0, 0, 0, 0, 1, 5, nullptr, 0, 0, 0, 0), 1);
        }
        most.push_back(count.most - alone);
        files.push_back(ReadBytes(path));
    }
    unsetenv("QV3GIF_APPEND_THREADS");
    EXPECT_EQ(most[0], 0u) << "no thread of the module's";
    EXPECT_GT(most[1], 0u) << "threads where the host allows them";
    EXPECT_EQ(files[0], files[1]);
    GlobalFree(frame);
}

// The streams this process writes are known by their digest at once, with
// no proof: for every frame of every shape, the bytes the file holds are
// the bytes the writer remembered.
TEST(AppendFastPath, WrittenStreamsAreKnownByTheirBytes) {
    TempFolder folder;
    const std::string path = folder.File("one.gif");
    std::mt19937 rng(11);
    for (int i = 0; i < 20; ++i) {
        HGLOBAL frame = RandomFrame(rng);
        const auto *header = static_cast<const BITMAPINFOHEADER *>(GlobalLock(frame));
        const StreamShape shape = {uint16_t(header->biWidth), uint16_t(header->biHeight),
                                   header->biBitCount, i % 2 == 1};
        GlobalUnlock(frame);
        ForgetWrittenStreams();
        // An animation's first frame: its stream is remembered as written.
        GifSaveParams params = {path.c_str(),    frame, i % 2,   0, 0, 0, 0,
                                WriteFirstFrame, 5,     nullptr, 0, 1};
        ASSERT_EQ(WriteGifImage(ModuleWriteContext(), params), 1);
        const Bytes blocks = FirstImageSubBlocks(ReadBytes(path));
        EXPECT_TRUE(FindWrittenStream(blocks.data(), uint32_t(blocks.size()), shape).proven) << i;
        GlobalFree(frame);
    }
}

// A stream's digest is the same however its bytes are handed over (the
// writer gives a sub-block at a time, a lookup the whole stream), and a
// change anywhere, in either lane's words or in the bytes left over, or
// of the length alone, changes it.
TEST(AppendFastPath, DigestsOfBytesNotOfTheirPieces) {
    std::mt19937 rng(5);
    const auto digestOf = [](const Bytes &bytes, const std::vector<size_t> &pieces) {
        StreamDigest digest;
        size_t at = 0;
        for (const size_t piece : pieces) {
            digest.Add(bytes.data() + at, piece);
            at += piece;
        }
        digest.Add(bytes.data() + at, bytes.size() - at);
        std::array<uint64_t, 3> out{};
        digest.Finish(out.data(), out[2]);
        return out;
    };
    for (const size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 1000u}) {
        Bytes bytes(size);
        for (auto &byte : bytes) byte = uint8_t(rng());
        const auto whole = digestOf(bytes, {});
        EXPECT_EQ(whole[2], size);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<size_t> pieces;
            for (size_t left = size; left > 0;) {
                const size_t piece = std::min<size_t>(left, rng() % 20);
                pieces.push_back(piece);
                left -= piece;
            }
            EXPECT_EQ(digestOf(bytes, pieces), whole) << size;
        }
        for (size_t at = 0; at < size; at += 1 + size / 13) {
            Bytes changed = bytes;
            changed[at] ^= 0x10;
            EXPECT_NE(digestOf(changed, {}), whole) << size << " " << at;
        }
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_NE(digestOf(longer, {})[0], whole[0]) << size;
    }
}
