/*
 * Drives the post database through real files in a temporary folder: creating, naming, saving,
 * finding, loading, copying, importing and locking. The files come from CreateDatabase or from
 * Fixture, which builds one from a JSON description in byte order 'L' or 'B'. A test names the
 * file and reads its directory before it saves or loads by name. What was written is then checked
 * through a second object on the same path or through Walk, so the result does not rest on what
 * the first object remembers. Refusals are checked by result code and by the messages gathered in
 * shown.
 */
#include "DbTestSupport.h"

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace dbtest;

namespace {

std::string Bytes(const std::string& path) { return testing_support::read_file(path); }

// The order is passed in because a file keeps its own byte order, which may differ from the
// machine's. The caller must keep off + 4 within the string.
std::uint32_t Word(const std::string& bytes, std::size_t off, bool big) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + off;
    return big ? base::load_u32be(p) : base::load_u32le(p);
}

// The object is built directly in the caller's variable, so returning it by value needs no copy or
// move. The lock modes used here are none, "SYSTEM" and "FILE".
CPostDatabase NewDb(const char* lockMode = "") { return CPostDatabase(1, CWideString(lockMode)); }

std::string Entries(const std::string& list) { return "{\"entries\": [" + list + "]}"; }

std::string ReadText(const std::string& path) { return testing_support::read_file(path); }

}  // namespace

using PostDb = DbTest;

TEST_F(PostDb, CreatedDatabaseHasItsLayout) {
    const std::string path = dir.file("new.dbf");
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 5, 1), 0);
    const std::string b = Bytes(path);
    // One header block and five pairs of two blocks make 11 blocks of 512 bytes, 5632 in all.
    ASSERT_EQ(b.size(), 5632u);
    const bool big = std::endian::native == std::endian::big;
    EXPECT_EQ(b.substr(116, 4), "DVDB");
    EXPECT_EQ(Word(b, 112, big), 160u);
    // Word 0 holds the number of blocks in the file, and must follow when the file grows.
    EXPECT_EQ(Word(b, 0, big), 11u);
    EXPECT_EQ(b.substr(136, 4), "0602");
    EXPECT_EQ(b.substr(144, 4), "0249");
    EXPECT_EQ(Word(b, 148, big), 1u);
    EXPECT_EQ(b.substr(128, 8), std::string(8, ' '));
    // The end marker's pair is blocks 10 and 11.
    EXPECT_EQ(b[9 * 512 + 8], '\\');
    EXPECT_EQ(Word(b, 9 * 512 + 4, big), 11u);
    bool ok = false;
    const std::string walk = Walk(path, &ok);
    EXPECT_TRUE(ok) << walk;
    EXPECT_EQ(Lines(walk, "PAIR").size(), 5u);
    EXPECT_EQ(db.ReadDirectory(0), 0);
    // The end marker is in the directory but does not count as a post.
    EXPECT_EQ(db.GetPostCount(), 0);
}

TEST_F(PostDb, FullNamesParseAndBuild) {
    // The parts have fixed widths of 8, 3 and 2, padded with blanks and cut when too long. A
    // missing release becomes 160, while a period with nothing after it leaves the release blank.
    // A missing version stays blank, and a single digit gets a leading zero, so ";7" gives "07".
    struct Case {
        const char* text;
        int ok;
        const char* name;
        const char* release;
        const char* version;
    } cases[] = {
        {"mill01.160;3", 1, "MILL01  ", "160", "03"},
        {"MILL01.160;03", 1, "MILL01  ", "160", "03"},
        {"MILL01", 1, "MILL01  ", "160", "  "},
        {"MILL01;7", 1, "MILL01  ", "160", "07"},
        {"lathe.15 ;12 ", 1, "LATHE   ", "15 ", "12"},
        {"LONGERNAME.1601;123", 1, "LONGERNA", "160", "12"},
        {"A;1.2", 0, "", "", ""},
        {"A.;", 1, "A       ", "   ", "  "},
        {"", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        // These arrays get no end mark, which is why the strings below are built with explicit
        // lengths.
        char n[8], r[3], v[2];
        ASSERT_EQ(CPostDatabase::ParseFullName(c.text, n, r, v), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(std::string(n, 8), c.name) << c.text;
        EXPECT_EQ(std::string(r, 3), c.release) << c.text;
        EXPECT_EQ(std::string(v, 2), c.version) << c.text;
    }
    // Building goes the other way: padding blanks and the version's leading zero are dropped, but
    // the zero of "10" stays.
    EXPECT_EQ(Utf8(CPostDatabase::BuildFullName("MILL01  ", "160", "03")), "MILL01.160;3");
    EXPECT_EQ(Utf8(CPostDatabase::BuildFullName("MILL01  ", "150", "10")), "MILL01.150;10");
}

TEST_F(PostDb, SavesNumberVersionsAndLoadBack) {
    const std::string path = dir.file("db.dbf");
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 5, 1), 0);
    ASSERT_EQ(db.ReadDirectory(0), 0);
    for (int i = 1; i <= 3; ++i) {
        // The data is 600, 1200 and 1800 bytes long. A block carries 508 of them, so each entry is
        // a chain, and the differing letters show which version was loaded.
        auto e = MakeEntry("comment " + std::to_string(i), std::string(600 * i, char('a' + i)));
        // SaveEntry writes the full name it gave back into name. The variable is made anew each
        // time, because the full name of the last round would no longer be a bare name asking for
        // the next version.
        CWideString name("MILL01");
        ASSERT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 1) << i;
        EXPECT_EQ(Utf8(name), "MILL01.160;" + std::to_string(i));
        EXPECT_EQ(Utf8(e->m_fullName), Utf8(name));
    }
    // A second object reads what the first wrote.
    CPostDatabase other = NewDb();
    ASSERT_EQ(other.SetFileAndReadDirectory(path.c_str(), 1), 0);
    ASSERT_EQ(other.GetPostCount(), 1);
    PostInfo post;
    ASSERT_EQ(other.GetPostInfo(0, post), 1);
    EXPECT_EQ(Utf8(post.listName), "MILL01");
    EXPECT_EQ(post.versions, 3);
    // An index equal to the count is refused with 0.
    EXPECT_EQ(other.GetPostInfo(1, post), 0);
    VersionInfo info;
    // A bare name is found in either letter case and stands for the highest version, here 3.
    ASSERT_EQ(other.FindEntry("mill01", &info), 1);
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(Utf8(info.comments), "comment 3");
    EXPECT_EQ(Utf8(info.tag), "TAG-1234");
    EXPECT_EQ(Utf8(info.machine), "MILLING MACHINE");
    EXPECT_EQ(Utf8(info.description), "A description of forty-eight characters, exactly");
    EXPECT_EQ(info.date.GetLength(), 11);
    EXPECT_EQ(other.FindEntry("MILL01.160;2", nullptr), 1);
    EXPECT_EQ(other.FindEntry("MILL01.160;4", nullptr), 0);
    EXPECT_EQ(other.FindEntry("MILL01.150", nullptr), 0);

    std::unique_ptr<CData> loaded;
    ASSERT_EQ(other.LoadEntry(loaded, "MILL01.160;2", 0, 0), 1);
    // LoadEntry was handed an empty pointer and made the object itself, so its type has to be
    // checked before the sections are read.
    auto* s = dynamic_cast<SectionEntry*>(loaded.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetCommentsBytes(), "comment 2");
    ASSERT_EQ(s->sections.size(), 1u);
    EXPECT_EQ(s->sections[0].payload, std::vector<std::uint8_t>(1200, 'c'));
    EXPECT_EQ(Utf8(s->m_postName), "MILL");
    EXPECT_EQ(s->m_postNumber, 1);
    EXPECT_EQ(Utf8(s->m_description), "A description of forty-eight characters, exactly");
    // A bare name has no version: LoadEntry does not find it.
    loaded.reset();
    EXPECT_EQ(other.LoadEntry(loaded, "MILL01", 0, 0), 0);
    EXPECT_EQ(loaded, nullptr);
    // The message shows how the bare name was taken: the release was filled in as 160, the version
    // stayed blank.
    EXPECT_TRUE(Shown("[204001110]|MILL01.160; |"));

    bool ok = false;
    const std::string walk = Walk(path, &ok);
    EXPECT_TRUE(ok) << walk;
    EXPECT_EQ(Lines(walk, "ENTRY").size(), 3u);
}

TEST_F(PostDb, NinetyNineVersionsRefuseTheNextSave) {
    // The file holds only versions 98 and 99, so the refusal shows that the next number follows
    // from the highest version and not from how many there are. The version field has two digits,
    // which leaves no room for 100.
    const std::string path = Fixture("full.dbf", 'L',
                                     Entries(R"({"name": "MILL01", "version": "98"}, {"name": "MILL01", "version": "99"},
                                                {"name": "MILL01", "release": "150", "version": "01"})"));
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0);
    auto e = MakeEntry("", "x");
    CWideString name("MILL01");
    EXPECT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 0);
    EXPECT_TRUE(Shown("[204001590]|MILL01  |")) << (shown.empty() ? "" : shown.back());
    // Another release of the same post has room.
    CWideString older("MILL01.150");
    EXPECT_EQ(db.SaveEntry(older, *e, 0, 0, 0, 0), 1);
    EXPECT_EQ(Utf8(older), "MILL01.150;2");
    bool ok = false;
    // The comma operator makes Walk run first and set ok before ok is tested.
    EXPECT_TRUE((Walk(path, &ok), ok));
}

TEST_F(PostDb, BothByteOrdersListLoadAndExtendAlike) {
    const std::string json = R"({"entries": [
        {"name": "MILL01", "version": "01", "comments": "first", "data": "alpha", "machine": "HAAS", "description": "D1", "tag": "T1", "signature": "SIG1"},
        {"name": "MILL01", "version": "02", "data": "beta", "machine_number": 3},
        {"name": "LATHE02", "version": "01", "kind": 2, "second": 5, "data": "gamma"},
        {"name": "9AXIS", "version": "01", "kind": 1, "data": "delta"},
        {"name": "ZED01", "release": "150", "version": "04", "data": "eps", "third": 9},
        {"name": "BORE01", "version": "01", "data": "x"},
        {"name": "CUT01", "version": "01", "data": "y"}],
        "free_blocks": 3, "shuffle_pairs": true})";
    // Both files are built from the same description, so any difference found below comes from the
    // byte order alone.
    const std::string le = Fixture("le.dbf", 'L', json);
    const std::string be = Fixture("be.dbf", 'B', json);

    CPostDatabase a = NewDb(), b = NewDb();
    ASSERT_EQ(a.SetFileAndReadDirectory(le.c_str(), 1), 0);
    ASSERT_EQ(b.SetFileAndReadDirectory(be.c_str(), 1), 0);
    EXPECT_EQ(a.GetFileByteOrder(), 'L');
    EXPECT_EQ(b.GetFileByteOrder(), 'B');
    // Seven entries make six posts, since the two versions of MILL01 share one.
    ASSERT_EQ(a.GetPostCount(), 6);
    ASSERT_EQ(b.GetPostCount(), 6);
    for (std::int32_t p = 0; p < a.GetPostCount(); ++p) {
        PostInfo pa, pb;
        a.GetPostInfo(p, pa);
        b.GetPostInfo(p, pb);
        EXPECT_EQ(Utf8(pa.listName), Utf8(pb.listName));
        for (std::int32_t v = 0; v < pa.versions; ++v) {
            VersionInfo va, vb;
            ASSERT_EQ(a.GetVersionInfo(p, v, va), 1);
            ASSERT_EQ(b.GetVersionInfo(p, v, vb), 1);
            EXPECT_EQ(Utf8(va.fullName), Utf8(vb.fullName));
            EXPECT_EQ(Utf8(va.comments), Utf8(vb.comments));
            EXPECT_EQ(Utf8(va.tag), Utf8(vb.tag));
            EXPECT_EQ(va.kind, vb.kind);
            EXPECT_EQ(va.machineNumber, vb.machineNumber);
            EXPECT_EQ(va.secondWord, vb.secondWord);
            EXPECT_EQ(va.thirdWord, vb.thirdWord);
        }
    }
    // Digits sort before letters, so 9AXIS comes first.
    PostInfo first;
    a.GetPostInfo(0, first);
    EXPECT_EQ(Utf8(first.listName), "9AXIS");
    // A post of a release other than 160 carries it in its list name, whereas one of release 160
    // is listed by its bare name.
    PostInfo last;
    a.GetPostInfo(5, last);
    EXPECT_EQ(Utf8(last.listName), "ZED01.150");
    EXPECT_EQ(a.FindEntry("ZED01.150;4", nullptr), 0);  // listed under its release
    // The bare name means release 160, and ZED01 exists only in release 150.
    EXPECT_EQ(a.FindEntry("ZED01", nullptr), 0);
    EntryCounts counts;
    ASSERT_EQ(a.CountEntriesByKind(&counts), 1);
    // The four counts add up to the seven entries of the description, so each entry is counted
    // once.
    EXPECT_EQ(counts.generated, 4);
    EXPECT_EQ(counts.notGenerated, 1);
    EXPECT_EQ(counts.models, 1);
    EXPECT_EQ(counts.dedicated, 1);

    std::unique_ptr<CData> la, lb;
    ASSERT_EQ(a.LoadEntry(la, "MILL01.160;1", 0, 0), 1);
    ASSERT_EQ(b.LoadEntry(lb, "MILL01.160;1", 0, 0), 1);
    // The loaded object keeps the byte order of the file it came from.
    EXPECT_EQ(lb->m_byteOrder, 'B');
    EXPECT_EQ(dynamic_cast<SectionEntry&>(*la).sections[0].payload, dynamic_cast<SectionEntry&>(*lb).sections[0].payload);
    EXPECT_EQ(la->GetCommentsBytes(), "first");
    EXPECT_EQ(lb->GetCommentsBytes(), "first");

    // Extending the big-endian file keeps its order; free blocks are used first.
    const auto sizeBefore = std::filesystem::file_size(be);
    auto e = MakeEntry("new comment", std::string(100, 'n'));
    CWideString name("MILL01");
    ASSERT_EQ(b.SaveEntry(name, *e, 0, 0, 0, 0), 1);
    EXPECT_EQ(Utf8(name), "MILL01.160;3");
    EXPECT_EQ(std::filesystem::file_size(be), sizeBefore);
    // More entries: pairs split, the file grows, every word stays big-endian.
    for (const char* n : {"MILL01", "LATHE03", "LATHE04", "AAA", "MILL00", "MILL02", "ZED00"}) {
        auto more = MakeEntry("c", std::string(700, 'm'));
        CWideString moreName(n);
        ASSERT_EQ(b.SaveEntry(moreName, *more, 0, 0, 0, 0), 1) << n;
    }
    EXPECT_GT(std::filesystem::file_size(be), sizeBefore);
    const std::string bytes = Bytes(be);
    EXPECT_EQ(Word(bytes, 112, true), 160u);
    // The block count in the header must have grown with the file and must still be stored high
    // byte first.
    EXPECT_EQ(Word(bytes, 0, true) * 512, bytes.size());
    bool ok = false;
    const std::string walk = Walk(be, &ok);
    EXPECT_TRUE(ok) << walk;
    // Walk writes blanks as underscores, so the comment "new comment" appears as new_comment.
    EXPECT_NE(walk.find("ENTRY MILL01 160 03 kind=0 comments=new_comment"), std::string::npos) << walk;
    // Seven entries from the fixture, one save and then seven more make 15.
    EXPECT_EQ(Lines(walk, "ENTRY").size(), 15u) << walk;
    CPostDatabase again = NewDb();
    ASSERT_EQ(again.SetFileAndReadDirectory(be.c_str(), 1), 0);
    VersionInfo info;
    ASSERT_EQ(again.FindEntry("MILL01.160;3", &info), 1);
    EXPECT_EQ(Utf8(info.comments), "new comment");
}

// Inserting into a one-pair database: a split at slot 0, then one at slot 2.
TEST_F(PostDb, FullPairsSplitAndKeepTheIndex) {
    const std::string path = dir.file("split.dbf");
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 1, 0), 0);
    ASSERT_EQ(db.ReadDirectory(0), 0);
    // B, C, D and the end marker fill the single pair with four entries. A belongs at slot 0 and
    // gets a pair of its own. C2 then belongs at slot 2 of the full pair, which splits into B C C2
    // and D with the end marker.
    for (const char* n : {"B", "C", "D", "A", "C2"}) {
        auto e = MakeEntry("", n);
        CWideString name(n);
        ASSERT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 1) << n;
    }
    bool ok = false;
    const std::string walk = Walk(path, &ok);
    ASSERT_TRUE(ok) << walk;
    const auto pairs = Lines(walk, "PAIR");
    ASSERT_EQ(pairs.size(), 3u) << walk;
    // The number before the names is how many entries the pair holds; the end marker is counted
    // too.
    EXPECT_NE(pairs[0].find(" 1 A_______"), std::string::npos) << walk;
    EXPECT_NE(pairs[1].find(" 3 B_______ C_______ C2______"), std::string::npos) << walk;
    EXPECT_NE(pairs[2].find(" 2 D_______ \\"), std::string::npos) << walk;
    CPostDatabase other = NewDb();
    ASSERT_EQ(other.SetFileAndReadDirectory(path.c_str(), 0), 0);
    // A split moves entries to another pair, so each name is looked up again to show that the
    // index leads to its new place.
    for (const char* n : {"A.160;1", "B.160;1", "C.160;1", "C2.160;1", "D.160;1"}) {
        std::unique_ptr<CData> e;
        EXPECT_EQ(other.LoadEntry(e, n, 0, 0), 1) << n;
    }
}

// Version 10 sorts after version 9 in the directory (bytes "10" after "09")
// although its full name ";10" sorts before ";2" as text: the letter index
// must keep pointing at the first pair.
TEST_F(PostDb, TenthVersionKeepsEarlierVersionsFindable) {
    std::string list;
    // Versions 02 to 09 are eight entries. A pair takes four, so they spread over several pairs,
    // and an index pointing at the wrong one would hide the earlier versions.
    for (int v = 2; v <= 9; ++v) list += std::string(v > 2 ? "," : "") + R"({"name": "MILL01", "version": "0)" + std::to_string(v) + "\"}";
    const std::string path = Fixture("ten.dbf", 'L', Entries(list));
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0);
    auto e = MakeEntry("", "ten");
    CWideString name("MILL01");
    ASSERT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 1);
    EXPECT_EQ(Utf8(name), "MILL01.160;10");
    bool ok = false;
    const std::string walk = Walk(path, &ok);
    EXPECT_TRUE(ok) << walk;
    // The same object is used on purpose: its directory in memory must be right after the save,
    // without being read again.
    for (int v = 2; v <= 10; ++v) {
        std::unique_ptr<CData> loaded;
        const std::string full = "MILL01.160;" + std::to_string(v);
        EXPECT_EQ(db.LoadEntry(loaded, full.c_str(), 0, 0), 1) << full;
    }
}

TEST_F(PostDb, RandomInsertsKeepOrderEndMarkerAndIndex) {
    const std::string path = dir.file("random.dbf");
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 2, 1), 0);
    ASSERT_EQ(db.ReadDirectory(0), 0);
    // The generator's sequence is fixed by the C++ standard, so a failure repeats with the same
    // names.
    std::mt19937 rng(12345);
    // Letters, digits and other signs are mixed, so names begin with different kinds of characters
    // and the order is tested beyond plain letters.
    const std::string alphabet = "ABCMNZ019_#";
    std::vector<std::string> saved;
    for (int i = 0; i < 30; ++i) {
        std::string n;
        const int len = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k) n += alphabet[rng() % alphabet.size()];
        // About every third round takes up an earlier name and so adds a version to it.
        if (rng() % 3 == 0 && !saved.empty()) {
            const std::string& pick = saved[rng() % saved.size()];
            // Cutting at the period removes release and version: "MZ.160;1" becomes "MZ", which
            // asks for the next version.
            n = pick.substr(0, pick.find('.'));
        }
        auto e = MakeEntry(i % 2 ? "c" : "", n);
        CWideString name(n.c_str());
        ASSERT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 1) << n;
        // The name is kept as SaveEntry completed it, because loading needs the version too.
        saved.push_back(Utf8(name));
    }
    bool ok = false;
    const std::string walk = Walk(path, &ok);
    EXPECT_TRUE(ok) << walk;
    EXPECT_EQ(Lines(walk, "ENTRY").size(), 30u);
    CPostDatabase other = NewDb();
    ASSERT_EQ(other.SetFileAndReadDirectory(path.c_str(), 0), 0);
    for (const auto& n : saved) {
        EXPECT_EQ(other.FindEntry(n.c_str(), nullptr), 1) << n;
        std::unique_ptr<CData> e;
        EXPECT_EQ(other.LoadEntry(e, n.c_str(), 0, 0), 1) << n;
    }
}

TEST_F(PostDb, OpenResults) {
    CPostDatabase db = NewDb();
    // No file name has been set yet, which gives 2; a name that cannot be opened gives 4.
    EXPECT_EQ(db.OpenDatabase(0), 2);
    db.SetDatabaseFileName(dir.file("missing.dbf").c_str());
    EXPECT_EQ(db.OpenDatabase(0), 4);
    EXPECT_TRUE(Shown("missing.dbf: [204000450]"));

    std::string bad(1024, '\0');
    // The release word is right, low byte first, but the mark after it is DVDX where a database
    // has DVDB. The explicit length keeps the zero bytes in the string.
    bad.replace(112, 8, std::string("\xA0\0\0\0DVDX", 8));
    const std::string badPath = dir.write("bad.dbf", bad);
    db.SetDatabaseFileName(badPath.c_str());
    EXPECT_EQ(db.OpenDatabase(0), 5);
    // A failed open must leave the object closed, so that it can be used for another file.
    EXPECT_EQ(db.GetState(), 0);

    // A FIFO or a folder at the database's name is a file that cannot be
    // opened; opening never waits on the FIFO.
    const std::string fifo = dir.file("fifo.dbf");
    // Nobody writes to the FIFO, so an ordinary blocking open for reading would wait here without
    // end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    db.SetDatabaseFileName(fifo.c_str());
    EXPECT_EQ(db.OpenDatabase(0), 4);
    EXPECT_TRUE(Shown("fifo.dbf: [204000450]"));
    std::filesystem::create_directories(dir.file("folder.dbf"));
    db.SetDatabaseFileName(dir.file("folder.dbf").c_str());
    EXPECT_EQ(db.OpenDatabase(0), 4);

    const std::string path = dir.file("ok.dbf");
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 1, 1), 0);
    // The name set last by hand was the folder, so this success also shows that CreateDatabase
    // leaves its own path as the current name.
    EXPECT_EQ(db.OpenDatabase(1), 0);
    // 6 is for an object that already has its file open.
    EXPECT_EQ(db.OpenDatabase(0), 6);
    // A second writer is kept out in every lock mode; readers without a lock
    // mode are not.
    CPostDatabase second = NewDb();
    second.SetDatabaseFileName(path.c_str());
    EXPECT_EQ(second.OpenDatabase(1), 4);
    EXPECT_EQ(second.OpenDatabase(0), 0);
    second.CloseDatabase();
    // A SYSTEM reader and a writer shut each other out, whichever comes first, while a reader
    // without a lock mode gets in beside a writer.
    CPostDatabase system = NewDb("SYSTEM");
    system.SetDatabaseFileName(path.c_str());
    EXPECT_EQ(system.OpenDatabase(0), 4);
    db.CloseDatabase();
    EXPECT_EQ(system.OpenDatabase(0), 0);
    EXPECT_EQ(second.OpenDatabase(1), 4);  // shared while SYSTEM reads
    system.CloseDatabase();

    // Kept open for reading, writing is asked: 1.
    ASSERT_EQ(db.OpenKept(0), 1);
    EXPECT_EQ(db.OpenDatabase(1), 1);
    EXPECT_EQ(db.OpenDatabase(0), 0);
    db.CloseDatabase();
    // CloseDatabase does not end a kept opening: the state stays 2 until CloseKept, and a second
    // CloseKept finds nothing to close.
    EXPECT_EQ(db.GetState(), 2);
    EXPECT_EQ(db.CloseKept(), 1);
    EXPECT_EQ(db.GetState(), 0);
    EXPECT_EQ(db.CloseKept(), 0);
}

TEST_F(PostDb, FileLockModeUsesTheLockFile) {
    const std::string path = dir.file("locked.dbf");
    const std::string lock = dir.file("locked.loc");
    CPostDatabase db = NewDb("FILE");
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 1, 1), 0);
    db.SetDatabaseFileName(path.c_str());
    ASSERT_EQ(db.OpenDatabase(0), 0);
    // The lock file holds the path of the database it belongs to, and lies beside it as
    // locked.loc.
    EXPECT_EQ(ReadText(lock), path);
    CPostDatabase other = NewDb("FILE");
    other.SetDatabaseFileName(path.c_str());
    // The existing lock file gives a result of its own, 3, and keeps out even a second reader.
    EXPECT_EQ(other.OpenDatabase(0), 3);
    EXPECT_TRUE(Shown("[204000423]"));
    db.CloseDatabase();
    // Closing must remove the lock file, or the next open in this mode would be refused.
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(other.OpenDatabase(0), 0);
    other.CloseDatabase();
    // The lock file takes the place of the file's own extension only.
    const std::string folder = dir.file("v1.2");
    std::filesystem::create_directory(folder);
    CPostDatabase plain = NewDb("FILE");
    ASSERT_EQ(plain.CreateDatabase(0, 1, (folder + "/postdb").c_str(), 1, 1), 0);
    plain.SetDatabaseFileName((folder + "/postdb").c_str());
    ASSERT_EQ(plain.OpenDatabase(0), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/postdbloc"));
    plain.CloseDatabase();
    // A database that cannot be opened leaves no lock file behind.
    other.SetDatabaseFileName(dir.file("none.dbf").c_str());
    EXPECT_EQ(other.OpenDatabase(0), 4);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.loc")));
}

TEST_F(PostDb, ReadAndWriteRules) {
    // A writeMessage of 0 means that saving is allowed. Only the lock text stops reading; the
    // other refusals apply to writing alone.
    struct Case {
        const char* spec;
        std::int32_t writeMessage;  // SaveEntry's refusal
        bool readable;
    } cases[] = {
        {R"("lock": "SECRET")", 204001430, false},
        {R"("class": 2)", 204001440, true},
        {R"("class": 3)", 204001440, true},
        {R"("subrev": "0248")", 204001520, true},
        {R"("subrev": "0250")", 204001520, true},
        {R"("release": 140)", 204001520, true},
        {R"("owner": 3)", 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Messages of the case before are dropped, so a match below belongs to this one.
        shown.clear();
        const std::string path = Fixture("rules" + std::to_string(n++) + ".dbf", 'L',
                                         std::string(R"({"entries": [{"name": "MILL01", "data": "abc"}], )") + c.spec + "}");
        CPostDatabase db = NewDb();
        ASSERT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0) << c.spec;
        // The directory can be listed even where loading an entry is refused.
        EXPECT_EQ(db.GetPostCount(), 1) << c.spec;
        EXPECT_EQ(db.ReadAllowed(), c.readable ? 1 : 0) << c.spec;
        std::unique_ptr<CData> loaded;
        EXPECT_EQ(db.LoadEntry(loaded, "MILL01.160;1", 0, 0), c.readable ? 1 : 0) << c.spec;
        if (!c.readable) {
            // Loading refuses with a message number of its own, not the one that saving gives.
            EXPECT_TRUE(Shown("[204001470]|" + path)) << c.spec;
        }
        auto e = MakeEntry("", "x");
        CWideString name("MILL01");
        EXPECT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), c.writeMessage ? 0 : 1) << c.spec;
        EXPECT_EQ(db.WriteRuleMessage(), c.writeMessage) << c.spec;
        // Importing into the database follows the same rules; an exported file
        // may be imported elsewhere.
        const std::string other = dir.file("import" + std::to_string(n) + ".dbf");
        CPostDatabase ordinary = NewDb();
        ASSERT_EQ(ordinary.CreateDatabase(0, 1, other.c_str(), 2, 1), 0);
        ASSERT_EQ(ordinary.SetFileAndReadDirectory(other.c_str(), 0), 0);
        EXPECT_EQ(db.ImportFile(other.c_str(), ""), 0) << c.spec;  // nothing to import, or refused
        // Here the file under test is the source, so only its being readable matters, not its
        // write rules.
        EXPECT_EQ(ordinary.ImportFile(path.c_str(), ""), c.readable ? 1 : 0) << c.spec;
        // Copying within an exported file is refused with 2.
        CopyRequest within;
        within.targetFile = path.c_str();
        within.entryName = "MILL01.160;1";
        // The class alone decides the result 2: it must come for classes 2 and 3 and for no other.
        const std::int32_t cls = db.GetDatabaseClass();
        EXPECT_EQ(db.CopyDatabaseEntries(within) == 2, cls == 2 || cls == 3) << c.spec;
        if (c.writeMessage == 0) {
            EXPECT_TRUE(Shown("[204001610]")) << c.spec;
        }
        if (c.writeMessage) {
            EXPECT_TRUE(Shown("[" + std::to_string(c.writeMessage) + "]|" + path)) << c.spec;
        }
    }
    // The lock text is never shown.
    for (const auto& s : shown) EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
}

TEST_F(PostDb, LoadRefusesNewerReleasesAndUnknownEntries) {
    const std::string path =
        Fixture("rel.dbf", 'L', Entries(R"({"name": "NEW01", "release": "170"}, {"name": "OLD01", "release": "120"})"));
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0);
    std::unique_ptr<CData> e;
    EXPECT_EQ(db.LoadEntry(e, "NEW01.170;1", 0, 0), 0);
    ASSERT_FALSE(shown.empty());
    // rfind with position 0 tests whether the text begins with the number. The middle of the
    // message is left open and only its end is checked for the entry's name.
    EXPECT_EQ(shown.back().rfind("[204001240]|", 0), 0u) << shown.back();
    EXPECT_NE(shown.back().find("|NEW01.170;1"), std::string::npos) << shown.back();
    EXPECT_EQ(db.LoadEntry(e, "OLD01.120;1", 0, 0), 1);  // same byte order: readable
    CWideString name("OLD01.120");
    // The entry just loaded is used again: release 120 may be read here but not written.
    EXPECT_EQ(db.SaveEntry(name, *e, 0, 0, 0, 0), 0);
    EXPECT_TRUE(Shown("[204001460]|OLD01.120|"));

    // This is the same old release in the other byte order, on a machine that stores the low byte
    // first. An entry of release 120 is then refused, although the database itself opens and
    // lists.
    const std::string be = Fixture("relbe.dbf", 'B', Entries(R"({"name": "OLD01", "release": "120"})"));
    CPostDatabase big = NewDb();
    ASSERT_EQ(big.SetFileAndReadDirectory(be.c_str(), 0), 0);
    // The pointer is emptied so that the check for null below says something about this load and
    // not about the one before.
    e.reset();
    EXPECT_EQ(big.LoadEntry(e, "OLD01.120;1", 0, 0), 0);
    EXPECT_TRUE(Shown("[204001410]|" + be));
    EXPECT_EQ(e, nullptr);
}

TEST_F(PostDb, ChainsEndInAnEmptyBlockAndRefuseLoops) {
    const std::string path = dir.file("chain.dbf");
    CPostDatabase db = NewDb();
    ASSERT_EQ(db.CreateDatabase(0, 1, path.c_str(), 1, 0), 0);
    db.SetDatabaseFileName(path.c_str());
    ASSERT_EQ(db.OpenDatabase(1), 0);
    const std::int32_t first = db.AllocateBlock();
    // The header and one pair take blocks 1 to 3, so the first new block is 4.
    ASSERT_EQ(first, 4);
    std::int32_t block = first, position = 0;
    // A block holds 508 bytes of data and then the four-byte number of the next block. Exactly 508
    // bytes fill it, and the writer moves on at once: it allocates block 5 and stands at its
    // position 0, not at the end of block 4.
    const std::string data(508, 'q');
    ASSERT_EQ(db.WriteChained(block, position, data.data(), 508), 1);
    EXPECT_EQ(block, 5);
    EXPECT_EQ(position, 0);
    std::string back(508, '\0');
    // Reading must end where writing ended, or whatever is read next would start at the wrong
    // place.
    std::int32_t rb = first, rp = 0;
    ASSERT_EQ(db.ReadChained(back.data(), rb, rp, 508), 1);
    EXPECT_EQ(back, data);
    EXPECT_EQ(rb, 5);
    EXPECT_EQ(rp, 0);
    // Past the end of the chain: block 5 has no successor.
    EXPECT_EQ(db.ReadChained(nullptr, rb, rp, 600), 0);
    // A block that links to itself is not followed for ever.
    std::uint8_t loop[512] = {};
    // The link is the word at offset 508; storing 5 in block 5 makes the chain a loop.
    base::store_i32(loop, 508, 5, base::machine_order());
    ASSERT_EQ(db.WriteBlock(5, loop), 1);
    rb = first;
    rp = 0;
    // This length would take more than two thousand million steps round the loop, so it has to be
    // refused without walking them.
    EXPECT_EQ(db.ReadChained(nullptr, rb, rp, std::int64_t(1) << 40), 0);
    rb = first;
    rp = 0;
    // A modest length must fail as well: 100 blocks are more than the file has, so the chain must
    // visit one twice.
    EXPECT_EQ(db.ReadChained(nullptr, rb, rp, 508 * 100), 0);
    // Block numbers outside the file are refused.
    rb = 0;
    rp = 0;
    EXPECT_EQ(db.ReadChained(back.data(), rb, rp, 4), 0);
    // Block 1 is the header, so no chain can run through it.
    rb = 1;
    EXPECT_EQ(db.ReadChained(back.data(), rb, rp, 4), 0);

    // Buffer mode: reads come from the buffer at the position's distance from
    // where buffer mode began, and never from beyond it; writes are collected.
    ChainBuffer& buffer = db.GetChainBuffer();
    buffer.active = true;
    buffer.data = {'a', 'b', 'c', 'd', 'e', 'f'};
    // Position 102 lies 2 past the saved position 100, so the read starts at index 2 and gives
    // "cd". The position moves to 104 while the block stays 4.
    buffer.savedBlock = 4;
    buffer.savedPosition = 100;
    rb = 4;
    rp = 102;
    char two[2];
    ASSERT_EQ(db.ReadChained(two, rb, rp, 2), 1);
    EXPECT_EQ(std::string(two, 2), "cd");
    EXPECT_EQ(rb, 4);
    EXPECT_EQ(rp, 104);
    // From 104 only "e" and "f" are left, so three bytes are refused and not partly delivered.
    EXPECT_EQ(db.ReadChained(two, rb, rp, 3), 0);
    // 99 lies before the point where buffer mode began and would give index -1.
    rp = 99;
    EXPECT_EQ(db.ReadChained(two, rb, rp, 1), 0);
    buffer.data.clear();
    ASSERT_EQ(db.WriteChained(rb, rp, "xyz", 3), 1);
    EXPECT_EQ(buffer.data, (std::vector<std::uint8_t>{'x', 'y', 'z'}));
    db.CloseDatabase();
    // Closing ends buffer mode; otherwise reads after the next open would still come from the old
    // buffer.
    EXPECT_FALSE(db.GetChainBuffer().active);
}

TEST_F(PostDb, CopyAndImport) {
    const std::string src = Fixture("src.dbf", 'L', Entries(R"({"name": "MILL01", "data": "one", "comments": "c1"},
                                                              {"name": "MILL01", "version": "02", "data": "two"},
                                                              {"name": "LATHE01", "data": "three", "kind": 2})"));
    const std::string dst = dir.file("dst.dbf");
    CPostDatabase target = NewDb();
    ASSERT_EQ(target.CreateDatabase(0, 1, dst.c_str(), 5, 1), 0);
    ASSERT_EQ(target.SetFileAndReadDirectory(dst.c_str(), 0), 0);
    ASSERT_EQ(target.ImportFile(src.c_str(), ""), 1);
    CPostDatabase check = NewDb();
    ASSERT_EQ(check.SetFileAndReadDirectory(dst.c_str(), 1), 0);
    // Three entries arrive as two posts, and the second object reads them from the file itself.
    ASSERT_EQ(check.GetPostCount(), 2);
    VersionInfo info;
    ASSERT_EQ(check.FindEntry("MILL01.160;1", &info), 1);
    EXPECT_EQ(Utf8(info.comments), "c1");
    ASSERT_EQ(check.FindEntry("LATHE01", &info), 1);
    EXPECT_EQ(info.kind, 2);
    bool ok = false;
    EXPECT_TRUE((Walk(dst, &ok), ok));

    // The same file through another path is still the same file.
    const std::string sub = dir.file("sub");
    std::filesystem::create_directory(sub);
    // The text of this path differs from dst, so comparing names would not notice that both are
    // one file.
    const std::string samePath = sub + "/../dst.dbf";
    shown.clear();
    EXPECT_EQ(target.ImportFile(samePath.c_str(), ""), 0);
    EXPECT_TRUE(Shown("[204001600]"));
    // An import of the file into itself would add versions, so the counts must still be 2 for
    // MILL01 and 1 for LATHE01.
    ASSERT_EQ(check.SetFileAndReadDirectory(dst.c_str(), 0), 0);
    EXPECT_EQ(check.GetPostCount(), 2);
    PostInfo post;
    check.GetPostInfo(1, post);
    EXPECT_EQ(post.versions, 2);
    check.GetPostInfo(0, post);
    EXPECT_EQ(post.versions, 1);

    // A target object open for reading is refused; a forced resave marks the
    // entry's second word.
    CPostDatabase reading = NewDb();
    reading.SetDatabaseFileName(dst.c_str());
    ASSERT_EQ(reading.OpenDatabase(0), 0);
    CPostDatabase from = NewDb();
    ASSERT_EQ(from.SetFileAndReadDirectory(src.c_str(), 0), 0);
    CopyRequest toReader;
    toReader.targetFile = dst.c_str();
    // The request hands over an object that is already open, so the copy has to work with the way
    // it was opened, and reading is not enough.
    toReader.target = &reading;
    EXPECT_EQ(from.CopyDatabaseEntries(toReader), 4);
    EXPECT_TRUE(Shown("[204001400]|" + dst));
    reading.CloseDatabase();
    CWideString resaved("LATHE01");
    // The entry is saved again as the next version, 2; the last argument is what sets its second
    // word to 1.
    ASSERT_EQ(target.ResaveEntry("LATHE01.160;1", resaved, 1), 1);
    EXPECT_EQ(Utf8(resaved), "LATHE01.160;2");
    ASSERT_EQ(target.FindEntry("LATHE01", &info), 1);
    EXPECT_EQ(info.secondWord, 1);

    // A file that is not a database is named in the refusal.
    const std::string junk = dir.write("junk.txt", "not a database at all");
    EXPECT_EQ(target.ImportFile(junk.c_str(), ""), 0);
    EXPECT_TRUE(Shown("[204001141]|" + junk));

    CPostDatabase source = NewDb();
    ASSERT_EQ(source.SetFileAndReadDirectory(src.c_str(), 0), 0);
    CopyRequest request;
    request.targetFile = dir.file("created.dbf").c_str();
    // Mode 1 does not create a missing target and leaves no file behind, whereas mode 0 creates
    // it.
    request.copyMode = 1;
    EXPECT_EQ(source.CopyDatabaseEntries(request), 8);
    EXPECT_FALSE(std::filesystem::exists(dir.file("created.dbf")));
    request.copyMode = 0;
    // Without an entry name the request covers the whole source, so both posts arrive.
    EXPECT_EQ(source.CopyDatabaseEntries(request), 0);
    ASSERT_EQ(check.SetFileAndReadDirectory(request.targetFile, 0), 0);
    EXPECT_EQ(check.GetPostCount(), 2);
    // Restamped copies (mode above 10) of one entry into an existing target.
    request.copyMode = 12;
    request.entryName = "LATHE01.160;1";
    EXPECT_EQ(source.CopyDatabaseEntries(request), 0);
    ASSERT_EQ(check.SetFileAndReadDirectory(request.targetFile, 0), 0);
    // The earlier copy already brought LATHE01 as version 1, so this one is numbered 2.
    EXPECT_EQ(check.FindEntry("LATHE01.160;2", nullptr), 1);

    // 1: an entry that cannot be loaded; 7: a target that cannot be created;
    // 5: a target object whose file cannot be opened for writing.
    request.entryName = "NOSUCH.160;1";
    EXPECT_EQ(source.CopyDatabaseEntries(request), 1);
    request.entryName = CWideString();
    request.targetFile = dir.file("no/such/folder/t.dbf").c_str();
    EXPECT_EQ(source.CopyDatabaseEntries(request), 7);
    CPostDatabase missing = NewDb();
    missing.SetDatabaseFileName(dir.file("gone.dbf").c_str());
    request.target = &missing;
    request.targetFile = dir.file("gone.dbf").c_str();
    EXPECT_EQ(source.CopyDatabaseEntries(request), 5);
    // The target object must be taken out again, or the requests below would go on using it and
    // end with 5.
    request.target = nullptr;

    // An existing target that is no database is refused and left as it was.
    const std::string notDb = dir.write("other.dbf", std::string(2000, 'z'));
    request.targetFile = notDb.c_str();
    request.copyMode = 0;
    // The result is not enough here: the bytes are compared too, since a copy that had begun to
    // write would have damaged a foreign file.
    EXPECT_EQ(source.CopyDatabaseEntries(request), 6);
    EXPECT_EQ(ReadText(notDb), std::string(2000, 'z'));
    // Copying within one file needs a name.
    request.targetFile = src.c_str();
    request.entryName = CWideString();
    EXPECT_EQ(source.CopyDatabaseEntries(request), 3);
    request.entryName = "MILL01.160;1";
    // Copying an entry within its own file adds a version: 1 and 2 exist, so it becomes 3.
    EXPECT_EQ(source.CopyDatabaseEntries(request), 0);
    // The directory is read again so that the new version is looked for in what the file now
    // holds.
    ASSERT_EQ(source.ReadDirectory(0), 0);
    EXPECT_EQ(source.FindEntry("MILL01.160;3", nullptr), 1);
}

TEST_F(PostDb, FailedLoadDropsTheObjectItMade) {
    const std::string path = Fixture("broken.dbf", 'L', Entries(R"({"name": "MILL01", "data": "abc"})"));
    // Damage the entry's header: it no longer matches the directory.
    std::string bytes = Bytes(path);
    // The directory begins in block 2, at byte 512, and the word 348 bytes further on is the
    // number of the entry's first block. Blocks count from 1, so block 4, for instance, starts at
    // byte 3 * 512 = 1536.
    const auto first = Word(bytes, 512 + 348, false);
    bytes[(first - 1) * 512] = 'X';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    CPostDatabase db = NewDb();
    // The directory itself is intact, so the damage shows only when the entry is loaded.
    ASSERT_EQ(db.SetFileAndReadDirectory(path.c_str(), 0), 0);
    std::unique_ptr<CData> e;
    EXPECT_EQ(db.LoadEntry(e, "MILL01.160;1", 0, 0), 0);
    EXPECT_EQ(e, nullptr);
    auto mine = MakeEntry("", "");
    std::unique_ptr<CData> given(std::move(mine));
    EXPECT_EQ(db.LoadEntry(given, "MILL01.160;1", 0, 0), 0);
    EXPECT_NE(given, nullptr);  // the caller's object stays the caller's
    // Both failed loads must have closed the file again.
    EXPECT_EQ(db.GetState(), 0);
}

TEST(PostDbFile, DedicatedPostFilesAreKnownByTheirFirstTwoBytes) {
    testing_support::TempDir dir;
    // A file name of 200 characters shows that long paths are handled too.
    const std::string longName(200, 'd');
    const std::string dp = dir.write(longName + ".dp", std::string("K\x0fMILL01.160;1  ", 17));
    // The extension and the first byte match, and only the second byte differs, so both bytes must
    // be compared. A missing file answers 0 like any other file that is no dedicated post.
    const std::string other = dir.write("x.dp", std::string("K\x10", 2));
    EXPECT_EQ(IsDedicatedPostFile(dp.c_str()), 1);
    EXPECT_EQ(IsDedicatedPostFile(other.c_str()), 0);
    EXPECT_EQ(IsDedicatedPostFile(dir.file("missing.dp").c_str()), 0);
}
