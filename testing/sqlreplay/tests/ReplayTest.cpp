// kvxsqlreplay on both engines: a script replayed through the layer, and the
// same script printed for sqlite3 or psql and run there, reach the same
// tables.
#include <gtest/gtest.h>

#include "DbFixture.h"

using testing_support::chomp;
using testing_support::run_program;

namespace {

// Runs each case once per engine. The script goes through the tool and through the engine's own
// client, and the tables are then read back by a separate query, so both ways are held to the same
// rows.
class Replay : public testing_support::DbEngineTest {
protected:
    testing_support::RunResult Run(const std::vector<std::string>& args) {
        return run_program(KVXSQLREPLAY, args, {}, std::chrono::seconds(60));
    }
    // Prints the script for the engine's client and runs it there.
    testing_support::RunResult PrintAndRun(const std::string& script) {
        const auto printed = Run({"--print", alias_, script});
        EXPECT_EQ(printed.status, 0) << printed.err;
        const std::string file = dir_.write("printed.sql", printed.out);
        // The client's main database stays in memory; the tables are reached through the ATTACH
        // lines that --print puts ahead of the script.
        if (sqlite()) return run_program(testing_support::Tool("sqlite3"), {":memory:", ".read " + file});
        return testing_support::PgServer::Shared().PsqlFile(db_, file);
    }
    // Two queries are needed because PostgreSQL folds unquoted names to lower case and has other
    // functions for hex and dates. Both must be written to give the same text, columns parted by
    // '|'.
    std::string Rows(const std::string& sqlite_query, const std::string& pg_query) {
        const auto r = Outside(sqlite() ? sqlite_query : pg_query);
        EXPECT_EQ(r.status, 0) << r.err;
        return chomp(r.out);
    }
};

TEST_P(Replay, AnOracleScriptStopsAtTheFirstFailureAfterItsDirectiveKeepingWhatWasCommitted) {
    const std::string script = dir_.write("ora.sql",
                                          "-- -- \n"
                                          "-- -- Generated File For Electrical Extension Migration (T6R10 -> T6R11)\n"
                                          "-- -- \n"
                                          "DROP TABLE \"O\".MIG_A;\n"
                                          "\n"
                                          "WHENEVER SQLERROR EXIT 1\n"
                                          "\n"
                                          "CREATE TABLE \"O\".MIG_A (OID RAW(16) NOT NULL,\n"
                                          "VALUE# NUMBER, D DATE);\n"
                                          "\n"
                                          "INSERT INTO \"O\".MIG_A (OID, VALUE#, D) VALUES "
                                          "(hextoraw('00112233445566778899AABBCCDDEEFF'), 1.5, '2026-12-16 13:45:10');\n"
                                          "\n"
                                          "COMMIT WORK;\n"
                                          "INSERT INTO \"O\".MIG_A (OID, VALUE#) VALUES (hextoraw('FF'), 2);\n"
                                          "\n"
                                          "INSERT INTO \"O\".MISSING VALUES (1);\n"
                                          "\n"
                                          "INSERT INTO \"O\".MIG_A (OID, VALUE#) VALUES (hextoraw('EE'), 3);\n"
                                          "COMMIT WORK;\n");
    const std::string sqlite_rows = "SELECT hex(OID), \"VALUE#\", D FROM \"O\".MIG_A";
    const std::string pg_rows = "SELECT upper(encode(oid, 'hex')), \"value#\", to_char(d, 'YYYY-MM-DD HH24:MI:SS') FROM \"O\".mig_a";
    const std::string want = "00112233445566778899AABBCCDDEEFF|1.5|2026-12-16 13:45:10";

    auto r = Run({alias_, script});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(script + ":4: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(script + ":16: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(":18:"), std::string::npos) << r.err;
    EXPECT_EQ(Rows(sqlite_rows, pg_rows), want);

    r = Run({"-u", "postgres", alias_, script});  // now the first drop finds its table
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find(":4:"), std::string::npos) << r.err;
    EXPECT_EQ(Rows(sqlite_rows, pg_rows), want);

    // The directive is printed as ".bail on" or "\set ON_ERROR_STOP on", which makes the client
    // leave at the first later failure.
    r = PrintAndRun(script);
    EXPECT_NE(r.status, 0);  // the client stopped too
    EXPECT_EQ(Rows(sqlite_rows, pg_rows), want);
}

TEST_P(Replay, WithoutADirectiveEveryFailureIsListedAndTheRestRuns) {
    const std::string script = dir_.write("db2.sql",
                                          "CREATE TABLE \"O\".T (TYPE CHAR(16) FOR BIT DATA NOT NULL, N INTEGER, S VARCHAR(20));\n"
                                          "INSERT INTO \"O\".T VALUES (x'00112233445566778899AABBCCDDEEFF', 1, 'a;\nb');\n"
                                          "INSERT INTO \"O\".NOPE VALUES (1);\n"
                                          "INSERT INTO \"O\".T VALUES (x'FFEEDDCCBBAA99887766554433221100', 2, 'it''s');\n"
                                          "SELEKT;\n"
                                          "GRANT ALL ON \"O\".T TO PUBLIC;\n"
                                          "COMMIT WORK;\n");
    const std::string sqlite_rows = "SELECT hex(TYPE), N, S FROM \"O\".T ORDER BY N";
    const std::string pg_rows = "SELECT upper(encode(type, 'hex')), n, s FROM \"O\".t ORDER BY n";
    // The first value holds a semicolon and a line break inside its literal, which must not split
    // the order; the doubled quote in the second comes back as one.
    const std::string want = "00112233445566778899AABBCCDDEEFF|1|a;\nb\nFFEEDDCCBBAA99887766554433221100|2|it's";
    auto r = Run({alias_, script});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(script + ":4: "), std::string::npos) << r.err;  // the literal spans lines 2 and 3
    EXPECT_NE(r.err.find(script + ":6: "), std::string::npos) << r.err;
    EXPECT_EQ(Rows(sqlite_rows, pg_rows), want);

    // The replay committed its table. It has to go before the client's turn, or the old rows would
    // satisfy the last check whatever the client did; hence the ASSERT.
    ASSERT_EQ(Outside("DROP TABLE \"O\".T").status, 0);
    // Two orders fail in the client as well, so the rows are checked and not its status.
    PrintAndRun(script);
    EXPECT_EQ(Rows(sqlite_rows, pg_rows), want);
}

// Status 2 means the run could not begin, as against 1 for a script with failing orders.
TEST(ReplayCommandLine, UsageAndUnreadableScripts) {
    testing_support::TempDir dir;
    EXPECT_EQ(run_program(KVXSQLREPLAY, {}).status, 2);
    EXPECT_EQ(run_program(KVXSQLREPLAY, {"-x", "a", "b"}).status, 2);
    EXPECT_EQ(run_program(KVXSQLREPLAY, {"--help"}).status, 0);
    // A folder given as the script is refused while reading, which comes before the alias is
    // looked at.
    const auto r = run_program(KVXSQLREPLAY, {dir.str(), dir.str()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos);
    // Here the script can be read, so the failure comes from opening a database folder that does
    // not exist.
    EXPECT_EQ(run_program(KVXSQLREPLAY, {dir.file("nowhere"), dir.write("s.sql", "SELECT 1;\n")}).status, 2);
}

// Applies to the Replay cases alone; the command line test above needs no engine and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, Replay, ::testing::Values(testing_support::Eng::Sqlite, testing_support::Eng::Pg),
                         testing_support::EngName);

}  // namespace
