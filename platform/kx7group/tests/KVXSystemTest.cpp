/*
 * Checks the helpers around the operating system: environment reads, file access, the search for a
 * file along a list of folders, directory listings, process start and the fatal exit. Tests that
 * need files build them in a temporary folder of their own. The helpers for files, listings and
 * processes report failure as -1, while the fatal exit is observed from outside through the status
 * and error output of a child process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Eventually.h"
#include "KVXEnvironment.h"
#include "KVXSettingRepository.h"
#include "KVXSystem.h"
#include "TempDir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(KVXSystemTest, GetEnvAndFileAccess) {
    ScopedEnv set("KVX_TEST_VALUE", "a:b");
    ScopedEnv unset("KVX_TEST_UNSET", nullptr);
    ASSERT_NE(KVXGetEnv("KVX_TEST_VALUE"), nullptr);
    EXPECT_STREQ(KVXGetEnv("KVX_TEST_VALUE"), "a:b");
    EXPECT_EQ(KVXGetEnv("KVX_TEST_UNSET"), nullptr);

    TempDir dir;
    dir.write("Media/Set1.smp/readme", "x");
    EXPECT_EQ(KVXFileAccess(dir.file("Media"), 0), 0);
    EXPECT_EQ(KVXFileAccess(dir.str() + "\\Media\\Set1.smp\\readme", 0), 0);  // the Windows form
    // The file exists one folder deeper, so a path that leaves out Set1.smp must not find it.
    EXPECT_EQ(KVXFileAccess(dir.file("Media/readme"), 0), -1);
    EXPECT_EQ(KVXFileAccess(dir.file("Media/Set1.smp/readme"), 4), 0);
    EXPECT_EQ(KVXFileAccess(dir.file("Media"), 1), -1);  // not an access mode
    EXPECT_EQ(KVXFileAccess("", 0), -1);

    KVXSettingRepository::SetMode('i');
    EXPECT_EQ(KVXSettingRepository::GetMode(), 'i');
}

TEST(KVXSystemTest, FindPathTakesTheFirstFolderWithARegularFile) {
    TempDir dir;
    dir.write("one/Other.KVXfct", "1");
    dir.write("two/Other.KVXfct", "2");
    dir.write("two/Base.KVXfct", "b");
    std::filesystem::create_directories(dir.file("one/Base.KVXfct"));  // a folder of that name does not count
    dir.write("secret", "s");
    // The list holds a folder that does not exist, an empty entry and a folder with a trailing
    // slash. The first two are passed over, and the slash is not doubled in the result.
    std::string path = dir.file("missing") + "::" + dir.file("one") + ":" + dir.file("two") + "/";

    EXPECT_EQ(KVXFindPath("Other.KVXfct", path).value_or(""), dir.file("one") + "/Other.KVXfct");
    EXPECT_EQ(KVXFindPath("Base.KVXfct", path).value_or(""), dir.file("two") + "/Base.KVXfct");
    // The name must be a plain file name. "../secret" would lead from the folder "one" to a file
    // that does exist, so it is the form of the name that is refused.
    for (const char* name : {"", ".", "..", "../secret", "two/Base.KVXfct", "..\\secret", "/etc/passwd", "Nope.KVXfct"})
        EXPECT_FALSE(KVXFindPath(name, path).has_value()) << name;
}

TEST(KVXSystemTest, DirectoryListingIsSortedByBytes) {
    TempDir dir;
    // The names are chosen to separate byte order from other orders: capitals come before small
    // letters, "Z10" before "Z9" because "1" is less than "9", and the name starting with byte
    // 0xC3 comes last, so bytes compare as unsigned.
    for (const char* name : {"b", "B", "a.txt", "\xc3\xa9t\xc3\xa9", "Z10", "Z9"}) dir.write(name, "");
    std::filesystem::create_directories(dir.file("sub"));
    std::unique_ptr<KVXDirectory> listing;
    ASSERT_EQ(KVXOpenDirectory(dir.str(), listing), 0);
    std::vector<std::string> names;
    KVXUnicodeString name;
    while (KVXReadDirectory(listing.get(), name) == 0) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "Z10", "Z9", "a.txt", "b", "sub", "\xc3\xa9t\xc3\xa9"}));
    // Reading past the end gives 1 again, which keeps the end of a listing apart from the -1 for a
    // missing listing.
    EXPECT_EQ(KVXReadDirectory(listing.get(), name), 1);
    EXPECT_EQ(KVXReadDirectory(nullptr, name), -1);

    // A plain file cannot be opened as a directory, and the failed call also drops the listing
    // that the pointer held before.
    EXPECT_EQ(KVXOpenDirectory(dir.file("b"), listing), -1);
    EXPECT_EQ(listing, nullptr);
    EXPECT_EQ(KVXOpenDirectory(dir.file("none"), listing), -1);
}

TEST(KVXSystemTest, StartProcessRunsAnArgvWithoutAShell) {
    TempDir dir;
    std::string target = dir.file("made; echo no");  // a shell would split this
    int pid = KVXStartProcess({"touch", target});
    ASSERT_GT(pid, 0);
    // The process runs on its own once it is started, so the file may appear only some time after
    // the call has returned.
    EXPECT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(target); }));
    EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
    // A program that cannot be run gives -1 to the caller, not the pid of a child that ends at
    // once.
    EXPECT_EQ(KVXStartProcess({dir.file("no-such-program")}), -1);
    EXPECT_EQ(KVXStartProcess({}), -1);
}

TEST(KVXSystemDeathTest, FatalErrorNamesSourceAndExitsWith70) {
    EXPECT_EXIT(KVXFatalError("AssertionFailed:NULL != session", "QD0Import.cpp", 118),
                testing::ExitedWithCode(70), "Fatal error: AssertionFailed:NULL != session \\(file QD0Import.cpp, line 118\\)");
    // A source of the tree is named from the tree's top; one from elsewhere by its last component.
    EXPECT_EXIT(KVXFatalError("x", __FILE__, 7), testing::ExitedWithCode(70),
                "^Fatal error: x \\(file platform/kx7group/tests/KVXSystemTest.cpp, line 7\\)");
    // The folders of the path are dropped, so the message does not depend on where the source was
    // built.
    EXPECT_EXIT(KVXFatalError("x", "/build/host/src/Other.cpp", 8), testing::ExitedWithCode(70),
                "^Fatal error: x \\(file Other.cpp, line 8\\)");
}

}  // namespace
