/*
 * Sends posts through the database's section writer and reader and checks what comes back, what is
 * refused and what state is left behind. The fixture makes the loader build TestPost objects and
 * sets the signature key. Its helpers create, save and load through separate CPostDatabase
 * objects, so the file alone carries an entry from one step to the next. The usual path is to
 * build a post with FilledPost, save it, perhaps damage the stored bytes, load it again and then
 * compare with ExpectSamePost or look for a message number in `shown`. A Python script reads the
 * same files as an independent check.
 */
#include <filesystem>
#include "BinaryRecords.h"
#include "DbTestSupport.h"
#include "TestPostEntry.h"

#include <zlib.h>

#include <fstream>
#include <functional>
#include <random>

using namespace dbtest;

namespace {

// Reaches the C++ code through the environment variable held by key_ and sigcheck.py through its
// command line. Both sides must work from the same value, or their signatures would differ.
constexpr const char* kTestKey = "T3STK3Y!";

std::string Bytes(const std::string& path) { return testing_support::read_file(path); }
// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the bytes are written out before a following Load opens the file.
void Store(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the word in the machine's byte order, the order a post has in memory. Going through
// memcpy means `p` need not be aligned.
void SetWord(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// A post with something in every kind of section.
std::unique_ptr<TestPost> FilledPost() {
    auto p = std::make_unique<TestPost>();
    p->SetCommentsBytes("five!");
    p->WriteMacroBytes(0, 12, "MACRO-CODE-1");
    // The zero fill matters: record 1 never gets an offset set and relies on 0. It then owns bytes
    // 0 to 2 of the data (\"abc\"), and record 2, with offset 3 and length 4, owns \"defg\".
    // Together they cover the 7 data bytes exactly, so a change to one length needs the data
    // changed too.
    std::vector<std::uint8_t> rec(2 * kDialogRecordBytes, 0);
    std::memcpy(rec.data(), "dialog record 1 ", 16);
    std::memcpy(rec.data() + kDialogRecordBytes, "dialog record 2 ", 16);
    SetWord(rec.data() + kDialogValue, 77);
    SetWord(rec.data() + kDialogLength, 3);
    SetWord(rec.data() + kDialogRecordBytes + kDialogOffset, 3);
    SetWord(rec.data() + kDialogRecordBytes + kDialogLength, 4);
    p->SetDialogRecords(rec, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    p->CodeTable().count = 2;
    p->CodeTable().bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // A marker that can be searched for in the raw bytes of an uncompressed database;
    // TamperedAreaFailsItsSignature finds the area this way. The 13 bytes are copied without a
    // terminating zero.
    std::memcpy(p->FindAreaByName("TEXT")->address + 100, "TAMPER-TARGET", 13);
    SetWord(p->AreaBytes(322) + kGdescMachineKind, 2);
    std::uint8_t* spindl = p->AreaBytes(342);
    // The cast keeps the low byte, so the pattern wraps: byte 36 is 252 and byte 37 is 259 - 256 =
    // 3. Neighbouring bytes differ, which makes a shifted or wrongly swapped area show up in the
    // comparison.
    for (int i = 0; i < 2688; ++i) spindl[i] = static_cast<std::uint8_t>(i * 7);
    p->m_machineDescriptor = "MILL";
    return p;
}

// Fits only posts filled by FilledPost, since the macro text and the counts are compared with its
// literal values. A failing ASSERT leaves this helper but not the test that called it.
void ExpectSamePost(const TestPost& a, const TestPost& b) {
    for (const AreaRecord& area : a.Areas()) {
        // Areas with negative flags and the GINTEG area are left out, so a difference in them does
        // not fail a test.
        if (area.flags < 0 || area.name.View() == u"GINTEG") continue;
        const AreaRecord* other = b.FindAreaByNumber(area.number);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(std::memcmp(area.address, other->address, static_cast<std::size_t>(area.bytes)), 0)
            << WideToNarrow(area.name.View());
    }
    EXPECT_EQ(a.GetCommentsBytes(), b.GetCommentsBytes());
    ASSERT_EQ(b.GetMacroLength(), 12);
    EXPECT_EQ(std::memcmp(b.GetMacroBuffer(), "MACRO-CODE-1", 12), 0);
    ASSERT_EQ(b.GetDialogRecordCount(), 2);
    // One comparison spans both records, counting on them lying one after the other from record 0.
    // The count check before it must stay first, as it guards the second record of `b`.
    EXPECT_EQ(std::memcmp(a.GetDialogRecord(0), b.GetDialogRecord(0), 2 * kDialogRecordBytes), 0);
    EXPECT_EQ(a.GetDialogData(), b.GetDialogData());
    EXPECT_EQ(b.CodeTable().count, 2);
    EXPECT_EQ(b.CodeTable().bytes, a.CodeTable().bytes);
}

// Adds to DbTest the post maker, the signature key and helpers that work on database files by
// path.
class EntrySections : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Must follow DbTest::SetUp, which installs the section entry maker; in the other order
        // that call would replace this one and loads would not yield a TestPost, which the casts
        // in the tests rely on.
        previous_ = SetEntryMaker(&TestPost::Make);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: first back to the section entry maker, then the
        // base class puts back the maker it found.
        SetEntryMaker(previous_);
        DbTest::TearDown();
    }
    // `compression` is 0 for plain sections and 1 for COMPDATA. The check is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value.
    std::string NewDb(const char* name, int compression) {
        const std::string path = dir.file(name);
        CPostDatabase db(1, CWideString(""));
        EXPECT_EQ(db.CreateDatabase(7, 1, path.c_str(), 5, compression), 0);
        return path;
    }
    // A database of the other byte order than the machine's.
    std::string ForeignDb(const char* name) {
        // The letter is chosen from the machine running the test: a little-endian machine gets a
        // 'B' file. Saving and loading therefore have to convert on either kind of machine.
        const char order = std::endian::native == std::endian::little ? 'B' : 'L';
        return Fixture(name, order, R"({"entries": [], "owner": 9, "class": 1, "subrev": "0249"})");
    }
    // Returns SaveEntry's result, 1 on success and 0 for a failed write. The default name has no
    // release; the entry is found afterwards as MILL01.160;1, the default name in Load.
    int Save(const std::string& path, CData& entry, const char* name = "MILL01") {
        CPostDatabase db(1, CWideString(""));
        db.SetDatabaseFileName(path.c_str());
        CWideString full(name);
        return db.SaveEntry(full, entry, 0, 0, 0, 0);
    }
    // Gives null when the load fails, so a test can check the refusal itself and then look for the
    // reason in `shown`.
    std::unique_ptr<CData> Load(const std::string& path, const char* full = "MILL01.160;1") {
        CPostDatabase db(1, CWideString(""));
        db.SetDatabaseFileName(path.c_str());
        std::unique_ptr<CData> e;
        if (!db.LoadEntry(e, full, 0, 0)) return nullptr;
        return e;
    }
    // `mode` is pasted directly in front of the path, so a non-empty one must end with a space, as
    // in \"--recompress \". The exit status is not passed on; callers search the output for OK or
    // RECOMPRESSED, and it includes the error stream for use in failure texts. The single quotes
    // keep the shell from interpreting the key.
    std::string Oracle(const std::string& path, const std::string& mode = "") {
        const std::string script = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "sigcheck.py").string();
        return Run("/usr/bin/python3 " + script + " " + mode + path + " '" + kTestKey + "' 2>&1");
    }

    // A member rather than a local, so the variable is set before SetUp runs and still holds in
    // the test body and TearDown.
    testing_support::ScopedEnv key_{"DRS160_SIGNATURE_KEY", kTestKey};

private:
    EntryMaker previous_ = nullptr;
};

}  // namespace

TEST_F(EntrySections, PayloadPaddingRules) {
    // Comments are a 4-byte length, the text and 1 to 4 padding bytes. \"four\" gives 4 + 4 + 4 =
    // 12: a text that already fills whole words still gets a further word. \"five!\" gives 4 + 5 +
    // 3 = 12.
    EXPECT_EQ(CommentsPayload("four", base::ByteOrder::Little).size(), 12u);  // 4 padding bytes
    EXPECT_EQ(CommentsPayload("five!", base::ByteOrder::Little).size(), 12u);  // 3 padding bytes
    EXPECT_EQ(CommentsPayload("", base::ByteOrder::Little).size(), 4u + 4u);
    // A COMPDATA of C compressed bytes is 8 + C + padding to a multiple of 4.
    for (int n : {0, 1, 100, 5000}) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * i);
        const auto p = CompressedPayload(data, base::ByteOrder::Little);
        const std::uint32_t c = base::load_u32le(p.data() + 4);
        EXPECT_EQ(base::load_u32le(p.data()), static_cast<std::uint32_t>(n));
        // Unlike comments, compressed data that already ends on a word gets no padding: C = 12
        // makes 20 bytes, while C = 13 needs 3 more and makes 24.
        EXPECT_EQ(p.size(), 8 + c + (c % 4 ? 4 - c % 4 : 0));
        // The extra byte gives uncompress a real buffer when n is 0, and lets a result that is one
        // byte too long show up as a wrong `got` instead of a full buffer.
        std::vector<std::uint8_t> back(static_cast<std::size_t>(n) + 1);
        uLongf got = static_cast<uLongf>(back.size());
        ASSERT_EQ(uncompress(back.data(), &got, p.data() + 8, c), Z_OK);
        EXPECT_EQ(got, static_cast<uLongf>(n));
    }
}

TEST_F(EntrySections, PostsRoundTripInEveryForm) {
    // Form 0 is a plain database, 1 a compressed one and 2 a file of the other byte order. For the
    // first two the number is also the compression argument of NewDb.
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        const std::string path = form == 2 ? ForeignDb("foreign.dbf") : NewDb(form ? "packed.dbf" : "plain.dbf", form);
        auto post = FilledPost();
        // The copy must be taken before Save, because it is what the object's own image is
        // compared with afterwards.
        std::vector<std::uint8_t> image(post->GetImage(), post->GetImage() + kPostImageSize);
        ASSERT_EQ(Save(path, *post), 1) << ::testing::PrintToString(shown);
        // The object is back in the machine's order and its image unchanged.
        EXPECT_EQ(std::memcmp(image.data(), post->GetImage(), kPostImageSize), 0);
        auto loaded = Load(path);
        ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(shown);
        ExpectSamePost(*post, static_cast<TestPost&>(*loaded));
        // This has to hold for form 2 as well, where the file is in the other order: the loaded
        // object must be in the machine's order whatever the file uses.
        EXPECT_EQ(loaded->m_byteOrder, MachineByteOrderLetter());
        // An independent reader finds the same signature, inflating COMPDATA
        // with Python's zlib.
        const std::string check = Oracle(path);
        EXPECT_NE(check.find("\nOK"), std::string::npos) << check;
        EXPECT_EQ(Lines(check, "SIG MILL01 160 01").size(), 1u) << check;
        if (form == 1) {
            EXPECT_NE(Bytes(path).find("COMPDATA"), std::string::npos);
        }
        if (form == 0) {
            EXPECT_EQ(Bytes(path).find("COMPDATA"), std::string::npos);
        }
    }
}

// Replaces the stored compressed bytes with those of another compressor setting. The reader must
// depend on the inflated contents and not on the exact bytes its own writer would produce.
TEST_F(EntrySections, PythonLevel9DataReadsBack) {
    const std::string path = NewDb("packed.dbf", 1);
    auto post = FilledPost();
    ASSERT_EQ(Save(path, *post), 1);
    const std::string before = Bytes(path);
    const std::string out = Oracle(path, "--recompress ");
    ASSERT_NE(out.find("RECOMPRESSED"), std::string::npos) << out;
    // Without a real change in the file, the load below would merely repeat the ordinary round
    // trip.
    ASSERT_NE(Bytes(path), before);
    auto loaded = Load(path);
    ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(shown);
    ExpectSamePost(*post, static_cast<TestPost&>(*loaded));
}

TEST_F(EntrySections, TamperedAreaFailsItsSignature) {
    for (int compression : {0, 1}) {
        const std::string path = NewDb(compression ? "packed.dbf" : "plain.dbf", compression);
        auto post = FilledPost();
        ASSERT_EQ(Save(path, *post), 1);
        // Shows that the entry loads before it is touched, so the later refusal comes from the
        // changed byte.
        ASSERT_NE(Load(path), nullptr);
        shown.clear();
        std::string bytes = Bytes(path);
        if (compression) {
            // Rewrite the COMPDATA with one area byte changed, then recompress.
            const std::string out = Oracle(path, "--recompress --tamper ");
            ASSERT_NE(out.find("RECOMPRESSED"), std::string::npos) << out;
        } else {
            const std::size_t at = bytes.find("TAMPER-TARGET");
            ASSERT_NE(at, std::string::npos);
            // Changes one letter's case and keeps the length, so names, lengths and block chain
            // still fit and the signature is what must notice.
            bytes[at] = 't';
            Store(path, bytes);
        }
        EXPECT_EQ(Load(path), nullptr);
        // The captured text begins with the message number, followed by the first text argument,
        // here the full entry name.
        EXPECT_TRUE(Shown("[204001420]|MILL01.160;1")) << ::testing::PrintToString(shown);
    }
}

TEST_F(EntrySections, CorruptCompressedDataFailsCleanly) {
    const std::string path = NewDb("packed.dbf", 1);
    auto post = FilledPost();
    ASSERT_EQ(Save(path, *post), 1);
    const std::string good = Bytes(path);
    const std::size_t at = good.find("COMPDATA");
    ASSERT_NE(at, std::string::npos);
    // NewDb writes in the machine's byte order, so the words edited below must be read and stored
    // in that order too.
    const bool big = std::endian::native == std::endian::big;
    auto word = [&](const std::string& b, std::size_t off) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(b.data()) + off;
        return big ? base::load_u32be(p) : base::load_u32le(p);
    };
    auto setWord = [&](std::string& b, std::size_t off, std::uint32_t v) {
        auto* p = reinterpret_cast<std::uint8_t*>(b.data()) + off;
        big ? base::store_u32be(p, v) : base::store_u32le(p, v);
    };
    // After the 8-character name come the section length at +8, the uncompressed size U at +12,
    // the compressed size C at +16 and the zlib data from +20.
    const std::uint32_t length = word(good, at + 8), u = word(good, at + 12), c = word(good, at + 16);
    // The farthest edit is the byte at +50. If the section crossed into another block before that,
    // the fixed offsets from `at` would no longer match its fields.
    ASSERT_LT(at % 512 + 20 + 40, 508u);  // the fields edited below lie in one block
    // Each case damages one field of an otherwise good file. 0xFFFFFFF0 is -16 when read as
    // signed, and the XOR mask is not zero, so that byte is sure to change. The cases with U off
    // by one demand that the inflated size match exactly, not just fit.
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
    } cases[] = {
        {"zlib data", [&](std::string& b) { b[at + 20 + 30] = static_cast<char>(b[at + 20 + 30] ^ 0x5A); }},
        {"length below 8", [&](std::string& b) { setWord(b, at + 8, 4); }},
        {"negative length", [&](std::string& b) { setWord(b, at + 8, 0xFFFFFFF0u); }},
        {"C beyond the section", [&](std::string& b) { setWord(b, at + 16, length); }},
        {"C far below the section", [&](std::string& b) { setWord(b, at + 16, c / 2); }},
        {"negative C", [&](std::string& b) { setWord(b, at + 16, 0x80000000u); }},
        {"U too large", [&](std::string& b) { setWord(b, at + 12, 0x7FFFFFFFu); }},
        {"U one short", [&](std::string& b) { setWord(b, at + 12, u - 1); }},
        {"U one long", [&](std::string& b) { setWord(b, at + 12, u + 1); }},
        {"negative U", [&](std::string& b) { setWord(b, at + 12, 0xFFFFFFFFu); }},
    };
    for (const Case& k : cases) {
        // Starts from the good file each time, so the damage of one case does not carry over into
        // the next.
        std::string bad = good;
        k.edit(bad);
        Store(path, bad);
        shown.clear();
        EXPECT_EQ(Load(path), nullptr) << k.what;
        EXPECT_TRUE(Shown("[204000590]")) << k.what << ::testing::PrintToString(shown);
    }
    // The undamaged file must load again, which shows that the refused loads left nothing behind
    // that blocks a later one.
    Store(path, good);
    EXPECT_NE(Load(path), nullptr);
}

// Entries written section by section (with the opaque section entry) and
// read as posts: the reader refuses what does not fit and skips what it
// does not know. Release 139 carries no signature check.
TEST_F(EntrySections, MalformedSectionsAreRefused) {
    const bool big = std::endian::native == std::endian::big;
    auto w = [&](std::int32_t v) {
        std::string s(4, '\0');
        auto* p = reinterpret_cast<std::uint8_t*>(s.data());
        big ? base::store_u32be(p, static_cast<std::uint32_t>(v)) : base::store_u32le(p, static_cast<std::uint32_t>(v));
        return s;
    };
    // 16 characters and three words, 28 bytes in all. The last two words say which part of the
    // data behind the records belongs to this one.
    auto record = [&](std::int32_t offset, std::int32_t length) {
        return std::string(16, 'r') + w(0) + w(offset) + w(length);
    };
    // Packs ready-made sections into a COMPDATA payload, so malformed contents can be placed
    // inside compression that is itself valid.
    auto deflated = [&](const std::string& inner) {
        std::vector<std::uint8_t> in(inner.begin(), inner.end());
        const auto p = CompressedPayload(in, big ? base::ByteOrder::Big : base::ByteOrder::Little);
        return std::string(p.begin(), p.end());
    };
    // A backslash and 11 zero bytes: 12 bytes, as long as a section's 8-character name and its
    // length word.
    const std::string end = "\\" + std::string(11, '\0');
    // Too long for the TEXT area. The check on byte 11999 below shows that the first 12000 bytes
    // are still stored.
    const std::string text12004(12004, 'T');
    // `loads` is the expected outcome; a null `message` means that no message is looked for. With
    // 4 data bytes, a dialog record at offset 3 with length 2 would end at 5 and is refused, while
    // (2, 2) followed by (0, 2) fits: records need not be in data order. Area lengths inside
    // compressed data count words, so the 144 bytes of AIR are written as 36.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> sections;
        bool loads;
        const char* message;
    } cases[] = {
        {"comment length beyond its payload", {{"COMMENTS", w(9) + "abcd"}}, false, "[204000590]"},
        {"negative comment length", {{"COMMENTS", w(-1) + "abcd"}}, false, "[204000590]"},
        {"dialog count negative", {{"DIALOG", w(-1)}}, false, "[204000590]"},
        {"dialog records beyond the payload", {{"DIALOG", w(3) + record(0, 0)}}, false, "[204000590]"},
        {"dialog data beyond the payload", {{"DIALOG", w(1) + record(0, 400) + "data"}}, false, "[204000590]"},
        {"dialog offset outside the data", {{"DIALOG", w(2) + record(0, 2) + record(3, 2) + "abcd"}}, false,
         "[204000590]"},
        {"dialog negative length", {{"DIALOG", w(1) + record(0, -4) + "abcd"}}, false, "[204000590]"},
        {"dialog that fits", {{"DIALOG", w(2) + record(2, 2) + record(0, 2) + "abcd"}}, true, nullptr},
        {"symbol area is not read", {{"SYMBOL", std::string(64, 'S')}, {"AIR", std::string(144, 'A')}}, true,
         "[204001250]|SYMBOL"},
        {"unknown area", {{"NOSUCH", "abcd"}}, true, "[204001250]|NOSUCH"},
        {"area longer than its place", {{"TEXT", text12004}, {"AIR", std::string(144, 'A')}}, true,
         "[204000860]|TEXT"},
        {"nested compressed data", {{"COMPDATA", deflated("COMPDATA" + w(8) + w(0) + w(0) + end)}}, false,
         "[204000590]"},
        {"no end marker in the inflated data", {{"COMPDATA", deflated("AIR     " + w(0))}}, false, "[204000590]"},
        {"compressed sections", {{"COMPDATA", deflated("AIR     " + w(36) + std::string(144, 'A') + end)}}, true,
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = NewDb("raw.dbf", 0);
        // This entry stores its sections as given, which gets malformed ones into the file; Load
        // then reads the same entry as a TestPost.
        SectionEntry raw(kEntryPost);
        for (const auto& [name, payload] : k.sections) raw.AddSection(name, payload);
        // The save must succeed even for the bad cases, or the load would fail for lack of an
        // entry rather than because of its contents.
        ASSERT_EQ(Save(path, raw, "MILL01.139"), 1);
        shown.clear();
        auto loaded = Load(path, "MILL01.139;1");
        EXPECT_EQ(loaded != nullptr, k.loads) << ::testing::PrintToString(shown);
        if (k.message) {
            EXPECT_TRUE(Shown(k.message)) << ::testing::PrintToString(shown);
        }
        // The check of the outcome above is an EXPECT and lets the loop go on after a failed load,
        // hence the test of `loaded` before each cast.
        if (loaded && std::string(k.what) == "area longer than its place") {
            auto& p = static_cast<TestPost&>(*loaded);
            EXPECT_EQ(p.AreaBytes(kAreaText)[11999], 'T');
            EXPECT_EQ(p.AreaBytes(302)[0], 'A');  // the next section still reads
        }
        if (loaded && std::string(k.what) == "compressed sections") {
            EXPECT_EQ(static_cast<TestPost&>(*loaded).AreaBytes(302)[143], 'A');
        }
        if (loaded && std::string(k.what) == "dialog that fits") {
            EXPECT_EQ(static_cast<TestPost&>(*loaded).GetDialogDataLength(), 4);
        }
        // The next case uses the same file name and must begin with a database that holds no
        // entry.
        std::filesystem::remove(path);
    }
}

TEST_F(EntrySections, ReaderAndWriterLeaveNoBufferMode) {
    const std::string path = NewDb("packed.dbf", 1);
    CPostDatabase db(1, CWideString(""));
    db.SetDatabaseFileName(path.c_str());
    ASSERT_EQ(db.OpenDatabase(1), 0);
    {
        // The inner scopes matter: the checks after them are about what the writer's or reader's
        // destructor leaves behind in `db`.
        SectionWriter w(db);
        ASSERT_EQ(w.Begin("MILL01  ", "160", "01", "d", "t"), 1);
        ASSERT_EQ(w.BeginCompression(), 1);
        EXPECT_TRUE(db.GetChainBuffer().active);
        ASSERT_EQ(w.WriteSection("AIR", 1, "abcd", 4), 1);
        // Left without Finish: a failed write.
    }
    EXPECT_FALSE(db.GetChainBuffer().active);
    // The buffered bytes must go as well as the flag, so that nothing of the abandoned entry can
    // reach the next one.
    EXPECT_TRUE(db.GetChainBuffer().data.empty());
    std::int32_t first = 0, last = 0;
    {
        SectionWriter w(db);
        ASSERT_EQ(w.Begin("MILL01  ", "160", "01", "d", "t"), 1);
        ASSERT_EQ(w.BeginCompression(), 1);
        ASSERT_EQ(w.WriteSection("AIR", 1, "abcd", 4), 1);
        // The compressed sections are closed by the end marker before Finish completes the entry.
        ASSERT_EQ(w.WriteEndMarker(), 1);
        ASSERT_EQ(w.Finish(last), 1);
        // Taken while the writer still exists; the readers below start at this block.
        first = w.FirstBlock();
    }
    EXPECT_FALSE(db.GetChainBuffer().active);
    {
        SectionReader r(db, first);
        ASSERT_EQ(r.ReadEntryHeader("MILL01  ", "160", "01"), 1);
        SectionHeader s;
        // The first section reported is AIR and not COMPDATA: the reader goes into the compressed
        // data by itself, and Compressed() tells that it did.
        ASSERT_EQ(r.Next(s), 1);
        EXPECT_TRUE(r.Compressed());
        EXPECT_TRUE(db.GetChainBuffer().active);
        EXPECT_EQ(s.Name(), "AIR");
        // Left mid-way: the reader ends buffer mode itself.
    }
    EXPECT_FALSE(db.GetChainBuffer().active);
    {
        SectionReader r(db, first);
        // The block holds MILL01, so asking for another name there must give -1 instead of reading
        // on.
        EXPECT_EQ(r.ReadEntryHeader("MILL02  ", "160", "01"), -1);
    }
    db.CloseDatabase();
}

TEST_F(EntrySections, FailedWriteKeepsTheObject) {
    // The other byte order makes this case strict: saving has to convert the object, and the
    // failure comes after the first area, in the middle of that work.
    const std::string path = ForeignDb("foreign.dbf");
    auto post = FilledPost();
    post->failAfterFirstArea = true;
    std::vector<std::uint8_t> image(post->GetImage(), post->GetImage() + kPostImageSize);
    EXPECT_EQ(Save(path, *post), 0);
    EXPECT_EQ(std::memcmp(image.data(), post->GetImage(), kPostImageSize), 0);
    // A failed save must also close the signature calculation it had begun.
    EXPECT_EQ(DataSignatureOpen(), 0);
    post->failAfterFirstArea = false;
    // The same object and the same file must still work after the failure.
    ASSERT_EQ(Save(path, *post), 1);
    EXPECT_NE(Load(path), nullptr);
}

// Random damage to stored entries, plain and compressed: every load either
// succeeds or fails with a message; nothing reads outside its buffers.
TEST_F(EntrySections, FuzzStoredEntries) {
    // A fixed seed gives the same damage in each run, so the round number in a failure is enough
    // to repeat it.
    std::mt19937 rng(20261215);
    for (int compression : {0, 1}) {
        const std::string path = NewDb(compression ? "fuzz-packed.dbf" : "fuzz-plain.dbf", compression);
        auto post = FilledPost();
        ASSERT_EQ(Save(path, *post), 1);
        const std::string good = Bytes(path);
        // Entry chains start after the directory's blocks.
        const std::size_t from = 11 * 512;
        ASSERT_GT(good.size(), from);
        for (int round = 0; round < 80; ++round) {
            std::string bad = good;
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                // Picks a byte from offset 11 * 512 = 5632 to the end, which keeps the directory
                // intact so that the damage goes to the stored entry.
                const std::size_t at = from + rng() % (good.size() - from);
                switch (rng() % 3) {
                    case 0: bad[at] = static_cast<char>(rng()); break;
                    case 1: bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8))); break;
                    default: bad[at] = static_cast<char>(0xFF); break;
                }
            }
            Store(path, bad);
            shown.clear();
            auto loaded = Load(path);
            // Success is allowed without a comparison, since an edit may write the value already
            // there or hit a byte that does not matter. A failure without a message is what is
            // ruled out.
            if (!loaded) {
                EXPECT_FALSE(shown.empty()) << round;
            }
            EXPECT_EQ(DataSignatureOpen(), 0);
        }
    }
}
