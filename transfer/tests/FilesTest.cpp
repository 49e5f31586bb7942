// The readers of file requests and the folder removal, on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "QRNTMFiles.h"
#include "TempDir.h"

using namespace qrntm;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Checks, within the test process, how request text from a peer becomes paths and numbers, and how
// a folder is removed. Tables and single calls pin the exact result at each limit: the last value
// taken and the first one refused. The removal test works on real files in a temporary folder, and
// its calls build on each other, so their order matters. The last test feeds randomly damaged
// requests to both parsers and checks only what must hold for whatever they accept.
TEST(FilesRequests, PutPayloadIsParsedBounded) {
    struct Case {
        std::string text;
        bool ok;
        int mode;
        int64_t mtime;
        int compression;
        std::string path;
        std::string why = {};  // what a refusal says is wrong
    };
    // 1023 characters is the longest path taken; the case that appends one "q" makes 1024 and is
    // refused.
    const std::string longest(1023, 'p');
    // A number that fits its type but is out of range gets the range message (mode 65536), while
    // one too big for the type is reported as no number at all (mode 4294967296).
    const Case cases[] = {
        {"420 1600000000 0 /tmp/a b", true, 420, 1600000000, 0, "/tmp/a b"},
        {"  33188\t5  1   C:\\x\\y\r\nrest", true, 33188, 5, 1, "C:\\x\\y"},
        {"65535 253402300799 0 /p", true, 65535, 253402300799, 0, "/p"},  // the largest of both
        {"0 0 0 /p", true, 0, 0, 0, "/p"},
        // Negative or out-of-range modes and times are refused, never applied.
        {"-1 -1 0 /p", false, 0, 0, 0, "", "the file mode is not 0 to 65535"},
        {"65536 1 0 /p", false, 0, 0, 0, "", "the file mode is not 0 to 65535"},
        {"420 -1 0 /p", false, 0, 0, 0, "",
         "the modification time is not 0 to 253402300799 (seconds since 1970, up to the year 9999)"},
        {"420 253402300800 0 /p", false, 0, 0, 0, "",
         "the modification time is not 0 to 253402300799 (seconds since 1970, up to the year 9999)"},
        {"420 9223372036854775807 0 /p", false, 0, 0, 0, "",
         "the modification time is not 0 to 253402300799 (seconds since 1970, up to the year 9999)"},
        {"420 9223372036854775808 0 /p", false, 0, 0, 0, "",  // past 64 bits
         "no modification time (a decimal number) after the mode"},
        {"4294967296 1 0 /p", false, 0, 0, 0, "", "no file mode (a decimal number) first"},  // mode past an int
        {"420 1 0 " + longest, true, 420, 1, 0, longest},
        {"420 1 0 " + longest + "q", false, 0, 0, 0, "", "the path is longer than 1023 characters"},
        {"420 1 0", false, 0, 0, 0, "", "no path after the compression flag"},
        {"420 1 0 \r\n", false, 0, 0, 0, "", "no path after the compression flag"},
        {"420 1 /p", false, 0, 0, 0, "", "no compression flag (a decimal number) after the modification time"},
        {"420 1 0   \n/p", true, 420, 1, 0, "/p"},  // blanks before the path include line ends
        {"420 x 0 /p", false, 0, 0, 0, "", "no modification time (a decimal number) after the mode"},
        {"", false, 0, 0, 0, "", "no file mode (a decimal number) first"},
        {"+420 +1 +0 /p", true, 420, 1, 0, "/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // Fresh for each case, so a successful parse must leave it empty to match the default of
        // the expected text.
        std::string why;
        const std::optional<PutRequest> r = parse_put_payload(c.text, &why);
        // Ends the test on a mismatch, so the fields below are read only from a request that
        // exists.
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(why, c.why);
        if (!r) continue;
        EXPECT_EQ(r->mode, c.mode);
        EXPECT_EQ(r->mtime, c.mtime);
        EXPECT_EQ(r->compression, c.compression);
        EXPECT_EQ(r->path, c.path);
    }
}

TEST(FilesRequests, DeleteListSplitsAndQuotes) {
    DeleteList a = parse_delete_list("  /t/a\t\"/t/b c\" /t/d  ");
    EXPECT_EQ(a.paths, (std::vector<std::string>{"/t/a", "/t/b c", "/t/d"}));
    EXPECT_FALSE(a.missing_quote);
    // The word with the unclosed quote is dropped, but the paths before it are kept.
    DeleteList b = parse_delete_list("/t/a \"/t/b");
    EXPECT_EQ(b.paths, (std::vector<std::string>{"/t/a"}));
    EXPECT_TRUE(b.missing_quote);
    // A word of 1024 characters ends the list: "/t/z" after it is not returned, though it is short
    // enough.
    DeleteList c = parse_delete_list("/t/a " + std::string(1024, 'x') + " /t/z");
    EXPECT_EQ(c.paths, (std::vector<std::string>{"/t/a"}));
    ASSERT_TRUE(c.too_long);
    EXPECT_TRUE(parse_delete_list("").paths.empty());
}

TEST(FilesRequests, PathsAreComparedLexicallyInExactCase) {
    EXPECT_EQ(peer_path("x\\..\\y/./z", "/work"), "/work/y/z");
    // Going up from the root stays at the root: "/a/.." is "/", the second ".." changes nothing,
    // and "b" follows.
    EXPECT_EQ(peer_path("/a/../../b", "/work"), "/b");
    // The result may lie outside the base folder, so resolving a path does not confine it; that
    // takes a separate path_inside check.
    EXPECT_EQ(peer_path("../up", "/work/in"), "/work/up");
    EXPECT_TRUE(path_inside("/tmp/q", "/tmp/q"));
    EXPECT_TRUE(path_inside("/tmp/q/x", "/tmp/q/"));
    // A shared prefix is not enough: the match has to end where a path component ends.
    EXPECT_FALSE(path_inside("/tmp/qx", "/tmp/q"));
    EXPECT_FALSE(path_inside("/TMP/q/x", "/tmp/q"));
    EXPECT_TRUE(path_inside("/any", "/"));
    EXPECT_FALSE(path_inside("/any", ""));
    EXPECT_TRUE(compression_accepted(std::string("unix")));
    EXPECT_FALSE(compression_accepted(std::string("WINDOWS_NT")));
    EXPECT_FALSE(compression_accepted(std::nullopt));
}

TEST(FilesRequests, RemoveTreeKeepsToItsFolderAndItsLimit) {
    TempDir d;
    d.write("outside/keep", "k");
    d.write("t/a/b/f", "f");
    d.write("t/g", "g");
    fs::create_symlink(d.file("outside"), d.file("t/a/link"));
    // With 0 the file directly in the folder goes, but the subfolder keeps the folder itself from
    // being removed, hence the result 0.
    EXPECT_EQ(remove_tree(d.file("t"), 0), 0);  // a stays
    EXPECT_TRUE(fs::exists(d.file("t/a/b/f")));
    EXPECT_FALSE(fs::exists(d.file("t/g")));
    // With 1 the rest goes, nested folders included. The link in "a" is removed without touching
    // its target, which the check on "outside/keep" proves.
    EXPECT_EQ(remove_tree(d.file("t"), 1), 1);
    EXPECT_FALSE(fs::exists(d.file("t")));
    EXPECT_TRUE(fs::exists(d.file("outside/keep")));
    // A link named as the folder is not followed.
    fs::create_symlink(d.file("outside"), d.file("l"));
    EXPECT_EQ(remove_tree(d.file("l"), 1), 0);
    EXPECT_TRUE(fs::exists(d.file("outside/keep")));
    // Entries whose path would reach 260 characters stop the walk.
    const std::string base = d.file("deep");
    std::string p = base;
    while (p.size() < 250) p += "/dddddddddd";
    fs::create_directories(p);
    // A walk that stops early leaves something below the base, so the base stays and the result is
    // 0.
    EXPECT_EQ(remove_tree(base, 1), 0);
    EXPECT_TRUE(fs::exists(base));
    EXPECT_EQ(remove_tree(std::string(300, 'x'), 1), 0);
}

TEST(FilesRequests, MutatedPayloadsParseSafely) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 gen(5);
    const std::string seeds[] = {"420 1600000000 0 /tmp/a", "/t/a \"/t/b c\" /t/d"};
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[i % 2];
        for (int k = 0, n = static_cast<int>(gen() % 6); k < n; ++k) {
            // May equal the length: an insert then appends, while erasing and overwriting need an
            // existing character and are skipped.
            const size_t at = gen() % (s.size() + 1);
            switch (gen() % 3) {
            case 0: s.insert(at, 1, static_cast<char>(gen())); break;
            case 1: if (at < s.size()) s.erase(at, 1); break;
            default: if (at < s.size()) s[at] = static_cast<char>(gen());
            }
        }
        // Each string goes to both parsers whichever seed it came from, so each also meets the
        // other's format. A refusal is a valid outcome here.
        if (auto r = parse_put_payload(s)) {
            ASSERT_FALSE(r->path.empty());
            ASSERT_LE(r->path.size(), TRANSFER_PATH_LIMIT);
            ASSERT_EQ(r->path.find_first_of("\r\n"), std::string::npos);
        }
        for (const std::string& p : parse_delete_list(s).paths) ASSERT_LE(p.size(), TRANSFER_PATH_LIMIT);
    }
}
