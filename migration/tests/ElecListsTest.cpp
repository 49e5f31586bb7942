// The electrical migration's built-in lists, against the Python fixture's
// own copy of the tables and rules, and one template line at a time through
// a migrator writing a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "DbFixture.h"
#include "ElecMigrateur.h"
#include "ElecTables.h"

using namespace migration::elec;
using testing_support::read_file;
using testing_support::run_program;

namespace {

const std::string kFixture = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "elecfixture.py").string();

// getline drops the line ends, so output that ends in a newline gives no extra empty entry and the
// count can be compared with a template list's size.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Pairs the vendor constant the C++ lists take with the word the fixture expects after --vendor.
struct VendorCase {
    int vendor;
    const char* name;
};
const VendorCase kVendors[] = {{kOracle, "oracle"}, {kDb2, "db2"}};

TEST(ElecLists, CountsAndTheFixturesOwnTranscription) {
    for (const VendorCase& v : kVendors) {
        // Prepare: 16 x 6 + 8 commits, 16 x 4 + 8 commits, the view (4), the
        // grants (3 + 17 + 1), the closing comments (3).
        EXPECT_EQ(PrepareTemplates(v.vendor).size(), 204u) << v.name;
        // Migrate: 16 x 5 + 6 commits, the aggregate table (6), 3 comments.
        EXPECT_EQ(MigrateTemplates(v.vendor).size(), 95u) << v.name;
        for (const char* mode : {"prepare", "migrate"}) {
            const auto r = run_program(testing_support::Tool("python3"), {kFixture, "lists", "--vendor", v.name, "--mode", mode});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto& mine = std::string(mode) == "prepare" ? PrepareTemplates(v.vendor) : MigrateTemplates(v.vendor);
            const auto theirs = lines_of(r.out);
            // Must stop the test on a mismatch: the loop below indexes the fixture's lines by the
            // size of the built-in list.
            ASSERT_EQ(mine.size(), theirs.size()) << v.name << " " << mode;
            for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], theirs[i]) << v.name << " " << mode << " " << i;
        }
        for (const auto* list : {&PrepareTemplates(v.vendor), &MigrateTemplates(v.vendor)})
            for (const std::string& line : *list) {
                ASSERT_FALSE(line.empty());
                // Comment lines and the bare word COMMIT are not sent through the owner
                // substitution, so the rules below do not apply to them.
                if (line[0] == '#' || line == "COMMIT") continue;
                // An order: no format but the owner, no line end but "@".
                EXPECT_EQ(line.find('\n'), std::string::npos) << line;
                // A "%" at the very end of a line fails too, since compare then sees one character
                // against two. So does "%%".
                for (std::size_t p = line.find('%'); p != std::string::npos; p = line.find('%', p + 1))
                    EXPECT_EQ(line.compare(p, 2, "%s"), 0) << line;
                // 25 is the most that RunTemplateLine accepts; with 26 it ends the program, as a
                // test further down shows.
                EXPECT_LE(std::count(line.begin(), line.end(), '%'), 25) << line;
            }
    }
}

TEST(ElecLists, EveryBackupTableHoldsItsColumnsWithTheVendorsNamesAndTypes) {
    // The columns that close every backup table, in this order: they are compared with the last
    // eleven names of each CREATE TABLE.
    const std::vector<std::string> fixed = {"LASTUPDATEDATE", "LASTMODIFIERID", "LOCKSTATUS", "LOCKUSER",
                                            "LOCKTIMESTAMP",  "DATADOMAIN",     "OWNERSITE",  "BASEOID",
                                            "BASETYPE",       "BASEDD",         "APPCONTAINER"};
    for (const VendorCase& v : kVendors) {
        // Counts the CREATE TABLE lines and also indexes ExtensionTables(), so the orders must
        // come in the same sequence as the tables.
        std::size_t creates = 0;
        for (const std::string& line : PrepareTemplates(v.vendor)) {
            if (line.rfind("CREATE TABLE ", 0) != 0) continue;
            const ExtensionTable& t = ExtensionTables()[creates++];
            ASSERT_EQ(line.rfind(std::string("CREATE TABLE %s.") + t.Backup(v.vendor) + " (@", 0), 0u) << line;
            ASSERT_EQ(line.back(), ')');
            std::vector<std::string> defs;
            // "@" marks a line break in a template and stands before each column, so cutting at it
            // gives one definition per piece. "(@OID RAW(16) NOT NULL,@TYPE ..." gives "OID
            // RAW(16) NOT NULL," first, with its comma kept.
            std::istringstream in(line.substr(line.find('@') + 1));
            for (std::string d; std::getline(in, d, '@');) defs.push_back(d);
            // OID and TYPE, then the table's own columns, then the eleven fixed ones.
            ASSERT_EQ(defs.size(), 2 + t.columns.size() + 11) << t.backup_oracle;
            std::vector<std::string> names;
            for (std::size_t i = 0; i < defs.size(); ++i) {
                // "," after every column but the last, ")" after it.
                EXPECT_EQ(defs[i].back(), i + 1 < defs.size() ? ',' : ')') << defs[i];
                names.push_back(defs[i].substr(0, defs[i].find(' ')));
                // The name is cut off before the type is searched: LASTUPDATEDATE holds "DATE" and
                // would fail the DB2 check below.
                const std::string type = defs[i].substr(defs[i].find(' ') + 1);
                if (v.vendor == kDb2) {
                    // DB2 has neither RAW nor NUMBER nor DATE.
                    EXPECT_EQ(type.find("RAW"), std::string::npos) << defs[i];
                    EXPECT_EQ(type.find("NUMBER"), std::string::npos) << defs[i];
                    EXPECT_EQ(type.find("DATE"), std::string::npos) << defs[i];
                } else {
                    EXPECT_EQ(type.find("FOR BIT DATA"), std::string::npos) << defs[i];
                }
            }
            EXPECT_EQ(names[0], "OID");
            EXPECT_EQ(names[1], "TYPE");
            for (std::size_t c = 0; c < t.columns.size(); ++c)
                EXPECT_EQ(names[2 + c], v.vendor == kDb2 ? t.columns[c].db2 : t.columns[c].oracle);
            EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), names.end() - 11)) << line;
            const std::string key = v.vendor == kDb2 ? "OID VARCHAR(16) FOR BIT DATA NOT NULL," : "OID RAW(16) NOT NULL,";
            EXPECT_EQ(defs[0], key);
            EXPECT_EQ(defs.back(), "APPCONTAINER VARCHAR(20) NOT NULL)");
        }
        EXPECT_EQ(creates, 16u);
    }
}

TEST(ElecLists, DropListsNameTheViewFirstAndEveryBackupOnce) {
    for (const VendorCase& v : kVendors) {
        const auto& drops = DropList(v.vendor);
        // One view and sixteen backup tables.
        ASSERT_EQ(drops.size(), 17u);
        EXPECT_EQ(drops.front(), "MIG_EXTV");
        std::set<std::string> backups;
        for (const ExtensionTable& t : ExtensionTables()) backups.insert(t.Backup(v.vendor));
        EXPECT_EQ(std::set<std::string>(drops.begin() + 1, drops.end()), backups) << v.name;
        // A set drops repeats, so 17 distinct names out of 17 entries means that none is listed
        // twice.
        EXPECT_EQ(std::set<std::string>(drops.begin(), drops.end()).size(), 17u);
    }
    // DB2 drops in an order of its own.
    EXPECT_EQ(DropList(kDb2)[3], "MIG_ELECLOGIC0001");
    EXPECT_EQ(DropList(kOracle)[3], "MIG_ELECPHYSICALPRODUCT");
}

TEST(ElecLists, Db2Types) {
    // A NOT NULL suffix survives the translation, and types that need no change come back as they
    // were.
    const std::map<std::string, std::string> cases = {
        {"RAW(16)", "VARCHAR(16) FOR BIT DATA"}, {"RAW(16) NOT NULL", "VARCHAR(16) FOR BIT DATA NOT NULL"},
        {"NUMBER", "FLOAT"}, {"DATE", "TIMESTAMP"}, {"INTEGER", "INTEGER"}, {"CHAR(1)", "CHAR(1)"},
        {"VARCHAR(100)", "VARCHAR(100)"}, {"VARCHAR(20) NOT NULL", "VARCHAR(20) NOT NULL"}};
    for (const auto& [oracle, db2] : cases) EXPECT_EQ(Db2Type(oracle), db2);
}

// One template line at a time, through a prepare migrator writing a script
// (the connection is opened on an empty SQLite folder).
class TemplateLine : public ::testing::Test {
protected:
    // The "fast" style forks and runs the statement in the child at once, so the child works on a
    // copy of the migrator already built by the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    ElecOptions Options(const std::string& owner) {
        ElecOptions o;
        o.vendor = kOracle;
        o.alias = "sqlite:" + dir_.str();
        o.owner = owner;
        o.user = "u";
        o.password = "";
        o.file = dir_.file("t.sql");
        return o;
    }

    // gtest builds a new fixture object for each test, so no test sees another's t.sql.
    testing_support::TempDir dir_;
};

const std::string kHeader = "-- -- \n-- -- Generated File For Electrical Extension Migration (T6R10 -> T6R11)\n-- -- \n";

TEST_F(TemplateLine, CommentsCommitsAndOrders) {
    // Holds a quote to be doubled, a semicolon, a space, and a "%d" that would show if the owner
    // were ever used as a format.
    const std::string owner = "Own\"er; x %d";
    {
        // The block destroys the migrator before the script is read back.
        ElecPrepare p(Options(owner));
        EXPECT_EQ(p.QuotedOwner(), "\"Own\"\"er; x %d\"");
        // A null line writes nothing: the expected script goes straight from the header to the
        // first commit.
        p.RunTemplateLine(nullptr);
        p.RunTemplateLine("COMMIT");
        // Only the exact word COMMIT is a commit. This line and the next, with its leading space,
        // are written as ordinary orders, with ";" and an empty line after them.
        p.RunTemplateLine("COMMIT WORK");
        p.RunTemplateLine(" COMMIT");
        p.RunTemplateLine("# ");
        p.RunTemplateLine("#");
        p.RunTemplateLine("#Grants %s");
        // "%s" becomes the quoted owner and "@" a line end, while "%d" and "%%" are copied
        // untouched.
        p.RunTemplateLine("SELECT %s.A@FROM %s.B WHERE C = '%d' AND D LIKE '%%'");
        p.RunTemplateLine(std::string(25, '%').c_str());
    }
    EXPECT_EQ(read_file(dir_.file("t.sql")),
              kHeader +
                  "COMMIT WORK;\n"
                  "COMMIT WORK;\n\n"
                  " COMMIT;\n\n"
                  "-- --  \n"
                  "-- -- \n"
                  "-- -- Grants %s\n"
                  // The owner is put in as it is: never read as a format.
                  "SELECT \"Own\"\"er; x %d\".A\nFROM \"Own\"\"er; x %d\".B WHERE C = '%d' AND D LIKE '%%';\n\n" +
                  std::string(25, '%') + ";\n\n");
}

TEST_F(TemplateLine, MoreThanTwentyFivePercentSignsEndTheProgram) {
    ElecOptions options = Options("O");
    options.file.reset();  // the child would close the parent's script
    ElecPrepare p(options);
    // One more than the limit; the test above passes exactly 25.
    const std::string line = "SELECT " + std::string(26, '%');
    EXPECT_EXIT(p.RunTemplateLine(line.c_str()), ::testing::ExitedWithCode(8), "^25 is too small\n$");
}

TEST_F(TemplateLine, ALongOwnerFitsEveryOrder) {
    // Long enough to show a fixed-size buffer: both the start and the last column of the order are
    // looked for in the script.
    const std::string owner(20000, 'o');
    {
        ElecPrepare p(Options(owner));
        p.RunTemplateLine(PrepareTemplates(kOracle)[3].c_str());  // the first CREATE TABLE
    }
    const std::string script = read_file(dir_.file("t.sql"));
    EXPECT_NE(script.find("CREATE TABLE \"" + owner + "\".MIG_ELECFUNCTIONALPRODUCT (\nOID RAW(16) NOT NULL,\n"),
              std::string::npos);
    EXPECT_NE(script.find("APPCONTAINER VARCHAR(20) NOT NULL);\n\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(ElecArguments, EachPasswordIsBlankedInTheArgumentList) {
    // "-p" is given twice, so that both words must be blanked although only the second is kept as
    // the password.
    std::vector<std::string> words = {"prog", "-p", "first", "-m", "migrate", "-v", "DB2", "-d", "a", "-o", "O",
                                      "-u", "u", "-p", "second", "-t"};
    std::vector<char*> argv;
    // The pointers go into the strings themselves, so the parser writes into words, which must not
    // be resized from here on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const ParseResult r = ParseElecArguments(static_cast<int>(words.size()), argv.data());
    ASSERT_EQ(r.status, ParseResult::Status::Run);
    EXPECT_EQ(r.options.password, "second");
    EXPECT_EQ(r.options.vendor, kDb2);
    EXPECT_EQ(r.options.mode, ElecOptions::Mode::Migrate);
    EXPECT_TRUE(r.options.trace);
    EXPECT_FALSE(r.options.file);
    // Each character is overwritten with a zero byte; the string keeps its length of 5, as its
    // size is not touched through argv.
    EXPECT_EQ(words[2], std::string(5, '\0'));
    EXPECT_EQ(words[14], std::string(6, '\0'));
    // Words that are not passwords stay as they were.
    EXPECT_EQ(words[4], "migrate");
}

}  // namespace
