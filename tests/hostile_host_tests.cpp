// The module under a hostile host and hostile neighbours: files changed
// during a call, threads that block signals or fault on purpose, handlers
// changed during a call, forks and overlapping calls. Each case runs the
// call from inside the progress hook, where the module is in the middle of
// its work.
#include "dib_builder.h"
#include "gif_builder.h"
#include "written_streams.h"
#include "qv3gif_host.h"
#include "test_files.h"
#include "test_guards.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Progress reports go to `onReport` (the report's number, from 1), which
// says whether to go on.
struct ReportHook {
    std::function<bool(int)> onReport;
    int reports = 0;
    Qv3ProgressHooks hooks = {this, nullptr,
                              [](void *context, uint32_t, uint32_t, int32_t) -> int32_t {
                                  auto &hook = *static_cast<ReportHook *>(context);
                                  return hook.onReport(++hook.reports) ? 1 : 0;
                              },
                              nullptr};
};

HGLOBAL NoiseDib(int width, int height, unsigned seed) {
    Bytes pixels(size_t(width) * height);
    for (uint8_t &pixel : pixels)
        pixel = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    std::vector<std::array<uint8_t, 3>> colors;
    for (int i = 0; i < 256; ++i) colors.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    return MakeDib(width, height, 8, pixels, colors);
}

int32_t Save(const std::string &path, HGLOBAL dib, int32_t mode) {
    return _QV3GifFileSave(path.c_str(), dib, 0, 0, 0, 0, 0, mode, 10, nullptr, 1, 0, 0, 0);
}

// A single image of noise: large enough (about 65 KB) that a load views the
// file instead of reading it.
std::string NoiseGif(const TempFolder &folder, const std::string &name, int size = 256) {
    const std::string path = folder.File(name);
    HGLOBAL dib = NoiseDib(size, size, 7);
    EXPECT_EQ(Save(path, dib, 0), 1);
    GlobalFree(dib);
    return path;
}

HGLOBAL Load(const std::string &path) {
    return _QV3GifFileLoad(path.c_str(), 0, 1, 0, 0, 0);
}

// The same bytes with the middle quarter's bytes changed, same size.
Bytes Rewritten(Bytes bytes) {
    for (size_t i = bytes.size() / 2; i < bytes.size() * 3 / 4; ++i) bytes[i] ^= 0x5A;
    return bytes;
}

void WriteInPlace(const std::string &path, const Bytes &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
}

Bytes DibBytes(HGLOBAL dib) {
    const auto *start = static_cast<const uint8_t *>(GlobalLock(dib));
    Bytes bytes(start, start + GlobalSize(dib));
    GlobalUnlock(dib);
    return bytes;
}

// Runs `body` in a child process, which exits with what it returns: a
// signal that kills the child fails the test instead of the test program.
int InChild(const std::function<int()> &body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20); // a hang ends as a kill
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool MapsMention(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos) return true;
    return false;
}

// The temporary folder of the calls is `path` while this lives.
struct TemporaryFolderAt {
    std::string saved;
    explicit TemporaryFolderAt(const std::string &path) {
        const char *now = std::getenv("TMPDIR");
        saved = now ? now : "";
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~TemporaryFolderAt() {
        if (saved.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved.c_str(), 1);
    }
};

// The temporary folder of the calls, private to the test.
struct PrivateTemp {
    TempFolder folder;
    TemporaryFolderAt at{folder.path};
};

} // namespace

// A load whose file another process rewrites or cuts while it decodes: a
// view of the file gives no pixels (the file changed under the call), a
// file that was read whole before the change gives the version it read;
// never a mixture, never a crash.
TEST(HostileHost, FilesChangedDuringALoad) {
    TempFolder folder;
    const auto viewed = FilesViewedFrom(16 * 1024);
    struct Case {
        const char *name;
        int size;          // of the image: 256 is viewed, 40 is read
        bool cut;          // cut to a tenth, else rewritten in place
        bool givesVersion; // the version read comes back
    } cases[] = {
        {"viewed, rewritten", 256, false, false},
        {"viewed, cut short", 256, true, false},
        {"read, rewritten", 40, false, true},
        {"read, cut short", 40, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = NoiseGif(folder, "changed.gif", c.size);
        const Bytes before = ReadBytes(path);
        HGLOBAL expected = Load(path);
        ASSERT_NE(expected, nullptr);
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == 2) {
                if (c.cut)
                    EXPECT_EQ(::truncate(path.c_str(), off_t(before.size() / 10)), 0);
                else
                    WriteInPlace(path, Rewritten(before));
            }
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        HGLOBAL dib = Load(path);
        if (c.givesVersion) {
            ASSERT_NE(dib, nullptr);
            EXPECT_EQ(DibBytes(dib), DibBytes(expected));
            EXPECT_EQ(GetErrorStatus(), StatusOk);
        } else {
            EXPECT_EQ(dib, nullptr);
            EXPECT_EQ(GetErrorStatus(), StatusFailed);
        }
        if (dib != nullptr) GlobalFree(dib);
        GlobalFree(expected);
        EXPECT_EQ(CountGlobalBlocks(), 0);
    }
}

// An append whose target another process cuts or rewrites while its frames
// are carried over, with the memory of written streams cold and warm: the
// append fails, the target keeps the other writer's change, and nothing is
// left in the temporary folder.
TEST(HostileHost, TargetChangedDuringAnAppend) {
    TempFolder folder;
    PrivateTemp temp;
    const std::string path = folder.File("anim.gif");
    HGLOBAL frame = NoiseDib(120, 100, 3);
    for (int way = 0; way < 12; ++way) {
        const bool cut = way % 2 == 0, cold = way / 2 % 2 == 0;
        const int frameCut = way / 4; // the first, the second or the last carried
        SCOPED_TRACE(std::string(cut ? "cut" : "rewritten") + (cold ? ", cold" : ", warm") +
                     ", during frame " + std::to_string(frameCut));
        std::remove(path.c_str());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Save(path, frame, i == 0 ? 0 : 1), 1);
        const Bytes before = ReadBytes(path);
        if (cold) ForgetWrittenStreams();
        Bytes changed;
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == frameCut * 100 + 50) {
                if (cut) {
                    EXPECT_EQ(::truncate(path.c_str(), off_t(before.size() / 2)), 0);
                } else {
                    WriteInPlace(path, Rewritten(before));
                }
                changed = ReadBytes(path);
            }
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        EXPECT_EQ(Save(path, frame, 1), 0);
        EXPECT_EQ(GetErrorStatus(), StatusFailed);
        EXPECT_FALSE(changed.empty()) << "the hook ran";
        EXPECT_EQ(ReadBytes(path), changed);
        EXPECT_TRUE(FolderEntries(temp.folder.path).empty());
        EXPECT_EQ(FolderEntries(folder.path).size(), 1u);
        EXPECT_EQ(CountGlobalBlocks(), 1);
    }
    GlobalFree(frame);
}

// What a host learns of a file through the exports, frame by frame: the
// info export's answer for each index from `first` on and each load's DIB,
// with statuses.
std::vector<Bytes> WhatTheExportsSay(const std::string &path, int indices, int first = 0) {
    std::vector<Bytes> said;
    for (int frame = first; frame < first + indices; ++frame) {
        ImageInfo info = {};
        const int32_t result = _QV3GifFileInfo(path.c_str(), frame, &info);
        const auto *raw = reinterpret_cast<const uint8_t *>(&info);
        Bytes answer(raw, raw + sizeof info);
        answer.push_back(static_cast<uint8_t>(result));
        answer.push_back(static_cast<uint8_t>(GetErrorStatus()));
        said.push_back(answer);
        HGLOBAL dib = _QV3GifFileLoad(path.c_str(), frame, 1, 0, 0, 0);
        Bytes loaded = dib != nullptr ? DibBytes(dib) : Bytes{};
        loaded.push_back(static_cast<uint8_t>(GetErrorStatus()));
        said.push_back(loaded);
        if (dib != nullptr) GlobalFree(dib);
    }
    return said;
}

// Frame after frame of one file in the temporary folder, the file changed
// between two calls in each way a writer changes a file: every answer
// after the change is the one a host gets for the new file seen for the
// first time, for a file that is viewed and files that are copied (the
// copy kept from call to call where its version was settled).
void ExpectChangesSeenBetweenLoads() {
    TempFolder folder;
    const struct Way {
        int scale;
        bool viewed;
        const char *name;
    } ways[] = {{8, true, ", viewed"}, {8, false, ", copied"}, {1, false, ", copied, small"}};
    for (const Way &way : ways) {
        const int scale = way.scale;
        const auto viewed = FilesViewedFrom(way.viewed ? 16 * 1024 : -1);
        // Two frames of noise, and the same two in the other order: files of
        // one size whose frames lie elsewhere.
        const int w = 20 * scale, h = 15 * scale;
        Bytes big(size_t(w) * h), small(size_t(w / 2) * (h / 2));
        unsigned seed = 5;
        for (Bytes *pixels : {&big, &small})
            for (uint8_t &pixel : *pixels) pixel = uint8_t((seed = seed * 69069u + 1u) >> 24);
        const auto animation = [&](bool swapped, bool third) {
            GifBuilder gif;
            gif.Header().Screen(uint16_t(w), uint16_t(h), 0xF7);
            const auto first = [&] { gif.Image(uint16_t(w), uint16_t(h), 0, big, 8); };
            const auto second = [&] {
                gif.Image(uint16_t(w / 2), uint16_t(h / 2), 0x40, small, 8);
            };
            if (swapped) {
                second();
                first();
            } else {
                first();
                second();
            }
            if (third) second();
            return gif.Trailer().bytes;
        };
        const Bytes original = animation(false, false);
        Bytes noTrailer = original;
        noTrailer.back() = 0x21;
        Bytes otherColors = original; // the global table's 256 entries
        for (size_t i = 13; i < 13 + 768; ++i) otherColors[i] = uint8_t(~otherColors[i]);
        struct Change {
            const char *name;
            Bytes after;
            std::function<void(const std::string &, const Bytes &)> make;
        } changes[] = {
            {"frames moved, same size", animation(true, false), WriteInPlace},
            {"trailer gone, same size", noTrailer, WriteInPlace},
            {"other global colors, same size", otherColors, WriteInPlace},
            {"grown by a frame", animation(false, true), WriteBytes},
            {"cut short", Bytes(original.begin(), original.begin() + original.size() * 2 / 3),
             WriteBytes},
            {"renamed over", animation(true, true),
             [](const std::string &path, const Bytes &bytes) {
                 WriteBytes(path + ".new", bytes);
                 ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
             }},
            {"touched", original,
             [](const std::string &path, const Bytes &) {
                 ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
             }},
            // As a writer that keeps the modification time does: on a file
            // system of whole-second stamps the change time stays too.
            {"frames moved, times set back", animation(true, false),
             [](const std::string &path, const Bytes &bytes) {
                 struct stat before;
                 ASSERT_EQ(::stat(path.c_str(), &before), 0);
                 WriteInPlace(path, bytes);
                 const timespec times[2] = {before.st_atim, before.st_mtim};
                 ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
             }},
        };
        for (const Change &change : changes) {
            SCOPED_TRACE(std::string(change.name) + way.name);
            // What the new file says seen first, under another name.
            const std::string fresh = folder.File("fresh.gif"), path = folder.File("anim.gif");
            WriteBytes(fresh, change.after);
            const std::vector<Bytes> expected = WhatTheExportsSay(fresh, 4);
            WriteBytes(path, original);
            WhatTheExportsSay(path, 4);
            change.make(path, change.after);
            ASSERT_EQ(ReadBytes(path), change.after);
            EXPECT_EQ(WhatTheExportsSay(path, 4), expected);
            EXPECT_EQ(CountGlobalBlocks(), 0);
        }
    }
}

// Whether files in the temporary folder get stamps finer than a second.
bool TemporaryStampsAreFine() {
    TempFolder folder;
    const std::string path = folder.File("stamped");
    struct stat info = {};
    for (int i = 0; i < 3; ++i) {
        WriteBytes(path, Bytes(1, uint8_t(i)));
        if (::stat(path.c_str(), &info) == 0 && info.st_mtim.tv_nsec != 0) return true;
    }
    return false;
}

TEST(HostileHost, FileChangedBetweenLoads) {
    ExpectChangesSeenBetweenLoads();
    // Where a write always moves the stamps, a walk may be trusted at once:
    // then the answers given from the remembered walk are checked too.
    if (TemporaryStampsAreFine()) {
        SCOPED_TRACE("walks trusted at once");
        const auto settled = VersionsSettlingAfter(0);
        ExpectChangesSeenBetweenLoads();
    }
}

// A file system whose stamps are whole seconds (ext2 with 128-byte
// inodes), loop-mounted for the test where the machine allows it.
struct CoarseStampFolder {
    TempFolder image; // holds the image and the mount point
    std::string path, whyNot;
    CoarseStampFolder() {
        if (::geteuid() != 0) {
            whyNot = "mounting an ext2 image needs root";
            return;
        }
        const std::string file = image.File("ext2.img"), point = image.File("mnt");
        WriteBytes(file, {});
        if (::truncate(file.c_str(), 16 << 20) != 0 || ::mkdir(point.c_str(), 0700) != 0) {
            whyNot = "no room for an ext2 image";
            return;
        }
        const std::string make = "mkfs.ext2 -q -F -I 128 '" + file + "' >/dev/null 2>&1 && " +
                                 "mount -o loop '" + file + "' '" + point + "' 2>/dev/null";
        if (std::system(make.c_str()) != 0) {
            whyNot = "cannot make and loop-mount an ext2 image (mkfs.ext2, mount -o loop)";
            return;
        }
        path = point;
    }
    ~CoarseStampFolder() {
        if (!path.empty()) {
            EXPECT_EQ(std::system(("umount '" + path + "'").c_str()), 0);
        }
    }
};

// The changes above on a file system whose stamps a same-size rewrite
// within the second keeps: a walk of a file written within the last
// seconds is not trusted at the next load.
TEST(HostileHost, FileChangedBetweenLoadsUnderCoarseStamps) {
    CoarseStampFolder coarse;
    if (coarse.path.empty()) {
        GTEST_SKIP() << coarse.whyNot;
    }
    const TemporaryFolderAt temp(coarse.path);
    ExpectChangesSeenBetweenLoads();
    // The view kept of a file now deleted goes at the next call, which
    // leaves the file system free to be unmounted.
    ImageInfo info = {};
    EXPECT_EQ(_QV3GifFileInfo((coarse.path + "/gone.gif").c_str(), 0, &info), 0);
}

// The colors of a copy kept from call to call are converted once for that
// copy: a rewrite that changes only the global table gives the new colors.
TEST(HostileHost, GlobalColorsOfEachVersion) {
    if (!TemporaryStampsAreFine()) GTEST_SKIP() << "a rewrite may keep whole-second stamps here";
    const auto settled = VersionsSettlingAfter(0);
    TempFolder folder;
    const std::string path = NoiseGif(folder, "colors.gif", 40);
    Bytes bytes = ReadBytes(path);
    ASSERT_TRUE(bytes[10] & 0x80) << "a global table";
    const size_t entries = size_t{2} << (bytes[10] & 7);
    for (int version = 0; version < 3; ++version) {
        SCOPED_TRACE(version);
        for (int load = 0; load < 2; ++load) {
            HGLOBAL dib = Load(path);
            ASSERT_NE(dib, nullptr);
            const Bytes given = DibBytes(dib);
            GlobalFree(dib);
            for (size_t i = 0; i < entries; ++i) {
                const uint8_t *quad = given.data() + 40 + 4 * i, *rgb = bytes.data() + 13 + 3 * i;
                ASSERT_EQ(Bytes(quad, quad + 3), (Bytes{rgb[2], rgb[1], rgb[0]})) << i;
            }
        }
        for (size_t i = 0; i < 3 * entries; ++i)
            bytes[13 + i] = uint8_t(bytes[13 + i] * 7 + version);
        WriteInPlace(path, bytes);
    }
}

// What the frame run gives of a file, the host's `wanted` hook asking for
// every frame: each DIB with how its call ended.
std::vector<Bytes> WhatTheRunGives(const std::string &path) {
    std::vector<Bytes> given;
    if (!Qv3GifOpenFrames(path.c_str())) return given;
    for (HGLOBAL dib = nullptr;; GlobalFree(dib)) {
        int32_t ended = -1;
        dib = Qv3GifNextFrame(
            1, [](void *, const Qv3GifFrameShape *) -> int32_t { return Qv3GifFrameDecode; },
            nullptr, &ended);
        Bytes frame = dib != nullptr ? DibBytes(dib) : Bytes{};
        frame.push_back(static_cast<uint8_t>(ended));
        given.push_back(frame);
        if (dib == nullptr) break;
    }
    Qv3GifCloseFrames();
    return given;
}

// A writer through a shared mapping: its first write to each page moves the
// file's stamps, and no write after it does while the pages stay dirty.
struct SharedMapping {
    int fd = -1;
    uint8_t *bytes = nullptr;
    size_t size = 0;
    explicit SharedMapping(const std::string &path) {
        fd = ::open(path.c_str(), O_RDWR);
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0) return;
        size = static_cast<size_t>(info.st_size);
        void *mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) return;
        bytes = static_cast<uint8_t *>(mapped);
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        for (size_t at = 0; at < size; at += page) {
            volatile uint8_t *byte = bytes + at;
            *byte = *byte;
        }
    }
    ~SharedMapping() {
        if (bytes != nullptr) ::munmap(bytes, size);
        if (fd >= 0) ::close(fd);
    }
};

// A comment extension of `total` bytes in all (at least 4), its text x's.
Bytes CommentOf(size_t total) {
    std::vector<Bytes> blocks;
    for (size_t left = total - 3; left > 0;) { // introducer, label, terminator
        size_t take = std::min<size_t>(255, left - 1);
        if (left - 1 - take == 1) --take; // no block of length alone
        blocks.emplace_back(take, uint8_t('x'));
        left -= take + 1;
    }
    return GifBuilder().Extension(0xFE, blocks).bytes;
}

// Two files of one size, as a same-size rewrite turns the first into the
// second.
struct SameSizeRewrite {
    const char *name;
    Bytes before, after;
};
std::vector<SameSizeRewrite> SameSizeRewrites(int scale) {
    const int w = 20 * scale, h = 15 * scale;
    Bytes big(size_t(w) * h), small(size_t(w / 2) * (h / 2));
    unsigned seed = 11;
    for (Bytes *pixels : {&big, &small})
        for (uint8_t &pixel : *pixels) pixel = uint8_t((seed = seed * 69069u + 1u) >> 24);
    const Bytes second = GifBuilder().Image(uint16_t(w / 2), uint16_t(h / 2), 0x40, small, 8).bytes;
    // The first frame's data cut into sub-blocks of `blockSize`, then
    // `middle`, then the second frame where `withSecond`.
    const auto file = [&](int blockSize, const Bytes &middle, bool withSecond) {
        GifBuilder gif;
        gif.Header().Screen(uint16_t(w), uint16_t(h), 0xF7);
        gif.Descriptor(uint16_t(w), uint16_t(h), 0).ImageData(8, EncodeLzw(big, 8), blockSize);
        gif.Raw(middle);
        if (withSecond) gif.Raw(second);
        return gif.Trailer().bytes;
    };
    const Bytes cutShort = file(100, CommentOf(64), true), cutLong = file(150, CommentOf(64), true);
    return {
        {"the second frame now a comment", file(255, {}, true),
         file(255, CommentOf(second.size()), false)},
        {"a comment now a second frame", file(255, CommentOf(second.size()), false),
         file(255, {}, true)},
        {"the first frame's sub-blocks cut elsewhere", cutShort,
         file(150, CommentOf(64 + cutShort.size() - cutLong.size()), true)},
    };
}

// A writer through a shared mapping changes a file without moving its
// stamps. A file written moments before it was walked (here every file:
// the clock stands within seconds of every write, whatever the test's
// speed) is walked again at each load, so that every answer after the
// rewrite is the new file's.
TEST(HostileHost, RewriteThroughASharedMappingOfANewFile) {
    TempFolder folder;
    const auto viewed = FilesViewedFrom(16 * 1024);
    const auto justWritten = VersionsSettlingAfter(3600);
    for (const int scale : {8, 1}) {
        for (const SameSizeRewrite &rewrite : SameSizeRewrites(scale)) {
            SCOPED_TRACE(std::string(rewrite.name) + (scale > 1 ? ", viewed" : ", read"));
            ASSERT_EQ(rewrite.before.size(), rewrite.after.size());
            const std::string fresh = folder.File("fresh.gif"), path = folder.File("anim.gif");
            WriteBytes(fresh, rewrite.after);
            const std::vector<Bytes> expected = WhatTheExportsSay(fresh, 3);
            const std::vector<Bytes> expectedRun = WhatTheRunGives(fresh);
            WriteBytes(path, rewrite.before);
            SharedMapping mapping(path);
            ASSERT_NE(mapping.bytes, nullptr);
            WhatTheExportsSay(path, 3);
            std::memcpy(mapping.bytes, rewrite.after.data(), mapping.size);
            EXPECT_EQ(WhatTheRunGives(path), expectedRun);
            EXPECT_EQ(WhatTheExportsSay(path, 3), expected);
            EXPECT_EQ(CountGlobalBlocks(), 0);
        }
    }
}

// A stale walk, as such a writer leaves one of a file whose stamps had
// settled (here at once), is checked where it is used: a frame that it
// places where a comment now is is not described from the comment's bytes,
// and sub-blocks that now end elsewhere are not taken by their remembered
// length. A viewed file is walked again, and every answer is the new
// file's. A file copied into memory was copied whole, walk and bytes
// alike: every answer is the version copied until the file's stamps move,
// then the new file's.
TEST(HostileHost, StaleWalkCheckedWhereUsed) {
    TempFolder folder;
    const auto settled = VersionsSettlingAfter(0);
    const auto viewed = FilesViewedFrom(16 * 1024);
    for (const int scale : {8, 1}) {
        const std::vector<SameSizeRewrite> rewrites = SameSizeRewrites(scale);
        struct Case {
            const SameSizeRewrite &rewrite;
            std::function<std::vector<Bytes>(const std::string &)> firstAsked;
        } cases[] = {
            {rewrites[0], [](const std::string &path) { return WhatTheExportsSay(path, 1, 1); }},
            {rewrites[2], WhatTheRunGives},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.rewrite.name) + (scale > 1 ? ", viewed" : ", read"));
            const std::string fresh = folder.File("fresh.gif"), path = folder.File("anim.gif");
            WriteBytes(fresh, c.rewrite.before);
            const std::vector<Bytes> copiedFirst = c.firstAsked(fresh);
            const std::vector<Bytes> copied = WhatTheExportsSay(fresh, 3);
            WriteBytes(fresh, c.rewrite.after);
            const std::vector<Bytes> expectedFirst = c.firstAsked(fresh);
            const std::vector<Bytes> expected = WhatTheExportsSay(fresh, 3);
            WriteBytes(path, c.rewrite.before);
            SharedMapping mapping(path);
            ASSERT_NE(mapping.bytes, nullptr);
            WhatTheExportsSay(path, 3);
            std::memcpy(mapping.bytes, c.rewrite.after.data(), mapping.size);
            if (scale == 1) {
                EXPECT_EQ(c.firstAsked(path), copiedFirst);
                EXPECT_EQ(WhatTheExportsSay(path, 3), copied);
                const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
            }
            EXPECT_EQ(c.firstAsked(path), expectedFirst);
            EXPECT_EQ(WhatTheExportsSay(path, 3), expected);
            EXPECT_EQ(CountGlobalBlocks(), 0);
        }
    }
}

// A frame run reads the file into memory of its own, also where the load
// before it viewed the file: a file cut shorter under the run still gives
// the frames of the version the run read, and nothing faults.
TEST(HostileHost, RunOfAViewedFileCutUnderIt) {
    TempFolder folder;
    const auto viewed = FilesViewedFrom(16 * 1024);
    const std::string path = NoiseGif(folder, "viewed.gif");
    const std::vector<Bytes> expected = WhatTheRunGives(path);
    ASSERT_EQ(expected.size(), 2u);
    HGLOBAL dib = Load(path); // its view kept for the next call
    ASSERT_NE(dib, nullptr);
    GlobalFree(dib);
    ASSERT_TRUE(MapsMention(path));
    ASSERT_EQ(Qv3GifOpenFrames(path.c_str()), 1);
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    std::vector<Bytes> given;
    for (;; GlobalFree(dib)) {
        int32_t ended = -1;
        dib = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
        Bytes frame = dib != nullptr ? DibBytes(dib) : Bytes{};
        frame.push_back(static_cast<uint8_t>(ended));
        given.push_back(frame);
        if (dib == nullptr) break;
    }
    Qv3GifCloseFrames();
    EXPECT_EQ(given, expected);
    EXPECT_EQ(CountGlobalBlocks(), 0);
}

// A file the host is done with is not held: deleted, or replaced by an
// append, its view goes at the next call at the latest.
TEST(HostileHost, NoViewOutlivesItsFile) {
    TempFolder folder;
    const auto viewed = FilesViewedFrom(16 * 1024);
    const std::string deleted = NoiseGif(folder, "deleted.gif");
    const std::string small = NoiseGif(folder, "small.gif", 16);
    HGLOBAL dib = Load(deleted);
    ASSERT_NE(dib, nullptr);
    GlobalFree(dib);
    EXPECT_TRUE(MapsMention(deleted)) << "kept for the next load";
    ASSERT_EQ(std::remove(deleted.c_str()), 0);
    ImageInfo info;
    EXPECT_EQ(_QV3GifFileInfo(small.c_str(), 0, &info), 1);
    EXPECT_FALSE(MapsMention(deleted));

    const std::string appended = NoiseGif(folder, "appended.gif");
    dib = Load(appended);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(Save(appended, dib, 1), 1);
    GlobalFree(dib);
    EXPECT_FALSE(MapsMention(appended + " (deleted)"));
}

// The process's signals stay the host's, each case on a call in progress.
TEST(HostileHost, SignalsStayTheHosts) {
    TempFolder folder;
    const auto viewed = FilesViewedFrom(16 * 1024);
    const std::string path = NoiseGif(folder, "noise.gif");
    const std::string small = NoiseGif(folder, "small.gif", 16);
    const Bytes whole = ReadBytes(path);

    // A thread that blocks every signal, its file cut short during the load:
    // 0, not a killed process.
    EXPECT_EQ(InChild([&] {
                  sigset_t all;
                  sigfillset(&all);
                  pthread_sigmask(SIG_BLOCK, &all, nullptr);
                  ReportHook hook;
                  hook.onReport = [&](int report) {
                      if (report == 2) return ::truncate(path.c_str(), 100) == 0;
                      return true;
                  };
                  SetProgressHooks(&hook.hooks);
                  HGLOBAL dib = Load(path);
                  sigset_t after;
                  pthread_sigmask(SIG_BLOCK, nullptr, &after);
                  const bool maskKept = sigismember(&after, SIGBUS) == 1;
                  return dib == nullptr && maskKept ? 0 : 1;
              }),
              0);
    WriteBytes(path, whole);

    // A handler of the host's own on a page it protects, as a collector's:
    // its faults, on this thread (in the hook) and on another thread, reach
    // it with the system's own information, and the call goes on.
    static std::atomic<void *> protectedPage{nullptr};
    static std::atomic<int> hostFaults{0}, wrongInformation{0};
    struct sigaction host = {}, before = {};
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    host.sa_sigaction = [](int, siginfo_t *info, void *) {
        const long page = sysconf(_SC_PAGESIZE);
        const auto *start = static_cast<char *>(protectedPage.load());
        const auto *address = static_cast<char *>(info->si_addr);
        if (info->si_code != SEGV_ACCERR || address < start || address >= start + page) {
            ++wrongInformation;
            mprotect(protectedPage.load(), size_t(page), PROT_READ | PROT_WRITE);
            return;
        }
        ++hostFaults;
        mprotect(protectedPage.load(), size_t(page), PROT_READ | PROT_WRITE);
    };
    ASSERT_EQ(sigaction(SIGSEGV, &host, &before), 0);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto *memory = static_cast<volatile char *>(
        mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    protectedPage = const_cast<char *>(memory);
    {
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == 1) {
                memory[0] = 1; // in the hook
                mprotect(const_cast<char *>(memory), page, PROT_READ);
                std::thread other([&] { memory[1] = 1; });
                other.join();
            }
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        HGLOBAL dib = Load(path);
        EXPECT_NE(dib, nullptr) << "a fault of the host's is not the load's";
        if (dib != nullptr) GlobalFree(dib);
    }
    EXPECT_EQ(hostFaults.load(), 2);
    EXPECT_EQ(wrongInformation.load(), 0);
    munmap(const_cast<char *>(memory), page);

    // A handler that the host installs during a call stays installed.
    struct sigaction installedDuring = {};
    installedDuring.sa_handler = [](int) {};
    sigemptyset(&installedDuring.sa_mask);
    {
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == 1) sigaction(SIGBUS, &installedDuring, nullptr);
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        struct sigaction busBefore;
        sigaction(SIGBUS, nullptr, &busBefore);
        HGLOBAL dib = Load(path);
        ASSERT_NE(dib, nullptr);
        GlobalFree(dib);
        struct sigaction after;
        sigaction(SIGBUS, nullptr, &after);
        EXPECT_EQ(after.sa_handler, installedDuring.sa_handler);
        sigaction(SIGBUS, &busBefore, nullptr);
    }
    struct sigaction segvAfter;
    sigaction(SIGSEGV, nullptr, &segvAfter);
    EXPECT_EQ(segvAfter.sa_sigaction, host.sa_sigaction) << "the host's handler is back";
    sigaction(SIGSEGV, &before, nullptr);

    // A child forked by another thread while a call runs calls the module
    // as any process would; a call of another thread at the same time is
    // refused and the running call goes on.
    {
        int childResult = -1;
        int32_t overlapping = -1, overlappingStatus = -1;
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == 1) {
                std::thread other([&] {
                    ImageInfo info;
                    overlapping = _QV3GifFileInfo(small.c_str(), 0, &info);
                    overlappingStatus = GetErrorStatus();
                    childResult = InChild([&] {
                        SetProgressHooks(nullptr);
                        HGLOBAL dib = Load(small);
                        if (dib == nullptr) return 1;
                        GlobalFree(dib);
                        return 0;
                    });
                });
                other.join();
            }
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        HGLOBAL dib = Load(path);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(GetErrorStatus(), StatusOk);
        GlobalFree(dib);
        EXPECT_EQ(overlapping, 0);
        EXPECT_EQ(overlappingStatus, StatusFailed);
        EXPECT_EQ(childResult, 0);
    }
    EXPECT_EQ(CountGlobalBlocks(), 0);
}

// A second host thread that calls the info and load exports while the
// first thread's append has its progress window open: every such call is
// refused, with StatusFailed and no reason on its own thread, and the append
// goes on as if it had never been made.
TEST(HostileHost, RefusedCallsLeaveTheRunningAppend) {
    TempFolder folder;
    PrivateTemp temp;
    const std::string target = folder.File("anim.gif");
    const std::string other = NoiseGif(folder, "other.gif", 16);
    HGLOBAL frame = NoiseDib(40, 30, 3);
    ASSERT_EQ(Save(target, frame, 0), 1);

    // The caller calls only while the window is open; the window closes
    // once the caller is between calls.
    struct Window {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false, busy = false, done = false;
        int pairs = 0; // of calls while the window is open
    } window;
    int calls = 0, refused = 0, refusedAsSaid = 0;
    std::thread caller([&] {
        std::unique_lock<std::mutex> held(window.lock);
        for (;;) {
            window.changed.wait(held, [&] { return window.open || window.done; });
            if (window.done) return;
            window.busy = true;
            held.unlock();
            ImageInfo info = {};
            const bool infoRefused = _QV3GifFileInfo(other.c_str(), 0, &info) == 0;
            const bool infoSaid =
                GetErrorStatus() == StatusFailed && Qv3GifLastFailure(nullptr) == Qv3GifFailureNone;
            HGLOBAL dib = _QV3GifFileLoad(other.c_str(), 0, 1, 0, 0, 0);
            const bool loadSaid =
                GetErrorStatus() == StatusFailed && Qv3GifLastFailure(nullptr) == Qv3GifFailureNone;
            if (dib != nullptr) GlobalFree(dib);
            held.lock();
            calls += 2;
            refused += int(infoRefused) + int(dib == nullptr);
            refusedAsSaid += int(infoRefused && infoSaid) + int(dib == nullptr && loadSaid);
            window.busy = false;
            ++window.pairs;
            window.changed.notify_all();
        }
    });
    Qv3ProgressHooks hooks = {&window,
                              [](void *context, int32_t, int32_t, int32_t) -> int32_t {
                                  auto &w = *static_cast<Window *>(context);
                                  std::unique_lock<std::mutex> held(w.lock);
                                  w.open = true;
                                  w.pairs = 0;
                                  w.changed.notify_all();
                                  w.changed.wait(held, [&] { return w.pairs > 0; });
                                  return 1;
                              },
                              nullptr,
                              [](void *context) {
                                  auto &w = *static_cast<Window *>(context);
                                  std::unique_lock<std::mutex> held(w.lock);
                                  w.open = false;
                                  w.changed.wait(held, [&] { return !w.busy; });
                              }};
    const int rounds = 200;
    int appended = 0;
    {
        const auto installed = HooksInstalled(&hooks);
        for (int round = 0; round < rounds; ++round) {
            // A short animation each time, so that the rounds cost alike.
            if (round % 20 == 0) {
                ASSERT_EQ(Save(target, frame, 0), 1);
            }
            const int32_t result =
                _QV3GifFileSave(target.c_str(), frame, 0, 0, 0, 0, 0, 1, 10, nullptr, 0, 0, 0, 0);
            const bool whole = result == 1 && GetErrorStatus() == StatusOk &&
                               Qv3GifLastFailure(nullptr) == Qv3GifFailureNone;
            ImageInfo info = {};
            const bool counted =
                _QV3GifFileInfo(target.c_str(), 0, &info) == 1 && info.frameTotal == round % 20 + 2;
            EXPECT_TRUE(whole && counted) << "round " << round;
            appended += int(whole && counted);
        }
    }
    {
        std::lock_guard<std::mutex> held(window.lock);
        window.done = true;
    }
    window.changed.notify_all();
    caller.join();
    GlobalFree(frame);
    EXPECT_EQ(appended, rounds);
    EXPECT_GE(calls, 2 * rounds);
    EXPECT_EQ(refused, calls) << "every call made while the append ran";
    EXPECT_EQ(refusedAsSaid, refused);
    std::printf("%d rounds: %d appends whole, %d calls refused of %d\n", rounds, appended, refused,
                calls);
    EXPECT_EQ(CountGlobalBlocks(), 0);
}

// An open frame run keeps the guard's handlers installed between its calls:
// a fault of the host's between two frames still reaches the host's own
// handler, a handler that the host installs meanwhile is the one that stays,
// and the host's handlers are back however the run ends (closed on another
// thread, or given up for another call).
// A host that writes its DIB while the save codes it: the encoder reads
// the rows as they are coded, after it looked at them to choose its
// dictionary (pixels below 16 here, then 255 everywhere). The save writes
// some image and nothing outside its tables; a later save of the first
// pixels writes what it wrote before.
TEST(HostileHost, DibWrittenDuringASave) {
    TempFolder folder;
    const std::string path = folder.File("written.gif");
    const int width = 300, height = 40;
    Bytes pixels(size_t(width) * height);
    unsigned seed = 5;
    for (uint8_t &pixel : pixels) pixel = uint8_t((seed = seed * 1103515245u + 12345u) >> 28);
    std::vector<std::array<uint8_t, 3>> colors;
    for (int i = 0; i < 256; ++i) colors.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
    HGLOBAL dib = MakeDib(width, height, 8, pixels, colors);
    ASSERT_EQ(Save(path, dib, 0), 1);
    const Bytes before = ReadBytes(path);
    HGLOBAL written = MakeDib(width, height, 8, pixels, colors);
    {
        auto *header = static_cast<BITMAPINFOHEADER *>(GlobalLock(written));
        uint8_t *bits = reinterpret_cast<uint8_t *>(header) + header->biSize + 256 * 4;
        const size_t stride = (size_t(width) + 3) / 4 * 4;
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == 2) std::memset(bits, 255, stride * height);
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        EXPECT_EQ(Save(path, written, 0), 1);
        GlobalUnlock(written);
    }
    HGLOBAL loaded = Load(path);
    EXPECT_NE(loaded, nullptr);
    if (loaded != nullptr) GlobalFree(loaded);

    // Its header written too: rows far past the block if they were taken
    // from it as they are coded. The image is coded as its header said at
    // the start.
    for (const int depth : {8, 1}) {
        HGLOBAL changed = MakeDib(width, height, depth, pixels, colors);
        auto *header = static_cast<BITMAPINFOHEADER *>(GlobalLock(changed));
        ReportHook hook;
        hook.onReport = [&](int report) {
            if (report == 2) {
                header->biHeight = 60000;
                header->biWidth = 60000;
                header->biBitCount = 8;
                header->biClrUsed = 256;
            }
            return true;
        };
        const auto installed = HooksInstalled(&hook.hooks);
        EXPECT_EQ(Save(path, changed, 0), 1) << depth << " bits";
        GlobalUnlock(changed);
        GlobalFree(changed);
        ImageInfo info;
        EXPECT_EQ(_QV3GifFileInfo(path.c_str(), 0, &info), 1);
    }
    ASSERT_EQ(Save(path, dib, 0), 1);
    EXPECT_EQ(ReadBytes(path), before);
    GlobalFree(written);
    GlobalFree(dib);
}

namespace {

// A page the host protects, under a SIGSEGV handler of the host's own that
// counts the faults on it and lets the write through; the handler before it
// is put back at the end.
struct HostPage {
    static inline std::atomic<char *> page{nullptr};
    static inline std::atomic<int> faults{0};
    const size_t size = size_t(sysconf(_SC_PAGESIZE));
    struct sigaction handler = {}, before = {};
    HostPage() {
        page = static_cast<char *>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        faults = 0;
        handler.sa_flags = SA_SIGINFO;
        sigemptyset(&handler.sa_mask);
        handler.sa_sigaction = [](int, siginfo_t *, void *) {
            ++faults;
            mprotect(page.load(), size_t(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
        };
        sigaction(SIGSEGV, &handler, &before);
    }
    ~HostPage() {
        sigaction(SIGSEGV, &before, nullptr);
        munmap(page.load(), size);
    }
    void Protect() const { mprotect(page.load(), size, PROT_READ); }
    static void Touch() { static_cast<volatile char *>(page.load())[0] = 1; }
};

} // namespace

TEST(HostileHost, AFrameRunLeavesTheHostsSignals) {
    TempFolder folder;
    const std::string path = folder.File("run.gif");
    for (int frame = 0; frame < 3; ++frame) {
        HGLOBAL dib = NoiseDib(32, 32, 11 + frame);
        ASSERT_EQ(Save(path, dib, frame == 0 ? 0 : 1), 1);
        GlobalFree(dib);
    }
    const HostPage host;
    host.Protect();
    struct sigaction busBefore = {}, now = {};
    sigaction(SIGBUS, nullptr, &busBefore);
    const auto nextFrame = [](int32_t &ended) {
        HGLOBAL dib = Qv3GifNextFrame(1, nullptr, nullptr, &ended);
        if (dib != nullptr) GlobalFree(dib);
        return dib != nullptr;
    };

    ASSERT_EQ(Qv3GifOpenFrames(path.c_str()), 1);
    int32_t ended = 0;
    EXPECT_TRUE(nextFrame(ended));
    HostPage::Touch(); // between frames: the host's fault
    EXPECT_EQ(HostPage::faults.load(), 1);
    struct sigaction installedBetween = {};
    installedBetween.sa_handler = [](int) {};
    sigemptyset(&installedBetween.sa_mask);
    sigaction(SIGBUS, &installedBetween, nullptr);
    EXPECT_TRUE(nextFrame(ended));
    std::thread([] { Qv3GifCloseFrames(); }).join();
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, host.handler.sa_sigaction) << "closed on another thread";
    sigaction(SIGBUS, nullptr, &now);
    EXPECT_EQ(now.sa_handler, installedBetween.sa_handler) << "the host's newer handler stays";
    sigaction(SIGBUS, &busBefore, nullptr);

    // A run left open ends with the next call that reads a file.
    ASSERT_EQ(Qv3GifOpenFrames(path.c_str()), 1);
    EXPECT_TRUE(nextFrame(ended));
    HGLOBAL dib = Load(path);
    ASSERT_NE(dib, nullptr);
    GlobalFree(dib);
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, host.handler.sa_sigaction) << "given up for a load";
    EXPECT_EQ(Qv3GifNextFrame(1, nullptr, nullptr, &ended), nullptr);
    Qv3GifCloseFrames();
    EXPECT_EQ(CountGlobalBlocks(), 0);
}

// A fault inside a hook of the host's (a describer's hook of the whole-file
// description, the `wanted` hook of a frame run) is the host's own: it
// reaches the host's handler, and the call goes on.
TEST(HostileHost, FaultsInHooksReachTheHost) {
    TempFolder folder;
    const std::string path = folder.File("hooks.gif");
    GifBuilder gif;
    gif.Header()
        .Screen(4, 2, 0xF0)
        .Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0}})
        .Extension(0xFE, {{'h', 'i'}})
        .Image(4, 2, 0, Bytes(8, 1), 2)
        .Trailer();
    WriteBytes(path, gif.bytes);
    const HostPage host;

    const char *hooks[] = {"screen", "loop", "comment", "frame", "wanted"};
    for (int hook = 0; hook < 5; ++hook) {
        SCOPED_TRACE(hooks[hook]);
        HostPage::faults = 0;
        host.Protect();
        if (hook < 4) {
            Qv3GifFileDescriber describer = {};
            if (hook == 0)
                describer.screen = [](void *, const char *, uint16_t, uint16_t, uint32_t, uint8_t) {
                    HostPage::Touch();
                };
            if (hook == 1) describer.loop = [](void *, uint16_t) { HostPage::Touch(); };
            if (hook == 2)
                describer.comment = [](void *, const uint8_t *, uint32_t) { HostPage::Touch(); };
            if (hook == 3)
                describer.frame = [](void *, const Qv3GifFrameDescription *) { HostPage::Touch(); };
            uint64_t frames = 0;
            EXPECT_EQ(Qv3GifDescribeFile(path.c_str(), &describer, &frames), Qv3GifWalkComplete);
            EXPECT_EQ(frames, 1u);
        } else {
            ASSERT_EQ(Qv3GifOpenFrames(path.c_str()), 1);
            int32_t ended = -1;
            HGLOBAL dib = Qv3GifNextFrame(
                1,
                [](void *, const Qv3GifFrameShape *) -> int32_t {
                    HostPage::Touch();
                    return Qv3GifFrameDecode;
                },
                nullptr, &ended);
            EXPECT_NE(dib, nullptr);
            EXPECT_EQ(ended, Qv3GifFrameGiven);
            if (dib != nullptr) GlobalFree(dib);
            Qv3GifCloseFrames();
        }
        EXPECT_EQ(HostPage::faults.load(), 1) << "the host's handler saw its fault";
        EXPECT_EQ(Qv3GifLastFailure(nullptr), Qv3GifFailureNone);
    }
    // The block describer's hooks: each extension, and the frame that a cut
    // file ends in.
    const std::string cut = folder.File("cut.gif");
    WriteBytes(cut, Bytes(gif.bytes.begin(), gif.bytes.end() - 3));
    for (const bool extension : {true, false}) {
        SCOPED_TRACE(extension ? "extension" : "cut");
        HostPage::faults = 0;
        host.Protect();
        Qv3GifBlockDescriber blocks = {};
        blocks.size = sizeof blocks;
        if (extension)
            blocks.extension = [](void *, uint8_t, const uint8_t *, uint32_t) {
                HostPage::Touch();
            };
        else
            blocks.cut = [](void *, const Qv3GifFrameDescription *, int32_t) { HostPage::Touch(); };
        EXPECT_EQ(Qv3GifDescribeBlocks(cut.c_str(), nullptr, &blocks, nullptr, nullptr),
                  Qv3GifWalkCutShort);
        EXPECT_EQ(HostPage::faults.load(), 1) << "the host's handler saw its fault";
    }
    EXPECT_EQ(CountGlobalBlocks(), 0);
}

// A host built against a shorter block describer: the hooks past its size
// are never called. The bytes after the trailer are counted.
TEST(HostileHost, ABlockDescriberGoesByItsSize) {
    TempFolder folder;
    const std::string path = folder.File("cut.gif");
    GifBuilder gif;
    gif.Header().Screen(2, 1, 0x80).Extension(0xFE, {{'a'}}).Image(2, 1, 0, {0, 1}, 2);
    const Bytes whole = GifBuilder(gif).Trailer().Raw({'x', 'y'}).bytes;
    gif.Image(2, 1, 0, {0, 1}, 2);
    WriteBytes(path, Bytes(gif.bytes.begin(), gif.bytes.end() - 2));
    struct Seen {
        int extensions = 0, cuts = 0;
    };
    for (const bool wholeRecord : {true, false}) {
        SCOPED_TRACE(wholeRecord ? "whole record" : "without the cut hook");
        Seen seen;
        Qv3GifBlockDescriber blocks = {};
        blocks.size = wholeRecord ? sizeof blocks : offsetof(Qv3GifBlockDescriber, cut);
        blocks.context = &seen;
        blocks.extension = [](void *c, uint8_t, const uint8_t *, uint32_t) {
            ++static_cast<Seen *>(c)->extensions;
        };
        blocks.cut = [](void *c, const Qv3GifFrameDescription *, int32_t) {
            ++static_cast<Seen *>(c)->cuts;
        };
        uint64_t frames = 9, trailing = 9;
        EXPECT_EQ(Qv3GifDescribeBlocks(path.c_str(), nullptr, &blocks, &frames, &trailing),
                  Qv3GifWalkCutShort);
        EXPECT_EQ(frames, 1u);
        EXPECT_EQ(trailing, 0u);
        EXPECT_EQ(seen.extensions, 1);
        EXPECT_EQ(seen.cuts, wholeRecord ? 1 : 0);
    }
    WriteBytes(path, whole);
    uint64_t trailing = 0;
    EXPECT_EQ(Qv3GifDescribeBlocks(path.c_str(), nullptr, nullptr, nullptr, &trailing),
              Qv3GifWalkComplete);
    EXPECT_EQ(trailing, 2u);
}
