/*
 * Turns Windows-style paths into host paths and checks them against real files in a temporary
 * folder. A component that differs only in case takes the name found on disk; otherwise it stays
 * as given.
 */
#include "HostPath.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace base;
using testing_support::TempDir;

TEST(HostPath, SlashesAndExactPaths) {
    EXPECT_EQ(slashes_to_host(R"(a\b\c.dat)"), "a/b/c.dat");
    TempDir dir;
    std::string f = dir.write("Sub/Words.dat", "x");
    EXPECT_EQ(host_path(f), f);
    std::string windows_form = dir.str() + R"(\Sub\Words.dat)";
    EXPECT_EQ(host_path(windows_form), f);
}

TEST(HostPath, CaseBlindComponentMatch) {
    TempDir dir;
    std::string f = dir.write("Sub/Words.dat", "x");
    // These two names differ only in case, and a.TXT equals neither of them, so the lookup has two
    // equal candidates.
    dir.write("Two/a.txt", "");
    dir.write("Two/A.TXT", "");

    struct Case { std::string in; std::string want; };
    const Case cases[] = {
        {dir.str() + "/SUB/WORDS.DAT", f},                            // upper-cased DEF value
        {dir.str() + "/sub/words.DAT", f},
        {dir.str() + "/SUB/NEW.DAT", dir.str() + "/Sub/NEW.DAT"},      // new file keeps its name
        {dir.str() + "/NONE/WORDS.DAT", dir.str() + "/NONE/WORDS.DAT"},
        {dir.str() + "/Two/a.TXT", dir.str() + "/Two/a.TXT"},          // two matches: no guess
        {dir.str() + "/SUB/", dir.str() + "/Sub/"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_path(c.in), c.want) << c.in;
}

TEST(HostPath, DriveLettersNameNothing) {
    EXPECT_TRUE(has_drive_letter("C:\\x"));
    EXPECT_TRUE(has_drive_letter("z:"));
    EXPECT_FALSE(has_drive_letter("/c:/x"));
    // The drive letter maps to no folder; only the slashes change.
    EXPECT_EQ(host_path(R"(C:\TOLV\DRS160.DEF)"), "C:/TOLV/DRS160.DEF");
}
