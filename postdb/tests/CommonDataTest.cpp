/*
 * Exercises the common data of a post: its area registry and byte image, resets, the macro buffer,
 * the REGIS text check, dialog records, copying and the semantic tables. An area is found by name,
 * number or position, and its address leads into the post's image, where Word and SetWord read and
 * write 32-bit values. Tests that need a post build their own, but the steps inside a test often
 * build on the state left by earlier ones, so their order matters.
 */
#include "TestPostEntry.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Goes through memcpy so that the bytes need not be aligned for a 32-bit read; the value is in the
// machine's own byte order.
std::uint32_t Word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void SetWord(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Looks at whole words only, so a tail of one to three bytes is not examined: of 10 bytes, the
// words at 0 and 4 are read. Fewer than 4 bytes give true.
bool AllUndefined(const std::uint8_t* p, std::int64_t bytes) {
    for (std::int64_t i = 0; i + 4 <= bytes; i += 4)
        if (Word(p + i) != kUndefinedWord) return false;
    return true;
}

}  // namespace

TEST(PostCommonData, RegistryMatchesTheImage) {
    TestPost post;
    ASSERT_EQ(post.AreaCount(), kPostAreaCount);
    // Positions count from 1, which leaves 0 free to mean that no area has that name.
    EXPECT_EQ(post.AreaPosition("GDESC"), 35);
    EXPECT_EQ(post.AreaPosition("CSPLIN"), 54);
    EXPECT_EQ(post.AreaPosition("LCOORD"), 53);
    EXPECT_EQ(post.AreaPosition("gdesc"), 0);  // case matters
    EXPECT_EQ(post.AreaPosition("GDES"), 0);
    EXPECT_EQ(post.MajorWordAreas(), 34);
    EXPECT_EQ(post.AreasBeforeText(), 59);
    EXPECT_EQ(post.GetAreaFlags(1), 10112);
    EXPECT_EQ(post.GetAreaFlags(62), -1);
    EXPECT_EQ(post.GetAreaFlags(0), 0);
    // A position outside the registry reads as flags 0. A real area can have flags 0 too, as the
    // dedicated-flags test shows, so 0 alone does not prove a position wrong.
    EXPECT_EQ(post.GetAreaFlags(63), 0);
    std::set<std::int32_t> numbers;
    for (const AreaRecord& a : post.Areas()) {
        EXPECT_EQ((a.address - post.GetImage()) % 8, 0) << post.AreaPosition(a.name);
        // insert reports false for a number it already holds, so each area number has to be
        // unique; a lookup by number then has one possible answer.
        EXPECT_TRUE(numbers.insert(a.number).second);
    }
    ASSERT_NE(post.FindAreaByNumber(363), nullptr);
    EXPECT_EQ(post.FindAreaByNumber(363)->address - post.GetImage(), 217992);
    EXPECT_EQ(post.FindAreaByNumber(309), nullptr);
    EXPECT_EQ(post.FindAreaByName("USER")->address, post.GetImage() + kUserPlace);
}

TEST(PostCommonData, NewPostIsReset) {
    TestPost post;
    EXPECT_EQ(post.m_postName.View(), u"NONAME");
    EXPECT_EQ(post.m_fullName.View(), u"NONAME01.160;1");
    EXPECT_EQ(post.m_machineNumber, -1);
    EXPECT_EQ(post.m_postNumber, 1);
    EXPECT_EQ(post.m_status, 0);
    EXPECT_EQ(post.IsUndefined(), 1);
    const std::uint8_t* img = post.GetImage();
    EXPECT_TRUE(std::all_of(img, img + kTextBytes, [](std::uint8_t b) { return b == ' '; }));
    EXPECT_EQ(Word(img + kUserPlace), 0u);  // no macro entries
    const std::uint8_t* regis = post.AreaBytes(338);
    const std::uint8_t* tedit = post.AreaBytes(390);
    EXPECT_EQ(Word(regis + regis::kCount), 0u);
    EXPECT_EQ(Word(tedit + tedit::kCount), 0u);
    // A record is 32 bytes: a first word with all bits set, then 28 undefined bytes, or seven
    // words.
    for (int i = 0; i < regis::kRecordCount; ++i) {
        EXPECT_EQ(Word(regis + regis::kRecords + 32 * i), 0xFFFFFFFFu);
        EXPECT_TRUE(AllUndefined(regis + regis::kRecords + 32 * i + 4, 28));
    }
    EXPECT_TRUE(AllUndefined(regis, regis::kCount));
    EXPECT_TRUE(std::all_of(regis + regis::kTexts, regis + regis::kTexts + 200 * regis::kTextBytes, [](std::uint8_t b) { return b == 0; }));
    for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(Word(tedit + tedit::kPairs + 8 * k), kUndefinedWord);
        EXPECT_EQ(Word(tedit + tedit::kWords + 4 * k), 0u);
    }
    // Every area but the work areas, and the tables' own words, reads undefined.
    for (const AreaRecord& a : post.Areas()) {
        // The areas passed over hold blanks, zero counts or other values of their own after a
        // reset; TEXT, USER, 338 and 390 are checked separately in this test.
        if (a.flags < 0 || a.number == kAreaText || a.number == kAreaUser || a.number == 338 || a.number == 390)
            continue;
        EXPECT_TRUE(AllUndefined(a.address, a.bytes)) << post.AreaPosition(a.name);
    }
    // The first word of USER is the count of macro entries and is 0, so the undefined words start
    // 4 bytes in.
    EXPECT_TRUE(AllUndefined(post.AreaBytes(kAreaUser) + 4, kUserBytes - 4));
    EXPECT_EQ(post.GetDialogRecordCount(), 0);
    EXPECT_EQ(post.GetMacroBuffer(), nullptr);
}

TEST(PostCommonData, ResetAreaBytesRules) {
    TestPost post;
    const AreaRecord* text = post.FindAreaByNumber(kAreaText);
    const AreaRecord* air = post.FindAreaByNumber(302);
    std::memset(text->address, 'x', 16);
    // Start and count are in bytes: six bytes from 1 turn blank, while byte 0 and the bytes from 7
    // on keep their x. TEXT resets to blanks, not to the undefined word, so it needs no whole
    // words.
    post.ResetAreaBytes(text, 1, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text->address), 16), "x      xxxxxxxxx");
    std::memset(air->address, 0, air->bytes);
    post.ResetAreaBytes(air, 4, 6);  // one word: a remainder below 4 is left
    EXPECT_EQ(Word(air->address), 0u);
    EXPECT_EQ(Word(air->address + 4), kUndefinedWord);
    EXPECT_EQ(Word(air->address + 8), 0u);
    // Counts past the area are clipped, a null area or count 0 does nothing.
    post.ResetAreaBytes(air, air->bytes - 4, 1000);
    EXPECT_EQ(Word(air->address + air->bytes - 4), kUndefinedWord);
    EXPECT_EQ(Word(post.AreaBytes(357)), kUndefinedWord);  // the next area is intact
    post.ResetAreaBytes(nullptr, 0, 4);
    post.ResetAreaBytes(air, 0, 0);
    EXPECT_EQ(Word(air->address), 0u);

    // SYMBOL: count, texts and both tables emptied; the last 256 words kept.
    const AreaRecord* sym = post.FindAreaByNumber(kAreaSymbol);
    SetWord(sym->address, 5);
    post.SymbolText(0) = "ABC";
    post.SymbolText(511) = "XYZ";
    sym->address[symbol::kSmallTable] = 1;
    // The marks stand on both sides of the limit: kWords - 1 is the last byte the reset clears and
    // kWords the first it keeps.
    sym->address[symbol::kWords - 1] = 2;
    sym->address[symbol::kWords] = 3;
    post.ResetArea(sym);
    EXPECT_EQ(Word(sym->address), 0u);
    EXPECT_TRUE(post.SymbolText(0).IsEmpty());
    EXPECT_TRUE(post.SymbolText(511).IsEmpty());
    EXPECT_EQ(sym->address[symbol::kSmallTable], 0);
    EXPECT_EQ(sym->address[symbol::kWords - 1], 0);
    EXPECT_EQ(sym->address[symbol::kWords], 3);

    // CopyIntoArea stays inside the area.
    const std::string src(200, 'q');
    post.CopyIntoArea(air, 100, src.data(), 200);
    // The copy asks for bytes 100 to 299. This byte shows that it took place, and the next check
    // that it stopped before the neighbouring area.
    EXPECT_EQ(air->address[143], 'q');
    EXPECT_EQ(Word(post.AreaBytes(357)), kUndefinedWord);
}

// Capacity is rounded up to a multiple of 65536, is at least one step and does not shrink. Asking
// for 65537 gives 131072, the later request for 10 leaves that alone, and 200000 needs four steps,
// 262144.
TEST(PostCommonData, MacroBufferGrowsIn64KiBSteps) {
    TestPost post;
    struct Case {
        std::int64_t ask, capacity;
    } steps[] = {{0, 65536}, {65536, 65536}, {65537, 131072}, {10, 131072}, {200000, 262144}};
    for (const Case& c : steps) {
        ASSERT_EQ(post.ReserveMacroBuffer(c.ask), 1);
        EXPECT_EQ(post.GetMacroCapacity(), c.capacity) << c.ask;
    }
    TestPost fresh;
    // Setting the length does not allocate; it is refused when it goes beyond the capacity, and a
    // fresh post has none.
    EXPECT_EQ(fresh.SetMacroLength(1), 0);  // no buffer yet
    // A write makes its own room. It ends at 65530 + 10 = 65540, just past the first step, so the
    // capacity becomes two steps and the length 65540, even though the bytes before 65530 were not
    // written.
    ASSERT_EQ(fresh.WriteMacroBytes(65530, 10, "0123456789"), 1);
    EXPECT_EQ(fresh.GetMacroCapacity(), 131072);
    EXPECT_EQ(fresh.GetMacroLength(), 65540);
    char out[10];
    ASSERT_EQ(fresh.ReadMacroBytes(65530, 10, out), 1);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    // Reads are bounded by the length, not the capacity: 65531 + 10 = 65541 is one byte too far,
    // though the buffer is larger.
    EXPECT_EQ(fresh.ReadMacroBytes(65531, 10, out), 0);  // past the bytes in use
    ASSERT_EQ(fresh.WriteMacroBytes(0, 4, "abcd"), 1);
    EXPECT_EQ(fresh.GetMacroLength(), 65540);  // not lowered
    EXPECT_EQ(fresh.SetMacroLength(131073), 0);
    EXPECT_EQ(fresh.SetMacroLength(8), 1);
    // With the length lowered to 8, a read ending at 4 + 5 = 9 is refused, although those bytes
    // were in use before.
    EXPECT_EQ(fresh.ReadMacroBytes(4, 5, out), 0);
    EXPECT_EQ(fresh.WriteMacroBytes(-1, 4, "abcd"), 0);
    // A refused request leaves the existing buffer and its capacity as they were.
    EXPECT_EQ(fresh.ReserveMacroBuffer(std::int64_t{1} << 40), 0);
    EXPECT_EQ(fresh.GetMacroCapacity(), 131072);
}

TEST(PostCommonData, SplitFlaggedNumbers) {
    // The split is decimal: the last six digits are the value, the millions digit is the second
    // flag and the ten-millions digit the first. So 11000005 gives 1, 1 and 5. A minus sign goes
    // to the value only: -1000007 gives 0, 1 and -7.
    struct Case {
        std::int32_t number, first, second, value;
    } cases[] = {{11000005, 1, 1, 5},   {-1000007, 0, 1, -7}, {999999, 0, 0, 999999}, {10000000, 1, 0, 0},
                 {1000000, 0, 1, 0},    {-11999999, 1, 1, -999999}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        // No case expects -1, so an output that was not set fails the comparison.
        std::int32_t a = -1, b = -1, v = -1;
        EXPECT_EQ(CData::SplitFlaggedNumber(c.number, a, b, v), 1);
        EXPECT_EQ(std::tuple(a, b, v), std::tuple(c.first, c.second, c.value)) << c.number;
    }
}

TEST(PostCommonData, DedicatedFlagsComeAndGo) {
    TestPost post;
    const std::int32_t before = post.GetAreaFlags(post.AreaPosition("RETRCT"));
    post.SetDedicatedAreaFlags(1);
    EXPECT_EQ(post.m_thirdWord, 1);
    for (const char* n : {"AIR", "BREAK", "CALSUB", "CLAMP", "MCHTOL", "POSTN", "RAPID", "RETRCT", "TMARK", "TRANS"})
        EXPECT_EQ(post.GetAreaFlags(post.AreaPosition(n)), 0) << n;
    // ASSIST is not among the ten areas above and keeps nonzero flags.
    EXPECT_EQ(post.GetAreaFlags(post.AreaPosition("ASSIST")), 90900);
    EXPECT_EQ(Word(post.AreaBytes(345)), 0xFFFFFFFFu);
    post.SetDedicatedAreaFlags(0);
    // Switching off has to bring back the flags of the static table for the whole registry, not
    // just the ten areas. The table counts from 0 and positions from 1, hence i + 1.
    for (int i = 0; i < kPostAreaCount; ++i)
        EXPECT_EQ(post.GetAreaFlags(i + 1), kPostAreas[static_cast<std::size_t>(i)].flags) << i;
    EXPECT_EQ(post.GetAreaFlags(post.AreaPosition("RETRCT")), before);
    // Switching on and off again is therefore no complete undo: the flags return, but the word
    // written into the image stays.
    EXPECT_EQ(Word(post.AreaBytes(345)), 0xFFFFFFFFu);  // TMARK's word stays
}

TEST(PostCommonData, RegisTextOrderCheck) {
    auto field = [](TestPost& p, int k) { return p.AreaBytes(338) + regis::kTexts + regis::kTextBytes * k; };
    // Field k is judged only when word k is defined, so a test has to call this for each field
    // that should count.
    auto consider = [](TestPost& p, int k) { SetWord(p.AreaBytes(338) + regis::kWords + 4 * k, 1); };

    // Two letters, zero bytes, two more letters: the region is converted.
    TestPost wrong;
    consider(wrong, 2);
    // Letters after a zero byte cannot occur in text stored the right way round, so this field
    // shows that its words are reversed. Conversion turns each word about: AB 0 0 becomes 0 0 BA,
    // and CD 0 0 becomes 0 0 DC.
    std::memcpy(field(wrong, 2), "AB\0\0CD", 6);
    std::uint8_t* words = field(wrong, 4);
    // Field 4 is not marked for consideration, yet it has to be converted as well: the verdict
    // from one field applies to the whole text region.
    std::memcpy(words, "WXYZ", 4);
    wrong.CheckRegisTextOrder(0, 150, 160, 402);
    EXPECT_EQ(std::memcmp(field(wrong, 2), "\0\0BA\0\0DC", 8), 0);
    EXPECT_EQ(std::memcmp(words, "ZYXW", 4), 0);
    EXPECT_EQ(wrong.m_status, 0);

    // Outside release 150 or sub-revisions 301..403 nothing happens.
    for (auto [release, sub] : {std::pair{150, 300}, std::pair{150, 404}, std::pair{160, 402}}) {
        // 300 and 404 lie one step outside the range on either side, and 160 fails on the release
        // although its sub-revision 402 was accepted above.
        TestPost p;
        consider(p, 0);
        std::memcpy(field(p, 0), "AB\0\0CD", 6);
        p.CheckRegisTextOrder(0, release, 160, sub);
        EXPECT_EQ(std::memcmp(field(p, 0), "AB\0\0CD", 6), 0) << release << " " << sub;
    }

    // A field passed over (undefined word) does not count.
    TestPost skipped;
    std::memcpy(field(skipped, 0), "AB\0\0CD", 6);
    skipped.CheckRegisTextOrder(0, 150, 160, 350);
    EXPECT_EQ(std::memcmp(field(skipped, 0), "AB\0\0CD", 6), 0);
    EXPECT_EQ(skipped.m_status, 0);

    // Lengths that are multiples of 4 leave the order undecided: status bit 0,
    // unless converting; a length off a multiple of 4 decides it is right.
    TestPost undecided;
    consider(undecided, 1);
    // Four letters fill the word and leave no zero byte whose place could tell the order.
    std::memcpy(field(undecided, 1), "ABCD", 4);
    undecided.CheckRegisTextOrder(0, 150, 160, 350);
    EXPECT_EQ(undecided.m_status, 1);
    TestPost converting;
    consider(converting, 1);
    std::memcpy(field(converting, 1), "ABCD", 4);
    // The first argument marks a conversion run, where an undecided order leaves the status at 0.
    converting.CheckRegisTextOrder(1, 150, 160, 350);
    EXPECT_EQ(converting.m_status, 0);
    TestPost right;
    consider(right, 1);
    // The zero byte after ABC ends the word, as it should; reversed, it would come first. That
    // settles the order, so the text stays and no status bit is set.
    std::memcpy(field(right, 1), "ABC", 3);
    right.CheckRegisTextOrder(0, 150, 160, 350);
    EXPECT_EQ(right.m_status, 0);
    EXPECT_EQ(std::memcmp(field(right, 1), "ABC", 3), 0);
}

TEST(PostCommonData, DialogDataIsCompacted) {
    TestPost post;
    std::vector<std::uint8_t> records(3 * kDialogRecordBytes, 0);
    auto set = [&](int i, std::int32_t value, std::int32_t offset, std::int32_t length) {
        std::uint8_t* r = records.data() + i * kDialogRecordBytes;
        std::memcpy(r, "record-name-16ch", 16);
        std::memcpy(r + kDialogValue, &value, 4);
        std::memcpy(r + kDialogOffset, &offset, 4);
        std::memcpy(r + kDialogLength, &length, 4);
    };
    set(0, 7, 10, 3);
    set(1, 8, 0, 2);
    set(2, 9, 5, 0);
    // Record 0 owns AAA at 10, record 1 owns BB at 0 and record 2 has length 0. The dashes belong
    // to no record and have to disappear.
    const std::string data = "BB--------AAA---";
    post.SetDialogRecords(records, 3, std::vector<std::uint8_t>(data.begin(), data.end()));
    ASSERT_EQ(post.CompactDialogData(), 1);
    // The pieces are laid out in record order, not by their old offsets. AAA moves to 0 and BB to
    // 3, so record 1 needs its offset rewritten from 0 to 3.
    EXPECT_EQ(std::string(post.GetDialogData().begin(), post.GetDialogData().end()), "AAABB");
    EXPECT_EQ(post.GetDialogDataLength(), 5);
    std::int32_t off;
    std::memcpy(&off, post.GetDialogRecord(1) + kDialogOffset, 4);
    EXPECT_EQ(off, 3);

    // A record pointing past its data is refused and nothing changes.
    set(0, 7, 14, 3);
    // 14 + 3 = 17 runs past the 16 data bytes.
    post.SetDialogRecords(records, 3, std::vector<std::uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(post.CompactDialogData(), 0);
    EXPECT_EQ(post.GetDialogDataLength(), 16);
}

TEST(PostCommonData, CopyIsIndependent) {
    TestPost source;
    source.m_postName = "MILL";
    source.m_postNumber = 3;
    source.m_fullName = "MILL03.160;2";
    source.m_subRevision = "0420";
    source.m_machineNumber = 5;
    source.m_thirdWord = 1;
    source.SetCommentsBytes("comment");
    source.WriteMacroBytes(0, 8, "MACROTXT");
    source.SymbolText(7) = "SYM";
    SetWord(source.AreaBytes(322) + kGdescMachineKind, 3);
    std::vector<std::uint8_t> rec(kDialogRecordBytes, 0);
    std::int32_t len = 2;
    std::memcpy(rec.data() + kDialogLength, &len, 4);
    source.SetDialogRecords(rec, 1, {'h', 'i'});
    source.RecordListAt(0).push_back({1, 2, 3});
    source.RecordListAt(2).push_back({4});

    TestPost copy(source);
    EXPECT_EQ(copy.m_postName.View(), u"MILL");
    EXPECT_EQ(copy.m_postNumber, 3);
    EXPECT_EQ(copy.m_fullName.View(), u"MILL03.160;2");
    // The sub-revision is not carried over, nor is record list 2 checked below, while list 0 is. A
    // new member therefore needs a decision on whether a copy takes it.
    EXPECT_TRUE(copy.m_subRevision.IsEmpty());
    EXPECT_EQ(copy.m_machineNumber, 5);
    EXPECT_EQ(copy.IsUndefined(), 0);
    EXPECT_EQ(copy.GetCommentsBytes(), "comment");
    // The source's buffer was sized in 64 KiB steps, the copy's only to the bytes it holds, so a
    // longer write to the copy has to grow it first.
    EXPECT_EQ(copy.GetMacroCapacity(), 8);  // capacity = bytes in use
    EXPECT_EQ(copy.SymbolText(7).View(), u"SYM");
    EXPECT_EQ(copy.GetDialogRecordCount(), 1);
    EXPECT_EQ(copy.RecordListAt(0).size(), 1u);
    EXPECT_TRUE(copy.RecordListAt(2).empty());
    // The registry holds addresses, so they have to be set anew for the copy's image; copied as
    // they are, they would still lead into the source.
    EXPECT_EQ(copy.FindAreaByNumber(322)->address, copy.GetImage() + 99504);
    // Independent buffers and image.
    source.WriteMacroBytes(0, 4, "xxxx");
    // Putting the source's word back to undefined must not show in the copy, which still answers 0
    // to IsUndefined below.
    SetWord(source.AreaBytes(322) + kGdescMachineKind, kUndefinedWord);
    char m[8];
    ASSERT_EQ(copy.ReadMacroBytes(0, 8, m), 1);
    EXPECT_EQ(std::string(m, 8), "MACROTXT");
    EXPECT_EQ(copy.IsUndefined(), 0);
}

TEST(PostCommonData, SemanticTablesHoldTheirRows) {
    TestPost post;
    const auto& codes = post.CodeSemantics();
    const auto& regs = post.RegisterSemantics();
    ASSERT_EQ(codes.size(), 319u);
    ASSERT_EQ(regs.size(), 250u);
    EXPECT_STREQ(codes.begin()->second.name, "code_none");
    EXPECT_EQ(codes.rbegin()->first, 369001700);
    EXPECT_STREQ(codes.rbegin()->second.name, "code_rtcp_orient_axes");
    EXPECT_STREQ(regs.at(328000007).name, "reg_axis_at");
    EXPECT_EQ(regs.at(314010000).flag, 0);
    EXPECT_EQ(regs.at(330000001).flag, 1);
    const CodeSemanticRow& off = codes.at(301001000);
    EXPECT_STREQ(off.name, "code_cycle_off");
    EXPECT_EQ(std::tuple(off.order, off.group, off.mode), std::tuple(400, 9, 1));
    EXPECT_EQ(off.value, kUndefinedWord);
    // An undefined 64-bit value carries the undefined word in both halves.
    EXPECT_EQ(off.values[0], (std::uint64_t{kUndefinedWord} << 32) | kUndefinedWord);
    EXPECT_EQ(off.one, 1.0);
    EXPECT_EQ(codes.at(301003000).order, 100);  // the prefix's usual numbers
    // The distribution of order numbers.
    std::map<std::int32_t, int> orders;
    for (const auto& [id, row] : codes) ++orders[row.order];
    // The counts add up to 319, the size of the table, so each row falls under one of these seven
    // order numbers. Adding or renumbering a row means changing this map and the size checks.
    EXPECT_EQ(orders, (std::map<std::int32_t, int>{{0, 2}, {100, 147}, {300, 93}, {400, 29}, {500, 11}, {700, 33}, {900, 4}}));
    // Inserting the sequence again changes nothing; the tables are shared.
    CodeSemanticTable again = codes;
    // Insertion has to skip numbers already present, so that running it on a filled table adds no
    // rows.
    InsertCodeSemantics(again);
    EXPECT_EQ(again.size(), 319u);
    TestPost other;
    // Compares addresses, not contents: posts share one table, so it is no place for a row meant
    // for a single post.
    EXPECT_EQ(&other.CodeSemantics(), &codes);
}

TEST(PostCommonData, SkipRecordWordsFollowsSegments) {
    testing_support::TempDir dir;
    // 40 words (160 bytes: segments of 128 and 32), then a continuation of 3
    // words, then 0.
    std::string bytes(128 + 2 + 32 + 2, 's');
    // Each segment is followed by two framing bytes, and the stream starts at data, with no length
    // byte in front. The filler letters stand in the framing places as well, so the skip goes by
    // count and does not check those bytes.
    std::int32_t w = 3;
    // After the words of a record comes a word in the machine's byte order giving how many more
    // follow; 0 ends the chain.
    bytes.append(reinterpret_cast<char*>(&w), 4);
    bytes.append(12 + 2, 't');
    w = 0;
    bytes.append(reinterpret_cast<char*>(&w), 4);
    bytes += "END";
    const std::string path = dir.write("records.bin", bytes);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::int32_t count = 40;
    EXPECT_EQ(CData::SkipRecordWords(f, count), 1);
    // The count is both input and output: it goes in as 40 and comes back with the continuation
    // added, 40 + 3.
    EXPECT_EQ(count, 43);
    char end[3];
    // Reading END proves that the file is left right behind the closing 0 word, ready for whatever
    // follows.
    ASSERT_EQ(std::fread(end, 1, 3, f), 3u);
    EXPECT_EQ(std::string(end, 3), "END");
    // A missing continuation word fails; a count of 0 succeeds at once.
    std::rewind(f);
    // 10000 words are 40000 bytes, far beyond the end of this small file, so no continuation word
    // can be read there.
    count = 10000;
    EXPECT_EQ(CData::SkipRecordWords(f, count), 0);
    count = 0;
    EXPECT_EQ(CData::SkipRecordWords(f, count), 1);
    std::fclose(f);
}
