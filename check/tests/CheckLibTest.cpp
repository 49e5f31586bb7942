/*
 * Tests the checker's library from the bottom up: byte strings, the hashed table and list that
 * hold them, the single current error, file-system entries, and the arena. Calls that fail return
 * a null, empty or -1 result and leave their text in the current error, so most failure checks
 * come in pairs: the result first, then the text. The current error, the installed directory
 * lister and the arena outlive a single test, so tests that depend on them reset them first or put
 * them back afterwards. Entry tests build real files in a temporary folder and compare what the
 * library reports with what was put there.
 */
#include "CheckLib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Loopback.h"
#include "TempDir.h"

namespace {

using namespace qrncheck;
using testing_support::TempDir;

// Copies the names out as owning strings in the list's own order, so that one vector comparison
// checks content, order and length together.
std::vector<std::string> NamesOf(CheckList<CheckEntry*>& list) {
    std::vector<std::string> names;
    for (CheckEntry* e : list) {
        names.emplace_back(e->Name().View());
    }
    return names;
}

// The "(none)" text keeps a comparison from reading an empty current error: a call that wrongly
// reported nothing then shows up as a readable mismatch.
std::string ErrorText() { return CurrentError() ? CurrentError()->Message() : std::string("(none)"); }

// The range is half open and is clamped, not refused. In the nine characters of "linux_x86", a
// start of -3 counts as 0, an end of 20 stops at 9, and an end of -1 means up to the end, so (2,
// -1) gives "nux_x86". A start at or past the end gives the empty string.
TEST(CheckStringTest, SubstringRules) {
    const CheckString s = CheckString::FromC("linux_x86");
    struct Case {
        std::int64_t start, end;
        const char* expected;
    } cases[] = {
        {0, 6, "linux_"}, {0, 8, "linux_x8"}, {0, 20, "linux_x86"}, {-3, 2, "li"}, {2, -1, "nux_x86"},
        {5, 5, ""},       {7, 3, ""},         {20, 30, ""},         {8, 9, "6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.Substring(c.start, c.end).View(), c.expected) << c.start << ".." << c.end;
    }
    // Reading through CStr stops at the first NUL. A substring that merely pointed into the longer
    // text would read on here and give "linux_x86".
    EXPECT_EQ(std::string(s.Substring(0, 6).CStr()), "linux_") << "NUL after the characters";
}

// No fixed buffer may cut a long path: the size, the view and the NUL-terminated form must agree
// at 5000 bytes.
TEST(CheckStringTest, LongStringsAreKeptWhole) {
    const std::string text(5000, 'p');
    const CheckString s = CheckString::FromBytes(text);
    ASSERT_EQ(s.Size(), 5000u);
    EXPECT_EQ(s.View(), text);
    EXPECT_EQ(std::strlen(s.CStr()), 5000u);
    // The string is joined with itself, so Concat must leave its operand as it was: 5000 + 1 +
    // 5000 bytes make 10001.
    const CheckString longer = s.Concat("/").Concat(s);
    EXPECT_EQ(longer.Size(), 10001u);
    // Index 4999 is the last byte of the first half, 5000 the slash and 5001 the first byte of the
    // second half, so this looks exactly at the two seams.
    EXPECT_EQ(longer.Substring(4999, 5002).View(), "p/p");
}

TEST(CheckStringTest, MakingComparingAndJoining) {
    // A null C string is accepted and becomes an empty string whose CStr is still a readable "",
    // not null.
    EXPECT_TRUE(CheckString::FromC(nullptr).Empty());
    EXPECT_STREQ(CheckString::FromC(nullptr).CStr(), "");
    // The length is given explicitly, so the NUL in the middle counts as a byte. Measured as a C
    // string the same text would have size 1.
    EXPECT_EQ(CheckString::FromBytes(std::string_view("a\0b", 3)).Size(), 3u);
    const CheckString fw = CheckString::FromC("Fw");
    EXPECT_TRUE(fw.Equals("Fw"));
    EXPECT_FALSE(fw.Equals("fw"));
    EXPECT_FALSE(fw.Equals("Fw2"));
    // Compare promises a sign like strcmp, so the unequal cases test just for less or greater. A
    // string that is a prefix of another sorts before it: "F" comes before "Fw".
    EXPECT_EQ(fw.Compare("Fw"), 0);
    EXPECT_LT(fw.Compare("Fx"), 0);
    EXPECT_GT(fw.Compare("F"), 0);
    // Bytes compare as unsigned: é (0xe9) sorts after every ASCII letter.
    EXPECT_GT(CheckString::FromC("\xe9").Compare("z"), 0);
    EXPECT_EQ(CheckString::FromC("img").Concat("/").Concat(fw).View(), "img/Fw");
}

// The expected hashes come from a separate Python script beside this test, which prints a hash and
// a bucket for each key in the order given. The keys cover the empty string, bytes above 0x7f, and
// lengths whose sums grow large.
TEST(CheckTableTest, HashAndBucketMatchTheOracle) {
    const std::vector<std::string> keys = {"", "a", "D/Fw/M.m/src/a.cpp", "\xe9t\xe9", std::string(300, '\xff'),
                                           std::string(5000, 'z')};
    std::vector<std::string> args = {(std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "scm_hash.py").string()};
    for (const auto& key : keys) {
        std::string hex;
        // The byte must be unsigned: a signed 0xe9 would be widened to ffffffe9 and cut to "ff" by
        // the three-byte buffer, and the script would then hash another key.
        for (unsigned char c : key) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", c);
            hex += buf;
        }
        // The empty key is passed as an empty argument and not left out, because the answers are
        // matched to the keys by position alone.
        args.push_back(hex.empty() ? "" : hex);
    }
    const auto run = testing_support::run_program("/usr/bin/python3", args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    struct Probe {
        CheckString key;
    };
    CheckTable<Probe, &Probe::key> table(199);
    for (const auto& key : keys) {
        std::uint64_t hash = 0, bucket = 0;
        // Stops at the first missing answer. Going on would compare the remaining keys with stale
        // or zero numbers.
        ASSERT_TRUE(lines >> hash >> bucket);
        const CheckString s = CheckString::FromBytes(key);
        EXPECT_EQ(s.Hash(), hash) << key.size();
        EXPECT_EQ(table.BucketOf(s), bucket) << key.size();
    }
}

// Equal keys are kept side by side, not replaced. A new record goes to the head of its bucket, so
// Find gives the newest one, while ForEach still visits the older ones after it.
TEST(CheckTableTest, OrderAndLookup) {
    struct Rec {
        CheckString key;
        int n;
    };
    CheckTable<Rec, &Rec::key> table(199);
    // "b" hashes to 1 + 98 = 99; "ab" and "ba" both to 2 + 97 + 98 = 197.
    table.Insert({CheckString::FromC("ab"), 1});
    table.Insert({CheckString::FromC("b"), 2});
    table.Insert({CheckString::FromC("ba"), 3});
    table.Insert({CheckString::FromC("ab"), 4});
    ASSERT_NE(table.Find(CheckString::FromC("ab")), nullptr);
    EXPECT_EQ(table.Find(CheckString::FromC("ab"))->n, 4) << "the newest of a key comes first";
    EXPECT_EQ(table.Find(CheckString::FromC("AB")), nullptr) << "case counts";
    // "a" would hash to 1 + 97 = 98, a bucket that nothing was put into, so the lookup must cope
    // with an empty bucket.
    EXPECT_EQ(table.Find(CheckString::FromC("a")), nullptr);
    std::vector<int> order;
    table.ForEach([&](Rec& r) { order.push_back(r.n); });
    // Bucket 99 ("b") before bucket 197 ("ab", "ba"), each from its head.
    EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1}));
    // Many keys of few buckets, some repeated: a lookup gives what a walk of
    // the bucket from its head finds first.
    CheckTable<Rec, &Rec::key> crowded(199);
    // The 3000 inserts use 1700 different keys, so f0.cpp to f1299.cpp occur twice. With 199
    // buckets that is about 15 records in a bucket, enough for different keys to collide often.
    for (int i = 0; i < 3000; ++i) {
        crowded.Insert({CheckString::FromBytes("f" + std::to_string(i % 1700) + ".cpp"), i});
    }
    std::set<std::string> seen;
    int checked = 0;
    crowded.ForEach([&](Rec& r) {
        // The set tells whether this key is met for the first time on the walk. Comparing
        // addresses and not values proves that Find returns that very record and not its older
        // duplicate.
        const bool first = seen.emplace(r.key.View()).second;
        EXPECT_EQ(crowded.Find(r.key) == &r, first) << r.key.View();
        ++checked;
    });
    EXPECT_EQ(checked, 3000);
    // The key f5.cpp was inserted with i = 5 and again with i = 1705, since 1705 % 1700 is 5. The
    // later one must win.
    EXPECT_EQ(crowded.Find(CheckString::FromC("f5.cpp"))->n, 1705);
}

// The mixed list grows as x, then y x, y x z, w y x z, and w y x z v. Switching ends this way
// fails if a front insertion loses track of the tail, or if the first element is recorded at one
// end only.
TEST(CheckListTest, FrontAndBackInsertion) {
    CheckList<std::string> front;
    for (const char* s : {"a", "b", "c"}) {
        front.PushFront(s);
    }
    EXPECT_EQ(std::vector<std::string>(front.begin(), front.end()), (std::vector<std::string>{"c", "b", "a"}));
    CheckList<std::string> mixed;
    mixed.PushBack("x");
    mixed.PushFront("y");
    mixed.PushBack("z");
    mixed.PushFront("w");
    mixed.PushBack("v");
    EXPECT_EQ(std::vector<std::string>(mixed.begin(), mixed.end()),
              (std::vector<std::string>{"w", "y", "x", "z", "v"}));
}

TEST(CheckErrorTest, MessagesAndTheCurrentError) {
    // This test has no fixture, so it clears whatever error an earlier test in the same process
    // left behind.
    ClearError();
    EXPECT_FALSE(CurrentError());
    struct Case {
        ErrorFamily family;
        int kind;
        const char* text;
    } cases[] = {
        {ErrorFamily::Command, kExecutionError, "execution error"},
        {ErrorFamily::Directory, kDirInaccessible, "inexistent or inaccessible"},
        {ErrorFamily::File, kFileNotFound, "file not found"},
        {ErrorFamily::File, kSetModeError, "set mode error"},
        {ErrorFamily::ListingFile, kTempNameError, "temporary file name allocation error"},
        {ErrorFamily::ListingFile, kVariableUndefined, "variable undefined"},
        {ErrorFamily::Link, kLinkReadError, "read error"},
    };
    // The text is the subject, a colon and the words for the pair of family and kind. The family
    // takes part in the choice, as kinds are numbered by family.
    for (const auto& c : cases) {
        ReportError(c.family, c.kind, "subj");
        EXPECT_EQ(ErrorText(), std::string("subj: ") + c.text);
    }
    ReportError(ErrorFamily::File, kFileNotFound, "first");
    ReportError(ErrorFamily::File, kFileReadError, "second");
    EXPECT_EQ(ErrorText(), "second: read error") << "reporting replaces";
    ReportError(ErrorFamily::Command, kExecutionError, "cmd -x", "cmd not found on PATH");
    EXPECT_EQ(ErrorText(), "cmd -x: execution error: cmd not found on PATH") << "a cause follows the kind's text";
    ReportError(ErrorFamily::Command, kExecutionError, "cmd -x");
    EXPECT_EQ(ErrorText(), "cmd -x: execution error") << "the cause goes with the error it came with";
    ClearError();
    EXPECT_FALSE(CurrentError());
}

// Gives each test an empty folder and no current error. Root makes a new entry on each call, which
// matters because an entry keeps its list of children once it has been read.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { ClearError(); }
    // A test may install a lister that lives on its own stack. Taking it out here also covers a
    // test that an ASSERT ended early, which would otherwise leave a pointer to a dead object for
    // the next one.
    void TearDown() override { SetDirectoryLister(nullptr); }
    CheckEntry* Root() { return MakeEntry(nullptr, dir.str()); }
    TempDir dir;
};

TEST_F(EntryTest, KindsAndAttributes) {
    const std::string ro = dir.write("ro.txt", "12345");
    ::chmod(ro.c_str(), 0444);
    dir.write("rw.txt", "x");
    std::filesystem::create_directory(dir.file("sub"));
    std::filesystem::create_symlink("rw.txt", dir.file("ln"));
    // A FIFO is neither a file, a folder nor a link, so it stands for the kinds that get no entry.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    CheckEntry* root = Root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Kind(), kDirKind);

    CheckEntry* r = MakeEntry(root, "ro.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Kind(), kFileKind);
    EXPECT_EQ(r->Path().View(), dir.file("ro.txt"));
    EXPECT_EQ(r->Name().View(), "ro.txt");
    // Modes are reduced to two forms: 0444 on disk is reported as 0555, and a writable file as
    // 0777. They come from the permission bits and not from a trial access, which would succeed
    // for root even on a read-only file.
    EXPECT_EQ(r->attributes->mode, 0555u | kTypeRegular) << "read-only, also for root";
    EXPECT_EQ(r->attributes->size, 5);
    EXPECT_FALSE(CanAccess(*r, Access::Write));
    EXPECT_TRUE(CanAccess(*r, Access::Exists));

    CheckEntry* w = MakeEntry(root, "rw.txt");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->attributes->mode, 0777u | kTypeRegular);
    EXPECT_TRUE(CanAccess(*w, Access::Write));

    CheckEntry* s = MakeEntry(root, "sub");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Kind(), kDirKind);
    // Only the type bits are compared, as the permissions of a new folder depend on the umask of
    // whoever runs the test.
    EXPECT_EQ(s->attributes->mode & kTypeMask, kTypeDirectory);

    CheckEntry* l = MakeEntry(root, "ln");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Kind(), kLinkKind) << "links are reported, not followed";
    EXPECT_EQ(l->attributes->mode & kTypeMask, kTypeLink);

    EXPECT_EQ(MakeEntry(root, "fifo"), nullptr);
    EXPECT_TRUE(CurrentError());
    // A name that does not exist gives a null entry and an error that carries the joined path, not
    // the bare name that was passed.
    EXPECT_EQ(MakeEntry(root, "missing"), nullptr);
    EXPECT_EQ(ErrorText(), dir.file("missing") + ": file not found");

    // A name beginning with "/" is a path of its own; "\" and ":" are plain
    // characters of a Linux name.
    CheckEntry* abs = MakeEntry(s, dir.file("rw.txt"));
    // The parent here is "sub", which holds no rw.txt. The entry can exist only if the absolute
    // name was taken alone and not joined to the parent.
    ASSERT_NE(abs, nullptr);
    EXPECT_EQ(abs->Path().View(), dir.file("rw.txt"));
    dir.write("a\\b:c", "");
    CheckEntry* odd = MakeEntry(root, "a\\b:c");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->Name().View(), "a\\b:c");
}

TEST_F(EntryTest, ChildrenComeInReverseListingOrder) {
    for (const char* n : {"b", "A", "a", "B_", "c"}) {
        dir.write(n, "");
    }
    CheckEntry* root = Root();
    auto* children = Children(*root);
    ASSERT_NE(children, nullptr) << ErrorText();
    // Listed as A a b B_ c (upper-cased bytes, then bytes), walked reversed.
    EXPECT_EQ(NamesOf(*children), (std::vector<std::string>{"c", "B_", "b", "a", "A"}));
    // The same pointer means that the second call returned the stored list. Changes on disk after
    // the first call are therefore not seen through this entry.
    EXPECT_EQ(Children(*root), children) << "read once";

    // A lister with fixed names lets the test hand over orders and missing names that a real
    // folder would not produce on demand.
    struct FixedLister final : DirectoryLister {
        std::vector<std::string> names;
        int List(const std::string&, std::vector<std::string>& out) const override {
            out = names;
            return 0;
        }
    } lister;
    SetDirectoryLister(&lister);
    lister.names = {".", "..", "a", "b", "gone", "c"};
    // A fresh entry is needed because the earlier root already holds its children and would not
    // ask the new lister.
    CheckEntry* fresh = Root();
    children = Children(*fresh);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(NamesOf(*children), (std::vector<std::string>{"c", "b", "a"})) << "a name without entry is skipped";
    EXPECT_FALSE(CurrentError());

    // With "a" ahead of the two dot names the call fails, although "a" exists and the lister
    // itself returned 0. A lister must therefore deliver "." and ".." in front, as in the list
    // used before.
    lister.names = {"a", ".", ".."};
    fresh = Root();
    EXPECT_EQ(Children(*fresh), nullptr);
    EXPECT_EQ(ErrorText(), dir.str() + ": inexistent or inaccessible");

    SetDirectoryLister(nullptr);
    CheckEntry* file = MakeEntry(Root(), "a");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Children(*file), nullptr);
    EXPECT_EQ(ErrorText(), dir.file("a") + ": not a directory");
}

// The system's listing reads each child's attributes relative to its folder:
// what it gives is what the entry of the full path gives.
TEST_F(EntryTest, ChildrenOfTheSystemListingMatchTheirEntries) {
    const std::string ro = dir.write("ro.txt", "12345");
    ::chmod(ro.c_str(), 0444);
    dir.write("rw.txt", "x");
    std::filesystem::create_directory(dir.file("sub"));
    std::filesystem::create_symlink("rw.txt", dir.file("ln"));
    // A link to nothing still counts as a child, because the entry describes the link itself and
    // does not need its target.
    std::filesystem::create_symlink("nowhere", dir.file("dangling"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    CheckEntry* root = Root();
    auto* children = Children(*root);
    ASSERT_NE(children, nullptr) << ErrorText();
    EXPECT_EQ(NamesOf(*children), (std::vector<std::string>{"sub", "rw.txt", "ro.txt", "ln", "dangling"}))
        << "the FIFO gives no entry";
    EXPECT_FALSE(CurrentError());
    // Compares the two ways to an entry field by field, so that a shortcut in the listing cannot
    // drift from what MakeEntry reports for the same path.
    for (CheckEntry* child : *children) {
        const std::string name(child->Name().View());
        CheckEntry* entry = MakeEntry(root, name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(child->Kind(), entry->Kind()) << name;
        EXPECT_EQ(child->Path().View(), entry->Path().View()) << name;
        EXPECT_EQ(std::string(child->Name().CStr()), name) << "the name is a terminated string";
        ASSERT_TRUE(child->attributes) << name;
        EXPECT_EQ(child->attributes->mode, entry->attributes->mode) << name;
        EXPECT_EQ(child->attributes->size, entry->attributes->size) << name;
        EXPECT_EQ(child->attributes->modificationTime, entry->attributes->modificationTime) << name;
    }
    EXPECT_EQ(MakeEntry(root, "ro.txt")->attributes->mode, 0555u | kTypeRegular);
    // A folder that is gone cannot be listed.
    CheckEntry* sub = MakeEntry(root, "sub");
    ASSERT_NE(sub, nullptr);
    // The entry outlives its folder, so the failure must come from reading the directory and not
    // from the attributes stored when the entry was made.
    std::filesystem::remove(dir.file("sub"));
    EXPECT_EQ(Children(*sub), nullptr);
    EXPECT_EQ(ErrorText(), dir.file("sub") + ": inexistent or inaccessible");
}

TEST_F(EntryTest, ContentAndLastByte) {
    // The length is given because the text holds a NUL. Built as a C string, the file would end
    // after "ab" and prove nothing about binary content.
    dir.write("f", std::string("ab\0c\n", 5));
    dir.write("open", "end");
    dir.write("empty", "");
    std::filesystem::create_directory(dir.file("d"));
    CheckEntry* root = Root();
    CheckEntry* f = MakeEntry(root, "f");
    const auto content = Content(*f);
    ASSERT_TRUE(content) << ErrorText();
    EXPECT_EQ(*content, std::string_view("ab\0c\n", 5));
    // One byte past the five bytes of content there must be a NUL, which lets callers read the
    // content as a terminated string as well.
    EXPECT_EQ(content->data()[5], '\0');
    EXPECT_EQ(LastByte(*f), '\n');
    EXPECT_EQ(LastByte(*MakeEntry(root, "open")), 'd');
    // An empty file has no last byte. The empty optional keeps it apart from a file that ends in a
    // zero byte.
    EXPECT_EQ(LastByte(*MakeEntry(root, "empty")), std::nullopt);
    EXPECT_FALSE(Content(*MakeEntry(root, "d")));
    EXPECT_EQ(ErrorText(), dir.file("d") + ": not a regular file");
}

// Normalise changes its argument in place to the spelling found on disk. An exact match is taken
// first; without one, a match that ignores case must be unique, so "two" is refused while both
// "Two" and "TWO" exist.
TEST_F(EntryTest, NormaliseFindsTheDiskSpelling) {
    std::filesystem::create_directory(dir.file("Fw"));
    std::filesystem::create_directory(dir.file("Two"));
    std::filesystem::create_directory(dir.file("TWO"));
    std::string path = dir.file("fw");
    ASSERT_EQ(Normalise(path), 0) << ErrorText();
    EXPECT_EQ(path, dir.file("Fw"));
    path = dir.file("TWO");
    ASSERT_EQ(Normalise(path), 0);
    EXPECT_EQ(path, dir.file("TWO")) << "the exact name first";
    path = dir.file("two");
    EXPECT_EQ(Normalise(path), -1) << "two names match without case";
    EXPECT_EQ(ErrorText(), dir.file("two") + ": file not found");
    path = dir.file("nope");
    EXPECT_EQ(Normalise(path), -1);
    EXPECT_EQ(ErrorText(), dir.file("nope") + ": file not found");
}

// Covers relative and absolute targets, a chain, a loop and a dangling link. A relative target is
// read from the folder that holds the link, not from the current directory.
TEST_F(EntryTest, LinksResolveAndLoopsFail) {
    std::filesystem::create_directory(dir.file("d"));
    dir.write("d/target", "t");
    std::filesystem::create_symlink("d/target", dir.file("l1"));   // relative to the link's folder
    std::filesystem::create_symlink("../l1", dir.file("d/l2"));    // a chain
    std::filesystem::create_symlink(dir.file("d"), dir.file("ld"));  // absolute, to a folder
    std::filesystem::create_symlink("loop2", dir.file("loop1"));
    std::filesystem::create_symlink("loop1", dir.file("loop2"));
    std::filesystem::create_symlink("nothing", dir.file("dangling"));
    CheckEntry* root = Root();

    CheckEntry* l2 = MakeEntry(root, "d/l2");
    ASSERT_NE(l2, nullptr);
    // ReadLink returns the stored text of one link unchanged, while ResolveLink follows the chain
    // to its end.
    const auto target = ReadLink(*l2);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->View(), "../l1");
    CheckEntry* resolved = ResolveLink(l2);
    ASSERT_NE(resolved, nullptr) << ErrorText();
    EXPECT_EQ(resolved->Kind(), kFileKind);
    // The first hop joins "../l1" to the folder d, and the second joins "d/target" to the result.
    // The "d/.." in the middle stays, since paths are joined as text and not simplified.
    EXPECT_EQ(resolved->Path().View(), dir.str() + "/d/../d/target");

    CheckEntry* ld = ResolveLink(MakeEntry(root, "ld"));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->Kind(), kDirKind);

    EXPECT_EQ(ResolveLink(MakeEntry(root, "loop1")), nullptr);
    // The error names the link that was asked for, not the hop on which following it failed.
    EXPECT_EQ(ErrorText(), dir.file("loop1") + ": file not found");
    EXPECT_EQ(ResolveLink(MakeEntry(root, "dangling")), nullptr);
    EXPECT_EQ(ErrorText(), dir.file("dangling") + ": file not found");

    CheckEntry* plain = MakeEntry(root, "d/target");
    // Something that is not a link resolves to the same entry, so callers may resolve without
    // looking at the kind first.
    EXPECT_EQ(ResolveLink(plain), plain);
    EXPECT_FALSE(ReadLink(*plain));
    EXPECT_EQ(ErrorText(), dir.file("d/target") + ": read error");
}

TEST_F(EntryTest, TemporaryFiles) {
    {
        // A null value removes the variable for this block, and its former value returns at the
        // closing brace.
        testing_support::ScopedEnv temp("TEMP", nullptr);
        EXPECT_EQ(TemporaryFile(), nullptr);
        EXPECT_EQ(ErrorText(), "TEMP: variable undefined");
    }
    {
        testing_support::ScopedEnv temp("TEMP", dir.file("missing").c_str());
        EXPECT_EQ(TemporaryFile(), nullptr);
        // The path named is the template with its XXXXXX still in place, as no name was chosen.
        // The system's own reason follows it.
        EXPECT_EQ(ErrorText(), dir.file("missing") +
                                   "/qrn_chkXXXXXX: temporary file name allocation error: No such file or directory");
    }
    {
        const std::string file = dir.write("plain", "");
        testing_support::ScopedEnv temp("TEMP", file.c_str());
        EXPECT_EQ(TemporaryFile(), nullptr);
        EXPECT_EQ(ErrorText(), file + "/qrn_chkXXXXXX: temporary file name allocation error: Not a directory");
    }
    testing_support::ScopedEnv temp("TEMP", dir.str().c_str());
    CheckFileEntry* a = TemporaryFile();
    CheckFileEntry* b = TemporaryFile();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both files exist at this moment, so two listings in one run cannot share a name.
    EXPECT_NE(a->Path().View(), b->Path().View());
    EXPECT_TRUE(a->Name().View().starts_with("qrn_chk"));
    struct stat st {};
    ASSERT_EQ(::stat(a->Path().CStr(), &st), 0) << "the file exists";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Remove(*a), 0);
    // The second removal of the same file must fail and say so: Remove does not treat an absent
    // file as success.
    EXPECT_EQ(Remove(*a), -1);
    EXPECT_EQ(ErrorText(), std::string(a->Path().View()) + ": file not found");
    EXPECT_EQ(Remove(*b), 0);
}

TEST(ArenaTest, RequestsOfEverySizeKeepTheirAlignmentAndBytes) {
    // Small requests between large ones, past several block sizes, the mapped
    // ones and requests that get a block of their own: each is aligned as
    // asked, and none overlaps another (each keeps the pattern written into
    // it).
    struct Taken {
        unsigned char* p;
        std::size_t size;
        unsigned char fill;
    };
    std::vector<Taken> taken;
    // Ten sizes by six alignments, twice over, make 120 large requests of about 55 MB together,
    // with 24,000 small ones in between.
    const std::size_t sizes[] = {1, 3, 24, 100, 4000, 5000, 70000, 300000, 1 << 20, 3 << 20};
    const std::size_t alignments[] = {1, 2, 8, 16, 64, 4096};
    unsigned char fill = 1;
    for (int round = 0; round < 2; ++round) {
        for (const std::size_t size : sizes) {
            for (const std::size_t alignment : alignments) {
                auto* p = static_cast<unsigned char*>(Arena()->allocate(size, alignment));
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << size << " " << alignment;
                std::memset(p, fill, size);
                taken.push_back({p, size, fill});
                // The pattern runs from 1 to 250 and starts again. It is never 0, which fresh
                // memory may hold, and never 0xff, which marks the small requests.
                fill = static_cast<unsigned char>(fill % 250 + 1);
                // Many small requests after each one, so that blocks fill up.
                for (int i = 0; i < 200; ++i) {
                    auto* q = static_cast<unsigned char*>(Arena()->allocate(40, 8));
                    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(q) % 8, 0u);
                    std::memset(q, 0xff, 40);
                    taken.push_back({q, 40, 0xff});
                }
            }
        }
    }
    std::vector<unsigned char> expected;
    // The bytes are compared after the last request has been written. A check right after each
    // request would miss a later block laid over an earlier one.
    for (const Taken& t : taken) {
        expected.assign(t.size, t.fill);
        ASSERT_EQ(std::memcmp(t.p, expected.data(), t.size), 0) << "a request of " << t.size << " bytes was overwritten";
    }
    EXPECT_NE(Arena()->allocate(0, 1), Arena()->allocate(0, 1)) << "no two requests share an address";
}

TEST(ArenaTest, RequestsOfAMiddleSizeShareBlocks) {
    // Requests too large for a quarter of the next block get a block of their
    // own, but blocks grow meanwhile: a long run of them takes few blocks.
    // From a fresh arena (no test keeps arena memory past its end).
    ReleaseArena();
    // The count runs over the life of the process, so just the difference is meaningful. A block
    // for each request would make 1000 allocations for these 1.5 MB.
    const std::uint64_t before = Upstream().Allocations();
    for (int i = 0; i < 1000; ++i) {
        auto* p = static_cast<char*>(Arena()->allocate(1500, 1));
        p[0] = p[1499] = 'x';
    }
    EXPECT_LT(Upstream().Allocations() - before, 50u);
}

TEST(ArenaTest, TheHookFailsTheNthAllocation) {
    ArenaUpstream upstream;
    // The first request of 32 bytes makes the arena fetch its first block; 4096 bytes do not fit
    // the rest and need a second, which fails. The failed attempt is counted too, so the last
    // request is the third and the arena still works after the exception.
    upstream.FailAt(2);
    std::pmr::monotonic_buffer_resource arena(64, &upstream);
    EXPECT_NE(arena.allocate(32), nullptr);
    EXPECT_THROW(static_cast<void>(arena.allocate(4096)), std::bad_alloc);
    EXPECT_NE(arena.allocate(4096), nullptr) << "only the Nth";
    EXPECT_EQ(upstream.Allocations(), 3u);
}

}  // namespace
