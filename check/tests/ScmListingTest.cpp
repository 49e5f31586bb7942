/*
 * Checks how ParseListing turns text of '|'-separated lines into records of a ScmTable, and how
 * FindEntry gets them back by path. A case is parsed under a root such as D, the returned count is
 * compared with the expected records, and each record is looked up by its joined path and compared
 * field by field. Records then counts what the table holds, which reveals entries that no lookup
 * asked for. The other two tests cover long texts with repeated paths and the exact matching of
 * keys.
 */
#include "ScmListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace qrncheck;

// What one kept line should give. The path includes the root that ParseListing puts in front:
// Fw/src under D is looked up as D/Fw/src.
struct Expected {
    std::string path;
    bool isDirectory = false;
    bool noLineCheck = false;
    bool scmWritable = false;
    bool scmWritable2 = false;
    bool flag7 = false;
    std::int64_t size = 0;
    std::int64_t time = 0;
    std::string name = "A";
};

// Copies the records out through ForEach. Repeated paths count one by one here, whereas FindEntry
// gives a single record, so the size shows whether both were kept.
std::vector<ScmEntry> Records(ScmTable& table) {
    std::vector<ScmEntry> all;
    table.ForEach([&](ScmEntry& r) { all.push_back(r); });
    return all;
}

struct Case {
    const char* what;
    // A std::string rather than a C string, because one case holds a NUL byte in the middle and
    // the text after it must still be passed on.
    std::string text;
    std::vector<Expected> records;  // in the order of the lines
};

const std::string kLine = "A|Fw/M.m/src/a.cpp|0|1|1|0|0|x|120|1100000\n";

TEST(ParseListingTest, Lines) {
    const Expected a_cpp{"D/Fw/M.m/src/a.cpp", false, false, true, false, false, 120, 1100000};
    // Field 3 is the directory flag, field 4 is inverted (0 gives noLineCheck), fields 5 to 7 give
    // scmWritable, scmWritable2 and flag7, and fields 9 and 10 the size and time. Where a good
    // kLine follows a malformed line, its absence from the expected records shows that the bad
    // line ends the reading instead of being skipped.
    const Case cases[] = {
        {"the plain line", kLine, {a_cpp}},
        {"runs of separators", "A||Fw/M.m/src/a.cpp|0|||1|1||0|0|x||120|||1100000\n", {a_cpp}},
        {"carriage return before the newline", "A|Fw/M.m/src/a.cpp|0|1|1|0|0|x|120|1100000\r\n", {a_cpp}},
        {"fields after the tenth are passed over", "A|Fw/M.m/src/a.cpp|0|1|1|0|0|x|120|1100000|more|9\n",
         {a_cpp}},
        {"a directory, whatever follows", "B|Fw/M.m|1|0|1|1|1|x|77|88\nC|Fw/src|1\n",
         {{"D/Fw/M.m", true, false, false, false, false, 0, 0, "B"},
          {"D/Fw/src", true, false, false, false, false, 0, 0, "C"}}},
        {"the other flags", "N|f|0|0|0|1|1|long field 8|0|0\n", {{"D/f", false, true, false, true, true, 0, 0, "N"}}},
        {"64-bit size and a time after 2038", "N|big|0|1|0|0|0|x|4294967416|4102444800\n",
         {{"D/big", false, false, false, false, false, 4294967416, 4102444800, "N"}}},
        {"a time before 1970", "N|old|0|1|0|0|0|x|5|-86400\n", {{"D/old", false, false, false, false, false, 5, -86400, "N"}}},
        {"zero bytes", "", {}},
        {"a last line without newline is not kept", kLine + "A|b|0|1|1|0|0|x|1|2", {a_cpp}},
        {"a directory line without newline is not kept", "B|d|1", {}},
        {"a line that ends after its sixth field stops the reading", "A|x|0|1|1|0\n" + kLine, {}},
        {"a line without separator", kLine + "garbage\n" + kLine, {a_cpp}},
        {"only a first field", "A|\n" + kLine, {}},
        {"no field 3", "A|x|\n" + kLine, {}},
        {"a carriage return where field 4 begins", "A|x|0|\r|1|0|0|x|1|2\n" + kLine, {}},
        {"no field 8 end", "A|x|0|1|1|0|0|x\n" + kLine, {}},
        {"no field 9", "A|x|0|1|1|0|0|x|\n" + kLine, {}},
        {"no field 10", "A|x|0|1|1|0|0|x|12|\n" + kLine, {}},
        {"a size that is no number", "A|x|0|1|1|0|0|x|1a|2\n" + kLine, {}},
        {"a time with letters", "A|x|0|1|1|0|0|x|1|2z\n" + kLine, {}},
        {"a size past 64 bits", "A|x|0|1|1|0|0|x|9223372036854775808|2\n" + kLine, {}},
        {"the largest size", "A|x|0|1|1|0|0|x|9223372036854775807|2\n",
         {{"D/x", false, false, true, false, false, INT64_MAX, 2}}},
        {"the text ends at a NUL", kLine + std::string("\0", 1) + kLine, {a_cpp}},
        {"field 1 does not run into the next line", "A\nB|x|0|1|1|0|0|x|1|2\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScmTable table;
        const int kept = ParseListing(c.text, CheckString::FromC("D"), table);
        EXPECT_EQ(kept, static_cast<int>(c.records.size()));
        for (const Expected& e : c.records) {
            // A missing record ends the whole test here, since the comparisons below read through
            // r.
            const ScmEntry* r = FindEntry(table, CheckString::FromBytes(e.path));
            ASSERT_NE(r, nullptr) << e.path;
            EXPECT_EQ(r->name.View(), e.name);
            EXPECT_EQ(r->isDirectory, e.isDirectory);
            EXPECT_EQ(r->noLineCheck, e.noLineCheck);
            EXPECT_EQ(r->scmWritable, e.scmWritable);
            EXPECT_EQ(r->scmWritable2, e.scmWritable2);
            EXPECT_EQ(r->flag7, e.flag7);
            EXPECT_EQ(r->size, e.size);
            EXPECT_EQ(r->time, e.time);
            EXPECT_FALSE(r->visited);
        }
        EXPECT_EQ(Records(table).size(), c.records.size());
    }
}

TEST(ParseListingTest, LongListings) {
    // Listings of many lines: every line kept up to a bad one wherever it
    // falls, the later line of a path found however far apart the two are.
    auto line = [](int i, int size) {
        return "A|Fw/f" + std::to_string(i) + ".cpp|0|1|1|0|0|x|" + std::to_string(size) + "|7\n";
    };
    struct LongCase {
        int lines;
        int bad;  // the line that is cut short, or -1
    } cases[] = {{1, -1}, {15, -1}, {16, -1}, {17, -1}, {32, -1}, {1000, -1},
                 {40, 0}, {40, 15}, {40, 16}, {40, 17}, {40, 31}, {40, 39}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines, bad " + std::to_string(c.bad));
        std::string text;
        for (int i = 0; i < c.lines; ++i) {
            text += i == c.bad ? std::string("A|Fw/bad|0|1\n") : line(i % 300, i);
        }
        ScmTable table;
        const int expected = c.bad < 0 ? c.lines : c.bad;
        EXPECT_EQ(ParseListing(text, CheckString::FromC("D"), table), expected);
        EXPECT_EQ(Records(table).size(), static_cast<std::size_t>(expected));
        for (int i = 0; i < std::min(expected, 300); ++i) {
            const ScmEntry* r = FindEntry(table, CheckString::FromBytes("D/Fw/f" + std::to_string(i) + ".cpp"));
            ASSERT_NE(r, nullptr) << i;
            // The last line with this path, by integer division: of 1000 lines, i = 99 gives 99 +
            // 900 / 300 * 300 = 999, and i = 100 gives 100 + 899 / 300 * 300 = 700.
            const int newest = i + (expected - 1 - i) / 300 * 300;
            EXPECT_EQ(r->size, newest) << i;
        }
        EXPECT_EQ(FindEntry(table, CheckString::FromC("D/Fw/bad")), nullptr);
    }
}

TEST(ParseListingTest, KeysAreWholePathsAndCaseCounts) {
    ScmTable table;
    const std::string deep(5000, 'd');
    const std::string text = "A|" + deep + "|0|1|1|0|0|x|1|2\nA|Fw/File|0|1|1|0|0|x|3|4\nA|Fw/File|0|1|1|0|0|x|5|6\n";
    ASSERT_EQ(ParseListing(text, CheckString::FromC("img"), table), 3);
    const ScmEntry* d = FindEntry(table, CheckString::FromBytes("img/" + deep));
    ASSERT_NE(d, nullptr) << "a deep path keeps its whole key";
    // The 5000 letters plus the four characters of img/.
    EXPECT_EQ(d->path.Size(), 5004u);
    EXPECT_EQ(FindEntry(table, CheckString::FromC("")), nullptr);
    EXPECT_EQ(FindEntry(table, CheckString::FromC("img/Fw/file")), nullptr);
    ASSERT_NE(FindEntry(table, CheckString::FromC("img/Fw/File")), nullptr);
    EXPECT_EQ(FindEntry(table, CheckString::FromC("img/Fw/File"))->size, 5) << "the later line of a path comes first";
}

}  // namespace
