// File-system wrappers of the storage engine.
#include "FaultFs.h"
#include "QRNError.h"
#include "QRNPFSFileSystem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::FaultInjector;
using testing_support::ScopedIoHook;
using testing_support::TempDir;
using testing_support::read_file;

namespace {

// Each test gets its own temporary folder and begins with an empty list of pending errors, so
// reported() searches only what the test's own calls left there. It formats the list without
// emptying it, which lets a test look at the same failure more than once; a test that wants to
// tell two failures apart calls err_clear() between them.
class FileSystem : public ::testing::Test {
protected:
    void SetUp() override { err_clear(); }
    void TearDown() override { err_clear(); }
    static bool reported(const std::string& text) { return err_format_pending().find(text) != std::string::npos; }
    TempDir dir;
};

}  // namespace

// The last argument of each call is the tolerance. With 0 the call fails and leaves an error; with
// 1 or 2 it returns 0 and leaves none. Four cases work on a path that is not there, create_dir on
// a folder that is.
TEST_F(FileSystem, TolerantCallsAcceptChangesAlreadyMade) {
    const std::string missing = dir.file("missing");
    const struct {
        const char* name;
        std::function<int(int)> call;
    } cases[] = {
        {"remove_file", [&](int t) { return fs_remove_file(missing.c_str(), t); }},
        {"remove_dir", [&](int t) { return fs_remove_dir(missing.c_str(), nullptr, t); }},
        {"remove_tree", [&](int t) { return fs_remove_tree(missing.c_str(), t); }},
        {"rename", [&](int t) { return fs_elem_rename(missing.c_str(), dir.file("to").c_str(), t); }},
        {"create_dir", [&](int t) { return fs_create_dir(dir.str().c_str(), t); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        err_clear();
        EXPECT_EQ(c.call(0), -1);
        EXPECT_GT(err_pending_count(), 0);
        // The strict call's error has to go first, or the count of 0 checked after the two
        // tolerant calls could not hold.
        err_clear();
        EXPECT_EQ(c.call(1), 0);
        EXPECT_EQ(c.call(2), 0);
        EXPECT_EQ(err_pending_count(), 0);
    }
    // An existing file is not an existing folder, even when tolerant.
    dir.write("plain", "x");
    EXPECT_EQ(fs_create_dir(dir.file("plain").c_str(), 1), -1);
    EXPECT_TRUE(reported("The file already exists."));
}

TEST_F(FileSystem, CreateFileStrictEmptiesTolerantKeeps) {
    std::string f = dir.write("f", "content");
    ASSERT_EQ(fs_create_file(f.c_str(), 0644, 1), 0);
    EXPECT_EQ(read_file(f), "content");
    // Tolerance keeps the content but not the mode: the file that is already there still gets
    // 0600.
    ASSERT_EQ(fs_create_file(f.c_str(), 0600, 1), 0);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Strict does not mean refused here: an existing file is emptied and the call succeeds. It
    // fails when the parent folder is missing, as the next call shows, because no folders are made
    // on the way.
    ASSERT_EQ(fs_create_file(f.c_str(), 0644, 0), 0);
    EXPECT_EQ(read_file(f), "");
    EXPECT_EQ(fs_create_file(dir.file("no/such/f").c_str(), 0644, 0), -1);
    EXPECT_TRUE(reported(dir.file("no/such/f")));
}

TEST_F(FileSystem, CreatePathMakesTheFolderPartOnly) {
    // The start pointer passed below stands on the slash before "a", so a, b and c are candidates
    // for creation and file.dat, after the last separator, is not. The backslash counts as a
    // separator too: b and c become two folders rather than one named "b\c".
    std::string p = dir.str() + "/a/b\\c/file.dat";
    ASSERT_EQ(fs_create_path(p.c_str(), p.c_str() + dir.str().size()), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
    EXPECT_FALSE(fs::exists(dir.file("a/b/c/file.dat")));
    EXPECT_EQ(fs_create_path(p.c_str(), p.c_str() + dir.str().size()), -1);  // the folder must be new
    err_clear();
    // Nothing after the start holds a separator: nothing to do.
    std::string q = dir.file("x/name");
    // The last five characters are "/name", so the start itself is a separator and does not count.
    // Folder x lies before the start and is therefore not made, although it is missing.
    EXPECT_EQ(fs_create_path(q.c_str(), q.c_str() + q.size() - 5), 0);
    EXPECT_FALSE(fs::exists(dir.file("x")));
}

TEST_F(FileSystem, RenameReplacesTargetInOneStep) {
    std::string a = dir.write("a", "new"), b = dir.write("b", "old");
    ASSERT_EQ(fs_elem_rename(a.c_str(), b.c_str(), 0), 0);
    EXPECT_EQ(read_file(b), "new");
    EXPECT_FALSE(fs::exists(a));

    // A rename that fails leaves the target as it was: it is never removed first.
    std::string c = dir.write("c", "newer");
    FaultInjector faults;
    // The rule counts renames from the moment the hook is in place, so the earlier successful
    // rename is not affected and the next one fails with EIO.
    faults.fail_nth(pfs_io::Op::rename, 1, EIO);
    ScopedIoHook hook{&faults};
    EXPECT_EQ(fs_elem_rename(c.c_str(), b.c_str(), 0), -1);
    EXPECT_EQ(read_file(b), "new");
    EXPECT_TRUE(reported("Cannot rename"));
}

TEST_F(FileSystem, RemoveTreeDoesNotFollowLinks) {
    TempDir outside;
    outside.write("keep/me", "precious");
    dir.write("t/a/b/file", "1");
    dir.write("t/top", "2");
    // On POSIX, deleting a file needs write permission on its folder, not on the file, so a
    // read-only file must not stop the removal.
    fs::permissions(dir.file("t/top"), fs::perms::owner_read);
    // Both links lead out of the tree. Had the removal gone through either of them, keep/me would
    // be gone when it is read back below.
    fs::create_directory_symlink(outside.file("keep"), dir.file("t/a/link"));
    fs::create_symlink(outside.file("keep/me"), dir.file("t/filelink"));
    ASSERT_EQ(fs_remove_tree(dir.file("t").c_str(), 0), 0) << err_format_pending();
    EXPECT_FALSE(fs::exists(dir.file("t")));
    EXPECT_EQ(read_file(outside.file("keep/me")), "precious");

    // The tree's root itself is not followed either.
    fs::create_directory_symlink(outside.file("keep"), dir.file("rootlink"));
    // A link given as the root is refused with -1, whereas links found inside the tree are removed
    // as plain entries.
    EXPECT_EQ(fs_remove_tree(dir.file("rootlink").c_str(), 0), -1);
    EXPECT_EQ(read_file(outside.file("keep/me")), "precious");
}

TEST_F(FileSystem, RemoveDirMovesOrKeepsAFullFolder) {
    dir.write("full/x", "1");
    // A return of 0 does not prove that the folder is gone: with no second path a folder that
    // still has content stays and the call succeeds. With a second path the folder is moved there,
    // content included.
    ASSERT_EQ(fs_remove_dir(dir.file("full").c_str(), nullptr, 0), 0);
    EXPECT_TRUE(fs::exists(dir.file("full/x")));  // left in place
    ASSERT_EQ(fs_remove_dir(dir.file("full").c_str(), dir.file("moved").c_str(), 0), 0);
    EXPECT_TRUE(fs::exists(dir.file("moved/x")));
    fs::create_directory(dir.file("empty"));
    ASSERT_EQ(fs_remove_dir(dir.file("empty").c_str(), nullptr, 0), 0);
    EXPECT_FALSE(fs::exists(dir.file("empty")));
}

TEST_F(FileSystem, StatRecordAndTimes) {
    std::string f = dir.write("File.Txt", std::string(1234, 'x'));
    ASSERT_EQ(fs_change_mtime(f.c_str(), 1000000000), 0);
    int exists = -1;
    const char* name = nullptr;
    fs_stat_record st{};
    ASSERT_EQ(fs_elem_stat(f.c_str(), &exists, &name, &st), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_STREQ(name, "File.Txt");
    // The mode is folded, not copied from the disk: the writable file reads as 0777, and after
    // 0444 is set below it reads as 0555. A caller cannot get the exact permission bits back from
    // this record.
    EXPECT_EQ(st.mode, 0777 | FS_MODE_FILE);
    EXPECT_EQ(st.size, 1234u);
    EXPECT_EQ(st.mtime, 1000000000u);
    // fs_change_mtime sets the access time along with the modification time.
    EXPECT_EQ(st.atime, 1000000000u);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.dev, 0u);

    ASSERT_EQ(fs_change_mode(f.c_str(), 0444), 0);
    ASSERT_EQ(fs_elem_stat(f.c_str(), &exists, &name, &st), 0);
    EXPECT_EQ(st.mode, 0555 | FS_MODE_FILE);
    ASSERT_EQ(fs_change_mtime(f.c_str(), 2000000000), 0);  // read-only: still set
    ASSERT_EQ(fs_elem_stat(dir.str().c_str(), &exists, &name, &st), 0);
    EXPECT_EQ(st.mode & FS_MODE_DIR, FS_MODE_DIR);
    // A missing path is a normal answer for the stat call, 0 with exists set to 0, but an error
    // for fs_change_mtime. Callers have to look at exists before they use the record.
    ASSERT_EQ(fs_elem_stat(dir.file("nothing").c_str(), &exists, &name, &st), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(fs_change_mtime(dir.file("nothing").c_str(), 5), -1);
    EXPECT_TRUE(reported("The file does not exist."));

    int is_dir = -1, second = -1;
    ASSERT_EQ(fs_elem_type(dir.str().c_str(), &exists, &second, &is_dir), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(second, 0);
    EXPECT_NE(is_dir, 0);

    std::string stored;
    // The lookup ignores case and hands back the spelling on the disk, so FILE.TXT is found and
    // stored becomes File.Txt.
    ASSERT_EQ(fs_elem_exists_and_case(dir.file("FILE.TXT").c_str(), &exists, &stored), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(stored, "File.Txt");

    int access = -1;
    ASSERT_EQ(fs_elem_access(f.c_str(), 4, &access), 0);
    EXPECT_EQ(access, 1);
    // As with the stat call, a missing file is reported through the out value while the call
    // itself succeeds.
    ASSERT_EQ(fs_elem_access(dir.file("nothing").c_str(), 0, &access), 0);
    EXPECT_EQ(access, 0);
}

TEST(FileTimes, ConvertBothWays) {
    // An unset file time gives 0 rather than a negative number. Ticks are 100 ns long, so one day
    // past the 1970 point adds 10000000 * 86400 ticks and must come out as 86400 seconds.
    EXPECT_EQ(fs_filetime_to_time(base::FileTime{}), 0);
    EXPECT_EQ(fs_filetime_to_time(base::FileTime::from_ticks(116444736000000000ULL)), 0);
    EXPECT_EQ(fs_filetime_to_time(base::FileTime::from_ticks(116444736000000000ULL + 10000000ULL * 86400)), 86400);
    EXPECT_EQ(fs_time_to_filetime(1700000000).ticks(), 1700000000ULL * 10000000ULL + 116444736000000000ULL);
    EXPECT_EQ(fs_filetime_to_time(fs_time_to_filetime(1234567890)), 1234567890);
    EXPECT_GT(fs_time(), 1700000000);
}

TEST_F(FileSystem, HandlesReadWriteSeekTruncateSync) {
    std::string f = dir.file("h");
    int h = -1;
    ASSERT_EQ(fs_handle_create(f.c_str(), 0644, &h), 0);
    EXPECT_EQ(fs_handle_write(h, f.c_str(), "0123456789", 10), 10);
    // Method 2 counts from the end: 10 - 4 = 6. The read then asks for 8 bytes and gets the 4 that
    // are left, which is a short count and not an error.
    EXPECT_EQ(fs_handle_seek(h, f.c_str(), -4, 2), 6);
    char buf[8] = {};
    EXPECT_EQ(fs_handle_read(h, f.c_str(), buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // POSIX ftruncate alone would leave the position at 10, past the new end. The wrapper moves
    // it, so the next write would not open a gap.
    EXPECT_EQ(fs_ftruncate(h, f.c_str(), 3), 0);
    EXPECT_EQ(fs_handle_seek(h, f.c_str(), 0, 1), 3);  // left at the new end
    EXPECT_EQ(fs_sync(h, f.c_str()), 0);
    fs_stat_record st{};
    ASSERT_EQ(fs_elem_fstat(h, f.c_str(), &st), 0);
    EXPECT_EQ(st.size, 3u);
    EXPECT_EQ(fs_handle_close(h, f.c_str()), 0);
    EXPECT_EQ(read_file(f), "012");
    EXPECT_EQ(fs_truncate(f.c_str(), 1), 0);
    EXPECT_EQ(read_file(f), "0");

    EXPECT_EQ(fs_handle_open(f.c_str(), 3, &h), -1);
    EXPECT_TRUE(reported("Wrong open mode (3)"));
    EXPECT_EQ(fs_handle_open(dir.file("none").c_str(), 0, &h), -1);
    EXPECT_TRUE(reported("The file does not exist."));
    ASSERT_EQ(fs_handle_open(f.c_str(), 0, &h), 0);
    EXPECT_EQ(fs_handle_seek(h, f.c_str(), 0, 7), -1);
    EXPECT_TRUE(reported("Wrong seek method (7)"));
    EXPECT_EQ(fs_handle_close(h, f.c_str()), 0);

    // A handle made without the owner-write bit leaves a read-only file.
    std::string ro = dir.file("ro");
    // Permissions are checked when a file is opened, so the handle that created the file can still
    // write to it although its mode is 0444.
    ASSERT_EQ(fs_handle_create(ro.c_str(), 0444, &h), 0);
    EXPECT_EQ(fs_handle_write(h, ro.c_str(), "x", 1), 1);
    fs_handle_close(h, ro.c_str());
    EXPECT_EQ(fs::status(ro).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(FileSystem, InjectedFailuresAreReportedWithTheirOperation) {
    std::string f = dir.file("s");
    int h = -1;
    ASSERT_EQ(fs_handle_create(f.c_str(), 0644, &h), 0);
    FaultInjector faults;
    // Each rule counts its own kind of operation, so the three failures do not depend on each
    // other's order. The file was created before the hook was set and uses none of them up.
    faults.fail_nth(pfs_io::Op::sync, 1, EIO).fail_nth(pfs_io::Op::write, 1, ENOSPC).fail_nth(pfs_io::Op::mkdir, 1, EROFS);
    ScopedIoHook hook{&faults};
    EXPECT_EQ(fs_sync(h, f.c_str()), -1);
    EXPECT_TRUE(reported("Cannot flush"));
    EXPECT_EQ(err_pending_severity(), ERR_SEVERE);
    err_clear();
    EXPECT_EQ(fs_handle_write(h, f.c_str(), "x", 1), -1);
    EXPECT_TRUE(reported("The disk is full."));
    err_clear();
    // Tolerance covers a folder that already exists, not other causes: a read-only disk still
    // fails the call.
    EXPECT_EQ(fs_create_dir(dir.file("d").c_str(), 1), -1);
    EXPECT_TRUE(reported("The disk is write-protected."));
    fs_handle_close(h, f.c_str());
}
