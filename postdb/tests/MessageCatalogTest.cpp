/*
 * Checks how message files are read and how their texts are found by number. Small tables are
 * turned into files, loaded through the shared catalogue and read back through CWideString, the
 * way a caller gets a message. Two formats are covered, the language file in both byte orders and
 * the older record file, each with well-formed, malformed and randomly damaged input. The
 * catalogue is one object for the whole process, so the fixture clears it around each test.
 */
#include "MessageCatalog.h"

#include "RecordFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>

using postdb_test::FrameRecord;
using postdb_test::PutLe32;
using testing_support::TempDir;

namespace {

// Clearing before and after keeps files loaded by one test from being found, or counted, in
// another.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override { CMessageCatalog::Instance().Clear(); }
    void TearDown() override { CMessageCatalog::Instance().Clear(); }

    // Goes through CWideString and so through the installed message source, not just the
    // catalogue. An unknown number and a known but empty text both come back empty; tests that
    // must tell them apart use LoadMessage.
    static std::u16string Text(std::int32_t number) {
        return std::u16string(CWideString(static_cast<std::uint32_t>(number)).View());
    }
    static std::string WriteBytes(const TempDir& dir, const char* name, const std::vector<std::uint8_t>& b) {
        return dir.write(name, std::string(b.begin(), b.end()));
    }
};

MessageTable SmallTable() {
    // Each entry is number, length and offset in characters. Entry 200 takes 4 characters from
    // offset 5, \"beta\"; entry 400 takes 6 from offset 9 and ends with the one character above
    // 127. The numbers ascend, as a binary search needs.
    MessageTable t;
    t.text = u"alphabetagamma\u00e9";
    t.entries = {{100, 5, 0}, {200, 4, 5}, {300, 0, 9}, {400, 6, 9}};
    return t;
}

// The readable message source: number -> text as the catalogue should hold it.
std::map<std::int32_t, std::u16string> ReadMessageSource() {
    std::map<std::int32_t, std::u16string> out;
    const char* path = POSTDB_MESSAGE_SOURCE;
    // A file that cannot be opened gives an empty map and no error here; the caller's check on the
    // size catches it.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The number fills the first 9 columns, and the text starts at the first character after
        // it that is not a space. A line with no number there makes stol throw.
        const auto number = static_cast<std::int32_t>(std::stol(line.substr(0, 9)));
        std::size_t i = 9;
        while (i < line.size() && line[i] == ' ') ++i;
        std::u16string text;
        for (; i < line.size(); ++i) text.push_back(static_cast<unsigned char>(line[i]));  // the texts are ASCII
        // If a number occurs twice, the later line wins.
        out[number] = text;
    }
    return out;
}

}  // namespace

TEST_F(Catalogue, AFifoOrAFolderIsNotLoaded) {
    TempDir dir;
    const std::string fifo = dir.file("english.lng");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A Load that
    // did not look at the kind of file first would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CMessageCatalog& cat = CMessageCatalog::Instance();
    EXPECT_EQ(cat.Load(fifo.c_str()), 0);  // returns at once: the FIFO is not opened for reading
    EXPECT_EQ(cat.Load(dir.str().c_str()), 0);
}

TEST_F(Catalogue, BeforeAnyFileEveryTextIsEmpty) {
    // The count is 1 with no file loaded, so after one file it is 2 and after two it is 3.
    EXPECT_EQ(CMessageCatalog::Instance().LoadedCount(), 1u);
    // Starts with a text in it, to show that a failed LoadMessage also empties the string.
    CWideString s("x");
    EXPECT_FALSE(s.LoadMessage(209001300));
    EXPECT_TRUE(s.IsEmpty());
}

TEST_F(Catalogue, BuiltEnglishCatalogueHoldsEveryMessageOfTheSourceInBothByteOrders) {
    const char* le = POSTDB_CATALOG_LE;
    const char* be = POSTDB_CATALOG_BE;
    const auto source = ReadMessageSource();
    // Guards the loops below: with an empty source, the comparison of the texts would pass without
    // comparing anything.
    ASSERT_GT(source.size(), 30u);
    // Every numbered message the post database and the settings file use.
    const std::int32_t used[] = {
        204000423, 204000431, 204000450, 204000470, 204000580, 204000590, 204000700, 204000860, 204001110,
        204001141, 204001232, 204001240, 204001244, 204001250, 204001320, 204001400, 204001410, 204001420,
        204001430, 204001440, 204001460, 204001470, 204001520, 204001590, 204001600, 204001610, 209000810,
        209001040, 209001050, 209001300, 209001310, 209001340, 209001350, 209001400, 209001410, 209001420,
        209001430, 209001500, 209001530};
    for (std::int32_t n : used) EXPECT_TRUE(source.count(n)) << n;

    auto& cat = CMessageCatalog::Instance();
    for (const char* file : {le, be}) {
        ASSERT_EQ(cat.Load(file), 1) << file;
        for (const auto& [number, text] : source) EXPECT_EQ(Text(number), text) << file << " " << number;
        EXPECT_TRUE(Text(209999999).empty());
    }
    // The starting 1 and the two files.
    EXPECT_EQ(cat.LoadedCount(), 3u);
}

TEST_F(Catalogue, BothByteOrdersAndLookupRules) {
    TempDir dir;
    const std::string le = WriteBytes(dir, "le.lng", BuildLanguageFile(SmallTable(), 'L'));
    const std::string be = WriteBytes(dir, "be.lng", BuildLanguageFile(SmallTable(), 'B'));
    auto& cat = CMessageCatalog::Instance();
    for (const std::string& file : {le, be}) {
        ASSERT_EQ(cat.Load(file.c_str()), 1);
        EXPECT_EQ(Text(100), u"alpha");
        EXPECT_EQ(Text(200), u"beta");
        EXPECT_EQ(Text(400), u"gamma\u00e9");
        CWideString s;
        EXPECT_TRUE(s.LoadMessage(300));  // an entry of length 0: known, empty
        EXPECT_TRUE(s.IsEmpty());
        // 250 lies between two known numbers; unlike the empty entry 300, it must be reported as
        // not found.
        EXPECT_FALSE(s.LoadMessage(250));
    }
}

TEST_F(Catalogue, LoadReusesSelectsAndComparesNames) {
    TempDir dir;
    const std::string a = WriteBytes(dir, "a.lng", BuildLanguageFile(SmallTable(), 'L'));
    MessageTable other;
    other.text = u"other";
    // Uses number 100 as the first file does, so the text found tells which catalogue is current.
    other.entries = {{100, 5, 0}};
    const std::string b = WriteBytes(dir, "b.lng", BuildLanguageFile(other, 'L'));
    auto& cat = CMessageCatalog::Instance();
    ASSERT_EQ(cat.Load(a.c_str()), 1);
    ASSERT_EQ(cat.Load(b.c_str()), 1);
    EXPECT_EQ(Text(100), u"other");
    ASSERT_EQ(cat.Load(a.c_str()), 1);  // loaded before: selected, not read again
    EXPECT_EQ(Text(100), u"alpha");
    // Still 3 after three loads: loading the first file again added nothing.
    EXPECT_EQ(cat.LoadedCount(), 3u);

    // The current file under another letter case: nothing happens.
    std::string upper = a;
    // The cast is needed because toupper is undefined for negative values, which a plain char may
    // hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(cat.Load(upper.c_str()), 1);
    EXPECT_EQ(cat.LoadedCount(), 3u);
    // Select wants the exact name.
    EXPECT_EQ(cat.Select(upper.c_str()), 0);
    EXPECT_EQ(cat.Select(b.c_str()), 1);
    EXPECT_EQ(Text(100), u"other");

    // Drops the loaded files as well as the selection, which brings the count back to 1.
    cat.Clear();
    EXPECT_EQ(cat.LoadedCount(), 1u);
    EXPECT_TRUE(Text(100).empty());
}

TEST_F(Catalogue, BadFilesLoadNothingAndKeepTheCurrentCatalogue) {
    TempDir dir;
    auto& cat = CMessageCatalog::Instance();
    const std::string good = WriteBytes(dir, "good.lng", BuildLanguageFile(SmallTable(), 'L'));
    ASSERT_EQ(cat.Load(good.c_str()), 1);

    std::vector<std::uint8_t> badMagic = BuildLanguageFile(SmallTable(), 'L');
    // Each bad file breaks one thing in a valid one, so its refusal can be traced to that change.
    badMagic[4] = 'X';
    std::vector<std::uint8_t> truncated = BuildLanguageFile(SmallTable(), 'L');
    // One byte short: the sizes in the header no longer fit the file.
    truncated.resize(truncated.size() - 1);
    std::vector<std::uint8_t> hugeCount = BuildLanguageFile(SmallTable(), 'L');
    // The entry count is the little-endian word at bytes 256 to 259. Changing its top byte turns 4
    // into 0x7F000004, so a size worked out from it in 32 bits would overflow.
    hugeCount[259] = 0x7F;  // N near 2^31
    std::vector<std::uint8_t> negativeText = BuildLanguageFile(SmallTable(), 'L');
    // Sets the sign bit of the next word, the text length at bytes 260 to 263.
    negativeText[263] = 0x80;
    const std::vector<std::uint8_t> bad[] = {badMagic, truncated, hugeCount, negativeText, {}};
    int i = 0;
    for (const auto& bytes : bad) {
        const std::string path = WriteBytes(dir, ("bad" + std::to_string(i++) + ".lng").c_str(), bytes);
        EXPECT_EQ(cat.Load(path.c_str()), 0) << path;
        // The text must still come from the good file: a failed load may not disturb the current
        // catalogue.
        EXPECT_EQ(Text(100), u"alpha") << path;
    }
    EXPECT_EQ(cat.Load(dir.file("missing.lng").c_str()), 0);
    // The starting 1 and the good file; none of the failed loads is counted.
    EXPECT_EQ(cat.LoadedCount(), 2u);
}

TEST_F(Catalogue, EntryPointingOutsideTheTextHasNoText) {
    MessageTable t;
    t.text = u"abcdef";
    // The text has 6 characters. Entry 1 would end at 4 + 3 = 7, entry 2 starts before the text,
    // and the sum for entry 3 does not fit in 32 bits. Entry 4 ends at exactly 6 and is allowed.
    t.entries = {{1, 3, 4}, {2, 3, -1}, {3, 0x7FFFFFFF, 0x7FFFFFFF}, {4, 2, 4}};
    TempDir dir;
    const std::string path = WriteBytes(dir, "x.lng", BuildLanguageFile(t, 'B'));
    ASSERT_EQ(CMessageCatalog::Instance().Load(path.c_str()), 1);
    CWideString s;
    for (std::uint32_t n : {1u, 2u, 3u}) {
        // The number is still known, so LoadMessage succeeds although there is no text to give.
        EXPECT_TRUE(s.LoadMessage(n)) << n;
        EXPECT_TRUE(s.IsEmpty()) << n;
    }
    EXPECT_EQ(Text(4), u"ef");
}

TEST_F(Catalogue, RecordMessageFileWithSplitEntryRecords) {
    // 3334 entries: one entry record of 39996 bytes and one of 12.
    const std::int32_t n = 3334;
    std::string text;  // entry i has the text "m<i>" padded to whole words
    std::string entries;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::string t = "m" + std::to_string(i);
        PutLe32(entries, 1000 + i);
        PutLe32(entries, static_cast<std::int32_t>(t.size()));
        PutLe32(entries, static_cast<std::int32_t>(text.size()) + 1);  // offsets count from 1
        text += t;
    }
    text.push_back('\xE9');  // a byte above 127 widens to the same code
    while (text.size() % 4) text.push_back(' ');
    std::string counts;
    // Entry count first, then the text length in 4-byte words. The texts come to 15560 bytes, the
    // extra byte and the padding make 15564, and so 3891 words are written.
    PutLe32(counts, n);
    PutLe32(counts, static_cast<std::int32_t>(text.size() / 4));
    // The split falls after 3333 whole entries (3333 * 12 = 39996), so no entry is divided between
    // two records.
    std::string file = "K" + FrameRecord(counts) + FrameRecord(entries.substr(0, 39996)) +
                       FrameRecord(entries.substr(39996));
    for (std::size_t pos = 0; pos < text.size(); pos += 40000) file += FrameRecord(text.substr(pos, 40000));
    TempDir dir;
    const std::string path = dir.write("old.msg", file);
    auto& cat = CMessageCatalog::Instance();
    ASSERT_EQ(cat.LoadRecordFile(path.c_str()), 1);
    EXPECT_EQ(Text(1000), u"m0");
    // The last entry, the one that stands alone in the second entry record.
    EXPECT_EQ(Text(1000 + 3333), u"m3333");
    EXPECT_EQ(Text(1000 + 1234), u"m1234");

    // The same entries in one record do not match the expected framing.
    const std::string wrong = "K" + FrameRecord(counts) + FrameRecord(entries) + FrameRecord(text);
    cat.Clear();
    EXPECT_EQ(cat.Load(dir.write("wrong.msg", wrong).c_str()), 0);
    EXPECT_TRUE(Text(1000).empty());
}

// Stored offsets count from 1; any offset of 0 or below (the lowest 32-bit
// value included) leaves the entry without text.
TEST_F(Catalogue, RecordMessageFileOffsetsOfZeroOrBelowHaveNoText) {
    std::string entries, counts;
    // The lowest value is the hard case: subtracting 1 to get an offset from zero would overflow
    // it.
    const std::int32_t offsets[] = {1, 0, -5, std::numeric_limits<std::int32_t>::min()};
    for (std::int32_t i = 0; i < 4; ++i) {
        PutLe32(entries, 10 * (i + 1));
        PutLe32(entries, 4);
        PutLe32(entries, offsets[i]);
    }
    PutLe32(counts, 4);
    // The text length in words: \"text\" is 4 bytes, so 1.
    PutLe32(counts, 1);
    const std::string file = "K" + FrameRecord(counts) + FrameRecord(entries) + FrameRecord("text");
    TempDir dir;
    ASSERT_EQ(CMessageCatalog::Instance().Load(dir.write("low.msg", file).c_str()), 1);
    EXPECT_EQ(Text(10), u"text");
    for (std::int32_t n : {20, 30, 40}) EXPECT_TRUE(Text(n).empty()) << n;
}

TEST(FindMessageIndex, BinarySearchFromFirstIndex) {
    const MessageEntry table[] = {{5, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}};
    EXPECT_EQ(FindMessageIndex(table, 0, 4, 5), 0);
    EXPECT_EQ(FindMessageIndex(table, 0, 4, 30), 3);
    EXPECT_EQ(FindMessageIndex(table, 0, 4, 11), -1);
    // Searches the three entries from index 1 (10, 20, 30). The result 1 therefore means table[2];
    // the caller has to add `first`.
    EXPECT_EQ(FindMessageIndex(table, 1, 3, 20), 1);  // index counted from `first`
    // An empty range gives -1 without looking at an entry.
    EXPECT_EQ(FindMessageIndex(table, 0, 0, 5), -1);
}

// Random mutations of a valid language file: parsing and every lookup stay
// inside the data, and loading never crashes or hangs.
TEST_F(Catalogue, FuzzLanguageFileReader) {
    std::mt19937 rng(20261215);
    const std::vector<std::uint8_t> seed = BuildLanguageFile(SmallTable(), 'L');
    TempDir dir;
    auto& cat = CMessageCatalog::Instance();
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = seed;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // The size is never 0 here, since each edit ends with at least 265 bytes, so the
            // remainder is well defined.
            const std::size_t at = rng() % bytes.size();
            switch (rng() % 4) {
            case 0: bytes[at] = static_cast<std::uint8_t>(rng()); break;
            case 1: bytes.resize(at + 1); break;
            case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
            // Aims at the two count words in bytes 256 to 263, which a random position would hit
            // less often.
            default: bytes[256 + rng() % 8] = static_cast<std::uint8_t>(rng()); break;
            }
            // Keeps at least one byte beyond the 264-byte header, so that a cut file still gets as
            // far as the checks on the counts.
            if (bytes.size() < 265) bytes.resize(265, 0);
        }
        // One round in ten goes through a real file and the lookups; the others parse the bytes in
        // memory.
        if (round % 10 == 0) {
            const std::string path = WriteBytes(dir, "fuzz.lng", bytes);
            // Needed because the file name is the same each time: a name loaded before is selected
            // again and not read.
            cat.Clear();
            if (cat.LoadCatalogFile(path.c_str())) {
                for (std::int32_t n : {100, 200, 300, 400, 0, -1}) {
                    std::u16string_view text;
                    CMessageCatalog::Lookup(n, text);
                }
            }
        } else {
            MessageTable t;
            if (ParseLanguageFile(bytes, t)) {
                // What was accepted must fit in the input: header, 12 bytes an entry and 2 a
                // character. The unchanged file gives 264 + 4 * 12 + 15 * 2 = 342.
                EXPECT_LE(264 + t.entries.size() * 12 + t.text.size() * 2, bytes.size());
            }
        }
    }
}

// The same for the old record message file: framing, counts and offsets come
// from the file and must never lead outside what was read.
TEST_F(Catalogue, FuzzRecordMessageFileReader) {
    std::string entries, counts;
    // 12 bytes, hence the word count 3 below. Entry 10 takes 5 characters from offset 1, entry 20
    // takes 7 from offset 6, counted from 1.
    const std::string text = "firstsecond!";
    PutLe32(entries, 10);
    PutLe32(entries, 5);
    PutLe32(entries, 1);
    PutLe32(entries, 20);
    PutLe32(entries, 7);
    PutLe32(entries, 6);
    PutLe32(counts, 2);
    PutLe32(counts, 3);
    const std::string seed = "K" + FrameRecord(counts) + FrameRecord(entries) + FrameRecord(text);
    TempDir dir;
    auto& cat = CMessageCatalog::Instance();
    // The undamaged file must load first, or the rounds below would test nothing but refusals.
    ASSERT_EQ(cat.LoadRecordFile(dir.write("seed.msg", seed).c_str()), 1);
    EXPECT_EQ(Text(20), u"second!");
    std::mt19937 rng(77);
    int loaded = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Starts at 1 to leave the leading \"K\" alone, so that the damage falls on the
            // records behind it.
            const std::size_t at = 1 + rng() % (bytes.size() - 1);
            if (rng() % 5 == 0)
                bytes.resize(at);
            else
                bytes[at] = static_cast<char>(rng());
            // With a single byte left, the next edit would take a remainder by size - 1 = 0.
            if (bytes.size() < 2) bytes.resize(2, 'K');
        }
        cat.Clear();
        if (cat.LoadRecordFile(dir.write("fuzz.msg", bytes).c_str())) {
            ++loaded;
            for (std::int32_t n : {10, 20, 0}) Text(n);
        }
    }
    // At least one damaged file must still load, which proves that the lookups above were run on
    // damaged data.
    EXPECT_GT(loaded, 0);
}
