/*
 * Checks that a file written through base::StagedFile shows up under its own name only once commit
 * succeeds. Each test works in its own temporary folder and takes the same path: create, write,
 * optionally finish, then commit or drop. The helpers read the outcome back from the disk:
 * permission bits through stat, and the number of names in the folder, which reveals a temporary
 * file left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "StagedFile.h"
#include "TempDir.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so results
    // compare directly with octal modes. After a failed stat the zeroed struct gives 0.
    return st.st_mode & 07777;
}

// The iterator skips "." and "..", so an empty folder counts 0.
size_t entries(const TempDir& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

TEST(StagedFileTest, TargetChangesOnlyAtCommitAndKeepsItsMode) {
    TempDir dir;
    std::string error;
    std::string target = dir.file("out.txt");
    // The umask belongs to the whole process, so it is fixed for the one create and commit that
    // depend on it, then put back.
    mode_t old_mask = ::umask(027);
    {
        auto f = base::StagedFile::create(target, error);
        ASSERT_TRUE(f) << error;
        ASSERT_TRUE(f->write("new", error));
        EXPECT_FALSE(std::filesystem::exists(target));
        ASSERT_TRUE(f->commit(true, error)) << error;
    }
    ::umask(old_mask);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);  // 0666 less the umask

    // 0604 differs from the 0640 a new file got above, so finding it after the last commit shows
    // that the mode came from the replaced file.
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    {
        auto f = base::StagedFile::create(target, error);
        ASSERT_TRUE(f) << error;
        ASSERT_TRUE(f->write("second", error));
        // With true, commit refuses an existing target; with false, as in the last block, it
        // replaces it.
        EXPECT_FALSE(f->commit(true, error));  // will not replace
        EXPECT_EQ(read_file(target), "new");
    }
    EXPECT_EQ(entries(dir), 1u);  // the temporary file is gone
    {
        auto f = base::StagedFile::create(target, error);
        ASSERT_TRUE(f && f->write("third", error));
        // Dropped without a commit: nothing changes.
    }
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(dir), 1u);
    {
        auto f = base::StagedFile::create(target, error);
        ASSERT_TRUE(f && f->write("fourth", error) && f->finish(error) && f->commit(false, error)) << error;
    }
    EXPECT_EQ(read_file(target), "fourth");
    EXPECT_EQ(mode_of(target), 0604u);
}

// Any name a folder takes can be written: a long one gets a short
// temporary name in the same folder.
TEST(StagedFileTest, EveryNameLengthTheFolderTakesIsWritten) {
    TempDir dir;
    // The suffix has 12 characters: a 243-character name plus suffix makes exactly 255, while 244
    // would make 256 and needs the short form.
    for (size_t length : {1u, 200u, 243u, 244u, 247u, 254u, 255u}) {
        const std::string target = dir.file(std::string(length, 'n'));
        const std::string temp = base::temporary_beside(target, ".tmp01234567");
        const std::string folder = dir.path().string() + "/";
        EXPECT_EQ(temp.substr(0, folder.size()), folder) << length;
        EXPECT_LE(temp.size() - folder.size(), 255u) << length;
        std::string error;
        {
            auto f = base::StagedFile::create(target, error);
            ASSERT_TRUE(f) << length << ": " << error;
            ASSERT_TRUE(f->write("x", error) && f->finish(error) && f->commit(false, error)) << length << ": " << error;
        }
        EXPECT_EQ(read_file(target), "x") << length;
        std::filesystem::remove(target);
        EXPECT_EQ(entries(dir), 0u) << length;
    }
    EXPECT_EQ(base::temporary_beside("a/b", ".t"), "a/b.t");
    EXPECT_EQ(base::temporary_beside("b", ".t"), "b.t");
    // When name and suffix together pass 255, the suffix alone becomes the name: 255 + 2 here, 250
    // + 7 in the next case. The folder part is kept and does not count.
    EXPECT_EQ(base::temporary_beside(std::string(255, 'b'), ".t"), ".t");
    EXPECT_EQ(base::temporary_beside("/d/" + std::string(250, 'b'), ".tmp123"), "/d/.tmp123");
}

TEST(StagedFileTest, AGivenModeHoldsForNewAndReplacedFiles) {
    TempDir dir;
    std::string error;
    const std::string target = dir.file("secret.txt");
    // With no umask to clear bits, 0600 can only come from the mode passed to create.
    const mode_t old_mask = ::umask(0);
    {
        auto f = base::StagedFile::create(target, error, 0600);
        ASSERT_TRUE(f && f->write("a", error) && f->commit(false, error)) << error;
    }
    ::umask(old_mask);
    EXPECT_EQ(mode_of(target), 0600u);
    // Widens the existing file first: a mode given to create wins over the one the target already
    // has.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    {
        auto f = base::StagedFile::create(target, error, 0600);
        ASSERT_TRUE(f && f->write("b", error) && f->commit(false, error)) << error;
    }
    EXPECT_EQ(read_file(target), "b");
    EXPECT_EQ(mode_of(target), 0600u);
}

// Create itself must refuse these targets, before anything is written. A missing parent folder is
// also an error. Reading other.txt last shows that the file behind the link was left alone.
TEST(StagedFileTest, ALinkOrFolderIsNotWrittenThrough) {
    TempDir dir;
    std::string other = dir.write("other.txt", "keep");
    ASSERT_EQ(::symlink(other.c_str(), dir.file("link.txt").c_str()), 0);
    std::filesystem::create_directories(dir.file("folder"));
    std::string error;
    EXPECT_FALSE(base::StagedFile::create(dir.file("link.txt"), error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(base::StagedFile::create(dir.file("folder"), error));
    EXPECT_FALSE(base::StagedFile::create(dir.file("none/x.txt"), error));
    EXPECT_EQ(read_file(other), "keep");
}

}  // namespace
