// What a path names before and after a save, an append or a file the tool
// writes: links stay links and the file they name is replaced, devices and
// pipes are written straight and stay what they are, a file the caller may
// not write stays untouched, and deep paths work.
#include "run_tool.h"
#include "test_files.h"

#include "qv3gif.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

std::string Sample(const char *name) {
    return std::string(QV3_SOURCE_DIR) + "/samples/" + name;
}

// The frame count, or -1 when the survey does not return 1. As -1 matches no expected count, a
// broken file fails the comparison without a check of its own.
int FramesIn(const std::string &path) {
    ImageInfo info = {};
    return _QV3GifFileInfo(path.c_str(), 0, &info) == 1 ? info.frameTotal : -1;
}

// A command of the tool that writes a target: its arguments, given the
// input and the target.
struct Operation {
    const char *name;
    std::function<std::string(const std::string &in, const std::string &out)> arguments;
    bool append; // which refuses what it cannot rebuild, and adds a frame
};

// Reads a FIFO to its end in the background.
struct FifoReader {
    // The thread fills `got` without a lock, so `got` may be read only after Finish has joined the
    // thread. Finish must be called in any case: destroying a std::thread that is still joinable
    // ends the program.
    std::thread thread;
    Bytes got;
    explicit FifoReader(const std::string &path) {
        // The path is captured by value because the caller's string may be gone before the thread
        // runs. The object is captured by address, so it must stay where it is.
        thread = std::thread([this, path] {
            // This open waits until some process opens the FIFO for writing, which is why it
            // happens on a thread.
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) return;
            uint8_t buffer[65536];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                got.insert(got.end(), buffer, buffer + n);
            close(fd);
        });
    }
    // Ends the reader when nobody opened the FIFO for writing.
    void Finish(const std::string &path) {
        // Opening and closing the write end lets a reader still waiting in open go on and see the
        // end of the data at once. If the reader is already done, the non-blocking open fails
        // instead of waiting, and only the join is left.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        thread.join();
    }
};

} // namespace

TEST(Targets, WhatAPathNamesStaysWhatItIs) {
    TempFolder folder;
    const std::string bmp = folder.File("frame.bmp"), gif = Sample("rings.gif");
    // The frame serves twice: as the input of save and append, and as the exact bytes that load
    // must produce.
    ASSERT_EQ(RunTool("load " + Quote(gif) + " 0 " + Quote(bmp)).exitCode, 0);
    const Bytes frameBmp = ReadBytes(bmp);
    // Runs parallel to `operations`, by index: true where the command reads a GIF and writes a
    // BMP.
    const bool loads[] = {false, false, true};
    const Operation operations[] = {
        {"save", [](auto &in, auto &out) { return "save " + Quote(in) + " " + Quote(out); }, false},
        {"append",
         [](auto &in, auto &out) {
             // The sample's frames have a delay of 10: the same settings
             // change nothing of its look.
             return "append " + Quote(in) + " " + Quote(out) + " --delay 10";
         },
         true},
        {"load",
         [](auto &in, auto &out) {
             return "load " + Quote(in) + " 0 " + Quote(out) + " --format bmp";
         },
         false},
    };
    for (int o = 0; o < 3; ++o) {
        const Operation &op = operations[o];
        SCOPED_TRACE(op.name);
        const std::string input = loads[o] ? gif : bmp;
        // The time limit turns a run that hangs, on a pipe for example, into an exit status that
        // is neither 0 nor 1, so the checks below fail instead of blocking.
        auto run = [&](const std::string &target) {
            return RunToolWith("timeout 20", op.arguments(input, target) + " --quiet");
        };
        // What a good result holds, read from a plain file.
        auto holdsResult = [&](const std::string &path, int framesBefore) {
            // A load is compared byte for byte. For the others the frame count decides: with the 3
            // frames of the sample as target, an append must give 4 and a save 1.
            if (loads[o]) return ReadBytes(path) == frameBmp;
            return FramesIn(path) == (op.append ? framesBefore + 1 : 1);
        };

        {
            SCOPED_TRACE("a link, and a link to nothing yet");
            const std::string real = folder.File("real.gif"), link = folder.File("link.gif");
            WriteBytes(real, ReadBytes(gif));
            // The link text is relative and is resolved from the folder of the link, not from the
            // working directory of the tool.
            ASSERT_EQ(symlink("real.gif", link.c_str()), 0);
            EXPECT_EQ(run(link).exitCode, 0);
            struct stat info;
            // Unlike stat, lstat describes the link itself, so a regular file put in its place
            // would be noticed.
            ASSERT_EQ(lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_TRUE(holdsResult(real, 3));
            // The folder stays for the next operations, where this call fails because it exists
            // already; the result is therefore not checked.
            mkdir(folder.File("sub").c_str(), 0755);
            const std::string dangling = folder.File("dangling.gif");
            ASSERT_EQ(symlink("sub/new.gif", dangling.c_str()), 0);
            EXPECT_EQ(run(dangling).exitCode, 0);
            ASSERT_EQ(lstat(dangling.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_TRUE(holdsResult(folder.File("sub/new.gif"), 0));
            // Each operation uses the same names again, and symlink fails on a name that exists.
            for (const char *name : {"real.gif", "link.gif", "dangling.gif", "sub/new.gif"})
                unlink(folder.File(name).c_str());
        }
        {
            SCOPED_TRACE("a replaced file keeps its mode, owner and group");
            const std::string owned = folder.File("owned.gif");
            WriteBytes(owned, ReadBytes(gif));
            ASSERT_EQ(chmod(owned.c_str(), 0640), 0);
            const bool root = geteuid() == 0;
            // Only root may give a file to another owner, so owner and group are checked only
            // then; the mode is checked for every user.
            if (root) {
                ASSERT_EQ(chown(owned.c_str(), 65534, 100), 0);
            }
            EXPECT_EQ(run(owned).exitCode, 0);
            struct stat info;
            ASSERT_EQ(stat(owned.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
            if (root) {
                EXPECT_EQ(info.st_uid, 65534u);
                EXPECT_EQ(info.st_gid, 100u);
            }
            EXPECT_TRUE(holdsResult(owned, 3));
            unlink(owned.c_str());
        }
        {
            SCOPED_TRACE("a character device");
            const std::string device = folder.File("null");
            // Making a device node needs privilege, and without it this part is passed over. On
            // Linux, major 1 and minor 3 are the null device, so a save or load succeeds while the
            // bytes vanish.
            if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
                const ToolRun result = run(device);
                EXPECT_EQ(result.exitCode, op.append ? 1 : 0) << result.err;
                struct stat info;
                ASSERT_EQ(lstat(device.c_str(), &info), 0);
                EXPECT_TRUE(S_ISCHR(info.st_mode));
                unlink(device.c_str());
            }
        }
        {
            SCOPED_TRACE("a FIFO");
            const std::string fifo = folder.File("fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
            // The reader has to be started before the tool, because opening a FIFO for writing
            // waits for a reader.
            FifoReader reader(fifo);
            const ToolRun result = run(fifo);
            // This joins the thread, after which `reader.got` is complete.
            reader.Finish(fifo);
            EXPECT_EQ(result.exitCode, op.append ? 1 : 0) << result.err;
            struct stat info;
            ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
            if (!op.append) {
                // FramesIn needs a file that it can open by path, so the bytes that came through
                // the FIFO are put into a plain one.
                const std::string copy = folder.File("through-fifo");
                WriteBytes(copy, reader.got);
                EXPECT_TRUE(holdsResult(copy, 0));
                unlink(copy.c_str());
            } else {
                EXPECT_TRUE(reader.got.empty()) << "an append never opens a pipe";
            }
            unlink(fifo.c_str());
        }
        // Only root can start the tool under another user id.
        if (geteuid() == 0) {
            SCOPED_TRACE("a read-only file, as a user who may not write it");
            const std::string shared = folder.File("shared");
            mkdir(shared.c_str(), 0777);
            // The mode given to mkdir is cut by the umask, so it is set again. The folder above is
            // opened as well, so that the other user can reach this one.
            chmod(shared.c_str(), 0777);
            chmod(folder.path.c_str(), 0755);
            const std::string readOnly = shared + "/read-only.gif", in = shared + "/in.bmp";
            WriteBytes(readOnly, ReadBytes(gif));
            WriteBytes(in, frameBmp);
            // The folder is open to everyone, so this user could replace the file by a rename even
            // though its mode forbids writing. The tool must respect the mode of the file and
            // refuse.
            chmod(readOnly.c_str(), 0444);
            chown(readOnly.c_str(), 65534, 65534);
            const Bytes before = ReadBytes(readOnly);
            const ToolRun result =
                RunToolWith("timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups",
                            op.arguments(loads[o] ? gif : in, readOnly));
            EXPECT_EQ(result.exitCode, 1) << result.err;
            EXPECT_EQ(ReadBytes(readOnly), before);
            // The refusal must not leave a half-made file beside the target either.
            EXPECT_EQ(FolderEntries(shared), (std::vector<std::string>{"in.bmp", "read-only.gif"}));
            std::filesystem::remove_all(shared);
        }
        {
            SCOPED_TRACE("a deep folder and a long name");
            std::string deep = folder.path;
            for (int i = 0; i < 4; ++i) {
                deep += "/" + std::string(100, 'd');
                mkdir(deep.c_str(), 0755);
            }
            // The name has 250 characters, close to the usual limit of 255, so a temporary name
            // made by adding a longer ending to it would not fit. With the four folders, 4 x 101 +
            // 251 = 655 characters follow the path of the test folder.
            const std::string target = deep + "/" + std::string(246, 'n') + ".gif";
            WriteBytes(target, ReadBytes(gif));
            EXPECT_EQ(run(target).exitCode, 0);
            EXPECT_TRUE(holdsResult(target, 3));
            EXPECT_EQ(FolderEntries(deep).size(), 1u);
            std::filesystem::remove_all(folder.File(std::string(100, 'd')));
        }
    }
}

namespace {

// The exit status of the command, or -1 when the shell did not exit normally. For a pipeline, this
// is the status of its last command.
int Shell(const std::string &command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tool() {
    return Quote(QV3_TOOL_PATH);
}

// A BMP file of random 8-bit pixels, large enough that writing it as a GIF
// takes a while.
Bytes LargeBmp(int width, int height) {
    // No row padding is written, which suits widths that are multiples of 4, such as 4000, 1000
    // and 200.
    Bytes file = {'B', 'M'};
    auto put = [&file](uint32_t value, int bytes) {
        // Lowest byte first, as BMP files store numbers: put(1, 2) adds the bytes 1 and 0.
        for (int i = 0; i < bytes; ++i) file.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const uint32_t pixels = uint32_t(width) * uint32_t(height);
    put(14 + 40 + 1024 + pixels, 4);
    put(0, 4);
    // The pixels start after the file header of 14 bytes, the info header of 40 and the 256 colors
    // of 4 bytes each.
    put(14 + 40 + 1024, 4);
    put(40, 4), put(uint32_t(width), 4), put(uint32_t(height), 4), put(1, 2), put(8, 2);
    for (int i = 0; i < 6; ++i) put(0, 4);
    // Multiplying by 0x010101 puts the same value into blue, green and red and leaves the fourth
    // byte 0, which makes a gray ramp.
    for (int i = 0; i < 256; ++i) put(uint32_t(i * 0x010101), 4);
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < pixels; ++i) {
        // The seed is fixed, so every run gets the same image. The byte is taken from bits 16 to
        // 23 because the lowest bits of such a generator repeat after a short cycle, and repeats
        // would make the image easier to compress.
        seed = seed * 1103515245u + 12345u;
        file.push_back(static_cast<uint8_t>(seed >> 16));
    }
    return file;
}

// Waits until `folder` holds an entry whose name begins with `prefix`.
bool WaitForEntry(const std::string &folder, const std::string &prefix) {
    // The sleeps alone add up to 20000 x 0.5 ms = 10 s before this gives up. The short interval
    // matters: callers want to act while the work is still going on.
    for (int i = 0; i < 20000; ++i) {
        for (const std::string &name : FolderEntries(folder))
            if (name.rfind(prefix, 0) == 0) return true;
        usleep(500);
    }
    return false;
}

} // namespace

TEST(Targets, ConcurrentAppendsAllLand) {
    TempFolder folder;
    const std::string anim = folder.File("anim.gif"), bmp = folder.File("frame.bmp");
    WriteBytes(anim, ReadBytes(Sample("rings.gif")));
    ASSERT_EQ(RunTool("load " + Quote(anim) + " 1 " + Quote(bmp)).exitCode, 0);
    const std::string append =
        Tool() + " append " + Quote(bmp) + " " + Quote(anim) + " --delay 10 --quiet";
    // Twenty appends run at the same time. A plain `wait` returns 0 whatever its jobs did, so each
    // failing append leaves a line in a file that is looked for afterwards.
    std::string all = "fails=0; for i in $(seq 20); do (" + append + " || echo failed >>" +
                      Quote(folder.File("failures")) + ") & done; wait";
    ASSERT_EQ(Shell(all), 0);
    EXPECT_FALSE(FileExists(folder.File("failures")));
    // The sample's 3 frames and 20 more. Two appends that both started from the same old file
    // would lose one and give a smaller count.
    EXPECT_EQ(FramesIn(anim), 23);
    EXPECT_EQ(FolderEntries(folder.path), (std::vector<std::string>{"anim.gif", "frame.bmp"}));
}

// The rebuilt animation is written into a file beside the target, opened
// again by name for each frame: in a folder that anyone may write, that file
// swapped for a link to another file is never written through.
TEST(Targets, AFileBesideTheTargetSwappedForALinkIsNeverWrittenThrough) {
    TempFolder folder, shared;
    // The victim lies in the other folder, so it can be changed only through a link.
    chmod(shared.path.c_str(), 0777); // anyone may write it, no sticky bit
    const std::string anim = shared.File("anim.gif"), bmp = folder.File("frame.bmp");
    const std::string victim = folder.File("victim");
    WriteBytes(victim, {'k', 'e', 'e', 'p'});
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(RunTool("load " + Quote(Sample("rings.gif")) + " 0 " + Quote(bmp)).exitCode, 0);
    // An animation of many frames, so that the rebuild opens its file many
    // times.
    WriteBytes(anim, ReadBytes(Sample("rings.gif")));
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(
            Shell(Tool() + " append " + Quote(bmp) + " " + Quote(anim) + " --delay 10 --quiet"), 0);
    // The paths of the entries whose names begin with QV3, the prefix that the tool's working
    // files carry here.
    const auto building = [&] {
        std::vector<std::string> names;
        for (const std::string &name : FolderEntries(shared.path))
            if (name.rfind("QV3", 0) == 0) names.push_back(shared.File(name));
        return names;
    };
    // Only the swapper thread changes this while it runs, and the test reads it after all joins,
    // so it needs no atomic type.
    int swapped = 0;
    // Whether the swap hits a moment between two openings of the file is a matter of timing, hence
    // several rounds.
    for (int round = 0; round < 5; ++round) {
        const Bytes before = ReadBytes(anim);
        std::thread swapper([&] {
            if (!WaitForEntry(shared.path, "QV3")) return;
            for (const std::string &path : building())
                if (unlink(path.c_str()) == 0 && symlink(victim.c_str(), path.c_str()) == 0)
                    ++swapped;
        });
        // The append may succeed or fail, depending on when the swap came. What must hold is that
        // the victim keeps its bytes and that a failure leaves the animation as it was.
        const int exitCode = Shell(Tool() + " append " + Quote(bmp) + " " + Quote(anim) +
                                   " --delay 10 --quiet --rebuild --force 2>/dev/null");
        swapper.join();
        EXPECT_EQ(ReadBytes(victim), (Bytes{'k', 'e', 'e', 'p'})) << "round " << round;
        if (exitCode != 0) {
            EXPECT_EQ(ReadBytes(anim), before) << "round " << round;
        }
        // Links left from this round would otherwise be found at once by the wait of the next one.
        for (const std::string &path : building()) unlink(path.c_str());
        // A round whose move took the link over the target starts again.
        struct stat info;
        if (lstat(anim.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            unlink(anim.c_str());
            WriteBytes(anim, before);
        }
    }
    // Without one successful swap the checks above would have shown nothing.
    EXPECT_GT(swapped, 0);
}

namespace {

// A large input image, a target beside it, and a temporary folder of the
// tool's own.
struct SignalScene {
    // The folders stand first because members are initialized in the order of their declaration,
    // and the paths below are made from `folder`.
    TempFolder folder, temporary;
    const std::string big = folder.File("big.bmp"), target = folder.File("target.gif");
    Bytes before;
    explicit SignalScene(int size) {
        WriteBytes(big, LargeBmp(size, size));
        WriteBytes(target, ReadBytes(Sample("rings.gif")));
        before = ReadBytes(target);
    }
};

} // namespace

TEST(Targets, ASignalCancelsAndLeavesNothing) {
    // This gives 16 million pixels of noise, enough work for a signal to arrive in the middle of
    // it.
    SignalScene scene(4000);
    const TempFolder &folder = scene.folder, &temporary = scene.temporary;
    const std::string &big = scene.big, &target = scene.target;
    const Bytes &before = scene.before;
    struct Case {
        const char *command;
        int signal;
        std::string watch; // where the file of the work in progress appears
    } cases[] = {{"save", SIGINT, folder.path},
                 {"append", SIGTERM, folder.path},
                 {"save", SIGHUP, folder.path}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set in the child only, so the environment of the test program does not change.
            setenv("TMPDIR", temporary.path.c_str(), 1);
            // The argument list has a fixed length, so for a save the place of --rebuild is filled
            // by a second --quiet.
            execl(QV3_TOOL_PATH, QV3_TOOL_PATH, c.command, big.c_str(), target.c_str(), "--quiet",
                  std::string(c.command) == "append" ? "--rebuild" : "--quiet", "--force",
                  static_cast<char *>(nullptr));
            // Reached only when the tool could not be started. _exit leaves without running the
            // exit handlers of the test program that the child was copied from.
            _exit(127);
        }
        // The signal is sent only once the working file exists, so it interrupts real work and
        // there is something to clean up.
        EXPECT_TRUE(WaitForEntry(c.watch, "QV3"));
        kill(child, c.signal);
        int status = 0;
        waitpid(child, &status, 0);
        // The tool must end by its own exit, not be killed by the signal, since a killed process
        // could not remove its file. The status is 128 plus the signal number: 130 for SIGINT, 143
        // for SIGTERM and 129 for SIGHUP.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        EXPECT_EQ(ReadBytes(target), before);
        EXPECT_EQ(FolderEntries(folder.path), (std::vector<std::string>{"big.bmp", "target.gif"}));
        EXPECT_TRUE(FolderEntries(temporary.path).empty());
    }
}

TEST(Targets, BombsAreRefusedQuickly) {
    TempFolder folder;
    // A frame of 65535 x 65535 pixels declared in a few bytes.
    const std::string huge = folder.File("huge.gif");
    // The frame claims about 4.29 billion pixels, while its data is three 3-bit codes: clear 4,
    // pixel 1 and end 5, which pack to 4 + (1 << 3) + (5 << 6) = 0x014C, stored low byte first.
    WriteBytes(huge, GifBuilder()
                         .Header()
                         .Screen(1, 1, 0)
                         .Descriptor(65535, 65535, 0)
                         .ImageData(2, {0x4C, 0x01})
                         .Trailer()
                         .bytes);
    // A BMP file that declares 20000 x 20000 pixels and holds none of them.
    Bytes declared = LargeBmp(2, 2);
    // Width and height stand at offsets 18 and 22, low byte first, and 0x4E20 is 20000. The file
    // still ends after the 4 pixels it was made with.
    for (int i = 0; i < 2; ++i) {
        declared[18 + 4 * i] = 0x20;
        declared[19 + 4 * i] = 0x4E;
    }
    const std::string declaredBmp = folder.File("declared.bmp");
    WriteBytes(declaredBmp, declared);
    // Each refusal must also give its reason. The two device inputs never end, so the tool has to
    // give up without reading to an end. With --max-pixels 0 the last file gets past the pixel
    // limit and is refused for its missing data instead.
    struct Case {
        std::string arguments;
        const char *inErr;
    } cases[] = {
        {"load " + Quote(huge) + " 0 " + Quote(folder.File("out.bmp")), "--max-pixels"},
        {"frames " + Quote(huge) + " " + Quote(folder.File("frames")), "--max-pixels"},
        {"load " + Quote(huge) + " 0 " + Quote(folder.File("out.bmp")) + " --max-pixels 1000",
         "limit of 1000"},
        {"save /dev/zero " + Quote(folder.File("out.gif")),
         "not a PNG, BMP, JPEG, WebP or GIF file"},
        {"save /dev/urandom " + Quote(folder.File("out.gif")), "cannot read"},
        {"save " + Quote(declaredBmp) + " " + Quote(folder.File("out.gif")), "--max-pixels"},
        {"save " + Quote(declaredBmp) + " " + Quote(folder.File("out.gif")) + " --max-pixels 0",
         "cut short"},
    };
    for (const Case &c : cases) {
        // A run stopped by the time limit does not exit with 1, so a slow refusal fails as well.
        const ToolRun run = RunToolWith("timeout 5", c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.arguments << ": " << run.err;
    }
    std::vector<std::string> left = FolderEntries(folder.path);
    // The folder for the frames has been made but holds nothing, and no output file was left
    // behind.
    EXPECT_EQ(left, (std::vector<std::string>{"declared.bmp", "frames", "huge.gif"}));
    EXPECT_TRUE(FolderEntries(folder.File("frames")).empty());
}

TEST(Targets, StandardInputAndOutputInAPipe) {
    TempFolder folder, temporary;
    const std::string out = folder.File("out.gif"), json = folder.File("info.json");
    const std::string env = "TMPDIR=" + Quote(temporary.path) + " ";
    // Frame 1 goes from one tool to the next without a named file. The shell reports only the
    // status of the save at the end, so the frame count of the result is checked too.
    ASSERT_EQ(Shell("cat " + Quote(Sample("rings.gif")) + " | " + env + Tool() + " load - 1 - | " +
                    env + Tool() + " save - - > " + Quote(out)),
              0);
    EXPECT_EQ(FramesIn(out), 1);
    ASSERT_EQ(Shell("cat " + Quote(out) + " | " + env + Tool() + " info - --json > " + Quote(json)),
              0);
    const Bytes text = ReadBytes(json);
    const std::string described(text.begin(), text.end());
    EXPECT_EQ(described.find("{\"file\":\"-\",\"version\":\"GIF89a\""), 0u) << described;
    EXPECT_TRUE(FolderEntries(temporary.path).empty()) << "the spooled input is removed";
    // An append cannot have standard output as its target. It ends with status 2, unlike the
    // refusals with status 1 above.
    EXPECT_EQ(Shell(Tool() + " append " + Quote(folder.File("x.bmp")) + " - 2>/dev/null"), 2);
}

namespace {

// The tool started with `setup` run in the child first (limits, streams),
// its stdout and stderr to `err` unless setup redirects them.
pid_t StartTool(
    const std::vector<std::string> &arguments, const std::string &temporary,
    const std::function<void()> &setup = [] {}) {
    // The caller gets the process id at once and has to collect the child with WaitForExit.
    const pid_t child = fork();
    if (child == 0) {
        setenv("TMPDIR", temporary.c_str(), 1);
        // Run between fork and exec: limits and redirected streams set here carry over into the
        // tool and leave the test program alone.
        setup();
        std::vector<char *> argv = {const_cast<char *>(QV3_TOOL_PATH)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execv(QV3_TOOL_PATH, argv.data());
        _exit(127);
    }
    return child;
}

// The exit status, or -1 when the tool did not end within `seconds` (it
// is killed then).
int WaitForExit(pid_t child, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        // Polling without blocking is what makes the time limit possible. A child killed by a
        // signal is reported as 128 plus its number, as a shell does, so 130 stands for both ways
        // of ending at SIGINT.
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(child, SIGKILL);
    // The killed child is collected as well, so that it does not stay behind as a zombie.
    waitpid(child, &status, 0);
    return -1;
}

} // namespace

// The exit status says what happened: a wait for a lock or a full pipe ends
// at a signal with the cancel's status and nothing changed; a file size
// limit or a full disk fails with the system's reason and leaves nothing; a
// signal that comes once the work is done does not turn it into a cancel.
TEST(Targets, TheExitStatusTellsTheTruth) {
    SignalScene scene(1000);
    const TempFolder &folder = scene.folder, &temporary = scene.temporary;
    const std::string &big = scene.big, &target = scene.target;
    const Bytes &before = scene.before;
    // What must hold after each failed or cancelled run: no new file in either folder, and the
    // target byte for byte as before.
    const auto onlyInputs = [&] {
        EXPECT_EQ(FolderEntries(folder.path), (std::vector<std::string>{"big.bmp", "target.gif"}));
        EXPECT_TRUE(FolderEntries(temporary.path).empty());
        EXPECT_EQ(ReadBytes(target), before);
    };
    {
        SCOPED_TRACE("an append waiting for another's lock");
        // An flock lock needs no write access, so opening for reading is enough. The tool opens
        // the file for itself, and its own lock request then has to wait for this one.
        const int held = open(target.c_str(), O_RDONLY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        const pid_t child =
            StartTool({"append", big, target, "--quiet", "--rebuild", "--force"}, temporary.path);
        // Time for the tool to start and reach the wait before the signal comes.
        usleep(300000);
        kill(child, SIGINT);
        EXPECT_EQ(WaitForExit(child, 10), 130);
        close(held);
        onlyInputs();
    }
    {
        SCOPED_TRACE("a save into a pipe that nobody reads");
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t child = StartTool({"save", big, "-", "--quiet"}, temporary.path,
                                      [&] { dup2(pipeEnds[1], STDOUT_FILENO); });
        // The read end stays open but unread, so the pipe fills up and the tool blocks while
        // writing. Were it closed too, the write would fail instead of waiting.
        close(pipeEnds[1]);
        usleep(300000);
        kill(child, SIGTERM);
        EXPECT_EQ(WaitForExit(child, 10), 143);
        close(pipeEnds[0]);
        onlyInputs();
    }
    {
        SCOPED_TRACE("a file size limit");
        const std::string out = folder.File("limited.gif");
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        const pid_t child = StartTool({"save", big, out, "--quiet"}, temporary.path, [&] {
            // 64 KiB is far less than a million noise pixels need as a GIF. Going over this limit
            // raises SIGXFSZ, which ends a process by default; exit status 1 with a message shows
            // that the tool handles the case as a failed write.
            const rlimit limit = {65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            dup2(errors[1], STDERR_FILENO);
        });
        // The read below sees the end only when all write ends are closed, this copy included.
        close(errors[1]);
        std::string said;
        char buffer[512];
        // The messages are read before the wait, so that the tool cannot block on a full pipe.
        for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, size_t(n));
        close(errors[0]);
        EXPECT_EQ(WaitForExit(child, 20), 1);
        EXPECT_NE(said.find("File too large"), std::string::npos) << said;
        onlyInputs();
    }
    if (geteuid() == 0) {
        SCOPED_TRACE("a full disk");
        TempFolder small;
        // A file system of 256 KiB in memory stands in for the full disk; mounting it needs root.
        ASSERT_EQ(system(("mount -t tmpfs -o size=256k qv3full " + Quote(small.path)).c_str()), 0);
        const ToolRun run =
            RunTool("save " + Quote(big) + " " + Quote(small.File("out.gif")) + " --quiet");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
        EXPECT_TRUE(FolderEntries(small.path).empty());
        // Unmounted before `small` is destroyed, because a folder that is a mount point cannot be
        // removed.
        EXPECT_EQ(system(("umount " + Quote(small.path)).c_str()), 0);
    }
    {
        SCOPED_TRACE("signals late and early");
        const std::string frame = folder.File("frame.bmp");
        // A small image keeps each append short, so that the signals below can fall before, during
        // and after the work.
        WriteBytes(frame, LargeBmp(200, 200));
        int appended = 0, cancelled = 0;
        for (int round = 0; round < 40; ++round) {
            const int framesBefore = FramesIn(target);
            const Bytes was = ReadBytes(target);
            const pid_t child = StartTool(
                {"append", frame, target, "--quiet", "--rebuild", "--force"}, temporary.path);
            // The delay grows by 0.5 ms a round, from 0 to 19.5 ms.
            usleep(useconds_t(round * 500));
            kill(child, SIGINT);
            const int exitCode = WaitForExit(child, 20);
            // Only two outcomes are allowed: status 0 with exactly one frame more, or 130 with the
            // target unchanged. A frame added under a cancel status, or a success without its
            // frame, fails here.
            if (exitCode == 0) {
                ++appended;
                EXPECT_EQ(FramesIn(target), framesBefore + 1) << "round " << round;
            } else {
                ++cancelled;
                EXPECT_EQ(exitCode, 130) << "round " << round;
                EXPECT_EQ(ReadBytes(target), was) << "round " << round;
            }
            EXPECT_TRUE(FolderEntries(temporary.path).empty()) << "round " << round;
        }
        EXPECT_GT(cancelled, 0);
    }
}
