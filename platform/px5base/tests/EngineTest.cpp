// The layer on both engines: the rewrites against the engines themselves,
// bound parameters, cursors, descriptions and transactions. The engine's own
// client (sqlite3, psql) is the outside reference.
#include <gtest/gtest.h>

#include "DbFixture.h"
#include "KVXDbInternalError.h"

using testing_support::chomp;
using testing_support::Eng;
using EngineTest = testing_support::DbEngineTest;

namespace {

// Sixteen bytes each, written as 32 digits, which fills a RAW(16) column. The upper case matches
// what GetHexaValue and the checks' hex functions print.
const char kHex1[] = "00112233445566778899AABBCCDDEEFF";
const char kHex2[] = "FFEEDDCCBBAA99887766554433221100";

// Takes each statement through four steps: its setup runs through the layer, the raw form is tried
// on the engine where it is expected to fail, the same text runs through the layer, and the
// outside client reads the result.
TEST_P(EngineTest, RewrittenStatementsRunWhereTheWrittenFormFails) {
    struct Case {
        std::vector<std::string> setup;  // run through the layer first
        std::string sql;
        bool fails_sqlite, fails_pg;  // refused by the engine as written
        std::string check_sqlite, want_sqlite;
        std::string check_pg, want_pg;
        bool alone = false;  // check on the SQLite schema file by itself
    };
    const std::string hex1 = kHex1, hex2 = kHex2;
    // The cases share one database and depend on their order: the third updates the row that the
    // second inserted into T2, the index made on T3 is dropped by the case after it, and V5 reads
    // the T4 that earlier cases filled and thinned out. Move or remove one only together with
    // those that build on it.
    const std::vector<Case> cases = {
        {{},
         "CREATE TABLE \"O\".T1 (OID# RAW(16) NOT NULL, D CHAR(16) FOR BIT DATA, N NUMBER, W DATE, V VARCHAR(16) FOR BIT DATA)",
         true, true,
         "SELECT name || ':' || type FROM pragma_table_info('T1', 'O')", "OID#:BLOB\nD:BLOB\nN:NUMBER\nW:DATE\nV:BLOB",
         "SELECT column_name || ':' || data_type FROM information_schema.columns WHERE table_schema = 'O' AND "
         "table_name = 't1' ORDER BY ordinal_position",
         "oid#:bytea\nd:bytea\nn:numeric\nw:timestamp without time zone\nv:bytea"},
        {{"CREATE TABLE \"O\".T2 (A RAW(16), B CHAR(16) FOR BIT DATA, W DATE)"},
         "INSERT INTO \"O\".T2 (A, B, W) VALUES (hextoraw('" + hex1 + "'), NULL, '2026-12-16 13:45:10')",
         true, true,
         "SELECT hex(A), W FROM \"O\".T2", hex1 + "|2026-12-16 13:45:10",
         "SELECT upper(encode(a, 'hex')), to_char(w, 'HH24:MI:SS') FROM \"O\".t2", hex1 + "|13:45:10"},
        {{},
         "UPDATE \"O\".T2 SET B = x'" + hex2 + "'",
         false, true,
         "SELECT hex(B) FROM \"O\".T2", hex2,
         "SELECT upper(encode(b, 'hex')) FROM \"O\".t2", hex2},
        {{"CREATE TABLE \"O\".T3 (TYPE RAW(16))"},
         "CREATE UNIQUE INDEX \"O\".T3I ON \"O\".T3 (TYPE)",
         true, true,
         "SELECT name FROM \"O\".sqlite_master WHERE type = 'index' AND tbl_name = 'T3'", "T3I",
         "SELECT indexname FROM pg_indexes WHERE schemaname = 'O' AND tablename = 't3'", "t3i"},
        {{}, "DROP INDEX \"O\".T3I", false, false,
         "SELECT count(*) FROM \"O\".sqlite_master WHERE type = 'index'", "0",
         "SELECT count(*) FROM pg_indexes WHERE schemaname = 'O'", "0"},
        {{}, "GRANT ALL ON \"O\".T3 TO PUBLIC", true, false,
         "SELECT count(*) FROM \"O\".T3", "0",
         "SELECT count(*) FROM information_schema.table_privileges WHERE table_schema = 'O' AND grantee = 'PUBLIC'", "7"},
        {{"CREATE TABLE \"O\".T4 (OID INTEGER, EXTENDED CHAR(1))", "INSERT INTO \"O\".T4 VALUES (1, 'N')",
          "INSERT INTO \"O\".T4 VALUES (2, 'N')"},
         "UPDATE \"O\".T4 A SET A.EXTENDED='Y' WHERE A.OID IN (SELECT B.OID FROM \"O\".T4 B WHERE B.OID = 1)",
         true, true,
         "SELECT OID, EXTENDED FROM \"O\".T4 ORDER BY OID", "1|Y\n2|N",
         "SELECT oid, extended FROM \"O\".t4 ORDER BY oid", "1|Y\n2|N"},
        {{}, "DELETE FROM \"O\".T4 A WHERE (A.OID, A.EXTENDED) IN (SELECT 2, 'N')", true, false,
         "SELECT count(*) FROM \"O\".T4", "1",
         "SELECT count(*) FROM \"O\".t4", "1"},
        {{}, "CREATE VIEW \"O\".V5   AS SELECT ALL OID FROM \"O\".T4 UNION ALL SELECT OID FROM \"O\".T4", false, false,
         "SELECT count(*) FROM V5", "2",
         "SELECT count(*) FROM \"O\".v5", "2", true},
    };
    auto c = Connect();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        for (const auto& s : k.setup) Exec(*c, s);
        // Committed so that other connections can see the tables of the setup, and so that no open
        // transaction of this one stands in their way.
        c->Commit();
        // Where the flag is false nothing is asserted about the raw form; the case then shows only
        // that the layer does not spoil a statement.
        if (sqlite() ? k.fails_sqlite : k.fails_pg) {
            EXPECT_TRUE(RefusedAsWritten(k.sql));
        }
        // An ASSERT, not an EXPECT, as later cases need what this one creates and would only add
        // misleading failures.
        ASSERT_NO_THROW(Exec(*c, k.sql));
        // The outside client has its own connection and sees committed work only.
        c->Commit();
        const auto r = Outside(sqlite() ? k.check_sqlite : k.check_pg, k.alone);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(chomp(r.out), sqlite() ? k.want_sqlite : k.want_pg);
    }
    // SYSCAT.COLUMNS as DB2 queries it: names in upper case.
    EXPECT_EQ(Query(*c, "SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA='O' AND TABNAME='T4' AND COLNAME in "
                        "('OID','BASEOID','BASETYPE','BASEDD')"),
              "1");
    // The order comes from COLNO, so the names must appear as the CREATE TABLE of the first case
    // lists them.
    EXPECT_EQ(Query(*c, "SELECT COLNAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='O' AND TABNAME='T1' ORDER BY COLNO"),
              "OID#\nD\nN\nW\nV");
    // The view made through the layer has the columns of its body.
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "V5").GetColumnCount(), 1);
}

// Covers both ways of passing values, the cursor's SetParameter and the parameter list of Query,
// with a text, an integer and a binary.
TEST_P(EngineTest, OutsideValuesAreBoundParameters) {
    auto c = Connect();
    Exec(*c, "CREATE TABLE \"O\".T6 (NAME VARCHAR(30), N INTEGER, B RAW(16))");
    KVXDbCursor ins(*c, "", "", "");
    ins.SetParameter(1, KVXUnicodeString("alice"));
    // Positions count from 1, in the order of the question marks.
    ins.SetParameter(2, 7);
    KVXDbBinary bin;
    ASSERT_TRUE(KVXDbBinary::FromHexaValue(kHex1, bin));
    ins.SetParameter(3, bin);
    ins.Execute("INSERT INTO \"O\".T6 VALUES (?, ?, ?)", 0);
    c->Commit();

    // Spliced into the statement between quotes, this text would make the condition true for each
    // row and return alice. As a bound value it is only a name that no row has, so the result is
    // empty.
    const std::string hostile = "x' OR '1'='1";
    testing::internal::CaptureStderr();
    std::string rows;
    {
        // The block limits the trace to this one query, and rows is declared outside it so that
        // the result can be checked afterwards.
        testing_support::ScopedEnv trace("KVX_DB_TRACE", "1");
        rows = Query(*c, "SELECT NAME FROM \"O\".T6 WHERE NAME = ?", {KVXDbValue::Text(hostile)});
    }
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows, "");
    // The trace shows the value as a SQL literal: the four quotes inside the text are doubled and
    // one pair is put around it.
    EXPECT_NE(trace.find("parameters: 1='x'' OR ''1''=''1'"), std::string::npos) << trace;
    EXPECT_EQ(Query(*c, "SELECT NAME, N FROM \"O\".T6 WHERE NAME = ? AND B = ?",
                    {KVXDbValue::Text("alice"), KVXDbValue::Binary(bin)}),
              "alice|7");

    // One statement per order: the second is never run.
    EXPECT_THROW(Exec(*c, "SELECT 1; DROP TABLE \"O\".T6"), KVXDbInternalError);
    // Commits after the refused order, so a DROP that had run would now be visible outside. The
    // count of 1 shows that the table and its row are still there.
    c->Commit();
    EXPECT_EQ(chomp(Outside(sqlite() ? "SELECT count(*) FROM \"O\".T6" : "SELECT count(*) FROM \"O\".t6").out), "1");
}

// Reads five rows through bound variables and joins what they hold after each fetch into one
// string, so that a value left over from an earlier row would show.
TEST_P(EngineTest, CursorFindsBindsAndFetchesInBlocks) {
    auto c = Connect();
    Exec(*c, "CREATE TABLE \"O\".T7 (K INTEGER, NAME VARCHAR(30), B RAW(16))");
    // Row 3 has no name and row 2 no binary; each NULL is followed by rows with a value, so the
    // flags must be both set and cleared.
    for (int i = 1; i <= 5; ++i)
        Exec(*c, "INSERT INTO \"O\".T7 VALUES (" + std::to_string(i) + ", " + (i == 3 ? std::string("NULL") : "'n" + std::to_string(i) + "'") +
                     ", " + (i == 2 ? std::string("NULL") : "hextoraw('" + std::string(kHex1) + "')") + ")");
    KVXDbCursor cursor(*c, "", "", "");
    cursor.SetControl(0);
    cursor.SetStatement("SELECT K AS KEYNO, NAME AS METADATA, B FROM \"O\".T7 ORDER BY K");
    cursor.ResetWhereColumns();
    cursor.ResetOutputColumns();
    KVXDbBuffer buffer;
    // Five rows are not a multiple of the 2 given here, so the loop also meets an uneven end.
    cursor.Open(buffer, 2);
    // Columns are found by their alias in the SELECT, not by the table's own name, without regard
    // to case and counted from 1. The 0 for an unknown name can thus never be a position.
    EXPECT_EQ(cursor.FindColumn("METADATA"), 2);
    EXPECT_EQ(cursor.FindColumn("keyno"), 1);
    EXPECT_EQ(cursor.FindColumn("MISSING"), 0);
    long long k = 0;
    KVXUnicodeString name;
    KVXDbBinary b;
    bool name_null = false, b_null = false;
    // The variables are bound by address, once, and Fetch fills them anew each time, so they must
    // outlive the loop.
    cursor.Bind(1, k);
    cursor.Bind(2, name, &name_null);
    cursor.Bind(3, b, &b_null);
    std::string seen;
    while (cursor.Fetch()) {
        EXPECT_LE(buffer.GetRowCount(), 1u);
        // The length is added even for a NULL binary: row 2 must give 0, which shows that the 16
        // bytes of row 1 were cleared and not just flagged.
        seen += std::to_string(k) + ":" + (name_null ? "NULL" : name) + ":" + (b_null ? "NULL" : b.GetHexaValue()) + ":" +
                std::to_string(b.GetLength()) + " ";
    }
    cursor.Close();
    // Each stored binary prints as its 32 digits and a length of 16.
    const std::string h = std::string(kHex1) + ":16";
    EXPECT_EQ(seen, "1:n1:" + h + " 2:n2:NULL:0 3:NULL:" + h + " 4:n4:" + h + " 5:n5:" + h + " ");
}

// The names OID and OID# differ only in the last character, so a description that dropped the sign
// would show the same name twice.
TEST_P(EngineTest, DescribeTablesAndViewsWithoutRegardToTheTablesCase) {
    auto c = Connect();
    Exec(*c, "CREATE TABLE \"O\".T8 (OID RAW(16), OID# RAW(16), VALUE INTEGER)");
    Exec(*c, "CREATE VIEW \"O\".V8 AS SELECT OID, VALUE FROM \"O\".T8");
    const KVXDbTableDescribe t = c->GetKVXDbTableDescribe("O", "t8");
    ASSERT_EQ(t.GetColumnCount(), 3);
    EXPECT_EQ(t.GetColumnName(1), "OID");
    EXPECT_EQ(t.GetColumnName(2), "OID#");
    EXPECT_EQ(t.GetColumnName(3), "VALUE");
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "V8").GetColumnCount(), 2);
    // An unknown table is described with no columns and raises no error.
    EXPECT_EQ(c->GetKVXDbTableDescribe("O", "NOPE").GetColumnCount(), 0);
    EXPECT_EQ(c->GetKVXDbTableDescribe("o", "T8").GetColumnCount(), sqlite() ? 3 : 0);  // the schema exactly on PostgreSQL
    // The length of 4 keeps the NUL and the x in the string. Built from the literal alone, it
    // would end after T8 and name a table that exists.
    EXPECT_THROW(c->GetKVXDbTableDescribe("O", std::string("T8\0x", 4)), KVXDbInternalError);
}

// Three inserts tell the outcomes apart: 1 comes before two failures, 2 after them in the same
// transaction, and 3 is never committed.
TEST_P(EngineTest, AFailedStatementLeavesTheTransactionUsableAndCloseRollsBack) {
    auto c = Connect();
    Exec(*c, "CREATE TABLE \"O\".T9 (A INTEGER)");
    // The table is committed on its own, so that the rollback at the end takes back rows and not
    // the table.
    c->Commit();
    Exec(*c, "INSERT INTO \"O\".T9 VALUES (1)");
    EXPECT_THROW(Exec(*c, "DROP TABLE \"O\".NOT_THERE"), KVXDbInternalError);
    // A second kind of failure: the statement before names a missing table, this one does not even
    // parse.
    EXPECT_THROW(Exec(*c, "SELEKT 1"), KVXDbInternalError);
    Exec(*c, "INSERT INTO \"O\".T9 VALUES (2)");
    c->Commit();
    Exec(*c, "INSERT INTO \"O\".T9 VALUES (3)");
    // Closes with the insert of 3 still pending.
    c->Close();
    EXPECT_EQ(chomp(Outside(sqlite() ? "SELECT group_concat(A) FROM \"O\".T9" : "SELECT string_agg(a::text, ',') FROM \"O\".t9").out),
              "1,2");
    // A closed connection must report an error here and not pass over the lost work in silence.
    EXPECT_THROW(c->Commit(), KVXDbInternalError);
}

// Runs each test above once per engine, with EngName supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Eng::Sqlite, Eng::Pg), testing_support::EngName);

}  // namespace
