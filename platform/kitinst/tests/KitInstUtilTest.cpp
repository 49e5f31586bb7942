/*
 * Drives the installer's helper functions against real files, child processes and environment
 * settings, mostly inside a temporary folder made for each test. The checks go from judging a
 * destination path, through creating folders and reading the two tables, to the copy itself.
 * Copies run through KVXInsCommande, which returns 1 for success and 0 for failure and leaves its
 * report in an output string; the tests read both and then look at the resulting tree. Files being
 * written carry names containing ".kvxcopy.", so several tests search the destination for that
 * mark. Some tests change the environment or fork, so they depend on scoped settings and on
 * reaping their children.
 */
#include "KitInstUtil.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TempDir.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The paths are separate elements of the vector, so a blank in a path needs no quoting. Source
// comes before target.
std::vector<std::string> xcopy(const std::string& from, const std::string& to) {
    return {"XCopy", "/Q", "/E", "/I", "/S", from, to};
}

// Every entry below a folder, as "path kind" lines, for comparing trees.
std::vector<std::string> leftovers(const std::string& root) {
    // Keeps just the paths whose file name contains the mark of a part file. The iterator throws
    // when the root does not exist, so callers must be sure that the folder is there.
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".kvxcopy.") != std::string::npos) found.push_back(e.path().string());
    return found;
}

TEST(KitInstUtil, SyntaxOfDestinations) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"/opt/a b/c", 0}, {"/x", 0}, {"relative/x", -1}, {"", -1}, {"/a//b", -1}, {"/a/b/", -1},
        {"/a/./b", -1},    {"/a/../b", -1}, {"/", -1}, {"/a\tb", -1}, {"/a\nb", -1},
    };
    for (const auto& c : cases) {
        std::string message;
        // The message starts empty for each case, so the next check proves that a refusal sets a
        // text and an accepted path leaves none.
        EXPECT_EQ(KVXInsCheckSyntaxDir(c.text, message), c.want) << c.text;
        EXPECT_EQ(message.empty(), c.want == 0) << c.text;
    }
}

TEST(KitInstUtil, ClassifiesDestinations) {
    TempDir t;
    std::string message;
    // The results tell four states apart: 3 for a path that does not exist, 1 for a folder without
    // a PRESENT file, 2 for a folder with one, and -1 with a message when the path is a file.
    EXPECT_EQ(KVXInsCheckEmptyDir(t.file("none/deeper"), message), 3);
    EXPECT_EQ(KVXInsCheckEmptyDir(t.str(), "", message), 1);
    t.write("file", "x");
    EXPECT_EQ(KVXInsCheckEmptyDir(t.file("file"), message), -1);
    EXPECT_NE(message, "");
    fs::create_directories(t.file("d/control/PRESENT"));
    EXPECT_EQ(KVXInsCheckEmptyDir(t.file("d"), message), 1);  // a folder is no PRESENT
    // An empty PRESENT is enough for 2: this check looks at the file's existence and not at its
    // records.
    t.write("e/control/PRESENT", "");
    EXPECT_EQ(KVXInsCheckEmptyDir(t.file("e"), message), 2);
}

TEST(KitInstUtil, CreatesFoldersWithTheirParents) {
    TempDir t;
    EXPECT_EQ(KVXInsCreateDirectory(t.file("a/b c/d")), 0);
    EXPECT_TRUE(fs::is_directory(t.file("a/b c/d")));
    // Creating a folder that already exists counts as success, so a repeated install can make the
    // same call.
    EXPECT_EQ(KVXInsCreateDirectory(t.file("a/b c/d")), 0);
    t.write("f", "x");
    // Clearing errno first makes sure that the ENOTDIR below comes from this call, which meets the
    // regular file "f" where it needs a parent folder.
    errno = 0;
    EXPECT_EQ(KVXInsCreateDirectory(t.file("f/g")), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(KitInstUtil, FreeSpaceAndItsTestSettings) {
    TempDir t;
    uint64_t kb = 0;
    std::string message;
    {
        ScopedEnv unset("KVX_INS_AVAIL_KB", nullptr);
        ScopedEnv none("KVX_INS_AVAIL_FAILS", nullptr);
        // The path does not exist yet, as with a fresh destination, and the call must still find
        // the free space for it.
        ASSERT_EQ(KVXInsComputeAvailSpace(t.file("not/yet"), kb, message), 0) << message;
        EXPECT_GT(kb, 0u);
    }
    // 6291456 KB is 6 * 1024 * 1024 KB, or 6 GiB; the setting comes back unscaled in place of the
    // real free space.
    ScopedEnv avail("KVX_INS_AVAIL_KB", "6291456");
    EXPECT_EQ(KVXInsComputeAvailSpace(t.str(), kb, message), 0);
    EXPECT_EQ(kb, 6291456u);
    {
        ScopedEnv fat("KVX_INS_FAT", "1");
        EXPECT_EQ(KVXInsIsFat(t.str()), 1);
    }
    ScopedEnv fat("KVX_INS_FAT", nullptr);
    EXPECT_EQ(KVXInsIsFat(t.str()), 0);
}

TEST(KitInstUtil, MediumAndDestinationChecks) {
    TempDir t;
    std::unique_ptr<KVXINSMediaToc> media;
    std::string message;
    EXPECT_EQ(InitMediaToc(t.file("TOC"), media, message), -1);
    EXPECT_NE(message.find("TOC"), std::string::npos);
    fs::create_directory(t.file("TOC"));
    EXPECT_EQ(InitMediaToc(t.file("TOC"), media, message), -1);
    EXPECT_NE(message.find("not a regular file"), std::string::npos);
    t.write("empty/TOC", "# nothing\n\n");
    // A table without records gives 0 but a null pointer, so a caller has to test the pointer as
    // well as the result.
    EXPECT_EQ(InitMediaToc(t.file("empty/TOC"), media, message), 0);
    EXPECT_EQ(media, nullptr);
    // This table parses well, but its one package is of kind 3 and not 9, so the failure comes
    // from the check of its contents and not from reading it.
    t.write("other/TOC", "GALEVEL R1\nPACKAGE X kind=3 type=5 units=0 label=\n");
    ASSERT_EQ(InitMediaToc(t.file("other/TOC"), media, message), 0);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(KVXInsCheckMediaSMP(media.get(), message), -1);
    t.write("m/TOC", "GALEVEL R1\nPACKAGE S kind=9 type=5 units=1 label=\nUNIT s.smp package=S volume=1 size=1\n");
    ASSERT_EQ(InitMediaToc(t.file("m/TOC"), media, message), 0);
    EXPECT_EQ(KVXInsCheckMediaSMP(media.get(), message), 0);

    std::unique_ptr<KVXINSInstToc> inst;
    // The link points to a table that was just read without error, so -2 can only be due to its
    // being a link.
    fs::create_symlink(t.file("m/TOC"), t.file("link"));
    EXPECT_EQ(InitInstallToc(t.file("link"), inst, message), -2);
    t.write("bad", "UNIT x.smp\n");
    EXPECT_EQ(InitInstallToc(t.file("bad"), inst, message), -2);
    // The 3 added characters are ":1:", which ties the message to the file's path and its first
    // line.
    EXPECT_EQ(message.substr(0, t.file("bad").size() + 3), t.file("bad") + ":1:");
    // Same package and unit as the medium but level R2 against R1: the set does not count as
    // installed, and the level check reports the difference with 1. The p1 table below differs
    // only in its level, R1, and there the set counts as installed.
    t.write("p2", "GALEVEL R2\nPACKAGE S kind=9 type=5 units=1 label=\nUNIT s.smp package=S volume=1 size=1\n");
    ASSERT_EQ(InitInstallToc(t.file("p2"), inst, message), 0);
    EXPECT_EQ(KVXInsCheckInstallSMP(inst.get(), media.get(), message), 0);
    EXPECT_EQ(KVXInsCheckPrereqGA(inst.get(), media.get(), message), 1);
    t.write("p1", "GALEVEL R1\nPACKAGE S kind=9 type=5 units=1 label=\nUNIT s.smp package=S volume=1 size=1\n");
    ASSERT_EQ(InitInstallToc(t.file("p1"), inst, message), 0);
    EXPECT_EQ(KVXInsCheckInstallSMP(inst.get(), media.get(), message), 1);
}

TEST(KitInstUtil, OnlyTheCopyCommandRuns) {
    std::string out;
    // The command word is compared before anything runs, so a shell line ends as a refusal with a
    // fixed text. The two calls after it fail for a missing target and for the wrong letter case.
    EXPECT_EQ(KVXInsCommande({"sh", "-c", "touch /tmp/x"}, out), 0);
    EXPECT_EQ(out, "unknown command\n");
    EXPECT_EQ(KVXInsCommande({"XCopy", "/Q", "/E", "/I", "/S", "a"}, out), 0);
    EXPECT_EQ(KVXInsCommande({"xcopy", "/Q", "/E", "/I", "/S", "a", "b"}, out), 0);
}

TEST(KitInstUtil, CopiesATreeWithLinksModesAndTimes) {
    TempDir t;
    t.write("src/top.txt", "top");
    t.write("src/with blank.txt", "blank");
    t.write("src/sub/deep/file.bin", std::string(300000, 'x'));
    t.write("src/tool", "#!/bin/sh\n");
    ::chmod(t.file("src/tool").c_str(), 04755);
    ::chmod(t.file("src/top.txt").c_str(), 0600);
    fs::create_directories(t.file("src/empty"));
    fs::create_symlink("top.txt", t.file("src/link"));
    ASSERT_EQ(::mkfifo(t.file("src/fifo").c_str(), 0644), 0);
    // The second element is the modification time. It is set after the file's last write, which
    // would otherwise replace it with the present time.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.file("src/top.txt").c_str(), times, 0), 0);
    // A file of the same name is replaced.
    t.write("dst/unit/top.txt", "old content that is longer");

    std::string out;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    bool ended = false;
    int r = KVXInsCommande(xcopy(t.file("src"), t.file("dst/unit")), out, [&](uint64_t c, uint64_t total, bool done) {
        calls.emplace_back(c, total);
        ended = ended || done;
    });
    ASSERT_EQ(r, 1) << out;
    // The five are top.txt, "with blank.txt", file.bin, tool and the link. Folders are not
    // counted, and the fifo is reported but does not make the copy fail.
    EXPECT_NE(out.find("5 File(s) copied"), std::string::npos) << out;
    EXPECT_NE(out.find("fifo: not copied"), std::string::npos) << out;
    EXPECT_TRUE(ended);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().first, 0u);
    EXPECT_EQ(calls.back().first, calls.back().second);
    // The total is 300018 bytes, the sum of the four regular files; the link counts as a file
    // above but adds no bytes here.
    EXPECT_EQ(calls.back().second, 3u + 5u + 300000u + 10u);

    EXPECT_EQ(testing_support::read_file(t.file("dst/unit/top.txt")), "top");
    EXPECT_EQ(testing_support::read_file(t.file("dst/unit/with blank.txt")), "blank");
    EXPECT_EQ(testing_support::read_file(t.file("dst/unit/sub/deep/file.bin")).size(), 300000u);
    EXPECT_TRUE(fs::is_directory(t.file("dst/unit/empty")));
    EXPECT_TRUE(fs::is_symlink(t.file("dst/unit/link")));
    EXPECT_EQ(fs::read_symlink(t.file("dst/unit/link")), "top.txt");
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.file("dst/unit/fifo"))));
    struct stat st {};
    ASSERT_EQ(::stat(t.file("dst/unit/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit
    ASSERT_EQ(::stat(t.file("dst/unit/top.txt").c_str(), &st), 0);
    // The source had 0600: modes are brought to a common form and not carried over as they are,
    // while the modification time is kept.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    ASSERT_EQ(::stat(t.file("dst/unit/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(leftovers(t.file("dst")).empty());
}

// A stop signal in the middle of a file's copy removes the part being
// written before the process ends by that signal.
TEST(KitInstUtil, AStopSignalDuringACopyLeavesNoPart) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        // 3 MiB, so that progress is reported while the file is still partly written; the callback
        // raises the signal only at such a moment.
        dir.write("src/big.bin", std::string(3 << 20, 'b'));
        // Pending output is flushed before the fork so that the child does not inherit a copy of
        // it.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::string output;
            KVXInsCommande(xcopy(dir.file("src"), dir.file("dst")), output, [sig](uint64_t copied, uint64_t, bool done) {
                if (copied > 0 && !done) ::raise(sig);
            });
            ::_exit(0);  // not reached: the signal ends the child
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A normal exit would mean that the signal was swallowed or that no report came in
        // mid-copy; the parent must see the very signal that was raised.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
        // This must hold before leftovers() runs, since its iterator throws on a missing folder.
        ASSERT_TRUE(fs::exists(dir.file("dst"))) << sig;
        EXPECT_EQ(leftovers(dir.file("dst")), std::vector<std::string>{}) << sig;
        EXPECT_FALSE(fs::exists(dir.file("dst/big.bin"))) << sig;
    }
}

// Parts that an earlier install left (its process ended) go at the next
// copy into that folder; a part of a process that still runs, and anything
// that is not a file or a link, stay.
TEST(KitInstUtil, ACopyRemovesThePartsOfEndedInstalls) {
    TempDir dir;
    dir.write("src/unit/a.txt", "a\n");
    // The child ends at once and is reaped, which leaves a process number that belongs to an ended
    // process.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string gone = ".kvxcopy." + std::to_string(ended) + ".3";
    // The parent of the test process is still running, so its number stands for another install at
    // work.
    const std::string running = ".kvxcopy." + std::to_string(::getppid()) + ".0";
    dir.write("dst/unit/" + gone, std::string(1000, 'p'));
    dir.write("dst/" + gone, "p");
    fs::create_symlink("nowhere", dir.file("dst/.kvxcopy." + std::to_string(ended) + ".4"));
    dir.write("dst/unit/" + running, "p");
    fs::create_directories(dir.file("dst/.kvxcopy." + std::to_string(ended) + ".5"));
    dir.write("dst/unit/.kvxcopy.x.1", "not a part's name");
    std::string output;
    ASSERT_EQ(KVXInsCommande(xcopy(dir.file("src"), dir.file("dst")), output), 1) << output;
    EXPECT_FALSE(fs::exists(dir.file("dst/unit/" + gone)));
    EXPECT_FALSE(fs::exists(dir.file("dst/" + gone)));
    // The link leads nowhere, so exists() would be false even if it were still there; is_symlink
    // looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(dir.file("dst/.kvxcopy." + std::to_string(ended) + ".4")));
    EXPECT_TRUE(fs::exists(dir.file("dst/unit/" + running)));
    EXPECT_TRUE(fs::is_directory(dir.file("dst/.kvxcopy." + std::to_string(ended) + ".5")));
    EXPECT_TRUE(fs::exists(dir.file("dst/unit/.kvxcopy.x.1")));
    EXPECT_EQ(testing_support::read_file(dir.file("dst/unit/a.txt")), "a\n");
}

TEST(KitInstUtil, NeverFollowsALinkInTheDestinationOrForTheSource) {
    TempDir t;
    t.write("src/sub/f", "new");
    t.write("elsewhere/f", "precious");
    fs::create_directories(t.file("dst/unit"));
    // The source has a real folder "sub" with a file "f". If the copy went through this link, it
    // would overwrite elsewhere/f.
    fs::create_directory_symlink(t.file("elsewhere"), t.file("dst/unit/sub"));
    std::string out;
    EXPECT_EQ(KVXInsCommande(xcopy(t.file("src"), t.file("dst/unit")), out), 0);
    EXPECT_NE(out.find("sub: "), std::string::npos) << out;
    EXPECT_EQ(testing_support::read_file(t.file("elsewhere/f")), "precious");
    EXPECT_EQ(fs::directory_iterator(t.file("elsewhere")) != fs::directory_iterator(), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.file("elsewhere")), fs::directory_iterator()), 1);

    // The target itself a link; the source a link.
    fs::create_directory_symlink(t.file("elsewhere"), t.file("dst/linked"));
    EXPECT_EQ(KVXInsCommande(xcopy(t.file("src"), t.file("dst/linked")), out), 0);
    fs::create_directory_symlink(t.file("src"), t.file("srclink"));
    EXPECT_EQ(KVXInsCommande(xcopy(t.file("srclink"), t.file("dst/other")), out), 0);
    // Still the one file "f": following dst/linked would have created "sub" in this folder and
    // made the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.file("elsewhere")), fs::directory_iterator()), 1);
}

}  // namespace
