/*
 * Checks how the tables of contents are read, queried and written back, using small texts held in
 * memory. A text goes through Parse into a medium's table, which then answers questions about
 * packages, units and sizes. GetUnitToc turns single units back into text, and that text is parsed
 * as an installed table, so both directions are checked against each other. The last argument but
 * one of Parse chooses between the two sets of rules, and some texts are good under one and
 * refused under the other. The information message is shared by the whole process, so the test
 * that reads it resets it first.
 */
#include "TocMedia.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Mixes a "\r\n" ending, a comment, an empty line and escapes with plain records. Alpha's units
// stand on either side of Beta's, which shows that units keep the file's order and are not grouped
// by package. The size of b1 is 2^63 - 1, the largest that a table may hold.
const char* const kMedium =
    "# a medium\r\n"
    "GALEVEL R5\n"
    "\n"
    "PACKAGE Alpha kind=9 type=5 units=2 label=First%20set%25\n"
    "PACKAGE Other kind=3 type=1 units=0 label=\n"
    "PACKAGE Beta kind=9 type=5 units=1 label=Second\n"
    "UNIT a1.smp package=Alpha volume=1 size=1000\n"
    "UNIT b1.smp package=Beta volume=1 size=9223372036854775807\n"
    "UNIT a2.smp package=Alpha volume=2 size=24\n";

// Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function returning a
// table cannot do. Each caller gets a table of its own.
KVXINSMediaToc medium() {
    KVXINSMediaToc t;
    std::string error;
    EXPECT_TRUE(t.Parse(kMedium, "TOC", false, error)) << error;
    return t;
}

TEST(TocMedia, ReadsRecordsInFileOrder) {
    KVXINSMediaToc t = medium();
    EXPECT_EQ(t.GetGALevel(), "R5");
    EXPECT_EQ(t.GetNbToc(), 3);
    KVXINSStockName list;
    // Other is of kind 3, so it is left out and Beta moves up to index 1, though GetNbToc still
    // counts 3 packages.
    ASSERT_EQ(t.GetPackage(KVXINSPkgSMP, KVXINSTypeSamples, list, 1), 2);
    EXPECT_EQ(list.GetName(0), "Alpha");
    EXPECT_EQ(list.GetLabel(0), "First set%");
    EXPECT_EQ(list.GetName(1), "Beta");
    EXPECT_EQ(list.GetName(2), "");
    ASSERT_EQ(t.Units().size(), 3u);
    EXPECT_EQ(t.Units()[1].size, 9223372036854775807ull);
    EXPECT_EQ(t.Units()[2].volume, '2');

    // The same medium saved with a UTF-8 byte-order mark.
    KVXINSMediaToc marked;
    std::string error;
    // The level now stands twice in the text, once after the mark and once in kMedium; a repeated
    // level is accepted as long as it is the same.
    ASSERT_TRUE(marked.Parse(std::string("\xEF\xBB\xBF") + "GALEVEL R5\n" + kMedium, "TOC", false, error)) << error;
    EXPECT_EQ(marked.GetGALevel(), "R5");
    EXPECT_EQ(marked.GetNbToc(), 3);
}

TEST(TocMedia, RefusesBadLinesWithFileAndLine) {
    const std::string head = "GALEVEL R1\nPACKAGE P kind=9 type=5 units=1 label=x\n";
    struct Case {
        std::string text;
        std::string want;  // start of the message
    } cases[] = {
        {"NOPE x\n", "TOC:1: unknown record NOPE"},
        {"GALEVEL a/b\n", "TOC:1: a GA level"},
        {"GALEVEL ..\n", "TOC:1: a GA level"},
        {"GALEVEL a\nGALEVEL b\n", "TOC:2: GA level differs"},
        {"GALEVEL a b\n", "TOC:1: extra field"},
        {"PACKAGE P kind=9 type=5 units=0\n", "TOC:1: missing field"},
        {"PACKAGE P kind=9 type=5 units=0 label=a b\n", "TOC:1: extra field"},
        {"PACKAGE P type=5 kind=9 units=0 label=\n", "TOC:1: expected kind="},
        {"PACKAGE P kind=9 type=5 units=4294967296 label=\n", "TOC:1: units: number out of range"},
        {"PACKAGE P kind=-1 type=5 units=0 label=\n", "TOC:1: kind: number out of range"},
        {"PACKAGE ../P kind=9 type=5 units=0 label=\n", "TOC:1: a package name"},
        {"PACKAGE P kind=9 type=5 units=0 label=%4\n", "TOC:1: bad escape"},
        {"PACKAGE P kind=9 type=5 units=0 label=%zz\n", "TOC:1: bad escape"},
        {"PACKAGE P kind=9 type=5 units=0 label=a\tb\n", "TOC:1: a tab or CR"},
        {"PACKAGE P kind=9 type=5 units=0 label=\nPACKAGE P kind=9 type=5 units=0 label=\n", "TOC:2: package P declared twice"},
        {head + "UNIT ../evil.smp package=P volume=1 size=1\n", "TOC:3: a unit name"},
        {head + "UNIT a%2Fb.smp package=P volume=1 size=1\n", "TOC:3: a unit name"},
        {head + "UNIT .smp package=P volume=1 size=1\n", "TOC:3: a unit name"},
        {head + "UNIT a.txt package=P volume=1 size=1\n", "TOC:3: a unit name"},
        {head + "UNIT " + std::string(44, 'a') + ".smp package=P volume=1 size=1\n", "TOC:3: unit name longer"},
        {head + "UNIT a.smp package=Q volume=1 size=1\n", "TOC:3: package Q is not declared"},
        {head + "UNIT a.smp package=P volume=12 size=1\n", "TOC:3: a volume"},
        {head + "UNIT a.smp package=P volume=/ size=1\n", "TOC:3: a volume"},
        {head + "UNIT a.smp package=P volume=1 size=9223372036854775808\n", "TOC:3: size: number out of range"},
        {head + "UNIT a.smp package=P volume=1 size=1\nUNIT a.smp package=P volume=1 size=1\n", "TOC:4: unit a.smp listed twice"},
        {head, "TOC:2: package P counts 1 units, the file lists 0"},
        // One leading UTF-8 byte-order mark (as Windows editors save) is no text of line 1; a second is.
        {"\xEF\xBB\xBF" "NOPE x\n", "TOC:1: unknown record NOPE"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "GALEVEL R1\n", "TOC:1: unknown record \xEF\xBB\xBF" "GALEVEL"},
        {"GALEVEL R1\n\xEF\xBB\xBF" "GALEVEL R1\n", "TOC:2: unknown record \xEF\xBB\xBF" "GALEVEL"},
    };
    // Several cases sit one past a limit: 4294967296 is 2^32, 9223372036854775808 is 2^63, and 44
    // letters plus ".smp" make 48 bytes where 47 are allowed. "a%2Fb.smp" is refused because names
    // are checked after decoding, when it holds a slash.
    for (const auto& c : cases) {
        KVXINSMediaToc t;
        std::string error;
        EXPECT_FALSE(t.Parse(c.text, "TOC", false, error)) << c.text;
        // Only the start of the message is compared, so its further wording can change while file,
        // line and reason stay fixed.
        EXPECT_EQ(error.substr(0, c.want.size()), c.want) << c.text << " gave " << error;
    }
}

TEST(TocMedia, SizeOfChosenSetsSkipsInstalledUnitsAndCountsOnce) {
    KVXINSMediaToc t = medium();
    // Alpha is chosen twice, yet each of its units must be counted once: 1000 + 24 = 1024, not
    // 2048.
    std::vector<KVXINSNameRow> names = {KVXINSMakeNameRow("Alpha"), KVXINSMakeNameRow("Alpha")};
    uint32_t count = 0;
    std::vector<KVXINSNameRow> units;
    std::vector<char> letters;
    uint64_t size = 0;
    ASSERT_EQ(t.GetSize(names.data(), 2, KVXINSTypeSamples, 0, count, units, nullptr, letters, nullptr, nullptr, size), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(KVXINSRowName(units[0]), "a1.smp");
    EXPECT_EQ(KVXINSRowName(units[1]), "a2.smp");
    EXPECT_EQ(letters, (std::vector<char>{'1', '2'}));
    EXPECT_EQ(size, 1024u);

    // PRESENT holding a1 only: Alpha is not installed and only a2 is left.
    std::ostringstream present;
    // The text has a PACKAGE line that counts 2 units but only one UNIT line. The installed rules
    // accept this, as a copy may stop half-way.
    ASSERT_EQ(t.GetUnitToc(present, "a1.smp"), 0);
    KVXINSInstToc inst;
    std::string error;
    ASSERT_TRUE(inst.Parse(present.str(), "PRESENT", true, error)) << error;
    EXPECT_EQ(inst.IsInstalled("Alpha", KVXINSTypeSamples), -1);
    // a1 is taken off because the installed table holds it, which leaves a2 with its 24 bytes. The
    // outputs are reused from the call above, so they must be replaced and not added to.
    ASSERT_EQ(t.GetSize(names.data(), 1, KVXINSTypeSamples, 0, count, units, &inst, letters, nullptr, nullptr, size), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(KVXINSRowName(units[0]), "a2.smp");
    EXPECT_EQ(size, 24u);

    // Past 64 bits, an unknown name: failures.
    std::vector<KVXINSNameRow> two = {KVXINSMakeNameRow("Beta"), KVXINSMakeNameRow("Beta")};
    KVXINSMediaToc big;
    // Two of these sizes add up to 18446744073709551614, which still fits 64 bits; the third takes
    // the sum past the limit. With two units the call would not fail.
    ASSERT_TRUE(big.Parse("PACKAGE B kind=9 type=5 units=3 label=\n"
                          "UNIT a.smp package=B volume=1 size=9223372036854775807\n"
                          "UNIT b.smp package=B volume=1 size=9223372036854775807\n"
                          "UNIT c.smp package=B volume=1 size=9223372036854775807\n",
                          "TOC", false, error));
    std::vector<KVXINSNameRow> b = {KVXINSMakeNameRow("B")};
    EXPECT_EQ(big.GetSize(b.data(), 1, KVXINSTypeSamples, 0, count, units, nullptr, letters, nullptr, nullptr, size), -1);
    std::vector<KVXINSNameRow> nope = {KVXINSMakeNameRow("Nope")};
    EXPECT_EQ(t.GetSize(nope.data(), 1, KVXINSTypeSamples, 0, count, units, nullptr, letters, nullptr, nullptr, size), -1);
}

TEST(TocMedia, EmptySetSetsTheInformationMessage) {
    KVXINSMediaToc t;
    std::string error;
    ASSERT_TRUE(t.Parse("PACKAGE E kind=9 type=5 units=0 label=\n", "TOC", false, error)) << error;
    std::vector<KVXINSNameRow> names = {KVXINSMakeNameRow("E")};
    uint32_t count = 0;
    std::vector<KVXINSNameRow> units;
    std::vector<char> letters;
    uint64_t size = 0;
    // The message outlives the table and the test, so text from an earlier operation must be gone
    // before the call below.
    KVXINSToc::sResetInfoMsg();
    // Choosing a set without units is no failure: the result is 0, and the message is the only
    // sign of it.
    EXPECT_EQ(t.GetSize(names.data(), 1, KVXINSTypeSamples, 0, count, units, nullptr, letters, nullptr, nullptr, size), 0);
    EXPECT_NE(KVXINSToc::sGetInfoMsg(), "");
    KVXINSToc::sClearInfoMsg();
    EXPECT_EQ(KVXINSToc::sGetInfoMsg(), "");
}

TEST(TocMedia, PresentIsTheConcatenationOfUnitTextsAndReadsBack) {
    KVXINSMediaToc t;
    std::string error;
    // The same table object is parsed again below, so a refused text must not spoil the next
    // reading.
    ASSERT_TRUE(t.Parse("GALEVEL G%20x\nPACKAGE P kind=9 type=5 units=2 label=a%0Ab%25 c\n"
                        "UNIT u1.smp package=P volume=1 size=5\nUNIT u2.smp package=P volume=2 size=6\n",
                        "TOC", false, error) == false);
    // A raw blank in a label is a field separator; escaped it is kept.
    ASSERT_TRUE(t.Parse("GALEVEL G%20x\nPACKAGE P kind=9 type=5 units=2 label=a%0Ab%25%20c\n"
                        "UNIT u1.smp package=P volume=1 size=5\nUNIT u2.smp package=P volume=2 size=6\n",
                        "TOC", false, error))
        << error;
    // Both units go into one stream, so the GALEVEL and PACKAGE lines appear twice in it. The
    // failing call for u3.smp uses the same stream, and the text must still be readable
    // afterwards.
    std::ostringstream present;
    ASSERT_EQ(t.GetUnitToc(present, "u1.smp"), 0);
    ASSERT_EQ(t.GetUnitToc(present, "u2.smp"), 0);
    EXPECT_EQ(t.GetUnitToc(present, "u3.smp"), -1);
    KVXINSInstToc inst;
    ASSERT_TRUE(inst.Parse(present.str(), "PRESENT", true, error)) << error;
    EXPECT_EQ(inst.GetGALevel(), "G x");
    // PRESENT now holds 2 of the 2 units counted, so the package is whole; with one of two, as for
    // Alpha above, the result is -1.
    EXPECT_EQ(inst.IsInstalled("P", KVXINSTypeSamples), 0);
    KVXINSStockNameInst list(inst.GetNbToc());
    ASSERT_EQ(inst.GetPackageInst(KVXINSPkgSMP, KVXINSTypeSamples, list, 1), 1);
    // The line feed, the percent sign and the blank were written as escapes again, or the label
    // would have broken its line or split into fields.
    EXPECT_EQ(list.GetLabel(0), "a\nb% c");
    // The medium's rule for the count does not hold for PRESENT, and back.
    KVXINSMediaToc asMedium;
    // The unit count is right here, 2 of 2, but the medium's rules refuse a package that is
    // declared a second time.
    EXPECT_TRUE(asMedium.Parse(present.str(), "PRESENT", false, error) == false);
}

}  // namespace
