// The post entry classes, the machine models, the release upgrade chain and
// the dedicated post import, through the database's load and save.
#include <filesystem>
#include "BinaryRecords.h"
#include "DbTestSupport.h"
#include "ModelData.h"
#include "PostData.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <random>

using namespace dbtest;

namespace {

// Letter of the byte order this host does not use: 'B' on a little-endian host, 'L' otherwise.
// Deriving it at compile time keeps the conversion tests meaningful on either kind of machine.
constexpr char kForeign = std::endian::native == std::endian::little ? 'B' : 'L';
// Must name the same order as kForeign: the letter goes into the fixture file, while this value is
// used to lay out and read macro words by hand.
constexpr base::ByteOrder kForeignOrder =
    std::endian::native == std::endian::little ? base::ByteOrder::Big : base::ByteOrder::Little;

// Reads the 32-bit word at a byte offset, not a word index; memcpy avoids any alignment demand on
// that offset. A missing area yields 0, so a test that expects 0 would not notice that the area is
// absent.
std::int32_t Word(const CData& e, const char* area, std::int32_t off) {
    const AreaRecord* a = const_cast<CData&>(e).FindAreaByName(CWideString(area));
    std::int32_t v = 0;
    if (a) std::memcpy(&v, a->address + off, 4);
    return v;
}
// Unlike Word, this dereferences the lookup result directly, so the area must exist and off + 4
// must lie within it.
void SetWord(CData& e, const char* area, std::int32_t off, std::int32_t v) {
    std::memcpy(e.FindAreaByName(CWideString(area))->address + off, &v, 4);
}
// Takes eight bytes at a byte offset, which need not be a multiple of 8. The area must exist, as
// there is no null check here.
double Real64(const CData& e, const char* area, std::int32_t off) {
    double v = 0;
    std::memcpy(&v, const_cast<CData&>(e).FindAreaByName(CWideString(area))->address + off, 8);
    return v;
}
void SetReal64(CData& e, const char* area, std::int32_t off, double v) {
    std::memcpy(e.FindAreaByName(CWideString(area))->address + off, &v, 8);
}
// Compares the bit pattern as unsigned, since Word returns a signed value. Tests use this to tell
// an area that was never filled from one that holds zeros.
bool Undefined(const CData& e, const char* area, std::int32_t off) {
    return static_cast<std::uint32_t>(Word(e, area, off)) == kUndefinedWord;
}
// USER entry i (six words) of an entry.
void SetUserEntry(CData& e, int i, std::int32_t kind, std::int32_t position, std::int32_t length) {
    // Word 0 of USER is the entry count, so entries start at byte 4 and are 24 bytes apart. For i
    // = 1 the kind lies at 28, the position at 32 and the length at 36. The last three words of
    // the entry and the count itself are left alone; callers set the count separately.
    SetWord(e, "USER", 4 + 24 * i, kind);
    SetWord(e, "USER", 8 + 24 * i, position);
    SetWord(e, "USER", 12 + 24 * i, length);
}

std::string Utf8Of(const CWideString& t) { return WideToNarrow(t.View()); }

// Fixture for tests that send entries through a database file. Each helper call opens its own
// CPostDatabase on the path, so a save and a later load share only the file, not the state of a
// database object.
class PostEntryTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The maker is set through a free function and so outlives this fixture. The old one is
        // kept so that TearDown can put it back before the base class cleans up.
        previous_ = SetEntryMaker(&MakeStandardEntry);
    }
    void TearDown() override {
        SetEntryMaker(previous_);
        DbTest::TearDown();
    }
    // Creates an empty database in the test directory and returns its path. Creation is checked
    // with EXPECT, so a failure is recorded but the path still comes back and later steps fail as
    // well.
    std::string NewDb(const char* name, int compression = 0) {
        const std::string path = dir.file(name);
        CPostDatabase db(1, CWideString(""));
        EXPECT_EQ(db.CreateDatabase(7, 1, path.c_str(), 5, compression), 0);
        return path;
    }
    // Makes an empty database marked with the other byte order, so that saves into it and loads
    // from it have to convert.
    std::string ForeignDb(const char* name) {
        return Fixture(name, kForeign, R"({"entries": [], "owner": 9, "class": 1, "subrev": "0249"})");
    }
    // Returns what SaveEntry returns: the tests expect 1 for a stored entry and 0 for a refused
    // one. The name may carry a release: "MILL01" is later found as MILL01.160, "MILL01.150" as
    // MILL01.150. Saving the same name twice gives versions 1 and 2.
    int Save(const std::string& path, CData& entry, const char* name, std::int32_t machine = 0) {
        CPostDatabase db(1, CWideString(""));
        db.SetDatabaseFileName(path.c_str());
        db.ReadDirectory(0);  // the next version number comes from the list
        CWideString full(name);
        return db.SaveEntry(full, entry, machine, 0, 0, 0);
    }
    // Returns null when the load fails, so callers must test the pointer first. With upgrade 0 the
    // entry comes back in its stored release and sub-revision instead of going through the upgrade
    // chain.
    std::unique_ptr<CData> Load(const std::string& path, const char* full, int upgrade = 1, int conversion = 0) {
        CPostDatabase db(1, CWideString(""));
        db.SetDatabaseFileName(path.c_str());
        std::unique_ptr<CData> e;
        if (!db.LoadEntry(e, full, upgrade, conversion)) return nullptr;
        return e;
    }
    // Restamps a stored entry with another release and sub-revision, in its
    // directory slot and its entry header.
    void Restamp(const std::string& path, const char* full, const char* release, const char* subRevision) {
        CPostDatabase db(1, CWideString(""));
        db.SetDatabaseFileName(path.c_str());
        // The ASSERT macros leave only Restamp, not the test that called it. A failure here
        // therefore shows up again as a failed load under the new release.
        ASSERT_EQ(db.OpenDatabase(1), 0);
        char name[8], rel[3], ver[2];
        ASSERT_TRUE(CPostDatabase::ParseFullName(full, name, rel, ver));
        std::int32_t pairBlock = 0, slot = 0;
        DirectoryPair pair;
        ASSERT_TRUE(db.FindDirectorySlot(name, rel, ver, pairBlock, slot, &pair));
        // The release is part of the name an entry is found by: after restamping P13001.150;1 with
        // "130" it must be loaded as P13001.130;1.
        pair.SetText(slot, DirectoryPair::Release, release, 3);
        pair.SetText(slot, DirectoryPair::SubRevision, subRevision, 4);
        ASSERT_TRUE(db.WriteDirectoryPair(pair, pairBlock));
        std::uint8_t block[kDbBlockSize];
        const std::int32_t first = pair.Word(slot, DirectoryPair::FirstBlock);
        ASSERT_TRUE(db.ReadBlock(first, block));
        // The release occupies bytes 10 to 12 of the entry's first block. Three bytes are copied
        // without a terminator, so the argument must have at least three characters.
        std::memcpy(block + 10, release, 3);
        ASSERT_TRUE(db.WriteBlock(first, block));
        db.CloseDatabase();
    }
    // Counts messages, not occurrences: a message that contains the part twice adds one.
    int Count(const std::string& part) const {
        int n = 0;
        for (const auto& s : shown) n += s.find(part) != std::string::npos;
        return n;
    }

    // As a member it is set before SetUp runs and lasts until after TearDown. The signature check
    // script gets the same text on its command line, so the two must be changed together.
    testing_support::ScopedEnv key_{"DRS160_SIGNATURE_KEY", "T3STK3Y!"};

private:
    EntryMaker previous_ = nullptr;
};

// A post with something in every kind of section; the macro code of its two
// USER entries is 13 bytes, not a whole number of words.
template <class Post>
std::unique_ptr<Post> FilledPost() {
    auto p = std::make_unique<Post>();
    // \xE9 followed by a space is not valid UTF-8. A load that passed the comments through a text
    // conversion would change this byte and fail the raw comparison.
    p->SetCommentsBytes("comments \xE9 raw");
    p->WriteMacroBytes(0, 13, "ABCDEfghijklm");
    SetWord(*p, "USER", 0, 2);
    // Positions count from 1. Entry 0 covers bytes 1 to 5, "ABCDE", and entry 1 covers bytes 6 to
    // 13, "fghijklm", so together they use exactly the 13 bytes of code.
    SetUserEntry(*p, 0, 11, 1, 5);
    SetUserEntry(*p, 1, 12, 6, 8);
    std::vector<std::uint8_t> rec(kDialogRecordBytes, 0);
    std::memcpy(rec.data(), "dialog record 1 ", 16);
    // The length field in the record must match the dialog text passed along with it, here the
    // three characters x, y and z.
    std::int32_t three = 3;
    std::memcpy(rec.data() + kDialogLength, &three, 4);
    p->SetDialogRecords(rec, 1, {'x', 'y', 'z'});
    // Both tables hold four bytes per counted item: 4 bytes for a count of 1 and 8 for a count of
    // 2.
    p->CodeTable().count = 1;
    p->CodeTable().bytes = {1, 2, 3, 4};
    p->CustomCodeTable().count = 2;
    p->CustomCodeTable().bytes = {9, 8, 7, 6, 5, 4, 3, 2};
    SetWord(*p, "GDESC", gdesc::kMachineKind, 2);
    std::uint8_t* spindl = p->FindAreaByName("SPINDL")->address;
    // 7 and 13 are odd, so each pattern runs through 256 different byte values before it repeats.
    // Data displaced by a few bytes or by 160, as in the 420 step, then no longer compares equal.
    for (int i = 0; i < 2688; ++i) spindl[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t* mconfg = p->FindAreaByName("MCONFG")->address;
    for (int i = 0; i < 7008; ++i) mconfg[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // The extension fills an eight-byte field padded with blanks; readers are expected to return
    // it trimmed, as "NC".
    std::memcpy(p->GetImage() + kTapeExtensionOffset, "NC      ", 8);
    return p;
}

// Walks the areas of a, looks each up in b by number and compares the byte count that a records.
// Areas with negative flags are skipped, and an area that exists only in b goes unnoticed. Pass
// withGinteg as false where GINTEG was not stored.
void ExpectSameAreas(const CData& a, const CData& b, bool withGinteg = true) {
    for (const AreaRecord& area : a.Areas()) {
        if (area.flags < 0 || (!withGinteg && area.name.View() == u"GINTEG")) continue;
        const AreaRecord* other = b.FindAreaByNumber(area.number);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(std::memcmp(area.address, other->address, static_cast<std::size_t>(area.bytes)), 0)
            << WideToNarrow(area.name.View());
    }
}

}  // namespace

// --- post entries -------------------------------------------------------------------

TEST_F(PostEntryTest, PostsOfBothKindsRoundTripInEveryForm) {
    for (int kind : {kEntryPost, kEntryRevPost}) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << " form " << form);
            const std::string name = "db" + std::to_string(kind) + std::to_string(form) + ".dbf";
            // Forms 0 and 1 are databases in the host's order, with the form number doubling as
            // the compression argument. Form 2 is a database in the other order.
            const std::string path = form == 2 ? ForeignDb(name.c_str()) : NewDb(name.c_str(), form);
            std::unique_ptr<PostEntry> post;
            if (kind == kEntryPost) post = FilledPost<CPostData>();
            else post = FilledPost<CRevPostData>();
            // A copy of the image from before the save. Comparing it afterwards shows that laying
            // out or swapping data for the file did not touch the caller's object.
            const std::vector<std::uint8_t> image(post->GetImage(), post->GetImage() + kPostImageSize);
            ASSERT_EQ(Save(path, *post, "MILL01"), 1) << ::testing::PrintToString(shown);
            // The object keeps its order and its own position words.
            EXPECT_EQ(std::memcmp(image.data(), post->GetImage(), kPostImageSize), 0);

            auto loaded = Load(path, "MILL01.160;1");
            ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(shown);
            EXPECT_EQ(EntryKindOf(loaded.get()), kind);
            EXPECT_EQ(Utf8Of(loaded->m_subRevision), "0420");
            // GINTEG is compared for revised posts only, because an ordinary post does not store
            // it.
            ExpectSameAreas(*post, *loaded, kind == kEntryRevPost);
            EXPECT_EQ(loaded->GetCommentsBytes(), post->GetCommentsBytes());  // raw bytes kept
            // The macro code: all 13 bytes, the positions as the section lays them out.
            ASSERT_GE(loaded->GetMacroLength(), 13);
            char code[13];
            ASSERT_TRUE(loaded->ReadMacroBytes(0, 13, code));
            EXPECT_EQ(std::string(code, 13), "ABCDEfghijklm");
            EXPECT_EQ(Word(*loaded, "USER", 8), 1);
            // Byte 32 is the position word of entry 1 (8 + 24). The value 6 follows from entry 0
            // starting at 1 and being 5 bytes long.
            EXPECT_EQ(Word(*loaded, "USER", 32), 6);
            auto& lp = static_cast<PostEntry&>(*loaded);
            EXPECT_EQ(lp.CodeTable().bytes, post->CodeTable().bytes);
            // FilledPost gives both kinds a custom code table, but only a revised post is expected
            // to bring it back.
            EXPECT_EQ(lp.CustomCodeTable().Present(), kind == kEntryRevPost);
            ASSERT_EQ(loaded->GetDialogRecordCount(), 1);
            EXPECT_EQ(Utf8Of(PostTapeExtension(*loaded)), "NC");
            // The loaded post saves again and loads to the same areas.
            ASSERT_EQ(Save(path, *loaded, "MILL01"), 1) << ::testing::PrintToString(shown);
            auto again = Load(path, "MILL01.160;2");
            ASSERT_NE(again, nullptr);
            ExpectSameAreas(*loaded, *again);
            // This reads the extension from the database by path and bare name, without an entry
            // object and without a release or version in the name.
            EXPECT_EQ(Utf8Of(LoadPostTapeExtension(CWideString(path.c_str()), "MILL01")), "NC");
            // The signatures verify from the file layout alone (compressed and
            // of the other byte order).
            if (form == 0) continue;
            const std::string script = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "sigcheck.py").string();
            const std::string check = Run("/usr/bin/python3 " + script + " " + path + " 'T3STK3Y!' 2>&1");
            // The leading newline demands OK at the start of a line after other output, so an OK
            // inside a message does not count.
            EXPECT_NE(check.find("\nOK"), std::string::npos) << check;
            // Two signature lines are expected, one for each version of MILL01.160 saved above.
            EXPECT_EQ(Lines(check, "SIG MILL01 160").size(), 2u) << check;
        }
    }
}

TEST_F(PostEntryTest, TablesOnlyForMachineNumberZeroAndReducedRevisedPosts) {
    const std::string path = NewDb("tables.dbf");
    auto post = FilledPost<CPostData>();
    // The same post is saved with machine number 5 here and with the default 0 in the round-trip
    // test. Only with 0 does the code table come back.
    ASSERT_EQ(Save(path, *post, "MILL01", 5), 1);
    auto loaded = Load(path, "MILL01.160;1");
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(static_cast<PostEntry&>(*loaded).CodeTable().Present());

    // A reduced revised post stores GDESC, GINTEG, TEDIT, TEXT and USER only.
    auto rev = FilledPost<CRevPostData>();
    SetWord(*rev, "GDESC", gdesc::kReducedPost, 1);
    SetWord(*rev, "GINTEG", 0, 4242);
    ASSERT_EQ(Save(path, *rev, "REV001"), 1);
    auto back = Load(path, "REV001.160;1");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Word(*back, "GINTEG", 0), 4242);
    EXPECT_EQ(Word(*back, "GDESC", gdesc::kMachineKind), 2);
    // SPINDL and MCONFG were filled with patterns before the save, so finding them undefined shows
    // that they were left out of the file, not that they were empty to begin with.
    EXPECT_TRUE(Undefined(*back, "SPINDL", 0));
    EXPECT_TRUE(Undefined(*back, "MCONFG", 0));
}

TEST_F(PostEntryTest, UnreadableMacroCountAndNegativeLengthsAreRefused) {
    const std::string path = NewDb("bad.dbf");
    auto post = FilledPost<CPostData>();
    // Each refused save breaks a single value: first the length of entry 1, then its position,
    // then the count. The entry is put back in order in between, so each refusal has one cause.
    SetUserEntry(*post, 1, 12, 6, -8);
    EXPECT_EQ(Save(path, *post, "MILL01"), 0);
    SetUserEntry(*post, 1, 12, -6, 8);
    EXPECT_EQ(Save(path, *post, "MILL01"), 0);
    SetUserEntry(*post, 1, 12, 6, 8);
    // USER holds at most 1500 entries: 4 + 24 * 1500 = 36004 bytes. 1501 is the first count that
    // does not fit.
    SetWord(*post, "USER", 0, 1501);
    EXPECT_EQ(Save(path, *post, "MILL01"), 0);
    // Stored with a count the USER area cannot hold: the entry is unreadable.
    SetWord(*post, "USER", 0, 0);
    ASSERT_EQ(Save(path, *post, "MILL01"), 1);
    std::string bytes = testing_support::read_file(path);
    // The search relies on the database being uncompressed, so that the section name stands
    // readable in the file. The count is patched 12 bytes after the start of that name, and 1800
    // is above the limit of 1500.
    const std::size_t at = bytes.find(std::string("USER    ", 8));
    ASSERT_NE(at, std::string::npos);
    const std::int32_t huge = 1800;
    std::memcpy(bytes.data() + at + 12, &huge, 4);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    shown.clear();
    // Upgrade 0 keeps the release steps out of it, so the failure must come from reading the entry
    // itself.
    EXPECT_EQ(Load(path, "MILL01.160;1", 0), nullptr);
    EXPECT_TRUE(Shown("[204000590]") || Shown("[204001420]")) << ::testing::PrintToString(shown);
}

TEST_F(PostEntryTest, AreaUseFollowsTheMachineKind) {
    CPostData post;
    CRevPostData rev;
    struct Case {
        // The first four values go into the machine kind and words A, C and D of GDESC. By the
        // case notes, the kind gives a divisor that picks one decimal digit of the area's number:
        // 90900 / 100 = 909, whose last digit is 9.
        std::int32_t k, a, c, d;
        const char* area;
        int used;
    };
    const Case cases[] = {
        {3, 0, 0, 0, "BREAK", 1},   // 11112, divisor 1: digit 2 <= 3
        {1, 0, 0, 0, "BREAK", 1},   // divisor 10, level 1: digit 1
        {0, 0, 0, 0, "ASSIST", 0},  // 90900, divisor 100: digit 9
        {0, 2, 0, 0, "ASSIST", 1},  // class 7
        {0, 2, 0, 0, "SHUTTR", 1},  // 70700, class 7: digit 7
        {0, 3, 0, 0, "SHUTTR", 0},  // 70700, class 8: digit 7 refused
        {0, 3, 0, 0, "TORCH", 1},   // 80800 class 8: digit 8 >= 7
        {0, 2, 0, 0, "TORCH", 0},   // 80800 class 7: digit 8 refused
        {0, 0, 0, 0, "PIERCE", 0},  // flag 0
        {2, 2, 1, 0, "BREAK", 1},   // divisor 10000: units 2 <= 2
        {-1, 0, 0, 0, "BREAK", 1},  // divisor 1000: digit 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area + std::to_string(c.k) + "/" + std::to_string(c.a));
        for (PostEntry* p : {static_cast<PostEntry*>(&post), static_cast<PostEntry*>(&rev)}) {
            SetWord(*p, "GDESC", gdesc::kMachineKind, c.k);
            SetWord(*p, "GDESC", gdesc::kWordA, c.a);
            SetWord(*p, "GDESC", gdesc::kWordC, c.c);
            SetWord(*p, "GDESC", gdesc::kWordD, c.d);
        }
        // The position found through the ordinary post is used for the revised one too, so both
        // classes must number their areas alike.
        const std::int32_t n = post.AreaPosition(CWideString(c.area));
        EXPECT_EQ(post.IsAreaUsed(n), c.used);
        // A revised post is expected not to use BREAK for any kind listed here; for the other
        // areas in the table it agrees with the ordinary post.
        EXPECT_EQ(rev.IsAreaUsed(n), c.area == std::string("BREAK") ? 0 : c.used);
    }
    SetWord(post, "GDESC", gdesc::kMachineKind, 3);
    EXPECT_EQ(post.NextUsedArea(0), 1);
    // 0 means that no used area follows position 34.
    EXPECT_EQ(post.NextUsedArea(34), 0);
    // A revised post: undefined by its TEXT byte when reduced, else by K.
    EXPECT_EQ(CRevPostData().IsUndefined(), 1);
    // At this point rev still holds kind -1 from the last case. Once it is marked reduced, the
    // answer depends on byte 11900 of TEXT: undefined before the 'X' is stored, defined after it.
    SetWord(rev, "GDESC", gdesc::kReducedPost, 1);
    EXPECT_EQ(rev.IsUndefined(), 1);
    rev.FindAreaByName("TEXT")->address[11900] = 'X';
    EXPECT_EQ(rev.IsUndefined(), 0);
}

// --- the release upgrade chain ---------------------------------------------------------

TEST_F(PostEntryTest, Release150OfTheOtherOrderUpgradesLikeItsTwin) {
    const std::string native = NewDb("native.dbf");
    const std::string foreign = ForeignDb("foreign.dbf");
    auto post = FilledPost<CPostData>();
    // The upgrade path is chosen from the release and this sub-revision, so it has to be set
    // before the save.
    post->m_subRevision = "0000";
    SetWord(*post, "MCONFG", 3008, 12345);    // an old-layout 32-bit word
    SetReal64(*post, "MCONFG", 2400, 2.5);    // an old-layout 64-bit slot
    ASSERT_EQ(Save(native, *post, "MILL01.150"), 1);
    // What a writer of the old layout stores in the other order.
    CPostData twin(*post);
    twin.m_subRevision = "0000";
    // A save into the other-order file swaps by the current layout's rules. Swapping twice by the
    // same rules cancels out, so the SwapByteOrder call here undoes that later swap and leaves the
    // old layout's swap in the file. The layouts matter because reversing one 64-bit value differs
    // from reversing two 32-bit words.
    twin.SwapByteOrderOld();
    twin.SwapByteOrder();
    ASSERT_EQ(Save(foreign, twin, "MILL01.150"), 1);

    auto a = Load(native, "MILL01.150;1");
    auto b = Load(foreign, "MILL01.150;1");
    ASSERT_NE(a, nullptr) << ::testing::PrintToString(shown);
    ASSERT_NE(b, nullptr) << ::testing::PrintToString(shown);
    // GINTEG is not stored with a post: only the stored areas compare.
    ExpectSameAreas(*a, *b, false);
    EXPECT_EQ(Utf8Of(b->m_subRevision), "0420");
    EXPECT_EQ(b->m_byteOrder, MachineByteOrderLetter());
    EXPECT_EQ(Word(*b, "MCONFG", 3968), 12345);  // 3008 -> 3808 -> 3968
    EXPECT_EQ(Real64(*b, "MCONFG", 3000), 2.5);   // 2400 -> 3000
    // This word is filled in by the upgrade; the test never sets it.
    EXPECT_EQ(Word(*b, "MHOM", 156), 1);
    // The 420 step moves the data at 3808 up by 160 bytes to 3968, and the vacated place must read
    // as undefined instead of keeping a second copy.
    EXPECT_TRUE(Undefined(*b, "MCONFG", 3808));

    // Loaded as stored, data of the other order is converted with its own
    // layout's rules.
    CPostData rev249(*post);
    rev249.m_subRevision = "0249";
    ASSERT_EQ(Save(native, rev249, "MILL02.150"), 1);
    CPostData rev249Twin(*post);
    rev249Twin.m_subRevision = "0249";
    // The same double swap as for the old layout, now with the rules of sub-revision 0249. The
    // first swap is what remains in the file.
    rev249Twin.SwapByteOrderRev249();
    rev249Twin.SwapByteOrder();
    ASSERT_EQ(Save(foreign, rev249Twin, "MILL02.150"), 1);
    auto c = Load(native, "MILL02.150;1", 0);
    auto d = Load(foreign, "MILL02.150;1", 0);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    ExpectSameAreas(*c, *d, false);
    // Comparing c with d alone would miss an error common to both, so d is also compared with the
    // post that was never stored.
    ExpectSameAreas(*post, *d, false);
}

TEST_F(PostEntryTest, OlderReleasesWalkTheWholeChain) {
    const std::string path = NewDb("old.dbf");
    // Release 130: replication, then the later steps.
    auto p130 = FilledPost<CPostData>();
    // Data of release 130 lies in the first third of an area; the replication
    // brings GMODE+44 to GMODE+172, which the 140 step moves to LCOORD.
    SetWord(*p130, "GMODE", 44, 77);
    // The 48 bytes 1 to 48 are the data to be replicated; the upgrade must repeat them at offsets
    // 48 and 96.
    for (int i = 0; i < 48; ++i) p130->FindAreaByName("AIR")->address[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(Save(path, *p130, "P13001.150"), 1);
    // The entry is saved as release 150 and relabelled afterwards, so the loader sees release 130
    // and starts the chain there.
    Restamp(path, "P13001.150;1", "130", "");
    auto a = Load(path, "P13001.130;1");
    ASSERT_NE(a, nullptr) << ::testing::PrintToString(shown);
    EXPECT_EQ(Utf8Of(a->m_subRevision), "0420");
    EXPECT_EQ(Word(*a, "LCOORD", 240), 77);
    EXPECT_TRUE(Undefined(*a, "GMODE", 172));
    const std::uint8_t* air = a->FindAreaByName("AIR")->address;
    EXPECT_EQ(std::memcmp(air, air + 48, 48), 0);
    EXPECT_EQ(std::memcmp(air, air + 96, 48), 0);

    // Release 105: USER entries grow from five to six words.
    auto p105 = std::make_unique<CPostData>();
    SetWord(*p105, "GDESC", gdesc::kMachineKind, 2);
    // The count 2 is followed by the entries -3, 1, 0, 41, 42 and -4, 99, 1, 0, 43, five words
    // each. The second starts at word 6.
    const std::int32_t fiveWord[] = {2, -3, 1, 0, 41, 42, -4, 99, 1, 0, 43};
    std::memcpy(p105->FindAreaByName("USER")->address, fiveWord, sizeof fiveWord);
    ASSERT_EQ(Save(path, *p105, "P10501.150"), 1);
    Restamp(path, "P10501.150;1", "105", "");
    auto b = Load(path, "P10501.105;1");
    ASSERT_NE(b, nullptr) << ::testing::PrintToString(shown);
    EXPECT_EQ(Utf8Of(b->m_subRevision), "0420");
    // Each entry gains a sixth word with the value 1, which pushes the second entry from word 6 to
    // word 7. Growing the entries in place from the front would overwrite the second one before it
    // is moved.
    const std::int32_t sixWord[] = {2, -3, 1, 0, 41, 42, 1, -4, 99, 1, 0, 43, 1};
    EXPECT_EQ(std::memcmp(b->FindAreaByName("USER")->address, sixWord, sizeof sixWord), 0);

    // Release 104 with and without the conversion flag.
    for (int conversion : {0, 1}) {
        SCOPED_TRACE(conversion);
        auto p104 = std::make_unique<CPostData>();
        SetWord(*p104, "GDESC", gdesc::kMachineKind, 2);
        // The names P10401 and P10402 differ, so both passes can use one database and each loads
        // version 1.
        const std::string base = "P1040" + std::to_string(conversion + 1);
        ASSERT_EQ(Save(path, *p104, (base + ".150").c_str()), 1);
        Restamp(path, (base + ".150;1").c_str(), "104", "");
        auto c = Load(path, (base + ".104;1").c_str(), 1, conversion);
        ASSERT_NE(c, nullptr) << ::testing::PrintToString(shown);
        EXPECT_EQ(Utf8Of(c->m_subRevision), "0420");
        // Without the flag MCHTOL stays undefined; with it the first word is filled but the second
        // is not. MPUN+72 becomes 1 only with the flag.
        EXPECT_EQ(Undefined(*c, "MCHTOL", 0), conversion == 0);
        EXPECT_TRUE(Undefined(*c, "MCHTOL", 4));
        EXPECT_EQ(Word(*c, "MPUN", 72) == 1, conversion == 1);
    }
}

TEST_F(PostEntryTest, ReleasesOutsideTheChainAreRefusedWithAReason) {
    const std::string path = NewDb("refused.dbf");
    auto post = std::make_unique<CPostData>();
    SetWord(*post, "GDESC", gdesc::kMachineKind, 2);
    // SUB300 has a current release but a sub-revision outside the chain, while REL107 has a
    // release outside it. Both must end in the same message.
    post->m_subRevision = "0300";
    ASSERT_EQ(Save(path, *post, "SUB300"), 1);
    post->m_subRevision = "";
    ASSERT_EQ(Save(path, *post, "REL107.150"), 1);
    Restamp(path, "REL107.150;1", "107", "");
    for (const char* full : {"SUB300.160;1", "REL107.107;1"}) {
        SCOPED_TRACE(full);
        shown.clear();
        EXPECT_EQ(Load(path, full), nullptr);
        EXPECT_TRUE(Shown("[204001620]")) << ::testing::PrintToString(shown);
    }
    // Loaded as stored they still read.
    EXPECT_NE(Load(path, "SUB300.160;1", 0), nullptr);
}

TEST_F(PostEntryTest, UpgradeStepsStayInsideTheirAreas) {
    // The register duplication of the 105 step, once within bounds and once
    // with record numbers far outside REGIS.
    CPostData post;
    SetWord(post, "GDESC", 0, 1);
    SetWord(post, "GDESC", 20, 1);
    SetWord(post, "GDESC", 140, 1);
    SetWord(post, "HEAD", 36, 2);
    SetWord(post, "HEAD", 76, 1);
    SetWord(post, "HEAD", 80, 2);
    // REGIS starts with its record count, here 2. Records of eight words follow at 4 and 36, and a
    // list of record numbers, here 1 and 2, starts at 1604. That leaves room for 50 records: 4 +
    // 50 * 32 = 1604.
    SetWord(post, "REGIS", 0, 2);
    SetWord(post, "REGIS", 1604, 1);
    SetWord(post, "REGIS", 1608, 2);
    for (int w = 1; w < 8; ++w) SetWord(post, "REGIS", 4 + 4 * w, 100 + w);
    // Read byte by byte from the low end, this code word is 5, 3, 0, 0. Its second byte is the one
    // the duplication replaces.
    SetWord(post, "REGIS", 4, 0x00000305);
    SetWord(post, "REGIS", 36, 0x00000102);  // record 2: r1 = 1, so v = 1
    post.UpgradeTo105(0);
    // Record 1 is copied to a new record 3 at byte 68 and the count goes from 2 to 3. The new
    // number goes to the front of the list, turning 1, 2 into 3, 1, 2, so the old entries must
    // shift before it is written.
    EXPECT_EQ(Word(post, "REGIS", 0), 3);
    EXPECT_EQ(Word(post, "REGIS", 1604), 3);
    EXPECT_EQ(Word(post, "REGIS", 1608), 1);
    EXPECT_EQ(Word(post, "REGIS", 1612), 2);
    // The copy differs from record 1 in its code word: 5, 3 becomes 5, 1, where the 1 is v taken
    // from record 2. The other words are carried over unchanged, as 101 at byte 72 shows.
    EXPECT_EQ(Word(post, "REGIS", 68), CPostCommonData::JoinCodeWord(5, 1, 0, 0));
    EXPECT_EQ(Word(post, "REGIS", 72), 101);
    EXPECT_EQ(Word(post, "HEAD", 76), 3);
    EXPECT_EQ(Word(post, "HEAD", 36), 1);

    CPostData wild;
    SetWord(wild, "GDESC", 0, 1);
    SetWord(wild, "GDESC", 20, 1);
    SetWord(wild, "GDESC", 140, 1);
    SetWord(wild, "HEAD", 36, 2);
    SetWord(wild, "HEAD", 76, 2000000000);
    SetWord(wild, "HEAD", 80, -7);
    SetWord(wild, "REGIS", 0, 0x7FFFFFFF);
    wild.UpgradeTo105(0);
    // With a count and record numbers that cannot lie inside REGIS the duplication must not take
    // place, so HEAD+36 keeps 2 instead of becoming 1.
    EXPECT_EQ(Word(wild, "HEAD", 36), 2);
    // The spindle loop of the 106 step with an order count far past SPINDL.
    SetWord(wild, "SPINDL", 960, 1);
    SetWord(wild, "SPINDL", 1252, 2);
    SetWord(wild, "SPINDL", 1000, 1000000);
    SetWord(wild, "USER", 0, 1500);
    wild.UpgradeTo106(0);
    // Byte 4 + 24 * 1499 + 20 = 36000 is the last word of the 36004-byte USER area. The step must
    // reach the sixth word of entry 1499 and stop there.
    EXPECT_EQ(Word(wild, "USER", 4 + 24 * 1499 + 20), 1);

    // The 420 step moves MCONFG 3808-6847 up by 40 words.
    CPostData moved;
    // Source 3808-6847 and target 3968-7007 overlap, so a plain ascending copy would overwrite the
    // tail before moving it. The marks at both ends catch this: 1 must arrive at 3968 and 2 at
    // 7004, the last word of the area.
    SetWord(moved, "MCONFG", 3808, 1);
    SetWord(moved, "MCONFG", 6844, 2);
    moved.UpgradeToSubRevision420(0);
    EXPECT_EQ(Word(moved, "MCONFG", 3968), 1);
    EXPECT_EQ(Word(moved, "MCONFG", 7004), 2);
    EXPECT_TRUE(Undefined(moved, "MCONFG", 3808));

    std::int32_t p0, p1, p2, p3;
    // The split works by signed division, not by masking bytes: -300 = -1 * 256 - 44 gives -44 and
    // -1, where masking would give 212 for the lowest part.
    CPostCommonData::SplitCodeWord(-300, p0, p1, p2, p3);
    EXPECT_EQ(p0, -44);
    EXPECT_EQ(p1, -1);
    // The first argument lands in the lowest byte of the word and the fourth in the highest.
    EXPECT_EQ(CPostCommonData::JoinCodeWord(1, 2, 3, 4), 0x04030201);
}

// --- machine models ---------------------------------------------------------------------

TEST_F(PostEntryTest, ModelGeometryIsWrittenBackAsXml) {
    const std::string path = NewDb("models.dbf");
    CModelData model;
    EXPECT_EQ(Utf8Of(model.m_fullName), "MODEL01.160;1");
    // The geometry ends in a blank, which must survive both saves, since the vectors are compared
    // in full.
    model.SetGeometry({'<', 'g', 'e', 'o', 'm', '/', '>', ' '}, CModelData::kGeometryXml);
    SetWord(model, "MDLDESC", 0, 17);
    ASSERT_EQ(Save(path, model, "MODEL01"), 1);
    std::string bytes = testing_support::read_file(path);
    const std::size_t at = bytes.find("GEOMXML ");
    ASSERT_NE(at, std::string::npos);
    // Both names are eight bytes long, so relabelling the section moves nothing else in the file.
    bytes.replace(at, 8, "GEOMBIN ");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    auto bin = Load(path, "MODEL01.160;1");
    ASSERT_NE(bin, nullptr) << ::testing::PrintToString(shown);
    auto& m = static_cast<CModelData&>(*bin);
    EXPECT_EQ(m.GeometryKindRead(), CModelData::kGeometryBin);
    EXPECT_EQ(m.Geometry(), model.Geometry());
    EXPECT_EQ(Word(m, "MDLDESC", 0), 17);
    // Saving the model that was read as GEOMBIN must write GEOMXML again with the same bytes;
    // version 2 shows the result.
    ASSERT_EQ(Save(path, m, "MODEL01"), 1);
    auto xml = Load(path, "MODEL01.160;2");
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(static_cast<CModelData&>(*xml).GeometryKindRead(), CModelData::kGeometryXml);
    EXPECT_EQ(static_cast<CModelData&>(*xml).Geometry(), model.Geometry());
}

TEST_F(PostEntryTest, Release150ModelMacrosAreConvertedInTheCodesOrder) {
    for (bool foreignFile : {false, true}) {
        SCOPED_TRACE(foreignFile);
        const std::string path = foreignFile ? ForeignDb("fm.dbf") : NewDb("nm.dbf");
        // Macro code keeps the order of the file it is stored in, unlike the USER words, which the
        // load brings to the host's order. The code is therefore built and checked in codeOrder,
        // while USER is set and read natively.
        const base::ByteOrder codeOrder = foreignFile ? kForeignOrder : base::machine_order();
        CModelData model;
        // Entry 0 (-955) goes; entry 1 (-956) has 40 bytes of code ending in 205.
        std::uint8_t code[52] = {};
        for (int i = 0; i < 2; ++i) base::store_i32(code, 4 * i, 1000 + i, codeOrder);
        for (int i = 0; i < 9; ++i) base::store_i32(code, 8 + 4 * i, 1 + i, codeOrder);
        // The code of entry 1 is the nine words at bytes 8 to 43 and this end word at 44, 40 bytes
        // in all. Entry 2 has the single word at 48.
        base::store_i32(code, 44, kMacroEnd, codeOrder);
        base::store_i32(code, 48, 77, codeOrder);
        ASSERT_TRUE(model.WriteMacroBytes(0, 52, code));
        SetWord(model, "USER", 0, 3);
        SetUserEntry(model, 0, -955, 1, 8);
        SetUserEntry(model, 1, -956, 9, 40);
        SetUserEntry(model, 2, 7, 49, 4);
        ASSERT_EQ(Save(path, model, "MODEL01.150"), 1) << ::testing::PrintToString(shown);

        auto loaded = Load(path, "MODEL01.150;1");
        ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(shown);
        // Entry 0 is dropped, so the other two move down one place: -956 is now at byte 4 and kind
        // 7 at byte 28.
        EXPECT_EQ(Word(*loaded, "USER", 0), 2);
        EXPECT_EQ(Word(*loaded, "USER", 4), -956);
        // The converted code is appended after the 52 old bytes, so its position, counted from 1,
        // is 53. Its length is 36 bytes kept from the old code plus 23 epilogue words in place of
        // the end word: 36 + 92 = 128.
        EXPECT_EQ(Word(*loaded, "USER", 8), 53);
        EXPECT_EQ(Word(*loaded, "USER", 12), 128);
        EXPECT_EQ(Word(*loaded, "USER", 28), 7);
        std::uint8_t copy[128];
        ASSERT_TRUE(loaded->ReadMacroBytes(52, 128, copy));
        EXPECT_EQ(std::memcmp(copy, code + 8, 36), 0);
        for (int i = 0; i < 23; ++i)
            EXPECT_EQ(base::load_i32(copy, 36 + 4 * static_cast<std::size_t>(i), codeOrder), kMacroEpilogueWords[i]);
    }
}

TEST_F(PostEntryTest, ModelsOfOtherReleasesComeToTheMachinesOrder) {
    const std::string path = ForeignDb("fm140.dbf");
    CModelData model;
    // The value has unequal bytes, so a missing or doubled swap would change it.
    SetWord(model, "MDLDESC", 4, 123456);
    SetUserEntry(model, 0, 5, 0, 0);
    ASSERT_EQ(Save(path, model, "MODEL01.140"), 1);
    auto loaded = Load(path, "MODEL01.140;1");
    ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(shown);
    EXPECT_EQ(Word(*loaded, "MDLDESC", 4), 123456);
    EXPECT_EQ(Word(*loaded, "USER", 4), 5);
    EXPECT_EQ(loaded->m_byteOrder, MachineByteOrderLetter());
}

// --- dedicated post import ------------------------------------------------------------

class DedicatedImportTest : public PostEntryTest {
protected:
    // Writes the JSON description next to the target and lets dpfixture.py build the file from it.
    // A failing script is recorded with its output, but the path is still returned.
    std::string DpFile(const std::string& name, const std::string& json) {
        const std::string spec = dir.write(name + ".json", json);
        const std::string path = dir.file(name);
        const std::string script = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "dpfixture.py").string();
        int status = -1;
        const std::string out = Run("/usr/bin/python3 " + script + " " + path + " " + spec + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return path;
    }
    // The directory is read first for the same reason as in Save: the new version numbers come
    // from the list. The result can be 1 even if only some of the posts were imported.
    int Import(const std::string& db, const std::string& dp) {
        CPostDatabase d(1, CWideString(""));
        d.SetDatabaseFileName(db.c_str());
        d.ReadDirectory(0);
        return d.ImportDedicatedPostFile(CWideString(dp.c_str()));
    }
};

TEST_F(DedicatedImportTest, ThreePostsBecomeThreeVersionsWithOnlyTheirOwnAreas) {
    // Keys under "words" are byte offsets and "size" is the section length in bytes. The posts
    // share one name, so they must become versions 1, 2 and 3. The third has its macro code in two
    // chunks and a RAPID section of 28 bytes, one word more than the area holds.
    const std::string dp = DpFile("three.dp", R"({"posts": [
      {"name": "MILL01.160;1", "release": 16.0, "sections": [
         {"name": "GDESC", "words": {"208": 3}, "size": 624},
         {"name": "SPINDL", "words": {"0": 11}, "size": 2688}]},
      {"name": "MILL01.160;1", "release": 16.0, "sections": [
         {"name": "GDESC", "words": {"208": 3}, "size": 624},
         {"name": "HEAD", "words": {"0": 22}, "size": 360}]},
      {"name": "MILL01.160;1", "release": -16.0, "coded": 11000005, "sections": [
         {"name": "GDESC", "words": {"208": 3}, "size": 624},
         {"name": "MACRO", "chunks": ["0102030405060708", "090a0b0c"]},
         {"name": "USER", "words": {"0": 1, "4": 9, "8": 1, "12": 12}, "size": 36004},
         {"name": "RAPID", "words": {"24": 5}, "size": 28}]}]})");
    EXPECT_EQ(IsDedicatedPostFile(CWideString(dp.c_str())), 1);
    const std::string db = NewDb("dp.dbf");
    EXPECT_EQ(Import(db, dp), 1) << ::testing::PrintToString(shown);
    EXPECT_EQ(Count("[204000700]"), 3);
    EXPECT_EQ(Count("[204001320]"), 3);
    EXPECT_TRUE(Shown("RAPID common not large enough to hold import data")) << ::testing::PrintToString(shown);

    auto a = Load(db, "MILL01.160;1");
    auto b = Load(db, "MILL01.160;2");
    auto c = Load(db, "MILL01.160;3");
    ASSERT_TRUE(a && b && c) << ::testing::PrintToString(shown);
    EXPECT_EQ(Word(*a, "SPINDL", 0), 11);
    // The posts are read one after another from one file, so data left from an earlier post could
    // leak into the next. SPINDL and HEAD each belong to one post only and must be undefined in
    // the others.
    EXPECT_TRUE(Undefined(*a, "HEAD", 0));
    EXPECT_TRUE(Undefined(*b, "SPINDL", 0));
    EXPECT_EQ(Word(*b, "HEAD", 0), 22);
    EXPECT_TRUE(Undefined(*c, "HEAD", 0));
    // The chunks of 8 and 4 bytes must be joined without a gap.
    EXPECT_EQ(c->GetMacroLength(), 12);
    EXPECT_EQ(std::memcmp(c->GetMacroBuffer(), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12), 0);
    // The record one word too long is refused: RAPID keeps no part of it.
    EXPECT_TRUE(Undefined(*c, "RAPID", 0));
    // The coded number: value 5, both flags.
    CPostDatabase d(1, CWideString(""));
    d.SetDatabaseFileName(db.c_str());
    ASSERT_EQ(d.ReadDirectory(0), 0);
    VersionInfo info;
    // Entry and version are counted from 0 here, so 2 means version 3. The coded number 11000005
    // is 5 plus the decimal flags 10000000 and 1000000.
    ASSERT_EQ(d.GetVersionInfo(0, 2, info), 1);
    EXPECT_EQ(info.machineNumber, 5);
    EXPECT_EQ(info.secondWord, 1);
    EXPECT_EQ(info.thirdWord, 1);
}

TEST_F(DedicatedImportTest, ReleasesAndUndefinedMachines) {
    const std::string db = NewDb("dp2.dbf");
    // 10.3 has no coded number: machine number -1, and the entry name
    // MILL01.103 is too old to save.
    const std::string old = DpFile("old.dp", R"({"posts": [{"name": "MILL01.150;1", "release": 10.3,
        "sections": [{"name": "GDESC", "words": {"208": 1}, "size": 624}]}]})");
    {
        CPostData post;
        VersionInfo info;
        int more = 1;
        std::int64_t position = 0;
        CWideString error;
        // more and position carry the reading state between calls: position 0 starts at the first
        // post, and more becomes 0 once the last one is read.
        ASSERT_EQ(post.ReadDedicatedPost(CWideString(old.c_str()), info, more, position, error), 1);
        EXPECT_EQ(info.machineNumber, -1);
        // The name in the file says 150, but the release number 10.3 decides, giving 103.
        EXPECT_EQ(Utf8Of(info.fullName), "MILL01.103;1");
        EXPECT_EQ(more, 0);
    }
    EXPECT_EQ(Import(db, old), 0);
    EXPECT_TRUE(Shown("[204001460]"));
    EXPECT_TRUE(Shown("[204001232]|MILL01.103"));

    shown.clear();
    const std::string older = DpFile("older.dp", R"({"posts": [{"name": "MILL01.150;1", "release": 10.2}]})");
    EXPECT_EQ(Import(db, older), 0);
    EXPECT_TRUE(Shown("[204000470]|>= 10.3")) << ::testing::PrintToString(shown);

    shown.clear();
    // MILL02 brings no GDESC, so its machine kind is undefined; MILL03 sets one. The unknown
    // section NOSUCH is reported without stopping the import. One post is saved, and that is
    // enough for a result of 1.
    const std::string undefinedKind = DpFile("undef.dp", R"({"posts": [
        {"name": "MILL02.160;1", "sections": [{"name": "HEAD", "words": {"0": 1}, "size": 360}]},
        {"name": "MILL03.160;1", "sections": [{"name": "GDESC", "words": {"208": 0}, "size": 624},
                                              {"name": "NOSUCH", "words": {"0": 1}}]}]})");
    EXPECT_EQ(Import(db, undefinedKind), 1);
    EXPECT_TRUE(Shown("[209000810]"));
    EXPECT_TRUE(Shown("[204001250]|NOSUCH"));
    EXPECT_EQ(Count("[204000700]"), 1);

    // Not a dedicated post file: the second byte is not 15.
    const std::string notDp = dir.write("not.dp", std::string("K\x0e", 2) + std::string(20, 'x'));
    EXPECT_EQ(IsDedicatedPostFile(CWideString(notDp.c_str())), 0);
}

// --- bounded random mutation --------------------------------------------------------------

class PostEntryFuzz : public DedicatedImportTest {};

TEST_F(PostEntryFuzz, MutatedDedicatedFilesReadSafely) {
    const std::string dp = DpFile("seed.dp", R"({"posts": [
      {"name": "MILL01.160;1", "release": 16.0, "coded": 3, "sections": [
         {"name": "GDESC", "words": {"208": 3}, "size": 624},
         {"name": "MACRO", "chunks": ["0102030405060708", "090a0b0c"]},
         {"name": "HEAD", "words": {"0": 22}, "size": 360}]},
      {"name": "MILL02.160;1", "release": 16.0, "sections": [
         {"name": "RAPID", "words": {"0": 1}, "size": 24}]}]})");
    const std::string seed = testing_support::read_file(dp);
    // A fixed seed gives the same sequence with each standard library, so a failing round can be
    // repeated.
    std::mt19937 rng(18);
    const std::string mutated = dir.file("mutated.dp");
    // The same object serves all rounds, so each read also starts from whatever an earlier, broken
    // read left behind.
    CPostData post;
    for (int round = 0; round < 800; ++round) {
        std::string bytes = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < edits; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        // About one round in five is also cut to a random length, which may be 0, so reads hit the
        // end of the file in odd places.
        if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
        std::ofstream(mutated, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        VersionInfo info;
        int more = 1;
        std::int64_t position = 0;
        CWideString error;
        // The limit of four bounds the loop when a mutated file keeps announcing more posts.
        // Results are not checked: refusing the file is as good as reading it, as long as the
        // reader does not crash or hang.
        for (int posts = 0; posts < 4 && more; ++posts)
            if (!post.ReadDedicatedPost(CWideString(mutated.c_str()), info, more, position, error)) break;
    }
}

TEST_F(PostEntryFuzz, MutatedStoredEntriesLoadSafely) {
    std::mt19937 rng(1018);
    // Stored entries of each kind, plain and compressed, mutated and loaded.
    for (int compression : {0, 1}) {
        const std::string db = NewDb(compression ? "fz1.dbf" : "fz0.dbf", compression);
        auto post = FilledPost<CRevPostData>();
        ASSERT_EQ(Save(db, *post, "MILL01"), 1);
        CModelData model;
        model.SetGeometry({1, 2, 3, 4}, CModelData::kGeometryXml);
        ASSERT_EQ(Save(db, model, "MODEL01"), 1);
        const std::string clean = testing_support::read_file(db);
        for (int round = 0; round < 40; ++round) {
            // Each round starts from the unmodified file, so damage does not pile up and a round
            // is never more than eight bytes away from a valid database.
            std::string bytes = clean;
            for (int i = 0; i < 8; ++i) {
                // Mostly past the header and directory, where the entries lie.
                const std::size_t at = 1536 + rng() % (bytes.size() - 1536);
                bytes[at] = static_cast<char>(rng());
            }
            std::ofstream(db, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // The returned entries are dropped on purpose: both null and a loaded entry are
            // acceptable for damaged data.
            Load(db, "MILL01.160;1");
            Load(db, "MODEL01.160;1");
        }
    }
}
