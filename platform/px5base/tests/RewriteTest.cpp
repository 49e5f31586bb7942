// The rewrites one statement at a time, on text alone; the engines' own
// verdict on them is in SqliteTest and PgTest.
#include <gtest/gtest.h>

#include "KVXDbRewrite.h"

using px5base::EngineKind;
using px5base::RewriteContext;
using px5base::RewriteSql;

namespace {

// Rewrites for SQLite with a list of schemas; the default "O" is the owner most cases use. A
// statement that RewriteSql gives no text for comes back as "<dropped>", so a dropped statement
// can be compared like any other result.
std::string lite(std::string_view sql, std::vector<std::string> schemas = {"O"}) {
    RewriteContext c{EngineKind::Sqlite, std::move(schemas)};
    return RewriteSql(sql, c).value_or("<dropped>");
}
// The PostgreSQL side gets no schemas, so none of the expectations built on it may depend on a
// list of them.
std::string pg(std::string_view sql) {
    RewriteContext c{EngineKind::Postgres, {}};
    return RewriteSql(sql, c).value_or("<dropped>");
}

TEST(Tokenizer, TokensGiveTheTextBackAndRespectQuotesAndComments) {
    const std::string sql = "SELECT 'a''b -- no', \"x\"\"y\", x'0A' /* c */ -- d\n FROM T WHERE A# = ? AND 1.5e+3 > 2";
    std::string back;
    // Joining the tokens must give the input byte for byte, so blanks, line ends and comments have
    // to be tokens too. A rewrite that changes one token can then leave the rest of the statement
    // as it was.
    for (const auto& t : px5base::TokenizeSql(sql)) back += t.text;
    EXPECT_EQ(back, sql);
    const auto toks = px5base::TokenizeSql("'it''s' \"a\"\"b\" x'FF' -- c\nA#");
    // Four tokens with a blank after each, then A#, make nine. The line end is token 7, apart from
    // the comment at 6, and a doubled quote does not end its token: 'it''s' is token 0 alone.
    ASSERT_EQ(toks.size(), 9u);
    EXPECT_EQ(toks[0].kind, px5base::SqlToken::Kind::String);
    EXPECT_EQ(toks[2].kind, px5base::SqlToken::Kind::QuotedId);
    EXPECT_EQ(toks[4].kind, px5base::SqlToken::Kind::Blob);
    EXPECT_EQ(toks[6].kind, px5base::SqlToken::Kind::Comment);
    EXPECT_EQ(toks[8].text, "A#");
}

// Pairs one input with the exact text expected for each engine. Equal texts in all three columns
// show that a rule leaves lookalikes alone, such as RAW used as a column name or a # inside
// quotes.
TEST(Rewrite, EachRuleOnEachEngine) {
    struct Case {
        const char* sql;
        const char* sqlite;
        const char* postgres;
    };
    // R1 quotes names holding #, in lower case for PostgreSQL because it folds unquoted names that
    // way; OID$ needs no quotes. R3 converts hextoraw only when the text is hex digits, so 'zz'
    // stays. R6 puts AS before the alias of an updated or deleted table, which SQLite's grammar
    // requires, and R7 takes the alias off a SET target, since PostgreSQL would read A.EXTENDED
    // there as a field of column A. R10 drops the view's own schema from its sources whatever its
    // case: "o".B becomes B, while "P".C stays.
    const Case cases[] = {
        // R1
        {"UPDATE \"O\".T SET OID# = 1, OID$ = 2", "UPDATE \"O\".T SET \"OID#\" = 1, OID$ = 2",
         "UPDATE \"O\".T SET \"oid#\" = 1, OID$ = 2"},
        {"SELECT 'A#' FROM T WHERE \"X#\" LIKE '%#'", "SELECT 'A#' FROM T WHERE \"X#\" LIKE '%#'",
         "SELECT 'A#' FROM T WHERE \"X#\" LIKE '%#'"},
        // R2
        {"CREATE TABLE \"O\".T (TYPE       RAW(16) NOT NULL, D CHAR(16) FOR BIT DATA, N NUMBER, W DATE, V VARCHAR(16) FOR BIT DATA NOT NULL, C CHAR(1))",
         "CREATE TABLE \"O\".T (TYPE       BLOB NOT NULL, D BLOB, N NUMBER, W DATE, V BLOB NOT NULL, C CHAR(1))",
         "CREATE TABLE \"O\".T (TYPE       BYTEA NOT NULL, D BYTEA, N NUMERIC, W TIMESTAMP(0), V BYTEA NOT NULL, C CHAR(1))"},
        {"SELECT RAW, DATE, NUMBER FROM T", "SELECT RAW, DATE, NUMBER FROM T", "SELECT RAW, DATE, NUMBER FROM T"},
        // R3
        {"INSERT INTO T VALUES (hextoraw('0A1b'), x'FF')", "INSERT INTO T VALUES (x'0A1b', x'FF')",
         "INSERT INTO T VALUES ('\\x0A1b'::bytea, '\\xFF'::bytea)"},
        {"SELECT hextoraw('zz'), 'x''FF'''", "SELECT hextoraw('zz'), 'x''FF'''", "SELECT hextoraw('zz'), 'x''FF'''"},
        // R4
        {"CREATE UNIQUE INDEX \"O\".I ON \"O\".T (TYPE)", "CREATE UNIQUE INDEX \"O\".I ON T (TYPE)",
         "CREATE UNIQUE INDEX I ON \"O\".T (TYPE)"},
        {"CREATE  INDEX \"O\".I ON \"O\".T (TYPE)", "CREATE  INDEX \"O\".I ON T (TYPE)", "CREATE  INDEX I ON \"O\".T (TYPE)"},
        {"DROP INDEX \"O\".I", "DROP INDEX \"O\".I", "DROP INDEX \"O\".I"},
        // R5
        {"GRANT ALL ON \"O\".T TO PUBLIC", "<dropped>", "GRANT ALL ON \"O\".T TO PUBLIC"},
        // R6 and R7
        {"UPDATE \"O\".T T SET C = (SELECT M.D FROM \"O\".M M WHERE M.TYPE = T.TYPE)",
         "UPDATE \"O\".T AS T SET C = (SELECT M.D FROM \"O\".M M WHERE M.TYPE = T.TYPE)",
         "UPDATE \"O\".T T SET C = (SELECT M.D FROM \"O\".M M WHERE M.TYPE = T.TYPE)"},
        {"DELETE FROM \"O\".QDMTPOBJECTBASEEXTA A WHERE (A.OID,A.VALUE) IN (SELECT 1, 2)",
         "DELETE FROM \"O\".QDMTPOBJECTBASEEXTA AS A WHERE (A.OID,A.VALUE) IN (SELECT 1, 2)",
         "DELETE FROM \"O\".QDMTPOBJECTBASEEXTA A WHERE (A.OID,A.VALUE) IN (SELECT 1, 2)"},
        {"UPDATE \"O\".T A SET A.EXTENDED='Y' WHERE A.OID IN (SELECT B.X FROM B)",
         "UPDATE \"O\".T AS A SET EXTENDED='Y' WHERE A.OID IN (SELECT B.X FROM B)",
         "UPDATE \"O\".T A SET EXTENDED='Y' WHERE A.OID IN (SELECT B.X FROM B)"},
        {"DELETE FROM \"O\".T WHERE A = 1", "DELETE FROM \"O\".T WHERE A = 1", "DELETE FROM \"O\".T WHERE A = 1"},
        // R10
        {"CREATE VIEW \"O\".V   AS SELECT ALL OID FROM \"O\".A UNION ALL SELECT OID FROM \"o\".B, \"P\".C",
         "CREATE VIEW \"O\".V   AS SELECT ALL OID FROM A UNION ALL SELECT OID FROM B, \"P\".C",
         "CREATE VIEW \"O\".V   AS SELECT ALL OID FROM \"O\".A UNION ALL SELECT OID FROM \"o\".B, \"P\".C"},
        // untouched
        {"SELECT ENTITYNAME from \"O\".RDBENTITYMAPPING WHERE TYPE=0  -- x#\n",
         "SELECT ENTITYNAME from \"O\".RDBENTITYMAPPING WHERE TYPE=0  -- x#\n",
         "SELECT ENTITYNAME from \"O\".RDBENTITYMAPPING WHERE TYPE=0  -- x#\n"},
    };
    // The input is printed with a failure because the loop gives every case the same source
    // position. EXPECT lets the remaining cases run after one fails.
    for (const Case& c : cases) {
        EXPECT_EQ(lite(c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(pg(c.sql), c.postgres) << c.sql;
    }
}

TEST(Rewrite, SyscatColumnsBecomesADerivedTableOverEachSchema) {
    const std::string q = "SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA='O' AND TABNAME='T'";
    const std::string l = lite(q, {"O", "It's \"x\""});
    EXPECT_NE(l.find("FROM \"O\".sqlite_master AS M, pragma_table_info(M.name, 'O')"), std::string::npos) << l;
    EXPECT_NE(l.find("FROM \"It's \"\"x\"\"\".sqlite_master AS M, pragma_table_info(M.name, 'It''s \"x\"')"),
              std::string::npos)
        << l;
    // Without an alias in the query the derived table is called COLUMNS, so the WHERE clause after
    // it stays as written.
    EXPECT_NE(l.find(") AS COLUMNS WHERE TABSCHEMA='O'"), std::string::npos) << l;
    const std::string p = pg(q);
    EXPECT_NE(p.find("FROM information_schema.columns) AS COLUMNS WHERE"), std::string::npos) << p;
    // An alias given by the query must follow the derived table directly, or C.COLNAME would no
    // longer resolve.
    EXPECT_NE(pg("SELECT C.COLNAME FROM SYSCAT.COLUMNS C").find(") C"), std::string::npos);
}

// PostgreSQL takes $1, $2 and so on instead of question marks. Of the six in this text, the ones
// in the string, the quoted name and the comment stay, and n receives the count of the other
// three.
TEST(Rewrite, PlaceholdersAreNumberedOutsideQuotes) {
    int n = 0;
    EXPECT_EQ(px5base::NumberPlaceholders("SELECT '?', \"?\" FROM T WHERE A = ? AND B IN (?, ?) -- ?", n),
              "SELECT '?', \"?\" FROM T WHERE A = $1 AND B IN ($2, $3) -- ?");
    EXPECT_EQ(n, 3);
}

// An order ends at a semicolon that stands outside quotes and comments with nothing but blanks
// before the line end. Each order also carries the script line it starts on, counted from 1.
TEST(Script, OrdersSplitAtASemicolonBeforeALineEnd) {
    const std::string script =
        "-- -- \n-- -- Generated File\n\nWHENEVER SQLERROR EXIT 1\n\nDROP TABLE \"O\".A;\n\n"
        "INSERT INTO T VALUES ('a;\nb');\nUPDATE T SET A = 1; -- c;\n"
        "SELECT 1;  \nSELECT \"x;\ny\" FROM T; SELECT 2;\nCOMMIT WORK;\nSELECT 3";
    const auto orders = px5base::SplitSqlScript(script);
    ASSERT_EQ(orders.size(), 7u);
    EXPECT_EQ(orders[0].text, "WHENEVER SQLERROR EXIT 1");
    EXPECT_EQ(orders[0].line, 4);
    EXPECT_EQ(orders[1].text, "DROP TABLE \"O\".A");
    EXPECT_EQ(orders[1].line, 6);
    EXPECT_EQ(orders[2].text, "INSERT INTO T VALUES ('a;\nb')");
    EXPECT_EQ(orders[2].line, 8);
    EXPECT_EQ(orders[3].text, "UPDATE T SET A = 1; -- c;\nSELECT 1");
    EXPECT_EQ(orders[3].line, 10);
    EXPECT_EQ(orders[4].text, "SELECT \"x;\ny\" FROM T; SELECT 2");
    EXPECT_EQ(orders[4].line, 12);
    EXPECT_EQ(orders[5].text, "COMMIT WORK");
    // The last two orders show that text after the final semicolon is kept as an order even
    // without one of its own.
    EXPECT_EQ(orders[6].text, "SELECT 3");
    EXPECT_EQ(orders[6].line, 15);
}

}  // namespace
