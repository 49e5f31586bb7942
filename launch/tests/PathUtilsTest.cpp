// Path texts: absolute tests, drives, joins, expansion, relative forms, temporary names.
#include "PathUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string N(const CWideString& s) { return WideToNarrow(s.View()); }
CWideString W(const std::string& s) { return CWideString(s.c_str()); }

TEST(PathUtils, AbsoluteAndDrives) {
    ScopedEnv lib("tolv_lib", "C:\\tl");
    ScopedEnv unix("UNIXLIB", "/opt/tolv");
    // A bare "C:" is not absolute, but "C:x" is. A leading reference is judged by its value, so
    // $tolv_lib and $UNIXLIB count as absolute, while an unset variable or the one-letter "$A\"
    // does not.
    struct Case {
        const char* path;
        int absolute;
    } cases[] = {
        {"C:\\x", 1},  {"C:", 0},          {"C:x", 1},   {"x", 0},           {"a\\b", 0},
        {"\\x", 1},    {"/x", 1},          {"", 0},      {"$tolv_lib\\x", 1}, {"$UNIXLIB\\x", 1},
        {"$A\\x", 0},  {"$NO_SUCH_VAR_X", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(W(c.path)), c.absolute) << c.path;

    EXPECT_EQ(SameDrive(W("C:\\a"), W("c:\\b")), 1);
    EXPECT_EQ(SameDrive(W("C:\\a"), W("D:\\a")), 0);
    // A path with a drive never matches one without, but two paths without a drive count as the
    // same drive. "C" lacks the colon and so names no drive.
    EXPECT_EQ(SameDrive(W("C:\\a"), W("\\a")), 0);
    EXPECT_EQ(SameDrive(W("\\home\\a"), W("\\opt")), 1);
    EXPECT_EQ(SameDrive(W("C"), W("C:\\a")), 0);
}

TEST(PathUtils, PartsAndSlashes) {
    // The folder part keeps its closing separator, or the colon of a bare drive, so a file name
    // can be appended directly. Either kind of slash ends it, and the slashes inside are left as
    // they were.
    EXPECT_EQ(N(DirectoryPart(W("C:file"))), "C:");
    EXPECT_EQ(N(DirectoryPart(W("file"))), "");
    EXPECT_EQ(N(DirectoryPart(W("C:\\a/b\\c.txt"))), "C:\\a/b\\");
    EXPECT_EQ(N(PathSeparator()), "\\");
    EXPECT_EQ(N(ToBackslashes(W("/a/b\\c"))), "\\a\\b\\c");
    EXPECT_EQ(N(ToForwardSlashes(W("\\a/b\\c"))), "/a/b/c");
}

TEST(PathUtils, ExpandEnvironmentReferences) {
    ScopedEnv lib("tolv_lib", "C:\\tl");
    ScopedEnv a("A", "one");
    // Each round replaces $SELFREF by x$SELFREF, so the text gains one x per round and never runs
    // out of references. After n rounds it is n times x followed by $SELFREF.
    ScopedEnv self("SELFREF", "x$SELFREF");
    ScopedEnv chain("CHAIN1", "$CHAIN2\\end");
    ScopedEnv chain2("CHAIN2", "/opt/x");
    // The chained case needs two rounds: $CHAIN1:rest becomes $CHAIN2\end:rest and then
    // /opt/x\end:rest. The name ends at the colon in the first round and at the backslash in the
    // second.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"$tolv_lib\\kit", "C:\\tl\\kit"},
        {"$A\\x", "$A\\x"},            // a one-letter name before a separator stays
        {"x$A", "xone"},               // ... but is expanded at the end of the text
        {"no refs", "no refs"},
        {"$CHAIN1:rest", "/opt/x\\end:rest"},
    };
    for (const auto& c : cases) EXPECT_EQ(N(ExpandEnvironmentReferences(W(c.text))), c.want) << c.text;
    {
        // Hides the outer value for this block: an unset variable expands to nothing, and the rest
        // of the text stays.
        ScopedEnv unset("tolv_lib", nullptr);
        EXPECT_EQ(N(ExpandEnvironmentReferences(W("$tolv_lib\\kit"))), "\\kit");
    }
    // A value that refers to itself ends after a bounded number of rounds.
    const std::string looped = N(ExpandEnvironmentReferences(W("$SELFREF")));
    EXPECT_EQ(looped, std::string(kMaxExpansionRounds, 'x') + "$SELFREF");
    EXPECT_EQ(N(ExpandPath(W("$CHAIN2/y"))), "");  // the name runs to "\" or ":" only: CHAIN2/y
    // ExpandPath also turns the slashes round, unlike ExpandEnvironmentReferences, which left
    // /opt/x as it was in the cases above.
    EXPECT_EQ(N(ExpandPath(W("$CHAIN2\\y/z"))), "\\opt\\x\\y\\z");
}

TEST(PathUtils, CollapseAndAbsolute) {
    // A ".." removes the folder before it, but only in a path that starts at a root: "a\..\b"
    // stays, and so does "C:\..\x", which has nothing to remove. Two in a row work outwards:
    // C:\a\b\..\..\c becomes C:\a\..\c and then C:\c. A single "." and a name such as "..b" are
    // not touched.
    struct Case {
        const char* path;
        const char* want;
    } collapse[] = {
        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
        {"a\\..\\b", "a\\..\\b"},
        {"C:\\..\\x", "C:\\..\\x"},
        {"\\home\\u\\..\\v", "\\home\\v"},
        {"C:\\a\\b\\..\\..\\c", "C:\\c"},
        {"C:\\a\\.\\b", "C:\\a\\.\\b"},
        {"C:\\a\\..b\\c", "C:\\a\\..b\\c"},
    };
    for (const auto& c : collapse) EXPECT_EQ(N(CollapseParentReferences(W(c.path))), c.want) << c.path;

    // With folder 0 the base names a file and its last part is dropped; with 1 it is a folder,
    // with or without a closing backslash. So ..\in\a.cl against C:\jobs\j1.dwj is first
    // C:\jobs\..\in\a.cl and then C:\in\a.cl. An empty path stays empty.
    struct Abs {
        const char* path;
        const char* base;
        int folder;
        const char* want;
    } absolute[] = {
        {"..\\in\\a.cl", "C:\\jobs\\j1.dwj", 0, "C:\\in\\a.cl"},
        {"part.cl", "C:\\jobs\\j1.dwj", 0, "C:\\jobs\\part.cl"},
        {"part.cl", "C:\\jobs", 1, "C:\\jobs\\part.cl"},
        {"part.cl", "C:\\jobs\\", 1, "C:\\jobs\\part.cl"},
        {"D:\\x.cl", "C:\\jobs\\j1.dwj", 0, "D:\\x.cl"},
        {"/home/u/x.cl", "C:\\jobs\\j1.dwj", 0, "\\home\\u\\x.cl"},
        {"sub/p.cl", "/home/u/jobs/a.dwj", 0, "\\home\\u\\jobs\\sub\\p.cl"},
        {"", "C:\\jobs", 1, ""},
    };
    for (const auto& c : absolute)
        EXPECT_EQ(N(MakeAbsolutePath(W(c.path), W(c.base), c.folder)), c.want) << c.path << " " << c.base;
}

TEST(PathUtils, MakeRelativePath) {
    struct Case {
        const char* path;
        const char* base;
        int folder;
        const char* want;
    } cases[] = {
        {"C:\\a\\c\\x.txt", "C:\\a\\b\\", 1, "..\\c\\x.txt"},
        {"C:\\a\\b\\x.txt", "C:\\a\\b\\", 1, "x.txt"},
        {"C:\\a\\b\\x.txt", "C:\\a\\b", 1, "x.txt"},
        {"D:\\x.txt", "C:\\a\\b\\", 1, "D:\\x.txt"},
        {"C:\\a\\b\\x.txt", "C:\\a\\b\\j.dwj", 0, "x.txt"},
        {"C:\\a\\bc\\x.txt", "C:\\a\\b", 1, "..\\bc\\x.txt"},  // "bc" is not below "b"
        {"c:\\A\\B\\x.txt", "C:\\a\\b\\", 1, "x.txt"},
        {"$tolv_lib\\x", "C:\\a\\", 1, "$tolv_lib\\x"},
        {"\\home\\u\\c\\x", "/home/u/b/", 1, "..\\c\\x"},
        {"C:\\x\\y", "C:\\a\\b\\c\\", 1, "..\\..\\..\\x\\y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(N(MakeRelativePath(W(c.path), W(c.base), c.folder)), c.want) << c.path << " " << c.base;
}

TEST(PathUtils, CurrentDirectory) {
    TempDir dir;
    const auto old = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.str().c_str()), 0);
    const std::string got = N(CurrentDirectory());
    // The working folder belongs to the whole process, so it is put back before the checks and
    // before the TempDir goes away.
    ASSERT_EQ(::chdir(old.c_str()), 0);
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(std::filesystem::canonical(got), std::filesystem::canonical(dir.path()));
    EXPECT_NE(got.back(), '/');
}

TEST(PathUtils, MakeTempFileName) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.str().c_str());
    CWideString out;
    // A given number only forms the name, the same every time.
    EXPECT_EQ(MakeTempFileName(out, 0x1A2B), 0x1A2Bu);
    EXPECT_EQ(N(out), N(ToBackslashes(W(dir.str()))) + "\\dbf1A2B.tmp");
    EXPECT_FALSE(std::filesystem::exists(dir.file("dbf1A2B.tmp")));

    // 0: a free number, and the file is made, private to the user.
    CWideString first, second;
    const std::uint32_t a = MakeTempFileName(first, 0);
    const std::uint32_t b = MakeTempFileName(second, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(N(first), N(second));
    // The name comes back with backslashes, so it must be turned round before stat can find the
    // file.
    const std::string host = N(ToForwardSlashes(first));
    struct stat st {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0) << host;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(host.substr(host.size() - 4), ".tmp");

    // No temporary folder: 0, and the output keeps what it held.
    ScopedEnv none("TMPDIR", dir.file("missing").c_str());
    CWideString kept("kept");
    EXPECT_EQ(MakeTempFileName(kept, 0), 0u);
    EXPECT_EQ(N(kept), "kept");
}

}  // namespace
