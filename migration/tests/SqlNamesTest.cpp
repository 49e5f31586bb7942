// The naming functions and bound queries, on text and against SQLite.
#include <gtest/gtest.h>

#include "DbFixture.h"
#include "KVXDbInternalError.h"
#include "SqlNames.h"

using namespace migration;

namespace {

// Covers the text helpers that put names and literals into SQL, then a query object that keeps
// placeholders, a readable form and the bound values in step. The text tests compare exact
// strings. The engine test builds a table with a hostile name through the same helpers and reads
// it back through a cursor, so quoting and binding are proved by what the engine does.
TEST(SqlNames, NamesBareOnlyWhenPlainAndQuotedWithTheirQuotesDoubled) {
    struct Case {
        std::string name, sql;
    } cases[] = {
        {"RDBENTITYMAPPING", "RDBENTITYMAPPING"},
        {"OID#", "OID#"},
        {"OID$", "OID$"},
        {"t_1", "t_1"},
        {"My Table", "\"My Table\""},
        {"A\"B", "\"A\"\"B\""},
        {"it's", "\"it's\""},
        {"A;B", "\"A;B\""},
        {"A--B", "\"A--B\""},
        {"T\"; DROP TABLE X; --", "\"T\"\"; DROP TABLE X; --\""},
        {"Ümlaut", "\"Ümlaut\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(SqlName(c.name), c.sql) << c.name;
    EXPECT_EQ(QuotedOwner("Own\"er"), "\"Own\"\"er\"");
    EXPECT_EQ(QuotedOwner("QD0"), "\"QD0\"");
    // BareOwner undoes QuotedOwner: the outer quotes go and each doubled inner quote becomes one.
    EXPECT_EQ(BareOwner("\"Own\"\"er\""), "Own\"er");
    EXPECT_EQ(BareOwner("\"\""), "");
    EXPECT_EQ(SqlLiteral("x' OR '1'='1"), "'x'' OR ''1''=''1'");
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // stop at "A" and nothing would throw.
    const std::string nul("A\0B", 3);
    EXPECT_THROW(SqlName(nul), KVXDbInternalError);
    EXPECT_THROW(QuotedOwner(nul), KVXDbInternalError);
    EXPECT_THROW(SqlLiteral(nul), KVXDbInternalError);
}

TEST(SqlNames, IgnoreClauseIsBoundAndShownAsTheLiteralsItStandsFor) {
    SqlQuery q("SELECT ENTITYNAME from \"O\".RDBENTITYMAPPING WHERE TYPE=0");
    q.IgnoreClause("AND SCHEMANAME NOT IN", {"QD0ADMIN", "QD0MOISE"});
    EXPECT_EQ(q.Statement(), "SELECT ENTITYNAME from \"O\".RDBENTITYMAPPING WHERE TYPE=0 AND SCHEMANAME NOT IN (?, ?)");
    EXPECT_EQ(q.Display(),
              "SELECT ENTITYNAME from \"O\".RDBENTITYMAPPING WHERE TYPE=0 AND SCHEMANAME NOT IN ('QD0ADMIN', 'QD0MOISE')");
    EXPECT_EQ(q.Values(), (std::vector<std::string>{"QD0ADMIN", "QD0MOISE"}));
    SqlQuery empty("SELECT 1");
    // An empty list adds no text at all, because "NOT IN ()" is not standard SQL.
    empty.IgnoreClause("AND SCHEMANAME NOT IN", {});
    EXPECT_EQ(empty.Statement(), "SELECT 1");
    EXPECT_EQ(empty.Display(), "SELECT 1");
}

using NamesOnEngine = testing_support::DbEngineTest;

TEST_P(NamesOnEngine, AHostileMappingNameIsOneIdentifierAndValuesAreBound) {
    auto c = Connect();
    const std::string hostile = "T\"; DROP TABLE X; --";
    // X is the table the hostile name tries to drop. If the embedded quote ended the identifier,
    // the column count of X checked below would no longer be 1.
    Exec(*c, "CREATE TABLE \"O\".X (A INTEGER)");
    Exec(*c, "CREATE TABLE " + QuotedOwner("O") + "." + SqlName(hostile) + " (" + SqlName("my col") + " VARCHAR(20))");
    for (const char* v : {"QD0ADMIN", "it's", "keep"})
        Exec(*c, "INSERT INTO \"O\"." + SqlName(hostile) + " VALUES (" + SqlLiteral(v) + ")");
    c->Commit();
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "X").GetColumnCount(), 1);
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", hostile).GetColumnCount(), 1);

    // The constant "WHERE 1=1" gives the added clause, which starts with AND, something to follow.
    SqlQuery q("SELECT " + SqlName("my col") + " AS V FROM \"O\"." + SqlName(hostile) + " WHERE 1=1");
    // Two of the three rows are excluded, so only "keep" is left. "it's" is passed undoubled here,
    // since it is a bound value and not literal text.
    q.IgnoreClause("AND " + SqlName("my col") + " NOT IN", {"QD0ADMIN", "it's"});
    KVXDbCursor cursor(*c, "", "", "");
    cursor.SetControl(0);
    q.SetOn(cursor);
    KVXDbBuffer buffer;
    cursor.Open(buffer, 200);
    const int v = cursor.FindColumn("V");
    ASSERT_GT(v, 0);
    KVXUnicodeString text;
    // The variable is bound once, before the loop; each Fetch refills it, so the loop stores its
    // content row by row.
    cursor.Bind(v, text);
    std::vector<std::string> seen;
    while (cursor.Fetch()) seen.push_back(text);
    EXPECT_EQ(seen, std::vector<std::string>{"keep"});
}

INSTANTIATE_TEST_SUITE_P(Engines, NamesOnEngine,
                         ::testing::Values(testing_support::Eng::Sqlite, testing_support::Eng::Pg),
                         testing_support::EngName);

}  // namespace
