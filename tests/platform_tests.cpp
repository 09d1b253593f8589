// The kernel layer: blocks, strings, temporary files, the copy, the move and
// the fault guard.
#include "qv3com.h"
#include "qv3kernel.h"
#include "test_files.h"
#include "test_guards.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// The block count is read first and later compared as a difference, so blocks held elsewhere in
// the process do not disturb the result.
TEST(GlobalBlocks, LockCountsAndZeroFill) {
    int32_t before = CountGlobalBlocks();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(CountGlobalBlocks(), before + 1);
    EXPECT_EQ(GlobalSize(block), 100u);
    auto *bytes = static_cast<uint8_t *>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(static_cast<void *>(bytes), static_cast<void *>(block))
        << "a handle is not an address";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0);
    // Locks nest. This second lock gives the same address and brings the count to 2; the first
    // unlock leaves 1 and returns non-zero, the next leaves 0 and returns 0.
    EXPECT_EQ(GlobalLock(block), bytes);
    EXPECT_NE(GlobalUnlock(block), 0) << "still locked once";
    EXPECT_EQ(GlobalUnlock(block), 0);
    // The count stops at zero: one unlock too many returns 0 and the block can still be freed.
    EXPECT_EQ(GlobalUnlock(block), 0) << "unlocking an unlocked block";
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(CountGlobalBlocks(), before);
}

// Large blocks are made again from the memory of large blocks freed before:
// a zero-filled one is zero all the same, each block has its own size, and
// none of them is handed out twice.
TEST(GlobalBlocks, LargeBlocksMadeAgainFromFreedOnes) {
    const int32_t before = CountGlobalBlocks();
    // The sizes run 300 KiB, 2 MiB, 1 MiB. The second is larger than what was freed before it and
    // the third smaller, so a new block can meet freed memory that is too small as well as too
    // large.
    for (const size_t size : {size_t{300} << 10, size_t{2} << 20, size_t{1} << 20}) {
        HGLOBAL dirty = GlobalAlloc(GMEM_MOVEABLE, size);
        ASSERT_NE(dirty, nullptr);
        auto *bytes = static_cast<uint8_t *>(GlobalLock(dirty));
        ASSERT_NE(bytes, nullptr);
        // A non-zero fill before the free, so leftover contents would show in the zero-filled
        // block made next.
        std::memset(bytes, 0xAB, size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 4096, 0u)
            << "a large block starts on a page";
        GlobalUnlock(dirty);
        GlobalFree(dirty);
        // The request is 100 bytes smaller than the block just freed. If that memory serves again,
        // GlobalSize must still report the size asked for now.
        HGLOBAL zeroed = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size - 100);
        HGLOBAL other = GlobalAlloc(GMEM_MOVEABLE, size);
        ASSERT_NE(zeroed, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(GlobalSize(zeroed), size - 100);
        const auto *zeros = static_cast<const uint8_t *>(GlobalLock(zeroed));
        auto *others = static_cast<uint8_t *>(GlobalLock(other));
        ASSERT_NE(zeros, nullptr);
        ASSERT_NE(others, nullptr);
        // Both blocks are held at once, so one has to end at or before the start of the other.
        EXPECT_TRUE(zeros + size - 100 <= others || others + size <= zeros) << "blocks apart";
        // The second block is written before the first is read: shared memory would show up as
        // 0xCD among the zeros.
        std::memset(others, 0xCD, size);
        size_t nonZero = 0;
        for (size_t i = 0; i < size - 100; ++i) nonZero += zeros[i] != 0;
        EXPECT_EQ(nonZero, 0u) << size;
        GlobalUnlock(zeroed);
        GlobalUnlock(other);
        GlobalFree(zeroed);
        GlobalFree(other);
    }
    EXPECT_EQ(CountGlobalBlocks(), before);
}

TEST(GlobalBlocks, RefusesNullFreedAndForeignHandles) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_EQ(GlobalFree(block), nullptr);
    // Should this block take the slot just freed, its handle must still differ from the old one,
    // or the stale handle tried below would reach it.
    HGLOBAL reused = GlobalAlloc(GMEM_MOVEABLE, 8); // may take the same slot
    int local = 0;
    // Null, a freed handle, the address of a live variable and an arbitrary number. None of them
    // is a live handle, and each must be refused without a crash.
    HGLOBAL foreign[] = {nullptr, block, reinterpret_cast<HGLOBAL>(&local),
                         reinterpret_cast<HGLOBAL>(uintptr_t{0xDEADBEE5})};
    for (HGLOBAL handle : foreign) {
        EXPECT_EQ(GlobalLock(handle), nullptr);
        EXPECT_EQ(GlobalUnlock(handle), 0);
        EXPECT_EQ(GlobalSize(handle), 0u);
        // GlobalFree answers null for success and hands the handle back on failure. For a null
        // handle the two answers look the same, so it is not asked.
        if (handle != nullptr) {
            EXPECT_EQ(GlobalFree(handle), handle);
        }
    }
    // The live block is still whole after the stale handle was unlocked and freed in vain.
    EXPECT_EQ(GlobalSize(reused), 8u);
    GlobalFree(reused);
}

TEST(GlobalBlocks, FailureInjectionCountsSuccesses) {
    // With a limit of 2, a and b are made and c fails. End comes before d, so d is made normally
    // again.
    auto failingAllocations = AllocationsFailingAfter(2);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 1);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 1);
    HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 1);
    failingAllocations.End();
    HGLOBAL d = GlobalAlloc(GMEM_MOVEABLE, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    for (HGLOBAL h : {a, b, d}) GlobalFree(h);
}

TEST(Strings, CompareAndLength) {
    EXPECT_EQ(lstrcmpA("GIF89a", "GIF89a"), 0);
    EXPECT_LT(lstrcmpA("GIF87a", "GIF89a"), 0);
    // The order is by byte value: 'g' is 0x67 and 'G' is 0x47, so lower case comes later.
    EXPECT_GT(lstrcmpA("gif89a", "GIF89a"), 0);
    EXPECT_NE(lstrcmpA("GIF89", "GIF89a"), 0);
    // A null string counts as an empty one, both in the comparison and in the length.
    EXPECT_EQ(lstrcmpA(nullptr, ""), 0);
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA("abc"), 3);
}

TEST(TempFiles, PathFollowsTmpdirWithTrailingSlash) {
    TempFolder folder;
    // TMPDIR belongs to the whole process, so its value is kept to be put back at the end. An
    // unset variable is kept as an empty string, which the last step takes as nothing to restore.
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", folder.path.c_str(), 1);
    char buffer[MAX_PATH];
    DWORD length = GetTempPathA(sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer), folder.path + "/");
    // The length counts the slash that was added but not the terminating zero.
    EXPECT_EQ(length, folder.path.size() + 1);
    EXPECT_EQ(GetTempPathA(3, buffer), 0u) << "does not fit";
    unsetenv("TMPDIR");
    GetTempPathA(sizeof buffer, buffer);
    EXPECT_STREQ(buffer, "/tmp/");
    if (!saved.empty()) setenv("TMPDIR", saved.c_str(), 1);
}

TEST(TempFiles, NamesAreNewPrivateFiles) {
    TempFolder folder;
    char first[MAX_PATH], second[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(folder.path.c_str(), "QV3", 0, first), 0u);
    // The first file still exists, so the same folder and prefix must lead to another name.
    ASSERT_NE(GetTempFileNameA(folder.path.c_str(), "QV3", 0, second), 0u);
    EXPECT_STRNE(first, second);
    std::string name = std::string(first).substr(folder.path.size() + 1);
    EXPECT_EQ(name.rfind("QV3", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // Skips the 3 characters of the prefix and takes the length less 7, that is less the prefix
    // and the 4 characters of ".tmp". In a name of 11 characters this checks the 4 in the middle.
    for (char c : name.substr(3, name.size() - 7)) EXPECT_TRUE(isxdigit(c)) << name;
    struct stat info;
    // The call makes the file as well as the name: it must exist, be empty and be open to its
    // owner alone.
    ASSERT_EQ(stat(first, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(GetTempFileNameA((folder.path + "/missing").c_str(), "QV3", 0, first), 0u);
}

TEST(TempFiles, NeverFollowsALink) {
    TempFolder folder;
    std::string victim = folder.File("victim");
    WriteBytes(victim, {1, 2, 3});
    // Plant links under every name the next calls could pick is not possible;
    // instead check that a planted link at a given name is not written through.
    char name[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(folder.path.c_str(), "QV3", 0, name), 0u);
    // The file made is replaced by a link under the same name, so the link stands where a name of
    // the right form has already been given out.
    unlink(name);
    ASSERT_EQ(symlink(victim.c_str(), name), 0);
    char other[MAX_PATH];
    // The link counts as a name in use. None of the 50 calls may return it, and the victim's three
    // bytes show that nothing was written or cut through it.
    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(GetTempFileNameA(folder.path.c_str(), "QV3", 0, other), 0u);
        EXPECT_STRNE(other, name);
    }
    EXPECT_EQ(ReadBytes(victim), (Bytes{1, 2, 3}));
}

TEST(CopyFile, CopiesWholeAndStopsWhereAWriteFails) {
    TempFolder folder;
    std::string source = folder.File("source"), target = folder.File("target");
    Bytes big(3000000);
    // The bytes step by 7 modulo 256, so neighbours differ. Three million bytes are no whole
    // number of 4096-byte pages, which tests the odd end of the file too.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    WriteBytes(source, big);
    WriteBytes(target, {9, 9});
    ASSERT_NE(CopyFileA(source.c_str(), target.c_str(), 0), 0);
    EXPECT_EQ(ReadBytes(target), big);
    EXPECT_EQ(FolderEntries(folder.path), (std::vector<std::string>{"source", "target"}));

    // The short target is put back so that the two refused copies, one for failIfExists and one
    // for a missing source, can be seen to leave it alone.
    WriteBytes(target, {9, 9});
    EXPECT_EQ(CopyFileA(source.c_str(), target.c_str(), 1), 0) << "failIfExists";
    EXPECT_EQ(ReadBytes(target), (Bytes{9, 9}));
    EXPECT_EQ(CopyFileA(folder.File("missing").c_str(), target.c_str(), 0), 0);
    EXPECT_EQ(ReadBytes(target), (Bytes{9, 9}));

    // A copy that fails part way leaves part of the file, as the system's
    // does: whoever must keep the target copies to a new file first.
    auto failingCopy = CopyFailingAfter(1000);
    EXPECT_EQ(CopyFileA(source.c_str(), target.c_str(), 0), 0);
    failingCopy.End();
    EXPECT_EQ(ReadBytes(target), Bytes(big.begin(), big.begin() + 1000));
}

TEST(TempFiles, ASwappedNameIsNeverOpenedOrDeleted) {
    TempFolder folder;
    const std::string victim = folder.File("victim");
    WriteBytes(victim, {1, 2, 3});
    char name[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(folder.path.c_str(), "QV3", 0, name), 0u);
    // The name is accepted while the file made under it still stands there, which shows that the
    // refusals below come from the swap.
    const int fd = DataFileCreateOpen(name);
    ASSERT_GE(fd, 0) << "the file made is opened again";
    DataFileClose(fd);
    // Someone who may write the folder puts a link, then another file, in
    // its place: neither is opened, copied from, moved or deleted.
    for (int swap = 0; swap < 2; ++swap) {
        // The first round removes the file that was made, the second the symbolic link of the
        // round before. unlink takes away the name itself, so the victim stays.
        ASSERT_EQ(unlink(name), 0);
        // First a symbolic link, then a hard link. A hard link looks like a regular file, so a
        // test for symbolic links alone would not catch it.
        const int planted = swap == 0 ? symlink(victim.c_str(), name) : link(victim.c_str(), name);
        ASSERT_EQ(planted, 0);
        EXPECT_EQ(DataFileCreateOpen(name), -1);
        EXPECT_EQ(DataFileOpen(name), -1);
        EXPECT_EQ(DataFileReadOpen(name), -1);
        // The planted name is tried as the source of a copy, as its target and as the source of a
        // move. Writing through it would change the victim, whose bytes are compared after these
        // calls.
        EXPECT_EQ(CopyFileA(name, folder.File("copy").c_str(), 0), 0);
        EXPECT_EQ(CopyFileA(victim.c_str(), name, 0), 0);
        EXPECT_EQ(MoveFileExA(name, folder.File("moved").c_str(), MOVEFILE_REPLACE_EXISTING), 0);
        EXPECT_EQ(ReadBytes(victim), (Bytes{1, 2, 3}));
    }
    // The hard link of the second round still stands here. The delete must refuse it, and lstat
    // looks at the name itself without following a link.
    EXPECT_EQ(DataFileDelete(name), 0);
    struct stat info;
    EXPECT_EQ(lstat(name, &info), 0) << "the planted name is left to its owner";
    EXPECT_EQ(ReadBytes(victim), (Bytes{1, 2, 3}));
}

TEST(MoveFile, ReplacesInOneStepKeepingPermissions) {
    TempFolder folder;
    std::string from = folder.File("new"), to = folder.File("old");
    WriteBytes(from, {1, 2});
    WriteBytes(to, {9});
    // The modes differ so that the end of the test can tell whose permissions the result carries:
    // the 0640 of the file replaced, not the 0600 of the file moved.
    chmod(from.c_str(), 0600);
    chmod(to.c_str(), 0640);
    EXPECT_EQ(MoveFileExA(from.c_str(), to.c_str(), 0), 0) << "no replacing without the flag";
    ASSERT_NE(
        MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
        0);
    EXPECT_EQ(ReadBytes(to), (Bytes{1, 2}));
    struct stat info;
    ASSERT_EQ(stat(to.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(FolderEntries(folder.path), std::vector<std::string>{"old"});
}

// A temporary file is its owner's to read and write whatever the umask; a
// new target of a move gets 0666 less the umask, or 0600 where the umask
// would leave its owner unable to read or write it.
TEST(MoveFile, ANewTargetHasTheUmasksModeOrTheOwnersAloneWhereThatMakesNoSense) {
    struct Case {
        mode_t umask, mode;
    };
    // The mode is 0666 without the umask's bits as long as the owner keeps both read and write.
    // 022 gives 0644; 0200 would give 0466 and 0377 would give 0400, so both fall back to 0600.
    const Case cases[] = {{022, 0644},  {002, 0664},  {0, 0666},    {077, 0600},
                          {0777, 0600}, {0377, 0600}, {0200, 0600}, {0477, 0600}};
    TempFolder folder;
    const std::string target = folder.File("target");
    const mode_t was = umask(022);
    for (const Case &c : cases) {
        umask(c.umask);
        char temporary[MAX_PATH];
        const bool made = GetTempFileNameA(folder.path.c_str(), "QV3", 0, temporary) != 0;
        struct stat info = {};
        const bool temporaryKnown = made && stat(temporary, &info) == 0;
        const mode_t temporaryMode = info.st_mode & 0777;
        const bool moved = made && MoveFileExA(temporary, target.c_str(), 0) != 0;
        // The umask is put back before the first assertion that can leave the test, or a umask
        // such as 0777 would stay in force for later tests. That is why the results above are
        // gathered in flags first.
        umask(was);
        ASSERT_TRUE(temporaryKnown && moved) << "umask " << std::oct << c.umask;
        EXPECT_EQ(temporaryMode, 0600u) << "umask " << std::oct << c.umask;
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode) << "umask " << std::oct << c.umask;
        // The next round needs a new target again: the move is made without the replace flag and
        // would fail on a file that is there.
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

TEST(FileViews, HoldTheFileThenZerosAndFaultInsideTheGuardWhenCut) {
    TempFolder folder;
    const std::string path = folder.File("file");
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The sizes sit around page boundaries: empty, one byte, 5 short of a page so that the 10
    // extra bytes cross into the next, exactly a page so that they begin on a new one, and over
    // three pages for the cut below.
    for (size_t size : {size_t{0}, size_t{1}, page - 5, page, 3 * page + 7}) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 1);
        WriteBytes(path, bytes);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const int32_t before = CountGlobalBlocks();
        HGLOBAL view = GlobalAllocFileView(fd, size, 10);
        // The descriptor is closed before the view is read, so the view must not depend on it.
        close(fd);
        ASSERT_NE(view, nullptr) << size;
        EXPECT_EQ(GlobalSize(view), size + 10);
        EXPECT_EQ(CountGlobalBlocks(), before + 1);
        auto *start = static_cast<uint8_t *>(GlobalLock(view));
        ASSERT_NE(start, nullptr);
        // Adds the 10 zeros expected after the file's bytes, so that one comparison covers both
        // parts.
        bytes.resize(size + 10, 0);
        EXPECT_EQ(Bytes(start, start + size + 10), bytes) << size;
        if (size > 0) {
            // The file's part is read-only: a write faults, inside the
            // guard, and the file is as it was.
            struct Write {
                volatile uint8_t *at;
            } write = {start};
            // A fault makes RunFaultGuarded return 0, while a write that went through would return
            // 1.
            EXPECT_EQ(RunFaultGuarded(
                          [](void *context) -> int32_t {
                              *static_cast<Write *>(context)->at = 0xEE;
                              return 1;
                          },
                          &write),
                      0);
            EXPECT_EQ(ReadBytes(path), Bytes(bytes.begin(), bytes.begin() + size));
        }
        if (size > 2 * page) {
            // The file cut short under the view: reading past its new end
            // faults, and the guard catches it.
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
            struct Touch {
                // The address is the start of the third page: inside the old length of three pages
                // and 7 bytes, but past the new end at 0.
                const volatile uint8_t *at;
            } touch = {start + 2 * page};
            // Adding 1 keeps a read that works from returning 0, even where the byte is zero, so 0
            // stands for the fault.
            EXPECT_EQ(
                RunFaultGuarded(
                    [](void *context) -> int32_t { return *static_cast<Touch *>(context)->at + 1; },
                    &touch),
                0);
        }
        GlobalUnlock(view);
        EXPECT_EQ(GlobalFree(view), nullptr);
        EXPECT_EQ(CountGlobalBlocks(), before);
    }
}

// A freed view is kept for the next view of the same file; what a view
// shows is still the file as it is when viewed: changed in place, grown,
// or replaced by another file under the same name.
TEST(FileViews, AViewOfTheSameFileShowsItAsItIsNow) {
    TempFolder folder;
    const std::string path = folder.File("file");
    // Makes a view, copies what it shows and frees it. The free is part of the test, since a freed
    // view is what the later calls can find kept.
    const auto viewed = [&](size_t size) {
        const int fd = open(path.c_str(), O_RDONLY);
        HGLOBAL view = GlobalAllocFileView(fd, size, 10);
        close(fd);
        const auto *start = static_cast<const uint8_t *>(GlobalLock(view));
        Bytes seen(start, start + size + 10);
        GlobalUnlock(view);
        GlobalFree(view);
        return seen;
    };
    const auto padded = [](Bytes bytes) {
        bytes.resize(bytes.size() + 10, 0);
        return bytes;
    };
    // The kept view asked for by name: only for the same file, size and
    // slack, and then what it shows is the file.
    const auto keptByName = [&](SIZE_T slack) {
        SIZE_T size = 0;
        HGLOBAL view = GlobalAllocKeptFileView(path.c_str(), slack, &size);
        // Empty bytes stand for no kept view. A view that is found yields at least its slack
        // bytes, so the two cannot be confused.
        if (view == nullptr) return Bytes();
        const auto *start = static_cast<const uint8_t *>(GlobalLock(view));
        Bytes seen(start, start + size + slack);
        GlobalUnlock(view);
        GlobalFree(view);
        return seen;
    };
    EXPECT_EQ(keptByName(10), Bytes()) << "nothing kept yet";
    const Bytes first(20000, 7);
    WriteBytes(path, first);
    EXPECT_EQ(viewed(first.size()), padded(first));
    EXPECT_EQ(viewed(first.size()), padded(first)); // the kept view
    // A view kept with 10 bytes of slack does not serve a request for 11, and the failed request
    // must not use it up: the next line still finds it.
    EXPECT_EQ(keptByName(11), Bytes()) << "another slack";
    EXPECT_EQ(keptByName(10), padded(first));
    EXPECT_EQ(keptByName(10), padded(first)) << "kept again when freed";
    Bytes changed = first;
    changed[12345] = 9;
    {
        // In place, same size.
        const int fd = open(path.c_str(), O_WRONLY);
        // One byte changes while the file and its size stay the same, so the kept view still
        // applies and must show the 9.
        ASSERT_EQ(pwrite(fd, &changed[12345], 1, 12345), 1);
        close(fd);
    }
    EXPECT_EQ(viewed(changed.size()), padded(changed));
    EXPECT_EQ(keptByName(10), padded(changed));
    const Bytes grown(30000, 3);
    WriteBytes(path, grown);
    EXPECT_EQ(keptByName(10), Bytes()) << "grown";
    EXPECT_EQ(viewed(grown.size()), padded(grown));
    // The length is again 30000, so size alone cannot tell the two files apart once the rename has
    // put this one under the old name.
    const Bytes other(30000, 5);
    WriteBytes(folder.File("other"), other);
    ASSERT_EQ(rename(folder.File("other").c_str(), path.c_str()), 0);
    EXPECT_EQ(keptByName(10), Bytes()) << "another file of the same size";
    EXPECT_EQ(viewed(other.size()), padded(other));
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(keptByName(10), Bytes()) << "removed";
}
